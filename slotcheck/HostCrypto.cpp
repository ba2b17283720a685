/*
 * Checks and produces RSA and SM2 results on the host with libgcrypt, so that what a device
 * returns can be compared with an independent computation. Public keys arrive as BlkPubKey blocks
 * with fixed-size big-endian fields, which are turned into libgcrypt integers, points or
 * S-expressions for each call. The operations that need libgcrypt call HostCryptoReady first and
 * report failure through false or an empty result. Integers go back to bytes at a fixed width,
 * because both the RSA block comparison and the SM2 key derivation depend on leading zeros.
 */
#include "slotcheck/HostCrypto.h"

#include <gcrypt.h>

#include <cstring>

#include "authority/AuthorityCrypto.h"
#include "tarn/GcryptHolders.h"
#include "toolkit/BigNum.h"
#include "toolkit/Padding.h"

namespace slotcheck {
namespace {

using tarn::EcCtx;
using tarn::Mpi;
using tarn::Point;
using tarn::Sexp;

// 0 stands for an identifier with no libgcrypt algorithm here; HashLength and HostDigest test for
// it before they call the library.
int MdAlgo(u32 u4HashId)
{
    switch (u4HashId) {
    case HASH_MD5: return GCRY_MD_MD5;
    case HASH_SHA1: return GCRY_MD_SHA1;
    case HASH_SHA256: return GCRY_MD_SHA256;
    case HASH_SHA384: return GCRY_MD_SHA384;
    case HASH_SHA512: return GCRY_MD_SHA512;
    case HASH_SM3: return GCRY_MD_SM3;
    default: return 0;
    }
}

// Reads an unsigned big-endian number. Empty or unreadable input gives a new zero value, so the
// result can go straight into an Mpi holder.
gcry_mpi_t MpiOf(const u8 *pu1, size_t uLen)
{
    gcry_mpi_t m = nullptr;
    if (uLen == 0 || gcry_mpi_scan(&m, GCRYMPI_FMT_USG, pu1, uLen, nullptr) != 0) {
        gcry_mpi_release(m);
        m = gcry_mpi_new(0);
    }
    return m;
}

// Big-endian, left-padded to u4Len; false when the value is longer.
bool MpiFixed(gcry_mpi_t m, u32 u4Len, Bytes *pvOut)
{
    u8 au1Buf[600];
    size_t uLen = 0;
    // Zero is handled apart because its unsigned form has no bytes to print. For other values the
    // missing bytes are put in front: 0x0102 at length 4 becomes 00 00 01 02.
    if (gcry_mpi_cmp_ui(m, 0) == 0) {
        pvOut->assign(u4Len, 0);
        return true;
    }
    if (gcry_mpi_print(GCRYMPI_FMT_USG, au1Buf, sizeof(au1Buf), &uLen, m) != 0 || uLen > u4Len) {
        return false;
    }
    pvOut->assign(u4Len - uLen, 0);
    pvOut->insert(pvOut->end(), au1Buf, au1Buf + uLen);
    return true;
}

// The lengths come from the block itself, so they are checked against the field size before
// anything reads that many bytes from its arrays.
bool RsaFieldsOk(const BlkPubKey &blk)
{
    return blk.m_u4ModLen > 0 && blk.m_u4ModLen <= BLK_PUBKEY_FIELD && blk.m_rsa.m_u4ExpLen > 0
           && blk.m_rsa.m_u4ExpLen <= BLK_PUBKEY_FIELD;
}

// Hashes the parts in order as if they were joined, and returns an empty buffer when no hash
// handle can be opened.
Bytes Sm3(std::initializer_list<const Bytes *> parts)
{
    gcry_md_hd_t h = nullptr;
    if (gcry_md_open(&h, GCRY_MD_SM3, 0) != 0) {
        return Bytes();
    }
    for (const Bytes *p : parts) {
        gcry_md_write(h, p->data(), p->size());
    }
    const u8 *pu1 = gcry_md_read(h, GCRY_MD_SM3);
    // The digest memory belongs to the handle, so it is copied before the handle is closed.
    Bytes v(pu1, pu1 + 32);
    gcry_md_close(h);
    return v;
}

} // namespace

bool HostCryptoReady()
{
    // The driver's start-up of libgcrypt: quiet, no secure memory.
    BigNumInit();
    return authority::CryptoReady();
}

u32 HashLength(u32 u4HashId)
{
    const int iAlgo = MdAlgo(u4HashId);
    return iAlgo == 0 ? 0 : gcry_md_get_algo_dlen(iAlgo);
}

const char *HashName(u32 u4HashId)
{
    switch (u4HashId) {
    case HASH_MD5: return "MD5";
    case HASH_SHA1: return "SHA-1";
    case HASH_SHA256: return "SHA-256";
    case HASH_SHA384: return "SHA-384";
    case HASH_SHA512: return "SHA-512";
    case HASH_SM3: return "SM3";
    default: return "unknown";
    }
}

Bytes HostDigest(u32 u4HashId, const Bytes &vData)
{
    const int iAlgo = MdAlgo(u4HashId);
    if (iAlgo == 0 || !HostCryptoReady()) {
        return Bytes();
    }
    Bytes vOut(gcry_md_get_algo_dlen(iAlgo));
    gcry_md_hash_buffer(iAlgo, vOut.data(), vData.data(), vData.size());
    return vOut;
}

Bytes HostRandom(u32 u4Len)
{
    Bytes v(u4Len);
    if (HostCryptoReady() && u4Len > 0) {
        gcry_randomize(v.data(), v.size(), GCRY_STRONG_RANDOM);
    }
    return v;
}

u32 RsaExponent(const BlkPubKey &blk)
{
    if (blk.m_rsa.m_u4ExpLen == 0 || blk.m_rsa.m_u4ExpLen > BLK_PUBKEY_FIELD) {
        return 0;
    }
    u32 u4Value = 0;
    for (u32 i = 0; i < blk.m_rsa.m_u4ExpLen; ++i) {
        // A value above 0x00FFFFFF would lose its top byte in the shift, so it is refused first.
        // Leading zero bytes do no harm: 00 00 01 00 01 still gives 65537.
        if (u4Value > 0x00FFFFFF) {
            return 0;
        }
        u4Value = (u4Value << 8) | blk.m_rsa.m_au1Exp[i];
    }
    return u4Value;
}

u32 RsaModulusBits(const BlkPubKey &blk)
{
    if (blk.m_u4ModLen == 0 || blk.m_u4ModLen > BLK_PUBKEY_FIELD) {
        return 0;
    }
    for (u32 i = 0; i < blk.m_u4ModLen; ++i) {
        const u8 u1 = blk.m_rsa.m_au1Mod[i];
        if (u1 != 0) {
            // Counts from the first nonzero byte, then takes off that byte's leading zero bits. A
            // 128-byte modulus starting 00 7F has 127 * 8 = 1016, less one, so 1015 bits.
            u32 u4Bits = (blk.m_u4ModLen - i) * 8;
            for (u8 u1Top = 0x80; (u1 & u1Top) == 0; u1Top >>= 1) {
                --u4Bits;
            }
            return u4Bits;
        }
    }
    return 0;
}

// Builds the whole expected block and compares it with the recovered one instead of parsing the
// padding, so a deviation in any byte fails.
bool RsaSignatureMatches(const BlkPubKey &blk, u32 u4HashId, const Bytes &vDigest, const Bytes &vSig)
{
    u8 au1Prefix[DIGEST_INFO_PREFIX_MAX];
    const u32 u4PrefixLen = GetDigestInfoPrefix(u4HashId, au1Prefix);
    const u32 u4K = blk.m_u4ModLen;
    // The 11 bytes are 00 01, at least eight FF and the 00 before the DigestInfo. This bound also
    // keeps the offsets computed from u4K below from going negative.
    if (!HostCryptoReady() || !RsaFieldsOk(blk) || u4PrefixLen == 0 || vSig.size() != u4K
        || u4PrefixLen + vDigest.size() + 11 > u4K) {
        return false;
    }
    Mpi n(MpiOf(blk.m_rsa.m_au1Mod, u4K)), e(MpiOf(blk.m_rsa.m_au1Exp, blk.m_rsa.m_u4ExpLen)),
        s(MpiOf(vSig.data(), vSig.size())), m;
    // A signature value must be smaller than the modulus. This also turns away a zero modulus
    // before the exponentiation.
    if (gcry_mpi_cmp(s.m, n.m) >= 0) {
        return false;
    }
    gcry_mpi_powm(m.m, s.m, e.m, n.m);
    Bytes vEm;
    if (!MpiFixed(m.m, u4K, &vEm)) {
        return false;
    }
    Bytes vExpected(u4K, 0xFF);
    vExpected[0] = 0x00;
    vExpected[1] = 0x01;
    const size_t uT = u4PrefixLen + vDigest.size();
    // With a 256-byte modulus and a 51-byte DigestInfo the separator is at index 204, which leaves
    // 202 bytes of FF from index 2.
    vExpected[u4K - uT - 1] = 0x00;
    std::memcpy(vExpected.data() + u4K - uT, au1Prefix, u4PrefixLen);
    std::memcpy(vExpected.data() + u4K - vDigest.size(), vDigest.data(), vDigest.size());
    return vEm == vExpected;
}

bool RsaEncryptTo(const BlkPubKey &blk, const Bytes &vPlain, Bytes *pvCipher)
{
    if (!HostCryptoReady() || !RsaFieldsOk(blk)) {
        return false;
    }
    const Bytes vMod(blk.m_rsa.m_au1Mod, blk.m_rsa.m_au1Mod + blk.m_u4ModLen);
    const Bytes vExp(blk.m_rsa.m_au1Exp, blk.m_rsa.m_au1Exp + blk.m_rsa.m_u4ExpLen);
    return authority::RsaEncryptPkcs1(vMod, vExp, vPlain, pvCipher) && pvCipher->size() == blk.m_u4ModLen;
}

bool Sm2PointOnCurve(const u8 *pu1X, const u8 *pu1Y)
{
    if (!HostCryptoReady()) {
        return false;
    }
    EcCtx ctx;
    if (gcry_mpi_ec_new(&ctx.c, nullptr, "sm2p256v1") != 0) {
        return false;
    }
    Mpi x(MpiOf(pu1X, SM2_COORD)), y(MpiOf(pu1Y, SM2_COORD)), one;
    gcry_mpi_set_ui(one.m, 1);
    // The third coordinate of 1 makes the projective point equal to the affine (x, y).
    Point p(gcry_mpi_point_set(nullptr, x.m, y.m, one.m));
    return gcry_mpi_ec_curve_point(p.p, ctx.c) != 0;
}

// Nothing is hashed here, neither message nor signer identity, so vDigest must be the final
// 32-byte value that was signed.
bool Sm2SignatureMatches(const BlkPubKey &blk, const Bytes &vDigest, const Bytes &vSig)
{
    if (!HostCryptoReady() || vSig.size() != 2 * SM2_COORD || vDigest.size() != 32) {
        return false;
    }
    u8 au1Q[1 + 2 * SM2_COORD];
    // 0x04 marks an uncompressed point, with both coordinates following in full.
    au1Q[0] = 0x04;
    std::memcpy(au1Q + 1, blk.m_sm2.m_au1X, SM2_COORD);
    std::memcpy(au1Q + 1 + SM2_COORD, blk.m_sm2.m_au1Y, SM2_COORD);
    Sexp key, data, sig;
    if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve sm2p256v1) (q %b)))", static_cast<int>(sizeof(au1Q)),
                        au1Q) != 0
        || gcry_sexp_build(&data.s, nullptr, "(data (flags sm2) (hash sm3 %b))", static_cast<int>(vDigest.size()),
                           vDigest.data()) != 0
        || gcry_sexp_build(&sig.s, nullptr, "(sig-val (sm2 (r %b) (s %b)))", static_cast<int>(SM2_COORD), vSig.data(),
                           static_cast<int>(SM2_COORD), vSig.data() + SM2_COORD) != 0) {
        return false;
    }
    return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

bool Sm2EncryptTo(const BlkPubKey &blk, const Bytes &vPlain, bool bC1C3C2, Bytes *pvCipher)
{
    if (!HostCryptoReady()) {
        return false;
    }
    const Bytes vX(blk.m_sm2.m_au1X, blk.m_sm2.m_au1X + SM2_COORD);
    const Bytes vY(blk.m_sm2.m_au1Y, blk.m_sm2.m_au1Y + SM2_COORD);
    return authority::Sm2EncryptPoint(vX, vY, vPlain,
                                      bC1C3C2 ? authority::Sm2Order::C1C3C2 : authority::Sm2Order::C1C2C3, pvCipher);
}

bool Sm2DecryptWith(const Bytes &vScalar, const Bytes &vCipher, bool bC1C3C2, Bytes *pvPlain)
{
    const size_t uFixed = 2 * SM2_COORD + 32;
    // C1 takes 64 bytes and C3 32, so at least one byte of C2 is required.
    if (!HostCryptoReady() || vScalar.size() != SM2_COORD || vCipher.size() <= uFixed) {
        return false;
    }
    const size_t uC2Len = vCipher.size() - uFixed;
    // For 106 bytes C2 has 10: in C1C3C2 order C3 is at 64 and C2 at 96, otherwise C2 is at 64 and
    // C3 at 74.
    const u8 *pu1C3 = bC1C3C2 ? vCipher.data() + 64 : vCipher.data() + 64 + uC2Len;
    const u8 *pu1C2 = bC1C3C2 ? vCipher.data() + 96 : vCipher.data() + 64;
    EcCtx ctx;
    if (gcry_mpi_ec_new(&ctx.c, nullptr, "sm2p256v1") != 0) {
        return false;
    }
    Mpi x1(MpiOf(vCipher.data(), SM2_COORD)), y1(MpiOf(vCipher.data() + SM2_COORD, SM2_COORD)), one;
    gcry_mpi_set_ui(one.m, 1);
    Point c1(gcry_mpi_point_set(nullptr, x1.m, y1.m, one.m));
    // The multiplication is only meaningful for a point of this curve, so C1 is checked before the
    // private scalar is used.
    if (!gcry_mpi_ec_curve_point(c1.p, ctx.c)) {
        return false;
    }
    Mpi d(MpiOf(vScalar.data(), vScalar.size())), x2, y2;
    Point shared;
    gcry_mpi_ec_mul(shared.p, d.m, c1.p, ctx.c);
    Bytes vX2, vY2;
    if (gcry_mpi_ec_get_affine(x2.m, y2.m, shared.p, ctx.c) != 0 || !MpiFixed(x2.m, SM2_COORD, &vX2)
        || !MpiFixed(y2.m, SM2_COORD, &vY2)) {
        return false;
    }
    // KDF over x2 || y2 at their full 32 bytes, counter from 1.
    Bytes vZ = vX2;
    vZ.insert(vZ.end(), vY2.begin(), vY2.end());
    Bytes vPlain(uC2Len);
    // Each counter value yields 32 bytes of key stream: a C2 of 40 bytes uses all of block 1 and
    // the first 8 bytes of block 2.
    for (u32 u4Ct = 1, u4Done = 0; u4Done < uC2Len; ++u4Ct) {
        const Bytes vCt{static_cast<u8>(u4Ct >> 24), static_cast<u8>(u4Ct >> 16), static_cast<u8>(u4Ct >> 8),
                        static_cast<u8>(u4Ct)};
        Bytes vBlock = Sm3({&vZ, &vCt});
        for (u32 i = 0; i < 32 && u4Done < uC2Len; ++i, ++u4Done) {
            vPlain[u4Done] = static_cast<u8>(pu1C2[u4Done] ^ vBlock[i]);
        }
        Wipe(&vBlock);
    }
    // C3 covers x2, the plaintext and y2, so a wrong key or the wrong order shows up here.
    // *pvPlain is written only after the match.
    const Bytes vHash = Sm3({&vX2, &vPlain, &vY2});
    Wipe(&vZ);
    Wipe(&vX2);
    Wipe(&vY2);
    if (vHash.size() != 32 || std::memcmp(vHash.data(), pu1C3, 32) != 0) {
        Wipe(&vPlain);
        return false;
    }
    *pvPlain = vPlain;
    Wipe(&vPlain);
    return true;
}

BlkPubKey Sm2Block(const Bytes &vX, const Bytes &vY)
{
    BlkPubKey blk;
    std::memset(&blk, 0, sizeof(blk));
    blk.m_u4AlgId = ALG_SM2;
    blk.m_u4ModLen = SM2_COORD;
    // When either length is wrong both coordinates stay zero, though the algorithm and length
    // fields are still set.
    if (vX.size() == SM2_COORD && vY.size() == SM2_COORD) {
        std::memcpy(blk.m_sm2.m_au1X, vX.data(), SM2_COORD);
        std::memcpy(blk.m_sm2.m_au1Y, vY.data(), SM2_COORD);
    }
    return blk;
}

void Wipe(Bytes *pv)
{
    // Writing through a volatile pointer keeps the compiler from dropping stores to a buffer that
    // is not read again. The size stays as it was.
    volatile u8 *pu1 = pv->data();
    for (size_t i = 0; i < pv->size(); ++i) {
        pu1[i] = 0;
    }
}

} // namespace slotcheck
