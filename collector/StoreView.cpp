/*
 * Shows a store file by name, either once or as it grows. A single show leaves everything to
 * ShowRecords. Follow mode opens the file anew each round, walks only the whole records past
 * u8Offset, and keeps one tally across all rounds and rotations, which is reported when it ends.
 */
#include "collector/StoreView.h"

#include "collector/StoreReadFile.h"

#include <algorithm>
#include <vector>

int ShowStore(const std::string &strFile, const LogFilter &blkFilter, bool bFollow, HANDLE hQuit, FILE *pOut,
              FILE *pErr)
{
    std::vector<BlkLogRecord> vecChunk(WALK_CHUNK_RECORDS);
    WalkTally blkTally;
    if (!bFollow) {
        CStoreReadFile file(strFile);
        u64 u8Size = 0;
        if (!file.IsOpen() || !file.Size(&u8Size)) {
            std::fprintf(pErr, "tarncollector: cannot open %s (error %lu)\n", strFile.c_str(), GetLastError());
            return SHOW_FAILED;
        }
        return ShowRecords(file, u8Size, strFile, blkFilter, pOut, pErr, vecChunk);
    }

    u64 u8Offset = 0;
    u64 u8Identity = 0;
    bool bFirst = true;
    for (;;) {
        CStoreReadFile file(strFile);
        u64 u8Size = 0;
        // A file that cannot be opened or sized is no failure in follow mode: the round is skipped
        // and the next one tries again.
        if (file.IsOpen() && file.Size(&u8Size)) {
            const u64 u8Now = file.Identity();
            // A smaller size alone misses a new file that has already outgrown the offset, hence
            // the identity. An identity of 0 means it could not be read, and proves nothing.
            if (u8Size < u8Offset || (u8Identity != 0 && u8Now != 0 && u8Now != u8Identity)) {
                u8Offset = 0; // rotated: a new file
            }
            u8Identity = u8Now;
            const u64 u8Whole = u8Size - u8Size % LOG_RECORD_SIZE;
            if (!WalkRecords(file, strFile, u8Offset, u8Whole, blkFilter, pOut, pErr, vecChunk, &blkTally)) {
                std::fflush(pOut);
                return SHOW_FAILED;
            }
            u8Offset = std::max(u8Offset, u8Whole);
            std::fflush(pOut);
            // A part of a record at the end is waited for, unless nothing in
            // the file is a record and the part cannot start one either.
            if (bFirst && u8Size != u8Whole && blkTally.m_u8Good == 0) {
                const u32 u4TornWhy = TornTailCheck(file, u8Size);
                if (u4TornWhy != RECORD_OK) {
                    ReportTally(pErr, strFile, blkTally, u8Size, true, u4TornWhy);
                    return SHOW_FAILED;
                }
            }
            bFirst = false;
        }
        // The wait is also the pause between rounds. Without a quit handle there is nothing to end
        // the loop, so one round is made.
        if (hQuit == nullptr || WaitForSingleObject(hQuit, SHOW_FOLLOW_POLL_MS) == WAIT_OBJECT_0) {
            return ReportTally(pErr, strFile, blkTally, 0, false, RECORD_OK) ? SHOW_OK : SHOW_FAILED;
        }
    }
}
