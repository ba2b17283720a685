// The real TarnVorel.dll logging while its collector (tarncollector.exe, a
// child process) is killed and started again, twice: the driver reconnects to
// each new collector within about one connection period, every record written
// while it was connected to a collector arrives there once, and no export call
// waits on the collector meanwhile.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DriverDll.h"
#include "TestConfig.h"
#include "messaging/CollectorProcess.h"

namespace {

constexpr DWORD kReconnectBoundMs = 2000; // one period is about 710 ms
constexpr DWORD kCallBoundMs = 1000;      // well under the request time-out of 3 s
constexpr DWORD kArrivalBoundMs = 5000;
constexpr DWORD kPaceMs = 20;
constexpr int kRestarts = 2;

// Sequence numbers of this process's "SEQ-nnnnnn" records in a store, with
// how often each arrived.
std::map<int, int> ArrivedSequences(const std::string &strStore)
{
    std::map<int, int> mapSeen;
    for (const BlkLogRecord &blk : ReadStore(strStore)) {
        if (blk.m_u4ProcessId != GetCurrentProcessId()) {
            continue;
        }
        const char *psz = std::strstr(blk.m_szMessage, "Vorel Finish enter pszKeyId = SEQ-");
        int iSeq = 0;
        if (psz != nullptr && std::sscanf(psz, "Vorel Finish enter pszKeyId = SEQ-%d", &iSeq) == 1) {
            ++mapSeen[iSeq];
        }
    }
    return mapSeen;
}

class CollectorRestartDll : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(WriteConfigPin("12345678"));
        ASSERT_TRUE(m_dll.Load()) << "TarnVorel.dll beside the test program";
    }
    void TearDown() override
    {
        if (m_dll.pfnUninitialize != nullptr) {
            m_dll.pfnUninitialize();
        }
        RemoveConfigFile();
    }
    // One Finish call whose enter message carries the next sequence number.
    int Write()
    {
        char szKeyId[32];
        std::snprintf(szKeyId, sizeof(szKeyId), "SEQ-%06d", m_iNext);
        const DWORD u4Start = GetTickCount();
        EXPECT_EQ(1, m_dll.pfnFinish(szKeyId, 0));
        m_u4WorstCallMs = std::max(m_u4WorstCallMs, GetTickCount() - u4Start);
        return m_iNext++;
    }
    // Writes at the pace until fnDone holds or the bound passes; true when it held.
    bool WriteUntil(DWORD u4BoundMs, const std::function<bool()> &fnDone)
    {
        const DWORD u4Start = GetTickCount();
        while (!fnDone()) {
            if (GetTickCount() - u4Start > u4BoundMs) {
                return false;
            }
            Write();
            Sleep(kPaceMs);
        }
        return true;
    }
    static bool AllArrived(const std::string &strStore, int iFirst, int iLast)
    {
        const std::map<int, int> mapSeen = ArrivedSequences(strStore);
        for (int i = iFirst; i <= iLast; ++i) {
            if (mapSeen.find(i) == mapSeen.end()) {
                return false;
            }
        }
        return true;
    }

    DriverDll m_dll;
    int m_iNext = 0;
    DWORD m_u4WorstCallMs = 0;
};

} // namespace

TEST_F(CollectorRestartDll, KilledCollectorIsReplacedWithinAPeriodAndNothingWrittenWhileConnectedIsLost)
{
    std::vector<std::string> vStores;
    std::vector<DWORD> vReconnectMs;
    CollectorProcess collector;
    vStores.push_back(TempFilePath("RestartStore"));
    ASSERT_TRUE(collector.Start("", vStores.back())) << "the first collector did not start";
    ASSERT_EQ(1, m_dll.pfnInitialize(GetCurrentThreadId()));

    for (int iRound = 0; iRound <= kRestarts; ++iRound) {
        SCOPED_TRACE("collector " + std::to_string(iRound + 1));
        const std::string strStore = vStores.back();
        // Connected once a record written from now on arrives.
        const DWORD u4Ready = GetTickCount();
        const int iProbe = m_iNext;
        ASSERT_TRUE(WriteUntil(kArrivalBoundMs, [&] {
            const std::map<int, int> mapSeen = ArrivedSequences(strStore);
            return mapSeen.lower_bound(iProbe) != mapSeen.end();
        })) << "the driver never logged to this collector";
        const DWORD u4Connected = GetTickCount() - u4Ready;
        if (iRound > 0) {
            vReconnectMs.push_back(u4Connected);
            EXPECT_LE(u4Connected, kReconnectBoundMs) << "reconnected late";
        }

        // Written while connected and answered: every one arrives, once.
        const int iFirst = m_iNext;
        for (int i = 0; i < 50; ++i) {
            Write();
            Sleep(kPaceMs);
        }
        const int iLast = m_iNext - 1;
        const DWORD u4Drain = GetTickCount();
        while (!AllArrived(strStore, iFirst, iLast) && GetTickCount() - u4Drain < kArrivalBoundMs) {
            Sleep(20);
        }
        EXPECT_TRUE(AllArrived(strStore, iFirst, iLast))
            << "records " << iFirst << " to " << iLast << " written while connected did not all arrive";
        for (const auto &entry : ArrivedSequences(strStore)) {
            EXPECT_EQ(1, entry.second) << "record " << entry.first << " arrived " << entry.second << " times";
        }
        if (iRound == kRestarts) {
            break;
        }

        // Killed: the calls go on at their pace, for longer than a period.
        collector.Kill();
        const DWORD u4Killed = GetTickCount();
        while (GetTickCount() - u4Killed < 1500) {
            Write();
            Sleep(kPaceMs);
        }
        vStores.push_back(TempFilePath("RestartStore"));
        ASSERT_TRUE(collector.Start("", vStores.back())) << "collector " << iRound + 2 << " did not start";
    }
    collector.Stop();

    std::printf("reconnected after");
    for (DWORD u4Ms : vReconnectMs) {
        std::printf(" %lu ms", u4Ms);
    }
    std::printf("; the slowest of %d Finish calls took %lu ms\n", m_iNext, m_u4WorstCallMs);
    EXPECT_LE(m_u4WorstCallMs, kCallBoundMs) << "an export call waited on the collector";
    for (const std::string &strStore : vStores) {
        DeleteFileA(strStore.c_str());
        DeleteFileA((strStore + ".stats").c_str());
    }
}
