// SM2 on sm2p256v1: signatures r||s over the digest as given, and
// ciphertexts C1 (x||y) C3 C2 or C1 C2 C3 with a 64-byte C1.
#pragma once

#include "softtoken/SoftTokenCrypto.h"

namespace softtoken {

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
    // The scalar FromScalar takes back (for the token's store).
    const Bytes &PrivateScalar() const { return m_d; }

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

} // namespace softtoken
