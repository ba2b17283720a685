// A request never waits longer than its bound on a server that is alive but
// does not answer, or on a mutex another party keeps; an answer that comes
// late never gets a payload taken twice; the server's response header is
// bounded like any outside input.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "messaging/CollectorProcess.h"
#include "messaging/ScriptedSessionServer.h"
#include "support/CaseNames.h"
#include "tarn/ResultCodes.h"
#include "support/TestBounds.h"

namespace {

using Mode = ScriptedSessionServer::Mode;

std::vector<u8> Pattern(u32 u4Len, u8 u1Seed)
{
    std::vector<u8> vec(u4Len);
    for (u32 i = 0; i < u4Len; ++i) {
        vec[i] = static_cast<u8>(i * 7 + u1Seed);
    }
    return vec;
}

class Session {
public:
    explicit Session(const char *pszTag, Mode eMode) : m_strName(UniqueTestName(pszTag)), m_server(m_strName, eMode) {}
    bool Connect()
    {
        u8 au1Params[OX_PARAMS_SIZE];
        OxFillSessionParams(au1Params, m_strName.c_str(), 65536);
        return m_server.Result() == 0 && m_comm.Connect(au1Params, 1000, &m_hSession) == 0;
    }
    ~Session() { m_comm.Disconnect(m_hSession); }

    // The request's result and how long it took.
    u32 Request(const std::vector<u8> &vecPayload, DWORD *pu4Took, u8 *pu1Response = nullptr, u32 u4Capacity = 0)
    {
        const DWORD u4Start = GetTickCount();
        u32 u4Result = m_comm.Request(m_hSession, vecPayload.data(), static_cast<u32>(vecPayload.size()), pu1Response,
                                      u4Capacity);
        *pu4Took = GetTickCount() - u4Start;
        return u4Result;
    }

    std::string m_strName;
    ScriptedSessionServer m_server;
    COxShmCommunication m_comm;
    OxSession m_hSession = nullptr;
};

// A bounded wait on a live, silent server: the bound, give or take a period
// of the liveness check.
constexpr DWORD kBoundMin = OX_REQUEST_TIMEOUT_MS - 100;
constexpr DWORD kBoundMax = OX_REQUEST_TIMEOUT_MS + 1000;

struct SilentRow {
    Mode eMode;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(SilentRow)

class SilentServerTest : public ::testing::TestWithParam<SilentRow> {};

} // namespace

TEST_P(SilentServerTest, RequestTimesOutAndTheLateAnswerTakesEachPayloadOnce)
{
    Session s("Silent", GetParam().eMode);
    ASSERT_TRUE(s.Connect());
    const std::vector<u8> vecFirst = Pattern(61440, 1);
    const std::vector<u8> vecSecond = Pattern(61440, 2);
    const std::vector<u8> vecThird = Pattern(61440, 3);

    DWORD u4Took = 0;
    EXPECT_EQ(s.Request(vecFirst, &u4Took), TARN_E_WAIT_FAILED);
    EXPECT_GE(u4Took, kBoundMin);
    EXPECT_LE(u4Took, kBoundMax);

    // The server may still read the first payload: the next request must not
    // write over it, and fails within the same bound.
    EXPECT_EQ(s.Request(vecSecond, &u4Took), TARN_E_WAIT_FAILED);
    EXPECT_LE(u4Took, kBoundMax);
    EXPECT_EQ(s.m_server.Area(OX_HEADER_SIZE, 61440), vecFirst) << "the unanswered payload was overwritten";

    // It comes free and answers what it holds (or takes it now); the next
    // request then goes through.
    s.m_server.SetMode(Mode::Answer);
    EXPECT_EQ(s.Request(vecThird, &u4Took), 0u);
    EXPECT_LE(u4Took, kBoundMax);

    auto vecRequests = s.m_server.Requests();
    ASSERT_EQ(vecRequests.size(), 2u) << "the first late and the third, each once; never the second";
    EXPECT_EQ(vecRequests[0].m_vecPayload, vecFirst);
    EXPECT_EQ(vecRequests[1].m_vecPayload, vecThird);

    // And the session works as before.
    EXPECT_EQ(s.Request(vecSecond, &u4Took), 0u);
    EXPECT_EQ(s.m_server.RequestCount(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Silent, SilentServerTest,
                         ::testing::Values(SilentRow{Mode::Wedged, "takes_the_request_never_answers"},
                                           SilentRow{Mode::Stalled, "never_takes_the_request"}),
                         CaseNameFromWhy());

namespace {

struct GoneRow {
    bool bGapSeen; // a request ran while no server signalled
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(GoneRow)

class ServerGoneTest : public ::testing::TestWithParam<GoneRow> {};

} // namespace

TEST_P(ServerGoneTest, AServerThatWentAwayHoldingARequestDoesNotKeepTheBlockForGood)
{
    const std::string strName = UniqueTestName("Gone");
    auto pServer = std::make_unique<ScriptedSessionServer>(strName, Mode::Wedged);
    ASSERT_EQ(pServer->Result(), 0u);
    COxShmCommunication comm;
    OxSession hSession = nullptr;
    u8 au1Params[OX_PARAMS_SIZE];
    OxFillSessionParams(au1Params, strName.c_str(), 65536);
    ASSERT_EQ(comm.Connect(au1Params, 1000, &hSession), 0u);
    const std::vector<u8> vecFirst = Pattern(61440, 1);
    EXPECT_EQ(comm.Request(hSession, vecFirst.data(), 61440, nullptr, 0), TARN_E_WAIT_FAILED);
    const DWORD u4Unanswered = GetTickCount();

    // It ends holding the request; another server takes its place on the
    // same objects, which this session keeps open.
    pServer.reset();
    const std::vector<u8> vecSecond = Pattern(61440, 2);
    if (GetParam().bGapSeen) {
        EXPECT_EQ(comm.Request(hSession, vecSecond.data(), 61440, nullptr, 0), TARN_E_WAIT_FAILED);
    }
    ScriptedSessionServer next(strName, Mode::Answer);
    ASSERT_EQ(next.Result(), 0u);
    if (!GetParam().bGapSeen) {
        // The new server is alive and will never answer the old request:
        // the block stays held until the expiry, then it is written again.
        EXPECT_EQ(comm.Request(hSession, vecSecond.data(), 61440, nullptr, 0), TARN_E_WAIT_FAILED);
        while (GetTickCount() - u4Unanswered < OX_ANSWER_EXPIRY_MS + 100) {
            Sleep(50);
        }
    }
    const std::vector<u8> vecThird = Pattern(61440, 3);
    EXPECT_EQ(comm.Request(hSession, vecThird.data(), 61440, nullptr, 0), 0u)
        << "the gone server's request must not keep the block";
    auto vecRequests = next.Requests();
    ASSERT_EQ(vecRequests.size(), 1u);
    EXPECT_EQ(vecRequests[0].m_vecPayload, vecThird);
    comm.Disconnect(hSession);
}

INSTANTIATE_TEST_SUITE_P(Gone, ServerGoneTest,
                         ::testing::Values(GoneRow{true, "a_request_saw_no_server"},
                                           GoneRow{false, "replaced_before_any_request_saw_the_gap"}),
                         CaseNameFromWhy());

namespace {

struct MutexRow {
    bool bShmMutex;  // the block's mutex, else the communication mutex
    bool bAbandoned; // the holder ended without releasing it
    u32 u4Expected;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(MutexRow)

class HeldMutexTest : public ::testing::TestWithParam<MutexRow> {};

} // namespace

TEST_P(HeldMutexTest, RequestWaitsForAMutexAtMostItsBound)
{
    const MutexRow &row = GetParam();
    Session s("Held", Mode::Answer);
    ASSERT_TRUE(s.Connect());
    HANDLE hMutex = row.bShmMutex ? s.m_server.Record().m_pShm->m_hMutex : s.m_server.Record().m_hCommMutex;

    // Another party takes the mutex (a thread stands in for another process).
    HANDLE hTaken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread thrHolder([&] {
        WaitForSingleObject(hMutex, INFINITE);
        SetEvent(hTaken);
        if (!row.bAbandoned) {
            WaitForSingleObject(hRelease, 20000);
            ReleaseMutex(hMutex);
        }
    });
    ASSERT_EQ(WaitForSingleObject(hTaken, kEventuallyMs), WAIT_OBJECT_0);
    if (row.bAbandoned) {
        thrHolder.join();
    }

    DWORD u4Took = 0;
    EXPECT_EQ(s.Request(Pattern(100, 9), &u4Took), row.u4Expected);
    EXPECT_LE(u4Took, kBoundMax);
    if (row.u4Expected != 0) {
        EXPECT_GE(u4Took, kBoundMin);
        EXPECT_EQ(s.m_server.RequestCount(), 0u);
    } else {
        EXPECT_EQ(s.m_server.RequestCount(), 1u);
    }
    SetEvent(hRelease);
    if (thrHolder.joinable()) {
        thrHolder.join();
    }
    CloseHandle(hTaken);
    CloseHandle(hRelease);
}

INSTANTIATE_TEST_SUITE_P(
    Mutexes, HeldMutexTest,
    ::testing::Values(MutexRow{false, false, TARN_E_WAIT_FAILED, "communication_mutex_kept"},
                      MutexRow{true, false, TARN_E_WAIT_FAILED, "block_mutex_kept"},
                      MutexRow{false, true, 0u, "communication_mutex_abandoned_counts_as_taken"},
                      MutexRow{true, true, 0u, "block_mutex_abandoned_counts_as_taken"}),
    CaseNameFromWhy());

namespace {

struct ResponseRow {
    u32 u4Len;
    u32 u4Offset;
    bool bRead;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(ResponseRow)

constexpr u32 kResponseCapacity = 64;

class ResponseHeaderTest : public ::testing::TestWithParam<ResponseRow> {};

} // namespace

TEST_P(ResponseHeaderTest, ResponseIsReadOnlyInsideTheAreaAndTheBuffer)
{
    const ResponseRow &row = GetParam();
    Session s("Resp", Mode::Answer);
    ASSERT_TRUE(s.Connect());
    const std::vector<u8> vecAnswer = Pattern(row.u4Len, 0x40);
    s.m_server.SetResponse(row.u4Len, row.u4Offset, vecAnswer);

    std::vector<u8> vecOut(kResponseCapacity + 16, 0xEE);
    DWORD u4Took = 0;
    EXPECT_EQ(s.Request(Pattern(100, 5), &u4Took, vecOut.data(), kResponseCapacity), 0u) << "it was answered";
    if (row.bRead) {
        EXPECT_TRUE(std::equal(vecAnswer.begin(), vecAnswer.end(), vecOut.begin()));
        EXPECT_EQ(vecOut[row.u4Len], 0xEE);
    } else {
        EXPECT_EQ(vecOut, std::vector<u8>(vecOut.size(), 0xEE)) << "nothing may be read";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ResponseHeaderTest,
    ::testing::Values(ResponseRow{16, 1000, true, "inside_the_area"},
                      ResponseRow{16, 65792 - 16, true, "last_bytes_of_the_area"},
                      ResponseRow{16, 65792, false, "offset_at_the_end_of_the_area"},
                      ResponseRow{16, 65792 - 15, false, "range_one_past_the_end"},
                      ResponseRow{16, 0xFFFFFFF8u, false, "offset_that_would_wrap"},
                      ResponseRow{kResponseCapacity + 1, 1000, false, "longer_than_the_buffer"}),
    CaseNameFromWhy());

namespace {

// Stands in for another process that makes the block between our failed
// open and our create, with a size of its own.
u32 g_u4RivalSize = 0;
HANDLE g_hRivalMapping = nullptr;

void MakeRivalBlock(const char *pszFullName)
{
    g_hRivalMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, pszFullName);
    if (u8 *pu1 = static_cast<u8 *>(MapViewOfFile(g_hRivalMapping, FILE_MAP_WRITE, 0, 0, 4096))) {
        std::memset(pu1, 0xAB, 4096);
        std::memcpy(pu1, &g_u4RivalSize, 4);
        UnmapViewOfFile(pu1);
    }
}

struct RivalRow {
    u32 u4StoredSize;
    u32 u4Expected;
    u32 u4AreaSize;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(RivalRow)

class RivalBlockTest : public ::testing::TestWithParam<RivalRow> {};

} // namespace

TEST_P(RivalBlockTest, BlockMadeByAnotherInTheWindowIsOpenedNotZeroed)
{
    const RivalRow &row = GetParam();
    g_u4RivalSize = row.u4StoredSize;
    OxSetShareMemCreateHookForTest(&MakeRivalBlock);
    OxShareMem *pShm = nullptr;
    const u32 u4Result = OxShareMemOpen(UniqueTestName("Rival").c_str(), 65792, &pShm);
    OxSetShareMemCreateHookForTest(nullptr);
    ASSERT_NE(g_hRivalMapping, nullptr);
    EXPECT_EQ(u4Result, row.u4Expected);
    if (u4Result == 0) {
        EXPECT_EQ(OxShareMemSize(pShm), row.u4AreaSize) << "the size its maker stored";
        u8 u1 = 0;
        ASSERT_EQ(OxShareMemRead(pShm, 100, &u1, 1), 0u);
        EXPECT_EQ(u1, 0xAB) << "the maker's content is kept, not zeroed";
        OxShareMemClose(pShm);
    }
    CloseHandle(g_hRivalMapping);
    g_hRivalMapping = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Rivals, RivalBlockTest,
                         ::testing::Values(RivalRow{4096, 0u, 4092, "its_size_fits_its_view"},
                                           RivalRow{65796, TARN_E_MALFORMED, 0, "its_size_is_past_its_view"},
                                           RivalRow{0, TARN_E_MALFORMED, 0, "no_size_stored"}),
                         CaseNameFromWhy());
