#include "interface/CertRetrieval.h"

#include <array>
#include <cstring>

#include "interface/CertChecks.h"
#include "interface/ContainerFinders.h"
#include "interface/KeyIdParse.h"
#include "interface/SlotScopes.h"
#include "interface/TarnVorel.h"
#include "interface/TextEnd.h"
#include "logging/WriteLog.h"
#include "slot/SlotTable.h"
#include "tarn/ResultCodes.h"
#include "toolkit/LogHex.h"

namespace {

// Only the low three presence bits count, and all three must be set: a flag of 0x0F passes, 0x05
// does not.
constexpr u32 kExistMask = 7;
constexpr u32 kExistKeyPairAndCert = 7;

// Returns its argument, so a caller can log and leave in one statement. The line number logged is
// the one here, the same for every caller.
u32 LogResult(u32 u4Result)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", u4Result);
    return u4Result;
}

// A key of the identifier's algorithm and length with its certificate stored.
u32 CheckKeyWithCert(const BlkKeyAttr &blkAttr, u32 u4AsymAlgId, u32 u4ModBits)
{
    // Container key types count from one below the algorithm ids: id 2 matches key type 1. The
    // checks run in the order type, length, presence, so a key that differs in several ways
    // reports the first.
    if (blkAttr.m_u4KeyType != u4AsymAlgId - 1) {
        return TARN_ERROR_KEYTYPE;
    }
    if (blkAttr.m_u4ModBits != u4ModBits) {
        return TARN_ERROR_KEYLEN;
    }
    if ((blkAttr.m_u4ExistFlag & kExistMask) != kExistKeyPairAndCert) {
        return TARN_ERROR_EXISTFLAG;
    }
    return 0;
}

} // namespace

u32 CopySerialNumber(const u8 *pu1Serial, u32 u4SerialLen, u8 *pu1SerialNumber, int *piSerialNumberLen)
{
    if (u4SerialLen > SERIAL_NUMBER_CAPACITY) {
        return TARN_ERROR_TOO_LONG;
    }
    std::memcpy(pu1SerialNumber, pu1Serial, u4SerialLen);
    *piSerialNumberLen = static_cast<int>(u4SerialLen);
    return 0;
}

u32 ReadSlotCert(u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen)
{
    *pu4CertLen = CERT_CAPACITY;
    // The length goes in as the buffer's room and comes back as the certificate's size. After a
    // refusal it still holds the oversized value, so callers must not use it unless the result is
    // 0.
    u32 u4Result = g_SlotFunctionList.SlotReadCert(u4CntId, u4KeySpec, pu1Cert, pu4CertLen);
    if (u4Result == 0 && *pu4CertLen > CERT_CAPACITY) {
        return TARN_ERROR_TOO_LONG;
    }
    return u4Result;
}

namespace {

// What the common prologue found.
struct KeyContext {
    u32 u4SlotId = 0;
    u8 u1CntIndex = 0;
    u32 u4AsymAlgId = 0;
    u32 u4ModBits = 0;
    // Starts as single; KeyType2AsymAlg is given its address to set the value for the identifier's
    // key type.
    u32 u4SingleFlag = 1;
};

// Outputs the caller must give: the signing certificate's always, the
// encryption certificate's for double-certificate key types only (single ones
// never write them).
bool GetCertOutputsPresent(const KeyContext &key, const u8 *pu1SignCert, const int *piSignCertLen,
                           const u8 *pu1EncCert, const int *piEncCertLen)
{
    if (pu1SignCert == nullptr || piSignCertLen == nullptr) {
        return false;
    }
    return key.u4SingleFlag != 0 || (pu1EncCert != nullptr && piEncCertLen != nullptr);
}

// Writes straight into the caller's buffers. When the exchange key's check or read fails, the
// signing certificate and its length have already been written, so the outputs count only when the
// result is 0.
u32 GetCertWork(const char *pszKeyId, int iUsbPort, u8 *pu1SignCert, int *piSignCertLen, u8 *pu1EncCert,
                int *piEncCertLen)
{
    KeyContext key;
    u8 au1TarnId[TARN_ID_LEN] = {};
    u32 u4KeyType = 0;
    u32 u4TarnIdLen = 0;
    if (!ParseKeyId(pszKeyId, au1TarnId, &u4KeyType, &u4TarnIdLen, &key.u1CntIndex)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "ParseKeyId");
        return TARN_ERROR_KEYID;
    }
    // Only a table lookup: which outputs are needed follows from the key type.
    KeyType2AsymAlg(u4KeyType, &key.u4AsymAlgId, &key.u4ModBits, &key.u4SingleFlag);
    if (!GetCertOutputsPresent(key, pu1SignCert, piSignCertLen, pu1EncCert, piEncCertLen)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "TARN_ERROR_PARAM");
        return TARN_ERROR_PARAM;
    }
    if (!CheckTarnIdWithUsbPort(au1TarnId, u4TarnIdLen, iUsbPort, &key.u4SlotId)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "CheckTarnIdWithUsbPort");
        return TARN_ERROR_TARNID;
    }
    // Declared at function level so that the guard outlives the lookup and both certificate reads.
    SlotLockGuard slotLock;
    slotLock.Lock(key.u4SlotId);

    u32 u4CntId = 0;
    BlkCntInfo blkCntInfo;
    std::memset(&blkCntInfo, 0, sizeof(blkCntInfo));
    // An identifier without a fixed index is searched for by algorithm, a numbered one by its
    // index alone. That is why type and length are still checked below, whichever way the
    // container was found.
    u32 u4Result = key.u1CntIndex == CNT_INDEX_ANY
                       ? IndexAny2SlotCntId(key.u4SlotId, key.u4AsymAlgId, &u4CntId, &blkCntInfo)
                       : TarnCntIndex2SlotCntId(key.u4SlotId, key.u1CntIndex, &u4CntId, &blkCntInfo);
    if (u4Result != 0) {
        return LogResult(u4Result);
    }
    u4Result = CheckKeyWithCert(blkCntInfo.m_blkAttrSign, key.u4AsymAlgId, key.u4ModBits);
    if (u4Result != 0) {
        return u4Result;
    }
    // The caller's incoming length is overwritten with CERT_CAPACITY, not taken as the room
    // available, so the buffer must really have that many bytes.
    u4Result = ReadSlotCert(u4CntId, KEYSPEC_SIGNATURE, pu1SignCert, reinterpret_cast<u32 *>(piSignCertLen));
    if (u4Result != 0) {
        return LogResult(u4Result);
    }
    if (key.u4SingleFlag != 0) {
        // Single-certificate types may come with null encryption outputs. Where a length is given
        // it is zeroed, so that neither the caller nor the dump in GetCert takes an old value for
        // a certificate's size.
        if (piEncCertLen != nullptr) {
            *piEncCertLen = 0;
        }
        return 0;
    }
    u4Result = CheckKeyWithCert(blkCntInfo.m_blkAttrExch, key.u4AsymAlgId, key.u4ModBits);
    if (u4Result != 0) {
        return u4Result;
    }
    return ReadSlotCert(u4CntId, KEYSPEC_EXCHANGE, pu1EncCert, reinterpret_cast<u32 *>(piEncCertLen));
}

u32 GetSignCertSerialNumberWork(const char *pszKeyId, int iUsbPort, u8 *pu1SerialNumber, int *piSerialNumberLen)
{
    KeyContext key;
    u8 au1TarnId[TARN_ID_LEN] = {};
    u32 u4KeyType = 0;
    u32 u4TarnIdLen = 0;
    if (!ParseKeyId(pszKeyId, au1TarnId, &u4KeyType, &u4TarnIdLen, &key.u1CntIndex)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "ParseKeyId failed!!!");
        return TARN_ERROR_KEYID;
    }
    if (pu1SerialNumber == nullptr || piSerialNumberLen == nullptr) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "TARN_ERROR_PARAM");
        return TARN_ERROR_PARAM;
    }
    if (!CheckTarnIdWithUsbPort(au1TarnId, u4TarnIdLen, iUsbPort, &key.u4SlotId)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "CheckTarnIdWithUsbPort failed!!!");
        return TARN_ERROR_TARNID;
    }
    KeyType2AsymAlg(u4KeyType, &key.u4AsymAlgId, &key.u4ModBits, &key.u4SingleFlag);
    SlotLockGuard slotLock;
    slotLock.Lock(key.u4SlotId);

    // Index '/' finds nothing here: the serial number is always of one named container.
    u32 u4CntId = 0;
    BlkCntInfo blkCntInfo;
    std::memset(&blkCntInfo, 0, sizeof(blkCntInfo));
    u32 u4Result = TarnCntIndex2SlotCntId(key.u4SlotId, key.u1CntIndex, &u4CntId, &blkCntInfo);
    if (u4Result != 0) {
        return LogResult(u4Result);
    }
    u4Result = CheckKeyWithCert(blkCntInfo.m_blkAttrSign, key.u4AsymAlgId, key.u4ModBits);
    if (u4Result != 0) {
        return u4Result;
    }
    std::array<u8, CERT_CAPACITY> au1Cert{};
    u32 u4CertLen = 0;
    u4Result = ReadSlotCert(u4CntId, KEYSPEC_SIGNATURE, au1Cert.data(), &u4CertLen);
    if (u4Result != 0) {
        return LogResult(u4Result);
    }
    u4Result = CertSerialNumber(u4CertLen, au1Cert.data(), pu1SerialNumber, piSerialNumberLen);
    if (u4Result == TARN_ERROR_SETUP) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "Vorel CertGetSerialNumber failed!!!");
        return u4Result;
    }
    return u4Result != 0 ? LogResult(u4Result) : 0;
}

} // namespace

extern "C" int TARNAPI GetCert(const char *pszKeyId, int iUsbPort, u8 *pu1SignCert, int *piSignCertLen,
                               u8 *pu1EncCert, int *piEncCertLen)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel GetCert enter pszKeyId = %s iUsbPort = %08X",
             KeyIdForLog(pszKeyId), static_cast<unsigned>(iUsbPort));
    u32 u4Result = GetCertWork(pszKeyId, iUsbPort, pu1SignCert, piSignCertLen, pu1EncCert, piEncCertLen);
    // A result of 0 means that the required pointers were checked and the lengths set, so the
    // dumps may dereference them only then.
    if (u4Result == 0) {
        WriteLogHex(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, pu1SignCert, static_cast<u32>(*piSignCertLen));
        // For a single-certificate type pu1EncCert may be null here, but the length passed with it
        // is then 0.
        WriteLogHex(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, pu1EncCert,
                    piEncCertLen != nullptr ? static_cast<u32>(*piEncCertLen) : 0);
    }
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel GetCert leave u4Result = %08X", u4Result);
    return u4Result == 0 ? 1 : 0;
}

extern "C" int TARNAPI GetSignCertSerialNumber(const char *pszKeyId, int iUsbPort, u8 *pu1SerialNumber,
                                               int *piSerialNumberLen)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__,
             "Vorel GetSignCertSerialNumber enter pszKeyId = %s iUsbPort = %08X", KeyIdForLog(pszKeyId),
             static_cast<unsigned>(iUsbPort));
    u32 u4Result = GetSignCertSerialNumberWork(pszKeyId, iUsbPort, pu1SerialNumber, piSerialNumberLen);
    if (u4Result == 0) {
        WriteLogHex(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, pu1SerialNumber, static_cast<u32>(*piSerialNumberLen));
    }
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel GetSignCertSerialNumber leave u4Result = %08X",
             u4Result);
    return u4Result == 0 ? 1 : 0;
}
