// One collector per session. A collector claims its session before it serves
// it: a named mutex that it owns while it serves (the system frees it when the
// process dies) and a small shared record with its process id and store path,
// so that a second collector refuses to start and says which process serves
// the session, and a tool can find a running collector instead of starting one.
//
// The record also lists the tools that use the collector (see
// collector/CollectorUsers.h). Only the collector's own user may write it: it
// is made with that user as owner and a DACL that gives everyone else read
// access only, so a tool that finds the record owned by its own user knows
// that no other user wrote the store path or the list in it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tarn/Types.h"

// Object name suffix of the claim mutex ("\Mutex" category) and of the claim
// record (file-mapping category), after the session name.
#define COLLECTOR_CLAIM_SUFFIX "_Collector"

constexpr u32 CLAIM_OK     = 0;
constexpr u32 CLAIM_TAKEN  = 1; // another collector serves the session
constexpr u32 CLAIM_FAILED = 2; // the claim mutex could not be made

// How long a starting collector waits for the claim mutex: a tool that probes
// holds it for a moment only.
constexpr u32 CLAIM_WAIT_MS = 250;

constexpr u32 COLLECTOR_CLAIM_MAGIC = 0x324C4354; // "TCL2": the record with its list of users

// Tools that may use one collector at a time.
constexpr u32 COLLECTOR_MAX_USERS = 32;

// m_lFlags
constexpr LONG CLAIM_FLAG_WHILE_USED = 0x1; // it serves while a tool that uses it runs, then ends
constexpr LONG CLAIM_FLAG_CLOSING    = 0x2; // it is ending and takes no more users

#pragma pack(push, 1)
struct BlkCollectorClaim {
    u32  m_u4Magic;
    u32  m_u4ProcessId;        // 0 while the owner is still filling it in
    char m_szStore[MAX_PATH];  // full path of the store, NUL-terminated
    volatile LONG m_lFlags;
    // A tool writes its process id into a free slot of m_alUsers (0 = free);
    // the collector answers with the same id in m_alWatched once it watches
    // that process, and clears both when the tool has left or ended.
    volatile LONG m_alUsers[COLLECTOR_MAX_USERS];
    volatile LONG m_alWatched[COLLECTOR_MAX_USERS];
};
#pragma pack(pop)
static_assert(sizeof(BlkCollectorClaim) == 528, "claim record is 528 bytes");
static_assert(offsetof(BlkCollectorClaim, m_szStore) == 8, "store path at 8");
static_assert(offsetof(BlkCollectorClaim, m_lFlags) == 268, "flags at 268");
static_assert(offsetof(BlkCollectorClaim, m_alUsers) == 272, "users at 272");
static_assert(offsetof(BlkCollectorClaim, m_alWatched) == 400, "watched at 400");

// The claim of the calling thread's process on one session. Claim and
// Release (or destruction) must run on the same thread: that thread owns the
// mutex.
class CSessionClaim {
public:
    CSessionClaim() = default;
    ~CSessionClaim() { Release(); }
    CSessionClaim(const CSessionClaim &) = delete;
    CSessionClaim &operator=(const CSessionClaim &) = delete;

    // CLAIM_TAKEN: *pu4OwnerPid gets the serving process (0 if unknown).
    // CLAIM_FAILED: *pu4Error gets the system error.
    u32 Claim(const std::string &strSession, const std::string &strStore, u32 *pu4OwnerPid, u32 *pu4Error);
    void Release();
    // The shared record while claimed; null when it could not be made.
    BlkCollectorClaim *Record() { return m_pRecord; }

private:
    HANDLE m_hMutex = nullptr;
    HANDLE m_hRecord = nullptr;
    BlkCollectorClaim *m_pRecord = nullptr;
};

// What a reader finds about the collector of a session.
struct CollectorClaimInfo {
    bool m_bServed = false;   // a collector holds the claim now
    bool m_bRecord = false;   // and its record was read
    u32 m_u4Owner = 0;        // OWNER_* of collector/ObjectOwner.h: who made the record
    std::string m_strOwner;   // the record's owner as text (SID)
    u32 m_u4ProcessId = 0;
    std::string m_strStore;
    LONG m_lFlags = 0;
    std::vector<u32> m_vecUsers; // the tools it watches
};
void ReadSessionClaim(const std::string &strSession, CollectorClaimInfo *pInfo);

// True when a collector serves the session now. *pu4ProcessId gets its process
// id and *pstrStore (when given) its store's full path; both stay 0/empty when
// the record could not be read.
bool FindSessionCollector(const std::string &strSession, u32 *pu4ProcessId, std::string *pstrStore = nullptr);

// A view of the claim record of a session, opened for a tool that joins the
// collector's users (read and write) or only reads it.
class CClaimRecordView {
public:
    CClaimRecordView() = default;
    ~CClaimRecordView() { Close(); }
    CClaimRecordView(const CClaimRecordView &) = delete;
    CClaimRecordView &operator=(const CClaimRecordView &) = delete;

    // True with the view mapped; *pu4Owner gets the OWNER_* verdict on who
    // made the record and *pstrOwner its owner's SID.
    bool Open(const std::string &strSession, bool bWrite, u32 *pu4Owner, std::string *pstrOwner);
    void Close();
    BlkCollectorClaim *Record() { return m_pRecord; }

private:
    HANDLE m_hRecord = nullptr;
    BlkCollectorClaim *m_pRecord = nullptr;
};

// The record's full object name (for tests that make one by hand).
bool CollectorClaimRecordName(const std::string &strSession, char *pszOut, u32 u4Capacity);
// The claim mutex's object name, before BuildObjectName.
std::string CollectorClaimMutexName(const std::string &strSession);
