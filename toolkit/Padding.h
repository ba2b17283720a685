// Padding schemes around raw RSA and block-cipher operations, and the
// DigestInfo prefixes of EMSA-PKCS1-v1_5.
#pragma once

#include "tarn/Types.h"

constexpr u32 PAD_ZERO     = 0;   // 0x00 fill in front, block-size bytes
constexpr u32 PAD_PKCS1_T1 = 1;   // 00 01 FF.. 00 data
constexpr u32 PAD_PKCS1_T2 = 2;   // 00 02 random non-zero.. 00 data
constexpr u32 PAD_PKCS5    = 5;   // PKCS #5 / #7
constexpr u32 PAD_TYPE9    = 9;   // 00 09 FF.. 00 data
constexpr u32 PAD_ISO7816  = 128; // 80 00.. to the next multiple

constexpr u32 DIGEST_INFO_PREFIX_MAX = 19;

// Pads u4InLen bytes of pu1In by scheme u4Type into pu1Out. The finished length
// goes to *pu4OutLen when it is not null; a null pu1Out only computes it.
// pu1Out may equal pu1In for types 5 and 128 only. Returns 0,
// TARN_E_INVALID_ARG (unknown type, lengths that do not fit, block size 0) or
// TARN_E_MALFORMED; a refusal writes nothing. Type 2 also returns the
// failure of GenRandomNonZero (TARN_E_RANDOM_FAILED), with the filler area
// cleared, nothing else written and no length stored.
u32 AddPadding(const u8 *pu1In, u32 u4InLen, u32 u4Type, u32 u4BlockSize, u8 *pu1Out, u32 *pu4OutLen);

// Finds the data inside a padded block of u4InLen bytes, copies it to pu1Out
// when that is not null (type 128 reports only the length) and stores its
// length in *pu4OutLen when that is not null. Returns 0, TARN_E_INVALID_ARG
// (unknown type, lengths that do not fit, block size 0) or TARN_E_MALFORMED
// (the block lacks the scheme's form); a refusal writes nothing.
//
// Type 2 removal is not constant-time: how long it takes, and whether it
// succeeds, depend on the block's bytes. It must not be used on a decryption
// result whose outcome reaches a caller, who could learn from it whether a
// chosen ciphertext decrypts to a well-formed block (Bleichenbacher's attack).
u32 RemovePadding(const u8 *pu1In, u32 u4InLen, u32 u4Type, u32 u4BlockSize, u8 *pu1Out, u32 *pu4OutLen);

// Copies the DigestInfo prefix (RFC 8017, 9.2 note 1) of a slot-library hash
// identifier to pu1Out (DIGEST_INFO_PREFIX_MAX bytes of room) and returns its
// length; 0, writing nothing, for SM3 and unknown identifiers.
u8 GetDigestInfoPrefix(u32 u4HashId, u8 *pu1Out);
