// Calendar times in UTC and the 100-ns counts since 1601 (FILETIME) that the
// records carry, converted by the platform (collector/UtcTime.cpp), so that
// what reads and writes the texts stays free of the platform's headers.
#pragma once

#include "tarn/Types.h"

struct UtcTime {
    u16 m_u2Year = 0;
    u16 m_u2Month = 0;
    u16 m_u2Day = 0;
    u16 m_u2Hour = 0;
    u16 m_u2Minute = 0;
    u16 m_u2Second = 0;
    u16 m_u2Milliseconds = 0;
};

// False for a date or time the platform refuses (SystemTimeToFileTime).
bool UtcTimeToFileTime(const UtcTime &blkTime, u64 *pu8FileTime);

// False for a count the platform cannot show as a date (FileTimeToSystemTime).
bool FileTimeToUtcTime(u64 u8FileTime, UtcTime *pblkTime);
