// A flood of well-formed batches into the serve loop: what was stored before
// it stays in the store's generations, what is beyond the intake bound is
// refused and counted in one record of the collector's own. The bound runs on
// a clock the test holds still, so that what it lets through is exact. Then
// the intake alone, on a clock the test moves: floods far longer than the
// store holds, a writer just under the bound, and a busy day of drivers.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/CaseNames.h"
#include "ServerThread.h"
#include "collector/IntakeBound.h"
#include "collector/StoreIntake.h"
#include "messaging/CollectorProcess.h"

namespace {

constexpr u32 kGenuinePid = 7;
constexpr u32 kFloodBatches = 500;
constexpr u32 kRecordsPerFile = 40;

// A batch of u4Count records; record i has process id u4FirstPid + i *
// u4PidStep and line u4FirstLine + i.
std::vector<u8> MakeBatch(u32 u4Count, u32 u4FirstPid, u32 u4PidStep, u32 u4FirstLine)
{
    std::vector<u8> vec(LOG_BATCH_SIZE, 0);
    std::memcpy(vec.data(), &u4Count, sizeof(u4Count));
    for (u32 i = 0; i < u4Count; ++i) {
        BlkLogRecord blk;
        std::memset(&blk, 0, sizeof(blk));
        blk.m_u4Level = 1;
        std::strcpy(blk.m_szSource, ".\\TarnVorel");
        blk.m_u4ProcessId = u4FirstPid + i * u4PidStep;
        blk.m_u4Line = u4FirstLine + i;
        std::strcpy(blk.m_szMessage, "Vorel VerifyKey leave u4Result = 00000000");
        std::memcpy(vec.data() + LOG_BATCH_RECORDS_OFFSET + i * LOG_RECORD_SIZE, &blk, sizeof(blk));
    }
    return vec;
}

struct FloodCase {
    const char *pszWhy;
    u32 u4PidStep;            // 0: every flood record of one id; else a new id each record
    u32 u4PerProcess;
    u32 u4Total;
    u64 u8FloodStored;        // what the bounds let through of the flood: one second's worth
    const char *pszBound;     // the bound that refused, as the count record names it
};
TARN_PRINT_CASE_AS_WHY(FloodCase)

constexpr u32 kPerProcess = 100;
constexpr u32 kGenuineRecords = 15;

// The clock stands still: each bound lets one second's worth through.
const FloodCase kFloodCases[] = {
    {"one client as one process", 0, kPerProcess, 200, kPerProcess, "per process id"},
    {"one client claiming a new process id for every record", 1, 1000, 200, 180, "in all"},
};

class CollectorFloodTest : public ::testing::TestWithParam<FloodCase> {
protected:
    void SetUp() override
    {
        m_strSession = UniqueTestName("Flood");
        m_strStore = TempFilePath("FloodStore");
    }
    void TearDown() override
    {
        DeleteFileA(m_strStore.c_str());
        for (u32 i = 1; i <= 8; ++i) {
            DeleteFileA(Generation(i).c_str());
        }
    }
    std::string Generation(u32 u4Generation) const
    {
        return u4Generation == 0 ? m_strStore : m_strStore + "." + std::to_string(u4Generation);
    }
    std::string m_strSession;
    std::string m_strStore;
};

} // namespace

TEST_P(CollectorFloodTest, LeavesWhatWasStoredBeforeItAndIsCountedInOneRecord)
{
    const FloodCase &c = GetParam();
    CLogStore store(m_strStore, kRecordsPerFile * LOG_RECORD_SIZE, false);
    ASSERT_EQ(store.Keep(), LOG_STORE_DEFAULT_KEEP);
    CServerThread server(m_strSession, store);
    server.Config().m_blkIntake.m_u4PerProcess = c.u4PerProcess;
    server.Config().m_blkIntake.m_u4Total = c.u4Total;
    server.Config().m_pfnClock = [] { return static_cast<u64>(1000); };
    ASSERT_TRUE(server.Start());
    CRawClient client(m_strSession);
    ASSERT_EQ(client.Result(), 0u);

    // The driver's records, then the flood.
    for (u32 u4Batch = 0; u4Batch < 3; ++u4Batch) {
        ASSERT_TRUE(client.Send(LOG_BATCH_SIZE, 256, MakeBatch(5, kGenuinePid, 0, u4Batch * 5)));
    }
    for (u32 u4Batch = 0; u4Batch < kFloodBatches; ++u4Batch) {
        ASSERT_TRUE(client.Send(LOG_BATCH_SIZE, 256, MakeBatch(10, 10000 + u4Batch * 10 * c.u4PidStep, c.u4PidStep, 0)))
            << "every batch is answered, taken or not";
    }
    EXPECT_EQ(server.Stop(), SERVE_OK);

    const ServeStats &blkStats = server.Stats();
    const u64 u8FloodStored = blkStats.m_u8Records - kGenuineRecords;
    EXPECT_EQ(u8FloodStored, c.u8FloodStored);
    EXPECT_EQ(blkStats.m_u8OverBoundRecords + u8FloodStored, kFloodBatches * 10u);
    EXPECT_EQ(blkStats.m_u8OverBound * 10, blkStats.m_u8OverBoundRecords);
    EXPECT_EQ(blkStats.m_u8Refused, 0u) << "well-formed: not counted as malformed";

    // Oldest first: the generations, then the file written last.
    std::vector<BlkLogRecord> vecAll;
    for (u32 i = LOG_STORE_DEFAULT_KEEP; i >= 1; --i) {
        const std::vector<BlkLogRecord> vec = ReadStore(Generation(i));
        vecAll.insert(vecAll.end(), vec.begin(), vec.end());
    }
    EXPECT_TRUE(ReadStore(Generation(LOG_STORE_DEFAULT_KEEP + 1)).empty()) << "no generation beyond those kept";
    const std::vector<BlkLogRecord> vecCurrent = ReadStore(m_strStore);
    vecAll.insert(vecAll.end(), vecCurrent.begin(), vecCurrent.end());
    std::vector<u32> vecGenuineLines;
    u32 u4Counts = 0;
    for (const BlkLogRecord &blk : vecAll) {
        if (blk.m_u4ProcessId == kGenuinePid) {
            vecGenuineLines.push_back(blk.m_u4Line);
        }
        u4Counts += std::strcmp(blk.m_szSource, COLLECTOR_RECORD_SOURCE) == 0;
    }
    std::vector<u32> vecExpected;
    for (u32 i = 0; i < kGenuineRecords; ++i) {
        vecExpected.push_back(i);
    }
    EXPECT_EQ(vecGenuineLines, vecExpected) << "every record stored before the flood is still there";
    EXPECT_EQ(u4Counts, 1u) << "one count for the flood, not one per refused batch";
    ASSERT_FALSE(vecCurrent.empty());
    const BlkLogRecord &blkCount = vecCurrent.back();
    EXPECT_STREQ(blkCount.m_szSource, COLLECTOR_RECORD_SOURCE);
    EXPECT_EQ(blkCount.m_u4Level, INTAKE_RECORD_LEVEL);
    EXPECT_EQ(blkCount.m_u4ProcessId, GetCurrentProcessId()) << "the collector's own";
    const std::string strMessage = blkCount.m_szMessage;
    EXPECT_NE(strMessage.find("refused " + std::to_string(blkStats.m_u8OverBoundRecords) + " records (" +
                              std::to_string(blkStats.m_u8OverBound) + " batches)"),
              std::string::npos)
        << strMessage;
    EXPECT_NE(strMessage.find(c.pszBound), std::string::npos) << strMessage;
}

INSTANTIATE_TEST_SUITE_P(Floods, CollectorFloodTest, ::testing::ValuesIn(kFloodCases), CaseNameFromWhy());

TEST(CollectorFloodLoopTest, ARecordOfAnotherProcessStillGetsInDuringAFloodFromOne)
{
    const std::string strSession = UniqueTestName("FloodOther");
    const std::string strStore = TempFilePath("FloodOtherStore");
    {
        CLogStore store(strStore, 0, false);
        CServerThread server(strSession, store);
        server.Config().m_blkIntake.m_u4PerProcess = kPerProcess;
        server.Config().m_blkIntake.m_u4Total = 0;
        server.Config().m_pfnClock = [] { return static_cast<u64>(1000); };
        ASSERT_TRUE(server.Start());
        CRawClient client(strSession);
        ASSERT_EQ(client.Result(), 0u);
        for (u32 u4Batch = 0; u4Batch < 50; ++u4Batch) {
            ASSERT_TRUE(client.Send(LOG_BATCH_SIZE, 256, MakeBatch(10, 4242, 0, 0)));
        }
        ASSERT_TRUE(client.Send(LOG_BATCH_SIZE, 256, MakeBatch(3, kGenuinePid, 0, 77)));
        EXPECT_EQ(server.Stop(), SERVE_OK);
        EXPECT_EQ(server.Stats().m_u8Records, kPerProcess + 3u);
        bool bBegan = false;
        for (const std::string &str : server.Reports()) {
            bBegan = bBegan || str.find("refusing batches beyond the intake bound") != std::string::npos;
        }
        EXPECT_TRUE(bBegan) << "the flood is reported when it begins";
    }
    const std::vector<BlkLogRecord> vecStored = ReadStore(strStore);
    ASSERT_EQ(vecStored.size(), kPerProcess + 3u + 1u);
    EXPECT_EQ(vecStored[kPerProcess].m_u4ProcessId, kGenuinePid);
    EXPECT_EQ(vecStored[kPerProcess].m_u4Line, 77u);
    EXPECT_STREQ(vecStored.back().m_szSource, COLLECTOR_RECORD_SOURCE);
    DeleteFileA(strStore.c_str());
}

// What becomes of each batch (the intake bound, then the store, which may not
// discard a generation during a flood nor soon after the last discard),
// driven on a clock the test holds, over floods far longer than the store
// holds.
namespace {

constexpr u32 kFloodPid = 4242;

// u4Count records without a batch's header; record i has process id
// u4FirstPid + i * u4PidStep and line u4FirstLine + i.
std::vector<u8> Records(u32 u4Count, u32 u4FirstPid, u32 u4PidStep, u32 u4FirstLine)
{
    const std::vector<u8> vecBatch = MakeBatch(u4Count, u4FirstPid, u4PidStep, u4FirstLine);
    return std::vector<u8>(vecBatch.begin() + LOG_BATCH_RECORDS_OFFSET,
                           vecBatch.begin() + LOG_BATCH_RECORDS_OFFSET + u4Count * LOG_RECORD_SIZE);
}

IntakeLimits Limits(u32 u4PerProcess, u32 u4Total, u32 u4MinDiscardIntervalS)
{
    IntakeLimits blk;
    blk.m_u4PerProcess = u4PerProcess;
    blk.m_u4Total = u4Total;
    blk.m_u4MinDiscardIntervalS = u4MinDiscardIntervalS;
    return blk;
}

// A store and the intake in front of it, as the serve loop drives them; the
// times at which a generation was discarded are noted.
class CIntakeRun {
public:
    CIntakeRun(const std::string &strPath, u32 u4RecordsPerFile, u32 u4Keep, const IntakeLimits &blkLimits,
               ILogStoreFiles &files = WinLogStoreFiles())
        : m_store(strPath, static_cast<u64>(u4RecordsPerFile) * LOG_RECORD_SIZE, false, files,
                  [this](const std::string &str) { m_vecReports.push_back(str); }),
          m_intake(blkLimits, m_store, &m_blkStats, [this](const std::string &str) { m_vecReports.push_back(str); })
    {
        m_store.SetKeep(u4Keep);
        m_bOpen = m_store.Open();
    }
    bool IsOpen() const { return m_bOpen; }
    u32 Take(const std::vector<u8> &vecRecords, u64 u8NowMs)
    {
        const u64 u8Discards = m_store.Stats().m_u8Discards;
        const u32 u4Result = m_intake.Take(vecRecords.data(), static_cast<u32>(vecRecords.size() / LOG_RECORD_SIZE),
                                           u8NowMs);
        m_intake.ReportRefusals(u8NowMs, false);
        if (m_store.Stats().m_u8Discards != u8Discards) {
            m_vecDiscardsAtMs.push_back(u8NowMs);
        }
        return u4Result;
    }
    void End(u64 u8NowMs) { m_intake.ReportRefusals(u8NowMs, true); }
    const ServeStats &Stats() const { return m_blkStats; }
    const CLogStore &Store() const { return m_store; }
    const std::vector<u64> &DiscardsAtMs() const { return m_vecDiscardsAtMs; }
    bool Reported(const std::string &strPart) const
    {
        for (const std::string &str : m_vecReports) {
            if (str.find(strPart) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::string> m_vecReports;
    CLogStore m_store;
    ServeStats m_blkStats;
    CStoreIntake m_intake;
    std::vector<u64> m_vecDiscardsAtMs;
    bool m_bOpen = false;
};

// The generation files of a store, deleted at the end.
class CStorePaths {
public:
    explicit CStorePaths(const char *pszTag) : m_strPath(TempFilePath(pszTag)) {}
    ~CStorePaths()
    {
        for (u32 i = 0; i <= 8; ++i) {
            DeleteFileA(Generation(i).c_str());
        }
    }
    const std::string &Path() const { return m_strPath; }
    std::string Generation(u32 u4Generation) const
    {
        return u4Generation == 0 ? m_strPath : m_strPath + "." + std::to_string(u4Generation);
    }
    // Every record kept, oldest first: FILE.u4Keep ... FILE.1, FILE.
    std::vector<BlkLogRecord> All(u32 u4Keep) const
    {
        std::vector<BlkLogRecord> vecAll;
        for (u32 i = u4Keep + 1; i >= 1; --i) {
            const std::vector<BlkLogRecord> vec = ReadStore(Generation(i - 1));
            vecAll.insert(vecAll.end(), vec.begin(), vec.end());
        }
        return vecAll;
    }

private:
    std::string m_strPath;
};

std::vector<u32> LinesOf(const std::vector<BlkLogRecord> &vecRecords, u32 u4Pid)
{
    std::vector<u32> vec;
    for (const BlkLogRecord &blk : vecRecords) {
        if (blk.m_u4ProcessId == u4Pid && std::strcmp(blk.m_szSource, COLLECTOR_RECORD_SOURCE) != 0) {
            vec.push_back(blk.m_u4Line);
        }
    }
    return vec;
}

std::vector<u32> Range(u32 u4First, u32 u4End)
{
    std::vector<u32> vec;
    for (u32 i = u4First; i < u4End; ++i) {
        vec.push_back(i);
    }
    return vec;
}

// The collector's count records: how many, the records they count in all,
// and whether one names strCause.
struct CountRecords {
    u32 u4Count = 0;
    u64 u8Refused = 0;
    bool bNamesCause = false;
};

CountRecords CountsIn(const std::vector<BlkLogRecord> &vecRecords, const std::string &strCause)
{
    CountRecords blk;
    for (const BlkLogRecord &blkRecord : vecRecords) {
        unsigned long long u8Refused = 0;
        if (std::strcmp(blkRecord.m_szSource, COLLECTOR_RECORD_SOURCE) == 0 &&
            std::sscanf(blkRecord.m_szMessage, "tarncollector refused %llu records", &u8Refused) == 1) {
            ++blk.u4Count;
            blk.u8Refused += u8Refused;
            blk.bNamesCause = blk.bNamesCause || std::strstr(blkRecord.m_szMessage, strCause.c_str()) != nullptr;
        }
    }
    return blk;
}

struct LongFloodCase {
    const char *pszWhy;
    u32 u4PidStep;          // 0: every flood record of one id; else a new id each record
    u32 u4PerProcess;
    u32 u4Total;
    u32 u4GenuineBatches;   // of 5 records, 10 s apart, before the flood
    u32 u4MinIntervalS;     // 0: the flood's rule alone
};
TARN_PRINT_CASE_AS_WHY(LongFloodCase)

constexpr u32 kLongFloodRecordsPerFile = 100;
constexpr u32 kLongFloodKeep = 3;

// The store holds 400 records; each flood offers 1000 records a second for
// ten minutes, 75 times what the store holds at the bound's rate. A full
// store keeps room in FILE for the bound's first second (what it lets
// through before it refuses anything).
const LongFloodCase kLongFloodCases[] = {
    {"one process id into a store not yet full, the flood rule alone", 0, 50, 0, 4, 0},
    {"a new process id every record into a full store, the flood rule alone", 1, 1000, 50, 64, 0},
    {"one process id into a full store, both rules at their defaults", 0, 50, 0, 64,
     INTAKE_DEFAULT_MIN_DISCARD_INTERVAL_S},
};

class CollectorLongFloodTest : public ::testing::TestWithParam<LongFloodCase> {};

} // namespace

TEST_P(CollectorLongFloodTest, LeavesEveryRecordStoredBeforeItAndCountsWhatItRefused)
{
    const LongFloodCase &c = GetParam();
    CStorePaths paths("LongFlood");
    CIntakeRun run(paths.Path(), kLongFloodRecordsPerFile, kLongFloodKeep,
                   Limits(c.u4PerProcess, c.u4Total, c.u4MinIntervalS));
    ASSERT_TRUE(run.IsOpen());
    u64 u8Now = 1000;
    for (u32 u4Batch = 0; u4Batch < c.u4GenuineBatches; ++u4Batch, u8Now += 10000) {
        ASSERT_EQ(run.Take(Records(5, kGenuinePid, 0, u4Batch * 5), u8Now), TAKE_STORED);
    }
    const u64 u8FloodEnd = u8Now + 600000;
    u32 u4NextPid = 10000;
    u64 u8Offered = 0;
    for (; u8Now < u8FloodEnd; u8Now += 10) {
        run.Take(Records(10, c.u4PidStep == 0 ? kFloodPid : u4NextPid, c.u4PidStep, 0), u8Now);
        u4NextPid += 10 * c.u4PidStep;
        u8Offered += 10;
    }
    run.End(u8Now);

    const ServeStats &blkStats = run.Stats();
    const u64 u8Genuine = c.u4GenuineBatches * 5u;
    EXPECT_EQ(run.Store().Stats().m_u8Discards, 0u) << "no generation discarded";
    EXPECT_EQ(LinesOf(paths.All(kLongFloodKeep), kGenuinePid), Range(0, static_cast<u32>(u8Genuine)))
        << "every record stored before the flood is still there, in order";
    EXPECT_GT(blkStats.m_u8OverBoundRecords, 0u);
    EXPECT_GT(blkStats.m_u8StoreFullRecords, 0u) << "the flood filled what room there was, then was refused";
    EXPECT_EQ(blkStats.m_u8Records + blkStats.m_u8OverBoundRecords + blkStats.m_u8StoreFullRecords,
              u8Genuine + u8Offered);
    EXPECT_EQ(blkStats.m_u8Unstored, 0u);
    const CountRecords blkCounts = CountsIn(paths.All(kLongFloodKeep), "with the store full during a flood");
    EXPECT_EQ(blkCounts.u8Refused, blkStats.m_u8OverBoundRecords + blkStats.m_u8StoreFullRecords)
        << "every refused record is counted in the store";
    EXPECT_TRUE(blkCounts.bNamesCause);
    EXPECT_LE(blkCounts.u4Count, 11u) << "a count a minute at most";
    EXPECT_TRUE(run.Reported("is full during a flood"));
}

INSTANTIATE_TEST_SUITE_P(Floods, CollectorLongFloodTest, ::testing::ValuesIn(kLongFloodCases), CaseNameFromWhy());

TEST(CollectorDiscardTest, AWriterJustUnderTheBoundLosesAtMostOneGenerationPerInterval)
{
    constexpr u32 kRecordsPerFile = 40;
    constexpr u32 kKeep = 5;
    constexpr u32 kIntervalS = 600;
    CStorePaths paths("UnderBound");
    CIntakeRun run(paths.Path(), kRecordsPerFile, kKeep, Limits(100, 0, kIntervalS));
    ASSERT_TRUE(run.IsOpen());
    // Every generation full of the driver's records: 240, FILE.5 the oldest 40.
    u64 u8Now = 1000;
    for (u32 u4Batch = 0; u4Batch < 48; ++u4Batch, u8Now += 10000) {
        ASSERT_EQ(run.Take(Records(5, kGenuinePid, 0, u4Batch * 5), u8Now), TAKE_STORED);
    }
    ASSERT_TRUE(run.DiscardsAtMs().empty());
    // 90 records a second, never beyond the bound of 100, for two and a half intervals.
    const u64 u8Start = u8Now;
    for (; u8Now < u8Start + 2500 * kIntervalS; u8Now += 100) {
        run.Take(Records(9, kFloodPid, 0, 0), u8Now);
    }
    run.End(u8Now);

    const std::vector<u64> &vecDiscards = run.DiscardsAtMs();
    ASSERT_EQ(vecDiscards.size(), 3u) << "at the start, then one per interval";
    for (std::size_t i = 1; i < vecDiscards.size(); ++i) {
        EXPECT_GE(vecDiscards[i] - vecDiscards[i - 1], kIntervalS * 1000u);
    }
    EXPECT_EQ(LinesOf(paths.All(kKeep), kGenuinePid), Range(3 * kRecordsPerFile, 6 * kRecordsPerFile))
        << "the three oldest generations went, the three newest stay whole";
    const ServeStats &blkStats = run.Stats();
    EXPECT_EQ(blkStats.m_u8OverBound, 0u) << "under the bound: no flood";
    EXPECT_GT(blkStats.m_u8StoreFullRecords, 0u);
    const CountRecords blkCounts =
        CountsIn(paths.All(kKeep), "with the store full less than 600 s after it discarded a generation");
    EXPECT_TRUE(blkCounts.bNamesCause);
    EXPECT_EQ(blkCounts.u8Refused, blkStats.m_u8StoreFullRecords);
    EXPECT_TRUE(run.Reported("discarded a generation less than 600 s ago"));
}

TEST(CollectorDiscardTest, TheCountRecordSaysHowManyWereRefusedAndWhy)
{
    CStorePaths paths("CountWhy");
    CIntakeRun run(paths.Path(), 40, 1, Limits(30, 0, 0));
    ASSERT_TRUE(run.IsOpen());
    // FILE.1 full of the driver's records, FILE with ten more.
    for (u32 u4Batch = 0; u4Batch < 10; ++u4Batch) {
        ASSERT_EQ(run.Take(Records(5, kGenuinePid, 0, u4Batch * 5), u4Batch * 1000), TAKE_STORED);
    }
    // One second: three batches fill FILE, seven are beyond the bound.
    std::string strGot;
    for (u32 i = 0; i < 10; ++i) {
        strGot += "sbf?"[run.Take(Records(10, kFloodPid, 0, 0), 20000)];
    }
    EXPECT_EQ(strGot, "sssbbbbbbb");
    // The next: the bound lets three through, the store is full and may not
    // discard during the flood; then a batch of another process.
    strGot.clear();
    for (u32 i = 0; i < 10; ++i) {
        strGot += "sbf?"[run.Take(Records(10, kFloodPid, 0, 0), 21000)];
    }
    EXPECT_EQ(strGot, "fffbbbbbbb");
    EXPECT_EQ(run.Take(Records(5, 8, 0, 0), 21500), TAKE_STORE_FULL) << "a flood refuses genuine records too";
    run.End(22000);

    const std::vector<BlkLogRecord> vecCurrent = ReadStore(paths.Path());
    ASSERT_EQ(vecCurrent.size(), 41u) << "the count goes past the limit rather than discard";
    EXPECT_STREQ(vecCurrent.back().m_szMessage,
                 "tarncollector refused 175 records (18 batches) in 1.500 s, the last 0.500 s before this report: 140 "
                 "over 30 records/s per process id, 35 with the store full during a flood (no generation is "
                 "discarded until 60 s after the intake bound's last refusal)");
    EXPECT_EQ(LinesOf(paths.All(1), kGenuinePid), Range(0, 50));
}

namespace {

// Files that keep only their sizes, so that a store of full-size generations
// costs no disk.
class CSizeOnlyStoreFiles : public ILogStoreFiles {
public:
    void Put(const std::string &strPath, u64 u8Size) { m_mapSizes[strPath] = u8Size; }
    HANDLE Open(const std::string &strPath) override
    {
        m_mapSizes.emplace(strPath, 0);
        return Handle(strPath);
    }
    HANDLE CreateNew(const std::string &strPath) override
    {
        if (m_mapSizes.count(strPath) != 0) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        return Open(strPath);
    }
    bool Exists(const std::string &strPath) override { return m_mapSizes.count(strPath) != 0; }
    bool Delete(const std::string &strPath) override { return m_mapSizes.erase(strPath) != 0; }
    bool Size(HANDLE hFile, u64 *pu8Size) override
    {
        *pu8Size = m_mapSizes[m_mapHandles[hFile]];
        return true;
    }
    bool ReadAt(HANDLE, u64, u8 *, u32, u32 *pu4Read) override
    {
        *pu4Read = 0;
        SetLastError(ERROR_READ_FAULT);
        return false;
    }
    bool WriteAt(HANDLE hFile, u64 u8Offset, const u8 *, u32 u4Len, u32 *pu4Written) override
    {
        u64 &u8Size = m_mapSizes[m_mapHandles[hFile]];
        u8Size = std::max(u8Size, u8Offset + u4Len);
        *pu4Written = u4Len;
        return true;
    }
    bool Truncate(HANDLE hFile, u64 u8Size) override
    {
        m_mapSizes[m_mapHandles[hFile]] = u8Size;
        return true;
    }
    bool Flush(HANDLE) override { return true; }
    void Close(HANDLE hFile) override { m_mapHandles.erase(hFile); }
    bool Replace(const std::string &strFrom, const std::string &strTo) override
    {
        const auto it = m_mapSizes.find(strFrom);
        if (it == m_mapSizes.end()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        m_mapSizes[strTo] = it->second;
        m_mapSizes.erase(strFrom);
        return true;
    }

private:
    HANDLE Handle(const std::string &strPath)
    {
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1000 + 4 * ++m_u4Opened));
        m_mapHandles[h] = strPath;
        return h;
    }
    std::map<std::string, u64> m_mapSizes;
    std::map<HANDLE, std::string> m_mapHandles;
    u32 m_u4Opened = 0;
};

} // namespace

TEST(CollectorDiscardTest, ABusyDayWithFourDriversAtTheirMostIsNeverRefused)
{
    // The defaults throughout: the bounds, 64 MiB generations (13107
    // records), five kept, a flood's hold and the interval between discards.
    constexpr u32 kRecordsPerFile = static_cast<u32>(67108864u / LOG_RECORD_SIZE);
    const std::string strPath = "C:\\day\\TarnCollector.dat";
    CSizeOnlyStoreFiles files;
    for (u32 i = 1; i <= LOG_STORE_DEFAULT_KEEP; ++i) {
        files.Put(strPath + "." + std::to_string(i), static_cast<u64>(kRecordsPerFile) * LOG_RECORD_SIZE);
    }
    files.Put(strPath, static_cast<u64>(kRecordsPerFile - 100) * LOG_RECORD_SIZE);
    CIntakeRun run(strPath, kRecordsPerFile, LOG_STORE_DEFAULT_KEEP, IntakeLimits{}, files);
    ASSERT_TRUE(run.IsOpen());

    // 170 enrolments a day, each its own process logging 300 records over 30
    // s (51000 records: "tens of thousands"); at noon four drivers at their
    // loggers' most (ten records every 20 ms each) for five seconds.
    constexpr u64 kDayMs = 24ull * 3600 * 1000;
    constexpr u64 kEnrolmentEveryMs = kDayMs / 170 / 1000 * 1000;
    constexpr u64 kStormFromMs = kDayMs / 2;
    u64 u8Offered = 0;
    u32 u4NotStored = 0;
    for (u64 u8Now = 0; u8Now < kDayMs; u8Now += 20) {
        const u64 u8InEnrolment = u8Now % kEnrolmentEveryMs;
        if (u8InEnrolment < 30000 && u8InEnrolment % 1000 == 0) {
            const u32 u4Pid = 1000 + static_cast<u32>(u8Now / kEnrolmentEveryMs);
            u4NotStored += run.Take(Records(10, u4Pid, 0, 0), u8Now) != TAKE_STORED;
            u8Offered += 10;
        }
        if (u8Now >= kStormFromMs && u8Now < kStormFromMs + 5000) {
            for (u32 u4Pid = 50; u4Pid < 54; ++u4Pid) {
                u4NotStored += run.Take(Records(10, u4Pid, 0, 0), u8Now) != TAKE_STORED;
                u8Offered += 10;
            }
        }
    }
    run.End(kDayMs);
    EXPECT_EQ(u4NotStored, 0u);
    EXPECT_EQ(run.Stats().m_u8Records, u8Offered);
    EXPECT_EQ(run.Stats().m_u8OverBound + run.Stats().m_u8StoreFull, 0u);
    EXPECT_GE(run.DiscardsAtMs().size(), 4u) << "the history rotates as usual";
    EXPECT_FALSE(run.Reported("refus")) << "nothing is refused, nothing said";
}
