/*
 * Drives the client side of the shared-memory session protocol from connecting to disconnecting,
 * and the named memory block beneath it. A parameter block built from a session name goes to
 * Connect, whose handle then serves Request, IsConnected and Disconnect; an in-process server
 * records what arrives, so payloads can be compared byte for byte. The last test uses a separate
 * collector process instead, because it has to kill the server in the middle of a request. Tests
 * that create or open named objects take a fresh name, since a name shared with another test would
 * join their sessions.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "messaging/CollectorProcess.h"
#include "messaging/OxCommunication.h"
#include "messaging/OxNamedObjects.h"
#include "tarn/ResultCodes.h"

namespace {

// The capacity counts payload bytes; the block itself is 256 bytes larger for the header, so the
// default 65536 gives a block of 65792 bytes.
std::vector<u8> Params(const std::string &strName, u32 u4Capacity = 65536)
{
    std::vector<u8> vec(OX_PARAMS_SIZE);
    OxFillSessionParams(vec.data(), strName.c_str(), u4Capacity);
    return vec;
}

// A named event lives as long as some handle to it is open, so a successful open proves that
// somebody still holds one. The probe closes its own handle at once; otherwise it would keep the
// name alive itself.
bool NamedEventExists(const std::string &strObjectName)
{
    HANDLE h = nullptr;
    if (OxEventOpen(strObjectName.c_str(), &h) != 0) {
        return false;
    }
    CloseHandle(h);
    return true;
}

// Byte i is (i * 7 + 3) modulo 256: 3, 10, 17 and so on. As 7 is odd, the sequence repeats only
// after 256 bytes, so a payload that arrives shifted by a few bytes does not compare equal.
std::vector<u8> Pattern(u32 u4Len)
{
    std::vector<u8> vec(u4Len);
    for (u32 i = 0; i < u4Len; ++i) {
        vec[i] = static_cast<u8>(i * 7 + 3);
    }
    return vec;
}

} // namespace

TEST(SessionProtocolTest, RequestOf61440BytesReachesTheServerWhole)
{
    const std::string strName = UniqueTestName("Sess");
    TestSessionServer server(strName);
    ASSERT_EQ(server.Result(), 0u);
    COxShmCommunication comm;
    OxSession hSession = nullptr;
    ASSERT_EQ(comm.Connect(Params(strName).data(), 200, &hSession), 0u);
    EXPECT_EQ(OxShareMemSize(hSession), 65792u);

    std::vector<u8> vecPayload = Pattern(61440);
    EXPECT_EQ(comm.Request(hSession, vecPayload.data(), 61440, nullptr, 0), 0u);
    auto vecRequests = server.Requests();
    // Stops the test here when nothing arrived, because the next lines index element 0.
    ASSERT_EQ(vecRequests.size(), 1u);
    EXPECT_EQ(vecRequests[0].m_u4Len, 61440u);
    EXPECT_EQ(vecRequests[0].m_vecPayload, vecPayload);
    EXPECT_EQ(comm.Disconnect(hSession), 0u);
}

TEST(SessionProtocolTest, RequestPastTheBlockIsRefusedAndWritesNothing)
{
    const std::string strName = UniqueTestName("Sess");
    TestSessionServer server(strName);
    ASSERT_EQ(server.Result(), 0u);
    COxShmCommunication comm;
    OxSession hSession = nullptr;
    ASSERT_EQ(comm.Connect(Params(strName).data(), 200, &hSession), 0u);

    // One byte more than the capacity of 65536, the smallest length that has to be refused.
    std::vector<u8> vecPayload = Pattern(65537);
    EXPECT_EQ(comm.Request(hSession, vecPayload.data(), 65537, nullptr, 0), TARN_E_PAYLOAD_TOO_LARGE);
    // Gives the server time to take a request that was signalled by mistake; without the pause the
    // empty list could merely mean that it had not woken up yet.
    Sleep(50);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(server.Area(512), std::vector<u8>(512, 0)) << "the block was written";

    // The largest payload that fits: 65792 - 256.
    EXPECT_EQ(comm.Request(hSession, vecPayload.data(), 65536, nullptr, 0), 0u);
    // The session is still usable after the refusals, so this result comes from the missing
    // payload and not from a lost connection.
    EXPECT_EQ(comm.Request(hSession, nullptr, 0, nullptr, 0), TARN_E_INVALID_ARG);
    comm.Disconnect(hSession);
}

TEST(SessionProtocolTest, ConnectWithoutServerTimesOutAndLeavesNothingOpen)
{
    const std::string strName = UniqueTestName("Sess");
    COxShmCommunication comm;
    OxSession hSession = nullptr;
    DWORD u4Start = GetTickCount();
    EXPECT_EQ(comm.Connect(Params(strName).data(), 200, &hSession), static_cast<u32>(WAIT_TIMEOUT));
    DWORD u4Elapsed = GetTickCount() - u4Start;
    // The lower bound lies 20 ms under the timeout of 200 because GetTickCount advances in steps
    // of roughly 10 to 16 ms. The upper bound only catches a wait that ignores the timeout.
    EXPECT_GE(u4Elapsed, 180u);
    EXPECT_LT(u4Elapsed, 2000u);
    EXPECT_EQ(hSession, nullptr);
    // Every object was closed again: with no other holder the names are gone.
    EXPECT_FALSE(NamedEventExists(OxRequestEventName(strName)));
    EXPECT_FALSE(NamedEventExists(OxConnectedEventName(strName)));
    OxShareMem *pShm = nullptr;
    // Size 0 opens but does not create, so this check cannot bring the block into being itself.
    EXPECT_NE(OxShareMemOpen(strName.c_str(), 0, &pShm), 0u);
}

TEST(SessionProtocolTest, SecondConnectReusesTheRecordAndDisconnectRemovesIt)
{
    const std::string strName = UniqueTestName("Sess");
    TestSessionServer server(strName);
    ASSERT_EQ(server.Result(), 0u);
    COxShmCommunication comm;
    OxSession hFirst = nullptr;
    OxSession hSecond = nullptr;
    ASSERT_EQ(comm.Connect(Params(strName).data(), 200, &hFirst), 0u);
    ASSERT_EQ(comm.Connect(Params(strName).data(), 200, &hSecond), 0u);
    EXPECT_EQ(hFirst, hSecond);

    // Starts at 7, neither of the two answers, so that the 1 below must have been written by the
    // call.
    u32 u4Connected = 7;
    EXPECT_EQ(comm.IsConnected(hFirst, &u4Connected), 0u);
    EXPECT_EQ(u4Connected, 1u);
    // Connections are not counted: after two Connects a single Disconnect removes the record, and
    // both handles, being equal, are dead from here on.
    EXPECT_EQ(comm.Disconnect(hFirst), 0u);
    EXPECT_EQ(comm.IsConnected(hFirst, &u4Connected), TARN_E_NO_SESSION);
    // The flag is cleared even though the call fails, so a caller that looks only at the flag is
    // not misled by the earlier 1.
    EXPECT_EQ(u4Connected, 0u);
    EXPECT_EQ(comm.Disconnect(hFirst), TARN_E_NO_SESSION);
    u8 u1 = 0;
    EXPECT_EQ(comm.Request(hFirst, &u1, 1, nullptr, 0), TARN_E_NO_SESSION);
}

TEST(SessionProtocolTest, ResponseIsReadOnlyIntoABufferLargeEnough)
{
    const std::string strName = UniqueTestName("Sess");
    TestSessionServer server(strName);
    ASSERT_EQ(server.Result(), 0u);
    COxShmCommunication comm;
    OxSession hSession = nullptr;
    ASSERT_EQ(comm.Connect(Params(strName).data(), 200, &hSession), 0u);

    // The test server leaves the request header in place: it answers with
    // "length 100 at 256", i.e. the first 100 bytes of the request.
    std::vector<u8> vecPayload = Pattern(100);
    // One byte short of the response of 100. The filler 0xEE does not occur in the first 100
    // pattern bytes, so even a partial copy would show.
    std::vector<u8> vecSmall(99, 0xEE);
    EXPECT_EQ(comm.Request(hSession, vecPayload.data(), 100, vecSmall.data(), 99), 0u);
    EXPECT_EQ(vecSmall, std::vector<u8>(99, 0xEE)) << "a buffer smaller than the response reads nothing";
    std::vector<u8> vecBig(200, 0xEE);
    EXPECT_EQ(comm.Request(hSession, vecPayload.data(), 100, vecBig.data(), 200), 0u);
    EXPECT_TRUE(std::equal(vecPayload.begin(), vecPayload.end(), vecBig.begin()));
    // Index 100 is the first byte after the response; the copy stops at the response's length, not
    // at the buffer's.
    EXPECT_EQ(vecBig[100], 0xEE);
    comm.Disconnect(hSession);
}

TEST(SessionProtocolTest, OpenerOfAnExistingBlockUsesItsStoredSize)
{
    const std::string strName = UniqueTestName("Blk");
    OxShareMem *pFirst = nullptr;
    OxShareMem *pSecond = nullptr;
    EXPECT_NE(OxShareMemOpen(strName.c_str(), 0, &pFirst), 0u) << "size 0 only opens";
    ASSERT_EQ(OxShareMemOpen(strName.c_str(), 1000, &pFirst), 0u);
    // Asks for 5000 bytes but joins the block of 1000, which is why both sizes below are 1000.
    ASSERT_EQ(OxShareMemOpen(strName.c_str(), 5000, &pSecond), 0u);
    EXPECT_EQ(OxShareMemSize(pFirst), 1000u);
    EXPECT_EQ(OxShareMemSize(pSecond), 1000u);

    const u8 au1Data[4] = {1, 2, 3, 4};
    u8 au1Back[4] = {};
    // 996 + 4 = 1000, the last range that fits. Writing through one handle and reading through the
    // other shows that both map the same memory.
    ASSERT_EQ(OxShareMemWrite(pFirst, 996, au1Data, 4), 0u);
    ASSERT_EQ(OxShareMemRead(pSecond, 996, au1Back, 4), 0u);
    EXPECT_EQ(std::memcmp(au1Data, au1Back, 4), 0);

    // The offset is judged before the range: offset 1000 is outside even with length 0, while 997
    // + 4 = 1001 starts inside and runs past the end. In 32 bits 1 + 0xFFFFFFFF wraps to 0, so a
    // plain comparison of the sum with the size would let that row through.
    struct {
        u32 u4Offset, u4Len, u4Expected;
        const char *pszWhy;
    } aRows[] = {
        {1000, 0, TARN_E_OFFSET_OUTSIDE, "offset at the end"},
        {0xFFFFFFFF, 1, TARN_E_OFFSET_OUTSIDE, "offset far out"},
        {997, 4, TARN_E_PAST_END, "range past the end"},
        {1, 0xFFFFFFFF, TARN_E_PAST_END, "length that would wrap"},
        {0, 1000, 0, "whole area"},
    };
    // Holds 1000 bytes, enough for the one row that succeeds; the rows with larger lengths rely on
    // being refused before a byte is copied.
    std::vector<u8> vecBuf(1000);
    for (const auto &row : aRows) {
        EXPECT_EQ(OxShareMemRead(pFirst, row.u4Offset, vecBuf.data(), row.u4Len), row.u4Expected) << row.pszWhy;
        EXPECT_EQ(OxShareMemWrite(pFirst, row.u4Offset, vecBuf.data(), row.u4Len), row.u4Expected) << row.pszWhy;
    }
    EXPECT_EQ(OxShareMemRead(pFirst, 0, nullptr, 1), TARN_E_INVALID_ARG);
    EXPECT_EQ(OxShareMemWrite(nullptr, 0, au1Data, 1), TARN_E_INVALID_ARG);
    OxShareMemClose(pSecond);
    OxShareMemClose(pFirst);
}

TEST(SessionProtocolTest, EmptyOrUnterminatedSessionNameIsMalformed)
{
    COxShmCommunication comm;
    OxSessionRecord blkRecord{};
    std::vector<u8> vecParams = Params("");
    EXPECT_EQ(comm.GenerateRecord(vecParams.data(), &blkRecord, 0), TARN_E_MALFORMED);
    // Fills the name field to its last byte, leaving no room for a terminator.
    std::memset(vecParams.data() + OX_PARAMS_NAME_OFFSET, 'n', OX_PARAMS_NAME_CAPACITY);
    EXPECT_EQ(comm.GenerateRecord(vecParams.data(), &blkRecord, 0), TARN_E_MALFORMED);
    EXPECT_EQ(comm.GenerateRecord(nullptr, &blkRecord, 0), TARN_E_INVALID_ARG);
    OxSession hSession = nullptr;
    // With no server present a well-formed name would end in a timeout, so this code shows that
    // the parameters are checked before the wait.
    EXPECT_EQ(comm.Connect(vecParams.data(), 10, &hSession), TARN_E_MALFORMED);
}

TEST(SessionProtocolTest, ServerKilledDuringARequestEndsItWithinASecond)
{
    const std::string strName = UniqueTestName("Hung");
    CollectorProcess collector;
    ASSERT_TRUE(collector.Start(strName, TempFilePath("HungStore"), "--no-answer"));
    COxShmCommunication comm;
    OxSession hSession = nullptr;
    ASSERT_EQ(comm.Connect(Params(strName).data(), 1000, &hSession), 0u);

    std::vector<u8> vecPayload(61440, 0);
    // The worker stores the result first and the tick second, so a tick other than 0 means that
    // the result can be read.
    std::atomic<DWORD> u4EndTick{0};
    std::atomic<u32> u4Result{0};
    std::thread thrRequest([&] {
        u4Result = comm.Request(hSession, vecPayload.data(), 61440, nullptr, 0);
        u4EndTick = GetTickCount();
    });
    Sleep(700);
    EXPECT_EQ(u4EndTick.load(), 0u) << "a live server that does not answer keeps the request waiting";
    // Taken before the kill, so the measured time includes the kill itself and cannot come out too
    // short.
    DWORD u4KillTick = GetTickCount();
    collector.Kill();
    DWORD u4Deadline = GetTickCount() + 5000;
    // Polls up to a deadline instead of joining straight away, since a join on a request that
    // never ends would hang the whole test run.
    while (u4EndTick.load() == 0 && GetTickCount() < u4Deadline) {
        Sleep(10);
    }
    bool bEnded = u4EndTick.load() != 0;
    if (!bEnded) {
        ADD_FAILURE() << "the request still waits 5 s after the server died";
        thrRequest.detach();
        return;
    }
    thrRequest.join();
    EXPECT_LT(u4EndTick.load() - u4KillTick, 2000u) << "about a second, with slack for a slow machine";
    EXPECT_EQ(u4Result.load(), TARN_E_WAIT_FAILED) << "the caller learns the server never answered";
    comm.Disconnect(hSession);
}
