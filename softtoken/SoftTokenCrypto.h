// The token's cryptography over libgcrypt: RSA (e = 65537) and SM2 on
// sm2p256v1, the digests, and the block cipher of key import and device
// authentication. Key material lives only in these objects and in
// libgcrypt's memory; nothing here logs.
#pragma once

#include <vector>

#include "tarn/Types.h"

namespace softtoken {

typedef std::vector<u8> Bytes;

// Result of the routines below: true = done; false = bad input or a failed
// check (padding, signature, hash), which the callers report as their code.
bool CryptoInit();

// Digest length by the slot library's hash identifier; 0 for an unknown one.
u32 DigestLength(u32 u4HashId);

// An incremental digest.
class SoftDigest {
public:
    SoftDigest();
    ~SoftDigest();
    SoftDigest(const SoftDigest &) = delete;
    SoftDigest &operator=(const SoftDigest &) = delete;
    bool Start(u32 u4HashId);
    void Update(const u8 *pu1Data, u32 u4Len);
    bool Finish(Bytes *pOut);
private:
    void *m_pHandle;
    u32 m_u4HashId;
};

class RsaKey {
public:
    RsaKey();
    ~RsaKey();
    RsaKey(const RsaKey &) = delete;
    RsaKey &operator=(const RsaKey &) = delete;

    bool Generate(u32 u4Bits);
    // From the fields of a DER RSAPrivateKey (big-endian, no sign byte needed).
    bool FromComponents(const Bytes &n, const Bytes &e, const Bytes &d, const Bytes &p, const Bytes &q);
    u32 ModulusBytes() const { return static_cast<u32>(m_n.size()); }
    const Bytes &Modulus() const { return m_n; }
    const Bytes &Exponent() const { return m_e; }
    bool HasPrivate() const { return m_pPrivate != nullptr; }

    // Raw operations on a block of exactly the modulus length.
    bool PublicRaw(const Bytes &in, Bytes *pOut) const;
    bool PrivateRaw(const Bytes &in, Bytes *pOut) const;

    // PKCS #1 v1.5 over the DigestInfo of the digest.
    bool Sign(u32 u4HashId, const Bytes &digest, Bytes *pSig) const;
    bool Encrypt(const Bytes &plain, Bytes *pCipher) const;
    bool Decrypt(const Bytes &cipher, Bytes *pPlain) const;

    void Clear();
    void Swap(RsaKey *pOther);
private:
    bool Load(void *pPrivate);
    void *m_pPrivate;  // gcry_sexp_t
    void *m_pPublic;   // gcry_sexp_t
    Bytes m_n;
    Bytes m_e;
};

bool RsaVerify(const Bytes &n, const Bytes &e, u32 u4HashId, const Bytes &digest, const Bytes &sig);
bool RsaEncryptWith(const Bytes &n, const Bytes &e, const Bytes &plain, Bytes *pCipher);

// SM2 on sm2p256v1: signature r||s over the digest as given; ciphertext
// C1 (x||y) C3 C2 or C1 C2 C3.
class Sm2Key {
public:
    Sm2Key();
    ~Sm2Key();
    Sm2Key(const Sm2Key &) = delete;
    Sm2Key &operator=(const Sm2Key &) = delete;

    // u4ZeroCoord 0 or 1 asks for X or Y with a leading zero byte; 0xFFFFFFFF for none.
    bool Generate(u32 u4ZeroCoord);
    bool FromScalar(const Bytes &d);
    const Bytes &X() const { return m_x; }
    const Bytes &Y() const { return m_y; }
    bool HasPrivate() const { return !m_d.empty(); }

    bool Sign(const Bytes &digest, Bytes *pSig) const;
    bool Decrypt(const Bytes &cipher, bool bC1C3C2, Bytes *pPlain) const;
    void Clear();
    void Swap(Sm2Key *pOther);
private:
    Bytes m_d;
    Bytes m_x;
    Bytes m_y;
};

bool Sm2Verify(const Bytes &x, const Bytes &y, const Bytes &digest, const Bytes &sig);
bool Sm2EncryptWith(const Bytes &x, const Bytes &y, const Bytes &plain, bool bC1C3C2, Bytes *pCipher);

// Triple DES in ECB mode without padding; a 16-byte key is used as K1 K2 K1.
bool TdeaEcb(const u8 *pu1Key, u32 u4KeyLen, bool bEncrypt, const Bytes &in, Bytes *pOut);

void RandomBytes(u8 *pu1Out, u32 u4Len);
void Wipe(Bytes *pBytes);

} // namespace softtoken
