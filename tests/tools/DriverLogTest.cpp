// tarnctl's reading of the driver's log: which collector a run trusts (its
// claim record and its store must be this user's), and the lifetime of the
// collector a run starts or joins. Each case on a session of its own.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DriverLog.h"
#include "HandMadeClaim.h"
#include "collector/LogStore.h"
#include "collector/ObjectOwner.h"
#include "collector/ServerThread.h"
#include "collector/SessionClaim.h"
#include "messaging/CollectorProcess.h"
#include "messaging/OxNamedObjects.h"
#include "support/CaseNames.h"
#include "support/TestBounds.h"
#include "support/UnixProcess.h"

namespace {

// A leave record of this process, as the driver would log it.
void AppendLeaveRecord(const std::string &strStore, const char *pszMessage)
{
    BlkLogRecord blk;
    std::memset(&blk, 0, sizeof(blk));
    blk.m_u4Level = 1;
    std::strcpy(blk.m_szSource, ".\\TarnVorel");
    blk.m_u4ProcessId = GetCurrentProcessId();
    blk.m_u4ThreadId = GetCurrentThreadId();
    std::strcpy(blk.m_szMessage, pszMessage);
    if (FILE *pFile = std::fopen(strStore.c_str(), "ab")) {
        std::fwrite(&blk, sizeof(blk), 1, pFile);
        std::fclose(pFile);
    }
}

void MakeEmptyFile(const std::string &strPath)
{
    if (FILE *pFile = std::fopen(strPath.c_str(), "wb")) {
        std::fclose(pFile);
    }
}

// Gives the file to another Unix user; false (and the reason) where this
// machine does not let the tests do that.
bool GiveAway(const std::string &strPath, std::string &strWhyNot)
{
    if (!StartGivingFileToAnotherUnixUser(strPath)) {
        strWhyNot = "no Unix path for " + strPath + " (not under Wine?)";
        return false;
    }
    const DWORD u4Start = GetTickCount();
    while (GetTickCount() - u4Start < kEventuallyMs) {
        if (FileOwner(strPath) == OWNER_OTHER) {
            return true;
        }
        if (GetFileAttributesA((strPath + ".chown-failed").c_str()) != INVALID_FILE_ATTRIBUTES) {
            DeleteFileA((strPath + ".chown-failed").c_str());
            strWhyNot = "giving a file to another Unix user needs root";
            return false;
        }
        Sleep(20);
    }
    strWhyNot = "the file's owner did not change";
    return false;
}

enum ClaimKind { CLAIM_REAL_COLLECTOR, CLAIM_OTHER_USERS_RECORD, CLAIM_RECORD_WITHOUT_OWNER };

struct TrustCase {
    const char *pszWhy;
    ClaimKind eClaim;
    bool bStoreOfAnotherUser;
    bool bTrusted;
    const char *pszNote; // in the note of an untrusted run
};
TARN_PRINT_CASE_AS_WHY(TrustCase)

// Wine reports the owner a program gave a kernel object, none for one made
// without a security descriptor, and for a file the owner of its Unix file:
// this user for the prefix's own Unix user, S-1-5-7 (anonymous) otherwise.
const TrustCase kTrustCases[] = {
    {"collector of this user", CLAIM_REAL_COLLECTOR, false, true, ""},
    {"claim record of another user", CLAIM_OTHER_USERS_RECORD, false, false,
     "its claim record has another user (S-1-5-21-1-2-3-1001)"},
    {"claim record without an owner", CLAIM_RECORD_WITHOUT_OWNER, false, false, "its claim record has no owner"},
    {"store of another user", CLAIM_REAL_COLLECTOR, true, false, "which has another user (S-1-5-7)"},
};

class DriverLogTrustTest : public ::testing::TestWithParam<TrustCase> {};

} // namespace

// A run believes the records of a store only when the claim that names it
// and the store itself are this user's; otherwise it runs without detailed
// codes and says why. The planted record carries this process's id, as
// anyone who can write the store could make it.
TEST_P(DriverLogTrustTest, BelievesTheStoreOnlyWhenClaimAndStoreAreThisUsers)
{
    const TrustCase &c = GetParam();
    const std::string strSession = UniqueTestName("Trust");
    const std::string strStore = TempFilePath("TrustStore");
    MakeEmptyFile(strStore);
    if (c.bStoreOfAnotherUser) {
        std::string strWhyNot;
        if (!GiveAway(strStore, strWhyNot)) {
            DeleteFileA(strStore.c_str());
            GTEST_SKIP() << strWhyNot;
        }
    }
    CLogStore store(TempFilePath("TrustServed"), 0, false);
    ASSERT_TRUE(store.Open());
    CServerThread server(strSession, store);
    server.Config().m_strStore = strStore;
    std::unique_ptr<CHandMadeClaim> pClaim;
    if (c.eClaim == CLAIM_REAL_COLLECTOR) {
        ASSERT_TRUE(server.Start());
    } else {
        pClaim.reset(new CHandMadeClaim(strSession,
                                        c.eClaim == CLAIM_OTHER_USERS_RECORD ? "O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)"
                                                                             : nullptr,
                                        strStore));
        ASSERT_TRUE(pClaim->Made());
    }

    {
        DriverLog log;
        const DriverLog::Mode eMode = log.Start(strSession.c_str());
        AppendLeaveRecord(strStore, "Vorel Finish leave");
        const LeaveRecord leave = log.AwaitLeave("Finish", 0, c.bTrusted ? kEventuallyMs : 0);
        if (c.bTrusted) {
            EXPECT_EQ(eMode, DriverLog::Mode::Attached);
            EXPECT_EQ(log.StorePath(), strStore);
            EXPECT_EQ(log.Note(), "") << "joined the collector's users";
            EXPECT_TRUE(leave.bFound);
        } else {
            EXPECT_EQ(eMode, DriverLog::Mode::None);
            EXPECT_EQ(log.StorePath(), "") << "the store is not read";
            EXPECT_NE(log.Note().find(c.pszNote), std::string::npos) << log.Note();
            EXPECT_FALSE(leave.bFound) << "a record in a store that is not trusted is not believed";
        }
        log.Stop();
    }
    server.Stop();
    DeleteFileA(strStore.c_str());
}

INSTANTIATE_TEST_SUITE_P(Claims, DriverLogTrustTest, ::testing::ValuesIn(kTrustCases), CaseNameFromWhy());

// The store is opened anew for each read (it rotates): a file that another
// user owns by then is not read either, and the run says why.
TEST(DriverLogTest, StoreThatChangesHandsDuringTheRunIsReadNoMore)
{
    const std::string strSession = UniqueTestName("Swap");
    const std::string strStore = TempFilePath("SwapStore");
    MakeEmptyFile(strStore);
    CLogStore store(TempFilePath("SwapServed"), 0, false);
    ASSERT_TRUE(store.Open());
    CServerThread server(strSession, store);
    server.Config().m_strStore = strStore;
    ASSERT_TRUE(server.Start());
    DriverLog log;
    ASSERT_EQ(log.Start(strSession.c_str()), DriverLog::Mode::Attached);
    std::string strWhyNot;
    if (!GiveAway(strStore, strWhyNot)) {
        log.Stop();
        server.Stop();
        DeleteFileA(strStore.c_str());
        GTEST_SKIP() << strWhyNot;
    }
    log.Expect({0, "Finish", "Finish", log.TakeCallNumber("Finish"), {}});
    AppendLeaveRecord(strStore, "Vorel Finish leave");
    EXPECT_FALSE(log.AwaitLeave("Finish", 0, 0).bFound);
    EXPECT_NE(log.LossReason().find("now has another user (S-1-5-7)"), std::string::npos) << log.LossReason();
    const std::vector<LeaveConfirmation> vecDone = log.Confirm(0);
    ASSERT_EQ(vecDone.size(), 1u);
    EXPECT_NE(vecDone[0].strProblem.find("no leave record of it in the driver's log: the store " + strStore +
                                         " now has another user (S-1-5-7)"),
              std::string::npos)
        << vecDone[0].strProblem;
    log.Stop();
    server.Stop();
    DeleteFileA(strStore.c_str());
}

// The collector a run starts serves while that run or one that joined it
// runs: two runs that overlap share it, and the last to end ends it.
TEST(DriverLogTest, CollectorStartedByOneRunServesUntilTheLastRunThatJoinedItEnds)
{
    const std::string strSession = UniqueTestName("Share");
    DriverLog first;
    ASSERT_EQ(first.Start(strSession.c_str()), DriverLog::Mode::Started) << first.Note();
    EXPECT_EQ(first.Note(), "");
    CollectorClaimInfo info;
    ReadSessionClaim(strSession, &info);
    ASSERT_TRUE(info.m_bServed && info.m_bRecord);
    EXPECT_NE(info.m_lFlags & CLAIM_FLAG_WHILE_USED, 0);
    const u32 u4Collector = info.m_u4ProcessId;

    DriverLog second;
    ASSERT_EQ(second.Start(strSession.c_str()), DriverLog::Mode::Attached) << second.Note();
    EXPECT_EQ(second.Note(), "") << "joined";
    EXPECT_EQ(second.StorePath(), first.StorePath());

    first.Stop();
    ReadSessionClaim(strSession, &info);
    EXPECT_TRUE(info.m_bServed) << "the second run still uses it";
    EXPECT_EQ(info.m_u4ProcessId, u4Collector);

    second.Stop();
    ReadSessionClaim(strSession, &info);
    EXPECT_FALSE(info.m_bServed) << "ended with the last run, before that run's Stop returned";
}

// A collector that ends under a run: the run learns it at once instead of
// waiting out each record's bound, and can say why its records are missing.
TEST(DriverLogTest, CollectorThatEndsUnderTheRunIsNamedAsTheReasonForMissingRecords)
{
    const std::string strSession = UniqueTestName("Gone");
    const std::string strStore = TempFilePath("GoneStore");
    CollectorProcess collector;
    ASSERT_TRUE(collector.Start(strSession, strStore));
    DriverLog log;
    ASSERT_EQ(log.Start(strSession.c_str()), DriverLog::Mode::Attached) << log.Note();
    EXPECT_EQ(log.LossReason(), "");
    ASSERT_TRUE(collector.Stop());
    const DWORD u4Start = GetTickCount();
    EXPECT_FALSE(log.AwaitLeave("Finish", 0, kEventuallyMs).bFound);
    EXPECT_LT(GetTickCount() - u4Start, kEventuallyMs) << "did not wait out the bound";
    EXPECT_NE(log.LossReason().find(") ended during the run"), std::string::npos) << log.LossReason();
    // The end-of-run confirmation gives the same reason, without its wait either.
    log.Expect({0, "Initialize", "Initialize", log.TakeCallNumber("Initialize"), {{"u4Result", 0}}});
    const std::vector<LeaveConfirmation> vecDone = log.Confirm(kEventuallyMs);
    EXPECT_LT(GetTickCount() - u4Start, kEventuallyMs) << "did not wait out the bound";
    ASSERT_EQ(vecDone.size(), 1u);
    EXPECT_NE(vecDone[0].strProblem.find("no leave record of it in the driver's log: the log collector (process "),
              std::string::npos)
        << vecDone[0].strProblem;
    EXPECT_NE(vecDone[0].strProblem.find(") ended during the run"), std::string::npos) << vecDone[0].strProblem;
    log.Stop();
    DeleteFileA(strStore.c_str());
}
