// Scope guards for what a key operation takes from the slot library and the
// platform: each releases on every path, in the reverse order of taking.
// Taking stays an explicit call at the point the operation needs it, so a
// guard never moves a slot call. Those of the slot library alone are in
// interface/SlotScopes.h; the certificate context's is here.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstring>

#include "interface/ModuleState.h"
#include "interface/SlotScopes.h"
#include "slot/SlotLibrary.h"
#include "tarn/Types.h"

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
