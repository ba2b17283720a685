/*
 * Splits a key identifier at fixed character positions and turns its type and usage characters
 * into numbers. ParseKeyId yields a key type that KeyType2AsymAlg breaks down further, while
 * ParseKeyIdUsage reads its one character independently.
 */
#include "interface/KeyIdParse.h"

#include <array>
#include <cstring>

#include "slot/SlotRecords.h"

namespace {

struct KeyTypeRow {
    char chType;
    u32 u4KeyType;
};

// Several characters share a key type, and the match is exact, so 'a' is not 'A'. A key type added
// here also needs a case in KeyType2AsymAlg, or its outputs stay unset.
constexpr std::array<KeyTypeRow, 15> kKeyTypeChars = {{
    {'0', KEY_TYPE_RSA1024_SINGLE}, {'1', KEY_TYPE_RSA1024_SINGLE}, {'9', KEY_TYPE_RSA1024_SINGLE},
    {'2', KEY_TYPE_RSA2048_SINGLE}, {'3', KEY_TYPE_RSA2048_SINGLE}, {'A', KEY_TYPE_RSA2048_SINGLE},
    {'4', KEY_TYPE_SM2_SINGLE},     {'5', KEY_TYPE_SM2_SINGLE},     {'B', KEY_TYPE_SM2_SINGLE},
    {'C', KEY_TYPE_RSA1024_DOUBLE}, {'F', KEY_TYPE_RSA1024_DOUBLE},
    {'D', KEY_TYPE_RSA2048_DOUBLE}, {'G', KEY_TYPE_RSA2048_DOUBLE},
    {'E', KEY_TYPE_SM2_DOUBLE},     {'H', KEY_TYPE_SM2_DOUBLE},
}};

} // namespace

bool ParseKeyId(const char *pszKeyId, u8 au1TarnId[TARN_ID_LEN], u32 *pu4KeyType, u32 *pu4TarnIdLen,
                u8 *pu1CntIndex)
{
    if (pszKeyId == nullptr || KeyIdTextLength(pszKeyId, KEYID_MIN_LEN) < KEYID_MIN_LEN) {
        return false;
    }
    // Copied without a terminator, hence the separate length. The index below is a difference kept
    // to one byte: '3' gives 3, and '/' (0x2F - 0x30) wraps to 0xFF, CNT_INDEX_ANY.
    std::memcpy(au1TarnId, pszKeyId, TARN_ID_LEN);
    *pu4TarnIdLen = TARN_ID_LEN;
    *pu1CntIndex = static_cast<u8>(static_cast<u8>(pszKeyId[KEYID_POS_CNT_INDEX]) - static_cast<u8>('0'));
    const char chType = pszKeyId[KEYID_POS_KEY_TYPE];
    for (const KeyTypeRow &row : kKeyTypeChars) {
        if (row.chType == chType) {
            *pu4KeyType = row.u4KeyType;
            return true;
        }
    }
    return false;
}

bool ParseKeyIdUsage(const char *pszKeyId, u32 *pu4Usage)
{
    // One character more than ParseKeyId asks for, so an identifier accepted there can still fail
    // here.
    if (pszKeyId == nullptr || KeyIdTextLength(pszKeyId, KEYID_MIN_LEN_USAGE) < KEYID_MIN_LEN_USAGE) {
        return false;
    }
    switch (pszKeyId[KEYID_POS_USAGE]) {
    case '0':
        *pu4Usage = KEY_USAGE_SIGN;
        return true;
    case '1':
        *pu4Usage = KEY_USAGE_ALT;
        return true;
    default:
        return false;
    }
}

void KeyType2AsymAlg(u32 u4KeyType, u32 *pu4AsymAlgId, u32 *pu4ModBits, u32 *pu4SingleFlag)
{
    // Type character 'G', for example, arrives as KEY_TYPE_RSA2048_DOUBLE and leaves as ALG_RSA,
    // 2048 and 0.
    switch (u4KeyType) {
    case KEY_TYPE_RSA1024_SINGLE:
        *pu4AsymAlgId = ALG_RSA, *pu4ModBits = 1024, *pu4SingleFlag = 1;
        break;
    case KEY_TYPE_RSA2048_SINGLE:
        *pu4AsymAlgId = ALG_RSA, *pu4ModBits = 2048, *pu4SingleFlag = 1;
        break;
    case KEY_TYPE_SM2_SINGLE:
        *pu4AsymAlgId = ALG_SM2, *pu4ModBits = 256, *pu4SingleFlag = 1;
        break;
    case KEY_TYPE_RSA1024_DOUBLE:
        *pu4AsymAlgId = ALG_RSA, *pu4ModBits = 1024, *pu4SingleFlag = 0;
        break;
    case KEY_TYPE_RSA2048_DOUBLE:
        *pu4AsymAlgId = ALG_RSA, *pu4ModBits = 2048, *pu4SingleFlag = 0;
        break;
    case KEY_TYPE_SM2_DOUBLE:
        *pu4AsymAlgId = ALG_SM2, *pu4ModBits = 256, *pu4SingleFlag = 0;
        break;
    default:
        break;
    }
}
