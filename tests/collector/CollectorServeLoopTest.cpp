// The collector's serve loop: lying requests, a stuck store, the liveness
// signal and a second server on the same session.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/CaseNames.h"
#include "FaultyStoreFiles.h"
#include "ServerThread.h"
#include "collector/CollectorCore.h"
#include "collector/ObjectOwner.h"
#include "collector/SessionClaim.h"
#include "messaging/OxNamedObjects.h"
#include "messaging/CollectorProcess.h"
#include "support/TestBounds.h"

namespace {

// Each test runs the real serve loop on a server thread over a store file of its own, and plays
// the client through a raw connection that can place any length, offset and payload in the shared
// block. The usual path is to open the store, start the server, connect, send batches, stop the
// server, and then compare its counters and the stored records with what was sent. The session
// name ties server, client and claim together, so a fresh one for each test keeps tests apart.
// Other tests start a rival server, read the claim that names the serving process, or block the
// store or the block's mutex to see how the loop copes. The size here is the whole shared area,
// 65792 bytes, from which the out-of-range cases are worked out.
constexpr u32 kAreaSize = 65536 + 256;

// A batch of u4Count records with lines u4Id * 100 + i, count field as given.
std::vector<u8> MakeBatch(u32 u4Id, u32 u4Count, u32 u4CountField)
{
    // The buffer starts as zeros and has the full batch length whatever the count, so only the
    // fields a case changes on purpose can make it dishonest. The caller must keep u4Count within
    // what a batch holds, as the copy below has no bound of its own.
    std::vector<u8> vec(LOG_BATCH_SIZE, 0);
    // The count field is written apart from the number of records really present, so a case can
    // claim 11 or 0x80000001 while three records are there.
    std::memcpy(vec.data(), &u4CountField, 4);
    for (u32 i = 0; i < u4Count; ++i) {
        BlkLogRecord blk;
        // Clearing the whole record also zeroes its tail and the bytes behind each text. A nonzero
        // tail byte is one of the lies that gets a batch refused, so leftover stack bytes would
        // spoil an honest batch.
        std::memset(&blk, 0, sizeof(blk));
        blk.m_u4Level = 2;
        std::strcpy(blk.m_szSource, ".\\util");
        blk.m_u4Line = u4Id * 100 + i;
        std::strcpy(blk.m_szMessage, "served record");
        std::memcpy(vec.data() + LOG_BATCH_RECORDS_OFFSET + i * LOG_RECORD_SIZE, &blk, sizeof(blk));
    }
    return vec;
}

BlkLogRecord *RecordIn(std::vector<u8> &vecBatch, u32 u4Index)
{
    // The pointer goes straight into the vector's bytes, so a change through it alters the batch
    // to be sent. It holds only until the vector is resized or destroyed.
    return reinterpret_cast<BlkLogRecord *>(vecBatch.data() + LOG_BATCH_RECORDS_OFFSET + u4Index * LOG_RECORD_SIZE);
}

// Lies inside the payload, which a check of length, offset and count alone can't catch. LIE_NONE
// marks the cases whose lie is in those three numbers.
enum Lie { LIE_NONE, LIE_SOURCE, LIE_MESSAGE, LIE_TAIL };

// One request with one thing wrong. The offsets are worked out to hit edges: 0 - LOG_BATCH_SIZE
// plus the length wraps to exactly 0 in 32 bits, so a check that only compares the sum with the
// area size would let it pass. kAreaSize - LOG_BATCH_SIZE + 4 ends just 4 bytes past the area.
struct LyingRequestCase {
    const char *pszWhy;
    u32 u4Len;
    u32 u4Offset;
    u32 u4CountField;
    Lie eLie;
};
TARN_PRINT_CASE_AS_WHY(LyingRequestCase)

const LyingRequestCase kLyingRequestCases[] = {
    {"length past every block", 0xFFFFFFFF, 256, 3, LIE_NONE},
    {"length a byte short", LOG_BATCH_SIZE - 1, 256, 3, LIE_NONE},
    {"length of the whole area", kAreaSize - 256, 256, 3, LIE_NONE},
    {"no payload", 0, 256, 3, LIE_NONE},
    {"offset past the block", LOG_BATCH_SIZE, 0xFFFFFF00, 3, LIE_NONE},
    {"offset that wraps with the length", LOG_BATCH_SIZE, 0u - LOG_BATCH_SIZE, 3, LIE_NONE},
    {"payload over the header", LOG_BATCH_SIZE, 0, 3, LIE_NONE},
    {"payload running past the end", LOG_BATCH_SIZE, kAreaSize - LOG_BATCH_SIZE + 4, 3, LIE_NONE},
    {"empty batch", LOG_BATCH_SIZE, 256, 0, LIE_NONE},
    {"eleven records", LOG_BATCH_SIZE, 256, 11, LIE_NONE},
    {"huge count", LOG_BATCH_SIZE, 256, 0x80000001, LIE_NONE},
    {"source name without its end", LOG_BATCH_SIZE, 256, 3, LIE_SOURCE},
    {"message without its end", LOG_BATCH_SIZE, 256, 3, LIE_MESSAGE},
    {"bytes in the zero tail", LOG_BATCH_SIZE, 256, 3, LIE_TAIL},
};

class LyingRequestTest : public ::testing::TestWithParam<LyingRequestCase> {
protected:
    void SetUp() override
    {
        m_strSession = UniqueTestName("Lie");
        m_strStore = TempFilePath("LieStore");
    }
    // Runs after the test body has returned and its local store object is gone, so the file is no
    // longer held by that object when it is deleted.
    void TearDown() override { DeleteFileA(m_strStore.c_str()); }
    std::string m_strSession;
    std::string m_strStore;
};

class CollectorServeLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strSession = UniqueTestName("Loop");
        m_strStore = TempFilePath("LoopStore");
    }
    void TearDown() override { DeleteFileA(m_strStore.c_str()); }
    std::string m_strSession;
    std::string m_strStore;
};

bool AnyReportHas(const std::vector<std::string> &vecReports, const std::string &strPart)
{
    for (const auto &str : vecReports) {
        if (str.find(strPart) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST_P(LyingRequestTest, IsAnsweredRefusedAndNeverStoredAndServingGoesOn)
{
    const LyingRequestCase &c = GetParam();
    CLogStore store(m_strStore, 0, false);
    ASSERT_TRUE(store.Open());
    CServerThread server(m_strSession, store);
    ASSERT_TRUE(server.Start());
    CRawClient client(m_strSession);
    ASSERT_EQ(client.Result(), 0u);

    std::vector<u8> vecLie = MakeBatch(1, 3, c.u4CountField);
    if (c.eLie == LIE_SOURCE) {
        // Filling the full capacity leaves no terminating zero. The three lies sit in records 1, 2
        // and 0, so a check that looked only at the first record would miss two of them.
        std::memset(RecordIn(vecLie, 1)->m_szSource, 'S', LOG_SOURCE_CAPACITY);
    } else if (c.eLie == LIE_MESSAGE) {
        std::memset(RecordIn(vecLie, 2)->m_szMessage, 'M', LOG_MESSAGE_CAPACITY);
    } else if (c.eLie == LIE_TAIL) {
        RecordIn(vecLie, 0)->m_au1Tail[LOG_TAIL_SIZE - 1] = 1;
    }
    EXPECT_TRUE(client.Send(c.u4Len, c.u4Offset, vecLie)) << "a refused request is answered too";
    EXPECT_TRUE(client.Send(LOG_BATCH_SIZE, 256, MakeBatch(2, 2, 2)));
    // Serving is ended before the counters and the store are read, so nothing can still change
    // them.
    EXPECT_EQ(server.Stop(), SERVE_OK);

    EXPECT_EQ(server.Stats().m_u8Refused, 1u);
    EXPECT_EQ(server.Stats().m_u8Batches, 1u);
    std::vector<BlkLogRecord> vecStored = ReadStore(m_strStore);
    ASSERT_EQ(vecStored.size(), 2u) << "only the honest batch";
    EXPECT_EQ(vecStored[0].m_u4Line, 200u);
    EXPECT_EQ(vecStored[1].m_u4Line, 201u);
}

INSTANTIATE_TEST_SUITE_P(Headers, LyingRequestTest, ::testing::ValuesIn(kLyingRequestCases), CaseNameFromWhy());

TEST_F(CollectorServeLoopTest, StuckStoreStopsTheLivenessSignalUntilTheLoopMovesAgain)
{
    CFaultyStoreFiles files;
    // Both events are manual-reset: once hRelease is set it stays set, so later writes of the
    // store pass without a new release.
    HANDLE hEntered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    files.BlockWrites(hEntered, hRelease);
    CLogStore store(m_strStore, 0, false, files);
    ASSERT_TRUE(store.Open());
    CServerThread server(m_strSession, store);
    ASSERT_TRUE(server.Start());
    CRawClient client(m_strSession);
    ASSERT_EQ(client.Result(), 0u);
    HANDLE hLiveness = client.Record().m_hConnected;

    // Clears a signal left from earlier, so the wait can only be met by one the loop gives from
    // now on.
    ResetEvent(hLiveness);
    EXPECT_EQ(WaitForSingleObject(hLiveness, kEventuallyMs), WAIT_OBJECT_0) << "an idle loop signals";
    // Posted without waiting for the answer, which can't come while the store is held.
    ASSERT_TRUE(client.Post(LOG_BATCH_SIZE, 256, MakeBatch(1, 1, 1)));
    ASSERT_EQ(WaitForSingleObject(hEntered, kEventuallyMs), WAIT_OBJECT_0) << "the loop reached the store";
    constexpr u32 kStallMs = 300;
    // Reset only after the loop is known to be inside the write. Done sooner, a signal given on
    // the way to the store would end the wait and look like life.
    ResetEvent(hLiveness);
    EXPECT_EQ(WaitForSingleObject(hLiveness, kStallMs), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a loop stuck in its store must not look alive";
    // A zero timeout just looks: the client must not be told its batch is done before the store
    // has taken it.
    EXPECT_FALSE(client.WaitAnswer(0));

    SetEvent(hRelease);
    EXPECT_TRUE(client.WaitAnswer(kEventuallyMs));
    EXPECT_EQ(WaitForSingleObject(hLiveness, kEventuallyMs), WAIT_OBJECT_0) << "signals again once it moves";
    EXPECT_EQ(server.Stop(), SERVE_OK);
    EXPECT_EQ(server.Stats().m_u8Batches, 1u);
    // The release comes only after the full 300 ms wait, so the gap the loop measures is at least
    // 300000 microseconds.
    EXPECT_GE(server.Stats().m_u8MaxGapUs, kStallMs * 1000ull) << "the stall shows in the longest gap";
    EXPECT_GE(server.Stats().m_u8LateSignals, 1u);
    CloseHandle(hEntered);
    CloseHandle(hRelease);
}

TEST_F(CollectorServeLoopTest, IdleLoopSignalsOftenAndMeasuresItsGaps)
{
    CLogStore store(m_strStore, 0, false);
    ASSERT_TRUE(store.Open());
    CServerThread server(m_strSession, store);
    // At the aimed 2 ms a run of 300 ms gives about 150 signals, so the bound of more than 10
    // below leaves ample room for a busy machine.
    ASSERT_TRUE(server.Start(300));
    ASSERT_TRUE(server.WaitEnded(10000)) << "ends after its duration";
    EXPECT_EQ(server.Stop(), SERVE_OK);
    // A generous bound: a signal every 2 ms is the aim; a loop that waited for
    // the system's default tick or a client's 500 ms would show far above it.
    EXPECT_GT(server.Stats().m_u8Signals, 10u);
    EXPECT_GT(server.Stats().m_u8MaxGapUs, 0u);
    EXPECT_LT(server.Stats().m_u8MaxGapUs, 100000u);
}

TEST_F(CollectorServeLoopTest, SecondServerRefusesAndNamesTheProcessThatServes)
{
    CLogStore store(m_strStore, 0, false);
    ASSERT_TRUE(store.Open());
    CServerThread first(m_strSession, store);
    ASSERT_TRUE(first.Start());

    const std::string strOtherStore = TempFilePath("SecondStore");
    CLogStore storeOther(strOtherStore, 0, false);
    ASSERT_TRUE(storeOther.Open());
    ServeConfig blkConfig;
    blkConfig.m_strSession = m_strSession;
    // Much longer than the 2000 ms allowed below, so a second server that served after all would
    // fail the time check.
    blkConfig.m_u4DurationMs = 5000;
    ServeStats blkStats;
    std::vector<std::string> vecReports;
    const DWORD u4Start = GetTickCount();
    // Called directly on the test's thread. Both servers live in one process, so the process named
    // in the report must be this one.
    EXPECT_EQ(ServeSession(blkConfig, storeOther, &blkStats,
                           [&vecReports](const std::string &str) { vecReports.push_back(str); }),
              SERVE_TAKEN);
    // The unsigned difference stays right if the tick count wraps in between: from 0xFFFFFFF0 to
    // 0x10 gives 32.
    EXPECT_LT(GetTickCount() - u4Start, 2000u) << "refuses at once, does not serve for its duration";
    EXPECT_TRUE(AnyReportHas(vecReports, "process " + std::to_string(GetCurrentProcessId())))
        << (vecReports.empty() ? std::string("no report") : vecReports[0]);

    // The first goes on alone: one batch is stored once.
    CRawClient client(m_strSession);
    ASSERT_EQ(client.Result(), 0u);
    EXPECT_TRUE(client.Send(LOG_BATCH_SIZE, 256, MakeBatch(1, 1, 1)));
    EXPECT_EQ(first.Stop(), SERVE_OK);
    EXPECT_EQ(ReadStore(m_strStore).size(), 1u);
    EXPECT_EQ(ReadStore(strOtherStore).size(), 0u);
    DeleteFileA(strOtherStore.c_str());
}

TEST_F(CollectorServeLoopTest, FindSessionCollectorNamesTheServingProcessAndItsStore)
{
    // Both outputs start with values that are not empty, to show that a failed lookup clears them
    // rather than leaving them alone.
    u32 u4Pid = 1;
    std::string strStore = "x";
    EXPECT_FALSE(FindSessionCollector(m_strSession, &u4Pid, &strStore)) << "nobody serves yet";
    EXPECT_EQ(u4Pid, 0u);
    EXPECT_TRUE(strStore.empty());
    CLogStore store(m_strStore, 0, false);
    ASSERT_TRUE(store.Open());
    {
        CServerThread server(m_strSession, store);
        ASSERT_TRUE(server.Start());
        EXPECT_TRUE(FindSessionCollector(m_strSession, &u4Pid, &strStore));
        EXPECT_EQ(u4Pid, GetCurrentProcessId());
        EXPECT_EQ(strStore, "C:\\collector\\test-store.dat");
        EXPECT_TRUE(FindSessionCollector(m_strSession, &u4Pid)) << "a probe leaves the claim as it was";
        EXPECT_EQ(server.Stop(), SERVE_OK);
    }
    EXPECT_FALSE(FindSessionCollector(m_strSession, &u4Pid, &strStore)) << "released when serving ends";
    CServerThread again(m_strSession, store);
    EXPECT_TRUE(again.Start()) << "a later collector takes the session";
    EXPECT_EQ(again.Stop(), SERVE_OK);
}

TEST_F(CollectorServeLoopTest, ServerThatIsNotACollectorKeepsACollectorFromStarting)
{
    // Holds the session without a collector's claim, so the collector has to notice the session
    // itself is taken.
    TestSessionServer other(m_strSession);
    ASSERT_EQ(other.Result(), 0u);
    CLogStore store(m_strStore, 0, false);
    ASSERT_TRUE(store.Open());
    CServerThread server(m_strSession, store);
    EXPECT_FALSE(server.Start());
    EXPECT_EQ(server.Stop(), SERVE_TAKEN);
    EXPECT_TRUE(AnyReportHas(server.Reports(), "another server"));
    u32 u4Pid = 0;
    EXPECT_FALSE(FindSessionCollector(m_strSession, &u4Pid)) << "the refused collector holds no claim";
}

TEST_F(CollectorServeLoopTest, BlockMadeTooSmallForABatchIsReportedNotServed)
{
    // The client must come before the server: a named mapping keeps the size its first creator
    // gave it, and the server then finds that block.
    CRawClient client(m_strSession, 1024); // a client made the block first, with its own size
    ASSERT_EQ(client.Result(), 0u);
    CLogStore store(m_strStore, 0, false);
    ASSERT_TRUE(store.Open());
    CServerThread server(m_strSession, store);
    EXPECT_FALSE(server.Start());
    EXPECT_EQ(server.Stop(), SERVE_FAILED);
    EXPECT_TRUE(AnyReportHas(server.Reports(), "too few for a batch"));
}

TEST_F(CollectorServeLoopTest, ClientThatKeepsTheBlockLockedCostsItsRequestNotTheLoop)
{
    CLogStore store(m_strStore, 0, false);
    ASSERT_TRUE(store.Open());
    CServerThread server(m_strSession, store);
    ASSERT_TRUE(server.Start());
    CRawClient client(m_strSession);
    ASSERT_EQ(client.Result(), 0u);
    EXPECT_TRUE(client.Send(LOG_BATCH_SIZE, 256, MakeBatch(1, 1, 1)));
    // Another thread of the client's side holds the block's mutex and never lets go.
    HANDLE hHeld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hLetGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hMutex = client.Record().m_pShm->m_hMutex;
    // A Windows mutex belongs to the thread that took it, so the same thread has to release it.
    // The 10000 ms limit outlasts the 5000 ms wait for the answer, which keeps the mutex held for
    // all of that wait.
    std::thread holder([&] {
        WaitForSingleObject(hMutex, 5000);
        SetEvent(hHeld);
        WaitForSingleObject(hLetGo, 10000);
        ReleaseMutex(hMutex);
    });
    ASSERT_EQ(WaitForSingleObject(hHeld, kEventuallyMs), WAIT_OBJECT_0);
    // The request is raised by its event alone because the block can't be locked now. The response
    // is reset first, so an old answer doesn't count as this one.
    ResetEvent(client.Record().m_hResponse);
    SetEvent(client.Record().m_hRequest);
    EXPECT_TRUE(client.WaitAnswer(5000)) << "answered after a bounded wait for the block";
    SetEvent(hLetGo);
    holder.join();
    EXPECT_TRUE(client.Send(LOG_BATCH_SIZE, 256, MakeBatch(2, 1, 1)));
    EXPECT_EQ(server.Stop(), SERVE_OK);
    EXPECT_EQ(server.Stats().m_u8Refused, 1u);
    std::vector<BlkLogRecord> vecStored = ReadStore(m_strStore);
    // One record each from the batches before and after the lock; the request made in between
    // added none.
    ASSERT_EQ(vecStored.size(), 2u);
    CloseHandle(hHeld);
    CloseHandle(hLetGo);
}

// The claim record names the store that tools read the driver's codes from:
// it is this user's, and every other user may read it but not write it.
TEST_F(CollectorServeLoopTest, ClaimRecordIsItsUsersAndOthersMayOnlyReadIt)
{
    CLogStore store(m_strStore, 0, false);
    ASSERT_TRUE(store.Open());
    CServerThread server(m_strSession, store);
    ASSERT_TRUE(server.Start());
    CollectorClaimInfo info;
    ReadSessionClaim(m_strSession, &info);
    ASSERT_TRUE(info.m_bRecord);
    EXPECT_EQ(info.m_u4Owner, OWNER_TRUSTED);
    EXPECT_EQ(info.m_strOwner, CurrentUserSidText()) << "owned by the user itself, not a group";

    char szName[OX_OBJECT_NAME_MAX + 1];
    ASSERT_TRUE(CollectorClaimRecordName(m_strSession, szName, sizeof(szName)));
    // READ_CONTROL is needed to read the DACL; mapping access alone doesn't allow that.
    HANDLE hRecord = OpenFileMappingA(FILE_MAP_READ | READ_CONTROL, FALSE, szName);
    ASSERT_NE(hRecord, nullptr);
    // Points into the descriptor returned in pSd, so it is never freed by itself and must not be
    // used after pSd is.
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    ASSERT_EQ(GetSecurityInfo(hRecord, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl, nullptr,
                              &pSd),
              static_cast<DWORD>(ERROR_SUCCESS));
    // A null DACL grants everyone full access, unlike an empty one, which grants nothing.
    ASSERT_NE(pDacl, nullptr) << "a DACL, not access for everyone";
    const DWORD u4Writes = GENERIC_ALL | GENERIC_WRITE | FILE_MAP_WRITE | WRITE_DAC | WRITE_OWNER | DELETE;
    u32 u4Others = 0;
    for (DWORD i = 0; i < pDacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE *pAce = nullptr;
        ASSERT_TRUE(GetAce(pDacl, i, reinterpret_cast<void **>(&pAce)));
        // Only entries that allow access can give a right to write, so the others are passed over.
        if (pAce->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;
        }
        LPSTR pszSid = nullptr;
        ConvertSidToStringSidA(&pAce->SidStart, &pszSid);
        // A SID that can't be turned into text becomes "?", which counts as another user and so is
        // still checked.
        const std::string strSid = pszSid != nullptr ? pszSid : "?";
        LocalFree(pszSid);
        if (strSid == CurrentUserSidText()) {
            continue;
        }
        ++u4Others;
        // A single bit shared with the write rights is enough to fail, whether it comes from a
        // generic, mapping or ownership right.
        EXPECT_EQ(pAce->Mask & u4Writes, 0u) << strSid << " may write: " << std::hex << pAce->Mask;
    }
    // Without this the loop could pass by finding no other user at all.
    EXPECT_GT(u4Others, 0u) << "others may read it (a second collector names the process that serves)";
    LocalFree(pSd);
    CloseHandle(hRecord);
    EXPECT_EQ(server.Stop(), SERVE_OK);
}
