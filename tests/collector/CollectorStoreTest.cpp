// The collector's store under failing file operations: every batch is stored
// whole or not at all, and the store recovers on the next batch.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/CaseNames.h"
#include "support/TestFiles.h"
#include "FaultyStoreFiles.h"
#include "collector/CollectorCore.h"
#include "collector/LogStore.h"
#include "messaging/CollectorProcess.h"

namespace {

constexpr u32 kRecordsPerBatch = 2;
constexpr u64 kBatchBytes = kRecordsPerBatch * LOG_RECORD_SIZE;

// Batch b holds records whose lines are b * 100 + i.
std::vector<u8> MakeRecords(u32 u4Batch)
{
    std::vector<u8> vec(kRecordsPerBatch * LOG_RECORD_SIZE, 0);
    for (u32 i = 0; i < kRecordsPerBatch; ++i) {
        BlkLogRecord blk;
        std::memset(&blk, 0, sizeof(blk));
        blk.m_u4Level = 1;
        std::strcpy(blk.m_szSource, ".\\TarnVorel");
        blk.m_u4Line = u4Batch * 100 + i;
        std::strcpy(blk.m_szMessage, "stored record");
        std::memcpy(vec.data() + i * LOG_RECORD_SIZE, &blk, sizeof(blk));
    }
    return vec;
}

// The batches a file holds, in order, each seen whole; a torn or mixed batch
// shows as 0.
std::vector<u32> BatchesIn(const std::string &strPath, u64 *pu8Size)
{
    std::vector<u32> vec;
    WIN32_FILE_ATTRIBUTE_DATA blkAttr = {};
    *pu8Size = GetFileAttributesExA(strPath.c_str(), GetFileExInfoStandard, &blkAttr)
                   ? (static_cast<u64>(blkAttr.nFileSizeHigh) << 32) | blkAttr.nFileSizeLow
                   : 0;
    std::vector<BlkLogRecord> vecRecords = ReadStore(strPath);
    for (std::size_t i = 0; i + kRecordsPerBatch <= vecRecords.size(); i += kRecordsPerBatch) {
        const u32 u4Batch = vecRecords[i].m_u4Line / 100;
        bool bWhole = true;
        for (u32 j = 0; j < kRecordsPerBatch; ++j) {
            bWhole = bWhole && vecRecords[i + j].m_u4Line == u4Batch * 100 + j;
        }
        vec.push_back(bWhole ? u4Batch : 0);
    }
    return vec;
}

struct StoreFaultCase {
    const char *pszWhy;
    std::vector<CFaultyStoreFiles::Fault> vecFaults;
    u32 u4PartBytes;
    bool bShortIsSuccess;
    u64 u8MaxBytes;
    bool bSync;
    const char *pszAppended; // one character per batch 1..n: 'y' stored, 'n' not
    std::vector<u32> vecCurrent;
    std::vector<u32> vecOld;
    LogStoreStats blkStats;
};
TARN_PRINT_CASE_AS_WHY(StoreFaultCase)

LogStoreStats Stats(u64 u8Rotations, u64 u8OpenFailures, u64 u8WriteFailures, u64 u8RenameFailures)
{
    LogStoreStats blk;
    blk.m_u8Rotations = u8Rotations;
    blk.m_u8OpenFailures = u8OpenFailures;
    blk.m_u8WriteFailures = u8WriteFailures;
    blk.m_u8RenameFailures = u8RenameFailures;
    return blk;
}

using F = CFaultyStoreFiles;

// Open call 1 is the start-up's; with a limit of two batches the third batch
// rotates.
const StoreFaultCase kStoreFaultCases[] = {
    {"failed write", {{F::OP_WRITE, 2, 1}}, 0, false, 0, false, "yny", {1, 3}, {}, Stats(0, 0, 1, 0)},
    {"failed write after part of a record", {{F::OP_WRITE, 2, 1}}, 7000, false, 0, false, "yny", {1, 3}, {},
     Stats(0, 0, 1, 0)},
    {"short write reported as success", {{F::OP_WRITE, 2, 1}}, 5000, true, 0, false, "yny", {1, 3}, {},
     Stats(0, 0, 1, 0)},
    {"part of the last batch with nothing after it", {{F::OP_WRITE, 2, 1}}, 7000, false, 0, false, "yn", {1}, {},
     Stats(0, 0, 1, 0)},
    {"short last batch reported as success", {{F::OP_WRITE, 2, 1}}, 5000, true, 0, false, "yn", {1}, {},
     Stats(0, 0, 1, 0)},
    {"short write whose cut fails is cut at the next batch", {{F::OP_WRITE, 2, 1}, {F::OP_TRUNCATE, 1, 1}}, 7000,
     false, 0, false, "yny", {1, 3}, {}, Stats(0, 0, 1, 0)},
    {"cut that keeps failing keeps the store closed", {{F::OP_WRITE, 2, 1}, {F::OP_TRUNCATE, 1, 2}}, 7000, false, 0,
     false, "ynny", {1, 4}, {}, Stats(0, 1, 1, 0)},
    {"failed flush of a synced store", {{F::OP_FLUSH, 2, 1}}, 0, false, 0, true, "yny", {1, 3}, {},
     Stats(0, 0, 1, 0)},
    {"failed open after rotation is retried", {{F::OP_OPEN, 2, 1}}, 0, false, 2 * kBatchBytes, false, "yyny", {4},
     {1, 2}, Stats(1, 1, 0, 0)},
    {"open failing twice after rotation", {{F::OP_OPEN, 2, 2}}, 0, false, 2 * kBatchBytes, false, "yynny", {5},
     {1, 2}, Stats(1, 2, 0, 0)},
    {"failed rename keeps the records and is retried", {{F::OP_REPLACE, 1, 1}}, 0, false, 2 * kBatchBytes, false,
     "yyyy", {4}, {1, 2, 3}, Stats(1, 0, 0, 1)},
    {"no faults", {}, 0, false, 2 * kBatchBytes, true, "yyyy", {3, 4}, {1, 2}, Stats(1, 0, 0, 0)},
};

class StoreFaultTest : public ::testing::TestWithParam<StoreFaultCase> {
protected:
    void SetUp() override { m_strPath = TempFilePath("Store"); }
    void TearDown() override
    {
        DeleteFileA(m_strPath.c_str());
        DeleteFileA((m_strPath + ".1").c_str());
    }
    std::string m_strPath;
};

} // namespace

TEST_P(StoreFaultTest, EveryBatchIsStoredWholeOrNotAtAllAndTheStoreRecovers)
{
    const StoreFaultCase &c = GetParam();
    CFaultyStoreFiles files;
    for (const auto &blkFault : c.vecFaults) {
        files.AddFault(blkFault);
    }
    files.SetPartialWrite(c.u4PartBytes, c.bShortIsSuccess);
    std::vector<std::string> vecReports;
    CLogStore store(m_strPath, c.u8MaxBytes, c.bSync, files,
                    [&vecReports](const std::string &str) { vecReports.push_back(str); });
    ASSERT_TRUE(store.Open());
    std::string strAppended;
    for (u32 u4Batch = 1; u4Batch <= std::strlen(c.pszAppended); ++u4Batch) {
        std::vector<u8> vecRecords = MakeRecords(u4Batch);
        strAppended += store.Append(vecRecords.data(), kRecordsPerBatch) ? 'y' : 'n';
    }
    EXPECT_EQ(strAppended, c.pszAppended);
    EXPECT_EQ(store.Stats().m_u8Rotations, c.blkStats.m_u8Rotations);
    EXPECT_EQ(store.Stats().m_u8OpenFailures, c.blkStats.m_u8OpenFailures);
    EXPECT_EQ(store.Stats().m_u8WriteFailures, c.blkStats.m_u8WriteFailures);
    EXPECT_EQ(store.Stats().m_u8RenameFailures, c.blkStats.m_u8RenameFailures);
    const bool bFaulty = !c.vecFaults.empty();
    EXPECT_EQ(vecReports.empty(), !bFaulty) << "each failure is reported, a clean run says nothing";

    u64 u8Size = 0;
    EXPECT_EQ(BatchesIn(m_strPath, &u8Size), c.vecCurrent);
    EXPECT_EQ(u8Size, c.vecCurrent.size() * kBatchBytes) << "no part of a record is left";
    EXPECT_EQ(BatchesIn(m_strPath + ".1", &u8Size), c.vecOld);
    EXPECT_EQ(u8Size, c.vecOld.size() * kBatchBytes);
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreFaultTest, ::testing::ValuesIn(kStoreFaultCases), CaseNameFromWhy());

TEST(CollectorStoreTest, EachFailureIsReportedWhenItBeginsAndWhenItEnds)
{
    const std::string strPath = TempFilePath("StoreReport");
    CFaultyStoreFiles files;
    files.AddFault({CFaultyStoreFiles::OP_REPLACE, 1, 3}); // renames 1..3 fail, the 4th works
    std::vector<std::string> vecReports;
    {
        CLogStore store(strPath, kBatchBytes, false, files,
                        [&vecReports](const std::string &str) { vecReports.push_back(str); });
        ASSERT_TRUE(store.Open());
        for (u32 u4Batch = 1; u4Batch <= 5; ++u4Batch) {
            std::vector<u8> vecRecords = MakeRecords(u4Batch);
            EXPECT_TRUE(store.Append(vecRecords.data(), kRecordsPerBatch)) << "batch " << u4Batch;
        }
        EXPECT_EQ(store.Stats().m_u8RenameFailures, 3u);
        EXPECT_EQ(store.Stats().m_u8Rotations, 1u);
    }
    ASSERT_EQ(vecReports.size(), 2u) << "one report when the renames begin to fail, one when one works";
    EXPECT_NE(vecReports[0].find("cannot rename"), std::string::npos) << vecReports[0];
    EXPECT_NE(vecReports[0].find("error 32"), std::string::npos) << "the system's reason: " << vecReports[0];
    EXPECT_NE(vecReports[1].find("rotated"), std::string::npos) << vecReports[1];
    u64 u8Size = 0;
    EXPECT_EQ(BatchesIn(strPath, &u8Size), (std::vector<u32>{5}));
    EXPECT_EQ(BatchesIn(strPath + ".1", &u8Size), (std::vector<u32>{1, 2, 3, 4}));
    DeleteFileA(strPath.c_str());
    DeleteFileA((strPath + ".1").c_str());
}

TEST(CollectorStoreTest, AFileThatIsNotARecordStoreIsRefusedAndLeftAsItIs)
{
    const std::string strPath = TempFilePath("NotAStore");
    const char szText[] = "notes that are not log records\r\n";
    FILE *pFile = std::fopen(strPath.c_str(), "wb");
    ASSERT_NE(pFile, nullptr);
    std::fwrite(szText, 1, sizeof(szText) - 1, pFile);
    std::fclose(pFile);
    std::vector<std::string> vecReports;
    {
        CLogStore store(strPath, 0, false, WinLogStoreFiles(),
                        [&vecReports](const std::string &str) { vecReports.push_back(str); });
        EXPECT_FALSE(store.Open());
        std::vector<u8> vecRecords = MakeRecords(1);
        EXPECT_FALSE(store.Append(vecRecords.data(), kRecordsPerBatch));
    }
    ASSERT_EQ(vecReports.size(), 1u);
    EXPECT_NE(vecReports[0].find("not a record store"), std::string::npos) << vecReports[0];
    u64 u8Size = 0;
    BatchesIn(strPath, &u8Size);
    EXPECT_EQ(u8Size, sizeof(szText) - 1) << "nothing appended, nothing cut";
    DeleteFileA(strPath.c_str());
}

namespace {

// The files a store of kept generations may leave, deleted when the test ends.
class StoreFiles {
public:
    explicit StoreFiles(const char *pszTag) : m_strPath(TempFilePath(pszTag)) {}
    ~StoreFiles()
    {
        DeleteFileA(m_strPath.c_str());
        for (u32 i = 1; i <= 12; ++i) {
            DeleteFileA((m_strPath + "." + std::to_string(i)).c_str());
            DeleteFileA((m_strPath + ".torn." + std::to_string(i)).c_str());
        }
    }
    const std::string &Path() const { return m_strPath; }
    std::string Generation(u32 u4Generation) const
    {
        return u4Generation == 0 ? m_strPath : m_strPath + "." + std::to_string(u4Generation);
    }
    std::string Torn(u32 u4Number) const { return m_strPath + ".torn." + std::to_string(u4Number); }

private:
    std::string m_strPath;
};


void WriteBytes(const std::string &strPath, const std::string &strBytes)
{
    FILE *pFile = std::fopen(strPath.c_str(), "wb");
    ASSERT_NE(pFile, nullptr);
    std::fwrite(strBytes.data(), 1, strBytes.size(), pFile);
    std::fclose(pFile);
}

std::string BatchBytes(u32 u4Batch)
{
    const std::vector<u8> vec = MakeRecords(u4Batch);
    return std::string(vec.begin(), vec.end());
}

// Which batch each generation holds, newest first (FILE, FILE.1, ...), up to
// the first missing one; 0 for a generation that holds anything else.
std::vector<u32> GenerationBatches(const StoreFiles &files, u32 u4Max)
{
    std::vector<u32> vec;
    for (u32 i = 0; i <= u4Max && FileExists(files.Generation(i)); ++i) {
        u64 u8Size = 0;
        const std::vector<u32> vecIn = BatchesIn(files.Generation(i), &u8Size);
        vec.push_back(vecIn.size() == 1 ? vecIn[0] : 0);
    }
    return vec;
}

struct KeepCase {
    const char *pszWhy;
    u32 u4Keep;
    std::vector<u32> vecExpected; // FILE, FILE.1, ... after six batches
};
TARN_PRINT_CASE_AS_WHY(KeepCase)

const KeepCase kKeepCases[] = {
    {"one generation", 1, {6, 5}},
    {"three generations", 3, {6, 5, 4, 3}},
    {"the default", LOG_STORE_DEFAULT_KEEP, {6, 5, 4, 3, 2, 1}},
    {"more than there are batches", 9, {6, 5, 4, 3, 2, 1}},
};

class StoreKeepTest : public ::testing::TestWithParam<KeepCase> {};

} // namespace

TEST_P(StoreKeepTest, RotationKeepsItsGenerationsNewestFirst)
{
    const KeepCase &c = GetParam();
    StoreFiles files("Keep");
    std::vector<std::string> vecReports;
    {
        CLogStore store(files.Path(), kBatchBytes, false, WinLogStoreFiles(),
                        [&vecReports](const std::string &str) { vecReports.push_back(str); });
        if (c.u4Keep != LOG_STORE_DEFAULT_KEEP) {
            store.SetKeep(c.u4Keep);
        }
        ASSERT_TRUE(store.Open());
        for (u32 u4Batch = 1; u4Batch <= 6; ++u4Batch) {
            std::vector<u8> vecRecords = MakeRecords(u4Batch);
            ASSERT_TRUE(store.Append(vecRecords.data(), kRecordsPerBatch)) << "batch " << u4Batch;
        }
        EXPECT_EQ(store.Stats().m_u8Rotations, 5u);
        EXPECT_EQ(store.GenerationPath(2), files.Generation(2));
    }
    EXPECT_EQ(GenerationBatches(files, 12), c.vecExpected) << "FILE, then FILE.1 (the newest) on";
    EXPECT_FALSE(FileExists(files.Generation(c.u4Keep + 1))) << "no more than kept";
    EXPECT_TRUE(vecReports.empty());
}

INSTANTIATE_TEST_SUITE_P(Keep, StoreKeepTest, ::testing::ValuesIn(kKeepCases), CaseNameFromWhy());

TEST(CollectorStoreTest, AMoveOfTheGenerationsThatFailsHalfWayLosesNoneOnTheRetry)
{
    StoreFiles files("KeepFail");
    CFaultyStoreFiles faulty;
    std::vector<std::string> vecReports;
    {
        CLogStore store(files.Path(), kBatchBytes, false, faulty,
                        [&vecReports](const std::string &str) { vecReports.push_back(str); });
        store.SetKeep(3);
        ASSERT_TRUE(store.Open());
        for (u32 u4Batch = 1; u4Batch <= 4; ++u4Batch) {
            std::vector<u8> vecRecords = MakeRecords(u4Batch);
            ASSERT_TRUE(store.Append(vecRecords.data(), kRecordsPerBatch));
        }
        ASSERT_EQ(GenerationBatches(files, 12), (std::vector<u32>{4, 3, 2, 1}));
        // Renames so far: 1 + 2 + 3. The next rotation moves FILE.2 to FILE.3
        // (replacing the oldest), then fails to move FILE.1 to FILE.2: FILE.2
        // is missing, and FILE grows on past its limit.
        const u32 u4Renames = faulty.Calls(CFaultyStoreFiles::OP_REPLACE);
        faulty.AddFault({CFaultyStoreFiles::OP_REPLACE, u4Renames + 2, 1});
        std::vector<u8> vecRecords = MakeRecords(5);
        ASSERT_TRUE(store.Append(vecRecords.data(), kRecordsPerBatch)) << "kept past the limit";
        EXPECT_EQ(store.Stats().m_u8RenameFailures, 1u);
        EXPECT_FALSE(FileExists(files.Generation(2))) << "moved up before the failure";
        // The retry fills the gap: nothing but the oldest is replaced.
        vecRecords = MakeRecords(6);
        ASSERT_TRUE(store.Append(vecRecords.data(), kRecordsPerBatch));
    }
    u64 u8Size = 0;
    EXPECT_EQ(BatchesIn(files.Generation(0), &u8Size), (std::vector<u32>{6}));
    EXPECT_EQ(BatchesIn(files.Generation(1), &u8Size), (std::vector<u32>{4, 5}));
    EXPECT_EQ(BatchesIn(files.Generation(2), &u8Size), (std::vector<u32>{3}));
    EXPECT_EQ(BatchesIn(files.Generation(3), &u8Size), (std::vector<u32>{2})) << "batch 1 was the oldest";
    ASSERT_EQ(vecReports.size(), 2u);
    EXPECT_NE(vecReports[0].find("cannot rename " + files.Generation(1) + " to " + files.Generation(2)),
              std::string::npos)
        << vecReports[0];
}

namespace {

enum TornContent { TORN_AFTER_RECORDS, TORN_FIRST_RECORD, TORN_ONE_BYTE };

struct TornCase {
    const char *pszWhy;
    u32 u4WholeBatches;   // whole batches before the torn bytes
    u32 u4TornBytes;      // of the next batch
    u32 u4TornFilesBefore; // FILE.torn.1.. already there
};
TARN_PRINT_CASE_AS_WHY(TornCase)

const TornCase kTornCases[] = {
    {"a torn record after whole ones", 2, 3000, 0},
    {"a batch torn after its first record", 2, 7000, 0},
    {"a torn first record", 0, 3000, 0},
    {"one byte of a record", 1, 1, 0},
    {"files of earlier torn records are kept", 1, 512, 2},
};

class TornStoreTest : public ::testing::TestWithParam<TornCase> {};

} // namespace

TEST_P(TornStoreTest, IsCutBackToItsLastWholeRecordAndTheTornBytesAreKeptApart)
{
    const TornCase &c = GetParam();
    StoreFiles files("Torn");
    std::string strContent;
    for (u32 u4Batch = 1; u4Batch <= c.u4WholeBatches; ++u4Batch) {
        strContent += BatchBytes(u4Batch);
    }
    strContent += BatchBytes(9).substr(0, c.u4TornBytes);
    const u64 u8Whole = strContent.size() - strContent.size() % LOG_RECORD_SIZE;
    const std::string strTorn = strContent.substr(u8Whole);
    WriteBytes(files.Path(), strContent);
    for (u32 i = 1; i <= c.u4TornFilesBefore; ++i) {
        WriteBytes(files.Torn(i), "earlier torn record " + std::to_string(i));
    }
    std::vector<std::string> vecReports;
    {
        CLogStore store(files.Path(), 0, false, WinLogStoreFiles(),
                        [&vecReports](const std::string &str) { vecReports.push_back(str); });
        ASSERT_TRUE(store.Open()) << (vecReports.empty() ? "" : vecReports[0]);
        EXPECT_EQ(store.Size(), u8Whole);
        std::vector<u8> vecRecords = MakeRecords(10);
        EXPECT_TRUE(store.Append(vecRecords.data(), kRecordsPerBatch));
    }
    EXPECT_TRUE(ReadFileBytes(files.Path()) == strContent.substr(0, u8Whole) + BatchBytes(10))
        << "the whole records, then what came after";
    const std::string strAside = files.Torn(c.u4TornFilesBefore + 1);
    EXPECT_EQ(ReadFileBytes(strAside), strTorn) << "the torn bytes, as they were, in " << strAside;
    for (u32 i = 1; i <= c.u4TornFilesBefore; ++i) {
        EXPECT_EQ(ReadFileBytes(files.Torn(i)), "earlier torn record " + std::to_string(i)) << "never replaced";
    }
    EXPECT_FALSE(FileExists(files.Torn(c.u4TornFilesBefore + 2)));
    ASSERT_EQ(vecReports.size(), 1u);
    EXPECT_NE(vecReports[0].find("torn record"), std::string::npos) << vecReports[0];
    EXPECT_NE(vecReports[0].find(strAside), std::string::npos) << vecReports[0];
}

INSTANTIATE_TEST_SUITE_P(Torn, TornStoreTest, ::testing::ValuesIn(kTornCases), CaseNameFromWhy());

TEST(CollectorStoreTest, AFileWithATornEndThatHoldsNoRecordsIsLeftAsItIs)
{
    struct {
        const char *pszWhy;
        std::string strContent;
        const char *pszReport;
    } aRows[] = {
        {"last whole record is no record", std::string(LOG_RECORD_SIZE, 'x') + "tail", "at byte 0, is not a record"},
        {"records of text", std::string(LOG_RECORD_SIZE + 100, '\n'), "is not a record"},
        {"a short text", "a line of text, not the start of a record\n", "do not begin a record"},
    };
    for (const auto &row : aRows) {
        StoreFiles files("TornNot");
        WriteBytes(files.Path(), row.strContent);
        std::vector<std::string> vecReports;
        {
            CLogStore store(files.Path(), 0, false, WinLogStoreFiles(),
                            [&vecReports](const std::string &str) { vecReports.push_back(str); });
            EXPECT_FALSE(store.Open()) << row.pszWhy;
        }
        EXPECT_EQ(ReadFileBytes(files.Path()), row.strContent) << row.pszWhy << ": nothing cut";
        EXPECT_FALSE(FileExists(files.Torn(1))) << row.pszWhy;
        ASSERT_EQ(vecReports.size(), 1u) << row.pszWhy;
        EXPECT_NE(vecReports[0].find("not a record store"), std::string::npos) << vecReports[0];
        EXPECT_NE(vecReports[0].find(row.pszReport), std::string::npos) << vecReports[0];
    }
}

TEST(CollectorStoreTest, ATornEndThatCannotBeKeptApartIsNotCut)
{
    StoreFiles files("TornKeep");
    const std::string strContent = BatchBytes(1) + BatchBytes(2).substr(0, 100);
    WriteBytes(files.Path(), strContent);
    CFaultyStoreFiles faulty;
    faulty.AddFault({CFaultyStoreFiles::OP_CREATE_NEW, 1, 1});
    std::vector<std::string> vecReports;
    {
        CLogStore store(files.Path(), 0, false, faulty,
                        [&vecReports](const std::string &str) { vecReports.push_back(str); });
        EXPECT_FALSE(store.Open());
        EXPECT_EQ(ReadFileBytes(files.Path()), strContent) << "not cut while its tail is nowhere else";
        std::vector<u8> vecRecords = MakeRecords(3);
        EXPECT_TRUE(store.Append(vecRecords.data(), kRecordsPerBatch)) << "the next batch tries again";
    }
    u64 u8Size = 0;
    EXPECT_EQ(BatchesIn(files.Path(), &u8Size), (std::vector<u32>{1, 3}));
    EXPECT_EQ(ReadFileBytes(files.Torn(1)), BatchBytes(2).substr(0, 100));
    ASSERT_GE(vecReports.size(), 2u);
    EXPECT_NE(vecReports[0].find("error 5"), std::string::npos) << vecReports[0];
}

namespace {

struct DiscardCase {
    const char *pszWhy;
    u32 u4Keep;
    std::vector<u32> vecGenerations; // FILE.n there before the batch (each holding batch 90 + n)
    u32 u4BatchesInFile;             // in FILE before the batch, of a limit of two
    bool bDiscards;
};
TARN_PRINT_CASE_AS_WHY(DiscardCase)

const DiscardCase kDiscardCases[] = {
    {"a fresh store rotates into FILE.1", 3, {}, 2, false},
    {"the oldest generation is missing yet", 3, {1, 2}, 2, false},
    {"every generation kept is there", 3, {1, 2, 3}, 2, true},
    {"a gap left by a failed move is filled first", 3, {1, 3}, 2, false},
    {"one generation kept and there", 1, {1}, 2, true},
    {"FILE has room for the batch", 3, {1, 2, 3}, 1, false},
};

class StoreDiscardTest : public ::testing::TestWithParam<DiscardCase> {};

} // namespace

TEST_P(StoreDiscardTest, ARotationDiscardsOnlyWhenEveryGenerationKeptIsThere)
{
    const DiscardCase &c = GetParam();
    StoreFiles files("Discard");
    for (u32 u4Generation : c.vecGenerations) {
        WriteBytes(files.Generation(u4Generation), BatchBytes(90 + u4Generation));
    }
    std::string strFile;
    for (u32 i = 1; i <= c.u4BatchesInFile; ++i) {
        strFile += BatchBytes(i);
    }
    WriteBytes(files.Path(), strFile);
    {
        CLogStore store(files.Path(), 2 * kBatchBytes, false);
        store.SetKeep(c.u4Keep);
        ASSERT_TRUE(store.Open());
        EXPECT_EQ(store.RotationWouldDiscard(kRecordsPerBatch), c.bDiscards);
        EXPECT_EQ(store.RotationWouldDiscard(kRecordsPerBatch), c.bDiscards) << "asked again, the same answer";
        std::vector<u8> vecRecords = MakeRecords(7);
        ASSERT_TRUE(store.Append(vecRecords.data(), kRecordsPerBatch));
        EXPECT_EQ(store.Stats().m_u8Discards, c.bDiscards ? 1u : 0u);
    }
    if (c.bDiscards) {
        u64 u8Size = 0;
        EXPECT_NE(BatchesIn(files.Generation(c.u4Keep), &u8Size), (std::vector<u32>{90 + c.u4Keep}))
            << "the oldest is the one replaced";
    }
}

INSTANTIATE_TEST_SUITE_P(Generations, StoreDiscardTest, ::testing::ValuesIn(kDiscardCases), CaseNameFromWhy());

TEST(CollectorStoreTest, AnAppendThatMayNotRotateGrowsPastTheLimitAndTheNextMayRotate)
{
    StoreFiles files("NoRotate");
    WriteBytes(files.Generation(1), BatchBytes(91));
    WriteBytes(files.Path(), BatchBytes(1) + BatchBytes(2));
    CLogStore store(files.Path(), 2 * kBatchBytes, false);
    store.SetKeep(1);
    ASSERT_TRUE(store.Open());
    ASSERT_TRUE(store.RotationWouldDiscard(kRecordsPerBatch));
    std::vector<u8> vecRecords = MakeRecords(3);
    ASSERT_TRUE(store.Append(vecRecords.data(), kRecordsPerBatch, false));
    EXPECT_EQ(store.Stats().m_u8Rotations, 0u);
    EXPECT_EQ(store.Size(), 3 * kBatchBytes) << "past its limit";
    u64 u8Size = 0;
    EXPECT_EQ(BatchesIn(files.Generation(1), &u8Size), (std::vector<u32>{91})) << "kept";
    vecRecords = MakeRecords(4);
    ASSERT_TRUE(store.Append(vecRecords.data(), kRecordsPerBatch));
    EXPECT_EQ(store.Stats().m_u8Rotations, 1u);
    EXPECT_EQ(store.Stats().m_u8Discards, 1u);
    EXPECT_EQ(BatchesIn(files.Generation(1), &u8Size), (std::vector<u32>{1, 2, 3}));
}

TEST(CollectorStoreTest, AGenerationRemovedByHandFreesRoomWithoutARotation)
{
    StoreFiles files("Removed");
    WriteBytes(files.Generation(1), BatchBytes(91));
    WriteBytes(files.Generation(2), BatchBytes(92));
    WriteBytes(files.Path(), BatchBytes(1) + BatchBytes(2));
    CLogStore store(files.Path(), 2 * kBatchBytes, false);
    store.SetKeep(2);
    ASSERT_TRUE(store.Open());
    ASSERT_TRUE(store.RotationWouldDiscard(kRecordsPerBatch));
    ASSERT_TRUE(DeleteFileA(files.Generation(2).c_str()));
    u32 u4Asked = 1;
    while (store.RotationWouldDiscard(kRecordsPerBatch) && u4Asked <= LOG_STORE_DISCARD_RECHECK) {
        ++u4Asked;
    }
    EXPECT_LE(u4Asked, LOG_STORE_DISCARD_RECHECK) << "seen within as many questions";
}
