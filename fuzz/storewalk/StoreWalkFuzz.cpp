// The collector's show of a record store (ShowRecords) over any file: bytes
// 0..23 the filter (lowest level, process, from, until), the rest the file.
// The file is read through a reader of exactly its bytes; the text goes to
// memory. Each shown record is one line, with no control character in it and
// its time readable back; the named records and the verdict agree with the
// records' own checks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "collector/CollectorCore.h"
#include "collector/StoreWalk.h"
#include "support/FuzzCheck.h"

namespace {

class MemoryReader : public IStoreReader {
public:
    explicit MemoryReader(std::vector<u8> vFile) : m_vFile(std::move(vFile)) {}
    bool ReadBytes(u64 u8Offset, u8 *pu1Data, u32 u4Bytes) const override
    {
        if (u8Offset > m_vFile.size() || u4Bytes > m_vFile.size() - u8Offset) {
            return false;
        }
        if (u4Bytes > 0) {
            std::memcpy(pu1Data, m_vFile.data() + u8Offset, u4Bytes);
        }
        return true;
    }
    unsigned long LastError() const override { return 38; }

private:
    std::vector<u8> m_vFile;
};

// A text stream into memory, read back once closed.
struct MemoryText {
    char *psz = nullptr;
    size_t uLen = 0;
    FILE *pFile = open_memstream(&psz, &uLen);
    ~MemoryText() { std::free(psz); }
    std::string Close()
    {
        std::fclose(pFile);
        return std::string(psz, uLen);
    }
};

u64 Le64(const u8 *pu1)
{
    u64 u8 = 0;
    for (int i = 7; i >= 0; --i) {
        u8 = u8 << 8 | pu1[i];
    }
    return u8;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    if (uSize < 24) {
        return 0;
    }
    LogFilter blkFilter;
    blkFilter.m_u4MinLevel = pu1Data[0] % 5;
    blkFilter.m_u4ProcessId = (pu1Data[1] & 1) != 0 ? static_cast<u32>(Le64(pu1Data) >> 8) & 0xFFFF : 0;
    blkFilter.m_u8Since = Le64(pu1Data + 8);
    blkFilter.m_u8Until = Le64(pu1Data + 16);
    const std::vector<u8> vFile(pu1Data + 24, pu1Data + uSize);
    const MemoryReader reader(vFile);

    MemoryText out, err;
    FUZZ_CHECK(out.pFile != nullptr && err.pFile != nullptr);
    // The show's work area, made once as the collector makes it once per show.
    static std::vector<BlkLogRecord> s_vecChunk(WALK_CHUNK_RECORDS);
    const int iShown = ShowRecords(reader, vFile.size(), "store.tlog", blkFilter, out.pFile, err.pFile, s_vecChunk);
    const std::string strOut = out.Close();
    const std::string strErr = err.Close();

    // The records read again one by one.
    const size_t uWhole = vFile.size() / LOG_RECORD_SIZE;
    size_t uGood = 0, uBad = 0, uShown = 0;
    for (size_t i = 0; i < uWhole; ++i) {
        BlkLogRecord blkRecord;
        std::memcpy(&blkRecord, vFile.data() + i * LOG_RECORD_SIZE, LOG_RECORD_SIZE);
        if (CheckStoredRecord(blkRecord) != RECORD_OK) {
            ++uBad;
            continue;
        }
        ++uGood;
        uShown += RecordMatches(blkRecord, blkFilter) ? 1 : 0;
    }
    const bool bTorn = vFile.size() % LOG_RECORD_SIZE != 0;
    FUZZ_CHECK((iShown == SHOW_OK) == (uBad == 0 && !bTorn));

    // One line per shown record, each readable: no control character but
    // its end, and a time the collector reads back.
    size_t uLines = 0, uStart = 0;
    for (size_t i = 0; i < strOut.size(); ++i) {
        const unsigned char u1 = static_cast<unsigned char>(strOut[i]);
        if (u1 == '\n') {
            const std::string strLine = strOut.substr(uStart, i - uStart);
            // Years past 9999 take a fifth digit, which the command line's
            // times do not reach.
            const size_t uTimeLen = strLine.find(" P");
            FUZZ_CHECK(uTimeLen == 23 || uTimeLen == 24);
            u64 u8Time = 0;
            FUZZ_CHECK(uTimeLen == 24 || ParseUtcTime(strLine.substr(0, 23).c_str(), &u8Time) ||
                       strLine.compare(0, 23, "0000-00-00 00:00:00.000") == 0);
            ++uLines;
            uStart = i + 1;
            continue;
        }
        FUZZ_CHECK(u1 >= 0x20 && u1 != 0x7F);
    }
    FUZZ_CHECK(uStart == strOut.size() && uLines == uShown);

    // Bad records are named, the first SHOW_MAX_NAMED one by one.
    size_t uNamed = 0;
    for (size_t uAt = strErr.find(") is not shown:"); uAt != std::string::npos;
         uAt = strErr.find(") is not shown:", uAt + 1)) {
        ++uNamed;
    }
    FUZZ_CHECK(uNamed == (uBad < SHOW_MAX_NAMED ? uBad : SHOW_MAX_NAMED));
    FUZZ_CHECK((strErr.find("more records are not shown") != std::string::npos) == (uBad > SHOW_MAX_NAMED));
    FUZZ_CHECK(!bTorn || uGood == 0 || strErr.find("a torn record") != std::string::npos);
    return 0;
}
