// libgcrypt behind the token's key objects. RSA padding is done here on top
// of libgcrypt's raw operations, so that the token decides every byte of the
// blocks; SM2 is built on libgcrypt's curve arithmetic for the same reason
// (the exact ciphertext layouts C1C3C2 / C1C2C3 with a 64-byte C1).
#include "softtoken/SoftTokenCrypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace softtoken {
namespace {

constexpr u32 SM2_FIELD = 32;
constexpr u32 RSA_MIN_PAD = 11;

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

gcry_mpi_t MpiFrom(const u8 *pu1, size_t uLen)
{
    gcry_mpi_t m = nullptr;
    if (uLen == 0 || gcry_mpi_scan(&m, GCRYMPI_FMT_USG, pu1, uLen, nullptr) != 0) {
        gcry_mpi_release(m);
        m = gcry_mpi_new(0);
    }
    return m;
}

gcry_mpi_t MpiFrom(const Bytes &b)
{
    return MpiFrom(b.data(), b.size());
}

// Big-endian, left-padded to u4Len bytes; false when it does not fit.
bool MpiToFixed(gcry_mpi_t m, u32 u4Len, u8 *pu1Out)
{
    u8 au1Buf[1024];
    size_t uWritten = 0;
    if (gcry_mpi_cmp_ui(m, 0) == 0) {
        std::memset(pu1Out, 0, u4Len);
        return true;
    }
    if (gcry_mpi_print(GCRYMPI_FMT_USG, au1Buf, sizeof(au1Buf), &uWritten, m) != 0 || uWritten > u4Len)
        return false;
    std::memset(pu1Out, 0, u4Len - uWritten);
    std::memcpy(pu1Out + (u4Len - uWritten), au1Buf, uWritten);
    std::memset(au1Buf, 0, uWritten);
    return true;
}

Bytes MpiToBytes(gcry_mpi_t m)
{
    u8 au1Buf[1024];
    size_t uWritten = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, au1Buf, sizeof(au1Buf), &uWritten, m) != 0)
        return Bytes();
    Bytes out(au1Buf, au1Buf + uWritten);
    std::memset(au1Buf, 0, uWritten);
    return out;
}

// The value of the named parameter anywhere inside a result.
gcry_mpi_t TokenMpi(gcry_sexp_t s, const char *pszName)
{
    gcry_sexp_t l = gcry_sexp_find_token(s, pszName, 0);
    if (l == nullptr)
        return nullptr;
    gcry_mpi_t m = gcry_sexp_nth_mpi(l, 1, GCRYMPI_FMT_USG);
    gcry_sexp_release(l);
    return m;
}

int MdAlgo(u32 u4HashId)
{
    switch (u4HashId) {
    case 0x80000001: return GCRY_MD_MD5;
    case 0x80000002: return GCRY_MD_SHA1;
    case 0x80000003: return GCRY_MD_SHA256;
    case 0x80000004: return GCRY_MD_SHA384;
    case 0x80000005: return GCRY_MD_SHA512;
    case 0x80000006: return GCRY_MD_SM3;
    default: return 0;
    }
}

// DigestInfo prefixes (DER of AlgorithmIdentifier and the OCTET STRING header).
bool DigestInfoPrefix(u32 u4HashId, const u8 **ppu1Prefix, u32 *pu4Len)
{
    static const u8 s_md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    static const u8 s_sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    static const u8 s_sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    static const u8 s_sha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    static const u8 s_sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    static const u8 s_sm3[] = {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    switch (u4HashId) {
    case 0x80000001: *ppu1Prefix = s_md5; *pu4Len = sizeof(s_md5); return true;
    case 0x80000002: *ppu1Prefix = s_sha1; *pu4Len = sizeof(s_sha1); return true;
    case 0x80000003: *ppu1Prefix = s_sha256; *pu4Len = sizeof(s_sha256); return true;
    case 0x80000004: *ppu1Prefix = s_sha384; *pu4Len = sizeof(s_sha384); return true;
    case 0x80000005: *ppu1Prefix = s_sha512; *pu4Len = sizeof(s_sha512); return true;
    case 0x80000006: *ppu1Prefix = s_sm3; *pu4Len = sizeof(s_sm3); return true;
    default: return false;
    }
}

// EMSA-PKCS1-v1_5 block of k bytes.
bool Pkcs1SignatureBlock(u32 u4HashId, const Bytes &digest, u32 k, Bytes *pBlock)
{
    const u8 *pu1Prefix = nullptr;
    u32 u4PrefixLen = 0;
    if (!DigestInfoPrefix(u4HashId, &pu1Prefix, &u4PrefixLen) || digest.size() != DigestLength(u4HashId))
        return false;
    u32 tLen = u4PrefixLen + static_cast<u32>(digest.size());
    if (k < tLen + RSA_MIN_PAD)
        return false;
    pBlock->assign(k, 0xFF);
    (*pBlock)[0] = 0x00;
    (*pBlock)[1] = 0x01;
    (*pBlock)[k - tLen - 1] = 0x00;
    std::memcpy(pBlock->data() + (k - tLen), pu1Prefix, u4PrefixLen);
    std::memcpy(pBlock->data() + (k - digest.size()), digest.data(), digest.size());
    return true;
}

bool RsaPublicOp(gcry_sexp_t pub, u32 k, const Bytes &in, Bytes *pOut)
{
    if (in.size() != k)
        return false;
    Mpi m(MpiFrom(in));
    Sexp data, res;
    if (gcry_sexp_build(&data.s, nullptr, "(data (flags raw) (value %m))", m.m) != 0)
        return false;
    if (gcry_pk_encrypt(&res.s, data.s, pub) != 0)
        return false;
    Mpi a(TokenMpi(res.s, "a"));
    if (a.m == nullptr)
        return false;
    pOut->assign(k, 0);
    return MpiToFixed(a.m, k, pOut->data());
}

bool RsaBuildPublic(const Bytes &n, const Bytes &e, gcry_sexp_t *pPub)
{
    Mpi mn(MpiFrom(n)), me(MpiFrom(e));
    return gcry_sexp_build(pPub, nullptr, "(public-key (rsa (n %m) (e %m)))", mn.m, me.m) == 0;
}

Bytes StripLeadingZeros(const Bytes &b)
{
    size_t i = 0;
    while (i < b.size() && b[i] == 0)
        ++i;
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
}

// ---- SM2 over the curve arithmetic ----

bool Sm2Ctx(EcCtx *pCtx)
{
    return gcry_mpi_ec_new(&pCtx->c, nullptr, "sm2p256v1") == 0;
}

// Random scalar in [1, n - 2] (n - 1 is excluded: 1 + d must be invertible).
gcry_mpi_t RandomScalar(gcry_mpi_t n)
{
    gcry_mpi_t k = gcry_mpi_snew(0);
    Mpi nm2;
    gcry_mpi_sub_ui(nm2.m, n, 2);
    Mpi wide;
    gcry_mpi_randomize(wide.m, 320, GCRY_STRONG_RANDOM);
    gcry_mpi_mod(k, wide.m, nm2.m);
    gcry_mpi_add_ui(k, k, 1);
    return k;
}

bool Affine(gcry_mpi_point_t p, EcCtx &ctx, u8 *pu1X, u8 *pu1Y)
{
    Mpi x, y;
    if (gcry_mpi_ec_get_affine(x.m, y.m, p, ctx.c) != 0)
        return false;
    return MpiToFixed(x.m, SM2_FIELD, pu1X) && MpiToFixed(y.m, SM2_FIELD, pu1Y);
}

gcry_mpi_point_t PointFrom(const u8 *pu1X, const u8 *pu1Y)
{
    Mpi x(MpiFrom(pu1X, SM2_FIELD)), y(MpiFrom(pu1Y, SM2_FIELD));
    Mpi one;
    gcry_mpi_set_ui(one.m, 1);
    return gcry_mpi_point_set(nullptr, x.m, y.m, one.m);
}

bool Sm3(const u8 *pu1A, u32 u4A, const u8 *pu1B, u32 u4B, const u8 *pu1C, u32 u4C, u8 *pu1Out32)
{
    gcry_md_hd_t h = nullptr;
    if (gcry_md_open(&h, GCRY_MD_SM3, 0) != 0)
        return false;
    gcry_md_write(h, pu1A, u4A);
    gcry_md_write(h, pu1B, u4B);
    gcry_md_write(h, pu1C, u4C);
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
    for (u32 u4Ct = 1, u4Done = 0; u4Done < u4Len; ++u4Ct) {
        u8 au1Ct[4] = {static_cast<u8>(u4Ct >> 24), static_cast<u8>(u4Ct >> 16), static_cast<u8>(u4Ct >> 8), static_cast<u8>(u4Ct)};
        if (!Sm3(pu1Z, u4ZLen, au1Ct, 4, nullptr, 0, au1Block))
            return false;
        u32 u4Take = std::min<u32>(32, u4Len - u4Done);
        for (u32 i = 0; i < u4Take; ++i) {
            (*pOut)[u4Done + i] = au1Block[i];
            bNonZero = bNonZero || au1Block[i] != 0;
        }
        u4Done += u4Take;
    }
    std::memset(au1Block, 0, sizeof(au1Block));
    return bNonZero;
}

} // namespace

bool CryptoInit()
{
    static std::once_flag s_once;
    static bool s_bReady = false;
    std::call_once(s_once, [] {
        if (gcry_check_version(GCRYPT_VERSION) == nullptr)
            return;
        gcry_control(GCRYCTL_SUSPEND_SECMEM_WARN);
        gcry_control(GCRYCTL_INIT_SECMEM, 65536, 0);
        gcry_control(GCRYCTL_RESUME_SECMEM_WARN);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        s_bReady = true;
    });
    return s_bReady;
}

u32 DigestLength(u32 u4HashId)
{
    int iAlgo = MdAlgo(u4HashId);
    return iAlgo == 0 ? 0 : gcry_md_get_algo_dlen(iAlgo);
}

SoftDigest::SoftDigest() : m_pHandle(nullptr), m_u4HashId(0) {}

SoftDigest::~SoftDigest()
{
    if (m_pHandle != nullptr)
        gcry_md_close(static_cast<gcry_md_hd_t>(m_pHandle));
}

bool SoftDigest::Start(u32 u4HashId)
{
    int iAlgo = MdAlgo(u4HashId);
    gcry_md_hd_t h = nullptr;
    if (iAlgo == 0 || gcry_md_open(&h, iAlgo, 0) != 0)
        return false;
    if (m_pHandle != nullptr)
        gcry_md_close(static_cast<gcry_md_hd_t>(m_pHandle));
    m_pHandle = h;
    m_u4HashId = u4HashId;
    return true;
}

void SoftDigest::Update(const u8 *pu1Data, u32 u4Len)
{
    if (m_pHandle != nullptr && u4Len != 0)
        gcry_md_write(static_cast<gcry_md_hd_t>(m_pHandle), pu1Data, u4Len);
}

bool SoftDigest::Finish(Bytes *pOut)
{
    if (m_pHandle == nullptr)
        return false;
    int iAlgo = MdAlgo(m_u4HashId);
    gcry_md_hd_t h = static_cast<gcry_md_hd_t>(m_pHandle);
    const u8 *pu1 = gcry_md_read(h, iAlgo);
    pOut->assign(pu1, pu1 + gcry_md_get_algo_dlen(iAlgo));
    gcry_md_close(h);
    m_pHandle = nullptr;
    return true;
}

// ---- RSA ----

RsaKey::RsaKey() : m_pPrivate(nullptr), m_pPublic(nullptr) {}
RsaKey::~RsaKey() { Clear(); }

void RsaKey::Clear()
{
    gcry_sexp_release(static_cast<gcry_sexp_t>(m_pPrivate));
    gcry_sexp_release(static_cast<gcry_sexp_t>(m_pPublic));
    m_pPrivate = nullptr;
    m_pPublic = nullptr;
    m_n.clear();
    m_e.clear();
}

void RsaKey::Swap(RsaKey *pOther)
{
    std::swap(m_pPrivate, pOther->m_pPrivate);
    std::swap(m_pPublic, pOther->m_pPublic);
    m_n.swap(pOther->m_n);
    m_e.swap(pOther->m_e);
}

bool RsaKey::Load(void *pPrivate)
{
    gcry_sexp_t priv = static_cast<gcry_sexp_t>(pPrivate);
    Mpi n(TokenMpi(priv, "n")), e(TokenMpi(priv, "e"));
    gcry_sexp_t pub = nullptr;
    if (n.m == nullptr || e.m == nullptr
        || gcry_sexp_build(&pub, nullptr, "(public-key (rsa (n %m) (e %m)))", n.m, e.m) != 0) {
        gcry_sexp_release(priv);
        return false;
    }
    Clear();
    m_pPrivate = priv;
    m_pPublic = pub;
    m_n = MpiToBytes(n.m);
    m_e = MpiToBytes(e.m);
    return true;
}

bool RsaKey::Generate(u32 u4Bits)
{
    char szSpec[96];
    snprintf(szSpec, sizeof(szSpec), "(genkey (rsa (nbits %u:%u) (rsa-use-e 5:65537)))",
             u4Bits >= 1000 ? 4u : 3u, u4Bits);
    Sexp spec, pair;
    if (gcry_sexp_new(&spec.s, szSpec, 0, 1) != 0 || gcry_pk_genkey(&pair.s, spec.s) != 0)
        return false;
    gcry_sexp_t priv = gcry_sexp_find_token(pair.s, "private-key", 0);
    if (priv == nullptr)
        return false;
    return Load(priv) && ModulusBytes() * 8 == u4Bits;
}

bool RsaKey::FromComponents(const Bytes &n, const Bytes &e, const Bytes &d, const Bytes &p, const Bytes &q)
{
    Mpi mn(MpiFrom(n)), me(MpiFrom(e)), md(MpiFrom(d)), mp(MpiFrom(p)), mq(MpiFrom(q));
    // libgcrypt wants p < q and u = p^-1 mod q.
    if (gcry_mpi_cmp(mp.m, mq.m) > 0)
        gcry_mpi_swap(mp.m, mq.m);
    Mpi mu;
    if (gcry_mpi_cmp_ui(mp.m, 1) <= 0 || !gcry_mpi_invm(mu.m, mp.m, mq.m))
        return false;
    Mpi prod;
    gcry_mpi_mul(prod.m, mp.m, mq.m);
    if (gcry_mpi_cmp(prod.m, mn.m) != 0)
        return false;
    gcry_sexp_t priv = nullptr;
    if (gcry_sexp_build(&priv, nullptr, "(private-key (rsa (n %m) (e %m) (d %m) (p %m) (q %m) (u %m)))",
                        mn.m, me.m, md.m, mp.m, mq.m, mu.m) != 0)
        return false;
    if (gcry_pk_testkey(priv) != 0) {
        gcry_sexp_release(priv);
        return false;
    }
    return Load(priv);
}

bool RsaKey::PublicRaw(const Bytes &in, Bytes *pOut) const
{
    return m_pPublic != nullptr && RsaPublicOp(static_cast<gcry_sexp_t>(m_pPublic), ModulusBytes(), in, pOut);
}

bool RsaKey::PrivateRaw(const Bytes &in, Bytes *pOut) const
{
    u32 k = ModulusBytes();
    if (m_pPrivate == nullptr || in.size() != k)
        return false;
    Mpi c(MpiFrom(in));
    Mpi n(MpiFrom(m_n));
    if (gcry_mpi_cmp(c.m, n.m) >= 0)
        return false;
    Sexp data, res;
    if (gcry_sexp_build(&data.s, nullptr, "(enc-val (flags raw) (rsa (a %m)))", c.m) != 0)
        return false;
    if (gcry_pk_decrypt(&res.s, data.s, static_cast<gcry_sexp_t>(m_pPrivate)) != 0)
        return false;
    Mpi v(TokenMpi(res.s, "value"));
    if (v.m == nullptr)
        return false;
    pOut->assign(k, 0);
    return MpiToFixed(v.m, k, pOut->data());
}

bool RsaKey::Sign(u32 u4HashId, const Bytes &digest, Bytes *pSig) const
{
    Bytes block;
    return Pkcs1SignatureBlock(u4HashId, digest, ModulusBytes(), &block) && PrivateRaw(block, pSig);
}

static bool Pkcs1EncryptBlock(const Bytes &plain, u32 k, Bytes *pBlock)
{
    if (plain.empty() || plain.size() + RSA_MIN_PAD > k)
        return false;
    pBlock->assign(k, 0);
    (*pBlock)[1] = 0x02;
    size_t uPad = k - 3 - plain.size();
    u8 *pu1Pad = pBlock->data() + 2;
    RandomBytes(pu1Pad, static_cast<u32>(uPad));
    for (size_t i = 0; i < uPad; ++i)
        while (pu1Pad[i] == 0)
            RandomBytes(&pu1Pad[i], 1);
    std::memcpy(pBlock->data() + 3 + uPad, plain.data(), plain.size());
    return true;
}

bool RsaKey::Encrypt(const Bytes &plain, Bytes *pCipher) const
{
    Bytes block;
    bool bOk = Pkcs1EncryptBlock(plain, ModulusBytes(), &block) && PublicRaw(block, pCipher);
    Wipe(&block);
    return bOk;
}

bool RsaKey::Decrypt(const Bytes &cipher, Bytes *pPlain) const
{
    Bytes block;
    if (!PrivateRaw(cipher, &block))
        return false;
    bool bOk = block.size() >= RSA_MIN_PAD && block[0] == 0x00 && block[1] == 0x02;
    size_t uSep = 2;
    while (bOk && uSep < block.size() && block[uSep] != 0)
        ++uSep;
    bOk = bOk && uSep < block.size() && uSep >= 10 && uSep + 1 < block.size();
    if (bOk)
        pPlain->assign(block.begin() + static_cast<std::ptrdiff_t>(uSep + 1), block.end());
    Wipe(&block);
    return bOk;
}

bool RsaVerify(const Bytes &n, const Bytes &e, u32 u4HashId, const Bytes &digest, const Bytes &sig)
{
    Bytes nn = StripLeadingZeros(n);
    u32 k = static_cast<u32>(nn.size());
    Sexp pub;
    Bytes expected, got;
    if (k == 0 || sig.size() != k || !RsaBuildPublic(nn, e, &pub.s))
        return false;
    Mpi ms(MpiFrom(sig)), mn(MpiFrom(nn));
    if (gcry_mpi_cmp(ms.m, mn.m) >= 0)
        return false;
    return Pkcs1SignatureBlock(u4HashId, digest, k, &expected) && RsaPublicOp(pub.s, k, sig, &got) && got == expected;
}

bool RsaEncryptWith(const Bytes &n, const Bytes &e, const Bytes &plain, Bytes *pCipher)
{
    Bytes nn = StripLeadingZeros(n);
    u32 k = static_cast<u32>(nn.size());
    Sexp pub;
    Bytes block;
    if (k == 0 || !RsaBuildPublic(nn, e, &pub.s))
        return false;
    bool bOk = Pkcs1EncryptBlock(plain, k, &block) && RsaPublicOp(pub.s, k, block, pCipher);
    Wipe(&block);
    return bOk;
}

// ---- SM2 ----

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
        if (gcry_mpi_cmp_ui(r.m, 0) == 0 || gcry_mpi_cmp(rk.m, n.m) == 0)
            continue;
        // s = (1 + d)^-1 (k - r d) mod n
        Mpi dp1;
        gcry_mpi_add_ui(dp1.m, d.m, 1);
        if (!gcry_mpi_invm(inv.m, dp1.m, n.m))
            return false;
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
        Sm3(au1S, SM2_FIELD, plain.data(), u4Len, au1S + SM2_FIELD, SM2_FIELD, au1C3);
        Bytes c2(u4Len);
        for (u32 i = 0; i < u4Len; ++i)
            c2[i] = plain[i] ^ t[i];
        Wipe(&t);
        std::memset(au1S, 0, sizeof(au1S));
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
    if (m_d.empty() || cipher.size() <= 2 * SM2_FIELD + 32 || !Sm2Ctx(&ctx))
        return false;
    Point c1(PointFrom(cipher.data(), cipher.data() + SM2_FIELD));
    if (!gcry_mpi_ec_curve_point(c1.p, ctx.c))
        return false;
    u32 u4Len = static_cast<u32>(cipher.size()) - 2 * SM2_FIELD - 32;
    const u8 *pu1C3 = bC1C3C2 ? cipher.data() + 2 * SM2_FIELD : cipher.data() + 2 * SM2_FIELD + u4Len;
    const u8 *pu1C2 = bC1C3C2 ? cipher.data() + 2 * SM2_FIELD + 32 : cipher.data() + 2 * SM2_FIELD;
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
    u8 au1C3[32];
    bOk = bOk && Sm3(au1S, SM2_FIELD, plain.data(), u4Len, au1S + SM2_FIELD, SM2_FIELD, au1C3)
          && std::memcmp(au1C3, pu1C3, 32) == 0;
    Wipe(&t);
    std::memset(au1S, 0, sizeof(au1S));
    if (bOk)
        pPlain->swap(plain);
    Wipe(&plain);
    return bOk;
}

// ---- block cipher, random ----

bool TdeaEcb(const u8 *pu1Key, u32 u4KeyLen, bool bEncrypt, const Bytes &in, Bytes *pOut)
{
    if ((u4KeyLen != 16 && u4KeyLen != 24) || in.size() % 8 != 0)
        return false;
    u8 au1Key[24];
    std::memcpy(au1Key, pu1Key, 16);
    std::memcpy(au1Key + 16, u4KeyLen == 24 ? pu1Key + 16 : pu1Key, 8);
    gcry_cipher_hd_t h = nullptr;
    bool bOk = gcry_cipher_open(&h, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, 0) == 0;
    if (bOk) {
        // Personalisation keys are whatever the deployment chose; weak halves are its business.
        gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
        gcry_error_t err = gcry_cipher_setkey(h, au1Key, sizeof(au1Key));
        bOk = err == 0 || gcry_err_code(err) == GPG_ERR_WEAK_KEY;
    }
    if (bOk) {
        pOut->assign(in.size(), 0);
        bOk = in.empty()
              || (bEncrypt ? gcry_cipher_encrypt(h, pOut->data(), pOut->size(), in.data(), in.size())
                           : gcry_cipher_decrypt(h, pOut->data(), pOut->size(), in.data(), in.size())) == 0;
    }
    gcry_cipher_close(h);
    std::memset(au1Key, 0, sizeof(au1Key));
    return bOk;
}

void RandomBytes(u8 *pu1Out, u32 u4Len)
{
    gcry_randomize(pu1Out, u4Len, GCRY_STRONG_RANDOM);
}

void Wipe(Bytes *pBytes)
{
    volatile u8 *pu1 = pBytes->data();
    for (size_t i = 0; i < pBytes->size(); ++i)
        pu1[i] = 0;
    pBytes->clear();
}

} // namespace softtoken
