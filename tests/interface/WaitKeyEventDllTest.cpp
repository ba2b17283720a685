// Key insertions and removals handed out by WaitKeyEvent through the real DLL,
// with keys inserted and removed in the software token.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "DllFixture.h"
#include "TarnBuildSettings.h"
#include "TestBounds.h"
#include "DetachedThread.h"

namespace {

constexpr const char *kIdA = "AAAA0000AAAA0000";
constexpr const char *kIdB = "BBBB1111BBBB1111";
constexpr u32 kSlotA = 1;
constexpr u32 kSlotB = 2;
const std::string kRemovalId(16, '\xFF');

// What one WaitKeyEvent call handed out.
struct KeyEventOut {
    int iResult = -1;
    std::string strKeyId;
    long lUsbPort = -1;
    std::string strManufacturer;
    std::string strProduct;
};

// A WaitKeyEvent call on its own thread, so that a test can see it block and
// bound its wait. The thread is detached: a call that never returns cannot
// hang the test program, which ends with the process.
class PendingWait {
public:
    explicit PendingWait(PFN_WaitKeyEvent pfnWait) : m_state(std::make_shared<State>())
    {
        std::shared_ptr<State> state = m_state;
        StartDetachedThread([pfnWait, state] {
            char szKeyId[64], szManufacturer[64], szProduct[64];
            std::memset(szKeyId, '#', sizeof(szKeyId));
            std::memset(szManufacturer, '#', sizeof(szManufacturer));
            std::memset(szProduct, '#', sizeof(szProduct));
            long lPort = -1;
            int iResult = pfnWait(szKeyId, &lPort, szManufacturer, szProduct);
            state->out.iResult = iResult;
            state->out.strKeyId = std::string(szKeyId, strnlen(szKeyId, 33));
            state->out.lUsbPort = lPort;
            state->out.strManufacturer = std::string(szManufacturer, strnlen(szManufacturer, 43));
            state->out.strProduct = std::string(szProduct, strnlen(szProduct, 18));
            state->bKeyIdTerminated = szKeyId[state->out.strKeyId.size()] == '\0' && szKeyId[state->out.strKeyId.size() + 1] == '#';
            state->bDone.store(true);
        });
    }
    // True when the call returned within the time.
    bool Done(std::chrono::milliseconds timeout) const
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_state->bDone.load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    const KeyEventOut &Out() const { return m_state->out; }
    bool KeyIdTerminatedExactly() const { return m_state->bKeyIdTerminated; }

private:
    struct State {
        std::atomic<bool> bDone{false};
        KeyEventOut out;
        bool bKeyIdTerminated = false;
    };
    std::shared_ptr<State> m_state;
};

// The driver polls every 100 ms; the bound is for a loaded machine.
constexpr std::chrono::milliseconds kReturns = kEventually;
// Long enough to see that a call keeps waiting (several polling rounds).
constexpr std::chrono::milliseconds kStaysBlocked(600);

class WaitKeyEventDllTest : public DllFixture {
protected:
    void SetUp() override
    {
        DllFixture::SetUp();
        StartDriver();
    }
    KeyEventOut WaitNow()
    {
        PendingWait wait(m_dll.pfnWaitKeyEvent);
        EXPECT_TRUE(wait.Done(kReturns)) << "WaitKeyEvent did not return";
        return wait.Out();
    }
    void ExpectInsertion(const KeyEventOut &out, const char *pszId, u32 u4SlotId)
    {
        EXPECT_EQ(out.iResult, 1);
        EXPECT_EQ(out.strKeyId, pszId);
        EXPECT_EQ(out.lUsbPort, static_cast<long>(u4SlotId) - 1);
    }
    void ExpectRemoval(const KeyEventOut &out, u32 u4SlotId)
    {
        EXPECT_EQ(out.iResult, 2);
        EXPECT_EQ(out.strKeyId, kRemovalId);
        EXPECT_EQ(out.lUsbPort, static_cast<long>(u4SlotId) - 1);
    }
};

TEST_F(WaitKeyEventDllTest, InsertionReportsTheKeyIdentifierPortAndProductTexts)
{
    ASSERT_EQ(m_token.InsertDefaultKey(5, kIdA), 0u);
    PendingWait wait(m_dll.pfnWaitKeyEvent);
    ASSERT_TRUE(wait.Done(kReturns));
    ExpectInsertion(wait.Out(), kIdA, 5);
    EXPECT_TRUE(wait.KeyIdTerminatedExactly()) << "the identifier and one NUL, nothing more";
    EXPECT_EQ(wait.Out().strManufacturer, TARN_MANUFACTURER_TEXT);
    EXPECT_EQ(wait.Out().strProduct, "OxStandardKey_V01");
}

TEST_F(WaitKeyEventDllTest, RemovalReportsSixteenFFBytesAndThePort)
{
    ASSERT_EQ(m_token.InsertDefaultKey(4, kIdA), 0u);
    ExpectInsertion(WaitNow(), kIdA, 4);
    ASSERT_EQ(m_token.pfnRemoveKey(4), 0u);
    PendingWait wait(m_dll.pfnWaitKeyEvent);
    ASSERT_TRUE(wait.Done(kReturns));
    ExpectRemoval(wait.Out(), 4);
    EXPECT_TRUE(wait.KeyIdTerminatedExactly());
}

TEST_F(WaitKeyEventDllTest, EventsLeaveInFifoOrderAndARemovalHandedOutFirstReleasesTheNextKey)
{
    ASSERT_EQ(m_token.InsertDefaultKey(kSlotA, kIdA), 0u);
    ExpectInsertion(WaitNow(), kIdA, kSlotA);
    ASSERT_EQ(m_token.pfnRemoveKey(kSlotA), 0u);
    ASSERT_EQ(m_token.InsertDefaultKey(kSlotB, kIdB), 0u);
    ASSERT_EQ(m_token.InsertDefaultKey(3, kIdA), 0u);
    ExpectRemoval(WaitNow(), kSlotA);
    // A's removal was handed out before B's insertion: B does not wait for A.
    ExpectInsertion(WaitNow(), kIdB, kSlotB);
    // Events leave in the order they came, whatever the slot numbers.
    PendingWait waitThird(m_dll.pfnWaitKeyEvent);
    EXPECT_FALSE(waitThird.Done(kStaysBlocked)) << "the third key waits for B";
    ASSERT_EQ(m_token.pfnRaiseEvent(kSlotB, 1), 0u);
    ASSERT_TRUE(waitThird.Done(kReturns));
    ExpectInsertion(waitThird.Out(), kIdA, 3);
}

TEST_F(WaitKeyEventDllTest, NextKeyWaitsWhileTheFirstIsInWorkUntilItIsPutInAgain)
{
    ASSERT_EQ(m_token.InsertDefaultKey(kSlotA, kIdA), 0u);
    ExpectInsertion(WaitNow(), kIdA, kSlotA);
    ASSERT_EQ(m_token.InsertDefaultKey(kSlotB, kIdB), 0u);
    PendingWait waitB(m_dll.pfnWaitKeyEvent);
    EXPECT_FALSE(waitB.Done(kStaysBlocked)) << "B is handed out while A is still in work";
    // A put in again (the slot library reports a new insertion of the slot).
    ASSERT_EQ(m_token.pfnRaiseEvent(kSlotA, 1), 0u);
    ASSERT_TRUE(waitB.Done(kReturns)) << "A's re-insertion releases B";
    ExpectInsertion(waitB.Out(), kIdB, kSlotB);
}

TEST_F(WaitKeyEventDllTest, RemovalQueuedBehindTheWaitingKeyDoesNotReleaseIt)
{
    ASSERT_EQ(m_token.InsertDefaultKey(kSlotA, kIdA), 0u);
    ExpectInsertion(WaitNow(), kIdA, kSlotA);
    ASSERT_EQ(m_token.InsertDefaultKey(kSlotB, kIdB), 0u);
    PendingWait waitB(m_dll.pfnWaitKeyEvent);
    EXPECT_FALSE(waitB.Done(kStaysBlocked));

    // A pulled out while the call already holds B's insertion: A's removal
    // waits in the queue behind, so the call keeps waiting.
    ASSERT_EQ(m_token.pfnRemoveKey(kSlotA), 0u);
    EXPECT_FALSE(waitB.Done(kStaysBlocked)) << "a removal queued behind B must not release B";

    // A put in again: the callback clears the hand-out, B leaves.
    ASSERT_EQ(m_token.InsertDefaultKey(kSlotA, kIdA), 0u);
    ASSERT_TRUE(waitB.Done(kReturns));
    ExpectInsertion(waitB.Out(), kIdB, kSlotB);
    ExpectRemoval(WaitNow(), kSlotA);

    // A's insertion only once B is finished; B's re-insertion finishes it here.
    PendingWait waitA(m_dll.pfnWaitKeyEvent);
    EXPECT_FALSE(waitA.Done(kStaysBlocked)) << "A is handed out while B is in work";
    ASSERT_EQ(m_token.pfnRaiseEvent(kSlotB, 1), 0u);
    ASSERT_TRUE(waitA.Done(kReturns));
    ExpectInsertion(waitA.Out(), kIdA, kSlotA);
}

TEST_F(WaitKeyEventDllTest, UnknownEventTypesAndSlotIdsOutOfRangeAreDropped)
{
    const u32 au4Dropped[][2] = {{1, 0}, {1, 3}, {2, 0x10}, {0, 1}, {17, 1}, {17, 2}, {0xFFFFFFFF, 1}, {100, 2}};
    for (const auto &ev : au4Dropped) {
        ASSERT_EQ(m_token.pfnRaiseEvent(ev[0], ev[1]), 0u);
    }
    ASSERT_EQ(m_token.InsertDefaultKey(3, kIdA), 0u);
    // The first event handed out is the real insertion.
    ExpectInsertion(WaitNow(), kIdA, 3);
}

TEST_F(WaitKeyEventDllTest, UnreadableKeyIdentifierFailsAndConsumesTheEvent)
{
    ASSERT_EQ(m_token.InsertDefaultKey(kSlotA, kIdA), 0u);
    ASSERT_EQ(m_token.InsertDefaultKey(kSlotB, kIdB), 0u);
    m_token.pfnInjectFault(SLOT_ENTRY_GETTARNID, 0x5A0000F3, 1);
    KeyEventOut out = WaitNow();
    EXPECT_EQ(out.iResult, 0);
    // A was not handed out, so B is not held back.
    ExpectInsertion(WaitNow(), kIdB, kSlotB);
}

TEST_F(WaitKeyEventDllTest, KeyPulledOutBeforeItsInsertionWasHandedOutFailsThenReportsTheRemoval)
{
    ASSERT_EQ(m_token.InsertDefaultKey(kSlotA, kIdA), 0u);
    ASSERT_EQ(m_token.pfnRemoveKey(kSlotA), 0u);
    EXPECT_EQ(WaitNow().iResult, 0) << "the identifier of a key that is gone cannot be read";
    ExpectRemoval(WaitNow(), kSlotA);
}

TEST_F(WaitKeyEventDllTest, LongKeyIdentifierOfThirtyTwoBytesIsReportedWhole)
{
    SoftKeyConfig cfg;
    m_token.pfnDefaultConfig(&cfg, 6, kIdA);
    const std::string strLong = "0123456789ABCDEF0123456789ABCDEF";
    std::memcpy(cfg.au1TarnId, strLong.data(), 32);
    cfg.u4TarnIdLen = 32;
    ASSERT_EQ(m_token.pfnInsertKey(&cfg), 0u);
    PendingWait wait(m_dll.pfnWaitKeyEvent);
    ASSERT_TRUE(wait.Done(kReturns));
    ExpectInsertion(wait.Out(), strLong.c_str(), 6);
    EXPECT_TRUE(wait.KeyIdTerminatedExactly());
}

} // namespace
