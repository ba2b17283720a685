/*
 * Converts between byte vectors and libgcrypt integers, points and S-expressions, and builds RSA,
 * SM2, digest and TDEA operations on top. The operations that use libgcrypt pass through
 * CryptoReady first, since the library must be initialised before other calls. RSA goes through
 * libgcrypt's public-key functions, while SM2 is computed step by step on the curve, with a fresh
 * random scalar for each attempt. Integers leave as big-endian bytes, padded to a fixed width
 * where a format demands it. Failure is reported as false or as an empty vector, and secret
 * intermediates are overwritten through WipeBytes.
 */
#include "authority/AuthorityCrypto.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <gcrypt.h>

#include "tarn/GcryptHolders.h"

namespace authority {

namespace {

using tarn::EcCtx;
using tarn::Mpi;
using tarn::Point;
using tarn::Sexp;
using tarn::TokenMpi;

// Hashed into Z by Sm2SignWithId, so a verifier must assume the same 16 characters. The array also
// holds a terminating NUL, which is why its uses subtract 1 from sizeof.
const char SM2_ID[] = "1234567812345678";

// Gives the caller a new integer to release. Empty or unreadable input becomes zero rather than
// null, so callers that must refuse an empty field have to test the bytes themselves.
gcry_mpi_t MpiFrom(const Bytes &v)
{
    gcry_mpi_t m = nullptr;
    if (v.empty() || gcry_mpi_scan(&m, GCRYMPI_FMT_USG, v.data(), v.size(), nullptr) != 0) {
        gcry_mpi_release(m);
        m = gcry_mpi_new(0);
    }
    return m;
}

Bytes MpiBytes(gcry_mpi_t m)
{
    // Zero is returned as one 0x00 byte, which leaves the empty vector to mean failure alone.
    if (gcry_mpi_cmp_ui(m, 0) == 0)
        return Bytes{0x00};
    size_t uLen = 0;
    // A null buffer makes this call report only the length needed; the second call writes the
    // bytes.
    if (gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &uLen, m) != 0)
        return Bytes();
    Bytes v(uLen);
    if (gcry_mpi_print(GCRYMPI_FMT_USG, v.data(), v.size(), &uLen, m) != 0)
        return Bytes();
    v.resize(uLen);
    return v;
}

// Big-endian, left-padded to u4Len bytes; empty when the value is longer.
Bytes MpiFixed(gcry_mpi_t m, u32 u4Len)
{
    Bytes v = MpiBytes(m);
    if (v.empty())
        return v;
    // The size test below must see the value's true length, so leading zeros go first; the last
    // byte stays even when it is zero.
    while (v.size() > 1 && v[0] == 0)
        v.erase(v.begin());
    // Tested before the insert because the unsigned difference would wrap to a huge count. With
    // u4Len 32, a 31-byte value gains one zero byte and a 33-byte value is refused.
    if (v.size() > u4Len)
        return Bytes();
    v.insert(v.begin(), u4Len - v.size(), 0x00);
    return v;
}

bool Sm2Ctx(EcCtx *pCtx)
{
    return gcry_mpi_ec_new(&pCtx->c, nullptr, "sm2p256v1") == 0;
}

// Random scalar in [1, n - 2]: 1 + d must be invertible for signing.
gcry_mpi_t RandomScalar(gcry_mpi_t n)
{
    gcry_mpi_t k = gcry_mpi_new(0);
    Mpi nm2;
    // Reducing modulo n - 2 gives 0 to n - 3, and adding 1 shifts that to 1 to n - 2. For n = 11
    // the results are 1 to 9, so 1 + d is at most 10 and never 0 modulo n.
    gcry_mpi_sub_ui(nm2.m, n, 2);
    Mpi wide;
    // 384 bits are drawn for a 256-bit order, so the reduction favours small results only by a
    // negligible amount.
    gcry_mpi_randomize(wide.m, 384, GCRY_STRONG_RANDOM);
    gcry_mpi_mod(k, wide.m, nm2.m);
    gcry_mpi_add_ui(k, k, 1);
    return k;
}

// Turns a projective point into two 32-byte coordinates. The point at infinity has no affine form
// and gives false.
bool Affine(gcry_mpi_point_t p, EcCtx &ctx, Bytes *pvX, Bytes *pvY)
{
    Mpi x, y;
    if (gcry_mpi_ec_get_affine(x.m, y.m, p, ctx.c) != 0)
        return false;
    *pvX = MpiFixed(x.m, SM2_COORD_LEN);
    *pvY = MpiFixed(y.m, SM2_COORD_LEN);
    return pvX->size() == SM2_COORD_LEN && pvY->size() == SM2_COORD_LEN;
}

// Builds a new point, owned by the caller, from affine coordinates by setting z to 1. Nothing here
// tests that it lies on the curve; Sm2EncryptPoint does that after the call.
gcry_mpi_point_t PointFrom(const Bytes &vX, const Bytes &vY)
{
    Mpi x(MpiFrom(vX)), y(MpiFrom(vY)), one;
    gcry_mpi_set_ui(one.m, 1);
    return gcry_mpi_point_set(nullptr, x.m, y.m, one.m);
}

// Feeds the parts to one hash in the order given, so the result equals the digest of their
// concatenation without building it in memory. Empty when the algorithm cannot be opened.
Bytes Digest(int iAlgo, std::initializer_list<const Bytes *> parts)
{
    gcry_md_hd_t h = nullptr;
    if (gcry_md_open(&h, iAlgo, 0) != 0)
        return Bytes();
    for (const Bytes *p : parts)
        gcry_md_write(h, p->data(), p->size());
    const u8 *pu1 = gcry_md_read(h, iAlgo);
    // The digest buffer belongs to the handle, so it is copied out before the close.
    Bytes v(pu1, pu1 + gcry_md_get_algo_dlen(iAlgo));
    gcry_md_close(h);
    return v;
}

// KDF of GB/T 32918.4 with SM3 over x2 || y2; false when the stream is all zero.
bool Sm2Kdf(const Bytes &vZ, size_t uLen, Bytes *pvOut)
{
    pvOut->assign(uLen, 0);
    bool bNonZero = false;
    // The counter starts at 1 and is appended as four big-endian bytes. For uLen 40, block 1
    // supplies 32 bytes and block 2 its first 8.
    for (u32 u4Ct = 1, u4Done = 0; u4Done < uLen; ++u4Ct) {
        Bytes vCt{static_cast<u8>(u4Ct >> 24), static_cast<u8>(u4Ct >> 16), static_cast<u8>(u4Ct >> 8),
                  static_cast<u8>(u4Ct)};
        Bytes vBlock = Digest(GCRY_MD_SM3, {&vZ, &vCt});
        // An empty digest means the hash failed; the copy below would read past its end.
        if (vBlock.size() != 32)
            return false;
        size_t uTake = std::min<size_t>(32, uLen - u4Done);
        for (size_t i = 0; i < uTake; ++i) {
            (*pvOut)[u4Done + i] = vBlock[i];
            bNonZero = bNonZero || vBlock[i] != 0;
        }
        u4Done += static_cast<u32>(uTake);
        WipeBytes(&vBlock);
    }
    // An all-zero stream would leave the plaintext unchanged under XOR. For a one-byte plaintext
    // that happens about once in 256 tries, so callers must expect false and retry with a new
    // scalar.
    return bNonZero;
}

} // namespace

// Writes through a volatile pointer so that the compiler keeps stores to memory that is about to
// be freed. The vector is empty afterwards, so its size must be read before the call.
void WipeBytes(Bytes *pv)
{
    volatile u8 *pu1 = pv->data();
    for (size_t i = 0; i < pv->size(); ++i)
        pu1[i] = 0;
    pv->clear();
}

RsaFields::~RsaFields()
{
    for (Bytes *pField : {&n, &e, &d, &p, &q, &dp, &dq, &qInv})
        WipeBytes(pField);
}

// Only the scalar is secret; x and y form the public point.
Sm2Fields::~Sm2Fields()
{
    WipeBytes(&d);
}

// The first caller runs the initialisation while concurrent callers wait for it. A failure is
// remembered, so later calls return false without trying again.
bool CryptoReady()
{
    static std::once_flag s_once;
    static bool s_bReady = false;
    std::call_once(s_once, [] {
        // When the host process has already initialised libgcrypt, its settings are left alone.
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            // Must precede other libgcrypt use; null means that the loaded library is older than
            // the header compiled against.
            if (gcry_check_version(GCRYPT_VERSION) == nullptr)
                return;
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        s_bReady = true;
    });
    return s_bReady;
}

bool RsaGenerate(u32 u4Bits, RsaFields *pKey)
{
    if (!CryptoReady() || (u4Bits != 1024 && u4Bits != 2048))
        return false;
    char szSpec[80];
    // The numbers before the colons are byte lengths: 1024 and 2048 both have four digits, 65537
    // has five. Another key size would need its own prefix.
    std::snprintf(szSpec, sizeof(szSpec), "(genkey (rsa (nbits 4:%u) (rsa-use-e 5:65537)))", u4Bits);
    Sexp spec, pair;
    if (gcry_sexp_new(&spec.s, szSpec, 0, 1) != 0 || gcry_pk_genkey(&pair.s, spec.s) != 0)
        return false;
    Mpi n(TokenMpi(pair.s, "n")), e(TokenMpi(pair.s, "e")), d(TokenMpi(pair.s, "d")), p(TokenMpi(pair.s, "p")),
        q(TokenMpi(pair.s, "q"));
    if (n.m == nullptr || e.m == nullptr || d.m == nullptr || p.m == nullptr || q.m == nullptr)
        return false;
    // PKCS #1 names the larger prime p, so that qInv = q^-1 mod p is the CRT coefficient.
    if (gcry_mpi_cmp(p.m, q.m) < 0)
        gcry_mpi_swap(p.m, q.m);
    // Computed after the swap, because dp, dq and qInv depend on which prime is called p.
    Mpi pm1, qm1, dp, dq, qinv;
    gcry_mpi_sub_ui(pm1.m, p.m, 1);
    gcry_mpi_sub_ui(qm1.m, q.m, 1);
    gcry_mpi_mod(dp.m, d.m, pm1.m);
    gcry_mpi_mod(dq.m, d.m, qm1.m);
    if (!gcry_mpi_invm(qinv.m, q.m, p.m))
        return false;
    pKey->n = MpiBytes(n.m);
    pKey->e = MpiBytes(e.m);
    pKey->d = MpiBytes(d.m);
    pKey->p = MpiBytes(p.m);
    pKey->q = MpiBytes(q.m);
    pKey->dp = MpiBytes(dp.m);
    pKey->dq = MpiBytes(dq.m);
    pKey->qInv = MpiBytes(qinv.m);
    // Confirms a modulus of full length, 256 bytes for 2048 bits. The fields are already filled at
    // this point, so the caller must go by the result.
    return pKey->n.size() * 8 == u4Bits;
}

bool RsaSignSha256(const RsaFields &key, const Bytes &vMessage, Bytes *pvSig)
{
    if (!CryptoReady())
        return false;
    Bytes vHash = Digest(GCRY_MD_SHA256, {&vMessage});
    // libgcrypt's u is p^-1 mod q with its p < q: give it the primes in that order.
    Mpi n(MpiFrom(key.n)), e(MpiFrom(key.e)), d(MpiFrom(key.d)), p(MpiFrom(key.q)), q(MpiFrom(key.p)), u;
    // u is recomputed for the exchanged primes, because key.qInv belongs to the order in which the
    // key is stored.
    if (!gcry_mpi_invm(u.m, p.m, q.m))
        return false;
    Sexp priv, data, sig;
    // In these templates %m takes an integer, while %b takes an int length followed by a pointer,
    // hence the casts.
    if (gcry_sexp_build(&priv.s, nullptr, "(private-key (rsa (n %m) (e %m) (d %m) (p %m) (q %m) (u %m)))", n.m, e.m,
                        d.m, p.m, q.m, u.m) != 0
        || gcry_sexp_build(&data.s, nullptr, "(data (flags pkcs1) (hash sha256 %b))", static_cast<int>(vHash.size()),
                           vHash.data()) != 0
        || gcry_pk_sign(&sig.s, data.s, priv.s) != 0)
        return false;
    Mpi s(TokenMpi(sig.s, "s"));
    if (s.m == nullptr)
        return false;
    *pvSig = MpiFixed(s.m, static_cast<u32>(key.n.size()));
    // The signature is a number that can have leading zeros: one of 255 bytes under a 2048-bit key
    // is padded to 256. MpiFixed's empty result fails here.
    return pvSig->size() == key.n.size();
}

bool RsaEncryptPkcs1(const Bytes &vModulus, const Bytes &vExponent, const Bytes &vPlain, Bytes *pvCipher)
{
    // An empty modulus or exponent is refused here because MpiFrom would turn it into zero.
    if (!CryptoReady() || vModulus.empty() || vExponent.empty() || vPlain.empty())
        return false;
    Mpi n(MpiFrom(vModulus)), e(MpiFrom(vExponent));
    Sexp pub, data, enc;
    if (gcry_sexp_build(&pub.s, nullptr, "(public-key (rsa (n %m) (e %m)))", n.m, e.m) != 0
        || gcry_sexp_build(&data.s, nullptr, "(data (flags pkcs1) (value %b))", static_cast<int>(vPlain.size()),
                           vPlain.data()) != 0
        || gcry_pk_encrypt(&enc.s, data.s, pub.s) != 0)
        return false;
    Mpi a(TokenMpi(enc.s, "a"));
    if (a.m == nullptr)
        return false;
    *pvCipher = MpiFixed(a.m, static_cast<u32>(vModulus.size()));
    // The output width follows vModulus.size(), so the modulus must come without a leading zero
    // byte.
    return pvCipher->size() == vModulus.size();
}

bool Sm2Generate(Sm2Fields *pKey)
{
    EcCtx ctx;
    if (!CryptoReady() || !Sm2Ctx(&ctx))
        return false;
    // The last argument asks for copies, which the holders release independently of the context.
    Mpi n(gcry_mpi_ec_get_mpi("n", ctx.c, 1));
    Point g(gcry_mpi_ec_get_point("g", ctx.c, 1));
    Mpi d(RandomScalar(n.m));
    Point q;
    // The public point is d times the base point.
    gcry_mpi_ec_mul(q.p, d.m, g.p, ctx.c);
    pKey->d = MpiFixed(d.m, SM2_COORD_LEN);
    return pKey->d.size() == SM2_COORD_LEN && Affine(q.p, ctx, &pKey->x, &pKey->y);
}

// Computes Z from the ID, the curve and the public point, then e = SM3(Z || message), r = e + x1
// and s = (1 + d)^-1 * (k - r * d), modulo n. key.x and key.y are hashed as stored, so they must
// already be 32 bytes each.
bool Sm2SignWithId(const Sm2Fields &key, const Bytes &vMessage, Bytes *pvR, Bytes *pvS)
{
    EcCtx ctx;
    if (!CryptoReady() || !Sm2Ctx(&ctx) || key.d.size() != SM2_COORD_LEN)
        return false;
    Mpi n(gcry_mpi_ec_get_mpi("n", ctx.c, 1)), a(gcry_mpi_ec_get_mpi("a", ctx.c, 1)),
        b(gcry_mpi_ec_get_mpi("b", ctx.c, 1));
    Point g(gcry_mpi_ec_get_point("g", ctx.c, 1));
    Bytes vGx, vGy;
    if (!Affine(g.p, ctx, &vGx, &vGy))
        return false;
    // Z begins with the ID's length in bits as two bytes: 16 characters are 128 bits, stored as 00
    // 80.
    const u32 u4IdBits = (sizeof(SM2_ID) - 1) * 8;
    Bytes vEntlId(2 + sizeof(SM2_ID) - 1);
    vEntlId[0] = static_cast<u8>(u4IdBits >> 8);
    vEntlId[1] = static_cast<u8>(u4IdBits);
    std::memcpy(vEntlId.data() + 2, SM2_ID, sizeof(SM2_ID) - 1);
    Bytes vA = MpiFixed(a.m, SM2_COORD_LEN), vB = MpiFixed(b.m, SM2_COORD_LEN);
    Bytes vZ = Digest(GCRY_MD_SM3, {&vEntlId, &vA, &vB, &vGx, &vGy, &key.x, &key.y});
    Bytes vE = Digest(GCRY_MD_SM3, {&vZ, &vMessage});
    Mpi e(MpiFrom(vE)), d(MpiFrom(key.d));
    Mpi dp1, inv;
    gcry_mpi_add_ui(dp1.m, d.m, 1);
    if (!gcry_mpi_invm(inv.m, dp1.m, n.m))
        return false;
    for (int iTry = 0; iTry < 64; ++iTry) {
        Mpi k(RandomScalar(n.m));
        Point kg;
        gcry_mpi_ec_mul(kg.p, k.m, g.p, ctx.c);
        Mpi x1, y1, r, rk, t, s;
        if (gcry_mpi_ec_get_affine(x1.m, y1.m, kg.p, ctx.c) != 0)
            continue;
        gcry_mpi_addm(r.m, e.m, x1.m, n.m);
        gcry_mpi_add(rk.m, r.m, k.m);
        // r is below n and k at most n - 2, so n is the only multiple of n their sum can equal.
        // That case would make r + s zero modulo n, which verifiers reject.
        if (gcry_mpi_cmp_ui(r.m, 0) == 0 || gcry_mpi_cmp(rk.m, n.m) == 0)
            continue;
        // With n = 11, d = 3, k = 5 and r = 4: t = 12 mod 11 = 1, then 5 - 1 = 4; the inverse of 1
        // + d = 4 is 3, so s = 12 mod 11 = 1.
        gcry_mpi_mulm(t.m, r.m, d.m, n.m);
        gcry_mpi_subm(t.m, k.m, t.m, n.m);
        gcry_mpi_mulm(s.m, inv.m, t.m, n.m);
        if (gcry_mpi_cmp_ui(s.m, 0) == 0)
            continue;
        *pvR = MpiFixed(r.m, SM2_COORD_LEN);
        *pvS = MpiFixed(s.m, SM2_COORD_LEN);
        return pvR->size() == SM2_COORD_LEN && pvS->size() == SM2_COORD_LEN;
    }
    return false;
}

bool Sm2EncryptPoint(const Bytes &vX, const Bytes &vY, const Bytes &vPlain, Sm2Order order, Bytes *pvCipher)
{
    EcCtx ctx;
    if (!CryptoReady() || vX.size() != SM2_COORD_LEN || vY.size() != SM2_COORD_LEN || vPlain.empty() || !Sm2Ctx(&ctx))
        return false;
    Mpi n(gcry_mpi_ec_get_mpi("n", ctx.c, 1));
    Point g(gcry_mpi_ec_get_point("g", ctx.c, 1));
    Point pub(PointFrom(vX, vY));
    // The curve formulas give a meaningful shared point only for a public key that satisfies the
    // curve equation.
    if (!gcry_mpi_ec_curve_point(pub.p, ctx.c))
        return false;
    for (int iTry = 0; iTry < 64; ++iTry) {
        Mpi k(RandomScalar(n.m));
        Point c1, s;
        gcry_mpi_ec_mul(c1.p, k.m, g.p, ctx.c);
        // k times the public point equals d times C1, which is how the holder of d finds the same
        // x2 and y2.
        gcry_mpi_ec_mul(s.p, k.m, pub.p, ctx.c);
        Bytes vC1x, vC1y, vX2, vY2;
        if (!Affine(c1.p, ctx, &vC1x, &vC1y) || !Affine(s.p, ctx, &vX2, &vY2))
            continue;
        // x2 and y2 keep their leading zero bytes in both KDF and C3.
        Bytes vX2Y2 = vX2;
        vX2Y2.insert(vX2Y2.end(), vY2.begin(), vY2.end());
        Bytes vT;
        bool bStream = Sm2Kdf(vX2Y2, vPlain.size(), &vT);
        WipeBytes(&vX2Y2);
        if (!bStream) {
            WipeBytes(&vT);
            continue;
        }
        // Hashes x2, the plaintext and y2, so it must run before both coordinates are wiped.
        Bytes vC3 = Digest(GCRY_MD_SM3, {&vX2, &vPlain, &vY2});
        WipeBytes(&vX2);
        WipeBytes(&vY2);
        Bytes vC2(vPlain.size());
        for (size_t i = 0; i < vPlain.size(); ++i)
            vC2[i] = vPlain[i] ^ vT[i];
        WipeBytes(&vT);
        Bytes vOut = vC1x;
        vOut.insert(vOut.end(), vC1y.begin(), vC1y.end());
        // Only the order of the last two parts differs. A 32-byte plaintext gives 64 + 32 + 32 =
        // 128 bytes either way.
        const Bytes &vFirst = order == Sm2Order::C1C3C2 ? vC3 : vC2;
        const Bytes &vSecond = order == Sm2Order::C1C3C2 ? vC2 : vC3;
        vOut.insert(vOut.end(), vFirst.begin(), vFirst.end());
        vOut.insert(vOut.end(), vSecond.begin(), vSecond.end());
        // The caller's buffer is replaced only once the whole ciphertext exists.
        pvCipher->swap(vOut);
        return true;
    }
    return false;
}

Bytes Sha1(const Bytes &vData)
{
    return CryptoReady() ? Digest(GCRY_MD_SHA1, {&vData}) : Bytes();
}

bool TdeaEcbEncrypt(const u8 *pu1Key24, const Bytes &vIn, Bytes *pvOut)
{
    // No padding is added here; callers bring whole blocks.
    if (!CryptoReady() || vIn.empty() || vIn.size() % 8 != 0)
        return false;
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, 0) != 0)
        return false;
    pvOut->assign(vIn.size(), 0);
    bool bOk = gcry_cipher_setkey(h, pu1Key24, TDEA_KEY_LEN) == 0
               && gcry_cipher_encrypt(h, pvOut->data(), pvOut->size(), vIn.data(), vIn.size()) == 0;
    gcry_cipher_close(h);
    // Leaves an empty output when the key is refused or the encryption fails.
    if (!bOk)
        WipeBytes(pvOut);
    return bOk;
}

bool RandomTdeaKey(u8 *pu1Key24)
{
    if (!CryptoReady())
        return false;
    for (int iTry = 0; iTry < 16; ++iTry) {
        gcry_randomize(pu1Key24, TDEA_KEY_LEN, GCRY_STRONG_RANDOM);
        // The driver's session keys hold no zero byte; the authority's follow suit.
        if (std::count(pu1Key24, pu1Key24 + TDEA_KEY_LEN, 0) != 0)
            continue;
        gcry_cipher_hd_t h = nullptr;
        if (gcry_cipher_open(&h, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, 0) != 0)
            return false;
        bool bAccepted = gcry_cipher_setkey(h, pu1Key24, TDEA_KEY_LEN) == 0;
        gcry_cipher_close(h);
        // Equal neighbouring parts would cancel in encrypt-decrypt-encrypt and reduce the cipher
        // to single DES.
        if (bAccepted && std::memcmp(pu1Key24, pu1Key24 + 8, 8) != 0 && std::memcmp(pu1Key24 + 8, pu1Key24 + 16, 8) != 0)
            return true;
    }
    // Clears the last refused draw so that it cannot be taken for a key.
    std::memset(pu1Key24, 0, TDEA_KEY_LEN);
    return false;
}

} // namespace authority
