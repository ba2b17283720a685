// RSA over libgcrypt's raw operations. The padding is built here, so that
// the token decides every byte of the blocks.
#include "softtoken/SoftTokenRsa.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "softtoken/SoftTokenEnvelope.h"
#include "softtoken/SoftTokenGcrypt.h"

namespace softtoken {
namespace {

// Builds and checks PKCS #1 v1.5 blocks and passes them as k-byte numbers to libgcrypt's modular
// exponentiation, where k is the modulus length. Key material enters an RsaKey through Load, which
// generation and import both end in, and which keeps the private expression, a public one built
// from it, and n and e as bytes. Signing and decryption go through PrivateRaw, encryption and
// verification through RsaPublicOp. The free functions do the public half for a caller who has
// just n and e.
constexpr u32 RSA_MIN_PAD = 11;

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
    // Eleven bytes are 00 01, eight of FF and the 00 separator; a modulus too short for them is
    // refused, which also keeps the subtractions below from wrapping.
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

// The raw flag makes gcry_pk_encrypt a bare exponentiation, so this serves both encryption and
// signature checking. k has to be the modulus length of pub, since the result is written at that
// width.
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

// A DER integer may carry a leading 00, which would make a 256-byte modulus count as 257 and shift
// every block. An all-zero input gives an empty result, which the callers refuse as k == 0.
Bytes StripLeadingZeros(const Bytes &b)
{
    size_t i = 0;
    while (i < b.size() && b[i] == 0)
        ++i;
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
}

// The layout is 00 02, random nonzero padding, 00, message. With k = 256 and 32 bytes of plaintext
// uPad is 221, the separator is at 223 and the message starts at 224.
bool Pkcs1EncryptBlock(const Bytes &plain, u32 k, Bytes *pBlock)
{
    if (plain.empty() || plain.size() + RSA_MIN_PAD > k)
        return false;
    // Zero filling already supplies the leading 00 and the separator.
    pBlock->assign(k, 0);
    (*pBlock)[1] = 0x02;
    size_t uPad = k - 3 - plain.size();
    u8 *pu1Pad = pBlock->data() + 2;
    RandomBytes(pu1Pad, static_cast<u32>(uPad));
    // Decrypt takes the first zero after the 02 as the separator, so a zero in the padding would
    // cut the message at the wrong place; each one is drawn again until it is nonzero.
    for (size_t i = 0; i < uPad; ++i)
        while (pu1Pad[i] == 0)
            RandomBytes(&pu1Pad[i], 1);
    std::memcpy(pBlock->data() + 3 + uPad, plain.data(), plain.size());
    return true;
}

} // namespace

RsaKey::RsaKey() : m_pPrivate(nullptr), m_pPublic(nullptr) {}
RsaKey::~RsaKey() { Clear(); }

// gcry_sexp_release accepts null, and the pointers are reset, so clearing an empty or already
// cleared key does no harm.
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

// Takes ownership of pPrivate whatever the outcome: it is stored on success and released on
// failure, so callers must not release it afterwards.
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
    // The old key goes only once the new public expression exists, so a failed load leaves the
    // previous key usable.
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
    // The number before each colon is the length of the token after it: 2048 is written as 4:2048
    // and 512 as 3:512. The choice between 3 and 4 covers sizes of three and four digits.
    snprintf(szSpec, sizeof(szSpec), "(genkey (rsa (nbits %u:%u) (rsa-use-e 5:65537)))",
             u4Bits >= 1000 ? 4u : 3u, u4Bits);
    Sexp spec, pair;
    if (gcry_sexp_new(&spec.s, szSpec, 0, 1) != 0 || gcry_pk_genkey(&pair.s, spec.s) != 0)
        return false;
    // The token found is a new expression independent of pair, so it outlives pair and can be
    // handed to Load.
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
    // The inverse exists only when p and q share no factor, so equal primes fail here too. For 11
    // and 3 the swap gives p = 3, q = 11, and u is 4, as 3 * 4 = 12 = 1 mod 11.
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

bool RsaKey::PrivateParts(Bytes *pD, Bytes *pP, Bytes *pQ) const
{
    gcry_sexp_t priv = static_cast<gcry_sexp_t>(m_pPrivate);
    if (priv == nullptr)
        return false;
    Mpi d(TokenMpi(priv, "d")), p(TokenMpi(priv, "p")), q(TokenMpi(priv, "q"));
    if (d.m == nullptr || p.m == nullptr || q.m == nullptr)
        return false;
    *pD = MpiToBytes(d.m);
    *pP = MpiToBytes(p.m);
    *pQ = MpiToBytes(q.m);
    return true;
}

bool RsaKey::PublicRaw(const Bytes &in, Bytes *pOut) const
{
    return m_pPublic != nullptr && RsaPublicOp(static_cast<gcry_sexp_t>(m_pPublic), ModulusBytes(), in, pOut);
}

// The one private exponentiation, shared by Sign and Decrypt. The input must be below n as a
// number, not just k bytes long, because RSA is defined on 0 to n - 1.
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
    // The number loses its leading zero bytes, so it is written back at k bytes; Decrypt needs the
    // 00 at index 0.
    pOut->assign(k, 0);
    return MpiToFixed(v.m, k, pOut->data());
}

// Without a key ModulusBytes is 0, and the block builder refuses that length before any private
// operation.
bool RsaKey::Sign(u32 u4HashId, const Bytes &digest, Bytes *pSig) const
{
    Bytes block;
    return Pkcs1SignatureBlock(u4HashId, digest, ModulusBytes(), &block) && PrivateRaw(block, pSig);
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
    bool bOk = RemovePkcs1Type2(block, pPlain);
    Wipe(&block);
    return bOk;
}

// Rebuilds the whole expected block and compares all k bytes instead of parsing the recovered one,
// so padding, prefix and digest must all match exactly.
bool RsaVerify(const Bytes &n, const Bytes &e, u32 u4HashId, const Bytes &digest, const Bytes &sig)
{
    Bytes nn = StripLeadingZeros(n);
    u32 k = static_cast<u32>(nn.size());
    Sexp pub;
    Bytes expected, got;
    if (k == 0 || sig.size() != k || !RsaBuildPublic(nn, e, &pub.s))
        return false;
    Mpi ms(MpiFrom(sig)), mn(MpiFrom(nn));
    // A signature s and s + n would give the same result, so only the value below n is accepted.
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

} // namespace softtoken
