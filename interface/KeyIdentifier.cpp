#include "interface/KeyIdentifier.h"

#include <windows.h>

#include "interface/SlotGuards.h"
#include "tarn/ResultCodes.h"

PFN_CertFreeContext g_pfnCertFreeContext = CertFreeCertificateContext;

namespace {

bool IsReadableProtection(DWORD dwProtect)
{
    // PAGE_GUARD is a modifier set alongside a readable protection, so it has to be ruled out
    // first; reading such a page would raise an exception.
    if ((dwProtect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
        return false;
    }
    return (dwProtect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                         PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

} // namespace

bool QueryMemoryRegion(const void *p, MemoryRegion *pRegion)
{
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(p, &mbi, sizeof(mbi)) == 0) {
        return false;
    }
    pRegion->pBase = static_cast<const char *>(mbi.BaseAddress);
    pRegion->uSize = mbi.RegionSize;
    pRegion->bReadable = mbi.State == MEM_COMMIT && IsReadableProtection(mbi.Protect);
    return true;
}

u32 Cert2SlotCntId(u32 u4SlotId, u32 u4KeySpec, PCCERT_CONTEXT pCertContext, u32 *pu4CntId,
                   BlkCntInfo *pblkCntInfo)
{
    CertContext certContext(pCertContext);
    if (pCertContext == nullptr || pCertContext->pCertInfo == nullptr) {
        return TARN_ERROR_CERT_CONTAINER;
    }
    const CRYPT_BIT_BLOB &blobKey = pCertContext->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    return FindContainerByCertKey(u4SlotId, u4KeySpec, blobKey.pbData, blobKey.cbData, pu4CntId, pblkCntInfo);
}
