// What the software token reads of the envelopes and ciphertexts a caller
// hands it: the blocks and layouts around the key material, before and after
// libgcrypt's work. Plain routines over bytes, free of the platform's and
// libgcrypt's headers, so that they also build for the host's fuzz targets.
#pragma once

#include <cstddef>
#include <vector>

#include "tarn/Types.h"

namespace softtoken {

typedef std::vector<u8> Bytes;

constexpr u32 SM2_C1_BYTES = 64;   // x || y
constexpr u32 SM2_C3_BYTES = 32;   // the SM3 check value

// The message of a PKCS #1 v1.5 encryption block: 0x00 0x02, at least eight
// non-zero filler bytes, 0x00, and a message of at least one byte. False
// (*pPlain untouched) for any other block.
bool RemovePkcs1Type2(const Bytes &block, Bytes *pPlain);

// Where C1, C3 and C2 lie in an SM2 ciphertext of uLen bytes, in the order
// C1 C3 C2 (bC1C3C2) or C1 C2 C3. False for a ciphertext without a C2 byte.
struct Sm2CipherParts {
    const u8 *pu1C1 = nullptr;
    const u8 *pu1C3 = nullptr;
    const u8 *pu1C2 = nullptr;
    u32 u4C2Len = 0;
};
bool SplitSm2Cipher(const u8 *pu1Cipher, size_t uLen, bool bC1C3C2, Sm2CipherParts *pParts);

// One DER element at *puPos inside der[0, uEnd) (uEnd <= der.size()):
// definite lengths of up to four octets. True with its tag, where its
// content starts and its length, *puPos then past it; false (outputs
// untouched) when the element does not lie whole inside.
bool DerNext(const Bytes &der, size_t *puPos, size_t uEnd, u8 *pu1Tag, size_t *puContent, size_t *puLen);

// A DER RSAPrivateKey (PKCS #1) that fills der exactly: version 0, then n,
// e, d, p, q, dp, dq and qinv, each a non-negative INTEGER, into aFields[0..8]
// without their leading zero octets (one kept for a zero). False for any
// other input; aFields may then hold some fields read before the fault.
bool ParseRsaPrivateKey(const Bytes &der, Bytes aFields[9]);

// Strips PKCS #7 padding for the import's 8-byte cipher blocks: 1 to 8
// octets, each holding their count. False (*pData untouched) otherwise.
constexpr u32 PKCS7_TDEA_BLOCK = 8;
bool RemovePkcs7(Bytes *pData);

} // namespace softtoken
