// Showing a record store: whole files are checked before a line is printed,
// files that are not record stores are refused with the reason.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/CaseNames.h"
#include "messaging/CollectorProcess.h"
#include "collector/StoreView.h"

namespace {

enum Content { GOOD, NONE, ONE_BYTE_MORE, TEXT, SOURCE_OPEN, MESSAGE_OPEN, TAIL_SET, MISSING };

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

struct ShowCase {
    const char *pszWhy;
    Content eContent;
    int iExpected;
    const char *pszError; // part of the message on the error stream
};
TARN_PRINT_CASE_AS_WHY(ShowCase)

const ShowCase kShowCases[] = {
    {"three records", GOOD, SHOW_OK, ""},
    {"empty store", NONE, SHOW_OK, ""},
    {"a byte past the last record", ONE_BYTE_MORE, SHOW_FAILED, "size 15361 is not a multiple of 5120"},
    {"a text file", TEXT, SHOW_FAILED, "is not a multiple of 5120"},
    {"second record's source runs on", SOURCE_OPEN, SHOW_FAILED, "record 1 (at byte 5120): its source name"},
    {"last record's message runs on", MESSAGE_OPEN, SHOW_FAILED, "record 2 (at byte 10240): its message"},
    {"bytes in a record's zero tail", TAIL_SET, SHOW_FAILED, "record 1 (at byte 5120): its last 856 bytes"},
    {"no such file", MISSING, SHOW_FAILED, "cannot open"},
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
                } else if (eContent == TAIL_SET && i == 1) {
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
    static std::string ReadAll(const std::string &strPath)
    {
        std::string str;
        if (FILE *pFile = std::fopen(strPath.c_str(), "rb")) {
            int i;
            while ((i = std::fgetc(pFile)) != EOF) {
                str += static_cast<char>(i);
            }
            std::fclose(pFile);
        }
        return str;
    }
    std::string m_strFile;
    std::string m_strOut;
    std::string m_strErr;
};

} // namespace

TEST_P(CollectorShowTest, WholeFileIsCheckedBeforeALineIsPrinted)
{
    const ShowCase &c = GetParam();
    Write(c.eContent);
    for (bool bFollow : {false, true}) {
        FILE *pOut = std::fopen(m_strOut.c_str(), "wb");
        FILE *pErr = std::fopen(m_strErr.c_str(), "wb");
        ASSERT_NE(pOut, nullptr);
        ASSERT_NE(pErr, nullptr);
        // Follow mode without a quit handle makes one pass.
        const int iResult = ShowStore(m_strFile, LogFilter{}, bFollow, nullptr, pOut, pErr);
        std::fclose(pOut);
        std::fclose(pErr);
        const std::string strOut = ReadAll(m_strOut);
        const std::string strErr = ReadAll(m_strErr);
        if (bFollow && c.eContent == MISSING) {
            EXPECT_EQ(iResult, SHOW_OK) << "follow mode waits for the file to appear";
            continue;
        }
        EXPECT_EQ(iResult, c.iExpected) << (bFollow ? "follow" : "once");
        if (c.iExpected == SHOW_OK) {
            EXPECT_EQ(strErr, "");
            const std::size_t uLines = std::count(strOut.begin(), strOut.end(), '\n');
            EXPECT_EQ(uLines, c.eContent == GOOD ? 3u : 0u);
            if (c.eContent == GOOD) {
                EXPECT_NE(strOut.find(" L7 .\\TarnVorel:2 Vorel ClearKey leave"), std::string::npos) << strOut;
            }
        } else {
            EXPECT_NE(strErr.find(c.pszError), std::string::npos) << strErr;
            if (!bFollow) {
                EXPECT_EQ(strOut, "") << "nothing of a refused file is printed";
            }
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
