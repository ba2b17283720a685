#include "interface/PrivateKeyOps.h"

#include <windows.h>

#include <array>
#include <cstring>

#include "interface/KeyIdentifier.h"
#include "interface/SlotGuards.h"
#include "interface/TarnVorel.h"
#include "interface/UserPin.h"
#include "logging/WriteLog.h"
#include "slot/SlotLibrary.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Der.h"
#include "toolkit/LogHex.h"
#include "toolkit/Padding.h"
#include "toolkit/Wipe.h"

namespace {

// Hands the code back unchanged, so a failing step can log and return in one statement.
u32 LogSlotFailure(u32 u4Result)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", u4Result);
    return u4Result;
}

// What the common prologue found.
struct KeyContext {
    u32 u4SlotId = 0;
    u32 u4CntId = 0;
    u32 u4AsymAlgId = 0;
    // Comes from the identifier's key type, not from the container. Divided by 8 it gives the
    // padded block length in RsaDecrypt and the width of r and s in the SM2 worker.
    u32 u4ModBits = 0;
    // Filled only after the lock is taken, so the context may be used only when RunPrologue
    // returned 0.
    BlkCntInfo blkCntInfo;
};

// Identifier, key, lock, container and its signature key. The lock is taken
// here and stays with the caller's guard.
u32 RunPrologue(const char *pszKeyId, int iUsbPort, const u8 *pszInput, int iInputLen, bool bDumpInputEarly,
                SlotLockGuard *pSlotLock, KeyContext *pKey)
{
    // The RSA worker passes true, so its input is in the log even when the identifier is then
    // refused; the SM2 worker passes false and its input appears only after the port check. Either
    // way the dump reads pszInput, so ArgumentsPresent must have run first.
    if (bDumpInputEarly) {
        WriteLogHex(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, pszInput, static_cast<u32>(iInputLen));
    }
    u8 au1TarnId[TARN_ID_LEN] = {};
    u32 u4KeyType = 0;
    u32 u4TarnIdLen = 0;
    u8 u1CntIndex = 0;
    if (!ParseKeyId(pszKeyId, au1TarnId, &u4KeyType, &u4TarnIdLen, &u1CntIndex)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "ParseKeyId failed!!!");
        return TARN_ERROR_KEYID;
    }
    if (!CheckTarnIdWithUsbPort(au1TarnId, u4TarnIdLen, iUsbPort, &pKey->u4SlotId)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "CheckTarnIdWithUsbPort failed!!!");
        return TARN_ERROR_TARNID;
    }
    if (!bDumpInputEarly) {
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel pszInput = ");
        WriteLogHex(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, pszInput, static_cast<u32>(iInputLen));
    }
    u32 u4SingleFlag = 1;
    KeyType2AsymAlg(u4KeyType, &pKey->u4AsymAlgId, &pKey->u4ModBits, &u4SingleFlag);
    // Because the guard belongs to the worker, a failure in the lookup or key check below still
    // releases the lock when the worker returns, and a success keeps it held through the
    // private-key use.
    pSlotLock->Lock(pKey->u4SlotId);

    std::memset(&pKey->blkCntInfo, 0, sizeof(pKey->blkCntInfo));
    u32 u4Result = TarnCntIndex2SlotCntId(pKey->u4SlotId, u1CntIndex, &pKey->u4CntId, &pKey->blkCntInfo);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    // This applies to decryption as well: the signature key must pass even when RsaDecrypt then
    // uses the exchange key. A failure is not logged here; the export's leave message carries the
    // code.
    return CheckSignatureKeyAttr(pKey->blkCntInfo.m_blkAttrSign, pKey->u4AsymAlgId, pKey->u4ModBits,
                                 SIGN_EXIST_KEYPAIR_ONLY);
}

// Null pointers and a negative length are refused before anything is read.
bool ArgumentsPresent(const u8 *pszInput, int iInputLen, const u8 *pszOutput, const int *piOutputLen)
{
    // A length of 0 passes. Refusing negative ones keeps the later casts to u32 from turning -1
    // into 4294967295.
    if (pszInput == nullptr || pszOutput == nullptr || piOutputLen == nullptr || iInputLen < 0) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "TARN_ERROR_PARAM");
        return false;
    }
    return true;
}

u32 RsaSign(const KeyContext &key, const u8 *pszInput, int iInputLen, u8 *pszOutput, int *piOutputLen)
{
    const u32 u4SignBits = key.blkCntInfo.m_blkAttrSign.m_u4ModBits;
    if (static_cast<u32>(iInputLen) != u4SignBits / 8) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "blkCntInfo.m_blkAttrSign.m_u4ModBits = %08X", u4SignBits);
        return TARN_ERROR_PARAM;
    }
    u32 u4HashId = 0;
    // The device reads as many digest bytes as the hash identifier says, so
    // the area is always full size whatever length was found.
    WipedArea<RSA_BLOCK_MAX> digest;
    u32 u4DigestLen = 0;
    if (!GetHashInfo(pszInput, static_cast<u32>(iInputLen), &u4HashId, digest.Data(), &u4DigestLen)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "Vorel GetHashInfo failed!!!");
        return TARN_ERROR_PARAM;
    }

    HashObject hash;
    u32 u4Result = hash.Create(key.u4SlotId, u4HashId);
    if (u4Result == 0) {
        u4Result = g_SlotFunctionList.SlotSetHashValue(hash.Handle(), digest.Data());
    }
    if (u4Result == 0) {
        u4Result = VerifyUserPin(key.u4SlotId);
    }
    WipedArea<RSA_BLOCK_MAX> signature;
    u32 u4SigLen = signature.Size();
    if (u4Result == 0) {
        u4Result = g_SlotFunctionList.SlotSignHash(key.u4CntId, KEYSPEC_SIGNATURE, hash.Handle(), signature.Data(),
                                                   &u4SigLen);
    }
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    if (u4SigLen > signature.Size()) {
        return LogSlotFailure(TARN_ERROR_TOO_LONG);
    }
    std::memcpy(pszOutput, signature.Data(), u4SigLen);
    *piOutputLen = static_cast<int>(u4SigLen);
    return 0;
}

u32 RsaDecrypt(const KeyContext &key, const u8 *pszInput, int iInputLen, u8 *pszOutput, int *piOutputLen)
{
    u32 u4Result = VerifyUserPin(key.u4SlotId);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    // The temporary exchange key pair, where there is one, holds what the
    // authority encrypted; otherwise the signature key pair does.
    const u32 u4KeySpec =
        (key.blkCntInfo.m_blkAttrExch.m_u4ExistFlag & EXIST_KEYPAIR) != 0 ? KEYSPEC_EXCHANGE : KEYSPEC_SIGNATURE;
    WipedArea<RSA_BLOCK_MAX> plain;
    u32 u4PlainLen = plain.Size();
    u4Result = g_SlotFunctionList.SlotAsymDecrypt(key.u4CntId, u4KeySpec, 1, pszInput, static_cast<u32>(iInputLen),
                                                  plain.Data(), &u4PlainLen);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    if (u4PlainLen > plain.Size()) {
        return LogSlotFailure(TARN_ERROR_TOO_LONG);
    }
    // The client expects a raw private-key result: the plaintext in a fresh
    // type-2 block of the modulus length.
    WipedArea<RSA_BLOCK_MAX> block;
    u32 u4BlockLen = 0;
    u4Result = AddPadding(plain.Data(), u4PlainLen, PAD_PKCS1_T2, key.u4ModBits / 8, block.Data(), &u4BlockLen);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    std::memcpy(pszOutput, block.Data(), u4BlockLen);
    *piOutputLen = static_cast<int>(u4BlockLen);
    return 0;
}

u32 DoWithRSAPrivateKeyWork(const char *pszKeyId, int iUsbPort, const u8 *pszInput, int iInputLen,
                            int iPrivateKeyFlag, u8 *pszOutput, int *piOutputLen)
{
    if (!ArgumentsPresent(pszInput, iInputLen, pszOutput, piOutputLen)) {
        return TARN_ERROR_PARAM;
    }
    // Declared in the worker so that it outlives the hash object inside RsaSign: the hash is
    // destroyed while the slot is still locked.
    SlotLockGuard slotLock;
    KeyContext key;
    u32 u4Result = RunPrologue(pszKeyId, iUsbPort, pszInput, iInputLen, true, &slotLock, &key);
    if (u4Result != 0) {
        return u4Result;
    }
    if (iPrivateKeyFlag == RSA_OP_SIGN) {
        return RsaSign(key, pszInput, iInputLen, pszOutput, piOutputLen);
    }
    return RsaDecrypt(key, pszInput, iInputLen, pszOutput, piOutputLen);
}

u32 DoWithSM2PrivateKey4SignWork(const char *pszKeyId, int iUsbPort, const u8 *pszInput, int iInputLen,
                                 u8 *pszOutput, int *piOutputLen)
{
    if (!ArgumentsPresent(pszInput, iInputLen, pszOutput, piOutputLen)) {
        return TARN_ERROR_PARAM;
    }
    SlotLockGuard slotLock;
    KeyContext key;
    u32 u4Result = RunPrologue(pszKeyId, iUsbPort, pszInput, iInputLen, false, &slotLock, &key);
    if (u4Result != 0) {
        return u4Result;
    }
    // An identifier of an RSA key type would make r and s wider than the
    // device's 64-byte answer and the caller's 72 bytes.
    const u32 u4Width = key.u4ModBits / 8;
    if (static_cast<u32>(iInputLen) != u4Width || 2 * u4Width != SM2_RAW_SIGNATURE_LEN) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "TARN_ERROR_PARAM");
        return TARN_ERROR_PARAM;
    }

    HashObject hash;
    u4Result = hash.Create(key.u4SlotId, HASH_SM3);
    if (u4Result == 0) {
        u4Result = g_SlotFunctionList.SlotSetHashValue(hash.Handle(), pszInput);
    }
    if (u4Result == 0) {
        u4Result = VerifyUserPin(key.u4SlotId);
    }
    WipedArea<SM2_RAW_SIGNATURE_LEN> signature;
    u32 u4SigLen = signature.Size();
    if (u4Result == 0) {
        u4Result = g_SlotFunctionList.SlotSignHash(key.u4CntId, KEYSPEC_SIGNATURE, hash.Handle(), signature.Data(),
                                                   &u4SigLen);
    }
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    // Always read as r then s of the key's width, whatever length came back.
    u32 u4DerLen = 0;
    SM2Sign2Der(signature.Data(), signature.Data() + u4Width, u4Width, pszOutput, &u4DerLen);
    *piOutputLen = static_cast<int>(u4DerLen);
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel pszOutput = ");
    WriteLogHex(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, pszOutput, u4DerLen);
    return 0;
}

} // namespace

extern "C" int TARNAPI DoWithRSAPrivateKey(const char *pszKeyId, int iUsbPort, const u8 *pszInput, int iInputLen,
                                           int iPrivateKeyFlag, u8 *pszOutput, int *piOutputLen)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__,
             "Vorel DoWithRSAPrivateKey enter pszKeyId = %s iUsbPort = %08X iInputLen = %08X iPrivateKeyFlag = %08X",
             KeyIdForLog(pszKeyId), static_cast<unsigned>(iUsbPort), static_cast<unsigned>(iInputLen),
             static_cast<unsigned>(iPrivateKeyFlag));
    // On success piOutputLen is known to be non-null and set, which is why the dump below reads it
    // only then.
    u32 u4Result = DoWithRSAPrivateKeyWork(pszKeyId, iUsbPort, pszInput, iInputLen, iPrivateKeyFlag, pszOutput,
                                           piOutputLen);
    // A decryption result is never dumped: it may be a session key.
    if (u4Result == 0 && iPrivateKeyFlag == RSA_OP_SIGN) {
        WriteLogHex(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, pszOutput, static_cast<u32>(*piOutputLen));
    }
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel DoWithRSAPrivateKey leave u4Result = %08X", u4Result);
    return u4Result == 0 ? 1 : 0;
}

extern "C" int TARNAPI DoWithSM2PrivateKey4Sign(const char *pszKeyId, int iUsbPort, const u8 *pszInput,
                                                int iInputLen, u8 *pszOutput, int *piOutputLen)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__,
             "Vorel DoWithSM2PrivateKey4Sign enter pszKeyId = %s iUsbPort = %08X iInputLen = %08X",
             KeyIdForLog(pszKeyId), static_cast<unsigned>(iUsbPort), static_cast<unsigned>(iInputLen));
    u32 u4Result = DoWithSM2PrivateKey4SignWork(pszKeyId, iUsbPort, pszInput, iInputLen, pszOutput, piOutputLen);
    if (u4Result == 0) {
        WriteLogHex(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, pszOutput, static_cast<u32>(*piOutputLen));
    }
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel DoWithSM2PrivateKey4Sign leave u4Result = %08X",
             u4Result);
    // The caller sees just 1 or 0; the detailed code is in the log.
    return u4Result == 0 ? 1 : 0;
}
