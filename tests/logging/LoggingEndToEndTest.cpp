// The logging start-up against a running collector on the driver's own session.
// Built twice: as the default program and as one that Wine reports as XP, so
// that both naming rules meet the collector.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/LoggingStartUp.h"
#include "logging/WriteLog.h"
#include "messaging/CollectorProcess.h"
#include "messaging/OxNamedObjects.h"

namespace {

u64 NowFileTime()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<u64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::vector<BlkLogRecord> OwnRecords(const std::string &strStore)
{
    std::vector<BlkLogRecord> vec;
    for (const BlkLogRecord &blk : ReadStore(strStore)) {
        if (blk.m_u4ProcessId == GetCurrentProcessId()) {
            vec.push_back(blk);
        }
    }
    return vec;
}

// Returns true at uCount records or more, so a caller that needs an exact number must check the
// size itself. The unsigned tick difference stays right when GetTickCount wraps.
bool WaitForOwnRecords(const std::string &strStore, std::size_t uCount, DWORD u4Ms)
{
    DWORD u4Start = GetTickCount();
    while (OwnRecords(strStore).size() < uCount) {
        if (GetTickCount() - u4Start > u4Ms) {
            return false;
        }
        Sleep(5);
    }
    return true;
}

// What one WriteLog call should leave in the store. u8Time is taken just before the call, so it is
// compared with a tolerance.
struct Expected {
    u32 u4Level;
    const char *pszSource;
    u32 u4Line;
    std::string strMessage;
    u64 u8Time;
};

} // namespace

TEST(LoggingEndToEndTest, EveryLogCallAfterStartUpReachesTheCollectorInOrder)
{
#ifdef TARN_EXPECT_XP
    ASSERT_TRUE(OxSystemUsesGlobalPrefix()) << "the program does not report Windows XP";
#else
    EXPECT_FALSE(OxSystemUsesGlobalPrefix()) << "the default report should be 6.1";
#endif
    const std::string strStore = TempFilePath("E2EStore");
    CollectorProcess collector;
    ASSERT_TRUE(collector.Start("", strStore));

    // The logger belongs to the process, so this test needs a process in which logging has not
    // started. Otherwise the check after LoggingStartUp would prove nothing.
    ASSERT_EQ(GetProcessLogger(), nullptr);
    LoggingStartUp();
    ASSERT_NE(GetProcessLogger(), nullptr);

    std::vector<Expected> vecExpected;
    const char *apszSources[] = {LOG_SRC_TARNVOREL, LOG_SRC_UTIL};
    for (u32 i = 0; i < 25; ++i) {
        // Level, source and line vary at different rates, so mixed-up or reordered records show.
        // For i = 4 the level is 1 + 4 % 3 = 2, the source is LOG_SRC_TARNVOREL and the line is
        // 1004.
        Expected e{1 + i % 3, apszSources[i % 2], 1000 + i, "", NowFileTime()};
        // Built without the format string, so the comparison also tests WriteLog's formatting:
        // %08X of 1 must give 00000001.
        e.strMessage = "Vorel ClearKey enter pszKeyId = K" + std::to_string(i) + " iUsbPort = 00000001";
        WriteLog(e.u4Level, e.pszSource, e.u4Line, "Vorel ClearKey enter pszKeyId = K%u iUsbPort = %08X", i, 1u);
        vecExpected.push_back(e);
    }
    ASSERT_TRUE(WaitForOwnRecords(strStore, 25, 5000)) << "got " << OwnRecords(strStore).size();

    // A single record, once the queue is idle again.
    Sleep(400);
    // Started before the call, so the figure covers the write, the delivery and up to one polling
    // step. The wait allows 3000 ms, so a late record still fails with its measured time.
    DWORD u4Start = GetTickCount();
    Expected e{2, LOG_SRC_TARNVOREL, 77, "Vorel GenerateKeyPairs goto GenSm2Again0!!!", NowFileTime()};
    WriteLog(e.u4Level, e.pszSource, e.u4Line, "%s", e.strMessage.c_str());
    vecExpected.push_back(e);
    ASSERT_TRUE(WaitForOwnRecords(strStore, 26, 3000));
    EXPECT_LE(GetTickCount() - u4Start, 540u) << "about 270 ms, twice that allowed";

    std::vector<BlkLogRecord> vecGot = OwnRecords(strStore);
    // Catches duplicates, which the wait above lets through, and keeps the indexing below in
    // range.
    ASSERT_EQ(vecGot.size(), vecExpected.size());
    for (std::size_t i = 0; i < vecGot.size(); ++i) {
        const BlkLogRecord &blk = vecGot[i];
        const Expected &exp = vecExpected[i];
        EXPECT_EQ(blk.m_u4Level, exp.u4Level) << i;
        EXPECT_STREQ(blk.m_szSource, exp.pszSource) << i;
        EXPECT_EQ(blk.m_u4Line, exp.u4Line) << i;
        EXPECT_EQ(std::string(blk.m_szMessage), exp.strMessage) << i;
        EXPECT_EQ(blk.m_u4ThreadId, GetCurrentThreadId()) << i;
        const u64 u8Time = LogRecordFileTime(blk);
        // The times are unsigned, so the smaller is taken from the larger. A stamp slightly before
        // exp.u8Time would otherwise wrap to a huge difference.
        const u64 u8Diff = u8Time > exp.u8Time ? u8Time - exp.u8Time : exp.u8Time - u8Time;
        EXPECT_LT(u8Diff, 10000000u) << "record " << i << " stamped more than a second from its call";
        bool bTailZero = true;
        for (u8 u1 : blk.m_au1Tail) {
            bTailZero = bTailZero && u1 == 0;
        }
        EXPECT_TRUE(bTailZero) << i;
    }

    ASSERT_TRUE(collector.Stop());
    unsigned long long u8Batches = 0, u8Records = 0, u8Refused = 0;
    ASSERT_TRUE(collector.Stats(&u8Batches, &u8Records, &u8Refused));
    EXPECT_EQ(u8Refused, 0u);
    // A lower bound, because the collector's total is not filtered by process id as OwnRecords is.
    EXPECT_GE(u8Records, 26u);
    DeleteFileA(strStore.c_str());
}
