// The logger's callers never wait on the collector: a collector that holds a
// batch without answering delays the worker only; records flow again once it
// answers, none twice; writers on many threads keep their own order; the
// queue stays bounded above the drain rate and says what it dropped.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/WinLogger.h"
#include "messaging/CollectorProcess.h"
#include "messaging/ScriptedSessionServer.h"
#include "support/TestBounds.h"

namespace {

using Mode = ScriptedSessionServer::Mode;

constexpr u32 kProbeLine = 9999;
constexpr char kLossPrefix[] = "Vorel log records lost";

double NowMs()
{
    LARGE_INTEGER liFreq, liNow;
    QueryPerformanceFrequency(&liFreq);
    QueryPerformanceCounter(&liNow);
    return static_cast<double>(liNow.QuadPart) * 1000.0 / static_cast<double>(liFreq.QuadPart);
}

bool IsLossRecord(const BlkLogRecord &blk)
{
    return std::strncmp(blk.m_szMessage, kLossPrefix, sizeof(kLossPrefix) - 1) == 0;
}

// The test's own records (source ".\Test"), without probes and loss records.
std::vector<BlkLogRecord> TestRecords(ScriptedSessionServer &server)
{
    std::vector<BlkLogRecord> vec;
    for (const BlkLogRecord &blk : server.Records()) {
        if (std::strcmp(blk.m_szSource, ".\\Test") == 0) {
            vec.push_back(blk);
        }
    }
    return vec;
}


class LoggerDeliveryTest : public ::testing::Test {
protected:
    void StartLogger(Mode eMode)
    {
        m_strSession = UniqueTestName("Deliver");
        m_pServer = std::make_unique<ScriptedSessionServer>(m_strSession, eMode);
        ASSERT_EQ(m_pServer->Result(), 0u);
        const u32 u4Mode = LOG_SINK_COLLECTOR;
        m_pLogger = std::make_unique<CWinLogger>(&u4Mode, m_strSession.c_str());
    }
    // Probes until one arrives: the session is up from then on.
    void ReachServer()
    {
        const DWORD u4Start = GetTickCount();
        bool bReached = false;
        while (!bReached && GetTickCount() - u4Start < kEventuallyMs) {
            m_pLogger->Write(1, ".\\Probe", kProbeLine, "probe");
            bReached = ScriptedSessionServer::WaitFor([&] { return m_pServer->RequestCount() > 0; }, 400);
        }
        ASSERT_TRUE(bReached) << "the logger never reached the server";
    }
    // Wedges the server and waits until it holds a batch: the worker is then
    // inside its send.
    void WedgeWithABatchHeld()
    {
        m_pServer->SetMode(Mode::Wedged);
        const std::size_t uBefore = m_pServer->RequestCount();
        m_pLogger->Write(1, ".\\Probe", kProbeLine, "held");
        ASSERT_TRUE(ScriptedSessionServer::WaitFor(
            [&] { return m_pServer->Holding() && m_pServer->RequestCount() > uBefore; }, kEventuallyMs))
            << "the server never took a batch";
    }
    void TearDown() override
    {
        m_pLogger.reset();
        m_pServer.reset();
    }

    std::string m_strSession;
    std::unique_ptr<ScriptedSessionServer> m_pServer;
    std::unique_ptr<CWinLogger> m_pLogger;
};

} // namespace

TEST_F(LoggerDeliveryTest, WritesStayFastWhileTheCollectorHoldsABatchAndRecordsFlowAfterwards)
{
    StartLogger(Mode::Answer);
    ReachServer();
    WedgeWithABatchHeld();

    // Four seconds of writing while the worker waits on the silent server:
    // longer than a send may take, so batches are lost meanwhile.
    constexpr u32 kDuring = 200;
    double dWorst = 0;
    const DWORD u4WedgeStart = GetTickCount();
    for (u32 i = 0; i < kDuring; ++i) {
        const double dStart = NowMs();
        m_pLogger->Write(1, ".\\Test", i, "during %u", i);
        dWorst = std::max(dWorst, NowMs() - dStart);
        Sleep(20);
    }
    while (GetTickCount() - u4WedgeStart < 4000) {
        Sleep(20);
    }
    EXPECT_LT(dWorst, 100.0) << "a Write waited on the collector";
    EXPECT_GE(m_pLogger->LossCounts().m_u4LostBatches, 1u) << "the held batch's send must have given up";

    m_pServer->SetMode(Mode::Answer);
    constexpr u32 kAfter = 30;
    for (u32 i = 0; i < kAfter; ++i) {
        m_pLogger->Write(1, ".\\Test", kDuring + i, "after %u", i);
    }
    ASSERT_TRUE(ScriptedSessionServer::WaitFor(
        [&] {
            auto vec = TestRecords(*m_pServer);
            return !vec.empty() && vec.back().m_u4Line == kDuring + kAfter - 1;
        },
        10000))
        << "records written after the collector answered again never arrived";

    // In order, none twice; what never arrived went in batches counted lost.
    auto vecGot = TestRecords(*m_pServer);
    std::set<u32> setLines;
    for (std::size_t i = 0; i < vecGot.size(); ++i) {
        EXPECT_TRUE(setLines.insert(vecGot[i].m_u4Line).second) << "line " << vecGot[i].m_u4Line << " arrived twice";
        if (i > 0) {
            EXPECT_LT(vecGot[i - 1].m_u4Line, vecGot[i].m_u4Line) << "out of order";
        }
    }
    for (u32 i = 0; i < kAfter; ++i) {
        EXPECT_EQ(setLines.count(kDuring + i), 1u) << "record " << i << " written after the wedge is missing";
    }
    const LogLossCounts blkLoss = m_pLogger->LossCounts();
    EXPECT_EQ(blkLoss.m_u4Dropped, 0u);
    EXPECT_LE(kDuring + kAfter - setLines.size(), blkLoss.m_u4LostRecords);

    // One record tells the collector what it missed.
    ASSERT_TRUE(ScriptedSessionServer::WaitFor(
        [&] {
            auto vec = m_pServer->Records();
            return std::any_of(vec.begin(), vec.end(), IsLossRecord);
        },
        3000));
    for (const BlkLogRecord &blk : m_pServer->Records()) {
        if (IsLossRecord(blk)) {
            EXPECT_EQ(blk.m_u4Level, LOG_NOTICE);
            char szExpected[96];
            std::snprintf(szExpected, sizeof(szExpected), "%s u4Dropped = 0 u4LostBatches = %u", kLossPrefix,
                          blkLoss.m_u4LostBatches);
            EXPECT_STREQ(blk.m_szMessage, szExpected);
        }
    }
}

TEST_F(LoggerDeliveryTest, ThreadsWritingAtOnceKeepTheirOrderNoneLostNoneTwice)
{
    StartLogger(Mode::Answer);
    ReachServer();
    constexpr u32 kThreads = 8;
    constexpr u32 kEach = 150; // 1200 in all: inside the queue's bound
    std::atomic<u32> u4Ready{0};
    HANDLE hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> vecThreads;
    std::vector<DWORD> vecIds(kThreads);
    for (u32 t = 0; t < kThreads; ++t) {
        vecThreads.emplace_back([&, t] {
            vecIds[t] = GetCurrentThreadId();
            ++u4Ready;
            WaitForSingleObject(hGo, 10000);
            for (u32 i = 0; i < kEach; ++i) {
                m_pLogger->Write(1, ".\\Test", i, "thread %u record %u", t, i);
            }
        });
    }
    while (u4Ready.load() != kThreads) {
        Sleep(1);
    }
    SetEvent(hGo); // all at once
    for (auto &thr : vecThreads) {
        thr.join();
    }
    CloseHandle(hGo);
    ASSERT_TRUE(ScriptedSessionServer::WaitFor(
        [&] { return TestRecords(*m_pServer).size() >= kThreads * kEach; }, kEventuallyMs))
        << "only " << TestRecords(*m_pServer).size() << " of " << kThreads * kEach << " arrived";
    Sleep(300); // a record arriving twice would come now
    std::map<DWORD, std::vector<u32>> mapLines;
    for (const BlkLogRecord &blk : TestRecords(*m_pServer)) {
        mapLines[blk.m_u4ThreadId].push_back(blk.m_u4Line);
    }
    std::vector<u32> vecExpected(kEach);
    for (u32 i = 0; i < kEach; ++i) {
        vecExpected[i] = i;
    }
    ASSERT_EQ(mapLines.size(), kThreads);
    for (DWORD u4Id : vecIds) {
        EXPECT_EQ(mapLines[u4Id], vecExpected) << "thread " << u4Id << ": its records in its order, each once";
    }
    EXPECT_EQ(m_pLogger->LossCounts().m_u4LostBatches, 0u);
}

TEST(LoggerQueueBoundTest, WithoutCollectorABurstKeepsTheQueueBoundedAndCountsEveryRecord)
{
    const u32 u4Mode = LOG_SINK_COLLECTOR;
    CWinLogger logger(&u4Mode, UniqueTestName("Nobody").c_str());
    constexpr u32 kBurst = 3000; // far above one batch per wake
    u32 u4MaxQueued = 0;
    for (u32 i = 0; i < kBurst; ++i) {
        logger.Write(1, ".\\Test", i, "burst %u", i);
        u4MaxQueued = std::max(u4MaxQueued, logger.QueuedCount());
    }
    EXPECT_LE(u4MaxQueued, LOG_QUEUE_MAX_RECORDS);
    EXPECT_GT(logger.LossCounts().m_u4Dropped, 0u);
    // Every record is either dropped at the head or sent and lost.
    ASSERT_TRUE(ScriptedSessionServer::WaitFor(
        [&] {
            const LogLossCounts blk = logger.LossCounts();
            return logger.QueuedCount() == 0 && blk.m_u4Dropped + blk.m_u4LostRecords == kBurst;
        },
        15000))
        << "dropped " << logger.LossCounts().m_u4Dropped << " lost " << logger.LossCounts().m_u4LostRecords;
}

TEST_F(LoggerDeliveryTest, QueueAboveItsBoundDropsTheOldestAndTellsTheCountOnceDeliveryWorks)
{
    StartLogger(Mode::Answer);
    ReachServer();
    WedgeWithABatchHeld();

    constexpr u32 kBurst = LOG_QUEUE_MAX_RECORDS + 500;
    for (u32 i = 0; i < kBurst; ++i) {
        m_pLogger->Write(1, ".\\Test", i, "burst %u", i);
    }
    EXPECT_LE(m_pLogger->QueuedCount(), LOG_QUEUE_MAX_RECORDS);
    const u32 u4Dropped = m_pLogger->LossCounts().m_u4Dropped;
    EXPECT_GE(u4Dropped, 500u - 2 * LOG_BATCH_MAX_RECORDS) << "the worker took at most a batch or two meanwhile";
    EXPECT_LE(u4Dropped, 500u);

    m_pServer->SetMode(Mode::Answer);
    ASSERT_TRUE(ScriptedSessionServer::WaitFor(
        [&] {
            auto vec = TestRecords(*m_pServer);
            return !vec.empty() && vec.back().m_u4Line == kBurst - 1;
        },
        20000))
        << "the newest record never arrived";
    auto vecGot = TestRecords(*m_pServer);
    EXPECT_GE(vecGot.front().m_u4Line, u4Dropped - LOG_BATCH_MAX_RECORDS) << "the oldest are the ones dropped";
    for (std::size_t i = 1; i < vecGot.size(); ++i) {
        EXPECT_LT(vecGot[i - 1].m_u4Line, vecGot[i].m_u4Line) << "out of order or twice";
    }
    // What the loss records tell adds up to what was dropped (a loss record
    // queued into a full queue drops one more, told by the next).
    auto told = [&] {
        u32 u4Told = 0;
        for (const BlkLogRecord &blk : m_pServer->Records()) {
            unsigned uDropped = 0, uLost = 0;
            if (IsLossRecord(blk) &&
                std::sscanf(blk.m_szMessage, "Vorel log records lost u4Dropped = %u u4LostBatches = %u", &uDropped,
                            &uLost) == 2) {
                u4Told += uDropped;
            }
        }
        return u4Told;
    };
    EXPECT_TRUE(ScriptedSessionServer::WaitFor([&] { return told() == m_pLogger->LossCounts().m_u4Dropped; }, kEventuallyMs))
        << "told " << told() << " of " << m_pLogger->LossCounts().m_u4Dropped;
    EXPECT_GE(told(), u4Dropped);
}

TEST(LoggerFirstFlushGateTest, AServerNeverLookedForKeepsNoRecordPastTheGatesDeadline)
{
    // A name the IPC client refuses: its first look for the server never
    // happens, and the records must not wait for it for good.
    const std::string strRefused = UniqueTestName("Gate") + std::string(OX_SESSION_NAME_MAX, 'n');
    const u32 u4Mode = LOG_SINK_COLLECTOR;
    CWinLogger logger(&u4Mode, strRefused.c_str());
    const DWORD u4Start = GetTickCount();
    for (u32 i = 0; i < 5; ++i) {
        logger.Write(1, ".\\Test", i, "gate %u", i);
    }
    // The worker counts a batch lost once its send has failed, a moment after
    // it took the batch off the queue.
    ASSERT_TRUE(ScriptedSessionServer::WaitFor(
        [&] { return logger.QueuedCount() == 0 && logger.LossCounts().m_u4LostRecords == 5; },
        LOG_FIRST_CHECK_DEADLINE_MS + 2000))
        << "queued " << logger.QueuedCount() << " lost " << logger.LossCounts().m_u4LostRecords;
    EXPECT_GE(GetTickCount() - u4Start, LOG_FIRST_CHECK_DEADLINE_MS - 100) << "the gate opened before its deadline";
}
