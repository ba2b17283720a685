// libgcrypt underneath the token's cryptography: scope guards for its
// objects and conversions between its numbers and fixed byte fields. Only
// the token's crypto sources include this header.
#pragma once

#include <gcrypt.h>

#include "softtoken/SoftTokenCrypto.h"
#include "tarn/GcryptHolders.h"

namespace softtoken {

constexpr u32 SM2_FIELD = 32;

using tarn::EcCtx;
using tarn::Mpi;
using tarn::Point;
using tarn::Sexp;
using tarn::TokenMpi;

gcry_mpi_t MpiFrom(const u8 *pu1, size_t uLen);
gcry_mpi_t MpiFrom(const Bytes &b);
// Big-endian, left-padded to u4Len bytes; false when it does not fit.
bool MpiToFixed(gcry_mpi_t m, u32 u4Len, u8 *pu1Out);
Bytes MpiToBytes(gcry_mpi_t m);
// libgcrypt's digest algorithm for a slot hash identifier; 0 for an unknown one.
int MdAlgo(u32 u4HashId);

} // namespace softtoken
