// The hash recognition of an RSA signature request: which hash's DigestInfo a
// PKCS #1 type-1 block carries. Kept free of the platform's headers so that it
// also builds for the host's fuzz targets.
#pragma once

#include "tarn/Types.h"

constexpr u32 RSA_BLOCK_MAX = 256;       // longest PKCS #1 block: a 2048-bit modulus

// Finds the hash of a PKCS #1 type-1 block of u4InLen bytes (the block size):
// the first of MD5, SHA-1, SHA-256, SHA-384, SHA-512 whose DigestInfo prefix
// is shorter than the data inside the block and begins it. The rest of the data
// is the digest, copied to pu1Digest (RSA_BLOCK_MAX bytes of room); its length
// is not compared with the hash's size. False for an unpadded block, an
// unknown DigestInfo, or a block longer than RSA_BLOCK_MAX.
bool GetHashInfo(const u8 *pu1In, u32 u4InLen, u32 *pu4HashId, u8 *pu1Digest, u32 *pu4DigestLen);
