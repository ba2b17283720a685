// libgcrypt in the test program, as an oracle independent of the token's
// own code paths (the token builds its padding and SM2 by hand).
#pragma once

#include <gcrypt.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "slot/SlotRecords.h"

// Computes reference results for hashing, RSA and SM2, so that tests can compare the token's
// output with them or feed them to the token. Public keys arrive as BlkPubKey records, and
// digests, signatures and ciphertexts travel as Bytes. The functions that start an operation call
// OracleInit first; small helpers such as OracleMpi, OracleSm3 and OracleFixed32 do not, and rely
// on their caller for it. An encryption that fails gives an empty result or false, so callers must
// check before using the output.
typedef std::vector<u8> Bytes;

inline void OracleInit()
{
    // A static local of an inline function is one object for the whole program, so setup runs once
    // however many test sources include this header.
    static bool s_bDone = false;
    if (!s_bDone) {
        // gcry_check_version initialises the library and has to come before other libgcrypt calls;
        // the control call then declares the setup finished.
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        s_bDone = true;
    }
}

inline int OracleMdAlgo(u32 u4HashId)
{
    switch (u4HashId) {
    case HASH_MD5: return GCRY_MD_MD5;
    case HASH_SHA1: return GCRY_MD_SHA1;
    case HASH_SHA256: return GCRY_MD_SHA256;
    case HASH_SHA384: return GCRY_MD_SHA384;
    case HASH_SHA512: return GCRY_MD_SHA512;
    // An id that is not listed also falls to SM3, in step with the default of
    // OracleDigestInfoPrefix.
    default: return GCRY_MD_SM3;
    }
}

inline Bytes OracleDigest(u32 u4HashId, const Bytes &data)
{
    OracleInit();
    int iAlgo = OracleMdAlgo(u4HashId);
    // gcry_md_hash_buffer takes no output size, so the buffer must already have the algorithm's
    // digest length.
    Bytes out(gcry_md_get_algo_dlen(iAlgo));
    gcry_md_hash_buffer(iAlgo, out.data(), data.data(), data.size());
    return out;
}

// DigestInfo prefixes written out here once more, apart from the token's table.
inline Bytes OracleDigestInfoPrefix(u32 u4HashId)
{
    // The prefix ends where the raw digest begins; OracleExpectedSignatureBlock appends the digest
    // directly.
    switch (u4HashId) {
    case HASH_MD5: return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    case HASH_SHA1: return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case HASH_SHA256: return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case HASH_SHA384: return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case HASH_SHA512: return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    default: return {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    }
}

// Reads big-endian unsigned bytes into a new number, which the caller must release.
inline gcry_mpi_t OracleMpi(const u8 *pu1, size_t uLen)
{
    gcry_mpi_t m = nullptr;
    gcry_mpi_scan(&m, GCRYMPI_FMT_USG, pu1, uLen, nullptr);
    return m;
}

// s^e mod n, left-padded to the modulus length.
inline Bytes OracleRsaPublic(const BlkPubKey &pub, const Bytes &sig)
{
    OracleInit();
    gcry_mpi_t n = OracleMpi(pub.m_rsa.m_au1Mod, pub.m_u4ModLen);
    gcry_mpi_t e = OracleMpi(pub.m_rsa.m_au1Exp, pub.m_rsa.m_u4ExpLen);
    gcry_mpi_t s = OracleMpi(sig.data(), sig.size());
    gcry_mpi_t m = gcry_mpi_new(0);
    gcry_mpi_powm(m, s, e, n);
    Bytes buf(pub.m_u4ModLen + 8);
    size_t uLen = 0;
    gcry_mpi_print(GCRYMPI_FMT_USG, buf.data(), buf.size(), &uLen, m);
    Bytes out(pub.m_u4ModLen, 0);
    // Printing drops leading zero bytes, so the value is copied to the right end. A signature
    // block starts with 00 01: with a 256-byte modulus it prints as 255 bytes, goes in at offset
    // 1, and out[0] stays zero.
    if (uLen <= out.size())
        std::memcpy(out.data() + out.size() - uLen, buf.data(), uLen);
    gcry_mpi_release(n);
    gcry_mpi_release(e);
    gcry_mpi_release(s);
    gcry_mpi_release(m);
    return out;
}

// Builds the PKCS #1 v1.5 block 00 01 FF..FF 00 T for a k-byte modulus, to compare with what
// OracleRsaPublic recovers from a signature. For SHA-256 and k = 256, T is 19 + 32 = 51 bytes: the
// separator lands at 256 - 51 - 1 = 204, T starts at 205, and bytes 2 to 203 stay FF. k must be at
// least the size of T plus 3, or the separator would hit the two header bytes or fall outside the
// block.
inline Bytes OracleExpectedSignatureBlock(u32 u4HashId, const Bytes &digest, u32 k)
{
    Bytes t = OracleDigestInfoPrefix(u4HashId);
    t.insert(t.end(), digest.begin(), digest.end());
    Bytes block(k, 0xFF);
    block[0] = 0;
    block[1] = 1;
    block[k - t.size() - 1] = 0;
    std::memcpy(block.data() + k - t.size(), t.data(), t.size());
    return block;
}

// libgcrypt's own PKCS #1 v1.5 verification (SHA family).
inline bool OracleRsaVerifyPk(const BlkPubKey &pub, const char *pszHash, const Bytes &digest, const Bytes &sig)
{
    OracleInit();
    gcry_sexp_t key = nullptr, data = nullptr, s = nullptr;
    // Each %b consumes an int length followed by a pointer from the variable arguments, so the
    // lengths must be cast to int; a size_t there could have the wrong width.
    gcry_sexp_build(&key, nullptr, "(public-key (rsa (n %b) (e %b)))", (int)pub.m_u4ModLen, pub.m_rsa.m_au1Mod,
                    (int)pub.m_rsa.m_u4ExpLen, pub.m_rsa.m_au1Exp);
    gcry_sexp_build(&data, nullptr, "(data (flags pkcs1) (hash %s %b))", pszHash, (int)digest.size(), digest.data());
    gcry_sexp_build(&s, nullptr, "(sig-val (rsa (s %b)))", (int)sig.size(), sig.data());
    // Zero means a valid signature. An error of another kind, such as a malformed expression, also
    // ends as false.
    bool bOk = gcry_pk_verify(s, data, key) == 0;
    gcry_sexp_release(key);
    gcry_sexp_release(data);
    gcry_sexp_release(s);
    return bOk;
}

// libgcrypt's PKCS #1 v1.5 encryption under an exported key.
inline Bytes OracleRsaEncrypt(const BlkPubKey &pub, const Bytes &plain)
{
    OracleInit();
    gcry_sexp_t key = nullptr, data = nullptr, res = nullptr;
    gcry_sexp_build(&key, nullptr, "(public-key (rsa (n %b) (e %b)))", (int)pub.m_u4ModLen, pub.m_rsa.m_au1Mod,
                    (int)pub.m_rsa.m_u4ExpLen, pub.m_rsa.m_au1Exp);
    gcry_sexp_build(&data, nullptr, "(data (flags pkcs1) (value %b))", (int)plain.size(), plain.data());
    Bytes out;
    // On failure out stays empty, which is how the caller learns of it.
    if (gcry_pk_encrypt(&res, data, key) == 0) {
        gcry_sexp_t a = gcry_sexp_find_token(res, "a", 0);
        gcry_mpi_t m = gcry_sexp_nth_mpi(a, 1, GCRYMPI_FMT_USG);
        Bytes buf(pub.m_u4ModLen + 8);
        size_t uLen = 0;
        gcry_mpi_print(GCRYMPI_FMT_USG, buf.data(), buf.size(), &uLen, m);
        // A PKCS #1 ciphertext is as long as the modulus, but the printed number loses leading
        // zero bytes, so they are put back on the left.
        out.assign(pub.m_u4ModLen, 0);
        std::memcpy(out.data() + out.size() - uLen, buf.data(), uLen);
        gcry_mpi_release(m);
        gcry_sexp_release(a);
    }
    gcry_sexp_release(key);
    gcry_sexp_release(data);
    gcry_sexp_release(res);
    return out;
}

// Gives the uncompressed form 04 || X || Y, 65 bytes, which the curve expressions below take as q.
inline Bytes OraclePoint(const BlkPubKey &pub)
{
    Bytes q(1, 0x04);
    q.insert(q.end(), pub.m_sm2.m_au1X, pub.m_sm2.m_au1X + 32);
    q.insert(q.end(), pub.m_sm2.m_au1Y, pub.m_sm2.m_au1Y + 32);
    return q;
}

// Copies the value that follows the name pszName in an expression, or gives an empty result when
// the name is not found.
inline Bytes OracleSexpBytes(gcry_sexp_t s, const char *pszName)
{
    gcry_sexp_t l = gcry_sexp_find_token(s, pszName, 0);
    size_t uLen = 0;
    const char *p = l ? gcry_sexp_nth_data(l, 1, &uLen) : nullptr;
    Bytes out;
    // p points into l, so the bytes must be copied before l is released.
    if (p != nullptr)
        out.assign(reinterpret_cast<const u8 *>(p), reinterpret_cast<const u8 *>(p) + uLen);
    gcry_sexp_release(l);
    return out;
}

// libgcrypt's SM2 verification of r||s over the digest as given.
inline bool OracleSm2Verify(const BlkPubKey &pub, const Bytes &digest, const Bytes &sig)
{
    OracleInit();
    Bytes q = OraclePoint(pub);
    gcry_sexp_t key = nullptr, data = nullptr, s = nullptr;
    gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve sm2p256v1) (q %b)))", (int)q.size(), q.data());
    gcry_sexp_build(&data, nullptr, "(data (flags sm2) (hash sm3 %b))", (int)digest.size(), digest.data());
    // r is read from the first 32 bytes and s from the next 32, so sig must hold at least 64
    // bytes.
    gcry_sexp_build(&s, nullptr, "(sig-val (sm2 (r %b) (s %b)))", 32, sig.data(), 32, sig.data() + 32);
    bool bOk = gcry_pk_verify(s, data, key) == 0;
    gcry_sexp_release(key);
    gcry_sexp_release(data);
    gcry_sexp_release(s);
    return bOk;
}

// libgcrypt's SM2 encryption, laid out as C1 (x||y) C3 C2 or C1 C2 C3.
// libgcrypt 1.10 hashes x2 and y2 into C3 without their leading zero bytes,
// so about one ciphertext in 128 differs from GB/T 32918 (the token follows
// the standard). Callers that need a ciphertext the token must accept use
// OracleSm2Tries fresh ones; a token that fails them all is wrong.
constexpr int OracleSm2Tries = 4;
inline Bytes OracleSm2Encrypt(const BlkPubKey &pub, const Bytes &plain, bool bC1C3C2)
{
    OracleInit();
    Bytes q = OraclePoint(pub);
    gcry_sexp_t key = nullptr, data = nullptr, res = nullptr;
    gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve sm2p256v1) (q %b)))", (int)q.size(), q.data());
    gcry_sexp_build(&data, nullptr, "(data (flags sm2) (value %b))", (int)plain.size(), plain.data());
    Bytes out;
    if (gcry_pk_encrypt(&res, data, key) == 0) {
        Bytes a = OracleSexpBytes(res, "a");
        Bytes b = OracleSexpBytes(res, "b");
        Bytes c = OracleSexpBytes(res, "c");
        // The point must be 04 || x || y and the hash 32 bytes; with other sizes the result stays
        // empty.
        if (a.size() == 65 && b.size() == 32) {
            // Skipping the leading 04 leaves 64 bytes of C1. A 16-byte plaintext then gives 64 +
            // 32 + 16 = 112 bytes in either order.
            out.assign(a.begin() + 1, a.end());
            if (bC1C3C2) {
                out.insert(out.end(), b.begin(), b.end());
                out.insert(out.end(), c.begin(), c.end());
            } else {
                out.insert(out.end(), c.begin(), c.end());
                out.insert(out.end(), b.begin(), b.end());
            }
        }
    }
    gcry_sexp_release(key);
    gcry_sexp_release(data);
    gcry_sexp_release(res);
    return out;
}

// SM2 encryption written out here from GB/T 32918.4, apart from libgcrypt's
// own (which strips leading zeros of x2 and y2) and from the token's. With
// u4Coord 0 or 1, k is drawn until x2 or y2 of k*P starts with a zero byte
// (OracleSm2AnyCoord: any k). Gives the standard form (x2 and y2 at 32
// bytes in the KDF and in C3) and the form that strips their leading zeros,
// both as C1 C2 C3.
constexpr u32 OracleSm2AnyCoord = 0xFFFFFFFF;
// Both forms come from the same k and share C1. They are equal unless x2 or y2 starts with a zero
// byte.
struct OracleSm2Cipher {
    Bytes standard;
    Bytes stripped;
};

inline Bytes OracleSm3(const Bytes &data)
{
    Bytes out(32);
    gcry_md_hash_buffer(GCRY_MD_SM3, out.data(), data.data(), data.size());
    return out;
}

// Writes a number as 32 big-endian bytes, padded with zeros on the left, so a coordinate that
// prints as 31 bytes goes in at offset 1. A value above 32 bytes would give all zeros, but
// coordinates on this 256-bit curve fit.
inline Bytes OracleFixed32(gcry_mpi_t m)
{
    u8 au1Buf[64];
    size_t uLen = 0;
    gcry_mpi_print(GCRYMPI_FMT_USG, au1Buf, sizeof(au1Buf), &uLen, m);
    Bytes out(32, 0);
    if (uLen <= 32)
        std::memcpy(out.data() + 32 - uLen, au1Buf, uLen);
    return out;
}

// Input made up of zeros alone gives an empty result.
inline Bytes OracleStripZeros(const Bytes &b)
{
    size_t i = 0;
    while (i < b.size() && b[i] == 0)
        ++i;
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
}

// Assembles C1 C2 C3 from the shared point. The widths of x2 and y2 are taken as passed, so the
// caller picks the standard or the stripped form.
inline Bytes OracleSm2CipherFrom(const Bytes &c1, const Bytes &x2, const Bytes &y2, const Bytes &plain)
{
    Bytes z = x2;
    z.insert(z.end(), y2.begin(), y2.end());
    Bytes t;
    // The key stream is SM3(x2 || y2 || counter) for counters from 1, until it covers the
    // plaintext. 40 bytes need two blocks, and 24 of the 64 stream bytes go unused. An empty
    // plaintext needs none.
    for (u32 u4Ct = 1; t.size() < plain.size(); ++u4Ct) {
        Bytes in = z;
        // The counter goes in as four bytes, highest first: 1 becomes 00 00 00 01.
        for (int i = 3; i >= 0; --i)
            in.push_back(static_cast<u8>(u4Ct >> (8 * i)));
        Bytes block = OracleSm3(in);
        t.insert(t.end(), block.begin(), block.end());
    }
    Bytes out = c1;
    for (size_t i = 0; i < plain.size(); ++i)
        out.push_back(plain[i] ^ t[i]);
    // C3 hashes the plaintext between the two coordinates, not after them as the key stream does
    // with its counter.
    Bytes h = x2;
    h.insert(h.end(), plain.begin(), plain.end());
    h.insert(h.end(), y2.begin(), y2.end());
    Bytes c3 = OracleSm3(h);
    out.insert(out.end(), c3.begin(), c3.end());
    return out;
}

// Returns false, leaving pOut untouched, when the curve is not available or no fitting k turns up
// within the tries.
inline bool OracleSm2EncryptStandard(const BlkPubKey &pub, const Bytes &plain, u32 u4Coord, OracleSm2Cipher *pOut)
{
    OracleInit();
    gcry_ctx_t ctx = nullptr;
    if (gcry_mpi_ec_new(&ctx, nullptr, "sm2p256v1") != 0)
        return false;
    // The last argument asks for copies, so n and g belong to this function and are released at
    // the end.
    gcry_mpi_t n = gcry_mpi_ec_get_mpi("n", ctx, 1);
    gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ctx, 1);
    gcry_mpi_t px = OracleMpi(pub.m_sm2.m_au1X, 32), py = OracleMpi(pub.m_sm2.m_au1Y, 32);
    gcry_mpi_t one = gcry_mpi_set_ui(nullptr, 1);
    // With z = 1 the projective point equals the affine key point. gcry_mpi_point_set copies its
    // inputs, so px, py and one still need releasing.
    gcry_mpi_point_t p = gcry_mpi_point_set(nullptr, px, py, one);
    gcry_mpi_t k = gcry_mpi_new(0), x = gcry_mpi_new(0), y = gcry_mpi_new(0);
    gcry_mpi_point_t q = gcry_mpi_point_new(0);
    bool bFound = false;
    // A given coordinate starts with a zero byte about once in 256 draws, so 8192 tries are 32
    // times the expected number and running out is very unlikely. With OracleSm2AnyCoord the first
    // usable k ends the loop.
    for (int iTry = 0; iTry < 8192 && !bFound; ++iTry) {
        gcry_mpi_randomize(k, 256, GCRY_STRONG_RANDOM);
        gcry_mpi_mod(k, k, n);
        // k must lie in 1 to n - 1; zero would give the point at infinity, which has no affine
        // coordinates.
        if (gcry_mpi_cmp_ui(k, 0) == 0)
            continue;
        gcry_mpi_ec_mul(q, k, p, ctx);
        if (gcry_mpi_ec_get_affine(x, y, q, ctx) != 0)
            continue;
        Bytes x2 = OracleFixed32(x), y2 = OracleFixed32(y);
        if ((u4Coord == 0 && x2[0] != 0) || (u4Coord == 1 && y2[0] != 0))
            continue;
        // C1 = k*G is computed once k is accepted, which saves a multiplication for each rejected
        // draw. It reuses q, x and y, so x2 and y2 had to be copied out before.
        gcry_mpi_ec_mul(q, k, g, ctx);
        gcry_mpi_ec_get_affine(x, y, q, ctx);
        Bytes c1 = OracleFixed32(x), y1 = OracleFixed32(y);
        c1.insert(c1.end(), y1.begin(), y1.end());
        pOut->standard = OracleSm2CipherFrom(c1, x2, y2, plain);
        pOut->stripped = OracleSm2CipherFrom(c1, OracleStripZeros(x2), OracleStripZeros(y2), plain);
        bFound = true;
    }
    // Reached with or without a fitting k, so both outcomes release the same objects.
    for (gcry_mpi_t m : {n, px, py, one, k, x, y})
        gcry_mpi_release(m);
    gcry_mpi_point_release(g);
    gcry_mpi_point_release(p);
    gcry_mpi_point_release(q);
    gcry_ctx_release(ctx);
    return bFound;
}
