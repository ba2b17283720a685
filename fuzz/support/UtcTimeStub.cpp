// The platform's conversions between calendar times and FILETIME counts
// (SystemTimeToFileTime, FileTimeToSystemTime), for the host build only: the
// proleptic Gregorian calendar from 1601-01-01 in 100-ns units, the fields'
// ranges as the platform documents them (years 1601..30827), and no count
// with its top bit set shown as a date. It covers what the collector does
// with the platform's answers; it does not cover Wine's own conversions.
#include "collector/UtcTime.h"

namespace {

constexpr i64 kTicksPerMs = 10000;
constexpr i64 kMsPerDay = 86400000;

// Days since 1970-01-01 of a civil date (after H. Hinnant's days_from_civil).
i64 DaysFromCivil(i64 y, i64 m, i64 d)
{
    y -= m <= 2 ? 1 : 0;
    const i64 era = (y >= 0 ? y : y - 399) / 400;
    const i64 yoe = y - era * 400;
    const i64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(i64 z, i64 *py, i64 *pm, i64 *pd)
{
    z += 719468;
    const i64 era = (z >= 0 ? z : z - 146096) / 146097;
    const i64 doe = z - era * 146097;
    const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const i64 mp = (5 * doy + 2) / 153;
    *pd = doy - (153 * mp + 2) / 5 + 1;
    *pm = mp + (mp < 10 ? 3 : -9);
    *py = yoe + era * 400 + (*pm <= 2 ? 1 : 0);
}

bool IsLeap(i64 y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

const i64 kEpoch1601 = DaysFromCivil(1601, 1, 1);

} // namespace

bool UtcTimeToFileTime(const UtcTime &t, u64 *pu8FileTime)
{
    static const int s_aiDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.m_u2Year < 1601 || t.m_u2Year > 30827 || t.m_u2Month < 1 || t.m_u2Month > 12 || t.m_u2Day < 1 ||
        t.m_u2Hour > 23 || t.m_u2Minute > 59 || t.m_u2Second > 59 || t.m_u2Milliseconds > 999) {
        return false;
    }
    const int iDays = s_aiDays[t.m_u2Month - 1] + (t.m_u2Month == 2 && IsLeap(t.m_u2Year) ? 1 : 0);
    if (t.m_u2Day > iDays) {
        return false;
    }
    const i64 i8Days = DaysFromCivil(t.m_u2Year, t.m_u2Month, t.m_u2Day) - kEpoch1601;
    const i64 i8Ms = i8Days * kMsPerDay + ((t.m_u2Hour * 60 + t.m_u2Minute) * 60 + t.m_u2Second) * 1000 +
                     t.m_u2Milliseconds;
    *pu8FileTime = static_cast<u64>(i8Ms * kTicksPerMs);
    return true;
}

bool FileTimeToUtcTime(u64 u8FileTime, UtcTime *pt)
{
    if ((u8FileTime >> 63) != 0) {
        return false;
    }
    const i64 i8Ms = static_cast<i64>(u8FileTime) / kTicksPerMs;
    i64 y, m, d;
    CivilFromDays(i8Ms / kMsPerDay + kEpoch1601, &y, &m, &d);
    const i64 i8MsOfDay = i8Ms % kMsPerDay;
    pt->m_u2Year = static_cast<u16>(y);
    pt->m_u2Month = static_cast<u16>(m);
    pt->m_u2Day = static_cast<u16>(d);
    pt->m_u2Hour = static_cast<u16>(i8MsOfDay / 3600000);
    pt->m_u2Minute = static_cast<u16>(i8MsOfDay / 60000 % 60);
    pt->m_u2Second = static_cast<u16>(i8MsOfDay / 1000 % 60);
    pt->m_u2Milliseconds = static_cast<u16>(i8MsOfDay % 1000);
    return true;
}
