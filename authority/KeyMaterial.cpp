// The authority's encryption key pairs and the key material sent with them.
#include "authority/TestAuthority.h"

#include <new>

#include "authority/AuthorityCrypto.h"
#include "authority/X509Encoder.h"
#include "toolkit/Der.h"

namespace authority {

namespace {

constexpr u32 RSA_ENVELOPE_VERSION = 1;
constexpr size_t TDEA_BLOCK = 8;
const char OID_DES_EDE[] = "1.3.14.3.2.17";
const char OID_RSA_ENCRYPTION[] = "1.2.840.113549.1.1.1";

// SEQUENCE { INTEGER X, INTEGER Y } with 32-byte fields, as GenerateKeyPairs returns SM2 keys.
Bytes Sm2PublicKeyDer(const Bytes &vX, const Bytes &vY)
{
    // A 32-byte INTEGER needs at most 35 bytes in DER: tag, length, a 0x00 sign byte and the
    // value.
    u8 au1X[40], au1Y[40];
    u32 u4X = DerEncodeFixedInteger(vX.data(), static_cast<u32>(vX.size()), SM2_COORD_LEN, au1X);
    u32 u4Y = DerEncodeFixedInteger(vY.data(), static_cast<u32>(vY.size()), SM2_COORD_LEN, au1Y);
    return DerSequence({Bytes(au1X, au1X + u4X), Bytes(au1Y, au1Y + u4Y)});
}

// Undoes the INTEGER form: DER drops leading zeros, while the curve code wants 32 bytes. A 31-byte
// X gets one 0x00 back. The size test comes first because the unsigned padding count would
// otherwise wrap.
bool Sm2Point(const Bytes &vPublicKeyDer, Bytes *pvX, Bytes *pvY)
{
    if (!DerReadIntegerPair(vPublicKeyDer, pvX, pvY) || pvX->size() > SM2_COORD_LEN || pvY->size() > SM2_COORD_LEN)
        return false;
    pvX->insert(pvX->begin(), SM2_COORD_LEN - pvX->size(), 0x00);
    pvY->insert(pvY->begin(), SM2_COORD_LEN - pvY->size(), 0x00);
    return true;
}

// Encrypts the private key under a fresh session key and that key under the wrapping key, then
// encodes both. pvMaterial changes only on success.
bool RsaEnvelope(const Bytes &vPrivateKeyDer, const Bytes &vWrappingPublicKeyDer, Bytes *pvMaterial)
{
    Bytes vModulus, vExponent;
    if (!DerReadIntegerPair(vWrappingPublicKeyDer, &vModulus, &vExponent)
        || (vModulus.size() != 128 && vModulus.size() != 256))
        return false;
    u8 au1SessionKey[TDEA_KEY_LEN];
    if (!RandomTdeaKey(au1SessionKey))
        return false;
    Bytes vSessionKey(au1SessionKey, au1SessionKey + TDEA_KEY_LEN);
    Bytes vWrapped;
    bool bOk = RsaEncryptPkcs1(vModulus, vExponent, vSessionKey, &vWrapped);
    // This copy is needed only for the RSA step; the array keeps the key for the TDEA step.
    WipeBytes(&vSessionKey);
    // PKCS #7: 1 to 8 bytes, each holding the count.
    Bytes vPadded = vPrivateKeyDer;
    // A length of 1190 leaves 6 over, so 2 bytes of value 2 are added. A length of 1192 is already
    // a multiple of 8 and still gets 8 bytes, so the padding can be removed without doubt.
    const u8 u1Pad = static_cast<u8>(TDEA_BLOCK - vPadded.size() % TDEA_BLOCK);
    vPadded.insert(vPadded.end(), u1Pad, u1Pad);
    Bytes vEnciphered;
    // The result is carried in bOk instead of returning early, so that the padded key and the
    // session key are wiped on failure too.
    bOk = bOk && TdeaEcbEncrypt(au1SessionKey, vPadded, &vEnciphered);
    WipeBytes(&vPadded);
    // Volatile keeps the compiler from dropping writes to an array that is not read again.
    volatile u8 *pu1Key = au1SessionKey;
    for (size_t i = 0; i < sizeof(au1SessionKey); ++i)
        pu1Key[i] = 0;
    if (!bOk)
        return false;
    Bytes vEnvelope = DerSequence({
        DerSmallInteger(RSA_ENVELOPE_VERSION),
        DerSequence({DerOid(OID_DES_EDE), DerNull()}),
        DerSequence({DerOid(OID_RSA_ENCRYPTION), DerNull()}),
        DerOctetString(vWrapped),
        DerOctetString(vEnciphered),
    });
    if (vEnvelope.empty())
        return false;
    pvMaterial->swap(vEnvelope);
    return true;
}

} // namespace

EncryptionKeyPair::~EncryptionKeyPair()
{
    WipeBytes(&vPrivateKey);
}

// Fills the pair with freshly generated keys. The local key structures wipe their own secret
// fields when they go out of scope, which leaves the copy in pPair to its destructor. On false the
// pair may be partly filled.
bool GenerateEncryptionKeyPair(KeyClass keyClass, EncryptionKeyPair *pPair)
{
    try {
        pPair->keyClass = keyClass;
        if (keyClass == KeyClass::Sm2) {
            Sm2Fields key;
            if (!Sm2Generate(&key))
                return false;
            pPair->vPublicKeyDer = Sm2PublicKeyDer(key.x, key.y);
            pPair->vPrivateKey = key.d;
            return true;
        }
        RsaFields key;
        if (!RsaGenerate(keyClass == KeyClass::Rsa1024 ? 1024 : 2048, &key))
            return false;
        pPair->vPublicKeyDer = DerSequence({DerInteger(key.n), DerInteger(key.e)});
        // The leading 0 is the version for a two-prime key, and PKCS #1 fixes the order of the
        // fields after it.
        pPair->vPrivateKey = DerSequence({DerSmallInteger(0), DerInteger(key.n), DerInteger(key.e), DerInteger(key.d),
                                          DerInteger(key.p), DerInteger(key.q), DerInteger(key.dp),
                                          DerInteger(key.dq), DerInteger(key.qInv)});
        return !pPair->vPrivateKey.empty();
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool Sm2Encrypt(const Bytes &vPublicKeyDer, const Bytes &vPlain, Sm2Order order, Bytes *pvCipher)
{
    try {
        Bytes vX, vY;
        return Sm2Point(vPublicKeyDer, &vX, &vY) && Sm2EncryptPoint(vX, vY, vPlain, order, pvCipher);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Chooses the form by the class of the key being sent, not of the wrapping key. The wrapping key
// must be RSA for Rsa2048 and SM2 for Sm2.
bool BuildKeyMaterial(const EncryptionKeyPair &pair, const Bytes &vWrappingPublicKeyDer, Sm2Order order,
                      Bytes *pvMaterial)
{
    try {
        switch (pair.keyClass) {
        case KeyClass::Rsa1024:
            // The driver builds the envelope of a 1024-bit key itself.
            *pvMaterial = pair.vPrivateKey;
            return !pvMaterial->empty();
        case KeyClass::Rsa2048:
            return RsaEnvelope(pair.vPrivateKey, vWrappingPublicKeyDer, pvMaterial);
        case KeyClass::Sm2: {
            Bytes vCipher;
            // The scalar must have its full 32 bytes, which makes the ciphertext 128 bytes before
            // the OCTET STRING header.
            if (pair.vPrivateKey.size() != SM2_COORD_LEN
                || !Sm2Encrypt(vWrappingPublicKeyDer, pair.vPrivateKey, order, &vCipher))
                return false;
            *pvMaterial = DerOctetString(vCipher);
            return true;
        }
        }
        // Reached only when keyClass holds none of the listed values.
        return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace authority
