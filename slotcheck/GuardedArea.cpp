/*
 * Gives a buffer an inaccessible page directly after its last byte, so the first touch past the
 * end raises an access violation that is recorded and then let through. The constructor allocates,
 * claims an entry in a process-wide table and arms the page through Refill. The exception handler
 * looks the faulting address up in that table, opens the page and sets the entry's flag, which the
 * query methods read afterwards.
 */
#include "slotcheck/GuardedArea.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace slotcheck {
namespace {

constexpr int kMaxGuards = 32;
constexpr u32 kPage = 4096;

// The guard pages armed now, read by the handler without a lock: one
// aligned word per slot, 0 when free.
volatile LONG g_alGuardPage[kMaxGuards];
volatile LONG g_alReached[kMaxGuards];
PVOID g_pvHandler = nullptr;
INIT_ONCE g_initHandler = INIT_ONCE_STATIC_INIT;

// EXCEPTION_CONTINUE_EXECUTION runs the faulting instruction again, so the page must be writable
// before that return. Faults outside the armed pages go on to the next handler.
LONG CALLBACK GuardHandler(PEXCEPTION_POINTERS pInfo)
{
    const EXCEPTION_RECORD *pRecord = pInfo->ExceptionRecord;
    if (pRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || pRecord->NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const std::uintptr_t uAddress = pRecord->ExceptionInformation[1];
    for (int i = 0; i < kMaxGuards; ++i) {
        const std::uintptr_t uPage = static_cast<std::uintptr_t>(static_cast<u32>(g_alGuardPage[i]));
        if (uPage != 0 && uAddress >= uPage && uAddress < uPage + kPage) {
            DWORD dwOld = 0;
            if (!VirtualProtect(reinterpret_cast<void *>(uPage), kPage, PAGE_READWRITE, &dwOld)) {
                return EXCEPTION_CONTINUE_SEARCH;
            }
            InterlockedExchange(&g_alReached[i], 1);
            return EXCEPTION_CONTINUE_EXECUTION;
        }
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

BOOL CALLBACK InstallHandler(PINIT_ONCE, PVOID, PVOID *)
{
    g_pvHandler = AddVectoredExceptionHandler(1, GuardHandler);
    return TRUE;
}

int ClaimSlot(u8 *pu1Page)
{
    const LONG lPage = static_cast<LONG>(reinterpret_cast<std::uintptr_t>(pu1Page));
    for (int i = 0; i < kMaxGuards; ++i) {
        if (InterlockedCompareExchange(&g_alGuardPage[i], lPage, 0) == 0) {
            InterlockedExchange(&g_alReached[i], 0);
            return i;
        }
    }
    return -1;
}

} // namespace

GuardedArea::GuardedArea(u32 u4Room, u8 u1Fill) : m_u4Room(u4Room), m_u1Fill(u1Fill)
{
    InitOnceExecuteOnce(&g_initHandler, InstallHandler, nullptr, nullptr);
    if (g_pvHandler == nullptr) {
        return;
    }
    // Rounds up to whole pages: a room of 100 bytes takes one, so 8192 bytes are allocated, the
    // guard starts at offset 4096 and the room at 3996.
    const u32 u4RoomPages = (u4Room + kPage - 1) / kPage;
    m_u4Alloc = (u4RoomPages + 1) * kPage;
    m_pu1Base = static_cast<u8 *>(VirtualAlloc(nullptr, m_u4Alloc, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (m_pu1Base == nullptr) {
        return;
    }
    m_pu1Guard = m_pu1Base + u4RoomPages * kPage;
    m_iSlot = ClaimSlot(m_pu1Guard);
    if (m_iSlot < 0) {
        VirtualFree(m_pu1Base, 0, MEM_RELEASE);
        m_pu1Base = nullptr;
        return;
    }
    m_pu1Room = m_pu1Guard - u4Room;
    Refill(u1Fill);
}

GuardedArea::~GuardedArea()
{
    if (m_iSlot >= 0) {
        // The entry is freed before the memory, so the handler cannot match a range that is
        // already released.
        InterlockedExchange(&g_alGuardPage[m_iSlot], 0);
    }
    if (m_pu1Base != nullptr) {
        VirtualFree(m_pu1Base, 0, MEM_RELEASE);
    }
}

void GuardedArea::Refill(u8 u1Fill)
{
    if (m_pu1Room == nullptr) {
        return;
    }
    DWORD dwOld = 0;
    // The page is opened first because clearing it while closed would itself count as an overrun.
    VirtualProtect(m_pu1Guard, kPage, PAGE_READWRITE, &dwOld);
    std::memset(m_pu1Guard, 0, kPage);
    m_u1Fill = u1Fill;
    std::memset(m_pu1Room, u1Fill, m_u4Room);
    InterlockedExchange(&g_alReached[m_iSlot], 0);
    VirtualProtect(m_pu1Guard, kPage, PAGE_NOACCESS, &dwOld);
}

bool GuardedArea::Overran() const
{
    return m_iSlot >= 0 && g_alReached[m_iSlot] != 0;
}

u32 GuardedArea::BytesWrittenPast() const
{
    // A page not yet reached is still closed, and reading it here would set the flag.
    if (!Overran()) {
        return 0;
    }
    u32 u4Count = 0;
    for (u32 i = 0; i < kPage; ++i) {
        u4Count += m_pu1Guard[i] != 0 ? 1 : 0;
    }
    return u4Count;
}

u32 GuardedArea::BytesChanged() const
{
    u32 u4Count = 0;
    for (u32 i = 0; i < m_u4Room; ++i) {
        u4Count += m_pu1Room[i] != m_u1Fill ? 1 : 0;
    }
    return u4Count;
}

u32 GuardedArea::ChangedExtent() const
{
    // With only bytes 0 and 5 changed this returns 6, while BytesChanged returns 2.
    for (u32 i = m_u4Room; i > 0; --i) {
        if (m_pu1Room[i - 1] != m_u1Fill) {
            return i;
        }
    }
    return 0;
}

} // namespace slotcheck
