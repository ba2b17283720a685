#include "interface/KeyEvents.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "interface/ModuleState.h"
#include "interface/TarnVorel.h"
#include "interface/UserPin.h"
#include "logging/WriteLog.h"
#include "slot/SlotLibrary.h"
#include "TarnBuildSettings.h"
#include "tarn/ResultCodes.h"

namespace {

CRITICAL_SECTION g_csKeyEvent;
KeyEvent *g_pKeyEventHead = nullptr;

// Under g_csKeyEvent, besides the queue: per slot, how often an insertion was
// reported or handed out; and how many insertions were handed out in all. A
// removal compares them with what they were when it was taken, so that its
// late writes never undo a newer insertion or hand-out.
u32 g_au4SlotEpoch[SLOT_STATE_COUNT] = {};
u32 g_u4HandOutEpoch = 0;

std::atomic<PFN_KeyEventTestHook> g_pfnTestHook{nullptr};

const char kRemovalKeyId[] = "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF";
static_assert(sizeof(kRemovalKeyId) == 17, "16 bytes 0xFF and a NUL");

class KeyEventLock {
public:
    KeyEventLock() { EnterCriticalSection(&g_csKeyEvent); }
    ~KeyEventLock() { LeaveCriticalSection(&g_csKeyEvent); }
    KeyEventLock(const KeyEventLock &) = delete;
    KeyEventLock &operator=(const KeyEventLock &) = delete;
};

void CallTestHook(KeyEventHookPoint point, u32 u4SlotId)
{
    PFN_KeyEventTestHook pfnHook = g_pfnTestHook.load();
    if (pfnHook != nullptr) {
        pfnHook(point, u4SlotId);
    }
}

// An event as WaitKeyEvent took it, with the state counters of that moment.
struct TakenEvent {
    u32 u4SlotId = 0;
    u32 u4EventType = 0;
    u32 u4SlotEpoch = 0;
    u32 u4HandOutEpoch = 0;
};

bool TryTakeHead(TakenEvent *pTaken)
{
    KeyEventLock lock;
    KeyEvent *pHead = g_pKeyEventHead;
    if (pHead == nullptr) {
        return false;
    }
    g_pKeyEventHead = pHead->pNext;
    pTaken->u4SlotId = pHead->u4SlotId;
    pTaken->u4EventType = pHead->u4EventType;
    pTaken->u4SlotEpoch = g_au4SlotEpoch[pHead->u4SlotId];
    pTaken->u4HandOutEpoch = g_u4HandOutEpoch;
    delete pHead;
    return true;
}

void TakeEvent(TakenEvent *pTaken)
{
    while (!TryTakeHead(pTaken)) {
        Sleep(KEY_EVENT_POLL_MS);
    }
}

// Hands out the insertion in u4SlotId unless the key handed out before is
// still in work (neither finished nor put in again). The slot's element is
// cleared before element 0 names it: a fresh hand-out never starts out
// marked finished by an earlier verification or removal.
bool TryHandOut(u32 u4SlotId)
{
    KeyEventLock lock;
    u32 u4Previous = g_au4SlotState[0].load();
    if (u4Previous != 0 && IsValidSlotId(u4Previous) && g_au4SlotState[u4Previous].load() == 0) {
        return false;
    }
    g_au4SlotState[u4SlotId].store(0);
    g_au4SlotState[0].store(u4SlotId);
    ++g_au4SlotEpoch[u4SlotId];
    ++g_u4HandOutEpoch;
    return true;
}

// The removal's writes: no key left ends the hand-out; the removed slot's key
// is finished. Each is left out when what it would overwrite is newer than
// the removal: a hand-out made meanwhile, or the slot's key put in again.
void FinishRemoval(const TakenEvent &taken, u32 u4KeysPresent)
{
    KeyEventLock lock;
    if (u4KeysPresent == 0 && g_u4HandOutEpoch == taken.u4HandOutEpoch) {
        g_au4SlotState[0].store(0);
    }
    if (g_au4SlotEpoch[taken.u4SlotId] == taken.u4SlotEpoch) {
        g_au4SlotState[taken.u4SlotId].store(1);
    }
}

} // namespace

void KeyEventsProcessAttach()
{
    InitializeCriticalSection(&g_csKeyEvent);
}

void KeyEventsProcessDetach()
{
    DeleteCriticalSection(&g_csKeyEvent);
}

void SetKeyEventTestHook(PFN_KeyEventTestHook pfnHook)
{
    g_pfnTestHook.store(pfnHook);
}

u32 SLOTAPI KeyEventCallback(u32 u4SlotId, u32 u4EventType)
{
    if (u4EventType != KEY_EVENT_INSERTED && u4EventType != KEY_EVENT_REMOVED) {
        return 0;
    }
    // A slot id without an element in g_au4SlotState could never be handed
    // out correctly; such an event is dropped.
    if (!IsValidSlotId(u4SlotId)) {
        return 0;
    }
    // The key that refused the PIN is gone or was put in again; first of all,
    // so that an event lost below still counts.
    ForgetPinRefusal(u4SlotId);
    KeyEvent *pEvent = new (std::nothrow) KeyEvent{nullptr, u4SlotId, u4EventType};
    if (pEvent == nullptr) {
        return 0; // the event is lost; the slot library's thread goes on
    }
    {
        KeyEventLock lock;
        // The reset comes before the node is queued: once WaitKeyEvent can
        // take the insertion, nothing of the callback is left to overwrite
        // the hand-out it makes.
        if (u4EventType == KEY_EVENT_INSERTED) {
            g_au4SlotState[u4SlotId].store(0);
            // The key last handed out was put in again: WaitKeyEvent must not wait for it.
            u32 u4Expected = u4SlotId;
            g_au4SlotState[0].compare_exchange_strong(u4Expected, 0);
            ++g_au4SlotEpoch[u4SlotId];
        }
        if (g_pKeyEventHead == nullptr) {
            g_pKeyEventHead = pEvent;
        } else {
            KeyEvent *pLast = g_pKeyEventHead;
            while (pLast->pNext != nullptr) {
                pLast = pLast->pNext;
            }
            pLast->pNext = pEvent;
        }
    }
    CallTestHook(KEY_HOOK_CALLBACK_QUEUED, u4SlotId);
    return 0;
}

void KeyEventTake(u32 *pu4SlotId, u32 *pu4EventType)
{
    TakenEvent taken;
    TakeEvent(&taken);
    *pu4SlotId = taken.u4SlotId;
    *pu4EventType = taken.u4EventType;
}

u32 KeyEventQueueLength()
{
    KeyEventLock lock;
    u32 u4Count = 0;
    for (KeyEvent *p = g_pKeyEventHead; p != nullptr; p = p->pNext) {
        ++u4Count;
    }
    return u4Count;
}

bool MarkHandedOutKeyFinished(u32 u4SlotId)
{
    if (!IsValidSlotId(u4SlotId)) {
        return false;
    }
    KeyEventLock lock;
    if (g_au4SlotState[0].load() != u4SlotId) {
        return false;
    }
    g_au4SlotState[u4SlotId].store(1);
    return true;
}

extern "C" int TARNAPI WaitKeyEvent(char *pszKeyId, long *plUsbPort, char *pszManufacturer, char *pszProduct)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel WaitKeyEvent enter");
    if (pszKeyId == nullptr || plUsbPort == nullptr || pszManufacturer == nullptr || pszProduct == nullptr) {
        // Checked before an event is taken, so that no event is lost to a bad call.
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "TARN_ERROR_PARAM");
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel WaitKeyEvent leave u4Result = %08X",
                 TARN_ERROR_PARAM);
        return 0;
    }

    TakenEvent taken;
    TakeEvent(&taken);
    const u32 u4SlotId = taken.u4SlotId;
    const u32 u4EventType = taken.u4EventType;
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel WaitKeyEvent get event: u4EventType = %08X",
             u4EventType);

    std::array<u8, TARN_ID_MAX_LEN> au1KeyId{};
    u32 u4KeyIdLen = 0;
    if (u4EventType == KEY_EVENT_INSERTED) {
        u4KeyIdLen = static_cast<u32>(au1KeyId.size());
        u32 u4Result = g_SlotFunctionList.SlotGetTarnId(u4SlotId, au1KeyId.data(), &u4KeyIdLen);
        if (u4Result == 0 && u4KeyIdLen > au1KeyId.size()) {
            // More than the buffer holds: refused, nothing beyond 32 bytes is used.
            u4Result = TARN_ERROR_TOO_LONG;
        }
        if (u4Result != 0) {
            WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__,
                     "Vorel WaitKeyEvent leave SlotGetTarnId failed!!! u4SlotId = %08X u4Result = %08X", u4SlotId,
                     u4Result);
            return 0;
        }
        // A new key is handed out only after the previous one is finished
        // (verified or reported removed) or was put in again.
        while (!TryHandOut(u4SlotId)) {
            CallTestHook(KEY_HOOK_HAND_OUT_WAITS, u4SlotId);
            Sleep(KEY_EVENT_POLL_MS);
        }
    } else {
        std::array<u32, SLOT_LIST_CAPACITY> au4Slots{};
        u32 u4Count = static_cast<u32>(au4Slots.size());
        g_SlotFunctionList.SlotGetSlotList(1, au4Slots.data(), &u4Count);
        CallTestHook(KEY_HOOK_REMOVAL_TAKEN, u4SlotId);
        FinishRemoval(taken, u4Count);
        u4KeyIdLen = 16;
        std::memcpy(au1KeyId.data(), kRemovalKeyId, u4KeyIdLen);
    }

    std::memcpy(pszKeyId, au1KeyId.data(), u4KeyIdLen);
    pszKeyId[u4KeyIdLen] = '\0';
    *plUsbPort = static_cast<long>(u4SlotId) - 1;
    std::memcpy(pszManufacturer, TARN_MANUFACTURER_TEXT, TARN_MANUFACTURER_SIZE);
    std::memcpy(pszProduct, TARN_PRODUCT_TEXT, TARN_PRODUCT_SIZE);

    WriteLog(LOG_NOTICE, LOG_SRC_TARNVOREL, __LINE__, "Vorel WaitKeyEvent pszKeyId = %p plUsbPort = %p",
             static_cast<void *>(pszKeyId), static_cast<void *>(plUsbPort));
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel WaitKeyEvent leave u4SlotId = %08X u4EventType = %08X",
             u4SlotId, u4EventType);
    return u4EventType == KEY_EVENT_INSERTED ? 1 : 2;
}
