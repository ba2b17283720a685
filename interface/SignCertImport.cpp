/*
 * Stores a signing certificate, given as Base64 text, in the container whose signature key it
 * belongs to. The export logs and converts the result, while the worker resolves the identifier to
 * a slot, locks it, decodes the text and looks up the container from the certificate. The
 * container index and the key attributes must then agree with the identifier before the
 * certificate is written. The text decoding is a separate function, so other imports can use it
 * with work areas of their own.
 */
#include "interface/SignCertImport.h"

#include <cstring>

#include "interface/KeyIdentifier.h"
#include "interface/SlotGuards.h"
#include "interface/TarnVorel.h"
#include "logging/WriteLog.h"
#include "slot/SlotLibrary.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Base64.h"
#include "toolkit/LogHex.h"

namespace {

// Returns the code it logs, so it can wrap a return value.
u32 LogResult(u32 u4Result)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", u4Result);
    return u4Result;
}

u32 ImportSignCertWork(const char *pszKeyId, int iUsbPort, const char *pszCert, int iCertLen)
{
    u8 au1TarnId[TARN_ID_LEN] = {};
    u32 u4KeyType = 0;
    u32 u4TarnIdLen = 0;
    u8 u1CntIndex = 0;
    // Checked ahead of the certificate text, so a call with both a bad identifier and a null text
    // reports TARN_ERROR_KEYID.
    if (!ParseKeyId(pszKeyId, au1TarnId, &u4KeyType, &u4TarnIdLen, &u1CntIndex)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "ParseKeyId failed!!!");
        return TARN_ERROR_KEYID;
    }
    // The length is all that bounds the text: without a usable one nothing is read.
    if (pszCert == nullptr || iCertLen <= 0) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "TARN_ERROR_PARAM");
        return TARN_ERROR_PARAM;
    }
    u32 u4SlotId = 0;
    if (!CheckTarnIdWithUsbPort(au1TarnId, u4TarnIdLen, iUsbPort, &u4SlotId)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "CheckTarnIdWithUsbPort failed!!!");
        return TARN_ERROR_TARNID;
    }
    u32 u4AsymAlgId = 0;
    u32 u4ModBits = 0;
    u32 u4SingleFlag = 1;
    KeyType2AsymAlg(u4KeyType, &u4AsymAlgId, &u4ModBits, &u4SingleFlag);
    SlotLockGuard slotLock;
    // Taken before the container lookups and held until the write has returned, so they and the
    // write happen under one lock.
    slotLock.Lock(u4SlotId);

    CertTextArea cleaned;
    CertDerArea der;
    u32 u4CertLen = 0;
    u32 u4Result = CertTextToDer(pszCert, iCertLen, &cleaned, &der, &u4CertLen);
    // CertTextToDer has already logged its failure, so the code is passed on without a second
    // line.
    if (u4Result != 0) {
        return u4Result;
    }

    // The decoded bytes must parse as a certificate before any container is looked up; text that
    // is valid Base64 but not a certificate ends here with TARN_ERROR_SETUP.
    PCCERT_CONTEXT pCertContext = CertCreateCertificateContext(CERT_ENCODING_TYPES, der.data(), u4CertLen);
    if (pCertContext == nullptr) {
        return LogResult(TARN_ERROR_SETUP);
    }
    u32 u4CntId = 0;
    BlkCntInfo blkCntInfo;
    std::memset(&blkCntInfo, 0, sizeof(blkCntInfo));
    u4Result = Cert2SlotCntId(u4SlotId, KEYSPEC_SIGNATURE, pCertContext, &u4CntId, &blkCntInfo);
    if (u4Result != 0) {
        return LogResult(u4Result);
    }
    // With index '/' the certificate alone decides the container.
    if (u1CntIndex != CNT_INDEX_ANY) {
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "TarnCntIndex2SlotCntId IN");
        u32 u4IndexedCntId = 0;
        BlkCntInfo blkIndexed;
        std::memset(&blkIndexed, 0, sizeof(blkIndexed));
        u4Result = TarnCntIndex2SlotCntId(u4SlotId, u1CntIndex, &u4IndexedCntId, &blkIndexed);
        if (u4Result != 0) {
            return LogResult(u4Result);
        }
        // The index serves as a cross-check, not as a choice: if the certificate leads to
        // container 3 and the index to container 2, the import is refused and nothing is written.
        if (u4IndexedCntId != u4CntId) {
            WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "_u4CntId = %08X CntId = %08X", u4IndexedCntId, u4CntId);
            return TARN_ERROR_CERT_CONTAINER;
        }
    }
    // The certificate's container: a signature key of the identifier's
    // algorithm and length, with its key pair and no certificate yet.
    u4Result = CheckSignatureKeyAttr(blkCntInfo.m_blkAttrSign, u4AsymAlgId, u4ModBits, SIGN_EXIST_KEYPAIR_ONLY);
    if (u4Result != 0) {
        return u4Result;
    }
    // Reached only after all checks passed. The length leaves out the 0x00 that follows the DER
    // bytes in the area, and the write's own code becomes the worker's result.
    return g_SlotFunctionList.SlotWriteCert(u4CntId, KEYSPEC_SIGNATURE, der.data(), u4CertLen);
}

} // namespace

// Runs in two bounded stages, text into pCleaned and then bytes into pDer. pu4CertLen is set only
// when the decoding takes place, so it is not to be read after a failure.
u32 CertTextToDer(const char *pszCert, int iCertLen, CertTextArea *pCleaned, CertDerArea *pDer, u32 *pu4CertLen)
{
    // The text need not end in a NUL: the precision keeps the log inside iCertLen.
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel pszCert = %.*s", iCertLen, pszCert);
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel iCertLen = %08X", static_cast<unsigned>(iCertLen));

    u32 u4CleanLen = 0;
    u32 u4Result = CleanCertText(pszCert, static_cast<u32>(iCertLen), pCleaned->data(),
                                 static_cast<u32>(pCleaned->size()), &u4CleanLen);
    // Whatever code the cleaning gives, the caller sees TARN_ERROR_TOO_LONG.
    if (u4Result != 0) {
        return LogResult(TARN_ERROR_TOO_LONG);
    }
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel pszCertNo0D0A = %s", pCleaned->data());
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel iCertLen = %08X", u4CleanLen);

    const u8 *pu1Cleaned = reinterpret_cast<const u8 *>(pCleaned->data());
    // Measured first: the area has room for CERT_CAPACITY bytes and the 0x00
    // after them, which a 5464-character text without padding would overrun.
    if (Base64DecodedLength(pu1Cleaned, u4CleanLen) > CERT_CAPACITY) {
        // 5464 characters decode to 4098 bytes without padding but to 4096 with two '=' signs, so
        // the character limit alone does not bound the result.
        return LogResult(TARN_ERROR_TOO_LONG);
    }
    *pu4CertLen = Base64Decode(pu1Cleaned, u4CleanLen, pDer->data());
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel u4CertLen = %08X pu1Cert = ", *pu4CertLen);
    WriteLogHex(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, pDer->data(), *pu4CertLen);
    return 0;
}

extern "C" int TARNAPI ImportSignCert(const char *pszKeyId, int iUsbPort, const char *pszCert, int iCertLen)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel ImportSignCert enter pszKeyId = %s iUsbPort = %08X",
             KeyIdForLog(pszKeyId), static_cast<unsigned>(iUsbPort));
    // The null and length checks on pszCert are left to the worker, which is why the enter message
    // does not print the text.
    u32 u4Result = ImportSignCertWork(pszKeyId, iUsbPort, pszCert, iCertLen);
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel ImportSignCert leave u4Result = %08X", u4Result);
    return u4Result == 0 ? 1 : 0;
}
