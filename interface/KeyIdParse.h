// Key identifiers of the authority: the text split into the authority key
// identifier, the container index, the key type and the key usage. Plain text
// routines, kept free of the platform's headers so that they also build for
// the host's fuzz targets.
//
// pszKeyId: characters 0..15 the authority key identifier, 16 the container
// index ('0'..'9'; '/' = any container), 17 the key type, 18 the key usage
// (read only with devices that support key usage).
#pragma once

#include <cstddef>

#include "tarn/Types.h"

constexpr u32 TARN_ID_LEN = 16;            // authority key identifier inside pszKeyId
constexpr u32 KEYID_POS_CNT_INDEX = 16;
constexpr u32 KEYID_POS_KEY_TYPE = 17;
constexpr u32 KEYID_POS_USAGE = 18;
constexpr u32 KEYID_MIN_LEN = 18;          // up to the key type character
constexpr u32 KEYID_MIN_LEN_USAGE = 19;    // up to the key usage character

constexpr u8 CNT_INDEX_ANY = 0xFF;         // '/' - '0'

// Key usages of SlotGenKeyPair.
constexpr u32 KEY_USAGE_NONE = 0;
constexpr u32 KEY_USAGE_SIGN = 5;          // usage character '0'
constexpr u32 KEY_USAGE_ALT = 2;           // usage character '1'
constexpr u32 KEY_USAGE_EXCHANGE = 5;      // temporary exchange key pair on usage devices

// Key types of the identifier's type character.
constexpr u32 KEY_TYPE_RSA1024_SINGLE = 1;
constexpr u32 KEY_TYPE_RSA2048_SINGLE = 2;
constexpr u32 KEY_TYPE_SM2_SINGLE = 3;
constexpr u32 KEY_TYPE_RSA1024_DOUBLE = 4;
constexpr u32 KEY_TYPE_RSA2048_DOUBLE = 5;
constexpr u32 KEY_TYPE_SM2_DOUBLE = 6;

// The length of a text, at most uMax, reading only memory that can be read:
// an identifier without its terminator right before an unreadable page ends
// there instead of faulting (FindTextEnd, interface/TextEnd.h).
size_t KeyIdTextLength(const char *pszText, size_t uMax);

// Splits the identifier. False for a null or shorter than KEYID_MIN_LEN
// identifier (nothing written, nothing read past its end) and for a key type
// character outside the table (the other outputs are written by then).
bool ParseKeyId(const char *pszKeyId, u8 au1TarnId[TARN_ID_LEN], u32 *pu4KeyType, u32 *pu4TarnIdLen,
                u8 *pu1CntIndex);

// Usage character: '0' -> 5, '1' -> 2. False for any other character and for
// an identifier shorter than KEYID_MIN_LEN_USAGE.
bool ParseKeyIdUsage(const char *pszKeyId, u32 *pu4Usage);

// Key type 1..6 to algorithm, key length and single-certificate flag (1 for
// types 1..3, 0 for 4..6). Any other key type leaves the outputs unchanged.
void KeyType2AsymAlg(u32 u4KeyType, u32 *pu4AsymAlgId, u32 *pu4ModBits, u32 *pu4SingleFlag);
