// The walk over a record store that showing it makes: each whole record
// judged, printed when it passes the filter or named when no logger writes
// it, a torn record at the end judged, and the counts reported. Over bytes
// that any reader gives (the open file, StoreView.cpp), free of the
// platform's headers so that it also builds for the host's fuzz targets.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "collector/BatchCheck.h"
#include "collector/CollectorCore.h"
#include "logging/LogRecord.h"
#include "tarn/Types.h"

constexpr int SHOW_OK      = 0;
constexpr int SHOW_FAILED  = 1; // cannot be read, not a record store, or records not shown (each reported on pErr)

// Bad records named one by one on pErr; the others are counted.
constexpr u32 SHOW_MAX_NAMED = 20;

// Records read from the store at a time.
constexpr u32 WALK_CHUNK_RECORDS = 64;

// Where a walk reads the store's bytes.
class IStoreReader {
public:
    virtual ~IStoreReader() = default;
    // Reads exactly u4Bytes at u8Offset; false otherwise.
    virtual bool ReadBytes(u64 u8Offset, u8 *pu1Data, u32 u4Bytes) const = 0;
    // The platform's code of the last read that failed, for the message.
    virtual unsigned long LastError() const = 0;
};

// What a walk found that it could not show.
struct WalkTally {
    u64 m_u8Good = 0;
    u64 m_u8Bad = 0;
    u64 m_u8FirstBad = 0;
    u32 m_u4FirstWhy = RECORD_OK;
};

// Walks the whole records in [u8From, u8To): prints those that match, names
// those no logger writes. False when the file could not be read.
bool WalkRecords(const IStoreReader &reader, const std::string &strFile, u64 u8From, u64 u8To,
                 const LogFilter &blkFilter, FILE *pOut, FILE *pErr, std::vector<BlkLogRecord> &vecChunk,
                 WalkTally *pTally);

// The counts of what was not shown, once the walk is done. True when all was shown.
bool ReportTally(FILE *pErr, const std::string &strFile, const WalkTally &blkTally, u64 u8Size, bool bTornTail,
                 u32 u4TornWhy);

// Judges the bytes past the last whole record: whether they could start one.
u32 TornTailCheck(const IStoreReader &reader, u64 u8Size);

// The whole show of a store of u8Size bytes, without follow mode: every
// whole record walked (vecChunk holds WALK_CHUNK_RECORDS), the torn tail
// judged, the counts reported. SHOW_OK when every record was shown.
int ShowRecords(const IStoreReader &reader, u64 u8Size, const std::string &strFile, const LogFilter &blkFilter,
                FILE *pOut, FILE *pErr, std::vector<BlkLogRecord> &vecChunk);
