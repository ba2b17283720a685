#include "interface/SelfTests.h"

#include <array>
#include <cstring>

#include "interface/SlotScopes.h"
#include "interface/UserPin.h"
#include "logging/WriteLog.h"
#include "slot/SlotTable.h"
#include "tarn/ResultCodes.h"

namespace {

constexpr u8 kSignTestData[SIGN_TEST_DATA_LEN] = {'a', 'b', 'c', 'd', 0x00};
constexpr u32 kSignatureCapacity = 256;
constexpr u32 kSm2ModLen = 32;
constexpr u32 kRsa1024ModLen = 128;
constexpr char kBankQx[] = "BANKQX";
constexpr u32 kBankQxLen = sizeof(kBankQx) - 1;
// Largest test plaintext: a 2048-bit modulus less the padding.
constexpr u32 kEncTestMax = 256 - ENC_TEST_PAD_LEN;

// Answers false whatever the code, so a test can log and fail in one statement.
bool LogSlotFailure(u32 u4Result)
{
    WriteLog(LOG_TRACE, LOG_SRC_UTIL, __LINE__, "u4Result = %08X", u4Result);
    return false;
}

// Lengths are in bytes: 32 selects the SM2 record, 128 the RSA-1024 one, and any other length
// falls to the RSA-2048 record. The reference points into blkDevInfo and is valid only as long as
// that is.
const BlkHashSup &HashSupFor(const BlkDevInfo &blkDevInfo, u32 u4ModLen)
{
    if (u4ModLen == kSm2ModLen) {
        return blkDevInfo.m_blkHashSupSm2;
    }
    if (u4ModLen == kRsa1024ModLen) {
        return blkDevInfo.m_blkHashSupRsa1024;
    }
    return blkDevInfo.m_blkHashSupRsa2048;
}

// The first hash the block offers, in identifier order; 0 for none.
u32 FirstSupportedHash(const BlkHashSup &blkSup)
{
    // The two arrays run in parallel, so a hash added to one needs its partner at the same index
    // and a higher loop bound. With only SHA-256 and SM3 flagged, index 2 is reached first and
    // SHA-256 is chosen.
    const u32 au4Flags[] = {blkSup.m_u4Md5, blkSup.m_u4Sha1, blkSup.m_u4Sha256,
                            blkSup.m_u4Sha384, blkSup.m_u4Sha512, blkSup.m_u4Sm3};
    const u32 au4Ids[] = {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_SHA384, HASH_SHA512, HASH_SM3};
    for (u32 i = 0; i < 6; ++i) {
        if (au4Flags[i] != 0) {
            return au4Ids[i];
        }
    }
    return 0;
}

// The hash of the signature test, or false when the device could not be asked.
bool ChooseTestHash(u32 u4SlotId, const BlkDevInfo &blkDevInfo, u32 u4ModLen, u32 *pu4HashId)
{
    const BlkHashSup &blkSup = HashSupFor(blkDevInfo, u4ModLen);
    WriteLog(LOG_TRACE, LOG_SRC_UTIL, __LINE__,
             "Vorel pblkSign1GHashSup md5 = %02d sha1 = %02d sha256 = %02d sha384 = %02d sha512 = %02d sm3 = %02d",
             blkSup.m_u4Md5, blkSup.m_u4Sha1, blkSup.m_u4Sha256, blkSup.m_u4Sha384, blkSup.m_u4Sha512,
             blkSup.m_u4Sm3);
    *pu4HashId = FirstSupportedHash(blkSup);
    // A device that names a hash for this key class is taken at its word; the authority key
    // identifier is read only when all six flags are 0.
    if (*pu4HashId != 0) {
        return true;
    }
    WriteLog(LOG_NOTICE, LOG_SRC_UTIL, __LINE__, "Vorel pblkSign1GHashSup ALL FALSE!!! NO Q41T???");
    std::array<u8, TARN_ID_MAX_LEN> au1TarnId{};
    // Goes in as the buffer's capacity and comes back as the identifier's length, which
    // FallbackTestHash checks against both limits.
    u32 u4TarnIdLen = static_cast<u32>(au1TarnId.size());
    const u32 u4Result = g_SlotFunctionList.SlotGetTarnId(u4SlotId, au1TarnId.data(), &u4TarnIdLen);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    *pu4HashId = FallbackTestHash(au1TarnId.data(), u4TarnIdLen, u4ModLen);
    return true;
}

} // namespace

u32 FallbackTestHash(const u8 *pu1TarnId, u32 u4TarnIdLen, u32 u4ModLen)
{
    // Decided before the identifier is looked at, so an SM2 key needs none. For other keys a null
    // or too short identifier fails the prefix test and gives SHA-1; 4 bytes of "BANK", for
    // example, never reach the comparison of 6.
    if (u4ModLen == kSm2ModLen) {
        return HASH_SM3;
    }
    // A length beyond the identifier's buffer is not trusted for the prefix.
    const bool bBankQx = pu1TarnId != nullptr && u4TarnIdLen >= kBankQxLen && u4TarnIdLen <= TARN_ID_MAX_LEN &&
                         std::memcmp(pu1TarnId, kBankQx, kBankQxLen) == 0;
    return bBankQx ? HASH_MD5 : HASH_SHA1;
}

bool TestSignVerify(u32 u4SlotId, u32 u4CntId)
{
    BlkTokenInfo blkTokenInfo;
    std::memset(&blkTokenInfo, 0, sizeof(blkTokenInfo));
    u32 u4Result = g_SlotFunctionList.SlotGetTokenInfo(u4SlotId, &blkTokenInfo);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    if ((blkTokenInfo.m_u4Capability & TOKEN_CAP_TEST_KEYPAIR) != 0) {
        u32 u4Ok = 0;
        u4Result = g_SlotFunctionList.SlotTestKeyPair(u4CntId, KEYSPEC_SIGNATURE, &u4Ok);
        if (u4Result != 0) {
            return LogSlotFailure(u4Result);
        }
        return u4Ok == 1;
    }

    BlkDevInfo blkDevInfo;
    std::memset(&blkDevInfo, 0, sizeof(blkDevInfo));
    u4Result = g_SlotFunctionList.SlotGetDeviceInfo(u4SlotId, &blkDevInfo);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    BlkPubKey blkPubKey;
    std::memset(&blkPubKey, 0, sizeof(blkPubKey));
    u4Result = g_SlotFunctionList.SlotExportPublicKey(u4CntId, KEYSPEC_SIGNATURE, &blkPubKey);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    WriteLog(LOG_TRACE, LOG_SRC_UTIL, __LINE__, "Vorel blkPubKey.m_u4ModLen = %08X", blkPubKey.m_u4ModLen);
    u32 u4HashId = 0;
    if (!ChooseTestHash(u4SlotId, blkDevInfo, blkPubKey.m_u4ModLen, &u4HashId)) {
        return false;
    }

    HashObject hash;
    u4Result = hash.Create(u4SlotId, u4HashId);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    u4Result = g_SlotFunctionList.SlotHashData(hash.Handle(), kSignTestData, SIGN_TEST_DATA_LEN, 1);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    u4Result = VerifyUserPin(u4SlotId);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    std::array<u8, kSignatureCapacity> au1Sig{};
    u32 u4SigLen = static_cast<u32>(au1Sig.size());
    u4Result = g_SlotFunctionList.SlotSignHash(u4CntId, KEYSPEC_SIGNATURE, hash.Handle(), au1Sig.data(), &u4SigLen);
    if (u4Result == 0 && u4SigLen > au1Sig.size()) {
        // More than the area holds: nothing past it is handed to the verification.
        u4Result = TARN_ERROR_TOO_LONG;
    }
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    return g_SlotFunctionList.SlotVerifySignature(u4SlotId, &blkPubKey, hash.Handle(), au1Sig.data(), u4SigLen) == 0;
}

bool TestEncDec(u32 u4SlotId, u32 u4CntId)
{
    BlkPubKey blkPubKey;
    std::memset(&blkPubKey, 0, sizeof(blkPubKey));
    u32 u4Result = g_SlotFunctionList.SlotExportPublicKey(u4CntId, KEYSPEC_EXCHANGE, &blkPubKey);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    WriteLog(LOG_TRACE, LOG_SRC_UTIL, __LINE__, "Vorel blkPubKey.m_u4ModLen = %08X", blkPubKey.m_u4ModLen);
    // A key length that leaves no test data, or more than the work areas
    // hold, is not a key this test can use.
    if (blkPubKey.m_u4ModLen <= ENC_TEST_PAD_LEN || blkPubKey.m_u4ModLen - ENC_TEST_PAD_LEN > kEncTestMax) {
        return LogSlotFailure(TARN_E_MALFORMED);
    }
    const u32 u4PlainLen = blkPubKey.m_u4ModLen - ENC_TEST_PAD_LEN;
    std::array<u8, kEncTestMax> au1Plain{};
    std::memset(au1Plain.data(), ENC_TEST_FILL, u4PlainLen);

    std::array<u8, ENC_TEST_AREA> au1Cipher{};
    u32 u4CipherLen = static_cast<u32>(au1Cipher.size());
    u4Result = g_SlotFunctionList.SlotAsymEncrypt(u4CntId, KEYSPEC_EXCHANGE, 1, au1Plain.data(), u4PlainLen,
                                                  au1Cipher.data(), &u4CipherLen);
    if (u4Result == 0 && u4CipherLen > au1Cipher.size()) {
        u4Result = TARN_ERROR_TOO_LONG;
    }
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }

    if (blkPubKey.m_u4ModLen == kSm2ModLen) {
        BlkTokenInfo blkTokenInfo;
        std::memset(&blkTokenInfo, 0, sizeof(blkTokenInfo));
        u4Result = g_SlotFunctionList.SlotGetTokenInfo(u4SlotId, &blkTokenInfo);
        if (u4Result != 0) {
            return LogSlotFailure(u4Result);
        }
        if ((blkTokenInfo.m_u4Capability & TOKEN_CAP_SM2_C1C3C2) != 0) {
            WriteLog(LOG_NOTICE, LOG_SRC_UTIL, __LINE__, "Vorel TestEncDec C1C2C3 --> C1C3C2");
            // A ciphertext without room for C1 and C3 cannot be reordered.
            if (u4CipherLen < SM2_C1_LEN + SM2_C3_LEN) {
                return LogSlotFailure(TARN_E_MALFORMED);
            }
            const u32 u4C2Len = u4CipherLen - SM2_C1_LEN - SM2_C3_LEN;
            std::array<u8, ENC_TEST_AREA> au1Reordered{};
            std::memcpy(au1Reordered.data(), au1Cipher.data(), SM2_C1_LEN);
            std::memcpy(au1Reordered.data() + SM2_C1_LEN, au1Cipher.data() + SM2_C1_LEN + u4C2Len, SM2_C3_LEN);
            std::memcpy(au1Reordered.data() + SM2_C1_LEN + SM2_C3_LEN, au1Cipher.data() + SM2_C1_LEN, u4C2Len);
            au1Cipher = au1Reordered;
        }
    }

    u4Result = VerifyUserPin(u4SlotId);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    std::array<u8, ENC_TEST_AREA> au1Decrypted{};
    u32 u4DecryptedLen = static_cast<u32>(au1Decrypted.size());
    u4Result = g_SlotFunctionList.SlotAsymDecrypt(u4CntId, KEYSPEC_EXCHANGE, 1, au1Cipher.data(), u4CipherLen,
                                                  au1Decrypted.data(), &u4DecryptedLen);
    if (u4Result != 0) {
        return LogSlotFailure(u4Result);
    }
    return u4DecryptedLen == u4PlainLen && std::memcmp(au1Decrypted.data(), au1Plain.data(), u4PlainLen) == 0;
}
