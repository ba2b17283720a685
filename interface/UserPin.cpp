#include "interface/UserPin.h"

#include <atomic>
#include <cstring>

#include "interface/ModuleState.h"
#include "logging/WriteLog.h"
#include "slot/SlotTable.h"
#include "slot/SlotRecords.h"

namespace {

// Per slot id (element 0 unused, as in g_au4SlotState): how often the slot's
// key changed (an insertion or removal reported, the configuration read
// again), and the code its key refused the PIN with in the current change
// (0: none). The callback thread and the client's threads both write them.
u32 g_au4PinKeyEpoch[SLOT_STATE_COUNT] = {};
u32 g_au4PinRefusal[SLOT_STATE_COUNT] = {};

// Guards both arrays: a refusal is recorded only if no change came since its
// presentation began, and that check and the write must be one step against
// the callback's change. One aligned word as the lock needs no set-up at
// process attach, so it works for the first call of any thread; it is held
// for a few loads and stores only, never across a slot call, a log call or
// a sleep, so a waiter yields for a moment at most.
std::atomic<u32> g_u4PinRecordLock{0};

class PinRecordLock {
public:
    PinRecordLock()
    {
        for (u32 u4Round = 0; g_u4PinRecordLock.exchange(1, std::memory_order_acquire) != 0; ++u4Round) {
            YieldToLockHolder(u4Round);
        }
    }
    ~PinRecordLock() { g_u4PinRecordLock.store(0, std::memory_order_release); }
    PinRecordLock(const PinRecordLock &) = delete;
    PinRecordLock &operator=(const PinRecordLock &) = delete;
};

u32 PresentPin(u32 u4SlotId)
{
    return g_SlotFunctionList.SlotVerifyPin(u4SlotId, PIN_TYPE_USER, reinterpret_cast<const u8 *>(g_szUserPin),
                                            static_cast<u32>(strnlen(g_szUserPin, sizeof(g_szUserPin))));
}

} // namespace

u32 VerifyUserPin(u32 u4SlotId)
{
    if (!IsValidSlotId(u4SlotId)) {
        return PresentPin(u4SlotId);
    }
    u32 u4Epoch = 0;
    u32 u4Held = 0;
    {
        PinRecordLock lock;
        u4Epoch = g_au4PinKeyEpoch[u4SlotId];
        u4Held = g_au4PinRefusal[u4SlotId];
    }
    if (u4Held != 0) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__,
                 "UserPin held back: the key in u4SlotId = %08X refused it with u4Result = %08X; it is presented "
                 "again only after the key is re-inserted or Initialize reads the configuration again",
                 u4SlotId, u4Held);
        return u4Held;
    }

    const u32 u4Result = PresentPin(u4SlotId);
    if (u4Result == 0) {
        return 0;
    }
    bool bRecorded = false;
    {
        PinRecordLock lock;
        // A key put in meanwhile never saw this presentation.
        if (g_au4PinKeyEpoch[u4SlotId] == u4Epoch) {
            g_au4PinRefusal[u4SlotId] = u4Result;
            bRecorded = true;
        }
    }
    if (bRecorded) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__,
                 "UserPin refused by the key in u4SlotId = %08X with u4Result = %08X: it is not presented to this "
                 "key again until the key is re-inserted or Initialize reads the configuration again",
                 u4SlotId, u4Result);
    }
    return u4Result;
}

void ForgetPinRefusal(u32 u4SlotId)
{
    if (!IsValidSlotId(u4SlotId)) {
        return;
    }
    PinRecordLock lock;
    ++g_au4PinKeyEpoch[u4SlotId];
    g_au4PinRefusal[u4SlotId] = 0;
}

void ForgetAllPinRefusals()
{
    PinRecordLock lock;
    for (u32 u4SlotId = SLOT_ID_MIN; u4SlotId <= SLOT_ID_MAX; ++u4SlotId) {
        ++g_au4PinKeyEpoch[u4SlotId];
        g_au4PinRefusal[u4SlotId] = 0;
    }
}

u32 HeldPinRefusal(u32 u4SlotId)
{
    if (!IsValidSlotId(u4SlotId)) {
        return 0;
    }
    PinRecordLock lock;
    return g_au4PinRefusal[u4SlotId];
}
