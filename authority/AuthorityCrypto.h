// The authority's cryptography over libgcrypt: RSA keys, PKCS #1 v1.5
// signatures and encryption, SM2 keys, signatures and encryption over the
// curve arithmetic, the digests and three-key TDEA.
#pragma once

#include "authority/TestAuthority.h"

namespace authority {

constexpr u32 SM2_COORD_LEN = 32;
constexpr u32 TDEA_KEY_LEN = 24;

// Initialises libgcrypt once (gcry_check_version); false when it cannot be used.
bool CryptoReady();

// RSA private key fields, big-endian magnitudes; qInv = q^-1 mod p.
struct RsaFields {
    Bytes n, e, d, p, q, dp, dq, qInv;
    ~RsaFields();
};

bool RsaGenerate(u32 u4Bits, RsaFields *pKey);
// PKCS #1 v1.5 signature over the SHA-256 DigestInfo of the message, modulus length bytes.
bool RsaSignSha256(const RsaFields &key, const Bytes &vMessage, Bytes *pvSig);
// PKCS #1 v1.5 type 2 encryption, modulus length bytes.
bool RsaEncryptPkcs1(const Bytes &vModulus, const Bytes &vExponent, const Bytes &vPlain, Bytes *pvCipher);

struct Sm2Fields {
    Bytes d, x, y;  // 32 bytes each
    ~Sm2Fields();
};

bool Sm2Generate(Sm2Fields *pKey);
// Signature r, s (32 bytes each) over SM3(Z || message), Z with the ID
// 1234567812345678 and the key's own point.
bool Sm2SignWithId(const Sm2Fields &key, const Bytes &vMessage, Bytes *pvR, Bytes *pvS);
// C1 (x || y) C3 C2, or C1 C2 C3.
bool Sm2EncryptPoint(const Bytes &vX, const Bytes &vY, const Bytes &vPlain, Sm2Order order, Bytes *pvCipher);

Bytes Sha1(const Bytes &vData);

// Three-key TDEA in ECB mode; the input a multiple of 8 bytes.
bool TdeaEcbEncrypt(const u8 *pu1Key24, const Bytes &vIn, Bytes *pvOut);
// Random key bytes; for TDEA a key libgcrypt accepts (no weak DES half).
bool RandomTdeaKey(u8 *pu1Key24);

void WipeBytes(Bytes *pv);

} // namespace authority
