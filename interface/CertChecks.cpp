#include "interface/CertChecks.h"

#include <windows.h>
#include <wincrypt.h>

#include <array>
#include <cstring>

#include "interface/SignCertImport.h"
#include "interface/SlotGuards.h"
#include "logging/WriteLog.h"
#include "slot/SlotLibrary.h"
#include "toolkit/Der.h"

namespace {

// Room for the certificate form of any public key block the slot library can
// return (two 256-byte fields and their DER headers).
constexpr u32 kCertPubKeyCapacity = 1024;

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
    BlkPubKey blkPubKey;
    std::memset(&blkPubKey, 0, sizeof(blkPubKey));
    const u32 u4Result = g_SlotFunctionList.SlotExportPublicKey(u4CntId, u4KeySpec, &blkPubKey);
    if (u4Result != 0) {
        WriteLog(LOG_TRACE, LOG_SRC_UTIL, __LINE__, "u4Result = %08X", u4Result);
        return false;
    }
    std::array<u8, kCertPubKeyCapacity> au1CertPubKey{};
    u32 u4CertPubKeyLen = 0;
    BlkPubKey2CertPubKey(&blkPubKey, au1CertPubKey.data(), &u4CertPubKeyLen);
    const CRYPT_BIT_BLOB &blobKey = cert.Get()->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    return u4CertPubKeyLen != 0 && u4CertPubKeyLen == blobKey.cbData &&
           std::memcmp(au1CertPubKey.data(), blobKey.pbData, u4CertPubKeyLen) == 0;
}
