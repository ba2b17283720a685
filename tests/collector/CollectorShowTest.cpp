// Showing a record store: every record a logger could have written is
// printed, the others are named with their place and why, and files that are
// not record stores are refused with the reason.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/CaseNames.h"
#include "support/TestFiles.h"
#include "messaging/CollectorProcess.h"
#include "collector/StoreView.h"

namespace {

enum Content { GOOD, NONE, ONE_BYTE_MORE, TEXT, SOURCE_OPEN, MESSAGE_OPEN, TAIL_SET, ALL_BAD, MISSING };

BlkLogRecord GoodRecord(u32 u4Line)
{
    BlkLogRecord blk;
    std::memset(&blk, 0, sizeof(blk));
    blk.m_u4Level = 7; // as the caller passed it: not a reason to refuse
    std::strcpy(blk.m_szSource, ".\\TarnVorel");
    blk.m_u4Line = u4Line;
    std::strcpy(blk.m_szMessage, "Vorel ClearKey leave u4Result = 00000000");
    return blk;
}

struct ShowOutcome {
    int iResult;
    std::size_t uLines;     // printed
    const char *pszError;   // part of the error stream; "" = nothing on it
};

struct ShowCase {
    const char *pszWhy;
    Content eContent;
    ShowOutcome blkOnce;
    ShowOutcome blkFollow;  // one pass of follow mode
};
TARN_PRINT_CASE_AS_WHY(ShowCase)

const ShowCase kShowCases[] = {
    {"three records", GOOD, {SHOW_OK, 3, ""}, {SHOW_OK, 3, ""}},
    {"empty store", NONE, {SHOW_OK, 0, ""}, {SHOW_OK, 0, ""}},
    // Followed, a part of a record may be a write not finished yet.
    {"a byte past the last record", ONE_BYTE_MORE,
     {SHOW_FAILED, 3, "the 1 byte at byte 15360 is not shown: a torn record (the file's size 15361"},
     {SHOW_OK, 3, ""}},
    {"a text file", TEXT, {SHOW_FAILED, 0, "is not a record store: its size 12 is not a multiple of 5120"},
     {SHOW_FAILED, 0, "is not a record store"}},
    {"second record's source runs on", SOURCE_OPEN,
     {SHOW_FAILED, 2, "record 1 (at byte 5120) is not shown: its source name"},
     {SHOW_FAILED, 2, "record 1 (at byte 5120) is not shown: its source name"}},
    {"last record's message runs on", MESSAGE_OPEN,
     {SHOW_FAILED, 2, "record 2 (at byte 10240) is not shown: its message"},
     {SHOW_FAILED, 2, "record 2 (at byte 10240) is not shown: its message"}},
    {"bytes in a record's zero tail", TAIL_SET,
     {SHOW_FAILED, 2, "record 1 (at byte 5120) is not shown: its last 856 bytes"},
     {SHOW_FAILED, 2, "record 1 (at byte 5120) is not shown: its last 856 bytes"}},
    {"no record of the file is one", ALL_BAD,
     {SHOW_FAILED, 0, "is not a record store: none of its 3 records is one (record 0: its last 856 bytes"},
     {SHOW_FAILED, 0, "is not a record store: none of its 3 records is one"}},
    // Followed, a file that does not exist yet is waited for.
    {"no such file", MISSING, {SHOW_FAILED, 0, "cannot open"}, {SHOW_OK, 0, ""}},
};

class CollectorShowTest : public ::testing::TestWithParam<ShowCase> {
protected:
    void SetUp() override
    {
        m_strFile = TempFilePath("Show");
        m_strOut = TempFilePath("ShowOut");
        m_strErr = TempFilePath("ShowErr");
    }
    void TearDown() override
    {
        for (const std::string &str : {m_strFile, m_strOut, m_strErr}) {
            DeleteFileA(str.c_str());
        }
    }
    void Write(Content eContent)
    {
        if (eContent == MISSING) {
            return;
        }
        FILE *pFile = std::fopen(m_strFile.c_str(), "wb");
        ASSERT_NE(pFile, nullptr);
        if (eContent == TEXT) {
            std::fputs("not records\n", pFile);
        } else if (eContent != NONE) {
            for (u32 i = 0; i < 3; ++i) {
                BlkLogRecord blk = GoodRecord(i);
                if (eContent == SOURCE_OPEN && i == 1) {
                    std::memset(blk.m_szSource, 'S', sizeof(blk.m_szSource));
                } else if (eContent == MESSAGE_OPEN && i == 2) {
                    std::memset(blk.m_szMessage, 'M', sizeof(blk.m_szMessage));
                } else if ((eContent == TAIL_SET && i == 1) || eContent == ALL_BAD) {
                    blk.m_au1Tail[0] = 0x5A;
                }
                std::fwrite(&blk, sizeof(blk), 1, pFile);
            }
            if (eContent == ONE_BYTE_MORE) {
                std::fputc(0, pFile);
            }
        }
        std::fclose(pFile);
    }
    std::string m_strFile;
    std::string m_strOut;
    std::string m_strErr;
};

} // namespace

TEST_P(CollectorShowTest, ShowsEveryRecordAndNamesWhatItCannotShow)
{
    const ShowCase &c = GetParam();
    Write(c.eContent);
    for (bool bFollow : {false, true}) {
        const ShowOutcome &blkExpected = bFollow ? c.blkFollow : c.blkOnce;
        FILE *pOut = std::fopen(m_strOut.c_str(), "wb");
        FILE *pErr = std::fopen(m_strErr.c_str(), "wb");
        ASSERT_NE(pOut, nullptr);
        ASSERT_NE(pErr, nullptr);
        // Follow mode without a quit handle makes one pass.
        const int iResult = ShowStore(m_strFile, LogFilter{}, bFollow, nullptr, pOut, pErr);
        std::fclose(pOut);
        std::fclose(pErr);
        const std::string strOut = ReadFileBytes(m_strOut);
        const std::string strErr = ReadFileBytes(m_strErr);
        const char *pszMode = bFollow ? "follow" : "once";
        EXPECT_EQ(iResult, blkExpected.iResult) << pszMode;
        EXPECT_EQ(static_cast<std::size_t>(std::count(strOut.begin(), strOut.end(), '\n')), blkExpected.uLines)
            << pszMode << ": " << strOut;
        if (*blkExpected.pszError == '\0') {
            EXPECT_EQ(strErr, "") << pszMode;
        } else {
            EXPECT_NE(strErr.find(blkExpected.pszError), std::string::npos) << pszMode << ": " << strErr;
        }
        if (c.eContent == GOOD) {
            EXPECT_NE(strOut.find(" L7 .\\TarnVorel:2 Vorel ClearKey leave"), std::string::npos) << strOut;
        }
        if (c.eContent == SOURCE_OPEN) {
            EXPECT_NE(strOut.find("TarnVorel:0 "), std::string::npos) << "the records around the bad one";
            EXPECT_NE(strOut.find("TarnVorel:2 "), std::string::npos) << strOut;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CollectorShowTest, ::testing::ValuesIn(kShowCases), CaseNameFromWhy());

namespace {

void WriteRecords(const std::string &strPath, u32 u4First, u32 u4Count)
{
    FILE *pFile = std::fopen(strPath.c_str(), "wb");
    ASSERT_NE(pFile, nullptr);
    for (u32 i = 0; i < u4Count; ++i) {
        BlkLogRecord blk = GoodRecord(u4First + i);
        std::fwrite(&blk, sizeof(blk), 1, pFile);
    }
    std::fclose(pFile);
}

std::size_t LinesIn(const std::string &strPath)
{
    std::size_t uLines = 0;
    if (FILE *pFile = std::fopen(strPath.c_str(), "rb")) {
        int i;
        while ((i = std::fgetc(pFile)) != EOF) {
            uLines += i == '\n';
        }
        std::fclose(pFile);
    }
    return uLines;
}

// Waits (bounded) until the file holds at least u4Lines lines.
bool WaitForLines(const std::string &strPath, std::size_t uLines)
{
    for (DWORD u4Start = GetTickCount(); GetTickCount() - u4Start < 10000; Sleep(20)) {
        if (LinesIn(strPath) >= uLines) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(CollectorFollowTest, FollowsIntoTheNewFileAfterARotationEvenWhenItIsLonger)
{
    const std::string strStore = TempFilePath("Follow");
    const std::string strOut = TempFilePath("FollowOut");
    const std::string strErr = TempFilePath("FollowErr");
    WriteRecords(strStore, 0, 3);
    FILE *pOut = std::fopen(strOut.c_str(), "wb");
    FILE *pErr = std::fopen(strErr.c_str(), "wb");
    ASSERT_NE(pOut, nullptr);
    ASSERT_NE(pErr, nullptr);
    HANDLE hQuit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    int iResult = -1;
    std::thread viewer([&] { iResult = ShowStore(strStore, LogFilter{}, true, hQuit, pOut, pErr); });
    const bool bFirst = WaitForLines(strOut, 3);
    // The rotation as the collector makes it; the new file is already longer
    // than the old one was.
    MoveFileExA(strStore.c_str(), (strStore + ".1").c_str(), MOVEFILE_REPLACE_EXISTING);
    WriteRecords(strStore, 10, 5);
    const bool bSecond = bFirst && WaitForLines(strOut, 8);
    SetEvent(hQuit);
    viewer.join();
    std::fclose(pOut);
    std::fclose(pErr);
    EXPECT_TRUE(bFirst) << "the first file's records are shown";
    EXPECT_TRUE(bSecond) << "all records of the new file are shown, from its start";
    EXPECT_EQ(iResult, SHOW_OK);
    EXPECT_EQ(LinesIn(strOut), 8u);
    CloseHandle(hQuit);
    for (const std::string &str : {strStore, strStore + ".1", strOut, strErr}) {
        DeleteFileA(str.c_str());
    }
}

TEST(CollectorShowManyBadTest, NamesTheFirstBadRecordsAndCountsTheRest)
{
    const std::string strFile = TempFilePath("ShowMany");
    const std::string strOut = TempFilePath("ShowManyOut");
    const std::string strErr = TempFilePath("ShowManyErr");
    constexpr u32 kBad = SHOW_MAX_NAMED + 5;
    {
        FILE *pFile = std::fopen(strFile.c_str(), "wb");
        ASSERT_NE(pFile, nullptr);
        for (u32 i = 0; i < kBad + 2; ++i) {
            BlkLogRecord blk = GoodRecord(i);
            if (i >= 1 && i <= kBad) {
                blk.m_au1Tail[7] = 1;
            }
            std::fwrite(&blk, sizeof(blk), 1, pFile);
        }
        std::fclose(pFile);
    }
    FILE *pOut = std::fopen(strOut.c_str(), "wb");
    FILE *pErr = std::fopen(strErr.c_str(), "wb");
    ASSERT_NE(pOut, nullptr);
    ASSERT_NE(pErr, nullptr);
    EXPECT_EQ(ShowStore(strFile, LogFilter{}, false, nullptr, pOut, pErr), SHOW_FAILED);
    std::fclose(pOut);
    std::fclose(pErr);
    std::string strShown, strErrors;
    for (const auto &pair : {std::make_pair(&strShown, strOut), std::make_pair(&strErrors, strErr)}) {
        if (FILE *pFile = std::fopen(pair.second.c_str(), "rb")) {
            int i;
            while ((i = std::fgetc(pFile)) != EOF) {
                *pair.first += static_cast<char>(i);
            }
            std::fclose(pFile);
        }
    }
    EXPECT_EQ(std::count(strShown.begin(), strShown.end(), '\n'), 2) << strShown;
    EXPECT_NE(strShown.find("TarnVorel:" + std::to_string(kBad + 1) + " "), std::string::npos) << strShown;
    EXPECT_EQ(std::count(strErrors.begin(), strErrors.end(), '\n'), static_cast<long>(SHOW_MAX_NAMED + 1)) << strErrors;
    EXPECT_NE(strErrors.find("record 1 (at byte 5120) is not shown"), std::string::npos) << strErrors;
    EXPECT_NE(strErrors.find("record " + std::to_string(SHOW_MAX_NAMED) + " (at byte"), std::string::npos);
    EXPECT_EQ(strErrors.find("record " + std::to_string(SHOW_MAX_NAMED + 1) + " (at byte"), std::string::npos);
    EXPECT_NE(strErrors.find("5 more records are not shown"), std::string::npos) << strErrors;
    for (const std::string &str : {strFile, strOut, strErr}) {
        DeleteFileA(str.c_str());
    }
}
