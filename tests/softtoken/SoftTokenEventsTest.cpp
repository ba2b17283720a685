// Key events: delivered on the token's own thread, before the control call returns.
#include "SoftTokenFixture.h"

namespace {

// Checks how an insertion, a removal or a raised event travels from a control call to the client's
// callback, and what the call returns when that path is slow or broken. The tests trigger events
// and compare the list that the recording callback fills. Where an event has to stay under way,
// HoldingCallback blocks on the events of the HeldCallback that g_pHeld points to, so the pointer
// is set before that callback is registered. The blocked control call then runs in a ControlCall,
// which leaves the test's thread free to watch it.
class SoftTokenEventsTest : public SoftTokenTest {};

// A callback that keeps the event thread until the test lets it go, so that
// an event is held "on its way" for as long as a test needs.
struct HeldCallback {
    // Auto-reset: one successful wait uses up one entry into the callback.
    HANDLE hEntered = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Manual-reset: once set it stays set, so later events pass through HoldingCallback without
    // being held.
    HANDLE hRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~HeldCallback()
    {
        SetEvent(hRelease);
        CloseHandle(hEntered);
        CloseHandle(hRelease);
    }
};
// The callback's signature has no context argument, so it finds the current test's handles through
// this pointer.
HeldCallback *g_pHeld = nullptr;

// Records before it signals, so whoever sees hEntered set can rely on the event being in Seen().
u32 SLOTAPI HoldingCallback(u32 u4SlotId, u32 u4EventType)
{
    RecordingCallback(u4SlotId, u4EventType);
    SetEvent(g_pHeld->hEntered);
    // Bounded, so that a failing test cannot keep the event thread for good.
    WaitForSingleObject(g_pHeld->hRelease, 30000);
    return 0;
}

// A control call on a thread of its own, with its result and duration.
struct ControlCall {
    enum Kind { RAISE, INSERT } eKind;
    u32 u4SlotId;
    // Run's thread writes this and u8Ms; read them only after Finished has returned true.
    u32 u4Result = 0xFFFFFFFF;
    ULONGLONG u8Ms = 0;
    HANDLE hThread = nullptr;
    // The thread starts in the constructor's body, when all members have their values, because Run
    // reads eKind and u4SlotId at once.
    ControlCall(Kind k, u32 u4Slot) : eKind(k), u4SlotId(u4Slot)
    {
        hThread = CreateThread(nullptr, 0, &Run, this, 0, nullptr);
    }
    ~ControlCall()
    {
        // Closing the handle does not end the thread. Run writes to this object until it returns,
        // so the object has to outlive it.
        if (hThread != nullptr)
            CloseHandle(hThread);
    }
    // May be asked again after a time-out: the handle of an ended thread stays signalled.
    bool Finished(DWORD dwMs) { return WaitForSingleObject(hThread, dwMs) == WAIT_OBJECT_0; }
    static DWORD WINAPI Run(LPVOID pv)
    {
        ControlCall *p = static_cast<ControlCall *>(pv);
        ULONGLONG u8Start = GetTickCount64();
        if (p->eKind == RAISE) {
            p->u4Result = Api().RaiseEvent(p->u4SlotId, KEY_EVENT_INSERTED);
        } else {
            SoftKeyConfig cfg;
            Api().DefaultConfig(&cfg, p->u4SlotId, "HELDEVENTKEY0001");
            p->u4Result = Api().InsertKey(&cfg);
        }
        p->u8Ms = GetTickCount64() - u8Start;
        return 0;
    }
};

struct InsertRemoveArg {
    u32 u4Slot;
    u32 u4Rounds;
    u32 u4Failures;
};

// A round begins and ends with an empty slot. A failed insertion skips the removal and counts as
// one failure, not two.
DWORD WINAPI InsertRemoveLoop(LPVOID pv)
{
    InsertRemoveArg *pArg = static_cast<InsertRemoveArg *>(pv);
    for (u32 r = 0; r < pArg->u4Rounds; ++r) {
        SoftKeyConfig cfg;
        Api().DefaultConfig(&cfg, pArg->u4Slot, "CONCURRENTKEY000");
        if (Api().InsertKey(&cfg) != SOFT_OK || Api().RemoveKey(pArg->u4Slot) != SOFT_OK)
            ++pArg->u4Failures;
    }
    return 0;
}

TEST_F(SoftTokenEventsTest, InsertAndRemoveReachCallbackOnEventThreadBeforeReturn)
{
    ASSERT_EQ(T().SlotSetEventCallback(4, 1, &RecordingCallback), SOFT_OK);
    Insert(3);
    std::vector<SeenEvent> seen = SeenCopy();
    ASSERT_EQ(seen.size(), 1u) << "the insertion must be delivered before InsertKey returns";
    EXPECT_EQ(seen[0].u4SlotId, 3u);
    EXPECT_EQ(seen[0].u4EventType, KEY_EVENT_INSERTED);
    EXPECT_NE(seen[0].dwThreadId, GetCurrentThreadId()) << "events come from the token's own thread";

    ASSERT_EQ(C().RemoveKey(3), SOFT_OK);
    seen = SeenCopy();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].u4SlotId, 3u);
    EXPECT_EQ(seen[1].u4EventType, KEY_EVENT_REMOVED);
    EXPECT_EQ(seen[1].dwThreadId, seen[0].dwThreadId);
}

TEST_F(SoftTokenEventsTest, RaiseEventDeliversAnyValueWithoutChangingKeys)
{
    ASSERT_EQ(T().SlotSetEventCallback(4, 1, &RecordingCallback), SOFT_OK);
    // Neither value names anything real: 40 lies above slot 17, which RemoveKey reports as
    // missing, and 7 is passed on to the callback unchanged.
    ASSERT_EQ(C().RaiseEvent(40, 7), SOFT_OK);
    std::vector<SeenEvent> seen = SeenCopy();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].u4SlotId, 40u);
    EXPECT_EQ(seen[0].u4EventType, 7u);
    u32 u4Count = SLOT_LIST_CAPACITY;
    u32 au4Ids[SLOT_LIST_CAPACITY];
    ASSERT_EQ(T().SlotGetSlotList(1, au4Ids, &u4Count), SOFT_OK);
    EXPECT_EQ(u4Count, 0u);
}

TEST_F(SoftTokenEventsTest, WithoutCallbackControlCallsReturnAtOnce)
{
    Insert(1);
    ASSERT_EQ(C().RemoveKey(1), SOFT_OK);
    ASSERT_EQ(C().RaiseEvent(1, 1), SOFT_OK);
    EXPECT_TRUE(SeenCopy().empty());
}

TEST_F(SoftTokenEventsTest, ResetForgetsTheCallback)
{
    ASSERT_EQ(T().SlotSetEventCallback(4, 1, &RecordingCallback), SOFT_OK);
    C().Reset();
    // The insertion itself still succeeds after Reset; only the event has nowhere to go.
    Insert(2);
    EXPECT_TRUE(SeenCopy().empty());
}

TEST_F(SoftTokenEventsTest, EventsFromManyThreadsArriveInOrderPerSlot)
{
    ASSERT_EQ(T().SlotSetEventCallback(4, 1, &RecordingCallback), SOFT_OK);
    const u32 u4Rounds = 20;
    std::vector<HANDLE> threads;
    // The array is never resized, so the pointers given to the threads stay valid.
    InsertRemoveArg args[4];
    for (u32 i = 0; i < 4; ++i) {
        args[i] = InsertRemoveArg{i + 1, u4Rounds, 0};
        threads.push_back(CreateThread(nullptr, 0, &InsertRemoveLoop, &args[i], 0, nullptr));
    }
    DWORD dwWait = WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 60000);
    for (HANDLE h : threads)
        CloseHandle(h);
    ASSERT_EQ(dwWait, WAIT_OBJECT_0) << "insert/remove threads did not finish within 60 s";
    for (const InsertRemoveArg &arg : args)
        EXPECT_EQ(arg.u4Failures, 0u);
    std::vector<SeenEvent> seen = SeenCopy();
    // Four slots, two events a round and 20 rounds make 160 events.
    ASSERT_EQ(seen.size(), 4u * 2 * u4Rounds);
    // Indexed by slot, with entry 0 unused. Starting from KEY_EVENT_REMOVED forces the first event
    // of a slot to be an insertion. The order between different slots is left open.
    u32 au4Last[5] = {KEY_EVENT_REMOVED, KEY_EVENT_REMOVED, KEY_EVENT_REMOVED, KEY_EVENT_REMOVED, KEY_EVENT_REMOVED};
    for (const SeenEvent &ev : seen) {
        ASSERT_GE(ev.u4SlotId, 1u);
        ASSERT_LE(ev.u4SlotId, 4u);
        EXPECT_NE(ev.u4EventType, au4Last[ev.u4SlotId]) << "slot " << ev.u4SlotId << " events alternate";
        au4Last[ev.u4SlotId] = ev.u4EventType;
    }
}

TEST_F(SoftTokenEventsTest, InitializeAnnouncesKeysAlreadyPresentUnlessSwitchedOff)
{
    ASSERT_EQ(T().SlotSetEventCallback(4, 1, &RecordingCallback), SOFT_OK);
    Insert(5);
    // The key and the callback both outlive SlotFinalize. The list is cleared next, so that the
    // insertion above is not taken for the announcement.
    ASSERT_EQ(T().SlotFinalize(), SOFT_OK);
    {
        std::lock_guard<std::mutex> lock(SeenMutex());
        Seen().clear();
    }
    ASSERT_EQ(T().SlotInitialize(), SOFT_OK);
    // The announcement is asynchronous; a raised event behind it marks when it has passed.
    ASSERT_EQ(C().RaiseEvent(0, 99), SOFT_OK);
    std::vector<SeenEvent> seen = SeenCopy();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].u4SlotId, 5u);
    EXPECT_EQ(seen[0].u4EventType, KEY_EVENT_INSERTED);

    C().SetStartupAnnounce(0);
    ASSERT_EQ(T().SlotFinalize(), SOFT_OK);
    ASSERT_EQ(T().SlotInitialize(), SOFT_OK);
    ASSERT_EQ(C().RaiseEvent(0, 99), SOFT_OK);
    // The list was not cleared after the first half, so its two entries plus one marker make
    // three.
    EXPECT_EQ(SeenCopy().size(), 3u) << "only the raised marker, no announcement";
}

TEST_F(SoftTokenEventsTest, InsertIntoOccupiedSlotFailsWithoutEvent)
{
    ASSERT_EQ(T().SlotSetEventCallback(4, 1, &RecordingCallback), SOFT_OK);
    Insert(6);
    SoftKeyConfig cfg = Config(6);
    EXPECT_EQ(C().InsertKey(&cfg), SOFT_E_SLOT_OCCUPIED);
    // Slot 7 exists but is empty, while slot 17 does not exist; the two cases have different
    // codes.
    EXPECT_EQ(C().RemoveKey(7), SOFT_E_NO_KEY);
    EXPECT_EQ(C().RemoveKey(17), SOFT_E_NO_SLOT);
    EXPECT_EQ(SeenCopy().size(), 1u);
}

// An event that cannot be queued is lost alone: an earlier one still on its
// way keeps its waiter waiting until the callback really returns.
TEST_F(SoftTokenEventsTest, EventThatCannotBeQueuedLeavesEarlierWaitersWaiting)
{
    HeldCallback held;
    g_pHeld = &held;
    ASSERT_EQ(T().SlotSetEventCallback(4, 1, &HoldingCallback), SOFT_OK);
    ControlCall first(ControlCall::RAISE, 1);
    ASSERT_EQ(WaitForSingleObject(held.hEntered, 10000), WAIT_OBJECT_0) << "the first event never reached the callback";
    // Armed only once the first event is inside the callback, so that the fault hits the second
    // event. One failure uses it up, and the third event is queued normally.
    C().InjectFault(SOFT_ENTRY_EVENT_QUEUE, SOFT_E_INJECTED, 1);
    EXPECT_EQ(C().RaiseEvent(2, KEY_EVENT_INSERTED), SOFT_E_INTERNAL) << "the lost event is reported";
    ControlCall third(ControlCall::RAISE, 3);  // queued behind the held one; wakes every waiter
    EXPECT_FALSE(first.Finished(500)) << "the first caller returned while its event was still in the callback";
    SetEvent(held.hRelease);
    ASSERT_TRUE(first.Finished(10000));
    ASSERT_TRUE(third.Finished(10000));
    EXPECT_EQ(first.u4Result, SOFT_OK);
    EXPECT_EQ(third.u4Result, SOFT_OK);
    std::vector<SeenEvent> seen = SeenCopy();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].u4SlotId, 1u);
    EXPECT_EQ(seen[1].u4SlotId, 3u) << "the lost event never arrives";
    // The refused attempt counts too: first, lost and third.
    EXPECT_EQ(C().CallCount(SOFT_ENTRY_EVENT_QUEUE), 3u);
}

TEST_F(SoftTokenEventsTest, KeyChangeWhoseEventCannotBeQueuedIsNotMade)
{
    ASSERT_EQ(T().SlotSetEventCallback(4, 1, &RecordingCallback), SOFT_OK);
    SoftKeyConfig cfg = Config(1);
    auto present = [] {
        u32 au4Ids[SLOT_LIST_CAPACITY];
        // Set anew for each call, because the same variable carries the capacity in and the count
        // out.
        u32 u4Count = SLOT_LIST_CAPACITY;
        EXPECT_EQ(T().SlotGetSlotList(1, au4Ids, &u4Count), SOFT_OK);
        return u4Count == 1;
    };
    // Each of the three changes is tried twice with the same arguments: first with the fault
    // armed, when the slot must stay as it was, then without it.
    C().InjectFault(SOFT_ENTRY_EVENT_QUEUE, SOFT_E_INJECTED, 1);
    EXPECT_EQ(C().InsertKey(&cfg), SOFT_E_INTERNAL);
    EXPECT_FALSE(present()) << "insertion";
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    C().InjectFault(SOFT_ENTRY_EVENT_QUEUE, SOFT_E_INJECTED, 1);
    EXPECT_EQ(C().RemoveKey(1), SOFT_E_INTERNAL);
    EXPECT_TRUE(present()) << "removal";
    ASSERT_EQ(C().RemoveKey(1), SOFT_OK);
    C().InjectFault(SOFT_ENTRY_EVENT_QUEUE, SOFT_E_INJECTED, 1);
    EXPECT_EQ(C().ReinsertKey(1), SOFT_E_INTERNAL);
    EXPECT_FALSE(present()) << "re-insertion";
    ASSERT_EQ(C().ReinsertKey(1), SOFT_OK);
    // Insertion, removal and re-insertion each succeeded once; the three refused attempts left no
    // event.
    EXPECT_EQ(SeenCopy().size(), 3u) << "one event per change made";
}

// A callback that keeps the event thread costs the caller a bounded wait
// and a code; the key is in, and its event arrives once the callback lets go.
TEST_F(SoftTokenEventsTest, CallbackThatKeepsTheThreadCostsABoundedWait)
{
    HeldCallback held;
    g_pHeld = &held;
    ASSERT_EQ(T().SlotSetEventCallback(4, 1, &HoldingCallback), SOFT_OK);
    // Run on its own thread, so that the test can see the callback entered while InsertKey is
    // still waiting.
    ControlCall insert(ControlCall::INSERT, 1);
    ASSERT_EQ(WaitForSingleObject(held.hEntered, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(insert.Finished(SOFT_EVENT_WAIT_MS + 10000)) << "the insertion waited without bound";
    EXPECT_EQ(insert.u4Result, SOFT_E_EVENT_TIMEOUT);
    // The tick count moves in coarse steps, so the measured time can fall slightly short of the
    // real wait; 50 ms covers that.
    EXPECT_GE(insert.u8Ms + 50, SOFT_EVENT_WAIT_MS) << "gave up before the bound";
    u32 au4Ids[SLOT_LIST_CAPACITY];
    u32 u4Count = SLOT_LIST_CAPACITY;
    ASSERT_EQ(T().SlotGetSlotList(1, au4Ids, &u4Count), SOFT_OK);
    EXPECT_EQ(u4Count, 1u) << "the key is in";
    SetEvent(held.hRelease);
    // The marker is queued behind the held event, and hRelease stays set, so its return shows that
    // both have been through the callback.
    ASSERT_EQ(C().RaiseEvent(0, 99), SOFT_OK);
    std::vector<SeenEvent> seen = SeenCopy();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].u4EventType, KEY_EVENT_INSERTED);
    EXPECT_EQ(seen[1].u4EventType, 99u);
}

} // namespace
