// The log collector's own routines: the record filter and the text view (the
// batch and record checks are in collector/BatchCheck.h). Kept apart from main
// so that tests reach them directly, and free of the platform's headers (the
// time conversions are collector/UtcTime.h) so that they also build for the
// host's fuzz targets.
#pragma once

#include <string>

#include "collector/BatchCheck.h"
#include "logging/LogRecord.h"
#include "tarn/Types.h"

struct LogFilter {
    u32 m_u4MinLevel = 0;
    u32 m_u4ProcessId = 0;   // 0 = any
    u64 m_u8Since = 0;       // FILETIME, 0 = open
    u64 m_u8Until = 0;       // FILETIME, 0 = open
    u32 m_u4ThreadId = 0;    // 0 = any (last: the fields before it keep their places in initialisers)
};

bool RecordMatches(const BlkLogRecord &blkRecord, const LogFilter &blkFilter);

// "YYYY-MM-DD HH:MM:SS.mmm P<pid> T<tid> L<level> <source>:<line> <message>",
// the time in UTC, control characters of the source and the message escaped.
std::string FormatRecordLine(const BlkLogRecord &blkRecord);

// "YYYY-MM-DD HH:MM:SS[.mmm]" or "YYYY-MM-DDTHH:MM:SS[.mmm]" in UTC to FILETIME.
bool ParseUtcTime(const char *pszText, u64 *pu8FileTime);
