// Key material and envelopes as the authority and the driver build them for
// the token's key pair import, made with libgcrypt in the test program.
#pragma once

#include <vector>

#include "SoftTokenCryptoOracle.h"

inline Bytes DerLength(size_t uLen)
{
    if (uLen < 0x80)
        return {static_cast<u8>(uLen)};
    if (uLen < 0x100)
        return {0x81, static_cast<u8>(uLen)};
    return {0x82, static_cast<u8>(uLen >> 8), static_cast<u8>(uLen)};
}

inline Bytes DerTlv(u8 u1Tag, const Bytes &content)
{
    Bytes out(1, u1Tag);
    Bytes len = DerLength(content.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes DerInteger(gcry_mpi_t m)
{
    u8 au1Buf[600];
    size_t uLen = 0;
    gcry_mpi_print(GCRYMPI_FMT_USG, au1Buf, sizeof(au1Buf), &uLen, m);
    Bytes content;
    if (uLen == 0 || (au1Buf[0] & 0x80))
        content.push_back(0);
    content.insert(content.end(), au1Buf, au1Buf + uLen);
    return DerTlv(0x02, content);
}

inline gcry_mpi_t Param(gcry_sexp_t key, const char *pszName)
{
    gcry_sexp_t l = gcry_sexp_find_token(key, pszName, 0);
    gcry_mpi_t m = gcry_sexp_nth_mpi(l, 1, GCRYMPI_FMT_USG);
    gcry_sexp_release(l);
    return m;
}

struct RsaFixtureKey {
    Bytes der;       // RSAPrivateKey
    Bytes modulus;
    std::vector<Bytes> integers;   // the nine DER INTEGERs of der, in order
};

// The nine fields of an RSAPrivateKey as DER.
inline RsaFixtureKey RsaKeyDerFrom(gcry_mpi_t n, gcry_mpi_t e, gcry_mpi_t d, gcry_mpi_t p, gcry_mpi_t q)
{
    gcry_mpi_t dp = gcry_mpi_new(0), dq = gcry_mpi_new(0), qinv = gcry_mpi_new(0), t = gcry_mpi_new(0);
    gcry_mpi_sub_ui(t, p, 1);
    gcry_mpi_mod(dp, d, t);
    gcry_mpi_sub_ui(t, q, 1);
    gcry_mpi_mod(dq, d, t);
    gcry_mpi_invm(qinv, q, p);
    gcry_mpi_t zero = gcry_mpi_set_ui(nullptr, 0);
    Bytes body;
    RsaFixtureKey key;
    for (gcry_mpi_t m : {zero, n, e, d, p, q, dp, dq, qinv}) {
        Bytes i = DerInteger(m);
        body.insert(body.end(), i.begin(), i.end());
        key.integers.push_back(i);
    }
    key.der = DerTlv(0x30, body);
    u8 au1N[256];
    size_t uLen = 0;
    gcry_mpi_print(GCRYMPI_FMT_USG, au1N, sizeof(au1N), &uLen, n);
    key.modulus.assign(au1N, au1N + uLen);
    for (gcry_mpi_t m : {zero, dp, dq, qinv, t})
        gcry_mpi_release(m);
    return key;
}

// A fresh RSA key as DER RSAPrivateKey, with CRT values computed here.
inline RsaFixtureKey MakeRsaPrivateKeyDer(u32 u4Bits)
{
    OracleInit();
    char szSpec[80];
    snprintf(szSpec, sizeof(szSpec), "(genkey (rsa (nbits %u:%u) (rsa-use-e 5:65537)))", u4Bits >= 1000 ? 4u : 3u, u4Bits);
    gcry_sexp_t spec = nullptr, pair = nullptr;
    gcry_sexp_new(&spec, szSpec, 0, 1);
    gcry_pk_genkey(&pair, spec);
    gcry_mpi_t n = Param(pair, "n"), e = Param(pair, "e"), d = Param(pair, "d"), p = Param(pair, "p"), q = Param(pair, "q");
    RsaFixtureKey key = RsaKeyDerFrom(n, e, d, p, q);
    for (gcry_mpi_t m : {n, e, d, p, q})
        gcry_mpi_release(m);
    gcry_sexp_release(spec);
    gcry_sexp_release(pair);
    return key;
}

// An RSA key of u4Bits whose public exponent is the given big-endian number
// (odd): primes drawn until the exponent is invertible and the modulus has
// exactly u4Bits.
inline RsaFixtureKey MakeRsaKeyWithExponent(u32 u4Bits, const Bytes &exponent)
{
    OracleInit();
    gcry_mpi_t e = OracleMpi(exponent.data(), exponent.size());
    gcry_mpi_t n = gcry_mpi_new(0), d = gcry_mpi_new(0), phi = gcry_mpi_new(0), p1 = gcry_mpi_new(0),
               q1 = gcry_mpi_new(0);
    for (;;) {
        gcry_mpi_t p = nullptr, q = nullptr;
        gcry_prime_generate(&p, u4Bits / 2, 0, nullptr, nullptr, nullptr, GCRY_WEAK_RANDOM, GCRY_PRIME_FLAG_SECRET);
        gcry_prime_generate(&q, u4Bits / 2, 0, nullptr, nullptr, nullptr, GCRY_WEAK_RANDOM, GCRY_PRIME_FLAG_SECRET);
        gcry_mpi_mul(n, p, q);
        gcry_mpi_sub_ui(p1, p, 1);
        gcry_mpi_sub_ui(q1, q, 1);
        gcry_mpi_mul(phi, p1, q1);
        if (gcry_mpi_cmp(p, q) != 0 && gcry_mpi_get_nbits(n) == u4Bits && gcry_mpi_invm(d, e, phi)) {
            RsaFixtureKey key = RsaKeyDerFrom(n, e, d, p, q);
            for (gcry_mpi_t m : {p, q, n, d, phi, p1, q1, e})
                gcry_mpi_release(m);
            return key;
        }
        gcry_mpi_release(p);
        gcry_mpi_release(q);
    }
}

inline Bytes Tdea3Encrypt(const Bytes &key24, Bytes data)
{
    u8 u1Pad = static_cast<u8>(8 - data.size() % 8);
    data.insert(data.end(), u1Pad, u1Pad);
    Bytes out(data.size());
    gcry_cipher_hd_t h = nullptr;
    gcry_cipher_open(&h, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, 0);
    gcry_cipher_setkey(h, key24.data(), 24);
    gcry_cipher_encrypt(h, out.data(), out.size(), data.data(), data.size());
    gcry_cipher_close(h);
    return out;
}

// Enciphered as they stand: the data must already be whole blocks.
inline Bytes Tdea3EncryptRaw(const Bytes &key24, const Bytes &data)
{
    Bytes out(data.size());
    gcry_cipher_hd_t h = nullptr;
    gcry_cipher_open(&h, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, 0);
    gcry_cipher_setkey(h, key24.data(), 24);
    gcry_cipher_encrypt(h, out.data(), out.size(), data.data(), data.size());
    gcry_cipher_close(h);
    return out;
}

inline Bytes Concat(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

