// The collector's store under failing file operations: every batch is stored
// whole or not at all, and the store recovers on the next batch.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/CaseNames.h"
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
