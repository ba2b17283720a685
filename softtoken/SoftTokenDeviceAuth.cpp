// Device authentication, token initialisation and key pair import.
#include <cstring>

#include "TarnBuildSettings.h"
#include "softtoken/SoftTokenDeviations.h"
#include "softtoken/SoftTokenEnvelope.h"
#include "softtoken/SoftTokenModel.h"

namespace softtoken {
namespace {

constexpr u32 DEVAUTH_BLOCK = 16;
constexpr u32 SESSION_KEY_LEN = 24;
constexpr u32 TDEA_BLOCK = 8;
constexpr u32 SM2_SCALAR_LEN = 32;
constexpr u8 IMPORTED_USAGE = 4;   // what the driver expects of an imported exchange key on a usage device
// What SlotGetChallenge gives every time under SOFT_DEV_REPEAT_CHALLENGE.
constexpr u8 REPEATED_CHALLENGE_BYTE = 0xA5;

} // namespace

void ApplyBuildPersonalisation(SoftKeyConfig *pCfg)
{
    const u8 au1Root[16] = TARN_DEVAUTH_ROOT_KEY_BYTES;
    const u8 au1Filler[4] = TARN_DEVAUTH_FILLER_BYTES;
    const u8 au1Mask[8] = TARN_DEVAUTH_MASK_BYTES;
    static_assert(sizeof(au1Root) == sizeof(pCfg->au1DevAuthRootKey) && sizeof(au1Filler) == sizeof(pCfg->au1DevAuthFiller)
                      && sizeof(au1Mask) == sizeof(pCfg->au1DevAuthMask),
                  "the build's personalisation fills the key's");
    std::memcpy(pCfg->au1DevAuthRootKey, au1Root, sizeof(au1Root));
    std::memcpy(pCfg->au1DevAuthFiller, au1Filler, sizeof(au1Filler));
    std::memcpy(pCfg->au1DevAuthMask, au1Mask, sizeof(au1Mask));
}

bool SoftToken::ExpectedDeviceResponse(const SoftKey *pKey, u8 *pu1Out16)
{
    // Each key answers from its own personalisation, as a personalised device does.
    const u8 *pu1RootKey = pKey->m_cfg.au1DevAuthRootKey;
    const u8 *pu1Filler = pKey->m_cfg.au1DevAuthFiller;
    const u8 *pu1Mask = pKey->m_cfg.au1DevAuthMask;
    const u32 u4N = pKey->m_cfg.u4DeviceNumber;
    const u8 au1N[4] = {static_cast<u8>(u4N >> 24), static_cast<u8>(u4N >> 16), static_cast<u8>(u4N >> 8), static_cast<u8>(u4N)};
    Bytes d(DEVAUTH_BLOCK);
    std::memcpy(&d[0], pu1Filler, 4);
    std::memcpy(&d[4], au1N, 4);
    std::memcpy(&d[8], pu1Filler, 4);
    std::memcpy(&d[12], au1N, 4);
    Bytes c(DEVAUTH_BLOCK);
    std::memcpy(&c[0], pKey->m_au1Challenge, CHALLENGE_LEN);
    std::memcpy(&c[8], pKey->m_au1Challenge, CHALLENGE_LEN);
    // Before this loop d and c each hold the same 8 bytes twice, and ECB turns equal blocks into
    // equal blocks. Without the mask on the second half, the two halves of k would be equal, and
    // so would those of r.
    for (u32 i = 0; i < 8; ++i) {
        d[8 + i] ^= pu1Mask[i];
        c[8 + i] ^= pu1Mask[i];
    }
    Bytes k, r;
    // Two stages: the root key enciphers the device data into k, and k, as a 16-byte key,
    // enciphers the challenge. pu1Out16 is written only if both succeed.
    bool bOk = TdeaEcb(pu1RootKey, sizeof(pKey->m_cfg.au1DevAuthRootKey), true, d, &k) && TdeaEcb(k.data(), DEVAUTH_BLOCK, true, c, &r);
    if (bOk)
        std::memcpy(pu1Out16, r.data(), DEVAUTH_BLOCK);
    Wipe(&k);
    Wipe(&r);
    Wipe(&d);
    Wipe(&c);
    return bOk;
}

u32 SoftToken::GetChallenge(u32 u4SlotId, u8 *pu1Challenge, u32 *pu4Len)
{
    if (pu1Challenge == nullptr || pu4Len == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr)
        return found.m_u4Result;
    u32 u4Capacity = *pu4Len;
    *pu4Len = CHALLENGE_LEN;
    if (u4Capacity < CHALLENGE_LEN)
        return SOFT_E_BUFFER_TOO_SMALL;
    if (pKey->m_bNextChallengeSet) {
        std::memcpy(pKey->m_au1Challenge, pKey->m_au1NextChallenge, CHALLENGE_LEN);
        pKey->m_bNextChallengeSet = false;
    } else if (DeviationOn(SOFT_DEV_REPEAT_CHALLENGE)) {
        std::memset(pKey->m_au1Challenge, REPEATED_CHALLENGE_BYTE, CHALLENGE_LEN);
    } else {
        RandomBytes(pKey->m_au1Challenge, CHALLENGE_LEN);
    }
    pKey->m_bChallengeValid = true;
    // A new challenge withdraws an authentication not yet used.
    pKey->m_bDeviceAuthenticated = false;
    std::memcpy(pu1Challenge, pKey->m_au1Challenge, CHALLENGE_LEN);
    return SOFT_OK;
}

u32 SoftToken::InitToken(u32 u4SlotId, const BlkTokenInfo *pblkTokenInfo)
{
    if (pblkTokenInfo == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    return ChangeAndStore([=](Lookup &found, SoftKey **ppKey) {
        SoftKey *pKey = found.Key(u4SlotId);
        if (pKey == nullptr)
            return found.m_u4Result;
        if (!pKey->m_bDeviceAuthenticated)
            return SOFT_E_AUTH_REQUIRED;
        pKey->m_bDeviceAuthenticated = false;   // one initialisation per authentication
        if (!DeviationOn(SOFT_DEV_INIT_KEEPS_CONTAINERS))
            pKey->m_containers.clear();
        pKey->m_bLoggedIn = false;
        DropHashesOf(u4SlotId);
        *ppKey = pKey;
        return SOFT_OK;
    });
}

u32 SoftToken::ImportRsa(SoftKey *pKey, SoftKeyPair *pWrapping, const BlkKeyPairEnvelope *pEnv, SoftKeyPair *pTarget)
{
    if (pWrapping->m_u4AlgId != ALG_RSA)
        return SOFT_E_BAD_ARGUMENT;
    if (pEnv->m_pu1First == nullptr || pEnv->m_pu1Second == nullptr
        || pEnv->m_u4FirstLen != pWrapping->m_rsa.ModulusBytes()
        || pEnv->m_u4SecondLen == 0 || pEnv->m_u4SecondLen % TDEA_BLOCK != 0 || pEnv->m_u4SecondLen > 8192)
        return SOFT_E_BAD_ARGUMENT;
    Bytes wrapped(pEnv->m_pu1First, pEnv->m_pu1First + pEnv->m_u4FirstLen);
    Bytes sessionKey;
    if (!pWrapping->m_rsa.Decrypt(wrapped, &sessionKey) || sessionKey.size() != SESSION_KEY_LEN) {
        Wipe(&sessionKey);
        return SOFT_E_CRYPTO;
    }
    Bytes enciphered(pEnv->m_pu1Second, pEnv->m_pu1Second + pEnv->m_u4SecondLen);
    Bytes der;
    bool bOk = TdeaEcb(sessionKey.data(), SESSION_KEY_LEN, false, enciphered, &der) && RemovePkcs7(&der);
    Wipe(&sessionKey);
    Bytes aFields[9];
    bOk = bOk && ParseRsaPrivateKey(der, aFields);
    Wipe(&der);
    std::unique_ptr<SoftKeyPair> pNew(new SoftKeyPair());
    bOk = bOk && pNew->m_rsa.FromComponents(aFields[1], aFields[2], aFields[3], aFields[4], aFields[5]);
    for (Bytes &field : aFields)
        Wipe(&field);
    if (!bOk)
        return SOFT_E_CRYPTO;
    u32 u4Bits = pNew->m_rsa.ModulusBytes() * 8;
    // The store's reader takes no longer exponent: a key it could not read
    // back would be gone, with its container, at the next start.
    if ((u4Bits != 1024 && u4Bits != 2048) || pNew->m_rsa.Exponent().size() > RSA_EXPONENT_MAX_LEN)
        return SOFT_E_BAD_ARGUMENT;
    pTarget->Clear();
    pTarget->m_bPresent = true;
    pTarget->m_u4AlgId = ALG_RSA;
    pTarget->m_u4Bits = u4Bits;
    pTarget->m_u1Usage = pKey->m_cfg.u1KeyUsageSupport == 1 ? IMPORTED_USAGE : 0;
    pTarget->m_rsa.Swap(&pNew->m_rsa);
    return SOFT_OK;
}

u32 SoftToken::ImportSm2(SoftKey *pKey, SoftKeyPair *pWrapping, const BlkKeyPairEnvelope *pEnv, SoftKeyPair *pTarget)
{
    if (pWrapping->m_u4AlgId != ALG_SM2)
        return SOFT_E_BAD_ARGUMENT;
    // 128 bytes in all: a 64-byte point, a 32-byte hash and the enciphered scalar, which is as
    // long as the scalar itself. The envelope's first part is not looked at.
    if (pEnv->m_pu1Second == nullptr || pEnv->m_u4SecondLen != 96 + SM2_SCALAR_LEN)
        return SOFT_E_BAD_ARGUMENT;
    Bytes cipher(pEnv->m_pu1Second, pEnv->m_pu1Second + pEnv->m_u4SecondLen);
    Bytes scalar;
    bool bC1C3C2 = (pKey->m_cfg.u4Capability & TOKEN_CAP_SM2_C1C3C2) != 0;
    std::unique_ptr<SoftKeyPair> pNew(new SoftKeyPair());
    bool bOk = pWrapping->m_sm2.Decrypt(cipher, bC1C3C2, &scalar) && pNew->m_sm2.FromScalar(scalar);
    Wipe(&scalar);
    if (!bOk)
        return SOFT_E_CRYPTO;
    pTarget->Clear();
    pTarget->m_bPresent = true;
    pTarget->m_u4AlgId = ALG_SM2;
    pTarget->m_u4Bits = 256;
    pTarget->m_u1Usage = pKey->m_cfg.u1KeyUsageSupport == 1 ? IMPORTED_USAGE : 0;
    pTarget->m_sm2.Swap(&pNew->m_sm2);
    return SOFT_OK;
}

u32 SoftToken::ImportKeyPair(u32 u4CntId, u32 u4KeySpec, const BlkKeyPairEnvelope *pblkEnvelope, u32 u4Reserved)
{
    if (pblkEnvelope == nullptr || u4Reserved != 0)
        return SOFT_E_BAD_ARGUMENT;
    BlkKeyPairEnvelope env = *pblkEnvelope;
    return ChangeAndStore([&](Lookup &found, SoftKey **ppKey) {
        SoftKeyPair *pWrapping = found.Pair(u4CntId, u4KeySpec);
        if (pWrapping == nullptr)
            return found.m_u4Result;
        SoftKey *pKey = found.m_pKey;
        if (!pKey->m_bLoggedIn)
            return SOFT_E_NOT_LOGGED_IN;
        if (!pWrapping->m_bPresent)
            return SOFT_E_NO_KEYPAIR;
        SoftKeyPair *pTarget = found.m_pCnt->Pair(KEYSPEC_EXCHANGE);
        u32 u4Result;
        if (env.m_u4Kind == ENVELOPE_KIND_RSA
            && (env.m_u4Flag == ENVELOPE_FLAG_HOST_WRAPPED || env.m_u4Flag == ENVELOPE_FLAG_AUTHORITY))
            u4Result = ImportRsa(pKey, pWrapping, &env, pTarget);
        else if (env.m_u4Kind == ENVELOPE_KIND_SM2 && env.m_u4Flag == ENVELOPE_FLAG_SM2)
            u4Result = ImportSm2(pKey, pWrapping, &env, pTarget);
        else
            return SOFT_E_BAD_ARGUMENT;
        if (u4Result == SOFT_OK)
            *ppKey = pKey;
        return u4Result;
    });
}

} // namespace softtoken
