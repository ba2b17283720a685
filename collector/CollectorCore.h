// The log collector's own routines: batch checking, the record store and the
// text view. Kept apart from main so that tests reach them directly.
#pragma once

#include <windows.h>

#include <string>

#include "logging/LogRecord.h"
#include "tarn/Types.h"

// Why a batch was refused; 0 = good.
constexpr u32 BATCH_OK             = 0;
constexpr u32 BATCH_BAD_LENGTH     = 1; // payload length is not 61440
constexpr u32 BATCH_BAD_OFFSET     = 2; // payload not where the header says requests put it
constexpr u32 BATCH_BAD_COUNT      = 3; // record count outside 1..10

// Checks the header fields and the count of one request; *pu4Count gets the
// count of a good batch.
u32 CheckBatch(u32 u4PayloadLen, u32 u4PayloadOffset, const u8 *pu1Payload, u32 *pu4Count);

// Append-only store of raw 5120-byte records, rotated by size: FILE is moved
// to FILE.1 (replacing it) before a batch that would pass the limit.
class CLogStore {
public:
    CLogStore(const std::string &strPath, u64 u8MaxBytes, bool bSync);
    ~CLogStore();
    CLogStore(const CLogStore &) = delete;
    CLogStore &operator=(const CLogStore &) = delete;

    bool Open();
    // Writes all records of one batch, then flushes them to the system.
    bool Append(const u8 *pu1Records, u32 u4Count);

private:
    bool Rotate();
    std::string m_strPath;
    u64 m_u8MaxBytes;
    bool m_bSync;
    HANDLE m_hFile;
    u64 m_u8Size;
};

struct LogFilter {
    u32 m_u4MinLevel = 0;
    u32 m_u4ProcessId = 0;   // 0 = any
    u64 m_u8Since = 0;       // FILETIME, 0 = open
    u64 m_u8Until = 0;       // FILETIME, 0 = open
};

bool RecordMatches(const BlkLogRecord &blkRecord, const LogFilter &blkFilter);

// "YYYY-MM-DD HH:MM:SS.mmm P<pid> T<tid> L<level> <source>:<line> <message>",
// the time in UTC, control characters of the message escaped.
std::string FormatRecordLine(const BlkLogRecord &blkRecord);

// "YYYY-MM-DD HH:MM:SS[.mmm]" or "YYYY-MM-DDTHH:MM:SS[.mmm]" in UTC to FILETIME.
bool ParseUtcTime(const char *pszText, u64 *pu8FileTime);
