#include "interface/KeyGeneration.h"

#include <windows.h>
#include <rpc.h>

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

namespace {

// Room for the DER form of any block BlkPubKey2Der accepts (two 256-byte fields).
constexpr u32 kDerWorkCapacity = 1024;
// In bits; shifted right by three it gives 32, the byte length that is compared with the exported
// key's m_u4ModLen.
constexpr int kSm2TempKeyBits = 256;

// The text form of a fresh UUID, the name of every container one call creates.
class UuidText {
public:
    UuidText() = default;
    // Copying is ruled out because two objects holding the same string would both free it.
    UuidText(const UuidText &) = delete;
    UuidText &operator=(const UuidText &) = delete;
    ~UuidText()
    {
        // The pointer is still null when Create was not reached or no string was made; then there
        // is nothing to free.
        if (m_pszText != nullptr) {
            RpcStringFreeA(&m_pszText);
        }
    }
    // Results are not examined: a name the system could not make is passed on
    // as it is, and the slot library answers for it.
    void Create()
    {
        // Cleared first so that the text is made from defined bytes even if UuidCreate fails.
        // Create is meant to run once per object, since the destructor frees only the string held
        // last.
        UUID uuid;
        std::memset(&uuid, 0, sizeof(uuid));
        UuidCreate(&uuid);
        UuidToStringA(&uuid, &m_pszText);
    }
    // The string stays owned by this object, so the pointer must not be used after its
    // destruction. Null before Create.
    const char *Get() const { return reinterpret_cast<const char *>(m_pszText); }

private:
    RPC_CSTR m_pszText = nullptr;
};

// What distinguishes the two variants; GenerateKeypairWork looks only at bSetUsage,
// GenerateKeypairVariant only at the two formats.
struct Variant {
    // Decides whether the usage character is read, which usage a temporary exchange key pair gets,
    // and whether refusals of the arguments are logged as errors.
    bool bSetUsage;
    // Must take one string and two unsigned values, in the order GenerateKeypairVariant passes
    // them; the leave format takes the result code alone.
    const char *pszEnterFormat;
    const char *pszLeaveFormat;
};

constexpr Variant kSetUsage = {
    true, "Vorel GenerateKeypairSetUsage enter pszKeyId = %s iUsbPort = %08X iTempKeyPairBitLength = %08X",
    "Vorel GenerateKeypairSetUsage leave u4Result = %08X"};
constexpr Variant kNotSetUsage = {
    false, "Vorel GenerateKeypairNotSetUsage enter pszKeyId = %s iUsbPort = %08X iTempKeyPairBitLength = %08X",
    "Vorel GenerateKeypairNotSetUsage leave u4Result = %08X"};

// Hands the code back unchanged, so a failing step can be logged and returned in one statement.
u32 LogSlotFailure(u32 u4Result)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", u4Result);
    return u4Result;
}

// One zero first byte in either coordinate is enough: X starting 00 and Y starting 7F gives true.
// Never true for RSA, so an RSA key pair is generated just once per call of GenerateAndExport.
bool HasSm2LeadingZero(const BlkPubKey &blkPubKey)
{
    return blkPubKey.m_u4AlgId == ALG_SM2 && (blkPubKey.m_sm2.m_au1X[0] == 0 || blkPubKey.m_sm2.m_au1Y[0] == 0);
}

// PIN, key pair, public key; again from the PIN while an SM2 coordinate starts
// with a zero byte, which the authority's DER form cannot carry at full width.
u32 GenerateAndExport(u32 u4SlotId, u32 u4CntId, u32 u4KeySpec, u32 u4AsymAlgId, u32 u4Bits, u32 u4Usage,
                      BlkPubKey *pblkPubKey, const char *pszAgainMessage)
{
    for (;;) {
        u32 u4Result = VerifyUserPin(u4SlotId);
        if (u4Result != 0) {
            return LogSlotFailure(u4Result);
        }
        u4Result = g_SlotFunctionList.SlotGenKeyPair(u4CntId, u4KeySpec, u4AsymAlgId, u4Bits, u4Usage);
        if (u4Result != 0) {
            return LogSlotFailure(u4Result);
        }
        std::memset(pblkPubKey, 0, sizeof(*pblkPubKey));
        u4Result = g_SlotFunctionList.SlotExportPublicKey(u4CntId, u4KeySpec, pblkPubKey);
        if (u4Result != 0) {
            return LogSlotFailure(u4Result);
        }
        if (!HasSm2LeadingZero(*pblkPubKey)) {
            return 0;
        }
        WriteLog(LOG_NOTICE, LOG_SRC_TARNVOREL, __LINE__, "%s", pszAgainMessage);
    }
}

// The DER public key into the caller's buffer, bounded by the room the
// interface documents for the key's algorithm.
u32 CopyDerPublicKey(const BlkPubKey &blkPubKey, u8 *pu1Out, int *piOutLen)
{
    // The DER form is built here first because its length is known only afterwards; the caller's
    // buffer and length are written only once the key is known to fit.
    std::array<u8, kDerWorkCapacity> au1Der{};
    u32 u4DerLen = 0;
    BlkPubKey2Der(&blkPubKey, au1Der.data(), &u4DerLen);
    // A length of zero is how the conversion reports a block it could not encode.
    if (u4DerLen == 0) {
        return TARN_E_MALFORMED;
    }
    // For RSA the 270 bytes are used up exactly by a 2048-bit key: 4 + 257 for the modulus with
    // its sign byte, 2 + 3 for the exponent and 4 for the sequence header. Any algorithm other
    // than RSA gets the smaller bound.
    const u32 u4Capacity = blkPubKey.m_u4AlgId == ALG_RSA ? DER_PUBKEY_CAPACITY_RSA : DER_PUBKEY_CAPACITY_SM2;
    if (u4DerLen > u4Capacity) {
        return TARN_ERROR_TOO_LONG;
    }
    std::memcpy(pu1Out, au1Der.data(), u4DerLen);
    *piOutLen = static_cast<int>(u4DerLen);
    return 0;
}

// Everything between the variant's enter and leave messages.
u32 GenerateKeypairWork(const Variant &variant, const char *pszKeyId, int iUsbPort, u8 *pszSignPublicKey,
                        int *piSignPublicKeyLen, int iTempKeyPairBitLength, u8 *pszTempPublicKey,
                        int *piTempPublicKeyLen)
{
    // The refusals down to the container index check come before the lock and before anything is
    // created, so a bad argument leaves the slot's containers as they were.
    u8 au1TarnId[TARN_ID_LEN] = {};
    u32 u4KeyType = 0;
    u32 u4TarnIdLen = 0;
    u8 u1CntIndex = 0;
    if (!ParseKeyId(pszKeyId, au1TarnId, &u4KeyType, &u4TarnIdLen, &u1CntIndex)) {
        if (variant.bSetUsage) {
            WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "ParseKeyId failed!!!");
        }
        return TARN_ERROR_KEYID;
    }
    // Without usage support the character is not read, so an identifier of 18 characters is enough
    // there; the usage variant needs 19.
    u32 u4Usage = KEY_USAGE_NONE;
    if (variant.bSetUsage && !ParseKeyIdUsage(pszKeyId, &u4Usage)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "ParseKeyIdUsage failed!!!");
        return TARN_ERROR_KEYID;
    }
    u32 u4SlotId = 0;
    if (!CheckTarnIdWithUsbPort(au1TarnId, u4TarnIdLen, iUsbPort, &u4SlotId)) {
        if (variant.bSetUsage) {
            WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "CheckTarnIdWithUsbPort failed!!!");
        }
        return TARN_ERROR_TARNID;
    }
    u32 u4AsymAlgId = 0;
    u32 u4ModBits = 0;
    // ParseKeyId yields only key types that KeyType2AsymAlg knows, so these starting values are
    // always replaced.
    u32 u4SingleFlag = 1;
    KeyType2AsymAlg(u4KeyType, &u4AsymAlgId, &u4ModBits, &u4SingleFlag);

    const bool bSignOutMissing = pszSignPublicKey == nullptr || piSignPublicKeyLen == nullptr;
    // A single-certificate key type never touches the temporary outputs, so they may be null for
    // it.
    const bool bTempOutMissing = u4SingleFlag == 0 && (pszTempPublicKey == nullptr || piTempPublicKeyLen == nullptr);
    if (bSignOutMissing || bTempOutMissing) {
        if (variant.bSetUsage) {
            WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "TARN_ERROR_PARAM");
        }
        return TARN_ERROR_PARAM;
    }
    int iTempBits = iTempKeyPairBitLength;
    // For SM2 the caller's length is disregarded whatever it was. With 256 bits the comparison
    // further down finds equal lengths, and the signature key is handed out a second time.
    if (u4SingleFlag == 0 && u4AsymAlgId == ALG_SM2) {
        WriteLog(LOG_NOTICE, LOG_SRC_TARNVOREL, __LINE__, "Vorel SM2-doubleCert iTempKeyPairBitLength 1024 -> 256");
        iTempBits = kSm2TempKeyBits;
    }

    // Container numbers are bytes: index '/' would want number 256 and every
    // creation would only use up one of the key's containers.
    if (u1CntIndex == CNT_INDEX_ANY) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "Vorel u1CntIndex = %02X never reached!!!", u1CntIndex);
        return TARN_ERROR_CONTAINER_LIMIT;
    }

    // Declared before the lock: the name is freed after SlotUnlock.
    UuidText uuidText;
    // Held through creation, generation and export, and released by the guard on every return, so
    // the early returns need no unlock of their own.
    SlotLockGuard slotLock;
    slotLock.Lock(u4SlotId);
    uuidText.Create();

    // Containers are numbered by creation, lowest free number first: create
    // until the wanted number exists. Those made only to get there are
    // marked as placeholders.
    std::array<u32, CREATED_CONTAINER_MAX> au4Created{};
    // On an empty slot, identifier character '3' gives index 3 and wants number 4: four lookups
    // fail, four containers are created, and the fifth lookup finds the last of them.
    u32 u4CreatedCount = 0;
    u32 u4CntId = 0;
    BlkCntInfo blkCntInfo;
    std::memset(&blkCntInfo, 0, sizeof(blkCntInfo));
    // The lookup runs again after each creation because only it supplies u4CntId and the
    // container's number; the id returned by the creation is merely remembered for the marking
    // below. A container that exists already is used without creating any.
    while (TarnCntIndex2SlotCntId(u4SlotId, u1CntIndex, &u4CntId, &blkCntInfo) != 0) {
        // Checked before the creation, so au4Created is never written past its end, and the last
        // container allowed still gets its lookup.
        if (u4CreatedCount == au4Created.size()) {
            return LogSlotFailure(TARN_ERROR_CONTAINER_LIMIT);
        }
        u32 u4NewId = 0;
        u32 u4Result = g_SlotFunctionList.SlotCreateContainer(u4SlotId, uuidText.Get(), &u4NewId);
        if (u4Result != 0) {
            return LogSlotFailure(u4Result);
        }
        au4Created[u4CreatedCount++] = u4NewId;
    }
    // The last container created is the wanted one and stays unmarked; with four created, the
    // first three are marked. Written as i + 1 because u4CreatedCount - 1 would wrap round when
    // nothing was created.
    for (u32 i = 0; i + 1 < u4CreatedCount; ++i) {
        u32 u4Result = g_SlotFunctionList.SlotSetContainerFlag(au4Created[i], CONTAINER_FLAG_PLACEHOLDER);
        if (u4Result != 0) {
            return LogSlotFailure(u4Result);
        }
    }

    BlkPubKey blkPubKey;
    u32 u4Result = GenerateAndExport(u4SlotId, u4CntId, KEYSPEC_SIGNATURE, u4AsymAlgId, u4ModBits, u4Usage,
                                     &blkPubKey, "Vorel GenerateKeyPairs goto GenSm2Again0!!!");
    // GenerateAndExport has logged its failure already, whereas CopyDerPublicKey logs nothing,
    // hence the different returns here and below.
    if (u4Result != 0) {
        return u4Result;
    }
    u4Result = CopyDerPublicKey(blkPubKey, pszSignPublicKey, piSignPublicKeyLen);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel pszSignPublicKey = ");
    WriteLogHex(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, pszSignPublicKey, static_cast<u32>(*piSignPublicKeyLen));
    if (u4SingleFlag != 0) {
        return 0;
    }

    // The signature key pair serves as the temporary one when the lengths agree
    // (always for SM2); otherwise a temporary exchange key pair is made.
    if (static_cast<u32>(iTempBits >> 3) != blkPubKey.m_u4ModLen) {
        // The usage character of the identifier governs the signature key pair only; the temporary
        // one has a fixed usage.
        const u32 u4ExchUsage = variant.bSetUsage ? KEY_USAGE_EXCHANGE : KEY_USAGE_NONE;
        u4Result = GenerateAndExport(u4SlotId, u4CntId, KEYSPEC_EXCHANGE, u4AsymAlgId, static_cast<u32>(iTempBits),
                                     u4ExchUsage, &blkPubKey, "Vorel GenerateKeyPairs goto GenSm2Again1!!!");
        if (u4Result != 0) {
            return u4Result;
        }
    }
    u4Result = CopyDerPublicKey(blkPubKey, pszTempPublicKey, piTempPublicKeyLen);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel pszTempPublicKey = ");
    WriteLogHex(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, pszTempPublicKey, static_cast<u32>(*piTempPublicKeyLen));
    return 0;
}

// The worker has many returns; wrapping it here gives each of them the variant's leave message.
u32 GenerateKeypairVariant(const Variant &variant, const char *pszKeyId, int iUsbPort, u8 *pszSignPublicKey,
                           int *piSignPublicKeyLen, int iTempKeyPairBitLength, u8 *pszTempPublicKey,
                           int *piTempPublicKeyLen)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, variant.pszEnterFormat, KeyIdForLog(pszKeyId),
             static_cast<unsigned>(iUsbPort), static_cast<unsigned>(iTempKeyPairBitLength));
    u32 u4Result = GenerateKeypairWork(variant, pszKeyId, iUsbPort, pszSignPublicKey, piSignPublicKeyLen,
                                       iTempKeyPairBitLength, pszTempPublicKey, piTempPublicKeyLen);
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, variant.pszLeaveFormat, u4Result);
    return u4Result;
}

// The device is asked before the identifier is parsed, since its answer decides which variant does
// the parsing. USB ports count from 0 and slots from 1, so port 0 is slot 1.
u32 GenerateKeyPairsWork(const char *pszKeyId, int iUsbPort, u8 *pszSignPublicKey, int *piSignPublicKeyLen,
                         int iTempKeyPairBitLength, u8 *pszTempPublicKey, int *piTempPublicKeyLen)
{
    const u32 u4SlotId = static_cast<u32>(iUsbPort) + 1;
    if (!CheckDeviceSetUsage(u4SlotId)) {
        return GenerateKeypairNotSetUsage(pszKeyId, iUsbPort, pszSignPublicKey, piSignPublicKeyLen,
                                          iTempKeyPairBitLength, pszTempPublicKey, piTempPublicKeyLen);
    }
    // The tail of a shorter identifier would lie past its end; the variant
    // refuses such an identifier anyway.
    size_t uLen = 0;
    // The scan stops after 19 characters, so a length of 19 means that many are readable, whether
    // or not the text goes on. The return value is of no use here: it is false for a text of
    // exactly 19.
    if (pszKeyId != nullptr && (FindTextEnd(pszKeyId, KEYID_MIN_LEN_USAGE, &uLen), uLen == KEYID_MIN_LEN_USAGE)) {
        // The operation is announced before the generation starts. The pointer skips the 16
        // identifier characters and begins at the container index, followed by key type and usage.
        g_SlotFunctionList.SlotSetKeyOperation(u4SlotId, KEYOP_GENERATE, pszKeyId + KEYID_POS_CNT_INDEX);
    }
    return GenerateKeypairSetUsage(pszKeyId, iUsbPort, pszSignPublicKey, piSignPublicKeyLen, iTempKeyPairBitLength,
                                   pszTempPublicKey, piTempPublicKeyLen);
}

} // namespace

u32 GenerateKeypairSetUsage(const char *pszKeyId, int iUsbPort, u8 *pszSignPublicKey, int *piSignPublicKeyLen,
                            int iTempKeyPairBitLength, u8 *pszTempPublicKey, int *piTempPublicKeyLen)
{
    return GenerateKeypairVariant(kSetUsage, pszKeyId, iUsbPort, pszSignPublicKey, piSignPublicKeyLen,
                                  iTempKeyPairBitLength, pszTempPublicKey, piTempPublicKeyLen);
}

u32 GenerateKeypairNotSetUsage(const char *pszKeyId, int iUsbPort, u8 *pszSignPublicKey, int *piSignPublicKeyLen,
                               int iTempKeyPairBitLength, u8 *pszTempPublicKey, int *piTempPublicKeyLen)
{
    return GenerateKeypairVariant(kNotSetUsage, pszKeyId, iUsbPort, pszSignPublicKey, piSignPublicKeyLen,
                                  iTempKeyPairBitLength, pszTempPublicKey, piTempPublicKeyLen);
}

// The result is reversed for the caller: code 0 becomes 1, every other code becomes 0. The code
// itself is seen only in the leave message, which is therefore written before the reduction.
extern "C" int TARNAPI GenerateKeyPairs(const char *pszKeyId, int iUsbPort, u8 *pszSignPublicKey,
                                        int *piSignPublicKeyLen, int iTempKeyPairBitLength, u8 *pszTempPublicKey,
                                        int *piTempPublicKeyLen)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__,
             "Vorel GenerateKeyPairs enter pszKeyId = %s iUsbPort = %08X iTempKeyPairBitLength = %08X",
             KeyIdForLog(pszKeyId), static_cast<unsigned>(iUsbPort), static_cast<unsigned>(iTempKeyPairBitLength));
    u32 u4Result = GenerateKeyPairsWork(pszKeyId, iUsbPort, pszSignPublicKey, piSignPublicKeyLen,
                                        iTempKeyPairBitLength, pszTempPublicKey, piTempPublicKeyLen);
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel GenerateKeyPairs leave u4Result = %08X", u4Result);
    return u4Result == 0 ? 1 : 0;
}
