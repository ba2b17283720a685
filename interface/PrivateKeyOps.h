// Private-key operations: the exports DoWithRSAPrivateKey and
// DoWithSM2PrivateKey4Sign (TarnVorel.h); the hash recognition of an RSA
// signature request is in interface/HashInfo.h.
#pragma once

#include "interface/HashInfo.h"
#include "tarn/Types.h"

// Room the caller gives in pszOutput; no capacity travels with the call.
constexpr u32 RSA_OUTPUT_CAPACITY = 256;
constexpr u32 SM2_OUTPUT_CAPACITY = 72;

constexpr u32 SM2_RAW_SIGNATURE_LEN = 64; // r || s from the device

// iPrivateKeyFlag of DoWithRSAPrivateKey: 0 signs, any other value decrypts.
constexpr int RSA_OP_SIGN = 0;
