/*
 * Converts in both directions by way of SYSTEMTIME. On refusal the output is left as it was, so
 * the result must be tested before the output is read.
 */
#include "collector/UtcTime.h"

#include <windows.h>

bool UtcTimeToFileTime(const UtcTime &blkTime, u64 *pu8FileTime)
{
    // wDayOfWeek stays zero, since SystemTimeToFileTime ignores it.
    SYSTEMTIME blkSystem = {};
    blkSystem.wYear = blkTime.m_u2Year;
    blkSystem.wMonth = blkTime.m_u2Month;
    blkSystem.wDay = blkTime.m_u2Day;
    blkSystem.wHour = blkTime.m_u2Hour;
    blkSystem.wMinute = blkTime.m_u2Minute;
    blkSystem.wSecond = blkTime.m_u2Second;
    blkSystem.wMilliseconds = blkTime.m_u2Milliseconds;
    FILETIME blkFileTime = {};
    if (!SystemTimeToFileTime(&blkSystem, &blkFileTime)) {
        return false;
    }
    *pu8FileTime = (static_cast<u64>(blkFileTime.dwHighDateTime) << 32) | blkFileTime.dwLowDateTime;
    return true;
}

bool FileTimeToUtcTime(u64 u8FileTime, UtcTime *pblkTime)
{
    // The low half comes first in FILETIME: 0x0000000100000002 gives {2, 1}.
    FILETIME blkFileTime = {static_cast<DWORD>(u8FileTime), static_cast<DWORD>(u8FileTime >> 32)};
    SYSTEMTIME blkSystem = {};
    if (!FileTimeToSystemTime(&blkFileTime, &blkSystem)) {
        return false;
    }
    pblkTime->m_u2Year = blkSystem.wYear;
    pblkTime->m_u2Month = blkSystem.wMonth;
    pblkTime->m_u2Day = blkSystem.wDay;
    pblkTime->m_u2Hour = blkSystem.wHour;
    pblkTime->m_u2Minute = blkSystem.wMinute;
    pblkTime->m_u2Second = blkSystem.wSecond;
    // Anything finer than a millisecond is dropped: a count of 10001 comes back as 10000.
    pblkTime->m_u2Milliseconds = blkSystem.wMilliseconds;
    return true;
}
