// Scope guards for what a key operation takes from the slot library and the
// platform: each releases on every path, in the reverse order of taking.
// Taking stays an explicit call at the point the operation needs it, so a
// guard never moves a slot call.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstring>

#include "interface/ModuleState.h"
#include "slot/SlotLibrary.h"
#include "tarn/Types.h"

// SlotLock on Lock(), SlotUnlock on Unlock() or at the end of the scope.
class SlotLockGuard {
public:
    SlotLockGuard() = default;
    SlotLockGuard(const SlotLockGuard &) = delete;
    SlotLockGuard &operator=(const SlotLockGuard &) = delete;
    ~SlotLockGuard() { Unlock(); }

    // The slot library's answer is not examined: the lock counts as taken once
    // SlotLock was called, so SlotUnlock always follows it.
    void Lock(u32 u4SlotId)
    {
        g_SlotFunctionList.SlotLock(u4SlotId);
        m_u4SlotId = u4SlotId;
        m_bLocked = true;
    }
    void Unlock()
    {
        if (m_bLocked) {
            m_bLocked = false;
            g_SlotFunctionList.SlotUnlock(m_u4SlotId);
        }
    }
    bool IsLocked() const { return m_bLocked; }

private:
    u32 m_u4SlotId = 0;
    bool m_bLocked = false;
};

// A hash object of the slot library, destroyed at the end of the scope once
// SlotCreateHash succeeded.
class HashObject {
public:
    HashObject() = default;
    HashObject(const HashObject &) = delete;
    HashObject &operator=(const HashObject &) = delete;
    ~HashObject()
    {
        if (m_bCreated) {
            g_SlotFunctionList.SlotDestroyHash(m_u4Hash);
        }
    }

    u32 Create(u32 u4SlotId, u32 u4HashId)
    {
        u32 u4Hash = 0;
        u32 u4Result = g_SlotFunctionList.SlotCreateHash(u4SlotId, u4HashId, &u4Hash);
        if (u4Result == 0) {
            m_u4Hash = u4Hash;
            m_bCreated = true;
        }
        return u4Result;
    }
    u32 Handle() const { return m_u4Hash; }

private:
    u32 m_u4Hash = 0;
    bool m_bCreated = false;
};

// The platform's certificate free routine. Tests replace it to count the
// contexts freed; everything else leaves it alone.
typedef BOOL (WINAPI *PFN_CertFreeContext)(PCCERT_CONTEXT pCertContext);
extern PFN_CertFreeContext g_pfnCertFreeContext;

// Owns a certificate context and frees it at the end of the scope.
class CertContext {
public:
    explicit CertContext(PCCERT_CONTEXT pContext) : m_pContext(pContext) {}
    CertContext(const CertContext &) = delete;
    CertContext &operator=(const CertContext &) = delete;
    ~CertContext()
    {
        if (m_pContext != nullptr) {
            g_pfnCertFreeContext(m_pContext);
        }
    }
    PCCERT_CONTEXT Get() const { return m_pContext; }

private:
    PCCERT_CONTEXT m_pContext;
};

// SlotVerifyPin with the configured user PIN, right before a private-key use
// or a key generation.
inline u32 VerifyConfiguredPin(u32 u4SlotId)
{
    return g_SlotFunctionList.SlotVerifyPin(u4SlotId, PIN_TYPE_USER, reinterpret_cast<const u8 *>(g_szUserPin),
                                            static_cast<u32>(strnlen(g_szUserPin, sizeof(g_szUserPin))));
}
