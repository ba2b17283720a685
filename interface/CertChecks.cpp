#include "interface/CertChecks.h"

#include <windows.h>
#include <wincrypt.h>

#include <array>
#include <cstring>

#include "interface/CertRetrieval.h"
#include "interface/ContainerFinders.h"
#include "interface/SignCertImport.h"
#include "interface/SlotGuards.h"
#include "tarn/ResultCodes.h"

namespace {

PCCERT_CONTEXT DecodeCert(u32 u4CertLen, const u8 *pu1Cert)
{
    if (pu1Cert == nullptr || u4CertLen == 0) {
        return nullptr;
    }
    return CertCreateCertificateContext(CERT_ENCODING_TYPES, pu1Cert, u4CertLen);
}

} // namespace

bool CheckCertCnWithTarnId(u32 u4CertLen, const u8 *pu1Cert, const char *pszTarnId, u32 u4TarnIdLen)
{
    if (pszTarnId == nullptr || u4TarnIdLen > TARN_ID_MAX_LEN) {
        return false;
    }
    CertContext cert(DecodeCert(u4CertLen, pu1Cert));
    if (cert.Get() == nullptr) {
        return false;
    }
    // The length first: a name of another length is refused without being
    // copied, so the work area only ever holds a name of the wanted length.
    const DWORD dwNeeded = CertGetNameStringA(cert.Get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (dwNeeded != u4TarnIdLen + 1) {
        return false;
    }
    std::array<char, TARN_ID_MAX_LEN + 1> szName{};
    const DWORD dwGot = CertGetNameStringA(cert.Get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, szName.data(),
                                           static_cast<DWORD>(szName.size()));
    if (dwGot != dwNeeded || strnlen(szName.data(), szName.size()) != u4TarnIdLen) {
        return false;
    }
    return std::memcmp(szName.data(), pszTarnId, u4TarnIdLen) == 0;
}

bool CheckCertPubKeyWithKeyPubKey(u32 u4CertLen, const u8 *pu1Cert, u32 u4CntId, u32 u4KeySpec)
{
    CertContext cert(DecodeCert(u4CertLen, pu1Cert));
    if (cert.Get() == nullptr || cert.Get()->pCertInfo == nullptr) {
        return false;
    }
    const CRYPT_BIT_BLOB &blobKey = cert.Get()->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    bool bSame = false;
    return CompareKeyWithCertKey(u4CntId, u4KeySpec, blobKey.pbData, blobKey.cbData, &bSame) == 0 && bSame;
}

u32 CertSerialNumber(u32 u4CertLen, const u8 *pu1Cert, u8 *pu1SerialNumber, int *piSerialNumberLen)
{
    CertContext cert(DecodeCert(u4CertLen, pu1Cert));
    if (cert.Get() == nullptr || cert.Get()->pCertInfo == nullptr) {
        return TARN_ERROR_SETUP;
    }
    const CRYPT_INTEGER_BLOB &blobSerial = cert.Get()->pCertInfo->SerialNumber;
    return CopySerialNumber(blobSerial.pbData, blobSerial.cbData, pu1SerialNumber, piSerialNumberLen);
}
