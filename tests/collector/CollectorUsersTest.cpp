// The tools that use a collector: the collector's side (CCollectorUsers)
// and the tool's (JoinCollector, LeaveCollector) over one claim record in
// this process's memory, with real processes as users.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "collector/CollectorUsers.h"
#include "support/CaseNames.h"
#include "support/TestBounds.h"

namespace {

struct ClaimInMemory {
    BlkCollectorClaim blk;
    ClaimInMemory()
    {
        std::memset(&blk, 0, sizeof(blk));
        blk.m_u4Magic = COLLECTOR_CLAIM_MAGIC;
        blk.m_u4ProcessId = GetCurrentProcessId();
    }
    bool HasUser(u32 u4Pid) const
    {
        for (u32 i = 0; i < COLLECTOR_MAX_USERS; ++i) {
            if (blk.m_alUsers[i] == static_cast<LONG>(u4Pid)) {
                return true;
            }
        }
        return false;
    }
    u32 UsedSlots() const
    {
        u32 u4Count = 0;
        for (u32 i = 0; i < COLLECTOR_MAX_USERS; ++i) {
            u4Count += blk.m_alUsers[i] != 0 || blk.m_alWatched[i] != 0 ? 1 : 0;
        }
        return u4Count;
    }
};

// Polls as the serve loop does until bDone or the bound; the last Poll's result.
template <typename Done>
bool PollUntil(CCollectorUsers &users, bool bWhileUsed, Done bDone)
{
    const DWORD u4Start = GetTickCount();
    bool bServing = true;
    while (!bDone() && GetTickCount() - u4Start < kEventuallyMs) {
        bServing = users.Poll(bWhileUsed);
        Sleep(COLLECTOR_USERS_POLL_MS);
    }
    return bServing;
}

} // namespace

TEST(CollectorUsersTest, CollectorThatServesWhileUsedEndsWhenItsOwnerIsKilled)
{
    CLongChild owner;
    ASSERT_TRUE(owner.Started());
    ClaimInMemory claim;
    CCollectorUsers users(&claim.blk);
    ASSERT_TRUE(users.AddOwner(owner.Pid()));
    EXPECT_EQ(claim.blk.m_alWatched[0], static_cast<LONG>(owner.Pid())) << "the owner is watched from the start";
    EXPECT_TRUE(users.Poll(true));
    EXPECT_EQ(users.Count(), 1u);

    owner.Kill();
    EXPECT_FALSE(users.Poll(true)) << "no tool left: the collector ends";
    EXPECT_NE(claim.blk.m_lFlags & CLAIM_FLAG_CLOSING, 0);
    EXPECT_EQ(claim.UsedSlots(), 0u) << "the killed owner's slot is free";
}

TEST(CollectorUsersTest, OwnerThatHasEndedAlreadyIsRefused)
{
    CLongChild owner;
    ASSERT_TRUE(owner.Started());
    const u32 u4Pid = owner.Pid();
    owner.Kill();
    ClaimInMemory claim;
    CCollectorUsers users(&claim.blk);
    EXPECT_FALSE(users.AddOwner(u4Pid));
    EXPECT_EQ(claim.UsedSlots(), 0u);
}

// The overlap of two runs: the second joins the first's collector, the
// first ends, the collector serves on until the second leaves.
TEST(CollectorUsersTest, ToolThatJoinedKeepsItServingAfterTheOwnerEndsAndItsLeavingEndsIt)
{
    CLongChild owner;
    ASSERT_TRUE(owner.Started());
    ClaimInMemory claim;
    CCollectorUsers users(&claim.blk);
    ASSERT_TRUE(users.AddOwner(owner.Pid()));

    std::atomic<u32> u4Join{0xFFFFFFFF};
    u32 u4Slot = COLLECTOR_MAX_USERS;
    std::thread joiner([&] {
        u4Join = JoinCollector(&claim.blk, GetCurrentProcessId(), nullptr, kEventuallyMs, &u4Slot);
    });
    EXPECT_TRUE(PollUntil(users, true, [&] { return u4Join != 0xFFFFFFFF; }));
    joiner.join();
    ASSERT_EQ(u4Join, JOIN_OK);
    EXPECT_EQ(users.Count(), 2u);

    owner.Kill();
    EXPECT_TRUE(users.Poll(true)) << "the joined tool still runs";
    EXPECT_EQ(users.Count(), 1u);
    EXPECT_EQ(claim.blk.m_lFlags & CLAIM_FLAG_CLOSING, 0);

    std::atomic<bool> bLeft{false};
    bool bNoted = false;
    bool bClosing = false;
    std::thread leaver([&] {
        bNoted = LeaveCollector(&claim.blk, u4Slot, GetCurrentProcessId(), nullptr, kEventuallyMs, &bClosing);
        bLeft = true;
    });
    EXPECT_FALSE(PollUntil(users, true, [&] { return bLeft.load(); })) << "the last tool left: it ends";
    leaver.join();
    EXPECT_TRUE(bNoted);
    EXPECT_TRUE(bClosing) << "the leaving tool learns that the collector ends, so it can wait for its end";
    EXPECT_EQ(claim.UsedSlots(), 0u);
}

// A collector that a person started serves on, and still answers joins.
TEST(CollectorUsersTest, CollectorStartedByAPersonAnswersJoinsAndNeverEndsForWantOfUsers)
{
    ClaimInMemory claim;
    CCollectorUsers users(&claim.blk);
    EXPECT_TRUE(users.Poll(false));
    std::atomic<u32> u4Join{0xFFFFFFFF};
    u32 u4Slot = COLLECTOR_MAX_USERS;
    std::thread joiner([&] {
        u4Join = JoinCollector(&claim.blk, GetCurrentProcessId(), nullptr, kEventuallyMs, &u4Slot);
    });
    EXPECT_TRUE(PollUntil(users, false, [&] { return u4Join != 0xFFFFFFFF; }));
    joiner.join();
    EXPECT_EQ(u4Join, JOIN_OK);
    bool bClosing = true;
    std::thread leaver([&] { LeaveCollector(&claim.blk, u4Slot, GetCurrentProcessId(), nullptr, kEventuallyMs, &bClosing); });
    EXPECT_TRUE(PollUntil(users, false, [&] { return claim.UsedSlots() == 0; }));
    leaver.join();
    EXPECT_FALSE(bClosing);
    EXPECT_TRUE(users.Poll(false));
    EXPECT_EQ(claim.blk.m_lFlags & CLAIM_FLAG_CLOSING, 0);
}

// Tools that end without leaving: watched ones, and one that ended before
// its answer; both free their slots.
TEST(CollectorUsersTest, ToolsThatEndWithoutLeavingFreeTheirSlots)
{
    CLongChild owner, watched, early;
    ASSERT_TRUE(owner.Started() && watched.Started() && early.Started());
    ClaimInMemory claim;
    CCollectorUsers users(&claim.blk);
    ASSERT_TRUE(users.AddOwner(owner.Pid()));
    // As JoinCollector writes them.
    claim.blk.m_alUsers[3] = static_cast<LONG>(watched.Pid());
    const u32 u4EarlyPid = early.Pid();
    early.Kill();
    claim.blk.m_alUsers[5] = static_cast<LONG>(u4EarlyPid);
    EXPECT_TRUE(users.Poll(true));
    EXPECT_EQ(claim.blk.m_alWatched[3], static_cast<LONG>(watched.Pid()));
    EXPECT_EQ(claim.blk.m_alUsers[5], 0) << "a tool that ended before its answer";
    EXPECT_EQ(claim.blk.m_alWatched[5], 0);

    watched.Kill();
    EXPECT_TRUE(users.Poll(true));
    EXPECT_EQ(claim.blk.m_alUsers[3], 0);
    EXPECT_EQ(claim.blk.m_alWatched[3], 0);
    EXPECT_EQ(users.Count(), 1u);
}

struct RefusedJoinCase {
    const char *pszWhy;
    bool bClosing;   // the collector is ending
    bool bFull;      // every slot is taken
    u32 u4Expected;
};
TARN_PRINT_CASE_AS_WHY(RefusedJoinCase)

class RefusedJoinTest : public ::testing::TestWithParam<RefusedJoinCase> {};

TEST_P(RefusedJoinTest, IsAnsweredAtOnceAndTakesNoSlot)
{
    const RefusedJoinCase &c = GetParam();
    ClaimInMemory claim;
    if (c.bClosing) {
        CCollectorUsers users(&claim.blk);
        ASSERT_FALSE(users.Poll(true)) << "a collector that serves while used, with no tool left";
    }
    if (c.bFull) {
        for (u32 i = 0; i < COLLECTOR_MAX_USERS; ++i) {
            claim.blk.m_alUsers[i] = static_cast<LONG>(1000 + i);
        }
    }
    u32 u4Slot = COLLECTOR_MAX_USERS;
    const DWORD u4Start = GetTickCount();
    EXPECT_EQ(JoinCollector(&claim.blk, GetCurrentProcessId(), nullptr, kEventuallyMs, &u4Slot), c.u4Expected);
    EXPECT_LT(GetTickCount() - u4Start, kEventuallyMs) << "answered without waiting for the bound";
    for (u32 i = 0; i < COLLECTOR_MAX_USERS; ++i) {
        EXPECT_NE(claim.blk.m_alUsers[i], static_cast<LONG>(GetCurrentProcessId())) << "slot " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Joins, RefusedJoinTest,
                         ::testing::Values(RefusedJoinCase{"collector ending", true, false, JOIN_CLOSING},
                                           RefusedJoinCase{"every slot taken", false, true, JOIN_FULL}),
                         CaseNameFromWhy());

// A tool that joins while the collector decides to end, after it looked at
// the slots: it must not wait for an answer that never comes, nor stay in
// the list of a collector that is gone.
TEST(CollectorUsersTest, JoinThatCrossesTheDecisionToEndIsWithdrawnAndSaysSo)
{
    CLongChild owner;
    ASSERT_TRUE(owner.Started());
    ClaimInMemory claim;
    CCollectorUsers users(&claim.blk);
    ASSERT_TRUE(users.AddOwner(owner.Pid()));
    std::atomic<u32> u4Join{0xFFFFFFFF};
    std::thread joiner;
    users.SetBeforeClosingHookForTest([&] {
        joiner = std::thread([&] {
            u32 u4Slot = COLLECTOR_MAX_USERS;
            u4Join = JoinCollector(&claim.blk, GetCurrentProcessId(), nullptr, kEventuallyMs, &u4Slot);
        });
        // Until its id is in a slot: it has seen a collector that serves.
        const DWORD u4Start = GetTickCount();
        while (!claim.HasUser(GetCurrentProcessId()) && GetTickCount() - u4Start < kEventuallyMs) {
            Sleep(1);
        }
    });
    owner.Kill();
    EXPECT_FALSE(users.Poll(true));
    users.SetBeforeClosingHookForTest(nullptr);
    ASSERT_TRUE(joiner.joinable()) << "the hook ran";
    joiner.join();
    EXPECT_EQ(u4Join, JOIN_CLOSING);
    EXPECT_FALSE(users.Poll(true)) << "an ending collector answers no join";
    EXPECT_EQ(claim.UsedSlots(), 0u);
}
