// Scope guards for libgcrypt's objects, shared by the software token and the
// test authority, so that every early return releases what was made; and the
// one lookup into libgcrypt's results that both make.
#pragma once

#include <gcrypt.h>

namespace tarn {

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
    Sexp() = default;
    ~Sexp() { gcry_sexp_release(s); }
    Sexp(const Sexp &) = delete;
    Sexp &operator=(const Sexp &) = delete;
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
    EcCtx() = default;
    ~EcCtx() { gcry_ctx_release(c); }
    EcCtx(const EcCtx &) = delete;
    EcCtx &operator=(const EcCtx &) = delete;
};

// The value of the named parameter anywhere inside a result (a new number
// the caller releases), or null.
inline gcry_mpi_t TokenMpi(gcry_sexp_t s, const char *pszName)
{
    gcry_sexp_t l = gcry_sexp_find_token(s, pszName, 0);
    if (l == nullptr)
        return nullptr;
    gcry_mpi_t m = gcry_sexp_nth_mpi(l, 1, GCRYMPI_FMT_USG);
    gcry_sexp_release(l);
    return m;
}

} // namespace tarn
