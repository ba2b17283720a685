// The record as CWinLogger builds it, taken straight off a logger whose sink
// mode keeps every record in the queue.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "logging/LoggingStartUp.h"
#include "logging/WinLogger.h"
#include "logging/WriteLog.h"
#include "support/LogRecordChecks.h"

namespace {

// Tests what a log call turns into, field by field. The fixture installs its own CWinLogger as the
// process logger, so a WriteLog call ends as a record in that logger's queue, and Take pops it for
// inspection. Most tests go through WriteLog, which has a text limit of its own; calling the
// logger's Write directly reaches the limit of the record's field. The queue hands records back
// oldest first, so a record left untaken would turn up in the next Take.
constexpr u32 kKeepMode = 0; // no sink: records stay queued

bool TailIsZero(const BlkLogRecord &blk)
{
    for (u8 u1 : blk.m_au1Tail) {
        if (u1 != 0) {
            return false;
        }
    }
    return true;
}

// The clock the logger reads where the system has it: the coarse one of
// Windows shows the last timer tick, which may lag a record's time.
u64 NowFileTime()
{
    using PreciseTime = VOID(WINAPI *)(LPFILETIME);
    static const PreciseTime s_pfnPrecise = reinterpret_cast<PreciseTime>(reinterpret_cast<void (*)(void)>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME ft;
    if (s_pfnPrecise != nullptr) {
        s_pfnPrecise(&ft);
    } else {
        GetSystemTimeAsFileTime(&ft);
    }
    return (static_cast<u64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

class LogRecordTest : public ::testing::Test {
protected:
    // InstallProcessLogger returns the logger it replaces. TearDown puts that one back before
    // m_logger is destroyed with the fixture, so the process is not left pointing to a dead
    // logger.
    void SetUp() override { m_pPrevious = InstallProcessLogger(&m_logger); }
    void TearDown() override { InstallProcessLogger(m_pPrevious); }
    BlkLogRecord Take()
    {
        BlkLogRecord blk;
        // ASSERT_TRUE cannot be used in a function that returns a value, so an empty queue is
        // noted as a failure and the test goes on.
        EXPECT_TRUE(m_logger.PopOldest(&blk)) << "no record";
        return blk;
    }
    CWinLogger m_logger{&kKeepMode};
    ILogger *m_pPrevious = nullptr;
};

} // namespace

TEST_F(LogRecordTest, RecordCarriesTheCallersFieldsAndTime)
{
    const u64 u8Before = NowFileTime();
    WriteLog(LOG_ERROR, LOG_SRC_UTIL, 4321, "ParseKeyId failed!!! %d %s", 7, "x");
    const u64 u8After = NowFileTime();
    BlkLogRecord blk = Take();
    EXPECT_EQ(blk.m_u4Level, 3u);
    EXPECT_STREQ(blk.m_szSource, ".\\util");
    EXPECT_EQ(blk.m_u4Line, 4321u);
    EXPECT_STREQ(blk.m_szMessage, "ParseKeyId failed!!! 7 x");
    EXPECT_EQ(blk.m_u4ProcessId, GetCurrentProcessId());
    EXPECT_EQ(blk.m_u4ThreadId, GetCurrentThreadId());
    // Millisecond resolution: the stamp may sit up to 1 ms before the first reading.
    EXPECT_GE(LogRecordFileTime(blk) + 10000, u8Before);
    // No allowance is needed on this side: cutting the time to a whole millisecond can only make
    // it earlier.
    EXPECT_LE(LogRecordFileTime(blk), u8After);
    EXPECT_EQ(LogRecordFileTime(blk) % 10000, 0u) << "whole milliseconds";
    EXPECT_NE(blk.m_i8PerfCounter, 0);
    EXPECT_TRUE(TailIsZero(blk));
    // Nothing but the NUL padding after the text.
    const std::size_t uLen = std::strlen(blk.m_szMessage);
    for (std::size_t i = uLen; i < sizeof(blk.m_szMessage); ++i) {
        ASSERT_EQ(blk.m_szMessage[i], 0) << "at " << i;
    }
}

// A record's node is used again once the record has left: nothing of the
// longer record before it may show in the padding of a shorter one.
TEST_F(LogRecordTest, ShorterRecordAfterALongerOneKeepsOnlyItsOwnBytes)
{
    const std::string strLongSource(150, 's');
    const std::string strLong(5000, 'L');
    struct {
        bool bWriteLog;
        const char *pszWhy;
    } aRows[] = {{true, "through WriteLog"}, {false, "through the logger's own format"}};
    for (const auto &row : aRows) {
        for (int iRound = 0; iRound < 3; ++iRound) {
            if (row.bWriteLog) {
                WriteLog(LOG_TRACE, strLongSource.c_str(), 1, "%s", strLong.c_str());
            } else {
                m_logger.Write(LOG_TRACE, strLongSource.c_str(), 1, "%s%s", strLong.c_str(), "x");
            }
            BlkLogRecord blk = Take();
            EXPECT_TRUE(OnlyItsFieldsAreSet(blk)) << row.pszWhy;
            if (row.bWriteLog) {
                WriteLog(LOG_NOTICE, LOG_SRC_UTIL, 2, "short %d", iRound);
            } else {
                m_logger.Write(LOG_NOTICE, LOG_SRC_UTIL, 2, "short %d", iRound);
            }
            blk = Take();
            EXPECT_STREQ(blk.m_szSource, ".\\util") << row.pszWhy;
            EXPECT_EQ(std::string(blk.m_szMessage), "short " + std::to_string(iRound)) << row.pszWhy;
            EXPECT_TRUE(OnlyItsFieldsAreSet(blk)) << row.pszWhy;
        }
    }
}

// Records that follow one another within a millisecond or across one: each
// carries the millisecond of its own call, also where the logger takes it
// from an earlier reading of the clock.
TEST_F(LogRecordTest, EveryRecordOfABurstCarriesTheMillisecondOfItsCall)
{
    const u64 u8Started = NowFileTime();
    u32 u4Records = 0;
    // At least 20 milliseconds of records, each bracketed by two readings.
    while (NowFileTime() - u8Started < 20 * 10000 || u4Records < 1000) {
        const u64 u8Before = NowFileTime();
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, u4Records, "burst");
        const u64 u8After = NowFileTime();
        const BlkLogRecord blk = Take();
        ASSERT_EQ(blk.m_u4Line, u4Records);
        ASSERT_GE(LogRecordFileTime(blk), u8Before - u8Before % 10000) << "record " << u4Records;
        ASSERT_LE(LogRecordFileTime(blk), u8After) << "record " << u4Records;
        ++u4Records;
    }
}

TEST_F(LogRecordTest, LongMessagesAreCutAtEachLimit)
{
    const std::string str5000(5000, 'm');
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, 1, "%s", str5000.c_str());
    BlkLogRecord blk = Take();
    EXPECT_EQ(std::strlen(blk.m_szMessage), 4096u) << "WriteLog's buffer holds 4096 characters";

    // Straight to the logger, the record's own field is the limit.
    m_logger.Write(LOG_TRACE, LOG_SRC_TARNVOREL, 1, "%s", str5000.c_str());
    blk = Take();
    // The field has 4104 bytes, room for 4103 characters and a NUL, so index 4102 holds the last
    // character kept.
    EXPECT_EQ(blk.m_szMessage[4102], 'm');
    EXPECT_EQ(blk.m_szMessage[4103], '\0');
    EXPECT_TRUE(TailIsZero(blk));
}

TEST_F(LogRecordTest, SourceNameKeepsItsLast127Characters)
{
    // A long name keeps its end and loses its start: 200 characters lose the first 73, 128 lose
    // one.
    struct {
        std::string strSource;
        std::string strExpected;
        const char *pszWhy;
    } aRows[] = {
        {std::string(73, 'a') + std::string(127, 'b'), std::string(127, 'b'), "200 characters"},
        {std::string(127, 'c'), std::string(127, 'c'), "exactly 127 stays whole"},
        {"x" + std::string(127, 'd'), std::string(127, 'd'), "128 loses its first"},
        {"", "", "empty"},
    };
    for (const auto &row : aRows) {
        WriteLog(LOG_TRACE, row.strSource.c_str(), 1, "m");
        BlkLogRecord blk = Take();
        EXPECT_EQ(std::string(blk.m_szSource), row.strExpected) << row.pszWhy;
        EXPECT_EQ(blk.m_szSource[127], '\0') << row.pszWhy;
    }
    WriteLog(LOG_TRACE, nullptr, 1, "m");
    BlkLogRecord blk = Take();
    // Passing the field's full size compares its 128 bytes, not just those up to the first NUL: a
    // null source must leave the field zeroed.
    EXPECT_EQ(std::string(blk.m_szSource, sizeof(blk.m_szSource)), std::string(sizeof(blk.m_szSource), '\0'));
}

TEST_F(LogRecordTest, NullFormatAndMissingLoggerLeaveNoRecord)
{
    WriteLog(LOG_TRACE, LOG_SRC_UTIL, 1, nullptr);
    EXPECT_EQ(m_logger.QueuedCount(), 0u);

    // With no logger installed the call drops its record instead of holding it for later: the
    // first one taken afterwards is the one written after reinstalling.
    InstallProcessLogger(nullptr);
    WriteLog(LOG_TRACE, LOG_SRC_UTIL, 1, "before the start-up");
    InstallProcessLogger(&m_logger);
    EXPECT_EQ(m_logger.QueuedCount(), 0u);
    WriteLog(LOG_TRACE, LOG_SRC_UTIL, 2, "after the start-up");
    BlkLogRecord blk = Take();
    EXPECT_STREQ(blk.m_szMessage, "after the start-up");
}

TEST_F(LogRecordTest, RecordsAreQueuedInCallOrderAndOtherModesKeepThem)
{
    for (u32 i = 0; i < 25; ++i) {
        WriteLog(LOG_NOTICE, LOG_SRC_TARNVOREL, i, "record %u", i);
    }
    Sleep(600); // past two flush intervals
    // 25 records are more than two batches, so a worker that drained this mode would have
    // shortened the queue by now.
    ASSERT_EQ(m_logger.QueuedCount(), 25u);
    for (u32 i = 0; i < 25; ++i) {
        EXPECT_EQ(Take().m_u4Line, i);
    }
}

TEST_F(LogRecordTest, LoggingStartUpKeepsAnInstalledLogger)
{
    // If this replaced the logger already in place, the fixture's queue would stop receiving
    // records.
    LoggingStartUp();
    EXPECT_EQ(GetProcessLogger(), &m_logger);
    WriteLog(LOG_TRACE, LOG_SRC_UTIL, 1, "still mine");
    EXPECT_EQ(m_logger.QueuedCount(), 1u);
}
