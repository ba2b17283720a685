// libgcrypt as the tests' reference for what the authority makes: keys the
// test holds, RSA and TDEA decryption, SM2 decryption over the curve
// arithmetic, and the driver's DER form of a public key (BlkPubKey2Der).
#pragma once

#include <gcrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "slot/SlotRecords.h"
#include "toolkit/Der.h"

namespace oracle {

// Plays the receiving side of the key exchange in tests: libgcrypt makes the key pairs, and the
// helpers decrypt what was encrypted to them. A TestKey keeps libgcrypt's private key beside the
// BlkPubKey filled from it; RsaDecrypt uses the former, while Sm2Decrypt takes the raw scalar vD.
// Numbers pass between byte vectors and libgcrypt as unsigned big-endian through MpiOf and
// MpiBytes. The DER readers split an encoding with the driver's own DerGetTlvSize.
typedef std::vector<u8> Bytes;

inline void Init()
{
    static const bool s_bReady = [] {
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            // This call sets up libgcrypt's internals, so it has to come before the control call
            // that declares initialization finished.
            gcry_check_version(nullptr);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        return true;
    }();
    (void)s_bReady;
}

inline Bytes MpiBytes(gcry_mpi_t m, size_t uWidth = 0)
{
    size_t uLen = 0;
    // Without a buffer the call only yields the length. Zero has no octets in this format, so the
    // second call is then skipped.
    gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &uLen, m);
    Bytes v(uLen);
    if (uLen != 0)
        gcry_mpi_print(GCRYMPI_FMT_USG, v.data(), v.size(), &uLen, m);
    // The format drops leading zero octets; they are put back on the left, so a 31-octet
    // coordinate with uWidth 32 gains one 0x00. A longer value is returned whole, not cut.
    if (uWidth > v.size())
        v.insert(v.begin(), uWidth - v.size(), 0x00);
    return v;
}

inline gcry_mpi_t MpiOf(const Bytes &v)
{
    // The caller owns the result and releases it with gcry_mpi_release.
    gcry_mpi_t m = nullptr;
    gcry_mpi_scan(&m, GCRYMPI_FMT_USG, v.data(), v.size(), nullptr);
    return m;
}

inline Bytes TokenBytes(gcry_sexp_t s, const char *pszName, size_t uWidth = 0)
{
    gcry_sexp_t l = gcry_sexp_find_token(s, pszName, 0);
    // Element 0 of the list is the name itself, element 1 the value. A missing token gives an
    // empty vector, without padding to uWidth.
    gcry_mpi_t m = l ? gcry_sexp_nth_mpi(l, 1, GCRYMPI_FMT_USG) : nullptr;
    Bytes v = m ? MpiBytes(m, uWidth) : Bytes();
    gcry_mpi_release(m);
    gcry_sexp_release(l);
    return v;
}

// The DER public key exactly as GenerateKeyPairs hands it out.
inline Bytes DriverPublicKeyDer(const BlkPubKey &blk)
{
    u8 au1Der[600];
    u32 u4Len = 0;
    BlkPubKey2Der(&blk, au1Der, &u4Len);
    return Bytes(au1Der, au1Der + u4Len);
}

// A key pair the test holds, made by libgcrypt's own key generation.
struct TestKey {
    gcry_sexp_t priv = nullptr;
    BlkPubKey blk{};
    Bytes vD;  // SM2 scalar
    TestKey() = default;
    // The destructor releases priv, so a copy would release the same S-expression twice.
    TestKey(const TestKey &) = delete;
    TestKey &operator=(const TestKey &) = delete;
    ~TestKey() { gcry_sexp_release(priv); }
    Bytes Der() const { return DriverPublicKeyDer(blk); }

    bool GenerateRsa(u32 u4Bits)
    {
        Init();
        // The prefix 4: is the length of the digits after it, so u4Bits must have four digits:
        // 2048 gives (nbits 4:2048).
        std::string strSpec = "(genkey (rsa (nbits 4:" + std::to_string(u4Bits) + ")))";
        gcry_sexp_t spec = nullptr, pair = nullptr;
        bool bOk = gcry_sexp_new(&spec, strSpec.c_str(), 0, 1) == 0 && gcry_pk_genkey(&pair, spec) == 0;
        gcry_sexp_release(spec);
        if (!bOk)
            return false;
        // The token found is an S-expression of its own, so pair can go at once while priv lives
        // on.
        priv = gcry_sexp_find_token(pair, "private-key", 0);
        gcry_sexp_release(pair);
        Bytes n = TokenBytes(priv, "n"), e = TokenBytes(priv, "e");
        blk.m_u4AlgId = 1;
        blk.m_u4ModLen = static_cast<u32>(n.size());
        blk.m_rsa.m_u4ExpLen = static_cast<u32>(e.size());
        std::memcpy(blk.m_rsa.m_au1Exp, e.data(), e.size());
        std::memcpy(blk.m_rsa.m_au1Mod, n.data(), n.size());
        // Leading zeros are already stripped from n, so 2048 bits need exactly 256 octets. priv
        // and blk are filled even when this is false.
        return n.size() * 8 == u4Bits;
    }

    bool GenerateSm2()
    {
        Init();
        gcry_sexp_t spec = nullptr, pair = nullptr;
        bool bOk = gcry_sexp_new(&spec, "(genkey (ecc (curve sm2p256v1)))", 0, 1) == 0
                   && gcry_pk_genkey(&pair, spec) == 0;
        gcry_sexp_release(spec);
        if (!bOk)
            return false;
        priv = gcry_sexp_find_token(pair, "private-key", 0);
        gcry_sexp_release(pair);
        vD = TokenBytes(priv, "d", 32);
        // q is the opaque uncompressed point 04 || x || y.
        gcry_sexp_t l = gcry_sexp_find_token(priv, "q", 0);
        size_t uLen = 0;
        const char *pq = l ? gcry_sexp_nth_data(l, 1, &uLen) : nullptr;
        // 65 is 1 + 32 + 32: the marker, x from offset 1 and y from offset 33. With another length
        // blk stays untouched.
        bOk = pq != nullptr && uLen == 65;
        if (bOk) {
            blk.m_u4AlgId = 2;
            blk.m_u4ModLen = 32;
            std::memcpy(blk.m_sm2.m_au1X, pq + 1, 32);
            std::memcpy(blk.m_sm2.m_au1Y, pq + 33, 32);
        }
        // pq points into l, so the release has to follow the copies.
        gcry_sexp_release(l);
        return bOk;
    }

    // PKCS #1 v1.5 type 2 decryption.
    bool RsaDecrypt(const Bytes &vCipher, Bytes *pvPlain) const
    {
        gcry_mpi_t c = MpiOf(vCipher);
        gcry_sexp_t data = nullptr, plain = nullptr;
        // The pkcs1 flag makes libgcrypt strip the padding, so element 1 of the result is the bare
        // message.
        bool bOk = gcry_sexp_build(&data, nullptr, "(enc-val (flags pkcs1) (rsa (a %m)))", c) == 0
                   && gcry_pk_decrypt(&plain, data, priv) == 0;
        if (bOk) {
            size_t uLen = 0;
            const char *p = gcry_sexp_nth_data(plain, 1, &uLen);
            bOk = p != nullptr;
            if (bOk)
                pvPlain->assign(p, p + uLen);
        }
        gcry_sexp_release(plain);
        gcry_sexp_release(data);
        gcry_mpi_release(c);
        return bOk;
    }
};

inline Bytes Digest(int iAlgo, const Bytes &a, const Bytes &b = Bytes(), const Bytes &c = Bytes())
{
    Init();
    gcry_md_hd_t h = nullptr;
    gcry_md_open(&h, iAlgo, 0);
    gcry_md_write(h, a.data(), a.size());
    gcry_md_write(h, b.data(), b.size());
    gcry_md_write(h, c.data(), c.size());
    // Reading finalises the hash and returns memory owned by h, so the digest is copied before the
    // handle is closed.
    const u8 *p = gcry_md_read(h, iAlgo);
    Bytes v(p, p + gcry_md_get_algo_dlen(iAlgo));
    gcry_md_close(h);
    return v;
}

inline bool TdeaEcbDecrypt(const Bytes &vKey, const Bytes &vIn, Bytes *pvOut)
{
    Init();
    gcry_cipher_hd_t h = nullptr;
    // The sizes are tested before the handle is opened, so a refusal here leaves nothing to close.
    // No padding is removed later: the output is as long as the input.
    if (vKey.size() != 24 || vIn.size() % 8 != 0 || gcry_cipher_open(&h, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, 0) != 0)
        return false;
    pvOut->assign(vIn.size(), 0);
    bool bOk = gcry_cipher_setkey(h, vKey.data(), vKey.size()) == 0
               && gcry_cipher_decrypt(h, pvOut->data(), pvOut->size(), vIn.data(), vIn.size()) == 0;
    gcry_cipher_close(h);
    return bOk;
}

enum class Order { C1C3C2, C1C2C3 };

// SM2 decryption (GB/T 32918.4) with the scalar vD; *pbShortCoord tells whether
// x2 or y2 began with a zero byte (the case a hash over stripped coordinates gets wrong).
inline bool Sm2Decrypt(const Bytes &vD, const Bytes &vCipher, Order order, Bytes *pvPlain, bool *pbShortCoord = nullptr)
{
    Init();
    // C1 takes 64 octets and C3 32, so 97 is the shortest input that holds a message, of one
    // octet.
    if (vCipher.size() <= 96)
        return false;
    const size_t uLen = vCipher.size() - 96;
    gcry_ctx_t ctx = nullptr;
    if (gcry_mpi_ec_new(&ctx, nullptr, "sm2p256v1") != 0)
        return false;
    Bytes vX1(vCipher.begin(), vCipher.begin() + 32), vY1(vCipher.begin() + 32, vCipher.begin() + 64);
    gcry_mpi_t x1 = MpiOf(vX1), y1 = MpiOf(vY1), one = gcry_mpi_set_ui(nullptr, 1), d = MpiOf(vD);
    gcry_mpi_point_t c1 = gcry_mpi_point_set(nullptr, x1, y1, one), s = gcry_mpi_point_new(0);
    // A point off the curve is not multiplied. Failures from here on travel in bOk rather than
    // return, so that the releases at the end still run.
    bool bOk = gcry_mpi_ec_curve_point(c1, ctx) != 0;
    gcry_mpi_t x2 = gcry_mpi_new(0), y2 = gcry_mpi_new(0);
    if (bOk) {
        gcry_mpi_ec_mul(s, d, c1, ctx);
        bOk = gcry_mpi_ec_get_affine(x2, y2, s, ctx) == 0;
    }
    // The key derivation and the hash both need full 32-octet coordinates. After a failed curve
    // check x2 and y2 are still zero and *pbShortCoord becomes true, so it has meaning only when
    // the function returns true.
    Bytes vX2 = MpiBytes(x2, 32), vY2 = MpiBytes(y2, 32);
    if (pbShortCoord)
        *pbShortCoord = vX2[0] == 0 || vY2[0] == 0;
    // With 16 octets of message, C1C3C2 has C3 at 64 and C2 at 96; C1C2C3 has C2 at 64 and C3 at
    // 80.
    const u8 *pu1C3 = vCipher.data() + (order == Order::C1C3C2 ? 64 : 64 + uLen);
    const u8 *pu1C2 = vCipher.data() + (order == Order::C1C3C2 ? 96 : 64);
    Bytes vZ = vX2;
    vZ.insert(vZ.end(), vY2.begin(), vY2.end());
    Bytes vPlain(uLen);
    // Each round hashes x2 || y2 and a big-endian counter starting at 1 into 32 octets of key
    // stream. A 40-octet message takes two rounds and uses 8 octets of the second.
    for (size_t uDone = 0, uCt = 1; bOk && uDone < uLen; ++uCt) {
        Bytes vCt{static_cast<u8>(uCt >> 24), static_cast<u8>(uCt >> 16), static_cast<u8>(uCt >> 8), static_cast<u8>(uCt)};
        Bytes vT = Digest(GCRY_MD_SM3, vZ, vCt);
        for (size_t i = 0; i < 32 && uDone < uLen; ++i, ++uDone)
            vPlain[uDone] = pu1C2[uDone] ^ vT[i];
    }
    // C3 must equal SM3(x2 || message || y2); a wrong scalar shows up here, and *pvPlain is then
    // left as it was.
    bOk = bOk && std::memcmp(Digest(GCRY_MD_SM3, vX2, vPlain, vY2).data(), pu1C3, 32) == 0;
    if (bOk)
        pvPlain->swap(vPlain);
    gcry_mpi_release(x1); gcry_mpi_release(y1); gcry_mpi_release(one); gcry_mpi_release(d);
    gcry_mpi_release(x2); gcry_mpi_release(y2);
    gcry_mpi_point_release(c1); gcry_mpi_point_release(s);
    gcry_ctx_release(ctx);
    return bOk;
}

} // namespace oracle

namespace oracle {

// 04 || x || y of d * G on sm2p256v1.
inline Bytes Sm2PointOf(const Bytes &vD)
{
    Init();
    gcry_ctx_t ctx = nullptr;
    gcry_mpi_ec_new(&ctx, nullptr, "sm2p256v1");
    gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ctx, 1), q = gcry_mpi_point_new(0);
    gcry_mpi_t d = MpiOf(vD), x = gcry_mpi_new(0), y = gcry_mpi_new(0);
    gcry_mpi_ec_mul(q, d, g, ctx);
    gcry_mpi_ec_get_affine(x, y, q, ctx);
    Bytes v{0x04};
    // The fixed width keeps the result at 65 octets even when a coordinate begins with zeros.
    Bytes vX = MpiBytes(x, 32), vY = MpiBytes(y, 32);
    v.insert(v.end(), vX.begin(), vX.end());
    v.insert(v.end(), vY.begin(), vY.end());
    gcry_mpi_release(d); gcry_mpi_release(x); gcry_mpi_release(y);
    gcry_mpi_point_release(g); gcry_mpi_point_release(q);
    gcry_ctx_release(ctx);
    return v;
}

// The elements of a DER SEQUENCE, each whole (tag, length octets, content), as
// the driver walks them: DerGetTlvSize from the content's start. Empty when a
// size points past the end.
inline std::vector<Bytes> SequenceElements(const Bytes &vDer)
{
    std::vector<Bytes> vElements;
    u32 u4LenOctets = 0;
    // The outer size must match the input exactly, so trailing octets are refused. The outer tag
    // is not compared.
    if (vDer.size() < 2 || DerGetTlvSize(vDer.data(), &u4LenOctets) != vDer.size())
        return vElements;
    size_t uPos = 1 + u4LenOctets;
    while (uPos + 2 <= vDer.size()) {
        u32 u4Size = DerGetTlvSize(vDer.data() + uPos, nullptr);
        // A size of 0 would keep uPos in place for ever. Comparing with what remains avoids a sum
        // that could overflow.
        if (u4Size == 0 || u4Size > vDer.size() - uPos)
            return std::vector<Bytes>();
        vElements.emplace_back(vDer.begin() + static_cast<std::ptrdiff_t>(uPos),
                               vDer.begin() + static_cast<std::ptrdiff_t>(uPos + u4Size));
        uPos += u4Size;
    }
    // The loop also stops with one stray octet left, and that discards the elements already found.
    return uPos == vDer.size() ? vElements : std::vector<Bytes>();
}

inline Bytes ContentOf(const Bytes &vElement)
{
    // An element that does not read whole has no content to give.
    u32 u4LenOctets = 0;
    // An element whose content is empty gives the same empty vector as one that does not read
    // whole.
    if (vElement.size() < 2 || DerGetTlvSize(vElement.data(), &u4LenOctets) != vElement.size())
        return Bytes();
    return Bytes(vElement.begin() + 1 + u4LenOctets, vElement.end());
}

} // namespace oracle
