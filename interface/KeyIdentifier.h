// Key identifiers of the authority and the container finders every key
// operation starts with.
//
// pszKeyId: characters 0..15 the authority key identifier, 16 the container
// index ('0'..'9'; '/' = any container), 17 the key type, 18 the key usage
// (read only with devices that support key usage).
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include "slot/SlotRecords.h"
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

// *pu4SlotId = iUsbPort + 1 first; true when the key in that slot returns
// exactly the given authority key identifier.
bool CheckTarnIdWithUsbPort(const u8 *pu1TarnId, u32 u4TarnIdLen, int iUsbPort, u32 *pu4SlotId);

// The container whose number is u1CntIndex + 1 (index 0xFF matches none).
// 0, TARN_ERROR_NO_CONTAINER, or the slot library's code.
u32 TarnCntIndex2SlotCntId(u32 u4SlotId, u8 u1CntIndex, u32 *pu4CntId, BlkCntInfo *pblkCntInfo);

// The first container, in enumeration order, whose signature or exchange key
// is of the algorithm. 0, TARN_ERROR_NO_CONTAINER, or the slot library's code.
u32 IndexAny2SlotCntId(u32 u4SlotId, u32 u4AsymAlgId, u32 *pu4CntId, BlkCntInfo *pblkCntInfo);

// The container whose keySpec key equals the certificate's subject public key.
// Takes the certificate context over and frees it before returning, on every
// path. 0, TARN_ERROR_CERT_CONTAINER, or the slot library's code.
u32 Cert2SlotCntId(u32 u4SlotId, u32 u4KeySpec, PCCERT_CONTEXT pCertContext, u32 *pu4CntId,
                   BlkCntInfo *pblkCntInfo);

// How far the enter messages look for an identifier's NUL.
constexpr size_t KEYID_LOG_SCAN = 65536;

// Looks for the NUL of a client's text within its first uMax bytes, reading
// none outside committed readable memory: a text passed without its
// terminator ends where its memory ends, not in a fault. True when the NUL
// was found; *puLen gets the characters before it, or those readable (at
// most uMax) when there is none.
bool FindTextEnd(const char *pszText, size_t uMax, size_t *puLen);

// The identifier as the enter messages show it: "(null)", the text itself,
// or "(unterminated)" when no NUL follows it in readable memory.
const char *KeyIdForLog(const char *pszKeyId);
