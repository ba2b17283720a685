// Raw RSA public-key operation on the process's big-number context.
#pragma once

#include "tarn/Types.h"

constexpr u32 BIGNUM_MAX_BYTES = 512; // 4096-bit numbers

// One-time set-up of the big-number library and BigNumMutex. Safe to call more
// than once and from several threads; later calls do nothing.
void BigNumInit();

// pu1Out = pu1In ^ e mod pu1Modulus, all u2Len bytes big-endian (pu1Out may
// equal pu1In). e is the exponent read big-endian; with more than four bytes
// only the last four count. No padding of its own. Returns 0; TARN_E_INVALID_ARG,
// writing nothing, for u2Len 0 or over BIGNUM_MAX_BYTES, or a zero modulus.
u32 RSAPublicRaw(u16 u2Len, const u8 *pu1Modulus, const u8 *pu1Exponent, u32 u4ExpLen,
                 const u8 *pu1In, u8 *pu1Out);
