/*
 * Walks a store's records through an IStoreReader, prints those that match and accounts for the
 * rest. WalkRecords fills a WalkTally, which ReportTally turns into closing messages and a
 * verdict; ShowRecords runs both over a whole file, with TornTailCheck between them. Follow mode
 * calls WalkRecords repeatedly with the same tally, so the limit on named records holds for the
 * entire run.
 */
#include "collector/StoreWalk.h"

#include <algorithm>

namespace {

void NameBadRecord(FILE *pErr, const std::string &strFile, u64 u8Index, u32 u4Why, WalkTally *pTally)
{
    // The first bad record is kept because ReportTally quotes it when the file turns out to hold
    // no record at all.
    if (pTally->m_u8Bad == 0) {
        pTally->m_u8FirstBad = u8Index;
        pTally->m_u4FirstWhy = u4Why;
    }
    if (++pTally->m_u8Bad <= SHOW_MAX_NAMED) {
        std::fprintf(pErr, "tarncollector: %s: record %llu (at byte %llu) is not shown: %s\n", strFile.c_str(),
                     static_cast<unsigned long long>(u8Index),
                     static_cast<unsigned long long>(u8Index * LOG_RECORD_SIZE), RecordCheckText(u4Why));
    }
}

} // namespace

bool WalkRecords(const IStoreReader &reader, const std::string &strFile, u64 u8From, u64 u8To,
                 const LogFilter &blkFilter, FILE *pOut, FILE *pErr, std::vector<BlkLogRecord> &vecChunk,
                 WalkTally *pTally)
{
    for (u64 u8At = u8From; u8At < u8To;) {
        // The range must span whole records: with less than one left, u4Count would be 0 and u8At
        // would stop advancing. A range of 70 records is read as 64 and then 6, so vecChunk must
        // hold WALK_CHUNK_RECORDS.
        const u32 u4Count = static_cast<u32>(std::min<u64>(WALK_CHUNK_RECORDS, (u8To - u8At) / LOG_RECORD_SIZE));
        if (!reader.ReadBytes(u8At, reinterpret_cast<u8 *>(vecChunk.data()), u4Count * LOG_RECORD_SIZE)) {
            std::fprintf(pErr, "tarncollector: cannot read %s (error %lu)\n", strFile.c_str(), reader.LastError());
            return false;
        }
        for (u32 i = 0; i < u4Count; ++i) {
            const u32 u4Check = CheckStoredRecord(vecChunk[i]);
            if (u4Check != RECORD_OK) {
                // The index counts from the start of the file, not of the walk: entry 3 of the
                // chunk that begins at record 64 is record 67.
                NameBadRecord(pErr, strFile, u8At / LOG_RECORD_SIZE + i, u4Check, pTally);
                continue;
            }
            // Counted before the filter, so that a store whose records are all filtered out still
            // passes as a record store.
            ++pTally->m_u8Good;
            if (RecordMatches(vecChunk[i], blkFilter)) {
                std::string strLine = FormatRecordLine(vecChunk[i]);
                strLine += '\n';
                std::fwrite(strLine.data(), 1, strLine.size(), pOut);
            }
        }
        u8At += static_cast<u64>(u4Count) * LOG_RECORD_SIZE;
    }
    return true;
}

bool ReportTally(FILE *pErr, const std::string &strFile, const WalkTally &blkTally, u64 u8Size, bool bTornTail,
                 u32 u4TornWhy)
{
    // With 25 bad records, 20 were named during the walk and 5 are counted here.
    if (blkTally.m_u8Bad > SHOW_MAX_NAMED) {
        std::fprintf(pErr, "tarncollector: %s: %llu more records are not shown\n", strFile.c_str(),
                     static_cast<unsigned long long>(blkTally.m_u8Bad - SHOW_MAX_NAMED));
    }
    const u64 u8Whole = u8Size - u8Size % LOG_RECORD_SIZE;
    // Left out when there is no good record and the tail cannot start one: the message below then
    // rejects the file as a whole.
    if (bTornTail && (blkTally.m_u8Good != 0 || u4TornWhy == RECORD_OK)) {
        const u64 u8Torn = u8Size - u8Whole;
        std::fprintf(pErr,
                     "tarncollector: %s: the %llu %s at byte %llu %s not shown: a torn record (the file's size %llu "
                     "is not a multiple of 5120)\n",
                     strFile.c_str(), static_cast<unsigned long long>(u8Torn), u8Torn == 1 ? "byte" : "bytes",
                     static_cast<unsigned long long>(u8Whole), u8Torn == 1 ? "is" : "are",
                     static_cast<unsigned long long>(u8Size));
    }
    // An empty file has neither bad records nor a tail, so it is not rejected and counts as fully
    // shown.
    if (blkTally.m_u8Good == 0 && (blkTally.m_u8Bad != 0 || (bTornTail && u4TornWhy != RECORD_OK))) {
        std::string strWhy;
        if (blkTally.m_u8Bad != 0) {
            strWhy = "none of its " + std::to_string(blkTally.m_u8Bad) + " records is one (record " +
                     std::to_string(blkTally.m_u8FirstBad) + ": " + RecordCheckText(blkTally.m_u4FirstWhy) + ")";
        } else {
            strWhy = "its size " + std::to_string(u8Size) + " is not a multiple of 5120, and its bytes do not begin " +
                     "a record (" + RecordCheckText(u4TornWhy) + ")";
        }
        std::fprintf(pErr, "tarncollector: %s is not a record store: %s\n", strFile.c_str(), strWhy.c_str());
    }
    // Records dropped by the filter do not make this false; only bad ones and a torn tail do.
    return blkTally.m_u8Bad == 0 && !bTornTail;
}

// RECORD_OK also stands for a tail that is absent or cannot be read, so a file is not rejected on
// bytes nobody saw. The tail is always shorter than a record, so the buffer holds it.
u32 TornTailCheck(const IStoreReader &reader, u64 u8Size)
{
    const u32 u4Torn = static_cast<u32>(u8Size % LOG_RECORD_SIZE);
    std::vector<u8> vecPart(LOG_RECORD_SIZE);
    if (u4Torn == 0 || !reader.ReadBytes(u8Size - u4Torn, vecPart.data(), u4Torn)) {
        return RECORD_OK;
    }
    return CheckRecordStart(vecPart.data(), u4Torn);
}

int ShowRecords(const IStoreReader &reader, u64 u8Size, const std::string &strFile, const LogFilter &blkFilter,
                FILE *pOut, FILE *pErr, std::vector<BlkLogRecord> &vecChunk)
{
    WalkTally blkTally;
    const u64 u8Whole = u8Size - u8Size % LOG_RECORD_SIZE;
    if (!WalkRecords(reader, strFile, 0, u8Whole, blkFilter, pOut, pErr, vecChunk, &blkTally)) {
        std::fflush(pOut);
        return SHOW_FAILED;
    }
    // Flushed before the tally is reported, so that the printed lines come ahead of the closing
    // messages where both streams share an output.
    std::fflush(pOut);
    const bool bTorn = u8Size != u8Whole;
    const u32 u4TornWhy = bTorn ? TornTailCheck(reader, u8Size) : RECORD_OK;
    return ReportTally(pErr, strFile, blkTally, u8Size, bTorn, u4TornWhy) ? SHOW_OK : SHOW_FAILED;
}
