// RSA with the public exponent 65537: PKCS #1 v1.5 signatures over the
// DigestInfo of a hash and PKCS #1 v1.5 encryption.
#pragma once

#include "softtoken/SoftTokenCrypto.h"

namespace softtoken {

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
    // The private fields FromComponents takes back (for the token's store).
    bool PrivateParts(Bytes *pD, Bytes *pP, Bytes *pQ) const;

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

} // namespace softtoken
