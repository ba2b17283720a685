// One collector per session. A collector claims its session before it serves
// it: a named mutex that it owns while it serves (the system frees it when the
// process dies) and a small shared record with its process id and store path,
// so that a second collector refuses to start and says which process serves
// the session, and a tool can find a running collector instead of starting one.
#pragma once

#include <windows.h>

#include <string>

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

constexpr u32 COLLECTOR_CLAIM_MAGIC = 0x4C4F4354; // "TCOL"

#pragma pack(push, 1)
struct BlkCollectorClaim {
    u32  m_u4Magic;
    u32  m_u4ProcessId;        // 0 while the owner is still filling it in
    char m_szStore[MAX_PATH];  // full path of the store, NUL-terminated
};
#pragma pack(pop)
static_assert(sizeof(BlkCollectorClaim) == 268, "claim record is 268 bytes");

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

private:
    HANDLE m_hMutex = nullptr;
    HANDLE m_hRecord = nullptr;
    BlkCollectorClaim *m_pRecord = nullptr;
};

// True when a collector serves the session now. *pu4ProcessId gets its process
// id and *pstrStore (when given) its store's full path; both stay 0/empty when
// the record could not be read.
bool FindSessionCollector(const std::string &strSession, u32 *pu4ProcessId, std::string *pstrStore = nullptr);
