/*
 * Runs CIPCClient against a missing server, a late and restarted collector process, name lengths
 * at the limit, and destruction at several moments. A test names the server with SetServer and
 * then polls Send, because connecting goes on in the background and a send without a session fails
 * at once. The time limits follow from a connect period of about 710 ms.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "messaging/CollectorProcess.h"
#include "messaging/IPCClient.h"

namespace {

// A valid one-record batch, so that a collector stores it.
std::vector<u8> OneRecordBatch()
{
    std::vector<u8> vec(IPC_MESSAGE_SIZE, 0);
    vec[0] = 1;
    return vec;
}

// Retries every 20 ms. *pu4Took is written only on success, so check the result before reading it.
bool SendsWithin(CIPCClient &client, DWORD u4Ms, DWORD *pu4Took)
{
    std::vector<u8> vecBatch = OneRecordBatch();
    DWORD u4Start = GetTickCount();
    // Unsigned subtraction stays right when the tick count wraps: a start of 0xFFFFFFF0 and a
    // present 0x10 give 32 ms.
    while (GetTickCount() - u4Start < u4Ms) {
        if (client.Send(vecBatch.data())) {
            *pu4Took = GetTickCount() - u4Start;
            return true;
        }
        Sleep(20);
    }
    return false;
}

} // namespace

TEST(IPCClientTest, WithoutServerSendFailsAtOnce)
{
    CIPCClient client;
    ASSERT_TRUE(client.SetServer(UniqueTestName("NoServer").c_str()));
    std::vector<u8> vecBatch = OneRecordBatch();
    // Ten rounds with 100 ms pauses last over a second, so the sends span more than one connect
    // period.
    for (int i = 0; i < 10; ++i) {
        DWORD u4Start = GetTickCount();
        EXPECT_FALSE(client.Send(vecBatch.data()));
        EXPECT_LT(GetTickCount() - u4Start, 100u) << "a send without a session must not wait for a connect";
        Sleep(100);
    }
    EXPECT_FALSE(client.HasSession());
    EXPECT_FALSE(client.Send(nullptr));
}

TEST(IPCClientTest, ServerStartedLaterIsConnectedWithinOnePeriod)
{
    const std::string strName = UniqueTestName("Later");
    CIPCClient client;
    ASSERT_TRUE(client.SetServer(strName.c_str()));
    Sleep(300);
    CollectorProcess collector;
    const std::string strStore = TempFilePath("LaterStore");
    ASSERT_TRUE(collector.Start(strName, strStore));
    DWORD u4Took = 0;
    ASSERT_TRUE(SendsWithin(client, 3000, &u4Took)) << "never connected";
    EXPECT_LT(u4Took, 1420u) << "one period is about 710 ms (twice that allowed)";

    // The server goes and comes back: the client follows.
    collector.Kill();
    std::vector<u8> vecBatch = OneRecordBatch();
    // 1600 ms is more than two periods, time enough for the client to notice that the server is
    // gone.
    Sleep(1600);
    EXPECT_FALSE(client.Send(vecBatch.data()));
    CollectorProcess again;
    ASSERT_TRUE(again.Start(strName, strStore));
    EXPECT_TRUE(SendsWithin(client, 3000, &u4Took)) << "did not reconnect to the restarted server";
}

TEST(IPCClientTest, NameOf128IsAcceptedAnd129Refused)
{
    const std::string strBase = UniqueTestName("Len");
    const std::string str128 = strBase + std::string(128 - strBase.size(), 'n');
    const std::string str129 = str128 + "n";
    CollectorProcess collector;
    ASSERT_TRUE(collector.Start(str128, TempFilePath("LenStore")));

    CIPCClient refused;
    EXPECT_FALSE(refused.SetServer(str129.c_str()));
    EXPECT_FALSE(refused.SetServer(nullptr));
    CIPCClient accepted;
    ASSERT_TRUE(accepted.SetServer(str128.c_str()));
    DWORD u4Took = 0;
    EXPECT_TRUE(SendsWithin(accepted, 3000, &u4Took));
    // The refused name is never cut to the served one.
    std::vector<u8> vecBatch = OneRecordBatch();
    // The accepted client has already got through, so the server is known to be reachable under
    // the 128-character name.
    EXPECT_FALSE(refused.Send(vecBatch.data()));
    EXPECT_FALSE(refused.HasSession());
}

TEST(IPCClientTest, DestructionEndsTheThreadWithinOnePeriod)
{
    // The delays place the destruction right after the start and at several points inside the
    // first period.
    for (DWORD u4Delay : {0u, 15u, 120u, 600u}) {
        auto pClient = std::make_unique<CIPCClient>();
        pClient->SetServer(UniqueTestName("Stop").c_str());
        Sleep(u4Delay);
        DWORD u4Start = GetTickCount();
        pClient.reset();
        EXPECT_LT(GetTickCount() - u4Start, 1000u) << "after " << u4Delay << " ms";
    }
}
