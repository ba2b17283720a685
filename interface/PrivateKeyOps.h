// Private-key operations: the exports DoWithRSAPrivateKey and
// DoWithSM2PrivateKey4Sign (TarnVorel.h) and the hash recognition of an RSA
// signature request.
#pragma once

#include "tarn/Types.h"

// Room the caller gives in pszOutput; no capacity travels with the call.
constexpr u32 RSA_OUTPUT_CAPACITY = 256;
constexpr u32 SM2_OUTPUT_CAPACITY = 72;

constexpr u32 RSA_BLOCK_MAX = 256;       // longest PKCS #1 block: a 2048-bit modulus
constexpr u32 SM2_RAW_SIGNATURE_LEN = 64; // r || s from the device

// iPrivateKeyFlag of DoWithRSAPrivateKey: 0 signs, any other value decrypts.
constexpr int RSA_OP_SIGN = 0;

// Finds the hash of a PKCS #1 type-1 block of u4InLen bytes (the block size):
// the first of MD5, SHA-1, SHA-256, SHA-384, SHA-512 whose DigestInfo prefix
// is shorter than the data inside the block and begins it. The rest of the data
// is the digest, copied to pu1Digest (RSA_BLOCK_MAX bytes of room); its length
// is not compared with the hash's size. False for an unpadded block, an
// unknown DigestInfo, or a block longer than RSA_BLOCK_MAX.
bool GetHashInfo(const u8 *pu1In, u32 u4InLen, u32 *pu4HashId, u8 *pu1Digest, u32 *pu4DigestLen);
