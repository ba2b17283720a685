// The collector's check of each request before anything of it is stored: a
// batch of log records as it arrives from another process. Kept free of the
// platform's headers so that it also builds for the host's fuzz targets.
#pragma once

#include "logging/LogRecord.h"
#include "tarn/Types.h"

// Why a batch was refused; 0 = good.
constexpr u32 BATCH_OK             = 0;
constexpr u32 BATCH_BAD_LENGTH     = 1; // payload length is not 61440
constexpr u32 BATCH_BAD_OFFSET     = 2; // payload not where the header says requests put it
constexpr u32 BATCH_BAD_COUNT      = 3; // record count outside 1..10
constexpr u32 BATCH_BAD_RECORD     = 4; // a record no logger writes (see CheckStoredRecord)
constexpr u32 BATCH_BUSY           = 5; // the block stayed locked by a client: the request was not read

// Checks the header fields, the count and every record of one request;
// *pu4Count gets the count of a good batch. pu1Payload holds LOG_BATCH_SIZE
// bytes whenever the length is LOG_BATCH_SIZE.
u32 CheckBatch(u32 u4PayloadLen, u32 u4PayloadOffset, const u8 *pu1Payload, u32 *pu4Count);

// Why a record cannot have come from a logger; 0 = plausible. The numbers
// (level, times, ids, line) are as the caller passed them and prove nothing;
// the layout does: both texts end inside their fields and the tail is zero.
constexpr u32 RECORD_OK                   = 0;
constexpr u32 RECORD_SOURCE_UNTERMINATED  = 1;
constexpr u32 RECORD_MESSAGE_UNTERMINATED = 2;
constexpr u32 RECORD_TAIL_NOT_ZERO        = 3;

u32 CheckStoredRecord(const BlkLogRecord &blkRecord);
const char *RecordCheckText(u32 u4Check);

// Whether the first u4Len bytes (at most LOG_RECORD_SIZE) of a record can be
// the start of one as a logger writes it: each text field that is there as a
// whole ends inside it, what there is of the zero tail is zero, and the part
// of the source field that is there holds its end (source names are short, so
// a part reaching into the field without its end is not a record). A whole
// record is judged as CheckStoredRecord judges it.
u32 CheckRecordStart(const u8 *pu1Part, u32 u4Len);
