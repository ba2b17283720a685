// The collector's check of a request: the input is the head of the 61440-byte
// payload (the rest zero, as a logger leaves it), so that a few records cost
// only a few kilobytes of input. The payload is a heap block of exactly the
// batch size. The same bytes are also judged as the start of a record that a
// torn write left at the end of a store.
#include <algorithm>
#include <cstring>
#include <vector>

#include "collector/BatchCheck.h"
#include "support/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    std::vector<u8> vPayload(LOG_BATCH_SIZE, 0);
    std::memcpy(vPayload.data(), pu1Data, std::min<size_t>(uSize, vPayload.size()));

    u32 u4Count = 0xA5A5A5A5;
    const u32 u4Check = CheckBatch(LOG_BATCH_SIZE, 256, vPayload.data(), &u4Count);
    u32 u4Stated = 0;
    std::memcpy(&u4Stated, vPayload.data(), sizeof(u4Stated));
    if (u4Check != BATCH_OK) {
        FUZZ_CHECK(u4Check == BATCH_BAD_COUNT || u4Check == BATCH_BAD_RECORD);
        FUZZ_CHECK(u4Count == 0xA5A5A5A5);
        FUZZ_CHECK(u4Check != BATCH_BAD_COUNT || u4Stated < 1 || u4Stated > LOG_BATCH_MAX_RECORDS);
    } else {
        FUZZ_CHECK(u4Count == u4Stated && u4Count >= 1 && u4Count <= LOG_BATCH_MAX_RECORDS);
        // Every record the collector stores has both texts ending in their fields.
        for (u32 i = 0; i < u4Count; ++i) {
            BlkLogRecord blkRecord;
            std::memcpy(&blkRecord, vPayload.data() + LOG_BATCH_RECORDS_OFFSET + i * LOG_RECORD_SIZE,
                        sizeof(blkRecord));
            FUZZ_CHECK(CheckStoredRecord(blkRecord) == RECORD_OK);
            FUZZ_CHECK(strnlen(blkRecord.m_szSource, sizeof(blkRecord.m_szSource)) < sizeof(blkRecord.m_szSource));
            FUZZ_CHECK(strnlen(blkRecord.m_szMessage, sizeof(blkRecord.m_szMessage)) < sizeof(blkRecord.m_szMessage));
        }
    }
    // The start of a record, as the store's start-up and show judge a torn
    // end: read from a heap block of exactly the part's length; a whole record
    // is judged as a stored one, and a part holding both texts whole passes
    // wherever the whole record does.
    const u8 *pu1First = vPayload.data() + LOG_BATCH_RECORDS_OFFSET;
    BlkLogRecord blkFirst;
    std::memcpy(&blkFirst, pu1First, sizeof(blkFirst));
    const u32 u4FirstCheck = CheckStoredRecord(blkFirst);
    const u32 u4PartLen = static_cast<u32>(uSize % (LOG_RECORD_SIZE + 1));
    std::vector<u8> vPart(pu1First, pu1First + u4PartLen);
    const u32 u4PartCheck = CheckRecordStart(vPart.data(), u4PartLen);
    FUZZ_CHECK(u4PartCheck <= RECORD_TAIL_NOT_ZERO);
    if (u4PartLen == LOG_RECORD_SIZE) {
        FUZZ_CHECK(u4PartCheck == u4FirstCheck);
    }
    if (u4FirstCheck == RECORD_OK && u4PartLen >= LOG_TAIL_OFFSET) {
        FUZZ_CHECK(u4PartCheck == RECORD_OK);
    }
    // A request of another length or place is refused before its bytes are read.
    FUZZ_CHECK(CheckBatch(LOG_BATCH_SIZE - 1, 256, nullptr, &u4Count) == BATCH_BAD_LENGTH);
    FUZZ_CHECK(CheckBatch(LOG_BATCH_SIZE, 0, nullptr, &u4Count) == BATCH_BAD_OFFSET);
    FUZZ_CHECK(RecordCheckText(u4Check) != nullptr);
    return 0;
}
