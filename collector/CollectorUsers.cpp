/*
 * Keeps track of which processes use a collector, through two arrays in the shared claim record. A
 * tool writes its process id into a free slot of m_alUsers; the collector's Poll opens that
 * process and answers by writing the same id into m_alWatched. To leave, the tool clears its user
 * entry and waits until the answer is gone. Tools change only m_alUsers, the collector changes
 * both, and a process handle per slot shows it when a tool ended without leaving. JoinCollector
 * and LeaveCollector are the tools' side and depend on Poll being called regularly.
 */
#include "collector/CollectorUsers.h"

namespace {

constexpr DWORD kAnswerPollMs = 2;

// A zero timeout makes this a test that never blocks. A null handle counts as not ended, so
// callers without a handle fall back on their other checks.
bool HasEnded(HANDLE hProcess)
{
    return hProcess != nullptr && WaitForSingleObject(hProcess, 0) == WAIT_OBJECT_0;
}

// A process id of 0 means that no collector stands behind the record, so it is treated like an
// announced end.
bool IsClosing(const BlkCollectorClaim *pRecord)
{
    return (pRecord->m_lFlags & CLAIM_FLAG_CLOSING) != 0 || pRecord->m_u4ProcessId == 0;
}

} // namespace

CCollectorUsers::~CCollectorUsers()
{
    for (HANDLE h : m_ahProcess) {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    if (m_hOwnerOnly != nullptr) {
        CloseHandle(m_hOwnerOnly);
    }
}

bool CCollectorUsers::AddOwner(u32 u4ProcessId)
{
    // The open handle also keeps the id from being given to another process while it is watched.
    // SYNCHRONIZE is enough to wait on it.
    HANDLE hProcess = OpenProcess(SYNCHRONIZE, FALSE, u4ProcessId);
    if (hProcess == nullptr || HasEnded(hProcess)) {
        if (hProcess != nullptr) {
            CloseHandle(hProcess);
        }
        return false;
    }
    // Without a record no tool can join, so the owner's handle alone decides how long the
    // collector is used.
    if (m_pRecord == nullptr) {
        m_hOwnerOnly = hProcess;
        return true;
    }
    // Slot 0: the record was cleared when it was claimed, so it is free.
    m_ahProcess[0] = hProcess;
    m_au4Pid[0] = u4ProcessId;
    // User and answer are both written, so the owner looks like a tool that has joined and been
    // answered, and Poll treats it the same way.
    InterlockedExchange(&m_pRecord->m_alUsers[0], static_cast<LONG>(u4ProcessId));
    InterlockedExchange(&m_pRecord->m_alWatched[0], static_cast<LONG>(u4ProcessId));
    return true;
}

u32 CCollectorUsers::Count() const
{
    u32 u4Count = m_hOwnerOnly != nullptr ? 1 : 0;
    for (u32 u4Pid : m_au4Pid) {
        u4Count += u4Pid != 0 ? 1 : 0;
    }
    return u4Count;
}

// The slot must be watched and the record present. When the user left by itself, its entry is
// already 0 or belongs to another tool, so it is touched only for an ended process, and even then
// only if it still holds the old id.
void CCollectorUsers::Drop(u32 u4Slot, bool bEnded)
{
    CloseHandle(m_ahProcess[u4Slot]);
    m_ahProcess[u4Slot] = nullptr;
    const LONG lPid = static_cast<LONG>(m_au4Pid[u4Slot]);
    m_au4Pid[u4Slot] = 0;
    // The answer goes first: a slot whose user is 0 has no answer left in it.
    InterlockedExchange(&m_pRecord->m_alWatched[u4Slot], 0);
    if (bEnded) {
        InterlockedCompareExchange(&m_pRecord->m_alUsers[u4Slot], 0, lPid);
    }
}

bool CCollectorUsers::Poll(bool bWhileUsed)
{
    // Only the owner counts here. Once its handle is closed and cleared, a collector that runs
    // while used is told to stop.
    if (m_pRecord == nullptr) {
        if (HasEnded(m_hOwnerOnly)) {
            CloseHandle(m_hOwnerOnly);
            m_hOwnerOnly = nullptr;
        }
        return !bWhileUsed || m_hOwnerOnly != nullptr;
    }
    // First what changed: users that ended or left, and tools that joined.
    bool abDrop[COLLECTOR_MAX_USERS] = {};
    bool abEnded[COLLECTOR_MAX_USERS] = {};
    HANDLE ahNew[COLLECTOR_MAX_USERS] = {};
    u32 au4New[COLLECTOR_MAX_USERS] = {};
    u32 u4Kept = 0;
    u32 u4Joined = 0;
    for (u32 i = 0; i < COLLECTOR_MAX_USERS; ++i) {
        const u32 u4Want = static_cast<u32>(m_pRecord->m_alUsers[i]);
        const bool bWatched = m_au4Pid[i] != 0;
        if (bWatched) {
            abEnded[i] = HasEnded(m_ahProcess[i]);
            // If a watched slot held 100 and now says 200, 100 is dropped and 200 is opened as
            // new. That leaves none kept and one joined, so the collector goes on.
            abDrop[i] = abEnded[i] || u4Want != m_au4Pid[i];
            u4Kept += abDrop[i] ? 0 : 1;
        }
        // Another id in a watched slot: that user left and a tool took the slot.
        if (u4Want != 0 && (!bWatched || u4Want != m_au4Pid[i])) {
            HANDLE hProcess = OpenProcess(SYNCHRONIZE, FALSE, u4Want);
            if (hProcess != nullptr && !HasEnded(hProcess)) {
                ahNew[i] = hProcess;
                au4New[i] = u4Want;
                ++u4Joined;
            } else {
                // A tool that ended before it was answered frees its slot.
                if (hProcess != nullptr) {
                    CloseHandle(hProcess);
                }
                InterlockedCompareExchange(&m_pRecord->m_alUsers[i], 0, static_cast<LONG>(u4Want));
            }
        }
    }
    // Closing is announced before any leaving tool is answered: the tool that
    // sees its answer then also sees whether the collector ends.
    const bool bClosing = bWhileUsed && u4Kept + u4Joined == 0;
    if (bClosing) {
        // Runs after the decision but before the flag is visible to the tools.
        if (m_fnBeforeClosing) {
            m_fnBeforeClosing();
        }
        InterlockedOr(&m_pRecord->m_lFlags, CLAIM_FLAG_CLOSING);
    }
    for (u32 i = 0; i < COLLECTOR_MAX_USERS; ++i) {
        // The old user has to go before the new one is stored in the same slot. In the other order
        // Drop would close the new handle and erase its answer.
        if (abDrop[i]) {
            Drop(i, abEnded[i]);
        }
        if (ahNew[i] != nullptr) {
            m_ahProcess[i] = ahNew[i];
            m_au4Pid[i] = au4New[i];
            InterlockedExchange(&m_pRecord->m_alWatched[i], static_cast<LONG>(au4New[i]));
        }
    }
    return !bClosing;
}

u32 JoinCollector(BlkCollectorClaim *pRecord, u32 u4ProcessId, HANDLE hCollector, u32 u4WaitMs, u32 *pu4Slot)
{
    if (IsClosing(pRecord)) {
        return JOIN_CLOSING;
    }
    const LONG lPid = static_cast<LONG>(u4ProcessId);
    u32 u4Slot = COLLECTOR_MAX_USERS;
    for (u32 i = 0; i < COLLECTOR_MAX_USERS && u4Slot == COLLECTOR_MAX_USERS; ++i) {
        // Finding a free slot and taking it is one atomic step, so two tools that join at once
        // can't get the same one.
        if (InterlockedCompareExchange(&pRecord->m_alUsers[i], lPid, 0) == 0) {
            u4Slot = i;
        }
    }
    if (u4Slot == COLLECTOR_MAX_USERS) {
        return JOIN_FULL;
    }
    const DWORD u4Start = GetTickCount();
    for (;;) {
        if (pRecord->m_alWatched[u4Slot] == lPid) {
            *pu4Slot = u4Slot;
            return JOIN_OK;
        }
        // The handle covers a collector that was killed and could set no closing flag. Without it
        // the tool would wait out its whole time.
        const bool bClosing = IsClosing(pRecord) || HasEnded(hCollector);
        if (bClosing || GetTickCount() - u4Start >= u4WaitMs) {
            InterlockedCompareExchange(&pRecord->m_alUsers[u4Slot], 0, lPid);
            // The answer may have come between the look and the withdrawal;
            // the collector then drops the slot at its next look.
            return bClosing ? JOIN_CLOSING : JOIN_NO_ANSWER;
        }
        Sleep(kAnswerPollMs);
    }
}

bool LeaveCollector(BlkCollectorClaim *pRecord, u32 u4Slot, u32 u4ProcessId, HANDLE hCollector, u32 u4WaitMs,
                    bool *pbClosing)
{
    *pbClosing = false;
    if (u4Slot >= COLLECTOR_MAX_USERS) {
        return false;
    }
    const LONG lPid = static_cast<LONG>(u4ProcessId);
    // Cleared only if it still holds this tool's id, so a slot that has since passed to another
    // tool is left alone.
    InterlockedCompareExchange(&pRecord->m_alUsers[u4Slot], 0, lPid);
    const DWORD u4Start = GetTickCount();
    for (;;) {
        // Any other value ends the wait, be it 0 or the id of a tool that took the slot since.
        // Poll sets the closing flag before it removes an answer, so the flag read here is already
        // settled.
        if (pRecord->m_alWatched[u4Slot] != lPid) {
            *pbClosing = IsClosing(pRecord);
            return true;
        }
        if (HasEnded(hCollector) || pRecord->m_u4ProcessId == 0) {
            *pbClosing = true;
            return true;
        }
        // On a timeout the user entry stays cleared, so a later Poll still drops the slot.
        if (GetTickCount() - u4Start >= u4WaitMs) {
            return false;
        }
        Sleep(kAnswerPollMs);
    }
}
