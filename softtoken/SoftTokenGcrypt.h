// libgcrypt underneath the token's cryptography: scope guards for its
// objects and conversions between its numbers and fixed byte fields. Only
// the token's crypto sources include this header.
#pragma once

#include <gcrypt.h>

#include "softtoken/SoftTokenCrypto.h"

namespace softtoken {

constexpr u32 SM2_FIELD = 32;

struct Mpi {
    gcry_mpi_t m = nullptr;
    Mpi() : m(gcry_mpi_new(0)) {}
    explicit Mpi(gcry_mpi_t v) : m(v) {}
    ~Mpi() { gcry_mpi_release(m); }
    Mpi(const Mpi &) = delete;
    Mpi &operator=(const Mpi &) = delete;
};

struct Sexp {
    gcry_sexp_t s = nullptr;
    ~Sexp() { gcry_sexp_release(s); }
};

struct Point {
    gcry_mpi_point_t p;
    Point() : p(gcry_mpi_point_new(0)) {}
    explicit Point(gcry_mpi_point_t v) : p(v) {}
    ~Point() { gcry_mpi_point_release(p); }
    Point(const Point &) = delete;
    Point &operator=(const Point &) = delete;
};

struct EcCtx {
    gcry_ctx_t c = nullptr;
    ~EcCtx() { gcry_ctx_release(c); }
};

gcry_mpi_t MpiFrom(const u8 *pu1, size_t uLen);
gcry_mpi_t MpiFrom(const Bytes &b);
// Big-endian, left-padded to u4Len bytes; false when it does not fit.
bool MpiToFixed(gcry_mpi_t m, u32 u4Len, u8 *pu1Out);
Bytes MpiToBytes(gcry_mpi_t m);
// The value of the named parameter anywhere inside a result.
gcry_mpi_t TokenMpi(gcry_sexp_t s, const char *pszName);
// libgcrypt's digest algorithm for a slot hash identifier; 0 for an unknown one.
int MdAlgo(u32 u4HashId);

} // namespace softtoken
