// The tools that use a collector. A collector that a tool started for its own
// run serves while that tool, or any tool that joined it since, still runs,
// however they end (a process that is killed ends its use too); then it ends
// by itself. A collector that a person started serves until it is stopped;
// tools join it all the same, so the list says who uses it.
//
// The list lives in the session's claim record (collector/SessionClaim.h):
// a tool writes its process id into a free slot of m_alUsers and waits until
// the collector answers with the same id in m_alWatched, which it does once
// it holds a handle on the tool's process. A collector that is ending sets
// CLAIM_FLAG_CLOSING before it answers a leaving tool and never answers a
// join after it, so a tool either is watched or learns that it must go
// elsewhere.
#pragma once

#include <windows.h>

#include <functional>

#include "collector/SessionClaim.h"
#include "tarn/Types.h"

// How often the serve loop looks at its users.
constexpr u32 COLLECTOR_USERS_POLL_MS = 20;
// How long a tool waits for the collector's answer to its join or leave.
constexpr u32 COLLECTOR_ANSWER_WAIT_MS = 3000;

// The collector's side.
class CCollectorUsers {
public:
    // pRecord may be null (no record could be made): then only the owner is watched.
    explicit CCollectorUsers(BlkCollectorClaim *pRecord) : m_pRecord(pRecord) {}
    ~CCollectorUsers();
    CCollectorUsers(const CCollectorUsers &) = delete;
    CCollectorUsers &operator=(const CCollectorUsers &) = delete;

    // The process that started the collector and that it serves while used.
    // False when that process cannot be watched (it has ended already).
    bool AddOwner(u32 u4ProcessId);
    // Takes note of tools that joined, left or ended. When the collector
    // serves while used and none is left, marks the record closing and
    // returns false: the collector ends.
    bool Poll(bool bWhileUsed);
    u32 Count() const;

    // Called in Poll right before the record is marked closing (tests).
    void SetBeforeClosingHookForTest(std::function<void()> fnHook) { m_fnBeforeClosing = std::move(fnHook); }

private:
    void Drop(u32 u4Slot, bool bEnded);

    BlkCollectorClaim *m_pRecord;
    HANDLE m_ahProcess[COLLECTOR_MAX_USERS] = {};
    u32 m_au4Pid[COLLECTOR_MAX_USERS] = {};
    // Without a record the owner is kept here.
    HANDLE m_hOwnerOnly = nullptr;
    std::function<void()> m_fnBeforeClosing;
};

// The tool's side.
constexpr u32 JOIN_OK      = 0;
constexpr u32 JOIN_CLOSING = 1; // the collector is ending: wait for its end and start another
constexpr u32 JOIN_FULL    = 2; // every slot is taken
constexpr u32 JOIN_NO_ANSWER = 3; // it did not answer in time (stuck, or a build without the list)

// hCollector: the collector's process (SYNCHRONIZE), so that a collector that
// died ends the wait. *pu4Slot gets the slot on JOIN_OK.
u32 JoinCollector(BlkCollectorClaim *pRecord, u32 u4ProcessId, HANDLE hCollector, u32 u4WaitMs, u32 *pu4Slot);
// True when the collector took note (or has ended); *pbClosing: it is ending
// now, because no tool uses it any more.
bool LeaveCollector(BlkCollectorClaim *pRecord, u32 u4Slot, u32 u4ProcessId, HANDLE hCollector, u32 u4WaitMs,
                    bool *pbClosing);
