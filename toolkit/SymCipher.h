// Symmetric block ciphers behind one dispatcher selected by an algorithm flag.
#pragma once

#include "tarn/Types.h"

// Algorithm flags.
constexpr u32 SYM_ALG_DES     = 1;
constexpr u32 SYM_ALG_TDEA2   = 2;    // K1 K2 K1
constexpr u32 SYM_ALG_TDEA3   = 4;    // K1 K2 K3
constexpr u32 SYM_ALG_AES128  = 8;
constexpr u32 SYM_ALG_AES192  = 16;
constexpr u32 SYM_ALG_AES256  = 32;
constexpr u32 SYM_ALG_SM4     = 1024;

// Cipher numbers (SymAlgFlag2CipherId).
constexpr u32 SYM_CIPHER_DES    = 1;
constexpr u32 SYM_CIPHER_TDEA2  = 2;
constexpr u32 SYM_CIPHER_TDEA3  = 3;
constexpr u32 SYM_CIPHER_SM4    = 4;
constexpr u32 SYM_CIPHER_AES128 = 5;
constexpr u32 SYM_CIPHER_AES192 = 6;
constexpr u32 SYM_CIPHER_AES256 = 7;

constexpr u32 SYM_MODE_ECB = 0;
constexpr u32 SYM_MODE_CBC = 1;
constexpr u32 SYM_ENCRYPT  = 0;
constexpr u32 SYM_DECRYPT  = 1;

constexpr u32 SYM_E_UNKNOWN_ALG = 0xFFFFFFFF; // the flag is not one of the table

// 0 and the cipher number of a flag, or SYM_E_UNKNOWN_ALG (output untouched).
u32 SymAlgFlag2CipherId(u32 u4AlgFlag, u32 *pu4CipherId);

// Runs the cipher of u4AlgFlag over u4InLen bytes (a non-zero multiple of its
// block size) from pu1In into pu1Out (which may equal pu1In). pu1Iv (one block,
// CBC only; null = zero block) is never written back. *pu4OutLen is set to
// u4InLen when the cipher ran and kept otherwise. Returns 0 for a known flag,
// SYM_E_UNKNOWN_ALG otherwise.
u32 SymCrypt(u32 u4AlgFlag, const u8 *pu1Key, const u8 *pu1Iv, u32 u4Mode, u32 u4Direction,
             const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen);

// SymCrypt with a null IV, ECB, encryption.
u32 SymEncryptEcb(u32 u4AlgFlag, const u8 *pu1Key, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen);
