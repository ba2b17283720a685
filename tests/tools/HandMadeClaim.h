// A claim on a collector's session made by hand, as another program (of
// another user) could make one, for tests of what tools trust.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "collector/SessionClaim.h"
#include "messaging/OxNamedObjects.h"
#include "support/TestBounds.h"

// A claim on a session as another program could make one: the claim mutex
// held by this process, and a record with the given security (null: none).
class CHandMadeClaim {
public:
    CHandMadeClaim(const std::string &strSession, const char *pszSddl, const std::string &strStore)
    {
        // Held by a thread of its own: a mutex is its owning thread's, and
        // this thread's own lookups would take it again.
        OxMutexCreate(CollectorClaimMutexName(strSession).c_str(), &m_hMutex);
        m_hRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE hTaken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (m_hMutex != nullptr) {
            m_holder = std::thread([this, hTaken] {
                m_bHeld = WaitForSingleObject(m_hMutex, 0) == WAIT_OBJECT_0;
                SetEvent(hTaken);
                if (m_bHeld) {
                    WaitForSingleObject(m_hRelease, INFINITE);
                    ReleaseMutex(m_hMutex);
                }
            });
            WaitForSingleObject(hTaken, kEventuallyMs);
        }
        CloseHandle(hTaken);
        PSECURITY_DESCRIPTOR pSd = nullptr;
        if (pszSddl != nullptr) {
            ConvertStringSecurityDescriptorToSecurityDescriptorA(pszSddl, SDDL_REVISION_1, &pSd, nullptr);
        }
        SECURITY_ATTRIBUTES sa = {sizeof(sa), pSd, FALSE};
        char szName[OX_OBJECT_NAME_MAX + 1];
        if (CollectorClaimRecordName(strSession, szName, sizeof(szName))) {
            m_hRecord = CreateFileMappingA(INVALID_HANDLE_VALUE, pSd != nullptr ? &sa : nullptr, PAGE_READWRITE, 0,
                                           sizeof(BlkCollectorClaim), szName);
        }
        if (pSd != nullptr) {
            LocalFree(pSd);
        }
        auto *pRecord = m_hRecord != nullptr ? static_cast<BlkCollectorClaim *>(MapViewOfFile(
                                                   m_hRecord, FILE_MAP_WRITE, 0, 0, sizeof(BlkCollectorClaim)))
                                             : nullptr;
        if (pRecord != nullptr) {
            std::memset(pRecord, 0, sizeof(*pRecord));
            std::strncpy(pRecord->m_szStore, strStore.c_str(), sizeof(pRecord->m_szStore) - 1);
            pRecord->m_u4Magic = COLLECTOR_CLAIM_MAGIC;
            pRecord->m_u4ProcessId = GetCurrentProcessId();
            UnmapViewOfFile(pRecord);
            m_bMade = true;
        }
    }
    ~CHandMadeClaim()
    {
        if (m_hRecord != nullptr) {
            CloseHandle(m_hRecord);
        }
        SetEvent(m_hRelease);
        if (m_holder.joinable()) {
            m_holder.join();
        }
        CloseHandle(m_hRelease);
        if (m_hMutex != nullptr) {
            CloseHandle(m_hMutex);
        }
    }
    CHandMadeClaim(const CHandMadeClaim &) = delete;
    CHandMadeClaim &operator=(const CHandMadeClaim &) = delete;
    bool Made() const { return m_bHeld && m_bMade; }

private:
    HANDLE m_hMutex = nullptr;
    HANDLE m_hRecord = nullptr;
    HANDLE m_hRelease = nullptr;
    std::thread m_holder;
    std::atomic<bool> m_bHeld{false};
    bool m_bMade = false;
};

