#include "interface/KeyVerification.h"

#include <array>
#include <cstring>

#include "interface/CertChecks.h"
#include "interface/CertRetrieval.h"
#include "interface/KeyEvents.h"
#include "interface/KeyGeneration.h"
#include "interface/ContainerFinders.h"
#include "interface/KeyIdParse.h"
#include "interface/SelfTests.h"
#include "interface/SlotScopes.h"
#include "interface/TarnVorel.h"
#include "interface/TextEnd.h"
#include "logging/WriteLog.h"
#include "slot/SlotTable.h"
#include "tarn/ResultCodes.h"

namespace {

// Compared without its NUL, hence the - 1 below: five characters, positions 0 to 4. The mark sits
// at position 6, so position 5 is never examined.
constexpr char kIssuerTag[] = "73184";
constexpr u32 kIssuerTagLen = sizeof(kIssuerTag) - 1;
constexpr u32 kIssuerTagMarkPos = 6;
constexpr u32 kKeyAttributeLen = 4;

// Returns its argument so that a caller can log and leave in one statement. __LINE__ is expanded
// here, so the logged line is the same for every caller.
u32 LogSlotFailure(u32 u4Result)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", u4Result);
    return u4Result;
}

// What the checks need to know of the key.
struct VerifyContext {
    // Borrowed from VerifyKey's caller, not copied.
    const char *pszKeyId = nullptr;
    u32 u4SlotId = 0;
    u32 u4CntId = 0;
    u32 u4AsymAlgId = 0;
    u32 u4ModBits = 0;
    u32 u4SingleFlag = 1;
    bool bUsageDevice = false;
    // Filled from the identifier only when bUsageDevice is set, and read only then.
    u32 u4Usage = KEY_USAGE_NONE;
    BlkCntInfo blkCntInfo;
};

// One usage check; a slot-library failure is logged once more here and ends
// the verification.
u32 CheckUsageBit(const VerifyContext &key, u32 u4KeySpec, u8 u1Expected, u32 *pu4Ret)
{
    u32 u4Ok = 0;
    u32 u4Result = CheckKeyUsage(u4KeySpec, key.u4SlotId, key.blkCntInfo.m_u1CntNumber, u1Expected, &u4Ok);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    // A wrong usage is a finding, not a failure: the result stays 0, so a double-certificate key
    // still gets its exchange key checked. Both keys share the one bit; the expected value in the
    // log tells them apart only where it differs.
    if (u4Ok != 1) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "KeyUsage err !!! should be %02X", u1Expected);
        *pu4Ret |= VERIFY_KEY_USAGE;
    }
    return 0;
}

// A certificate's subject and public key against the identifier and its key.
void CheckCert(const VerifyContext &key, const u8 *pu1Cert, u32 u4CertLen, u32 u4KeySpec, const char *pszPubKeyFailed,
               u32 *pu4Ret)
{
    // The two checks are independent, and the second runs even if the first failed. Signature and
    // exchange certificates set the same bits, so for the public key it is the caller's message
    // that names the key concerned.
    if (!CheckCertCnWithTarnId(u4CertLen, pu1Cert, key.pszKeyId, TARN_ID_LEN)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "CheckCertCnWithTarnId failed!!!");
        *pu4Ret |= VERIFY_CERT_NAME;
    }
    if (!CheckCertPubKeyWithKeyPubKey(u4CertLen, pu1Cert, key.u4CntId, u4KeySpec)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "%s", pszPubKeyFailed);
        *pu4Ret |= VERIFY_CERT_PUBKEY;
    }
}

// A single-certificate type must have neither exchange key pair nor exchange certificate, so here
// a set presence bit is the error, the reverse of CheckDoubleCertificateKey.
u32 CheckSingleCertificateKey(const VerifyContext &key, u32 *pu4Ret)
{
    const u32 u4ExchFlag = key.blkCntInfo.m_blkAttrExch.m_u4ExistFlag;
    if ((u4ExchFlag & EXIST_KEYPAIR) != 0) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "blkCntInfo.m_blkAttrExch.m_u4ExistFlag = %08X", u4ExchFlag);
        *pu4Ret |= VERIFY_EXCH_KEYPAIR;
    }
    if ((u4ExchFlag & EXIST_CERT) != 0) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "blkCntInfo.m_blkAttrExch.m_u4ExistFlag = %08X", u4ExchFlag);
        *pu4Ret |= VERIFY_EXCH_CERT;
    }
    if (!key.bUsageDevice) {
        return 0;
    }
    const u8 u1Expected = CheckIssuerTag(key.pszKeyId) ? VERIFY_USAGE_ISSUER_SINGLE : static_cast<u8>(key.u4Usage);
    return CheckUsageBit(key, KEYSPEC_SIGNATURE, u1Expected, pu4Ret);
}

u32 CheckDoubleCertificateKey(const VerifyContext &key, u32 *pu4Ret)
{
    const u32 u4ExchFlag = key.blkCntInfo.m_blkAttrExch.m_u4ExistFlag;
    if ((u4ExchFlag & EXIST_KEYPAIR) == 0) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "blkCntInfo.m_blkAttrExch.m_u4ExistFlag = %08X", u4ExchFlag);
        *pu4Ret |= VERIFY_EXCH_KEYPAIR;
    }
    if ((u4ExchFlag & EXIST_CERT) == 0) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "blkCntInfo.m_blkAttrExch.m_u4ExistFlag = %08X", u4ExchFlag);
        *pu4Ret |= VERIFY_EXCH_CERT;
    }
    std::array<u8, CERT_CAPACITY> au1EncCert{};
    u32 u4EncCertLen = 0;
    // Attempted even when the presence bits above were found missing. If the read fails, the
    // nonzero result makes VerifyKey replace the bits gathered so far.
    u32 u4Result = ReadSlotCert(key.u4CntId, KEYSPEC_EXCHANGE, au1EncCert.data(), &u4EncCertLen);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    CheckCert(key, au1EncCert.data(), u4EncCertLen, KEYSPEC_EXCHANGE,
              "Vorel VerifyKey CheckCertPubKeyWithKeyPubKey KEYSPEC_KEYEXCHANGE failed!!!", pu4Ret);
    if (!TestEncDec(key.u4SlotId, key.u4CntId)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "TestEncDec failed!!!");
        *pu4Ret |= VERIFY_ENC_TEST;
    }
    if (!key.bUsageDevice) {
        return 0;
    }
    // The identifier's usage applies to the signature key only; the exchange key is always held to
    // VERIFY_USAGE_EXCHANGE.
    const u8 u1SignExpected = CheckIssuerTag(key.pszKeyId) ? VERIFY_USAGE_ISSUER_DOUBLE : static_cast<u8>(key.u4Usage);
    u4Result = CheckUsageBit(key, KEYSPEC_SIGNATURE, u1SignExpected, pu4Ret);
    if (u4Result != 0) {
        return u4Result;
    }
    return CheckUsageBit(key, KEYSPEC_EXCHANGE, VERIFY_USAGE_EXCHANGE, pu4Ret);
}

// Everything between the enter and the leave message. A nonzero result means
// the verification could not be carried out; *pu4Ret holds the failed checks.
u32 VerifyKeyWork(const char *pszKeyId, int iUsbPort, u32 *pu4Ret)
{
    VerifyContext key;
    key.pszKeyId = pszKeyId;
    u8 au1TarnId[TARN_ID_LEN] = {};
    u32 u4KeyType = 0;
    u32 u4TarnIdLen = 0;
    u8 u1CntIndex = 0;
    if (!ParseKeyId(pszKeyId, au1TarnId, &u4KeyType, &u4TarnIdLen, &u1CntIndex)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "ParseKeyId failed!!!");
        return TARN_ERROR_KEYID;
    }
    if (!CheckTarnIdWithUsbPort(au1TarnId, u4TarnIdLen, iUsbPort, &key.u4SlotId)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "CheckTarnIdWithUsbPort failed!!!");
        return TARN_ERROR_TARNID;
    }
    // The key on the port is the one named: the work on a handed-out key is
    // finished, whatever the checks below find.
    MarkHandedOutKeyFinished(key.u4SlotId);

    KeyType2AsymAlg(u4KeyType, &key.u4AsymAlgId, &key.u4ModBits, &key.u4SingleFlag);
    // Declared at function scope, so the guard outlives every check and key test below, on early
    // returns too.
    SlotLockGuard slotLock;
    slotLock.Lock(key.u4SlotId);

    if (CheckDeviceSetUsage(key.u4SlotId)) {
        key.bUsageDevice = true;
        // The tail of a shorter identifier would lie past its end; such an
        // identifier is refused just below.
        size_t uLen = 0;
        // The return value is dropped on purpose: true would mean a NUL within the first
        // KEYID_MIN_LEN_USAGE bytes, that is, a shorter text. The length reaches the limit only
        // when that many characters are readable, which is what the tail needs.
        if (FindTextEnd(pszKeyId, KEYID_MIN_LEN_USAGE, &uLen), uLen == KEYID_MIN_LEN_USAGE) {
            g_SlotFunctionList.SlotSetKeyOperation(key.u4SlotId, KEYOP_VERIFY, pszKeyId + KEYID_POS_CNT_INDEX);
        }
        if (!ParseKeyIdUsage(pszKeyId, &key.u4Usage)) {
            WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "ParseKeyIdUsage failed!!!");
            return TARN_ERROR_KEYID;
        }
    }

    std::memset(&key.blkCntInfo, 0, sizeof(key.blkCntInfo));
    u32 u4Result = 0;
    if (u1CntIndex == CNT_INDEX_ANY) {
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "IndexAny2SlotCntId IN");
        u4Result = IndexAny2SlotCntId(key.u4SlotId, key.u4AsymAlgId, &key.u4CntId, &key.blkCntInfo);
    } else {
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "TarnCntIndex2SlotCntId IN");
        u4Result = TarnCntIndex2SlotCntId(key.u4SlotId, u1CntIndex, &key.u4CntId, &key.blkCntInfo);
    }
    if (u4Result != 0) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "Vorel u1CntIndex = %02X xxx2SlotCntId failed!!!",
                 u1CntIndex);
        return u4Result;
    }
    // The signature key: the identifier's algorithm and length, with its key
    // pair and its certificate.
    u4Result = CheckSignatureKeyAttr(key.blkCntInfo.m_blkAttrSign, key.u4AsymAlgId, key.u4ModBits, SIGN_EXIST_COMPLETE);
    // Unlike the exchange key's presence, a mismatch here ends the verification, because the
    // certificate read and the signing test below depend on this key.
    if (u4Result != 0) {
        return u4Result;
    }

    std::array<u8, CERT_CAPACITY> au1SignCert{};
    u32 u4SignCertLen = 0;
    u4Result = ReadSlotCert(key.u4CntId, KEYSPEC_SIGNATURE, au1SignCert.data(), &u4SignCertLen);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    CheckCert(key, au1SignCert.data(), u4SignCertLen, KEYSPEC_SIGNATURE,
              "Vorel VerifyKey CheckCertPubKeyWithKeyPubKey KEYSPEC_SIGNATURE failed!!!", pu4Ret);
    if (!TestSignVerify(key.u4SlotId, key.u4CntId)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "TestSignVerify failed!!!");
        *pu4Ret |= VERIFY_SIGN_TEST;
    }
    return key.u4SingleFlag != 0 ? CheckSingleCertificateKey(key, pu4Ret) : CheckDoubleCertificateKey(key, pu4Ret);
}

} // namespace

bool CheckIssuerTag(const char *pszKeyId)
{
    // The scan stops at seven characters or the NUL, so position 6 is read only if it exists.
    // "731840M" passes; "73184M" has six characters and is refused.
    if (pszKeyId == nullptr || strnlen(pszKeyId, kIssuerTagMarkPos + 1) < kIssuerTagMarkPos + 1) {
        return false;
    }
    const char chMark = pszKeyId[kIssuerTagMarkPos];
    return std::memcmp(pszKeyId, kIssuerTag, kIssuerTagLen) == 0 && (chMark == 'M' || chMark == 'N');
}

u32 CheckKeyUsage(u32 u4KeySpec, u32 u4SlotId, u8 u1CntNumber, u8 u1Expected, u32 *pu4Ok)
{
    // Selects by the container's number, not by the u4CntId that the certificate and key tests
    // use.
    const u32 au4Select[3] = {1, u1CntNumber, u4KeySpec};
    const u32 au4Select2[2] = {1, 0};
    std::array<u8, kKeyAttributeLen> au1Attr{};
    // Passes the buffer's capacity in. Only the first byte is compared afterwards.
    u32 u4AttrLen = kKeyAttributeLen;
    const u32 u4Result =
        g_SlotFunctionList.SlotGetKeyAttribute(u4SlotId, au4Select, au4Select2, au1Attr.data(), &u4AttrLen);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    *pu4Ok = au1Attr[0] == u1Expected ? 1 : 0;
    return 0;
}

extern "C" u32 TARNAPI VerifyKey(const char *pszKeyId, int iUsbPort)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel VerifyKey enter pszKeyId = %s iUsbPort = %08X",
             KeyIdForLog(pszKeyId), static_cast<unsigned>(iUsbPort));
    u32 u4Ret = 0;
    const u32 u4Result = VerifyKeyWork(pszKeyId, iUsbPort, &u4Ret);
    // A partial mask would look like a complete answer, so it is discarded: a name mismatch
    // (0x00000001) followed by a failed certificate read returns 0xFFFFFFFF. When the work
    // completes, bits add up, so a wrong name and a wrong usage give 0x00100001.
    if (u4Result != 0) {
        u4Ret = VERIFY_NOT_CARRIED_OUT;
    }
    // The specific error code appears only in the log; the caller sees just the mask.
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel VerifyKey leave u4Result = %08X lRet = %08X", u4Result,
             u4Ret);
    return u4Ret;
}
