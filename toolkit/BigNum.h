// Raw RSA public-key operation on the process's big-number context.
#pragma once

#include "tarn/Types.h"

constexpr u32 BIGNUM_MAX_BYTES = 512; // 4096-bit numbers

// One-time set-up of the big-number library and BigNumMutex: libgcrypt with
// secure memory disabled and its log output routed to the driver's log (level
// 2) instead of the process's standard error. Safe to call more than once and
// from several threads; later calls do nothing.
void BigNumInit();

// pu1Out = pu1In ^ e mod pu1Modulus, all u2Len bytes big-endian (pu1Out may
// equal pu1In). e is the exponent read big-endian; with more than four bytes
// only the last four count. No padding of its own. Returns 0, or
// TARN_E_INVALID_ARG for u2Len 0 or over BIGNUM_MAX_BYTES (nothing written) or
// a zero modulus (nothing written, except that an output area overlapping the
// input is cleared, so that a refused wrap never leaves the padded secret in
// it). Callers check the result: on a refusal the output is no ciphertext.
[[nodiscard]] u32 RSAPublicRaw(u16 u2Len, const u8 *pu1Modulus, const u8 *pu1Exponent, u32 u4ExpLen,
                 const u8 *pu1In, u8 *pu1Out);
