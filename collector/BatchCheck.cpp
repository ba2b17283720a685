/*
 * Judges log batches and single records by their layout and answers with a numeric code, keeping
 * no state between calls. CheckBatch tests the header values before it reads the payload, then
 * passes a copy of each record to CheckStoredRecord and stops at the first bad one.
 * CheckRecordStart applies the same three layout rules to a record whose leading part is there,
 * and RecordCheckText puts a record's code into words.
 */
#include "collector/BatchCheck.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

u32 CheckBatch(u32 u4PayloadLen, u32 u4PayloadOffset, const u8 *pu1Payload, u32 *pu4Count)
{
    if (u4PayloadLen != LOG_BATCH_SIZE) {
        return BATCH_BAD_LENGTH;
    }
    if (u4PayloadOffset != 256) {
        return BATCH_BAD_OFFSET;
    }
    u32 u4Count;
    // Copied rather than read through a cast, since a byte pointer promises no alignment for a
    // u32.
    std::memcpy(&u4Count, pu1Payload, sizeof(u4Count));
    // This bounds how far the loop below reads into the payload, so it must come first.
    if (u4Count < 1 || u4Count > LOG_BATCH_MAX_RECORDS) {
        return BATCH_BAD_COUNT;
    }
    for (u32 i = 0; i < u4Count; ++i) {
        BlkLogRecord blkRecord;
        std::memcpy(&blkRecord, pu1Payload + LOG_BATCH_RECORDS_OFFSET + i * LOG_RECORD_SIZE, sizeof(blkRecord));
        if (CheckStoredRecord(blkRecord) != RECORD_OK) {
            return BATCH_BAD_RECORD;
        }
    }
    *pu4Count = u4Count;
    return BATCH_OK;
}

u32 CheckStoredRecord(const BlkLogRecord &blkRecord)
{
    // strnlen gives the field's full size when it meets no zero byte.
    if (strnlen(blkRecord.m_szSource, sizeof(blkRecord.m_szSource)) == sizeof(blkRecord.m_szSource)) {
        return RECORD_SOURCE_UNTERMINATED;
    }
    if (strnlen(blkRecord.m_szMessage, sizeof(blkRecord.m_szMessage)) == sizeof(blkRecord.m_szMessage)) {
        return RECORD_MESSAGE_UNTERMINATED;
    }
    for (u8 u1 : blkRecord.m_au1Tail) {
        if (u1 != 0) {
            return RECORD_TAIL_NOT_ZERO;
        }
    }
    return RECORD_OK;
}

const char *RecordCheckText(u32 u4Check)
{
    switch (u4Check) {
    case RECORD_OK:
        return "a record";
    case RECORD_SOURCE_UNTERMINATED:
        return "its source name does not end inside its 128 bytes";
    case RECORD_MESSAGE_UNTERMINATED:
        return "its message does not end inside its 4104 bytes";
    case RECORD_TAIL_NOT_ZERO:
        return "its last 856 bytes are not zero";
    default:
        return "it is malformed";
    }
}

u32 CheckRecordStart(const u8 *pu1Part, u32 u4Len)
{
    u4Len = std::min(u4Len, LOG_RECORD_SIZE);
    const u32 u4SourceAt = offsetof(BlkLogRecord, m_szSource);
    const u32 u4MessageAt = offsetof(BlkLogRecord, m_szMessage);
    if (u4Len > u4SourceAt) {
        // If the part ends 5 bytes into the source field, u4There is 5 and one of those 5 bytes
        // must be zero.
        const u32 u4There = std::min(u4Len, u4SourceAt + LOG_SOURCE_CAPACITY) - u4SourceAt;
        if (std::memchr(pu1Part + u4SourceAt, 0, u4There) == nullptr) {
            return RECORD_SOURCE_UNTERMINATED;
        }
    }
    // A message that is cut short passes, as its end may lie in the bytes that are not there.
    if (u4Len >= u4MessageAt + LOG_MESSAGE_CAPACITY &&
        std::memchr(pu1Part + u4MessageAt, 0, LOG_MESSAGE_CAPACITY) == nullptr) {
        return RECORD_MESSAGE_UNTERMINATED;
    }
    for (u32 i = LOG_TAIL_OFFSET; i < u4Len; ++i) {
        if (pu1Part[i] != 0) {
            return RECORD_TAIL_NOT_ZERO;
        }
    }
    return RECORD_OK;
}
