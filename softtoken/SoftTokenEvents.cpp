#include "softtoken/SoftTokenEvents.h"

#include <windows.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "softtoken/SoftTokenEntries.h"
#include "softtoken/SoftTokenSync.h"
#include "tarn/RunningThread.h"

namespace softtoken {
namespace {

struct PendingEvent {
    u64 u8Ticket;
    u32 u4SlotId;
    u32 u4EventType;
};

// Never destroyed: the event thread waits in it until the process ends.
struct EventState {
    SrwMutex mutex;
    CondVar cv;
    std::deque<PendingEvent> queue;
    PFN_SlotEventCallback pfnCallback = nullptr;
    u64 u8NextTicket = 1;
    u64 u8Delivered = 0;      // every ticket up to this one was delivered or dropped
    bool bThreadStarted = false;
};

EventState &State()
{
    static EventState *s_pState = new EventState();
    return *s_pState;
}

std::atomic<DWORD> g_dwEventThreadId{0};

DWORD WINAPI EventThreadMain(LPVOID)
{
    EventState &st = State();
    g_dwEventThreadId = GetCurrentThreadId();
    std::unique_lock<SrwMutex> lock(st.mutex);
    for (;;) {
        st.cv.Wait(st.mutex, [&st] { return !st.queue.empty(); });
        PendingEvent ev = st.queue.front();
        st.queue.pop_front();
        PFN_SlotEventCallback pfn = st.pfnCallback;
        lock.unlock();
        if (pfn != nullptr)
            pfn(ev.u4SlotId, ev.u4EventType);
        lock.lock();
        if (ev.u8Ticket > st.u8Delivered)
            st.u8Delivered = ev.u8Ticket;
        st.cv.NotifyAll();
    }
}

// Started on first need, never in DllMain. The module is pinned first: the
// thread runs until the process ends, so the code must never be unmapped.
bool StartThreadLocked(EventState &st)
{
    if (st.bThreadStarted)
        return true;
    HMODULE hSelf = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&EventThreadMain), &hSelf);
    HANDLE hThread = CreateRunningThread(&EventThreadMain, nullptr);
    if (hThread == nullptr)
        return false;
    CloseHandle(hThread);
    st.bThreadStarted = true;
    return true;
}

} // namespace

void EventsSetCallback(PFN_SlotEventCallback pfnCallback)
{
    EventState &st = State();
    std::lock_guard<SrwMutex> lock(st.mutex);
    st.pfnCallback = pfnCallback;
    if (pfnCallback != nullptr)
        StartThreadLocked(st);
}

u32 EventsPost(u32 u4SlotId, u32 u4EventType, u64 *pu8Ticket)
{
    *pu8Ticket = 0;
    EventState &st = State();
    std::lock_guard<SrwMutex> lock(st.mutex);
    if (st.pfnCallback == nullptr)
        return SOFT_OK;
    if (!StartThreadLocked(st))
        return SOFT_E_INTERNAL;
    // The ticket is taken only once the event is queued: a ticket given out
    // for a lost event would have to count as delivered, and with it every
    // earlier one still on its way.
    const u64 u8Ticket = st.u8NextTicket;
    u32 u4Code = 0;
    if (EntriesTakeFault(SOFT_ENTRY_EVENT_QUEUE, &u4Code))
        return SOFT_E_INTERNAL;
    try {
        st.queue.push_back(PendingEvent{u8Ticket, u4SlotId, u4EventType});
    } catch (...) {
        return SOFT_E_INTERNAL;
    }
    ++st.u8NextTicket;
    st.cv.NotifyAll();
    *pu8Ticket = u8Ticket;
    return SOFT_OK;
}

u32 EventsWait(u64 u8Ticket)
{
    if (u8Ticket == 0 || GetCurrentThreadId() == g_dwEventThreadId)
        return SOFT_OK;
    EventState &st = State();
    std::lock_guard<SrwMutex> lock(st.mutex);
    bool bDelivered = st.cv.WaitFor(st.mutex, SOFT_EVENT_WAIT_MS,
                                    [&st, u8Ticket] { return st.u8Delivered >= u8Ticket; });
    return bDelivered ? SOFT_OK : SOFT_E_EVENT_TIMEOUT;
}

void EventsReset()
{
    EventState &st = State();
    std::lock_guard<SrwMutex> lock(st.mutex);
    st.pfnCallback = nullptr;
    st.queue.clear();
    // Tickets handed out so far count as done, so nobody waits for a dropped event.
    if (st.u8NextTicket - 1 > st.u8Delivered)
        st.u8Delivered = st.u8NextTicket - 1;
    st.cv.NotifyAll();
}

} // namespace softtoken
