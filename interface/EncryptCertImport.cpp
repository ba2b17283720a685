#include "interface/EncryptCertImport.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>

#include "interface/KeyEnvelope.h"
#include "interface/KeyGeneration.h"
#include "interface/KeyIdentifier.h"
#include "interface/SignCertImport.h"
#include "interface/SlotGuards.h"
#include "interface/TarnVorel.h"
#include "interface/UserPin.h"
#include "logging/WriteLog.h"
#include "slot/SlotLibrary.h"
#include "tarn/ResultCodes.h"
#include "toolkit/BigNum.h"
#include "toolkit/Der.h"
#include "toolkit/Padding.h"
#include "toolkit/Wipe.h"

namespace {

constexpr u32 kSm2ModBits = 256;
constexpr u32 kRsa1024ModBits = 1024;
// The session key is wrapped under 65537, whatever exponent the key reports.
constexpr u8 kWrapExponent[] = {0x00, 0x01, 0x00, 0x01};

u32 LogResult(u32 u4Result)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", u4Result);
    return u4Result;
}

// What one import call knows once the container is found.
struct ImportContext {
    u32 u4SlotId = 0;
    u32 u4CntId = 0;
    u8 u1CntIndex = 0;
    u32 u4AsymAlgId = 0;
    u32 u4ModBits = 0;
    BlkCntInfo blkCntInfo;
};

// 1024-bit RSA: the private key enciphered on the host under a fresh session
// key, which is wrapped under the container's signature public key.
u32 BuildHostWrappedEnvelope(const ImportContext &ctx, const u8 *pszPrivateKey, u32 u4KeyLen, EnvelopeAreas *pAreas,
                             BlkKeyPairEnvelope *pEnv)
{
    u32 u4SecondLen = 0;
    u32 u4Result = SealHostWrappedKey(pszPrivateKey, u4KeyLen, pAreas, &u4SecondLen);
    if (u4Result != 0) {
        return LogResult(u4Result);
    }
    BlkPubKey blkPubKey;
    std::memset(&blkPubKey, 0, sizeof(blkPubKey));
    u4Result = g_SlotFunctionList.SlotExportPublicKey(ctx.u4CntId, KEYSPEC_SIGNATURE, &blkPubKey);
    if (u4Result != 0) {
        return LogResult(u4Result);
    }
    // The wrap block is made for a 1024-bit modulus; a key block of another
    // length would be read past its field or wrap a misplaced block.
    if (blkPubKey.m_u4ModLen != SESSION_WRAP_BLOCK) {
        return LogResult(TARN_E_MALFORMED);
    }
    u4Result = AddPadding(pAreas->sessionKey.Data(), SESSION_KEY_LEN, PAD_PKCS1_T2, SESSION_WRAP_BLOCK,
                          pAreas->first.Data(), nullptr);
    if (u4Result != 0) {
        return LogResult(u4Result);
    }
    // A refused wrap leaves no ciphertext, only (cleared) padding: it must
    // never reach the device as if it were one.
    u4Result = RSAPublicRaw(static_cast<u16>(blkPubKey.m_u4ModLen), blkPubKey.m_rsa.m_au1Mod, kWrapExponent,
                            sizeof(kWrapExponent), pAreas->first.Data(), pAreas->first.Data());
    if (u4Result != 0) {
        WipeMemory(pAreas->first.Data(), SESSION_WRAP_BLOCK);
        return LogResult(u4Result);
    }
    pEnv->m_u4Kind = ENVELOPE_KIND_RSA;
    pEnv->m_u4Flag = ENVELOPE_FLAG_HOST_WRAPPED;
    pEnv->m_pu1First = pAreas->first.Data();
    pEnv->m_u4FirstLen = blkPubKey.m_u4ModLen;
    pEnv->m_pu1Second = pAreas->second.Data();
    pEnv->m_u4SecondLen = u4SecondLen;
    return 0;
}

u32 ImportOnce(const ImportContext &ctx, u32 u4KeySpec, const BlkKeyPairEnvelope &env, bool *pbPinFailed)
{
    u32 u4Result = VerifyUserPin(ctx.u4SlotId);
    if (u4Result != 0) {
        *pbPinFailed = true;
        return u4Result;
    }
    return g_SlotFunctionList.SlotImportKeyPair(ctx.u4CntId, u4KeySpec, &env, 0);
}

// PIN and import; for SM2 again in the two other orders of the ciphertext,
// since devices differ in the order they take.
u32 ImportKeyPair(const ImportContext &ctx, u32 u4KeySpec, BlkKeyPairEnvelope *pEnv, EnvelopeAreas *pAreas)
{
    bool bPinFailed = false;
    u32 u4Result = ImportOnce(ctx, u4KeySpec, *pEnv, &bPinFailed);
    if (u4Result != 0 && !bPinFailed && ctx.u4ModBits == kSm2ModBits) {
        const u8 *pu1Original = pEnv->m_pu1Second;
        const u32 u4Len = pEnv->m_u4SecondLen;
        WriteLog(LOG_NOTICE, LOG_SRC_TARNVOREL, __LINE__, "Vorel ImportEncryptCertAndPrivateKey C1C2C3 --> C1C3C2");
        ReorderEnvelopeCipher(pu1Original, u4Len, true, pAreas, pEnv);
        u4Result = ImportOnce(ctx, u4KeySpec, *pEnv, &bPinFailed);
        if (u4Result != 0 && !bPinFailed) {
            WriteLog(LOG_NOTICE, LOG_SRC_TARNVOREL, __LINE__, "Vorel ImportEncryptCertAndPrivateKey C1C3C2--> C1C2C3");
            ReorderEnvelopeCipher(pu1Original, u4Len, false, pAreas, pEnv);
            u4Result = ImportOnce(ctx, u4KeySpec, *pEnv, &bPinFailed);
        }
    }
    return u4Result;
}

// The certificate goes with the exchange key that now holds its public key.
u32 WriteEncryptionCert(const ImportContext &ctx, const CertDerArea &der, u32 u4CertLen)
{
    if (ctx.u1CntIndex == CNT_INDEX_ANY) {
        return g_SlotFunctionList.SlotWriteCert(ctx.u4CntId, KEYSPEC_EXCHANGE, der.data(), u4CertLen);
    }
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "TarnCntIndex2SlotCntId IN");
    PCCERT_CONTEXT pCertContext = CertCreateCertificateContext(CERT_ENCODING_TYPES, der.data(), u4CertLen);
    if (pCertContext == nullptr) {
        return LogResult(TARN_ERROR_SETUP);
    }
    u32 u4CertCntId = 0;
    BlkCntInfo blkCertCnt;
    std::memset(&blkCertCnt, 0, sizeof(blkCertCnt));
    u32 u4Result = Cert2SlotCntId(ctx.u4SlotId, KEYSPEC_EXCHANGE, pCertContext, &u4CertCntId, &blkCertCnt);
    if (u4Result != 0) {
        return LogResult(u4Result);
    }
    if (u4CertCntId != ctx.u4CntId) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "_u4CntId = %08X CntId = %08X", u4CertCntId, ctx.u4CntId);
        return TARN_ERROR_CERT_CONTAINER;
    }
    return g_SlotFunctionList.SlotWriteCert(ctx.u4CntId, KEYSPEC_EXCHANGE, der.data(), u4CertLen);
}

// With index '/' the container is the one whose exchange key already holds
// the certificate's public key; otherwise the indexed one.
u32 FindImportContainer(ImportContext *pCtx, const CertDerArea &der, u32 u4CertLen)
{
    std::memset(&pCtx->blkCntInfo, 0, sizeof(pCtx->blkCntInfo));
    u32 u4Result = 0;
    if (pCtx->u1CntIndex == CNT_INDEX_ANY) {
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Cert2SlotCntId IN");
        PCCERT_CONTEXT pCertContext = CertCreateCertificateContext(CERT_ENCODING_TYPES, der.data(), u4CertLen);
        if (pCertContext == nullptr) {
            return LogResult(TARN_ERROR_SETUP);
        }
        u4Result = Cert2SlotCntId(pCtx->u4SlotId, KEYSPEC_EXCHANGE, pCertContext, &pCtx->u4CntId, &pCtx->blkCntInfo);
    } else {
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "TarnCntIndex2SlotCntId IN");
        u4Result = TarnCntIndex2SlotCntId(pCtx->u4SlotId, pCtx->u1CntIndex, &pCtx->u4CntId, &pCtx->blkCntInfo);
    }
    return u4Result != 0 ? LogResult(u4Result) : 0;
}

u32 ImportEncryptCertAndPrivateKeyWork(const char *pszKeyId, int iUsbPort, const char *pszCert, int iCertLen,
                                       const u8 *pszPrivateKey, int iPrivateKeyLen)
{
    ImportContext ctx;
    u8 au1TarnId[TARN_ID_LEN] = {};
    u32 u4KeyType = 0;
    u32 u4TarnIdLen = 0;
    if (!ParseKeyId(pszKeyId, au1TarnId, &u4KeyType, &u4TarnIdLen, &ctx.u1CntIndex)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "ParseKeyId failed!!!");
        return TARN_ERROR_KEYID;
    }
    // The lengths are all that bound the text and the key material: without
    // usable ones nothing is read.
    if (pszCert == nullptr || pszPrivateKey == nullptr || iCertLen <= 0 || iPrivateKeyLen <= 0) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "TARN_ERROR_PARAM");
        return TARN_ERROR_PARAM;
    }
    if (!CheckTarnIdWithUsbPort(au1TarnId, u4TarnIdLen, iUsbPort, &ctx.u4SlotId)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "CheckTarnIdWithUsbPort failed!!!");
        return TARN_ERROR_TARNID;
    }
    u32 u4SingleFlag = 1;
    KeyType2AsymAlg(u4KeyType, &ctx.u4AsymAlgId, &ctx.u4ModBits, &u4SingleFlag);
    SlotLockGuard slotLock;
    slotLock.Lock(ctx.u4SlotId);
    // The tail of a shorter identifier would lie past its end.
    size_t uLen = 0;
    if (CheckDeviceSetUsage(ctx.u4SlotId) &&
        (FindTextEnd(pszKeyId, KEYID_MIN_LEN_USAGE, &uLen), uLen == KEYID_MIN_LEN_USAGE)) {
        g_SlotFunctionList.SlotSetKeyOperation(ctx.u4SlotId, KEYOP_IMPORT, pszKeyId + KEYID_POS_CNT_INDEX);
    }

    CertTextArea cleaned;
    CertDerArea der;
    u32 u4CertLen = 0;
    u32 u4Result = CertTextToDer(pszCert, iCertLen, &cleaned, &der, &u4CertLen);
    if (u4Result != 0) {
        return u4Result;
    }
    u4Result = FindImportContainer(&ctx, der, u4CertLen);
    if (u4Result != 0) {
        return u4Result;
    }
    // Presence bits are not examined: the import replaces whatever exchange
    // key pair the container has.
    u4Result =
        CheckSignatureKeyAttr(ctx.blkCntInfo.m_blkAttrSign, ctx.u4AsymAlgId, ctx.u4ModBits, SIGN_EXIST_NOT_EXAMINED);
    if (u4Result != 0) {
        return u4Result;
    }
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel u4ModBits = %4d  pszPrivateKey = ",
             static_cast<int>(ctx.u4ModBits));

    EnvelopeAreas areas;
    BlkKeyPairEnvelope env;
    std::memset(&env, 0, sizeof(env));
    u32 u4KeySpec = KEYSPEC_SIGNATURE;
    const u32 u4KeyLen = static_cast<u32>(iPrivateKeyLen);
    if (ctx.u4ModBits == kRsa1024ModBits) {
        u4Result = BuildHostWrappedEnvelope(ctx, pszPrivateKey, u4KeyLen, &areas, &env);
    } else {
        // The authority wrapped for the temporary exchange key where there is one.
        if ((ctx.blkCntInfo.m_blkAttrExch.m_u4ExistFlag & EXIST_KEYPAIR) != 0) {
            u4KeySpec = KEYSPEC_EXCHANGE;
        }
        u4Result = BuildAuthorityEnvelope(ctx.u4ModBits, pszPrivateKey, u4KeyLen, u4CertLen, &areas, &env);
        if (u4Result != 0) {
            return LogResult(u4Result);
        }
    }
    if (u4Result != 0) {
        return u4Result;
    }
    u4Result = ImportKeyPair(ctx, u4KeySpec, &env, &areas);
    if (u4Result != 0) {
        return LogResult(u4Result);
    }
    return WriteEncryptionCert(ctx, der, u4CertLen);
}

} // namespace

extern "C" int TARNAPI ImportEncryptCertAndPrivateKey(const char *pszKeyId, int iUsbPort, const char *pszCert,
                                                      int iCertLen, const u8 *pszPrivateKey, int iPrivateKeyLen)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__,
             "Vorel ImportEncryptCertAndPrivateKey enter pszKeyId = %s iUsbPort = %08X", KeyIdForLog(pszKeyId),
             static_cast<unsigned>(iUsbPort));
    u32 u4Result =
        ImportEncryptCertAndPrivateKeyWork(pszKeyId, iUsbPort, pszCert, iCertLen, pszPrivateKey, iPrivateKeyLen);
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel ImportEncryptCertAndPrivateKey leave u4Result = %08X",
             u4Result);
    return u4Result == 0 ? 1 : 0;
}
