#include "softtoken/SoftTokenEvents.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace softtoken {
namespace {

struct PendingEvent {
    u64 u8Ticket;
    u32 u4SlotId;
    u32 u4EventType;
};

std::mutex g_eventMutex;
std::condition_variable g_eventCv;
std::deque<PendingEvent> g_queue;
PFN_SlotEventCallback g_pfnCallback = nullptr;
u64 g_u8NextTicket = 1;
u64 g_u8Delivered = 0;        // every ticket up to this one has been delivered or dropped
bool g_bThreadStarted = false;
std::atomic<DWORD> g_dwEventThreadId{0};

void EventThreadMain()
{
    g_dwEventThreadId = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(g_eventMutex);
    for (;;) {
        g_eventCv.wait(lock, [] { return !g_queue.empty(); });
        PendingEvent ev = g_queue.front();
        g_queue.pop_front();
        PFN_SlotEventCallback pfn = g_pfnCallback;
        lock.unlock();
        if (pfn != nullptr)
            pfn(ev.u4SlotId, ev.u4EventType);
        lock.lock();
        if (ev.u8Ticket > g_u8Delivered)
            g_u8Delivered = ev.u8Ticket;
        g_eventCv.notify_all();
    }
}

// Started on first need, never in DllMain. The module is pinned first: the
// thread runs until the process ends, so the code must never be unmapped.
bool StartThreadLocked()
{
    if (g_bThreadStarted)
        return true;
    HMODULE hSelf = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&EventThreadMain), &hSelf);
    try {
        std::thread(EventThreadMain).detach();
    } catch (...) {
        return false;
    }
    g_bThreadStarted = true;
    return true;
}

} // namespace

void EventsSetCallback(PFN_SlotEventCallback pfnCallback)
{
    std::lock_guard<std::mutex> lock(g_eventMutex);
    g_pfnCallback = pfnCallback;
    if (pfnCallback != nullptr)
        StartThreadLocked();
}

u64 EventsPost(u32 u4SlotId, u32 u4EventType)
{
    std::lock_guard<std::mutex> lock(g_eventMutex);
    if (g_pfnCallback == nullptr || !StartThreadLocked())
        return 0;
    u64 u8Ticket = g_u8NextTicket++;
    try {
        g_queue.push_back(PendingEvent{u8Ticket, u4SlotId, u4EventType});
    } catch (...) {
        return 0;
    }
    g_eventCv.notify_all();
    return u8Ticket;
}

void EventsWait(u64 u8Ticket)
{
    if (u8Ticket == 0 || GetCurrentThreadId() == g_dwEventThreadId)
        return;
    std::unique_lock<std::mutex> lock(g_eventMutex);
    g_eventCv.wait(lock, [u8Ticket] { return g_u8Delivered >= u8Ticket; });
}

void EventsReset()
{
    std::lock_guard<std::mutex> lock(g_eventMutex);
    g_pfnCallback = nullptr;
    g_queue.clear();
    // Tickets handed out so far count as done, so nobody waits for a dropped event.
    if (g_u8NextTicket - 1 > g_u8Delivered)
        g_u8Delivered = g_u8NextTicket - 1;
    g_eventCv.notify_all();
}

} // namespace softtoken
