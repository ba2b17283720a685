#include "collector/SessionClaim.h"

#include <sddl.h>

#include <cstring>

#include "collector/ObjectOwner.h"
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

// The record's security: this user owns it and alone may write it; every
// authenticated user may read it, so that another user's collector can still
// name the process that serves.
class CRecordSecurity {
public:
    CRecordSecurity()
    {
        const std::string strUser = CurrentUserSidText();
        if (strUser.empty()) {
            return;
        }
        const std::string strSddl = "O:" + strUser + "D:P(A;;GA;;;" + strUser + ")(A;;GR;;;AU)";
        if (ConvertStringSecurityDescriptorToSecurityDescriptorA(strSddl.c_str(), SDDL_REVISION_1, &m_pSd, nullptr)) {
            m_sa.nLength = sizeof(m_sa);
            m_sa.lpSecurityDescriptor = m_pSd;
            m_sa.bInheritHandle = FALSE;
        }
    }
    ~CRecordSecurity()
    {
        if (m_pSd != nullptr) {
            LocalFree(m_pSd);
        }
    }
    CRecordSecurity(const CRecordSecurity &) = delete;
    CRecordSecurity &operator=(const CRecordSecurity &) = delete;
    SECURITY_ATTRIBUTES *Get() { return m_pSd != nullptr ? &m_sa : nullptr; }

private:
    PSECURITY_DESCRIPTOR m_pSd = nullptr;
    SECURITY_ATTRIBUTES m_sa = {};
};

// Whether a collector holds the claim mutex now.
bool ClaimIsHeld(const std::string &strSession)
{
    HANDLE hMutex = nullptr;
    if (OxMutexOpen(ClaimObjectName(strSession).c_str(), &hMutex) != 0) {
        return false;
    }
    const DWORD u4Wait = WaitForSingleObject(hMutex, 0);
    if (u4Wait == WAIT_OBJECT_0 || u4Wait == WAIT_ABANDONED) {
        ReleaseMutex(hMutex);
    }
    CloseHandle(hMutex);
    return u4Wait == WAIT_TIMEOUT;
}

// Reads the owner's record; waits briefly for an owner that has just taken the mutex.
void ReadClaimRecord(const std::string &strSession, CollectorClaimInfo *pInfo)
{
    for (u32 u4Try = 0; u4Try < kRecordRetries; ++u4Try) {
        if (u4Try != 0) {
            Sleep(kRecordRetryMs);
        }
        CClaimRecordView view;
        u32 u4Owner = OWNER_UNKNOWN;
        std::string strOwner;
        if (!view.Open(strSession, false, &u4Owner, &strOwner)) {
            continue;
        }
        BlkCollectorClaim blkCopy;
        std::memcpy(&blkCopy, const_cast<const BlkCollectorClaim *>(view.Record()), sizeof(blkCopy));
        if (blkCopy.m_u4Magic != COLLECTOR_CLAIM_MAGIC || blkCopy.m_u4ProcessId == 0) {
            continue;
        }
        pInfo->m_bRecord = true;
        pInfo->m_u4Owner = u4Owner;
        pInfo->m_strOwner = strOwner;
        pInfo->m_u4ProcessId = blkCopy.m_u4ProcessId;
        pInfo->m_strStore.assign(blkCopy.m_szStore, strnlen(blkCopy.m_szStore, sizeof(blkCopy.m_szStore)));
        pInfo->m_lFlags = blkCopy.m_lFlags;
        for (u32 i = 0; i < COLLECTOR_MAX_USERS; ++i) {
            if (blkCopy.m_alWatched[i] != 0) {
                pInfo->m_vecUsers.push_back(static_cast<u32>(blkCopy.m_alWatched[i]));
            }
        }
        return;
    }
}

} // namespace

bool CollectorClaimRecordName(const std::string &strSession, char *pszOut, u32 u4Capacity)
{
    return BuildObjectName(OX_CATEGORY_SHMEM, ClaimObjectName(strSession).c_str(), pszOut, u4Capacity) == 0;
}

std::string CollectorClaimMutexName(const std::string &strSession)
{
    return ClaimObjectName(strSession);
}

u32 CSessionClaim::Claim(const std::string &strSession, const std::string &strStore, u32 *pu4OwnerPid,
                         u32 *pu4Error)
{
    *pu4OwnerPid = 0;
    *pu4Error = 0;
    Release();
    HANDLE hMutex = nullptr;
    u32 u4Result = OxMutexCreate(ClaimObjectName(strSession).c_str(), &hMutex);
    if (u4Result != 0) {
        *pu4Error = u4Result;
        return CLAIM_FAILED;
    }
    const DWORD u4Wait = WaitForSingleObject(hMutex, CLAIM_WAIT_MS);
    if (u4Wait == WAIT_TIMEOUT) {
        CloseHandle(hMutex);
        CollectorClaimInfo info;
        ReadClaimRecord(strSession, &info);
        *pu4OwnerPid = info.m_u4ProcessId;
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
    CRecordSecurity security;
    if (CollectorClaimRecordName(strSession, szName, sizeof(szName)) && security.Get() != nullptr) {
        m_hRecord = CreateFileMappingA(INVALID_HANDLE_VALUE, security.Get(), PAGE_READWRITE, 0,
                                       sizeof(BlkCollectorClaim), szName);
        // One that already exists was made earlier: by this user (a reader
        // still holds a dead collector's record) it is used again, by anyone
        // else it is not written, and tools find no record to trust.
        if (m_hRecord != nullptr && GetLastError() == ERROR_ALREADY_EXISTS &&
            KernelObjectOwner(m_hRecord) != OWNER_TRUSTED) {
            CloseHandle(m_hRecord);
            m_hRecord = nullptr;
        }
    }
    if (m_hRecord != nullptr) {
        m_pRecord = static_cast<BlkCollectorClaim *>(
            MapViewOfFile(m_hRecord, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(BlkCollectorClaim)));
        if (m_pRecord != nullptr) {
            m_pRecord->m_u4ProcessId = 0;
            MemoryBarrier();
            std::memset(m_pRecord->m_szStore, 0, sizeof(m_pRecord->m_szStore));
            std::strncpy(m_pRecord->m_szStore, strStore.c_str(), sizeof(m_pRecord->m_szStore) - 1);
            InterlockedExchange(&m_pRecord->m_lFlags, 0);
            for (u32 i = 0; i < COLLECTOR_MAX_USERS; ++i) {
                InterlockedExchange(&m_pRecord->m_alWatched[i], 0);
                InterlockedExchange(&m_pRecord->m_alUsers[i], 0);
            }
            m_pRecord->m_u4Magic = COLLECTOR_CLAIM_MAGIC;
            MemoryBarrier();
            m_pRecord->m_u4ProcessId = GetCurrentProcessId();
        }
    }
    return CLAIM_OK;
}

void CSessionClaim::Release()
{
    if (m_pRecord != nullptr) {
        // A tool that is joining sees the end and goes elsewhere.
        InterlockedOr(&m_pRecord->m_lFlags, CLAIM_FLAG_CLOSING);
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

void ReadSessionClaim(const std::string &strSession, CollectorClaimInfo *pInfo)
{
    *pInfo = CollectorClaimInfo{};
    if (!ClaimIsHeld(strSession)) {
        return;
    }
    pInfo->m_bServed = true;
    ReadClaimRecord(strSession, pInfo);
}

bool FindSessionCollector(const std::string &strSession, u32 *pu4ProcessId, std::string *pstrStore)
{
    CollectorClaimInfo info;
    ReadSessionClaim(strSession, &info);
    *pu4ProcessId = info.m_u4ProcessId;
    if (pstrStore != nullptr) {
        *pstrStore = info.m_strStore;
    }
    return info.m_bServed;
}

bool CClaimRecordView::Open(const std::string &strSession, bool bWrite, u32 *pu4Owner, std::string *pstrOwner)
{
    Close();
    *pu4Owner = OWNER_UNKNOWN;
    pstrOwner->clear();
    char szName[OX_OBJECT_NAME_MAX + 1];
    if (!CollectorClaimRecordName(strSession, szName, sizeof(szName))) {
        return false;
    }
    const DWORD u4Map = FILE_MAP_READ | (bWrite ? FILE_MAP_WRITE : 0);
    m_hRecord = OpenFileMappingA(u4Map | READ_CONTROL, FALSE, szName);
    if (m_hRecord == nullptr) {
        return false;
    }
    *pu4Owner = KernelObjectOwner(m_hRecord, pstrOwner);
    m_pRecord = static_cast<BlkCollectorClaim *>(MapViewOfFile(m_hRecord, u4Map, 0, 0, sizeof(BlkCollectorClaim)));
    if (m_pRecord == nullptr) {
        Close();
        return false;
    }
    return true;
}

void CClaimRecordView::Close()
{
    if (m_pRecord != nullptr) {
        UnmapViewOfFile(m_pRecord);
        m_pRecord = nullptr;
    }
    if (m_hRecord != nullptr) {
        CloseHandle(m_hRecord);
        m_hRecord = nullptr;
    }
}
