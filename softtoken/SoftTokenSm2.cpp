// SM2 built on libgcrypt's curve arithmetic, so that the token decides the
// exact ciphertext layouts (C1C3C2 / C1C2C3 with a 64-byte C1) and keeps x2
// and y2 at their full 32 bytes in the KDF and in C3.
#include "softtoken/SoftTokenSm2.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "softtoken/SoftTokenEnvelope.h"
#include "softtoken/SoftTokenGcrypt.h"

namespace softtoken {
static_assert(SM2_C1_BYTES == 2 * SM2_FIELD, "C1 is x || y");

namespace {

// Implements SM2 key generation, signing, verification, encryption and decryption on curve points
// and numbers modulo the order n. Each operation opens its own curve context and takes copies of n
// and the base point G from it as needed; keys are held as plain bytes between calls. Random
// scalars come from RandomScalar, and loops draw a new one when a result is unusable. Encryption
// and decryption meet at the same shared point, whose coordinates feed both the key stream and the
// check hash C3.
bool Sm2Ctx(EcCtx *pCtx)
{
    return gcry_mpi_ec_new(&pCtx->c, nullptr, "sm2p256v1") == 0;
}

// Random scalar in [1, n - 2] (n - 1 is excluded: 1 + d must be invertible).
gcry_mpi_t RandomScalar(gcry_mpi_t n)
{
    // The caller owns the result, which lives in libgcrypt's secure memory.
    gcry_mpi_t k = gcry_mpi_snew(0);
    Mpi nm2;
    gcry_mpi_sub_ui(nm2.m, n, 2);
    Mpi wide;
    // 320 bits are 64 more than n has, so the reduction leaves next to no bias. The remainder is 0
    // to n - 3, and adding 1 gives 1 to n - 2.
    gcry_mpi_randomize(wide.m, 320, GCRY_STRONG_RANDOM);
    gcry_mpi_mod(k, wide.m, nm2.m);
    gcry_mpi_add_ui(k, k, 1);
    return k;
}

// Fails for the point at infinity, which has no affine coordinates. Both coordinates are written
// at fixed width, so leading zeros stay in place.
bool Affine(gcry_mpi_point_t p, EcCtx &ctx, u8 *pu1X, u8 *pu1Y)
{
    Mpi x, y;
    if (gcry_mpi_ec_get_affine(x.m, y.m, p, ctx.c) != 0)
        return false;
    return MpiToFixed(x.m, SM2_FIELD, pu1X) && MpiToFixed(y.m, SM2_FIELD, pu1Y);
}

// Z = 1 turns affine coordinates into libgcrypt's projective form. Nothing here checks that the
// point lies on the curve; callers do that with gcry_mpi_ec_curve_point before using it. The
// caller owns the point.
gcry_mpi_point_t PointFrom(const u8 *pu1X, const u8 *pu1Y)
{
    Mpi x(MpiFrom(pu1X, SM2_FIELD)), y(MpiFrom(pu1Y, SM2_FIELD));
    Mpi one;
    gcry_mpi_set_ui(one.m, 1);
    return gcry_mpi_point_set(nullptr, x.m, y.m, one.m);
}

// Hashes the three pieces as one message; a piece of length 0 adds nothing, which the KDF uses for
// its third.
bool Sm3(const u8 *pu1A, u32 u4A, const u8 *pu1B, u32 u4B, const u8 *pu1C, u32 u4C, u8 *pu1Out32)
{
    gcry_md_hd_t h = nullptr;
    if (gcry_md_open(&h, GCRY_MD_SM3, 0) != 0)
        return false;
    gcry_md_write(h, pu1A, u4A);
    gcry_md_write(h, pu1B, u4B);
    gcry_md_write(h, pu1C, u4C);
    // The digest belongs to the handle, so it has to be copied out before the close.
    std::memcpy(pu1Out32, gcry_md_read(h, GCRY_MD_SM3), 32);
    gcry_md_close(h);
    return true;
}

// KDF of GB/T 32918.4 with SM3; true when the stream is not all zero.
bool Sm2Kdf(const u8 *pu1Z, u32 u4ZLen, u32 u4Len, Bytes *pOut)
{
    pOut->assign(u4Len, 0);
    u8 au1Block[32];
    bool bNonZero = false;
    // The counter starts at 1 and is hashed big-endian after Z. For u4Len = 40 the first round
    // gives 32 bytes and the second its first 8.
    for (u32 u4Ct = 1, u4Done = 0; u4Done < u4Len; ++u4Ct) {
        u8 au1Ct[4] = {static_cast<u8>(u4Ct >> 24), static_cast<u8>(u4Ct >> 16), static_cast<u8>(u4Ct >> 8), static_cast<u8>(u4Ct)};
        if (!Sm3(pu1Z, u4ZLen, au1Ct, 4, nullptr, 0, au1Block))
            return false;
        u32 u4Take = std::min<u32>(32, u4Len - u4Done);
        for (u32 i = 0; i < u4Take; ++i) {
            (*pOut)[u4Done + i] = au1Block[i];
            // An all-zero stream would leave the ciphertext equal to the plaintext, so callers
            // treat it as a failure, just like a failed hash.
            bNonZero = bNonZero || au1Block[i] != 0;
        }
        u4Done += u4Take;
    }
    std::memset(au1Block, 0, sizeof(au1Block));
    return bNonZero;
}

} // namespace

Sm2Key::Sm2Key() {}
Sm2Key::~Sm2Key() { Clear(); }

void Sm2Key::Clear()
{
    Wipe(&m_d);
    m_x.clear();
    m_y.clear();
}

void Sm2Key::Swap(Sm2Key *pOther)
{
    m_d.swap(pOther->m_d);
    m_x.swap(pOther->m_x);
    m_y.swap(pOther->m_y);
}

// A value of u4ZeroCoord other than 0 or 1 passes both coordinate tests, so the first usable point
// is taken. The old key stays until a matching pair is found.
bool Sm2Key::Generate(u32 u4ZeroCoord)
{
    EcCtx ctx;
    if (!Sm2Ctx(&ctx))
        return false;
    Mpi n(gcry_mpi_ec_get_mpi("n", ctx.c, 1));
    Point g(gcry_mpi_ec_get_point("g", ctx.c, 1));
    if (n.m == nullptr || g.p == nullptr)
        return false;
    u8 au1X[SM2_FIELD], au1Y[SM2_FIELD];
    // A forced leading zero (1 in 256) is found by walking d, d+1, d+2 ...
    // from a random start: Q + G is far cheaper than a new d * G, and every
    // step is still a valid pair.
    Mpi nm2;
    gcry_mpi_sub_ui(nm2.m, n.m, 2);
    for (u32 u4Start = 0; u4Start < 16; ++u4Start) {
        Mpi d(RandomScalar(n.m));
        Point q;
        gcry_mpi_ec_mul(q.p, d.m, g.p, ctx.c);
        // d and q move together, so q = d * G holds at each step. The walk stops once d passes n -
        // 2; with a hit expected about every 256 steps, 8192 are usually plenty, and a new random
        // start follows if not.
        for (u32 u4Step = 0; u4Step < 8192 && gcry_mpi_cmp(d.m, nm2.m) <= 0; ++u4Step) {
            if (Affine(q.p, ctx, au1X, au1Y)
                && !(u4ZeroCoord == 0 && au1X[0] != 0) && !(u4ZeroCoord == 1 && au1Y[0] != 0)) {
                Clear();
                m_d.assign(SM2_FIELD, 0);
                if (!MpiToFixed(d.m, SM2_FIELD, m_d.data()))
                    return false;
                m_x.assign(au1X, au1X + SM2_FIELD);
                m_y.assign(au1Y, au1Y + SM2_FIELD);
                return true;
            }
            Point next;
            gcry_mpi_ec_add(next.p, q.p, g.p, ctx.c);
            std::swap(q.p, next.p);
            gcry_mpi_add_ui(d.m, d.m, 1);
        }
    }
    return false;
}

bool Sm2Key::FromScalar(const Bytes &dIn)
{
    EcCtx ctx;
    if (dIn.size() != SM2_FIELD || !Sm2Ctx(&ctx))
        return false;
    Mpi n(gcry_mpi_ec_get_mpi("n", ctx.c, 1));
    Point g(gcry_mpi_ec_get_point("g", ctx.c, 1));
    Mpi d(MpiFrom(dIn));
    Mpi nm1;
    gcry_mpi_sub_ui(nm1.m, n.m, 1);
    // Accepts 1 to n - 2. For d = n - 1 the sum 1 + d is 0 mod n and has no inverse, so Sign could
    // not work.
    if (gcry_mpi_cmp_ui(d.m, 0) == 0 || gcry_mpi_cmp(d.m, nm1.m) >= 0)
        return false;
    Point q;
    gcry_mpi_ec_mul(q.p, d.m, g.p, ctx.c);
    u8 au1X[SM2_FIELD], au1Y[SM2_FIELD];
    if (!Affine(q.p, ctx, au1X, au1Y))
        return false;
    Clear();
    m_d = dIn;
    m_x.assign(au1X, au1X + SM2_FIELD);
    m_y.assign(au1Y, au1Y + SM2_FIELD);
    return true;
}

// The digest is used as the number e directly, so any identity hashing SM2 asks for must already
// be in it.
bool Sm2Key::Sign(const Bytes &digest, Bytes *pSig) const
{
    EcCtx ctx;
    if (m_d.empty() || digest.empty() || digest.size() > SM2_FIELD || !Sm2Ctx(&ctx))
        return false;
    Mpi n(gcry_mpi_ec_get_mpi("n", ctx.c, 1));
    Point g(gcry_mpi_ec_get_point("g", ctx.c, 1));
    Mpi e(MpiFrom(digest)), d(MpiFrom(m_d));
    for (u32 u4Try = 0; u4Try < 64; ++u4Try) {
        Mpi k(RandomScalar(n.m));
        Point kg;
        gcry_mpi_ec_mul(kg.p, k.m, g.p, ctx.c);
        Mpi x1, y1;
        if (gcry_mpi_ec_get_affine(x1.m, y1.m, kg.p, ctx.c) != 0)
            continue;
        Mpi r, rk, s, t, inv;
        gcry_mpi_addm(r.m, e.m, x1.m, n.m);
        gcry_mpi_add(rk.m, r.m, k.m);
        // r and k are both below n, so their sum can only be a multiple of n by being n itself. In
        // that case s would become -r, and Sm2Verify refuses r + s = 0.
        if (gcry_mpi_cmp_ui(r.m, 0) == 0 || gcry_mpi_cmp(rk.m, n.m) == 0)
            continue;
        // s = (1 + d)^-1 (k - r d) mod n
        Mpi dp1;
        gcry_mpi_add_ui(dp1.m, d.m, 1);
        // This depends on d alone, so another k would not help and the loop is left.
        if (!gcry_mpi_invm(inv.m, dp1.m, n.m))
            return false;
        // With toy values n = 23, d = 5, k = 4, r = 16: t is 80 mod 23 = 11, then 4 - 11 = 16, the
        // inverse of 6 is 4, and s is 64 mod 23 = 18.
        gcry_mpi_mulm(t.m, r.m, d.m, n.m);
        gcry_mpi_subm(t.m, k.m, t.m, n.m);
        gcry_mpi_mulm(s.m, inv.m, t.m, n.m);
        if (gcry_mpi_cmp_ui(s.m, 0) == 0)
            continue;
        pSig->assign(2 * SM2_FIELD, 0);
        return MpiToFixed(r.m, SM2_FIELD, pSig->data()) && MpiToFixed(s.m, SM2_FIELD, pSig->data() + SM2_FIELD);
    }
    return false;
}

bool Sm2Verify(const Bytes &x, const Bytes &y, const Bytes &digest, const Bytes &sig)
{
    EcCtx ctx;
    if (x.size() != SM2_FIELD || y.size() != SM2_FIELD || sig.size() != 2 * SM2_FIELD || digest.empty()
        || digest.size() > SM2_FIELD || !Sm2Ctx(&ctx))
        return false;
    Mpi n(gcry_mpi_ec_get_mpi("n", ctx.c, 1));
    Point g(gcry_mpi_ec_get_point("g", ctx.c, 1));
    Point p(PointFrom(x.data(), y.data()));
    if (!gcry_mpi_ec_curve_point(p.p, ctx.c))
        return false;
    Mpi r(MpiFrom(sig.data(), SM2_FIELD)), s(MpiFrom(sig.data() + SM2_FIELD, SM2_FIELD)), e(MpiFrom(digest));
    if (gcry_mpi_cmp_ui(r.m, 0) == 0 || gcry_mpi_cmp(r.m, n.m) >= 0 || gcry_mpi_cmp_ui(s.m, 0) == 0
        || gcry_mpi_cmp(s.m, n.m) >= 0)
        return false;
    Mpi t;
    gcry_mpi_addm(t.m, r.m, s.m, n.m);
    if (gcry_mpi_cmp_ui(t.m, 0) == 0)
        return false;
    // s * G + t * P equals (s + t * d) * G, which is the signer's k * G. With the toy values of
    // Sign, t is 16 + 18 = 11 mod 23, and 18 + 11 * 5 = 73 = 4 mod 23, the k used there.
    Point sg, tp, sum;
    gcry_mpi_ec_mul(sg.p, s.m, g.p, ctx.c);
    gcry_mpi_ec_mul(tp.p, t.m, p.p, ctx.c);
    gcry_mpi_ec_add(sum.p, sg.p, tp.p, ctx.c);
    Mpi x1, y1, rr;
    if (gcry_mpi_ec_get_affine(x1.m, y1.m, sum.p, ctx.c) != 0)
        return false;
    gcry_mpi_addm(rr.m, e.m, x1.m, n.m);
    return gcry_mpi_cmp(rr.m, r.m) == 0;
}

bool Sm2EncryptWith(const Bytes &x, const Bytes &y, const Bytes &plain, bool bC1C3C2, Bytes *pCipher)
{
    EcCtx ctx;
    if (x.size() != SM2_FIELD || y.size() != SM2_FIELD || plain.empty() || !Sm2Ctx(&ctx))
        return false;
    Mpi n(gcry_mpi_ec_get_mpi("n", ctx.c, 1));
    Point g(gcry_mpi_ec_get_point("g", ctx.c, 1));
    Point p(PointFrom(x.data(), y.data()));
    if (!gcry_mpi_ec_curve_point(p.p, ctx.c))
        return false;
    u32 u4Len = static_cast<u32>(plain.size());
    // A new k is drawn when a point has no affine form or the key stream is unusable.
    for (u32 u4Try = 0; u4Try < 64; ++u4Try) {
        Mpi k(RandomScalar(n.m));
        Point c1, s;
        gcry_mpi_ec_mul(c1.p, k.m, g.p, ctx.c);
        gcry_mpi_ec_mul(s.p, k.m, p.p, ctx.c);
        u8 au1C1[2 * SM2_FIELD], au1S[2 * SM2_FIELD];
        if (!Affine(c1.p, ctx, au1C1, au1C1 + SM2_FIELD) || !Affine(s.p, ctx, au1S, au1S + SM2_FIELD))
            continue;
        Bytes t;
        if (!Sm2Kdf(au1S, sizeof(au1S), u4Len, &t))
            continue;
        u8 au1C3[32];
        // C3 hashes x2, the plaintext and y2, so decryption can tell a wrong key or altered data.
        Sm3(au1S, SM2_FIELD, plain.data(), u4Len, au1S + SM2_FIELD, SM2_FIELD, au1C3);
        Bytes c2(u4Len);
        for (u32 i = 0; i < u4Len; ++i)
            c2[i] = plain[i] ^ t[i];
        Wipe(&t);
        std::memset(au1S, 0, sizeof(au1S));
        // A 20-byte plaintext gives 64 + 32 + 20 = 116 bytes in either order.
        pCipher->assign(au1C1, au1C1 + sizeof(au1C1));
        if (bC1C3C2) {
            pCipher->insert(pCipher->end(), au1C3, au1C3 + 32);
            pCipher->insert(pCipher->end(), c2.begin(), c2.end());
        } else {
            pCipher->insert(pCipher->end(), c2.begin(), c2.end());
            pCipher->insert(pCipher->end(), au1C3, au1C3 + 32);
        }
        return true;
    }
    return false;
}

bool Sm2Key::Decrypt(const Bytes &cipher, bool bC1C3C2, Bytes *pPlain) const
{
    EcCtx ctx;
    Sm2CipherParts parts;
    if (m_d.empty() || !SplitSm2Cipher(cipher.data(), cipher.size(), bC1C3C2, &parts) || !Sm2Ctx(&ctx))
        return false;
    Point c1(PointFrom(parts.pu1C1, parts.pu1C1 + SM2_FIELD));
    if (!gcry_mpi_ec_curve_point(c1.p, ctx.c))
        return false;
    const u32 u4Len = parts.u4C2Len;
    const u8 *pu1C3 = parts.pu1C3;
    const u8 *pu1C2 = parts.pu1C2;
    Mpi d(MpiFrom(m_d));
    Point s;
    gcry_mpi_ec_mul(s.p, d.m, c1.p, ctx.c);
    u8 au1S[2 * SM2_FIELD];
    if (!Affine(s.p, ctx, au1S, au1S + SM2_FIELD))
        return false;
    Bytes t;
    bool bOk = Sm2Kdf(au1S, sizeof(au1S), u4Len, &t);
    Bytes plain(u4Len);
    for (u32 i = 0; bOk && i < u4Len; ++i)
        plain[i] = pu1C2[i] ^ t[i];
    // Compared without an early end: the time of a refusal says nothing of
    // how much of a forged C3 was right.
    u8 au1C3[32];
    bOk = bOk && Sm3(au1S, SM2_FIELD, plain.data(), u4Len, au1S + SM2_FIELD, SM2_FIELD, au1C3)
          && SameSecret(au1C3, pu1C3, sizeof(au1C3));
    Wipe(&t);
    std::memset(au1S, 0, sizeof(au1S));
    if (bOk)
        pPlain->swap(plain);
    Wipe(&plain);
    return bOk;
}

} // namespace softtoken
