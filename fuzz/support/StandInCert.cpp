// The platform's certificate reading (interface/CertChecks.h) over the
// stand-in layout of StandInCert.h; what follows the decoding is the driver's
// own code (CompareKeyWithCertKey, CopySerialNumber).
#include "support/StandInCert.h"

#include <cstring>

#include "interface/CertChecks.h"
#include "interface/CertRetrieval.h"
#include "interface/ContainerFinders.h"
#include "slot/SlotRecords.h"
#include "tarn/ResultCodes.h"

// Splits a flat byte layout into name, key and serial number, and answers the driver's three
// certificate questions from those fields. DecodeStandInCert copies nothing: the pointers it hands
// out lead into the caller's buffer and live only as long as it does. Each check decodes afresh,
// and bytes that do not decode give false, or TARN_ERROR_SETUP for the serial number.
bool DecodeStandInCert(const u8 *pu1Cert, u32 u4CertLen, StandInCert *pCert)
{
    if (pu1Cert == nullptr) {
        return false;
    }
    u32 u4At = 0;
    auto take = [&](u32 u4Len, const u8 **ppu1) {
        // u4At never passes u4CertLen, so the subtraction cannot wrap, as adding u4Len to u4At
        // could.
        if (u4Len > u4CertLen - u4At) {
            return false;
        }
        *ppu1 = pu1Cert + u4At;
        u4At += u4Len;
        return true;
    };
    const u8 *pu1Len = nullptr;
    StandInCert cert;
    if (!take(1, &pu1Len) || !take(pu1Len[0], &cert.pu1Name)) {
        return false;
    }
    // Saved before the next take, which moves pu1Len on to the key's length.
    cert.u4NameLen = pu1Len[0];
    if (!take(2, &pu1Len)) {
        return false;
    }
    // Low byte first: 0x2C 0x01 gives 300.
    cert.u4KeyLen = static_cast<u32>(pu1Len[0]) | static_cast<u32>(pu1Len[1]) << 8;
    if (!take(cert.u4KeyLen, &cert.pu1Key) || !take(1, &pu1Len) || !take(pu1Len[0], &cert.pu1Serial)) {
        return false;
    }
    cert.u4SerialLen = pu1Len[0];
    *pCert = cert;
    return true;
}

std::vector<u8> EncodeStandInCert(const u8 *pu1Name, u32 u4NameLen, const u8 *pu1Key, u32 u4KeyLen,
                                  const u8 *pu1Serial, u32 u4SerialLen)
{
    std::vector<u8> v;
    v.push_back(static_cast<u8>(u4NameLen));
    // The mask keeps the bytes in step with the one-byte length: a name of 300 bytes is written as
    // length 44 and its first 44 bytes.
    v.insert(v.end(), pu1Name, pu1Name + (u4NameLen & 0xFF));
    v.push_back(static_cast<u8>(u4KeyLen));
    v.push_back(static_cast<u8>(u4KeyLen >> 8));
    v.insert(v.end(), pu1Key, pu1Key + (u4KeyLen & 0xFFFF));
    v.push_back(static_cast<u8>(u4SerialLen));
    v.insert(v.end(), pu1Serial, pu1Serial + (u4SerialLen & 0xFF));
    return v;
}

// The display name is the subject's text up to its first NUL, as the
// platform's name function gives it.
bool CheckCertCnWithTarnId(u32 u4CertLen, const u8 *pu1Cert, const char *pszTarnId, u32 u4TarnIdLen)
{
    StandInCert cert;
    if (pszTarnId == nullptr || u4TarnIdLen > TARN_ID_MAX_LEN || u4CertLen == 0 ||
        !DecodeStandInCert(pu1Cert, u4CertLen, &cert)) {
        return false;
    }
    // The name has no terminator of its own, so the search stops at its length.
    const u32 u4Name = static_cast<u32>(strnlen(reinterpret_cast<const char *>(cert.pu1Name), cert.u4NameLen));
    return u4Name == u4TarnIdLen && std::memcmp(cert.pu1Name, pszTarnId, u4TarnIdLen) == 0;
}

bool CheckCertPubKeyWithKeyPubKey(u32 u4CertLen, const u8 *pu1Cert, u32 u4CntId, u32 u4KeySpec)
{
    StandInCert cert;
    if (u4CertLen == 0 || !DecodeStandInCert(pu1Cert, u4CertLen, &cert)) {
        return false;
    }
    bool bSame = false;
    // A zero result only says that the comparison ran; bSame carries its answer.
    return CompareKeyWithCertKey(u4CntId, u4KeySpec, cert.pu1Key, cert.u4KeyLen, &bSame) == 0 && bSame;
}

u32 CertSerialNumber(u32 u4CertLen, const u8 *pu1Cert, u8 *pu1SerialNumber, int *piSerialNumberLen)
{
    StandInCert cert;
    if (u4CertLen == 0 || !DecodeStandInCert(pu1Cert, u4CertLen, &cert)) {
        return TARN_ERROR_SETUP;
    }
    return CopySerialNumber(cert.pu1Serial, cert.u4SerialLen, pu1SerialNumber, piSerialNumberLen);
}
