// The key-event callback and the hand-out state, driven directly.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "interface/KeyEvents.h"
#include "interface/ModuleState.h"
#include "interface/TarnVorel.h"
#include "slot/SlotLibrary.h"
#include "tarn/ResultCodes.h"

namespace {

// Calls KeyEventCallback and WaitKeyEvent in turn on one thread, over fake functions placed in the
// global slot function list. The callback queues an event and, for an insertion, resets the slot's
// state; WaitKeyEvent takes the event, reads the identifier and notes the handed-out slot in
// element 0 of g_au4SlotState. The elements from 1 on belong to the slot ids. Queue and states are
// shared by the whole process, so SetUp clears both.
u32 g_u4FakeTarnIdLen = 16;

u32 SLOTAPI FakeGetTarnId(u32 u4SlotId, u8 *pu1Id, u32 *pu4Len)
{
    // The length goes in as capacity and comes out as the length claimed, so it is read before it
    // is overwritten. The filler is 'A' plus the slot id: slot 2 gives 'C'.
    u32 u4Capacity = *pu4Len;
    // A faulty slot library may claim more than it was given room for; it
    // writes only what fits.
    std::memset(pu1Id, 'A' + static_cast<int>(u4SlotId), u4Capacity < g_u4FakeTarnIdLen ? u4Capacity : g_u4FakeTarnIdLen);
    *pu4Len = g_u4FakeTarnIdLen;
    return 0;
}

u32 SLOTAPI FakeGetSlotList(u32, u32 *, u32 *pu4Count)
{
    *pu4Count = 0;
    return 0;
}

class KeyEventCallbackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ModuleProcessAttach(GetModuleHandleA(nullptr)); }
    void SetUp() override
    {
        g_SlotFunctionList = MakeUnboundFunctionList();
        g_SlotFunctionList.SlotGetTarnId = FakeGetTarnId;
        g_SlotFunctionList.SlotGetSlotList = FakeGetSlotList;
        g_u4FakeTarnIdLen = 16;
        for (auto &word : g_au4SlotState) {
            word.store(0);
        }
        Drain();
    }
    static void Drain()
    {
        while (KeyEventQueueLength() > 0) {
            u32 u4Slot = 0, u4Type = 0;
            KeyEventTake(&u4Slot, &u4Type);
        }
    }
};

TEST_F(KeyEventCallbackTest, DropsUnknownTypesAndSlotIdsWithoutAnElement)
{
    struct {
        // Types 1 and 2 are known and ids 1 to 16 have an element. Id 0 must be dropped too, since
        // element 0 holds the hand-out.
        u32 u4SlotId, u4Type;
    } const aDropped[] = {{1, 0}, {1, 3}, {1, 0xFFFFFFFF}, {0, 1}, {17, 1}, {17, 2}, {0xFFFFFFFF, 2}};
    for (const auto &e : aDropped) {
        EXPECT_EQ(KeyEventCallback(e.u4SlotId, e.u4Type), 0u);
    }
    EXPECT_EQ(KeyEventQueueLength(), 0u);
    for (u32 i = 0; i < SLOT_STATE_COUNT; ++i) {
        EXPECT_EQ(g_au4SlotState[i].load(), 0u) << "element " << i;
    }
}

TEST_F(KeyEventCallbackTest, QueuesInFifoOrderAndInsertionResetsTheSlot)
{
    g_au4SlotState[3].store(1);
    // Slot 3 is handed out and, by its element of 1, already finished.
    g_au4SlotState[0].store(3);
    KeyEventCallback(3, KEY_EVENT_REMOVED);
    KeyEventCallback(5, KEY_EVENT_INSERTED);
    EXPECT_EQ(g_au4SlotState[0].load(), 3u) << "another slot's insertion leaves the hand-out";
    KeyEventCallback(3, KEY_EVENT_INSERTED);
    EXPECT_EQ(g_au4SlotState[3].load(), 0u);
    EXPECT_EQ(g_au4SlotState[0].load(), 0u) << "the handed-out key put in again releases the wait";
    ASSERT_EQ(KeyEventQueueLength(), 3u);
    // Pairs of slot id and type, where 1 is an insertion and 2 a removal.
    const u32 au4Expected[][2] = {{3, 2}, {5, 1}, {3, 1}};
    for (const auto &exp : au4Expected) {
        u32 u4Slot = 0, u4Type = 0;
        KeyEventTake(&u4Slot, &u4Type);
        EXPECT_EQ(u4Slot, exp[0]);
        EXPECT_EQ(u4Type, exp[1]);
    }
}

TEST_F(KeyEventCallbackTest, OverlongKeyIdentifierIsRefusedAndNothingBeyondTheBufferIsWritten)
{
    // 40 is more than the 32 characters that szKeyId is given room for, so WaitKeyEvent must fail.
    g_u4FakeTarnIdLen = 40;
    KeyEventCallback(2, KEY_EVENT_INSERTED);
    char szKeyId[64];
    std::memset(szKeyId, '#', sizeof(szKeyId));
    long lPort = -7;
    char szManufacturer[43] = {}, szProduct[18] = {};
    EXPECT_EQ(WaitKeyEvent(szKeyId, &lPort, szManufacturer, szProduct), 0);
    EXPECT_EQ(szKeyId[0], '#') << "a refused identifier is not copied";
    EXPECT_EQ(lPort, -7);
    EXPECT_EQ(KeyEventQueueLength(), 0u) << "the event is consumed";
    EXPECT_EQ(g_au4SlotState[0].load(), 0u) << "a refused key is not handed out";
}

TEST_F(KeyEventCallbackTest, ThirtyTwoByteIdentifierIsCopiedWithItsNul)
{
    g_u4FakeTarnIdLen = 32;
    KeyEventCallback(2, KEY_EVENT_INSERTED);
    char szKeyId[64];
    std::memset(szKeyId, '#', sizeof(szKeyId));
    long lPort = 0;
    char szManufacturer[43] = {}, szProduct[18] = {};
    EXPECT_EQ(WaitKeyEvent(szKeyId, &lPort, szManufacturer, szProduct), 1);
    EXPECT_EQ(std::string(szKeyId), std::string(32, 'C'));
    // Index 32 holds the NUL, so index 33 is the first byte that must stay untouched.
    EXPECT_EQ(szKeyId[33], '#') << "33 bytes at most";
    // The port is the slot id less one, so slot 2 reports port 1.
    EXPECT_EQ(lPort, 1);
    EXPECT_EQ(g_au4SlotState[0].load(), 2u);
}

TEST_F(KeyEventCallbackTest, NullOutputPointersFailWithoutTakingAnEvent)
{
    // With an insertion waiting, only the null pointer can make each call fail, and a final length
    // of 1 shows that none of the four took it.
    KeyEventCallback(4, KEY_EVENT_INSERTED);
    char szKeyId[33] = {};
    long lPort = 0;
    char szManufacturer[43] = {}, szProduct[18] = {};
    EXPECT_EQ(WaitKeyEvent(nullptr, &lPort, szManufacturer, szProduct), 0);
    EXPECT_EQ(WaitKeyEvent(szKeyId, nullptr, szManufacturer, szProduct), 0);
    EXPECT_EQ(WaitKeyEvent(szKeyId, &lPort, nullptr, szProduct), 0);
    EXPECT_EQ(WaitKeyEvent(szKeyId, &lPort, szManufacturer, nullptr), 0);
    EXPECT_EQ(KeyEventQueueLength(), 1u);
}

} // namespace
