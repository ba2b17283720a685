// How tarnctl tells a serving log collector from a session whose objects
// merely exist: only a liveness signal that comes again after a reset counts.
#include <gtest/gtest.h>

#include <windows.h>

#include "CollectorProbe.h"
#include "messaging/CollectorProcess.h"

namespace {

TEST(CollectorProbeTest, NoSessionObjectsMeansNoCollector)
{
    EXPECT_FALSE(LogCollectorServes(UniqueTestName("Absent").c_str()));
}

TEST(CollectorProbeTest, ServingSessionIsSeen)
{
    const std::string strSession = UniqueTestName("Served");
    TestSessionServer server(strSession);
    ASSERT_EQ(server.Result(), 0u);
    EXPECT_TRUE(LogCollectorServes(strSession.c_str()));
}

TEST(CollectorProbeTest, StaleSignalOfAnEndedServerDoesNotCount)
{
    const std::string strSession = UniqueTestName("Stale");
    u8 au1Params[OX_PARAMS_SIZE];
    OxFillSessionParams(au1Params, strSession.c_str(), 65536);
    COxShmCommunication comm;
    OxSessionRecord blkRecord{};
    ASSERT_EQ(comm.GenerateRecord(au1Params, &blkRecord, 1), 0u);
    EXPECT_FALSE(LogCollectorServes(strSession.c_str())) << "objects without a server";
    SetEvent(blkRecord.m_hConnected); // one signal, then silence
    EXPECT_FALSE(LogCollectorServes(strSession.c_str())) << "a signal nobody renews";
    OxCloseSessionRecord(&blkRecord);
}

} // namespace
