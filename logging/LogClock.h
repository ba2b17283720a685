// The record's time, the system time in UTC to the millisecond, without a
// reading of the system clock for every record: a reading taken between two
// readings of the performance counter tells, for every later call whose
// counter stays within the rest of that millisecond, the millisecond of that
// call as well. Under Wine each reading of the system clock is a call into
// the host that costs a caller more than the rest of its record.
#pragma once

#include "tarn/Types.h"

// FILETIME units (100 ns) per millisecond.
constexpr u64 LOG_CLOCK_UNITS_PER_MS = 10000;
// Room kept before the millisecond's end for the clock running faster than
// the counter (a clock being slewed runs at most 0.05 % faster: 0.5 us in a
// millisecond) and for the rounding of the conversion.
constexpr u64 LOG_CLOCK_MARGIN_UNITS = 100;

struct LogClockBase {
    u64 m_u8Ms;     // the reading's millisecond, as a FILETIME of whole milliseconds
    i64 m_i8After;  // the counter right after the reading
    i64 m_i8Until;  // the counter from which the millisecond may have ended; 0: no base
};

inline u64 LogClockWholeMs(u64 u8FileTime)
{
    return u8FileTime - u8FileTime % LOG_CLOCK_UNITS_PER_MS;
}

// The base of one reading of the system time (a FILETIME) taken after the
// counter read i8Before and before it read i8After; no base (m_i8Until 0)
// when the reading leaves no room or the counter's frequency is unknown.
LogClockBase LogClockBaseFrom(u64 u8FileTime, i64 i8Before, i64 i8After, i64 i8CounterFrequency);

// The millisecond of a call whose counter read i8Counter, when the base
// gives it: the counter is past the base's reading and short of its limit.
bool LogClockMsFromBase(const LogClockBase &blkBase, i64 i8Counter, u64 *pu8Ms);
