// Reading record stores into a timeline: every record as show reads it, the
// ones no logger writes counted and named instead.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "collector/StoreReadFile.h"
#include "collector/Timeline.h"

namespace {

// Feeds the records of one or more store files to a timeline builder and reports on the error
// stream what it leaves out. Each file is read front to back in chunks of 64 records; each record
// is checked, then either added or counted as unreadable. The result is true only if every file
// was read in full with nothing left out.
constexpr u32 kChunkRecords = 64;
// Bad records named one by one per file; the others are counted.
constexpr u64 kMaxNamed = 20;

// False does not mean that nothing was added: good records stay in the builder even when a later
// one is bad or a later read fails.
bool ReadOneStore(const std::string &strFile, CTimelineBuilder &builder, FILE *pErr)
{
    CStoreReadFile file(strFile);
    u64 u8Size = 0;
    if (!file.IsOpen() || !file.Size(&u8Size)) {
        std::fprintf(pErr, "tarncollector: cannot open %s (error %lu)\n", strFile.c_str(), GetLastError());
        return false;
    }
    const u64 u8Whole = u8Size - u8Size % LOG_RECORD_SIZE;
    std::vector<BlkLogRecord> vecChunk(kChunkRecords);
    u64 u8Good = 0, u8Bad = 0;
    for (u64 u8At = 0; u8At < u8Whole;) {
        // The last chunk may be short: 150 records are read as 64, 64 and 22.
        const u32 u4Count = static_cast<u32>(std::min<u64>(kChunkRecords, (u8Whole - u8At) / LOG_RECORD_SIZE));
        if (!file.ReadBytes(u8At, reinterpret_cast<u8 *>(vecChunk.data()), u4Count * LOG_RECORD_SIZE)) {
            std::fprintf(pErr, "tarncollector: cannot read %s (error %lu)\n", strFile.c_str(), GetLastError());
            return false;
        }
        for (u32 i = 0; i < u4Count; ++i) {
            const u32 u4Check = CheckStoredRecord(vecChunk[i]);
            if (u4Check == RECORD_OK) {
                builder.Add(vecChunk[i]);
                ++u8Good;
                continue;
            }
            builder.AddUnreadable(1);
            if (++u8Bad <= kMaxNamed) {
                // Counts from zero over the whole file: entry 3 of the second chunk is record 67.
                const u64 u8Index = u8At / LOG_RECORD_SIZE + i;
                std::fprintf(pErr, "tarncollector: %s: record %llu (at byte %llu) is left out: %s\n", strFile.c_str(),
                             static_cast<unsigned long long>(u8Index),
                             static_cast<unsigned long long>(u8Index * LOG_RECORD_SIZE), RecordCheckText(u4Check));
            }
        }
        u8At += static_cast<u64>(u4Count) * LOG_RECORD_SIZE;
    }
    if (u8Bad > kMaxNamed) {
        std::fprintf(pErr, "tarncollector: %s: %llu more records are left out\n", strFile.c_str(),
                     static_cast<unsigned long long>(u8Bad - kMaxNamed));
    }
    // A tail shorter than a record counts as one unreadable record, whatever its length.
    if (u8Size != u8Whole) {
        builder.AddUnreadable(1);
        std::fprintf(pErr, "tarncollector: %s: the %llu bytes at byte %llu are left out: a torn record\n",
                     strFile.c_str(), static_cast<unsigned long long>(u8Size - u8Whole),
                     static_cast<unsigned long long>(u8Whole));
    }
    // An empty file does not come in here: it has nothing bad and passes as a store without
    // records.
    if (u8Good == 0 && (u8Bad != 0 || u8Size != u8Whole)) {
        std::fprintf(pErr, "tarncollector: %s is not a record store: none of its records is one\n", strFile.c_str());
        return false;
    }
    return u8Bad == 0 && u8Size == u8Whole;
}

} // namespace

bool ReadTimelineStore(const std::vector<std::string> &vecFiles, CTimelineBuilder &builder, FILE *pErr)
{
    bool bOk = true;
    for (const std::string &strFile : vecFiles) {
        // The read stands left of && so that later files are still read after one has failed.
        bOk = ReadOneStore(strFile, builder, pErr) && bOk;
    }
    return bOk;
}
