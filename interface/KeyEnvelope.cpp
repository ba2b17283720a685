#include "interface/KeyEnvelope.h"

#include <cstring>

#include "tarn/ResultCodes.h"
#include "toolkit/Padding.h"
#include "toolkit/Random.h"
#include "toolkit/SymCipher.h"

namespace {

constexpr u32 kRsa2048ModBits = 2048;
constexpr u32 kPkcs5BlockSize = 8;

} // namespace

u32 SealHostWrappedKey(const u8 *pu1Material, u32 u4KeyLen, EnvelopeAreas *pAreas, u32 *pu4SecondLen)
{
    if (u4KeyLen > RSA1024_MATERIAL_MAX) {
        return TARN_ERROR_TOO_LONG;
    }
    u32 u4Result = GenRandomNonZero(pAreas->sessionKey.Data(), SESSION_KEY_LEN);
    if (u4Result != 0) {
        return u4Result;
    }
    u32 u4PaddedLen = 0;
    u4Result = AddPadding(pu1Material, u4KeyLen, PAD_PKCS5, kPkcs5BlockSize, pAreas->paddedKey.Data(), &u4PaddedLen);
    if (u4Result != 0) {
        return u4Result;
    }
    u32 u4SecondLen = 0;
    u4Result = SymEncryptEcb(SYM_ALG_TDEA3, pAreas->sessionKey.Data(), pAreas->paddedKey.Data(), u4PaddedLen,
                             pAreas->second.Data(), &u4SecondLen);
    if (u4Result != 0 || u4SecondLen != u4PaddedLen) {
        return u4Result != 0 ? u4Result : TARN_E_INVALID_ARG;
    }
    *pu4SecondLen = u4SecondLen;
    return 0;
}

u32 BuildAuthorityEnvelope(u32 u4ModBits, const u8 *pu1Material, u32 u4KeyLen, u32 u4CertLen, EnvelopeAreas *pAreas,
                           BlkKeyPairEnvelope *pEnv)
{
    DerContent first;
    DerContent second;
    u32 u4Result = LocateEnvelopeContents(pu1Material, u4KeyLen, u4ModBits, &first, &second);
    if (u4Result != 0) {
        return u4Result;
    }
    std::memcpy(pAreas->second.Data(), second.pu1Data, second.u4Len);
    pEnv->m_pu1Second = pAreas->second.Data();
    pEnv->m_u4SecondLen = second.u4Len;
    pEnv->m_pu1First = pAreas->first.Data();
    if (u4ModBits == kRsa2048ModBits) {
        std::memcpy(pAreas->first.Data(), first.pu1Data, first.u4Len);
        pEnv->m_u4Kind = ENVELOPE_KIND_RSA;
        pEnv->m_u4Flag = ENVELOPE_FLAG_AUTHORITY;
        pEnv->m_u4FirstLen = first.u4Len;
    } else {
        pEnv->m_u4Kind = ENVELOPE_KIND_SM2;
        pEnv->m_u4Flag = ENVELOPE_FLAG_SM2;
        pEnv->m_u4FirstLen = u4CertLen;
    }
    return 0;
}

void ReorderEnvelopeCipher(const u8 *pu1Original, u32 u4Len, bool bToC1C3C2, EnvelopeAreas *pAreas,
                           BlkKeyPairEnvelope *pEnv)
{
    ReorderSm2Cipher(pu1Original, u4Len, bToC1C3C2, pAreas->reordered.Data());
    pEnv->m_pu1Second = pAreas->reordered.Data();
}
