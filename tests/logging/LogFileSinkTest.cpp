// The file sinks (modes 2 and 3): C:\Log\ + this program's base name + Log.dat.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "logging/WinLogger.h"
#include "support/LogRecordChecks.h"

namespace {

// Returns 0 both for an empty file and for one whose attributes cannot be read, so callers can
// poll before the file exists.
u64 FileSize(const char *pszPath)
{
    WIN32_FILE_ATTRIBUTE_DATA blk = {};
    if (!GetFileAttributesExA(pszPath, GetFileExInfoStandard, &blk)) {
        return 0;
    }
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return (static_cast<u64>(blk.nFileSizeHigh) << 32) | blk.nFileSizeLow;
}

// Polls until the file has reached u8Size or the time is up, then compares exactly: a file that
// has grown past the size ends the wait at once and gives false. The unsigned tick difference
// stays right when GetTickCount wraps.
bool WaitForSize(const char *pszPath, u64 u8Size, DWORD u4Ms)
{
    DWORD u4Start = GetTickCount();
    while (FileSize(pszPath) < u8Size && GetTickCount() - u4Start < u4Ms) {
        Sleep(20);
    }
    return FileSize(pszPath) == u8Size;
}

class LogFileSinkTest : public ::testing::TestWithParam<u32> {};

} // namespace

TEST(LogFilePathTest, PathIsTheModulesBaseNameUnderCLog)
{
    char szPath[MAX_PATH + 1];
    ASSERT_TRUE(LogFilePath(szPath, sizeof(szPath)));
    EXPECT_STREQ(szPath, "C:\\Log\\LogFileSinkTestLog.dat");
    // Eight bytes hold just "C:\Log\" and its NUL, which leaves no room for the name.
    char szSmall[8];
    EXPECT_FALSE(LogFilePath(szSmall, sizeof(szSmall)));
}

TEST_P(LogFileSinkTest, EachRecordAppendsItsFull5120BytesEvenWithLineFeeds)
{
    CreateDirectoryA("C:\\Log", nullptr);
    char szPath[MAX_PATH + 1];
    ASSERT_TRUE(LogFilePath(szPath, sizeof(szPath)));
    // The sizes awaited below count from an empty file, so what an earlier run left has to go
    // first.
    DeleteFileA(szPath);

    const u32 u4Mode = GetParam();
    CWinLogger logger(&u4Mode);
    logger.Write(1, ".\\TarnVorel", 10, "line one\nline two\n\r\n");
    // The text has three line feeds. A stream in text mode would write each as two bytes and give
    // 5123, which the exact comparison turns down. Waiting here also lets the first record leave
    // before the others are written.
    ASSERT_TRUE(WaitForSize(szPath, 5120, 2000)) << "size " << FileSize(szPath);
    // More than one batch: the queue drains ten per flush.
    for (int i = 0; i < 23; ++i) {
        logger.Write(2, ".\\util", 11 + i, "record %d\n", i);
    }
    ASSERT_TRUE(WaitForSize(szPath, 24 * 5120, 3000)) << "size " << FileSize(szPath);
    EXPECT_EQ(logger.QueuedCount(), 0u);

    FILE *pFile = std::fopen(szPath, "rb");
    ASSERT_NE(pFile, nullptr);
    BlkLogRecord blk;
    for (u32 i = 0; i < 24; ++i) {
        ASSERT_EQ(std::fread(&blk, sizeof(blk), 1, pFile), 1u);
        EXPECT_EQ(blk.m_u4Line, 10 + i);
        // The later records reuse the first one's node: only their own bytes.
        const std::string strExpected = i == 0 ? "line one\nline two\n\r\n" : "record " + std::to_string(i - 1) + "\n";
        EXPECT_EQ(std::string(blk.m_szMessage), strExpected);
        EXPECT_TRUE(OnlyItsFieldsAreSet(blk)) << "record " << i;
    }
    std::fclose(pFile);
    DeleteFileA(szPath);
}

INSTANTIATE_TEST_SUITE_P(FileModes, LogFileSinkTest, ::testing::Values(2u, 3u));

TEST(LogFileSinkMissingFolderTest, RecordIsLostWhenTheFileCannotBeOpened)
{
    char szPath[MAX_PATH + 1];
    ASSERT_TRUE(LogFilePath(szPath, sizeof(szPath)));
    DeleteFileA(szPath);
    RemoveDirectoryA("C:\\Log"); // only succeeds when empty, which is enough here
    if (GetFileAttributesA("C:\\Log") != INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "C:\\Log holds other files";
    }
    const u32 u4Mode = LOG_SINK_FILE;
    CWinLogger logger(&u4Mode);
    logger.Write(1, ".\\TarnVorel", 1, "lost");
    DWORD u4Start = GetTickCount();
    while (logger.QueuedCount() != 0 && GetTickCount() - u4Start < 2000) {
        Sleep(20);
    }
    EXPECT_EQ(logger.QueuedCount(), 0u) << "the record is taken off the queue anyway";
    // Checked once the queue is empty: the sink has not created the missing folder or the file.
    EXPECT_EQ(GetFileAttributesA(szPath), INVALID_FILE_ATTRIBUTES);
}
