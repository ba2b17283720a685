#include "logging/LogClock.h"

LogClockBase LogClockBaseFrom(u64 u8FileTime, i64 i8Before, i64 i8After, i64 i8CounterFrequency)
{
    LogClockBase blkBase = {LogClockWholeMs(u8FileTime), i8After, 0};
    const u64 u8Left = LOG_CLOCK_UNITS_PER_MS - u8FileTime % LOG_CLOCK_UNITS_PER_MS;
    if (i8CounterFrequency <= 0 || i8After < i8Before || u8Left <= LOG_CLOCK_MARGIN_UNITS ||
        i8CounterFrequency > (INT64_MAX / static_cast<i64>(LOG_CLOCK_UNITS_PER_MS))) {
        return blkBase;
    }
    // The reading was taken at i8Before at the earliest, so the millisecond
    // lasts at least this long from there; rounded down.
    const i64 i8Ticks =
        static_cast<i64>(u8Left - LOG_CLOCK_MARGIN_UNITS) * i8CounterFrequency / 10000000;
    if (i8Ticks <= 0 || i8Before > INT64_MAX - i8Ticks || i8Before + i8Ticks <= i8After) {
        return blkBase;
    }
    blkBase.m_i8Until = i8Before + i8Ticks;
    return blkBase;
}

bool LogClockMsFromBase(const LogClockBase &blkBase, i64 i8Counter, u64 *pu8Ms)
{
    // Before the reading's end the clock may still have shown the millisecond before.
    if (blkBase.m_i8Until == 0 || i8Counter < blkBase.m_i8After || i8Counter >= blkBase.m_i8Until) {
        return false;
    }
    *pu8Ms = blkBase.m_u8Ms;
    return true;
}
