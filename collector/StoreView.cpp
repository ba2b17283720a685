/*
 * Prints the records of a store file as text lines, either once or continuously as the file grows.
 * ShowStore opens the file through CReadFile and hands byte ranges to WalkRecords, which reads
 * them in chunks, checks each record and prints the matching ones. One chunk buffer, allocated by
 * ShowStore, serves all the walks. The one-shot path walks the same range twice, first without
 * output; follow mode walks once per round and carries its offset and the file's identity from
 * round to round. The first read failure or impossible record ends either mode through
 * ReportWalkFailure.
 */
#include "collector/StoreView.h"

#include <algorithm>
#include <vector>

namespace {

constexpr u32 kChunkRecords = 64;

// Owns one read handle for its lifetime; copying is deleted because two owners would close the
// same handle.
class CReadFile {
public:
    explicit CReadFile(const std::string &strFile)
    {
        // Shared for deletion: a viewer must never keep the collector from rotating.
        m_hFile = CreateFileA(strFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~CReadFile()
    {
        if (m_hFile != INVALID_HANDLE_VALUE) {
            CloseHandle(m_hFile);
        }
    }
    CReadFile(const CReadFile &) = delete;
    CReadFile &operator=(const CReadFile &) = delete;

    bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }
    bool Size(u64 *pu8Size) const
    {
        LARGE_INTEGER liSize = {};
        if (!GetFileSizeEx(m_hFile, &liSize)) {
            return false;
        }
        *pu8Size = static_cast<u64>(liSize.QuadPart);
        return true;
    }
    // Which file this is (on the store's volume): a rotation puts a new file
    // under the same name.
    u64 Identity() const
    {
        // 0 stands for an unknown identity, so callers must not take it for a different file.
        BY_HANDLE_FILE_INFORMATION blkInfo = {};
        if (!GetFileInformationByHandle(m_hFile, &blkInfo)) {
            return 0;
        }
        return (static_cast<u64>(blkInfo.nFileIndexHigh) << 32) | blkInfo.nFileIndexLow;
    }
    // Reads u4Count whole records at u8Offset.
    bool ReadRecords(u64 u8Offset, BlkLogRecord *pRecords, u32 u4Count) const
    {
        // The offset travels with each read, so no call depends on where an earlier one left the
        // file pointer. A read that returns fewer bytes than asked counts as failed.
        OVERLAPPED blkAt = {};
        blkAt.Offset = static_cast<DWORD>(u8Offset);
        blkAt.OffsetHigh = static_cast<DWORD>(u8Offset >> 32);
        const DWORD u4Bytes = u4Count * LOG_RECORD_SIZE;
        DWORD u4Read = 0;
        return ReadFile(m_hFile, pRecords, u4Bytes, &u4Read, &blkAt) && u4Read == u4Bytes;
    }

private:
    HANDLE m_hFile;
};

void NotARecordStore(FILE *pErr, const std::string &strFile, const std::string &strWhy)
{
    std::fprintf(pErr, "tarncollector: %s is not a record store: %s\n", strFile.c_str(), strWhy.c_str());
}

std::string SizeWhy(u64 u8Size)
{
    return "its size " + std::to_string(u8Size) + " is not a multiple of 5120 bytes";
}

// Walks the records in [u8From, u8To) (whole records): checks each and, when
// pOut is given, prints those that match. *pu8Bad gets the index of the first
// impossible record.
bool WalkRecords(const CReadFile &file, u64 u8From, u64 u8To, const LogFilter &blkFilter, FILE *pOut,
                 std::vector<BlkLogRecord> &vecChunk, u64 *pu8Bad, u32 *pu4Why)
{
    // The range must be whole records: with less than one record left, the count would be 0 and
    // the loop would never advance. A range of 100 records is read as 64 and then 36.
    for (u64 u8At = u8From; u8At < u8To;) {
        const u32 u4Count = static_cast<u32>(std::min<u64>(kChunkRecords, (u8To - u8At) / LOG_RECORD_SIZE));
        // The index ~0 marks a failed read rather than a bad record; ReportWalkFailure tells the
        // two apart by it.
        if (!file.ReadRecords(u8At, vecChunk.data(), u4Count)) {
            *pu8Bad = ~0ull;
            *pu4Why = 0;
            return false;
        }
        for (u32 i = 0; i < u4Count; ++i) {
            const u32 u4Check = CheckStoredRecord(vecChunk[i]);
            // When printing, the matching records before the bad one have already been written.
            // The index counts from the start of the file, not of the range.
            if (u4Check != RECORD_OK) {
                *pu8Bad = u8At / LOG_RECORD_SIZE + i;
                *pu4Why = u4Check;
                return false;
            }
            if (pOut != nullptr && RecordMatches(vecChunk[i], blkFilter)) {
                std::string strLine = FormatRecordLine(vecChunk[i]);
                strLine += '\n';
                std::fwrite(strLine.data(), 1, strLine.size(), pOut);
            }
        }
        u8At += static_cast<u64>(u4Count) * LOG_RECORD_SIZE;
    }
    return true;
}

int ReportWalkFailure(FILE *pErr, const std::string &strFile, u64 u8Bad, u32 u4Why)
{
    if (u8Bad == ~0ull) {
        std::fprintf(pErr, "tarncollector: cannot read %s (error %lu)\n", strFile.c_str(), GetLastError());
    } else {
        NotARecordStore(pErr, strFile,
                        "record " + std::to_string(u8Bad) + " (at byte " + std::to_string(u8Bad * LOG_RECORD_SIZE) +
                            "): " + RecordCheckText(u4Why));
    }
    return SHOW_FAILED;
}

} // namespace

int ShowStore(const std::string &strFile, const LogFilter &blkFilter, bool bFollow, HANDLE hQuit, FILE *pOut,
              FILE *pErr)
{
    std::vector<BlkLogRecord> vecChunk(kChunkRecords);
    u64 u8Bad = 0;
    u32 u4Why = 0;
    if (!bFollow) {
        // The size is taken once, so both passes cover the same records and anything appended
        // meanwhile is left out.
        CReadFile file(strFile);
        u64 u8Size = 0;
        if (!file.IsOpen() || !file.Size(&u8Size)) {
            std::fprintf(pErr, "tarncollector: cannot open %s (error %lu)\n", strFile.c_str(), GetLastError());
            return SHOW_FAILED;
        }
        if (u8Size % LOG_RECORD_SIZE != 0) {
            NotARecordStore(pErr, strFile, SizeWhy(u8Size));
            return SHOW_FAILED;
        }
        // Nothing is printed from a file that turns out not to be a store.
        if (!WalkRecords(file, 0, u8Size, blkFilter, nullptr, vecChunk, &u8Bad, &u4Why) ||
            !WalkRecords(file, 0, u8Size, blkFilter, pOut, vecChunk, &u8Bad, &u4Why)) {
            return ReportWalkFailure(pErr, strFile, u8Bad, u4Why);
        }
        std::fflush(pOut);
        return SHOW_OK;
    }

    u64 u8Offset = 0;
    u64 u8Identity = 0;
    bool bFirst = true;
    for (;;) {
        // Opened by name again each round, which is how a rotated file is noticed. A file that
        // cannot be opened is no error here; the next round tries again.
        CReadFile file(strFile);
        u64 u8Size = 0;
        if (file.IsOpen() && file.Size(&u8Size)) {
            if (bFirst && u8Size % LOG_RECORD_SIZE != 0) {
                Sleep(SHOW_FOLLOW_POLL_MS);
                if (!file.Size(&u8Size) || u8Size % LOG_RECORD_SIZE != 0) {
                    NotARecordStore(pErr, strFile, SizeWhy(u8Size));
                    return SHOW_FAILED;
                }
            }
            // Only the first successful look insists on a whole number of records; later rounds
            // accept an incomplete tail.
            bFirst = false;
            const u64 u8Now = file.Identity();
            // With an offset of 10240, a size of 5120 means a new file, so reading restarts at 0.
            // The identity catches a new file that has already grown past the offset, but counts
            // only when both values are known.
            if (u8Size < u8Offset || (u8Identity != 0 && u8Now != 0 && u8Now != u8Identity)) {
                u8Offset = 0; // rotated: a new file
            }
            u8Identity = u8Now;
            // An incomplete last record waits for a later round: of 12000 bytes, 10240 are walked
            // now and the other 1760 stay unread.
            const u64 u8Whole = u8Size - u8Size % LOG_RECORD_SIZE;
            if (!WalkRecords(file, u8Offset, u8Whole, blkFilter, pOut, vecChunk, &u8Bad, &u4Why)) {
                return ReportWalkFailure(pErr, strFile, u8Bad, u4Why);
            }
            u8Offset = std::max(u8Offset, u8Whole);
            std::fflush(pOut);
        }
        // The wait is also the pause between rounds. Without a quit event, follow mode ends after
        // a single round.
        if (hQuit == nullptr || WaitForSingleObject(hQuit, SHOW_FOLLOW_POLL_MS) == WAIT_OBJECT_0) {
            return SHOW_OK;
        }
    }
}
