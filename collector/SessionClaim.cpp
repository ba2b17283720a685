/*
 * Lets one collector at a time own a session by holding a named mutex, which Windows gives up for
 * it if the process dies. Beside it lies a shared record with the owner's process id and store
 * path; it informs others but does not decide ownership. Claim takes the mutex and fills the
 * record, Release undoes both, and FindSessionCollector tests the mutex without keeping it. A
 * mutex belongs to a thread, so Release must run on the thread that called Claim.
 */
#include "collector/SessionClaim.h"

#include <cstring>

#include "messaging/OxNamedObjects.h"

namespace {

// The owner fills its record in right after taking the mutex.
constexpr u32 kRecordRetries  = 20;
// The first try does not sleep, so an unreadable record costs 19 pauses of 5 ms, about 95 ms or
// somewhat more.
constexpr u32 kRecordRetryMs  = 5;

// Both the mutex and the record take their names from this one, so that an owner and those who
// look for it meet at the same objects.
std::string ClaimObjectName(const std::string &strSession)
{
    return strSession + COLLECTOR_CLAIM_SUFFIX;
}

bool ClaimRecordName(const std::string &strSession, char *pszOut, u32 u4Capacity)
{
    return BuildObjectName(OX_CATEGORY_SHMEM, ClaimObjectName(strSession).c_str(), pszOut, u4Capacity) == 0;
}

// Reads the owner's record; waits briefly for an owner that has just taken the mutex.
void ReadClaimRecord(const std::string &strSession, u32 *pu4ProcessId, std::string *pstrStore)
{
    *pu4ProcessId = 0;
    if (pstrStore != nullptr) {
        pstrStore->clear();
    }
    char szName[OX_OBJECT_NAME_MAX + 1];
    if (!ClaimRecordName(strSession, szName, sizeof(szName))) {
        return;
    }
    for (u32 u4Try = 0; u4Try < kRecordRetries; ++u4Try) {
        if (u4Try != 0) {
            Sleep(kRecordRetryMs);
        }
        // Opened afresh on each try, because the owner may hold the mutex before it has created
        // the record.
        HANDLE hRecord = OpenFileMappingA(FILE_MAP_READ, FALSE, szName);
        if (hRecord == nullptr) {
            continue;
        }
        const auto *pRecord = static_cast<const BlkCollectorClaim *>(
            MapViewOfFile(hRecord, FILE_MAP_READ, 0, 0, sizeof(BlkCollectorClaim)));
        bool bDone = false;
        if (pRecord != nullptr) {
            BlkCollectorClaim blkCopy;
            std::memcpy(&blkCopy, pRecord, sizeof(blkCopy));
            UnmapViewOfFile(pRecord);
            // Claim writes the process id last, so a non-zero id with the right magic means the
            // record was filled in; otherwise the next try reads it again.
            if (blkCopy.m_u4Magic == COLLECTOR_CLAIM_MAGIC && blkCopy.m_u4ProcessId != 0) {
                *pu4ProcessId = blkCopy.m_u4ProcessId;
                if (pstrStore != nullptr) {
                    // The length is bounded by the array, in case the text has no terminator.
                    pstrStore->assign(blkCopy.m_szStore, strnlen(blkCopy.m_szStore, sizeof(blkCopy.m_szStore)));
                }
                bDone = true;
            }
        }
        CloseHandle(hRecord);
        if (bDone) {
            return;
        }
    }
}

} // namespace

u32 CSessionClaim::Claim(const std::string &strSession, const std::string &strStore, u32 *pu4OwnerPid,
                         u32 *pu4Error)
{
    *pu4OwnerPid = 0;
    *pu4Error = 0;
    // An earlier claim held by this object is dropped first, even if the new one then fails.
    Release();
    HANDLE hMutex = nullptr;
    u32 u4Result = OxMutexCreate(ClaimObjectName(strSession).c_str(), &hMutex);
    if (u4Result != 0) {
        *pu4Error = u4Result;
        return CLAIM_FAILED;
    }
    const DWORD u4Wait = WaitForSingleObject(hMutex, CLAIM_WAIT_MS);
    if (u4Wait == WAIT_TIMEOUT) {
        // The wait timed out, so this thread does not own the mutex and closes the handle without
        // releasing it.
        CloseHandle(hMutex);
        ReadClaimRecord(strSession, pu4OwnerPid, nullptr);
        return CLAIM_TAKEN;
    }
    if (u4Wait != WAIT_OBJECT_0 && u4Wait != WAIT_ABANDONED) {
        // WAIT_ABANDONED: the last owner died while serving; the session is free.
        *pu4Error = GetLastError();
        CloseHandle(hMutex);
        return CLAIM_FAILED;
    }
    m_hMutex = hMutex;

    // The record only informs others: without it the claim still holds.
    char szName[OX_OBJECT_NAME_MAX + 1];
    if (ClaimRecordName(strSession, szName, sizeof(szName)) &&
        OxFileMappingCreate(szName, sizeof(BlkCollectorClaim), &m_hRecord) == 0) {
        m_pRecord = static_cast<BlkCollectorClaim *>(
            MapViewOfFile(m_hRecord, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(BlkCollectorClaim)));
        if (m_pRecord != nullptr) {
            // Zeroing the id first marks the record as unfinished while the path changes, and the
            // barriers keep that order visible to readers in other processes. The path is cut to
            // fit, and the zeroed array keeps it terminated.
            m_pRecord->m_u4ProcessId = 0;
            MemoryBarrier();
            std::memset(m_pRecord->m_szStore, 0, sizeof(m_pRecord->m_szStore));
            std::strncpy(m_pRecord->m_szStore, strStore.c_str(), sizeof(m_pRecord->m_szStore) - 1);
            m_pRecord->m_u4Magic = COLLECTOR_CLAIM_MAGIC;
            MemoryBarrier();
            m_pRecord->m_u4ProcessId = GetCurrentProcessId();
        }
    }
    return CLAIM_OK;
}

// The mutex goes last: were it released earlier, a new owner could write its id into the same
// record and have it zeroed here. Repeated calls do nothing, as the members are cleared.
void CSessionClaim::Release()
{
    if (m_pRecord != nullptr) {
        m_pRecord->m_u4ProcessId = 0;
        UnmapViewOfFile(m_pRecord);
        m_pRecord = nullptr;
    }
    if (m_hRecord != nullptr) {
        CloseHandle(m_hRecord);
        m_hRecord = nullptr;
    }
    if (m_hMutex != nullptr) {
        ReleaseMutex(m_hMutex);
        CloseHandle(m_hMutex);
        m_hMutex = nullptr;
    }
}

// True means that someone holds the mutex; the id may still be 0 if the record could not be read.
bool FindSessionCollector(const std::string &strSession, u32 *pu4ProcessId, std::string *pstrStore)
{
    *pu4ProcessId = 0;
    if (pstrStore != nullptr) {
        pstrStore->clear();
    }
    HANDLE hMutex = nullptr;
    if (OxMutexOpen(ClaimObjectName(strSession).c_str(), &hMutex) != 0) {
        return false;
    }
    const DWORD u4Wait = WaitForSingleObject(hMutex, 0);
    // Getting the mutex shows that nobody else holds it, so it is given back at once. The owning
    // thread itself would also succeed here, since a mutex is recursive, and would be told false.
    if (u4Wait == WAIT_OBJECT_0 || u4Wait == WAIT_ABANDONED) {
        ReleaseMutex(hMutex);
        CloseHandle(hMutex);
        return false;
    }
    CloseHandle(hMutex);
    if (u4Wait != WAIT_TIMEOUT) {
        return false;
    }
    ReadClaimRecord(strSession, pu4ProcessId, pstrStore);
    return true;
}
