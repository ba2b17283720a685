// Encryption certificate and key pair import (the export
// ImportEncryptCertAndPrivateKey, TarnVorel.h): the authority's key material
// brought into the slot library's key-pair envelope, imported as the
// container's exchange key pair, and the certificate stored with it.
#pragma once

#include "tarn/Types.h"

// Work areas of one import; their sizes are the limits of the call.
constexpr u32 SESSION_KEY_LEN = 24;             // three-key TDEA
constexpr u32 PADDED_KEY_CAPACITY = 2048;       // RSA-1024 key material after PKCS #5 padding
constexpr u32 RSA1024_MATERIAL_MAX = PADDED_KEY_CAPACITY - 1; // padding adds 1 to 8 bytes
constexpr u32 FIRST_BLOCK_MAX = 256;            // content of the authority's fourth element
constexpr u32 SECOND_BLOCK_MAX = 2048;          // content of its fifth element, or of the SM2 element
constexpr u32 SM2_CIPHER_MIN = 96;              // C1 (64 bytes x || y) and C3 (32)
constexpr u32 SM2_C1_LEN = 64;
constexpr u32 SM2_C3_LEN = 32;
constexpr u32 ENVELOPE_INNER_ELEMENTS = 5;      // version, symmetric and key algorithm, wrapped key, enciphered key
constexpr u32 SESSION_WRAP_BLOCK = 128;         // type-2 block around the session key (1024-bit modulus)

// Where a DER element's content lies inside key material.
struct DerContent {
    const u8 *pu1Data = nullptr;
    u32 u4Len = 0;
};

// The contents that the envelope carries, found in u4Len bytes of key material
// (nothing at or past pu1In + u4Len is read):
// - u4ModBits 2048: one element whose content holds at least five elements;
//   *pFirst and *pSecond get the fourth's and fifth's contents;
// - any other length (SM2): one element; *pSecond gets its content, which is
//   an SM2 ciphertext of at least SM2_CIPHER_MIN bytes (*pFirst untouched).
// TARN_ERROR_KEY_MATERIAL for a size that is 0 or points past the material or
// past its outer element, the indefinite length form, too few elements or an
// SM2 block shorter than SM2_CIPHER_MIN; TARN_ERROR_TOO_LONG for a content
// larger than its block (FIRST_BLOCK_MAX, SECOND_BLOCK_MAX). 0 otherwise.
u32 LocateEnvelopeContents(const u8 *pu1In, u32 u4Len, u32 u4ModBits, DerContent *pFirst, DerContent *pSecond);

// The SM2 ciphertext of u4Len bytes (at least SM2_CIPHER_MIN) in the other
// order: C1 C2 C3 read and written as C1 C3 C2 (bToC1C3C2), or the reverse.
// pu1Out holds u4Len bytes and does not overlap pu1In.
void ReorderSm2Cipher(const u8 *pu1In, u32 u4Len, bool bToC1C3C2, u8 *pu1Out);
