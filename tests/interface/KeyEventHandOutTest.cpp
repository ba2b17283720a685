// The key hand-out under the interleavings that matter, forced with the
// key-event test hook: the slot library's thread, WaitKeyEvent and the
// finish mark each held at their point while another runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "interface/KeyEvents.h"
#include "interface/ModuleState.h"
#include "interface/TarnVorel.h"
#include "slot/SlotLibrary.h"
#include "DetachedThread.h"

namespace {

constexpr u32 kSlotA = 1;
constexpr u32 kSlotB = 2;
// Only a hang reaches it: every wait below ends on a condition the code under
// test brings about at once, so a loaded machine may slow a step, never fail it.
constexpr std::chrono::milliseconds kBound(60000);

std::atomic<u32> g_u4KeysPresent{1};

// SlotGetTarnId lies between WaitKeyEvent taking an insertion and handing it
// out: armed for N callers, it lets none of them on before all N are inside,
// so that N calls reach the hand-out together.
class TarnIdRendezvous {
public:
    void Arm(u32 u4Callers)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_u4Expected = u4Callers;
        m_u4Arrived = 0;
        m_bMissed = false;
    }
    void Arrive()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_u4Expected == 0) {
            return;
        }
        ++m_u4Arrived;
        m_cv.notify_all();
        if (!m_cv.wait_for(lock, kBound, [this] { return m_u4Arrived >= m_u4Expected; })) {
            m_bMissed = true;
        }
    }
    // True when every armed caller came and none went on alone.
    bool Met()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_u4Arrived >= m_u4Expected && !m_bMissed;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    u32 m_u4Expected = 0;
    u32 m_u4Arrived = 0;
    bool m_bMissed = false;
};

TarnIdRendezvous g_tarnIdRendezvous;

u32 SLOTAPI FakeGetTarnId(u32 u4SlotId, u8 *pu1Id, u32 *pu4Len)
{
    g_tarnIdRendezvous.Arrive();
    if (*pu4Len < 16) {
        return 0x5A00F005;
    }
    std::memset(pu1Id, 'A' + static_cast<int>(u4SlotId), 16);
    *pu4Len = 16;
    return 0;
}

u32 SLOTAPI FakeGetSlotList(u32, u32 *, u32 *pu4Count)
{
    *pu4Count = g_u4KeysPresent.load();
    return 0;
}

// The hook: counts every point reached and holds the thread that reaches
// the chosen point until the test releases it (bounded).
class HookGate {
public:
    void Hold(KeyEventHookPoint point, u32 u4SlotId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdPoint = point;
        m_u4HoldSlot = u4SlotId;
        m_bHeld = false;
        m_bReleased = false;
    }
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [this] { return m_bHeld; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReleased = true;
        m_cv.notify_all();
    }
    bool WaitCount(KeyEventHookPoint point, u32 u4SlotId, u32 u4Count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [&] { return m_counts[{point, u4SlotId}] >= u4Count; });
    }
    bool WaitCountAnySlot(KeyEventHookPoint point, u32 u4Count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [&] {
            u32 u4Sum = 0;
            for (const auto &entry : m_counts) {
                u4Sum += entry.first.first == point ? entry.second : 0;
            }
            return u4Sum >= u4Count;
        });
    }
    void Reached(KeyEventHookPoint point, u32 u4SlotId)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_counts[{point, u4SlotId}];
        m_cv.notify_all();
        if (point == m_holdPoint && u4SlotId == m_u4HoldSlot && !m_bReleased) {
            m_bHeld = true;
            m_cv.notify_all();
            m_cv.wait_for(lock, kBound, [this] { return m_bReleased; });
        }
    }
    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdPoint = static_cast<KeyEventHookPoint>(0);
        m_bReleased = true;
        m_counts.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    KeyEventHookPoint m_holdPoint = static_cast<KeyEventHookPoint>(0);
    u32 m_u4HoldSlot = 0;
    bool m_bHeld = false;
    bool m_bReleased = true;
    std::map<std::pair<u32, u32>, u32> m_counts;
};

HookGate g_gate;

void GateHook(KeyEventHookPoint point, u32 u4SlotId)
{
    g_gate.Reached(point, u4SlotId);
}

// A call on a thread of its own, so that the test can see it block and bound
// its wait; detached, so that a call that never returns cannot hang the program.
class AsyncCall {
public:
    explicit AsyncCall(std::function<long()> fn) : m_state(std::make_shared<State>())
    {
        std::shared_ptr<State> state = m_state;
        StartDetachedThread([fn, state] {
            state->lResult = fn();
            state->bDone.store(true);
        });
    }
    bool Done(std::chrono::milliseconds timeout = kBound) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_state->bDone.load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    bool DoneNow() const { return m_state->bDone.load(); }
    long Result() const { return m_state->lResult; }

private:
    struct State {
        std::atomic<bool> bDone{false};
        long lResult = -1;
    };
    std::shared_ptr<State> m_state;
};

// WaitKeyEvent's result and port as one number: result * 100 + port.
long WaitOnce()
{
    char szKeyId[64] = {}, szManufacturer[64] = {}, szProduct[64] = {};
    long lPort = -1;
    const int iResult = WaitKeyEvent(szKeyId, &lPort, szManufacturer, szProduct);
    return iResult * 100 + lPort;
}

constexpr long Inserted(u32 u4SlotId) { return 100 + static_cast<long>(u4SlotId) - 1; }
constexpr long Removed(u32 u4SlotId) { return 200 + static_cast<long>(u4SlotId) - 1; }

class KeyEventHandOutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ModuleProcessAttach(GetModuleHandleA(nullptr)); }
    void SetUp() override
    {
        g_SlotFunctionList = MakeUnboundFunctionList();
        g_SlotFunctionList.SlotGetTarnId = FakeGetTarnId;
        g_SlotFunctionList.SlotGetSlotList = FakeGetSlotList;
        g_u4KeysPresent.store(1);
        for (auto &word : g_au4SlotState) {
            word.store(0);
        }
        g_gate.Reset();
        g_tarnIdRendezvous.Arm(0);
        SetKeyEventTestHook(GateHook);
    }
    void TearDown() override
    {
        SetKeyEventTestHook(nullptr);
        g_gate.Reset();
        g_tarnIdRendezvous.Arm(0);
    }
    // A handed out, as WaitKeyEvent returned it.
    void HandOutA()
    {
        KeyEventCallback(kSlotA, KEY_EVENT_INSERTED);
        ASSERT_EQ(WaitOnce(), Inserted(kSlotA));
        ASSERT_EQ(g_au4SlotState[0].load(), kSlotA);
    }
    // B inserted is held back while A is in work and handed out right after
    // A is marked finished.
    void ExpectBWaitsForA()
    {
        KeyEventCallback(kSlotB, KEY_EVENT_INSERTED);
        AsyncCall waitB(WaitOnce);
        ASSERT_TRUE(g_gate.WaitCount(KEY_HOOK_HAND_OUT_WAITS, kSlotB, 2))
            << "B was handed out while A was still in work";
        EXPECT_FALSE(waitB.DoneNow());
        EXPECT_TRUE(MarkHandedOutKeyFinished(kSlotA));
        ASSERT_TRUE(waitB.Done()) << "B not handed out after A was finished";
        EXPECT_EQ(waitB.Result(), Inserted(kSlotB));
        EXPECT_EQ(g_au4SlotState[0].load(), kSlotB);
    }
};

TEST_F(KeyEventHandOutTest, CallbackStillRunningWhenItsInsertionIsHandedOutLeavesTheHandOutStanding)
{
    // The slot library's thread has queued A and not yet returned when
    // WaitKeyEvent takes A and hands it out.
    g_gate.Hold(KEY_HOOK_CALLBACK_QUEUED, kSlotA);
    AsyncCall callback([] { return static_cast<long>(KeyEventCallback(kSlotA, KEY_EVENT_INSERTED)); });
    ASSERT_TRUE(g_gate.WaitHeld());
    AsyncCall waitA(WaitOnce);
    ASSERT_TRUE(waitA.Done());
    EXPECT_EQ(waitA.Result(), Inserted(kSlotA));
    g_gate.Release();
    ASSERT_TRUE(callback.Done());
    EXPECT_EQ(g_au4SlotState[0].load(), kSlotA) << "the callback's reset came after the hand-out and cleared it";
    EXPECT_EQ(g_au4SlotState[kSlotA].load(), 0u);
    ExpectBWaitsForA();
}

TEST_F(KeyEventHandOutTest, RemovalsLateFinishDoesNotLandAfterTheSlotsNewInsertion)
{
    HandOutA();
    KeyEventCallback(kSlotA, KEY_EVENT_REMOVED);
    // WaitKeyEvent has taken A's removal; A is put in again before the
    // removal's state is written.
    g_gate.Hold(KEY_HOOK_REMOVAL_TAKEN, kSlotA);
    AsyncCall waitRemoval(WaitOnce);
    ASSERT_TRUE(g_gate.WaitHeld());
    KeyEventCallback(kSlotA, KEY_EVENT_INSERTED);
    g_gate.Release();
    ASSERT_TRUE(waitRemoval.Done());
    EXPECT_EQ(waitRemoval.Result(), Removed(kSlotA));
    EXPECT_EQ(g_au4SlotState[kSlotA].load(), 0u) << "a key is in slot A again and may be in work";

    ASSERT_EQ(WaitOnce(), Inserted(kSlotA)) << "A put in again is handed out";
    ExpectBWaitsForA();
}

TEST_F(KeyEventHandOutTest, RemovalWithoutANewInsertionFinishesItsSlot)
{
    HandOutA();
    KeyEventCallback(kSlotA, KEY_EVENT_REMOVED);
    g_gate.Hold(KEY_HOOK_REMOVAL_TAKEN, kSlotA);
    AsyncCall waitRemoval(WaitOnce);
    ASSERT_TRUE(g_gate.WaitHeld());
    KeyEventCallback(kSlotB, KEY_EVENT_INSERTED); // another slot's insertion changes nothing for A
    g_gate.Release();
    ASSERT_TRUE(waitRemoval.Done());
    EXPECT_EQ(g_au4SlotState[kSlotA].load(), 1u);
    EXPECT_EQ(WaitOnce(), Inserted(kSlotB)) << "A's removal finished A";
}

TEST_F(KeyEventHandOutTest, AFreshHandOutNeverStartsOutMarkedFinished)
{
    KeyEventCallback(kSlotA, KEY_EVENT_INSERTED);
    // A finish mark of the slot's earlier key lands after the callback's reset.
    g_au4SlotState[kSlotA].store(1);
    ASSERT_EQ(WaitOnce(), Inserted(kSlotA));
    EXPECT_EQ(g_au4SlotState[kSlotA].load(), 0u);
    ExpectBWaitsForA();
}

TEST_F(KeyEventHandOutTest, TwoWaitingCallsNeverBothHandOut)
{
    KeyEventCallback(kSlotA, KEY_EVENT_INSERTED);
    KeyEventCallback(kSlotB, KEY_EVENT_INSERTED);
    // Both calls have taken an insertion before either hands one out.
    g_tarnIdRendezvous.Arm(2);
    AsyncCall first(WaitOnce);
    AsyncCall second(WaitOnce);
    // The call that lost the hand-out waits for the other's key: one of
    // them is seen refused, and one returns.
    ASSERT_TRUE(g_gate.WaitCountAnySlot(KEY_HOOK_HAND_OUT_WAITS, 1)) << "neither call waited for the other's key";
    ASSERT_TRUE(g_tarnIdRendezvous.Met()) << "the two calls did not reach the hand-out together";
    const u32 u4HandedOut = g_au4SlotState[0].load();
    ASSERT_TRUE(u4HandedOut == kSlotA || u4HandedOut == kSlotB);
    const u32 u4Waiting = u4HandedOut == kSlotA ? kSlotB : kSlotA;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!first.DoneNow() && !second.DoneNow() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(first.DoneNow() || second.DoneNow()) << "the call that handed out did not return";
    // The other call cannot return before the key is finished: it was seen refused.
    EXPECT_NE(first.DoneNow(), second.DoneNow()) << "both calls returned while one key was in work";
    const AsyncCall &returned = first.DoneNow() ? first : second;
    const AsyncCall &waiting = first.DoneNow() ? second : first;
    EXPECT_EQ(returned.Result(), Inserted(u4HandedOut));
    EXPECT_EQ(g_au4SlotState[0].load(), u4HandedOut);
    EXPECT_TRUE(MarkHandedOutKeyFinished(u4HandedOut));
    ASSERT_TRUE(waiting.Done()) << "the other key not handed out after the first was finished";
    EXPECT_EQ(waiting.Result(), Inserted(u4Waiting));
    EXPECT_EQ(g_au4SlotState[0].load(), u4Waiting);
}

struct MarkCase {
    u32 u4HandedOut;
    u32 u4Marked;
    bool bExpected;
    const char *pszWhy;
};

TEST_F(KeyEventHandOutTest, FinishMarkOnlyForTheKeyHandedOut)
{
    const MarkCase rows[] = {
        {3, 3, true, "the key handed out"},
        {3, 5, false, "another slot"},
        {0, 0, false, "nothing handed out"},
        {16, 17, false, "a slot id without an element"},
    };
    for (const MarkCase &row : rows) {
        for (auto &word : g_au4SlotState) {
            word.store(0);
        }
        g_au4SlotState[0].store(row.u4HandedOut);
        EXPECT_EQ(MarkHandedOutKeyFinished(row.u4Marked), row.bExpected) << row.pszWhy;
        for (u32 i = 1; i < SLOT_STATE_COUNT; ++i) {
            EXPECT_EQ(g_au4SlotState[i].load(), row.bExpected && i == row.u4Marked ? 1u : 0u)
                << row.pszWhy << ", element " << i;
        }
        EXPECT_EQ(g_au4SlotState[0].load(), row.u4HandedOut) << row.pszWhy;
    }
}

} // namespace
