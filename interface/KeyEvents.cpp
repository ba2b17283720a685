#include "interface/KeyEvents.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <new>

#include "interface/ModuleState.h"
#include "interface/TarnVorel.h"
#include "logging/WriteLog.h"
#include "slot/SlotLibrary.h"
#include "TarnBuildSettings.h"
#include "tarn/ResultCodes.h"

namespace {

CRITICAL_SECTION g_csKeyEvent;
KeyEvent *g_pKeyEventHead = nullptr;

const char kRemovalKeyId[] = "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF";
static_assert(sizeof(kRemovalKeyId) == 17, "16 bytes 0xFF and a NUL");

class KeyEventLock {
public:
    KeyEventLock() { EnterCriticalSection(&g_csKeyEvent); }
    ~KeyEventLock() { LeaveCriticalSection(&g_csKeyEvent); }
    KeyEventLock(const KeyEventLock &) = delete;
    KeyEventLock &operator=(const KeyEventLock &) = delete;
};

bool TryTakeHead(u32 *pu4SlotId, u32 *pu4EventType)
{
    KeyEventLock lock;
    KeyEvent *pHead = g_pKeyEventHead;
    if (pHead == nullptr) {
        return false;
    }
    g_pKeyEventHead = pHead->pNext;
    *pu4SlotId = pHead->u4SlotId;
    *pu4EventType = pHead->u4EventType;
    delete pHead;
    return true;
}

// A new key is handed out only after the previous one is finished (verified
// or reported removed) or was put in again.
void WaitForPreviousKeyFinished()
{
    for (;;) {
        u32 u4Previous = g_au4SlotState[0].load();
        if (u4Previous == 0 || !IsValidSlotId(u4Previous) || g_au4SlotState[u4Previous].load() != 0) {
            return;
        }
        Sleep(KEY_EVENT_POLL_MS);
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
    KeyEvent *pEvent = new (std::nothrow) KeyEvent{nullptr, u4SlotId, u4EventType};
    if (pEvent == nullptr) {
        return 0; // the event is lost; the slot library's thread goes on
    }
    {
        KeyEventLock lock;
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
    if (u4EventType == KEY_EVENT_INSERTED) {
        g_au4SlotState[u4SlotId].store(0);
        // The key last handed out was put in again: WaitKeyEvent must not wait for it.
        u32 u4Expected = u4SlotId;
        g_au4SlotState[0].compare_exchange_strong(u4Expected, 0);
    }
    return 0;
}

void KeyEventTake(u32 *pu4SlotId, u32 *pu4EventType)
{
    while (!TryTakeHead(pu4SlotId, pu4EventType)) {
        Sleep(KEY_EVENT_POLL_MS);
    }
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

    u32 u4SlotId = 0;
    u32 u4EventType = 0;
    KeyEventTake(&u4SlotId, &u4EventType);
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
        WaitForPreviousKeyFinished();
        g_au4SlotState[0].store(u4SlotId);
    } else {
        std::array<u32, SLOT_LIST_CAPACITY> au4Slots{};
        u32 u4Count = static_cast<u32>(au4Slots.size());
        g_SlotFunctionList.SlotGetSlotList(1, au4Slots.data(), &u4Count);
        if (u4Count == 0) {
            g_au4SlotState[0].store(0);
        }
        g_au4SlotState[u4SlotId].store(1);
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
