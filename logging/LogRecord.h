// The 5120-byte log record: the unit of the collector's batches and of the log
// file, so its layout is a wire and file format (little-endian).
#pragma once

#include <cstddef>

#include "tarn/Types.h"

constexpr u32 LOG_RECORD_SIZE        = 5120;
constexpr u32 LOG_SOURCE_CAPACITY    = 128;
constexpr u32 LOG_MESSAGE_CAPACITY   = 4104;
constexpr u32 LOG_TAIL_OFFSET        = 4264;
constexpr u32 LOG_TAIL_SIZE          = 856;

// A batch for the collector: u32 count at 0, then up to ten records from 4.
constexpr u32 LOG_BATCH_SIZE         = 61440;
constexpr u32 LOG_BATCH_MAX_RECORDS  = 10;
constexpr u32 LOG_BATCH_RECORDS_OFFSET = 4;

#pragma pack(push, 1)
struct BlkLogRecord {
    u32  m_u4Level;
    char m_szSource[LOG_SOURCE_CAPACITY];
    u32  m_u4TimeLow;                 // FILETIME, UTC, millisecond resolution
    u32  m_u4TimeHigh;
    u32  m_u4ProcessId;
    u32  m_u4ThreadId;
    u32  m_u4Line;
    char m_szMessage[LOG_MESSAGE_CAPACITY];
    i64  m_i8PerfCounter;
    u8   m_au1Tail[LOG_TAIL_SIZE];    // zero
};
#pragma pack(pop)

static_assert(sizeof(BlkLogRecord) == LOG_RECORD_SIZE, "a log record is 5120 bytes");
static_assert(offsetof(BlkLogRecord, m_u4Level) == 0, "level at 0");
static_assert(offsetof(BlkLogRecord, m_szSource) == 4, "source at 4");
static_assert(offsetof(BlkLogRecord, m_u4TimeLow) == 132, "time at 132");
static_assert(offsetof(BlkLogRecord, m_u4TimeHigh) == 136, "time high at 136");
static_assert(offsetof(BlkLogRecord, m_u4ProcessId) == 140, "process id at 140");
static_assert(offsetof(BlkLogRecord, m_u4ThreadId) == 144, "thread id at 144");
static_assert(offsetof(BlkLogRecord, m_u4Line) == 148, "line at 148");
static_assert(offsetof(BlkLogRecord, m_szMessage) == 152, "message at 152");
static_assert(offsetof(BlkLogRecord, m_i8PerfCounter) == 4256, "performance counter at 4256");
static_assert(offsetof(BlkLogRecord, m_au1Tail) == LOG_TAIL_OFFSET, "zero tail at 4264");
static_assert(LOG_BATCH_RECORDS_OFFSET + LOG_BATCH_MAX_RECORDS * LOG_RECORD_SIZE <= LOG_BATCH_SIZE,
              "ten records fit a batch");

inline u64 LogRecordFileTime(const BlkLogRecord &blkRecord)
{
    return (static_cast<u64>(blkRecord.m_u4TimeHigh) << 32) | blkRecord.m_u4TimeLow;
}
