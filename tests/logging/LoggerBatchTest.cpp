// Mode 1: records leave in batches of at most ten through the IPC client, here
// to a server of a session of the test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "logging/WinLogger.h"
#include "messaging/CollectorProcess.h"
#include "support/LogRecordChecks.h"

namespace {

// One request as decoded by Batches. u4Count is the number the sender put in front, while the
// vectors hold the records actually read, at most LOG_BATCH_MAX_RECORDS.
struct Batch {
    u32 u4Count;
    std::vector<u32> vecLines;
    std::vector<std::string> vecMessages;
    DWORD u4Tick;
};

// Decodes everything the server has received so far, afresh on each call. A payload is a 4-byte
// count followed by the records back to back, so record 2 starts at 4 + 2 * LOG_RECORD_SIZE. A
// request of another size is reported as a failure and left out, since the copies below rely on
// the full length.
std::vector<Batch> Batches(TestSessionServer &server)
{
    std::vector<Batch> vec;
    for (const auto &req : server.Requests()) {
        Batch b{};
        b.u4Tick = req.m_u4Tick;
        EXPECT_EQ(req.m_u4Len, LOG_BATCH_SIZE);
        if (req.m_vecPayload.size() != LOG_BATCH_SIZE) {
            continue;
        }
        std::memcpy(&b.u4Count, req.m_vecPayload.data(), 4);
        // The second bound keeps the copies inside the payload even if the count received is too
        // large.
        for (u32 i = 0; i < b.u4Count && i < LOG_BATCH_MAX_RECORDS; ++i) {
            BlkLogRecord blk;
            std::memcpy(&blk, req.m_vecPayload.data() + 4 + i * LOG_RECORD_SIZE, sizeof(blk));
            b.vecLines.push_back(blk.m_u4Line);
            // strnlen stops at the field's end, so a message without a NUL is not read beyond it.
            b.vecMessages.emplace_back(blk.m_szMessage, strnlen(blk.m_szMessage, sizeof(blk.m_szMessage)));
            EXPECT_TRUE(OnlyItsFieldsAreSet(blk)) << "record " << i << " of a batch";
        }
        // The rest of the batch after its records is zero.
        const std::size_t uEnd = 4 + b.u4Count * LOG_RECORD_SIZE;
        for (std::size_t i = uEnd; i < req.m_vecPayload.size(); ++i) {
            if (req.m_vecPayload[i] != 0) {
                ADD_FAILURE() << "byte " << i << " after the records is not zero";
                break;
            }
        }
        vec.push_back(b);
    }
    return vec;
}

// Waits until at least uRecords have arrived since the server started, the probes of SetUp
// included. The count is taken before the time is looked at, so a wait of 0 ms still checks once.
bool WaitForRecords(TestSessionServer &server, std::size_t uRecords, DWORD u4Ms)
{
    DWORD u4Start = GetTickCount();
    for (;;) {
        std::size_t uHave = 0;
        for (const auto &b : Batches(server)) {
            uHave += b.u4Count;
        }
        if (uHave >= uRecords) {
            return true;
        }
        if (GetTickCount() - u4Start > u4Ms) {
            return false;
        }
        Sleep(10);
    }
}

// Gives each test its own server and session, and a logger already known to reach it. Tests look
// at NewBatches, which hides the probes, but WaitForRecords still counts them.
class LoggerBatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strSession = UniqueTestName("Batch");
        m_pServer = std::make_unique<TestSessionServer>(m_strSession);
        ASSERT_EQ(m_pServer->Result(), 0u);
        const u32 u4Mode = LOG_SINK_COLLECTOR;
        m_pLogger = std::make_unique<CWinLogger>(&u4Mode, m_strSession.c_str());
        // A probe shows the session is up; earlier records would be lost.
        DWORD u4Start = GetTickCount();
        // Each round sends another probe and gives it 400 ms to arrive, for about 5 seconds in
        // all. More than one may therefore get through.
        while (GetTickCount() - u4Start < 5000) {
            m_pLogger->Write(1, ".\\TarnVorel", 9999, "probe");
            if (WaitForRecords(*m_pServer, 1, 400)) {
                break;
            }
        }
        ASSERT_TRUE(WaitForRecords(*m_pServer, 1, 0)) << "the logger never reached the server";
        Sleep(300); // let stray probes leave
        // Taken after the pause, so that late probes fall below the mark and are not mistaken for
        // a test's own records.
        m_uProbeBatches = m_pServer->Requests().size();
    }
    void TearDown() override
    {
        // The logger goes first, so its server is still there while it shuts down.
        m_pLogger.reset();
        m_pServer.reset();
    }
    std::vector<Batch> NewBatches()
    {
        auto vec = Batches(*m_pServer);
        // The mark counts raw requests. It fits this list as long as Batches has left none of the
        // probes out, which would already have been reported as a failure.
        vec.erase(vec.begin(), vec.begin() + static_cast<std::ptrdiff_t>(m_uProbeBatches));
        return vec;
    }

    std::string m_strSession;
    std::unique_ptr<TestSessionServer> m_pServer;
    std::unique_ptr<CWinLogger> m_pLogger;
    std::size_t m_uProbeBatches = 0;
};

} // namespace

TEST_F(LoggerBatchTest, TwentyFiveRecordsLeaveAsTenTenAndFive)
{
    for (u32 i = 0; i < 25; ++i) {
        m_pLogger->Write(1, ".\\TarnVorel", i, "record %u", i);
    }
    // The extra one is the probe that SetUp waited for.
    ASSERT_TRUE(WaitForRecords(*m_pServer, 25 + 1, 3000));
    // Time for a surplus batch to show up, which the count of three would then reveal.
    Sleep(100);
    auto vecBatches = NewBatches();
    ASSERT_EQ(vecBatches.size(), 3u);
    EXPECT_EQ(vecBatches[0].u4Count, 10u);
    EXPECT_EQ(vecBatches[1].u4Count, 10u);
    EXPECT_EQ(vecBatches[2].u4Count, 5u);
    std::vector<u32> vecLines;
    for (const auto &b : vecBatches) {
        vecLines.insert(vecLines.end(), b.vecLines.begin(), b.vecLines.end());
    }
    for (u32 i = 0; i < vecLines.size(); ++i) {
        EXPECT_EQ(vecLines[i], i) << "queue order";
    }
    EXPECT_EQ(m_pLogger->QueuedCount(), 0u);
}

// Records of one batch are laid out from nodes that earlier, longer records
// used: each arrives with its own text and nothing after it.
TEST_F(LoggerBatchTest, ShortRecordsAfterLongOnesArriveWithOnlyTheirOwnBytes)
{
    const std::string strLong(4000, 'L');
    const std::string strLongSource(127, 's');
    for (u32 i = 0; i < 10; ++i) {
        m_pLogger->Write(1, strLongSource.c_str(), i, "%s", strLong.c_str());
    }
    // The long records have to be gone before the short ones are written, or their nodes would not
    // be free for reuse.
    ASSERT_TRUE(WaitForRecords(*m_pServer, 10 + 1, 3000));
    for (u32 i = 0; i < 10; ++i) {
        m_pLogger->Write(2, ".\\util", 10 + i, "short %u", i);
    }
    ASSERT_TRUE(WaitForRecords(*m_pServer, 20 + 1, 3000));
    std::vector<std::string> vecMessages;
    for (const auto &b : NewBatches()) {
        vecMessages.insert(vecMessages.end(), b.vecMessages.begin(), b.vecMessages.end());
    }
    ASSERT_EQ(vecMessages.size(), 20u);
    for (u32 i = 0; i < 10; ++i) {
        EXPECT_EQ(vecMessages[i], strLong);
        EXPECT_EQ(vecMessages[10 + i], "short " + std::to_string(i));
    }
}

TEST_F(LoggerBatchTest, SingleRecordLeavesWithinAFlushInterval)
{
    DWORD u4Worst = 0;
    for (int i = 0; i < 3; ++i) {
        // The queue is empty at this point, so the next request beyond this number is the one
        // carrying the single record.
        const std::size_t uBefore = m_pServer->Requests().size();
        DWORD u4Start = GetTickCount();
        m_pLogger->Write(1, ".\\TarnVorel", 100 + i, "single");
        DWORD u4Deadline = u4Start + 2000;
        while (m_pServer->Requests().size() == uBefore && GetTickCount() < u4Deadline) {
            Sleep(2);
        }
        auto vecRequests = m_pServer->Requests();
        ASSERT_GT(vecRequests.size(), uBefore) << "not delivered within 2 s";
        // Uses the tick stored with the request, so the polling delay of this loop does not add to
        // the measured time.
        DWORD u4Took = vecRequests.back().m_u4Tick - u4Start;
        u4Worst = u4Took > u4Worst ? u4Took : u4Worst;
        // Pauses of 37, 74 and 111 ms shift the next write against the worker's interval, so the
        // worst case is not taken from a single lucky moment.
        Sleep(37 * (i + 1)); // a different phase of the worker each time
    }
    EXPECT_LE(u4Worst, 540u) << "about 270 ms, twice that allowed";
}

// No server is started for this session. With at most ten records to a batch, 35 need at least
// four, so the queue empties only if the worker carries on after a batch it could not deliver.
TEST(LoggerNoCollectorTest, RecordsAreTakenOffTheQueueAndLost)
{
    const u32 u4Mode = LOG_SINK_COLLECTOR;
    CWinLogger logger(&u4Mode, UniqueTestName("Nobody").c_str());
    for (u32 i = 0; i < 35; ++i) {
        logger.Write(1, ".\\TarnVorel", i, "lost %u", i);
    }
    DWORD u4Start = GetTickCount();
    while (logger.QueuedCount() != 0 && GetTickCount() - u4Start < 3000) {
        Sleep(10);
    }
    EXPECT_EQ(logger.QueuedCount(), 0u);
}
