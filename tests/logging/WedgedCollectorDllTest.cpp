// The real TarnVorel.dll logging to a collector that keeps signalling that it
// is alive but answers nothing for four seconds: the exports take as long as
// with a working collector, logging resumes once it answers, and the driver
// can be unloaded, loaded and started again.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "DriverDll.h"
#include "SoftTokenApi.h"
#include "TestBounds.h"
#include "TestConfig.h"
#include "interface/PrivateKeyOps.h"
#include "logging/WinLogger.h"
#include "messaging/ScriptedSessionServer.h"

namespace {

using Mode = ScriptedSessionServer::Mode;

constexpr char kTarnId[] = "QUILLONKEY000077";
constexpr u32 kSlot = 3; // USB port 2
constexpr int kPort = 2;
constexpr DWORD kWedgeMs = 4000;
constexpr double kSlackMs = 100.0;

double NowMs()
{
    LARGE_INTEGER liFreq, liNow;
    QueryPerformanceFrequency(&liFreq);
    QueryPerformanceCounter(&liNow);
    return static_cast<double>(liNow.QuadPart) * 1000.0 / static_cast<double>(liFreq.QuadPart);
}

double TimeOf(const std::function<void()> &fn)
{
    const double dStart = NowMs();
    fn();
    return NowMs() - dStart;
}

bool HasMessage(ScriptedSessionServer &server, const std::string &strPart)
{
    for (const BlkLogRecord &blk : server.Records()) {
        if (blk.m_u4ProcessId == GetCurrentProcessId() && std::strstr(blk.m_szMessage, strPart.c_str()) != nullptr) {
            return true;
        }
    }
    return false;
}

class WedgedCollectorDll : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pServer.reset(new ScriptedSessionServer(LOG_COLLECTOR_SESSION, Mode::Answer));
        ASSERT_EQ(m_pServer->Result(), 0u);
        ASSERT_TRUE(m_token.Load()) << "software token beside the test program";
        m_token.pfnReset();
        ASSERT_TRUE(WriteConfigPin("12345678"));
        ASSERT_TRUE(m_dll.Load()) << "TarnVorel.dll beside the test program";
        ASSERT_EQ(m_dll.pfnInitialize(GetCurrentThreadId()), 1);
        ASSERT_EQ(0u, m_token.InsertDefaultKey(kSlot, kTarnId));
        std::array<u8, 300> au1Sign{};
        int iSignLen = 0;
        ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(KeyId().c_str(), kPort, au1Sign.data(), &iSignLen, 0, nullptr, nullptr));
    }
    void TearDown() override
    {
        if (m_dll.pfnUninitialize != nullptr) {
            m_dll.pfnUninitialize();
        }
        RemoveConfigFile();
        m_pServer.reset();
    }
    static std::string KeyId() { return std::string(kTarnId) + "14"; } // SM2 single key, container 2

    // The three calls, each timed.
    std::array<double, 3> TimeCalls(const char *pszMark)
    {
        std::array<double, 3> adMs{};
        adMs[0] = TimeOf([&] { EXPECT_EQ(1, m_dll.pfnFinish(pszMark, kPort)); });
        adMs[1] = TimeOf([&] {
            char szManufacturer[64], szProduct[64], szVersion[160];
            EXPECT_EQ(1, m_dll.pfnGetDllInfo(szManufacturer, szProduct, szVersion));
        });
        adMs[2] = TimeOf([&] {
            const std::vector<u8> vDigest(32, 0x5A);
            std::array<u8, SM2_OUTPUT_CAPACITY> au1Out{};
            int iOutLen = 0;
            EXPECT_EQ(1, m_dll.pfnDoWithSM2PrivateKey4Sign(KeyId().c_str(), kPort, vDigest.data(), 32, au1Out.data(),
                                                           &iOutLen));
        });
        return adMs;
    }

    std::unique_ptr<ScriptedSessionServer> m_pServer;
    SoftTokenApi m_token;
    DriverDll m_dll;
};

} // namespace

TEST_F(WedgedCollectorDll, ExportsStayFastLoggingResumesAndTheDriverReloads)
{
    ASSERT_TRUE(ScriptedSessionServer::WaitFor([&] { return HasMessage(*m_pServer, "Vorel GenerateKeyPairs leave"); },
                                               kEventuallyMs))
        << "the driver's records never reached the collector";

    // The time of each call with a working collector: the worst of a few.
    std::array<double, 3> adBase{};
    for (int i = 0; i < 5; ++i) {
        const auto adMs = TimeCalls("BASELINE");
        for (std::size_t k = 0; k < adMs.size(); ++k) {
            adBase[k] = std::max(adBase[k], adMs[k]);
        }
    }

    // The collector takes a batch and then answers nothing, alive all along.
    m_pServer->SetMode(Mode::Wedged);
    const std::size_t uBefore = m_pServer->RequestCount();
    m_dll.pfnFinish("WEDGE-START", kPort);
    ASSERT_TRUE(ScriptedSessionServer::WaitFor(
        [&] { return m_pServer->Holding() && m_pServer->RequestCount() > uBefore; }, kEventuallyMs))
        << "the collector never took a batch";
    const DWORD u4WedgeStart = GetTickCount();
    std::array<double, 3> adWorst{};
    int iRounds = 0;
    while (GetTickCount() - u4WedgeStart < kWedgeMs) {
        const auto adMs = TimeCalls("WEDGED");
        for (std::size_t k = 0; k < adMs.size(); ++k) {
            adWorst[k] = std::max(adWorst[k], adMs[k]);
        }
        ++iRounds;
        Sleep(10);
    }
    const char *apszNames[] = {"Finish", "GetDllInfo", "DoWithSM2PrivateKey4Sign"};
    for (std::size_t k = 0; k < adWorst.size(); ++k) {
        EXPECT_LE(adWorst[k], adBase[k] + kSlackMs)
            << apszNames[k] << " took " << adWorst[k] << " ms against " << adBase[k] << " ms with a working collector";
    }
    EXPECT_GT(iRounds, 10);

    // It answers again: what is logged from now on arrives.
    m_pServer->SetMode(Mode::Answer);
    m_dll.pfnFinish("AFTER-WEDGE", kPort);
    EXPECT_TRUE(ScriptedSessionServer::WaitFor([&] { return HasMessage(*m_pServer, "AFTER-WEDGE"); }, kEventuallyMs))
        << "logging did not resume";
    EXPECT_TRUE(ScriptedSessionServer::WaitFor([&] { return HasMessage(*m_pServer, "Vorel log records lost"); }, kEventuallyMs))
        << "no record tells the collector what it missed";
    // No record arrived twice: a record is known by its thread, line and counter.
    std::set<std::tuple<u32, u32, i64>> setSeen;
    for (const BlkLogRecord &blk : m_pServer->Records()) {
        EXPECT_TRUE(setSeen.insert(std::make_tuple(blk.m_u4ThreadId, blk.m_u4Line, blk.m_i8PerfCounter)).second)
            << "stored twice: " << blk.m_szMessage;
    }

    // Unloaded while its threads run, then loaded and started again.
    ASSERT_EQ(m_dll.pfnUninitialize(), 1);
    ASSERT_TRUE(FreeLibrary(static_cast<HMODULE>(m_dll.hModule)));
    m_dll = DriverDll();
    EXPECT_NE(GetModuleHandleA("TarnVorel.dll"), nullptr) << "unmapped while its threads run";
    Sleep(800); // the logger's threads wake meanwhile
    ASSERT_TRUE(m_dll.Load());
    EXPECT_EQ(m_dll.pfnInitialize(GetCurrentThreadId()), 1);
    m_dll.pfnFinish("RELOADED", kPort);
    EXPECT_TRUE(ScriptedSessionServer::WaitFor([&] { return HasMessage(*m_pServer, "RELOADED"); }, kEventuallyMs))
        << "the reloaded driver logs no more";
}
