// The project's test authority: an RSA-2048 or SM2 authority key with its
// self-signed certificate, X.509 v3 certificates for the DER public keys that
// GenerateKeyPairs returns, the authority's encryption key pairs and the key
// material an enrolment client receives with them. Used by the tests and by
// tarnctl; no call here throws (a failure is a false result), nothing here logs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tarn/Types.h"

namespace authority {

typedef std::vector<u8> Bytes;

// Key classes of the driver's key types; the authority itself signs with an
// RSA-2048 or an SM2 key.
enum class KeyClass { Rsa1024, Rsa2048, Sm2 };

enum class CertUsage {
    Signing,    // keyUsage digitalSignature
    Encryption  // keyUsage keyEncipherment | dataEncipherment
};

// Order of the SM2 ciphertext parts after C1 (64 bytes x || y).
enum class Sm2Order { C1C3C2, C1C2C3 };

// A UTC instant; years up to 2049 are written as UTCTime, later ones as
// GeneralizedTime (RFC 5280, 4.1.2.5).
struct CertTime {
    u16 u2Year;
    u8 u1Month;
    u8 u1Day;
    u8 u1Hour;
    u8 u1Minute;
    u8 u1Second;
};

struct CertRequest {
    // RSA: SEQUENCE { modulus, exponent }; SM2: SEQUENCE { INTEGER X, INTEGER Y }
    // (the form GenerateKeyPairs returns). The class tells which.
    KeyClass keyClass;
    Bytes vPublicKeyDer;
    std::string strCommonName;  // the authority key identifier of the key (at most 1024 bytes of UTF-8)
    Bytes vSerial;              // big-endian magnitude, 1 to 64 bytes; DER adds 0x00 before a set top bit
    CertTime tNotBefore;
    CertTime tNotAfter;
    CertUsage usage;
    // 0: the certificate's natural size. Otherwise the exact DER size wanted
    // (at most 16384), reached with a non-critical comment extension
    // (nsComment, 2.16.840.1.113730.1.13) of 'P' characters: for tests of
    // readers' length limits.
    size_t uExactSize = 0;
};

// Validity of the requests made by DefaultRequest: 2025-01-01 00:00:00 to
// 2045-12-31 23:59:59 UTC.
CertRequest DefaultRequest(KeyClass keyClass, const Bytes &vPublicKeyDer, const std::string &strCommonName,
                           CertUsage usage = CertUsage::Signing);

class TestAuthority {
public:
    // A fresh authority key of the class's algorithm (Rsa1024 is refused: the
    // authority signs with RSA-2048 or SM2) and its self-signed certificate
    // with the subject "CN=Tarn Test Authority RSA" or "... SM2". Null on failure.
    static std::unique_ptr<TestAuthority> Create(KeyClass keyClass);
    ~TestAuthority();
    TestAuthority(const TestAuthority &) = delete;
    TestAuthority &operator=(const TestAuthority &) = delete;

    KeyClass Class() const { return m_class; }
    // The authority's self-signed certificate (DER).
    const Bytes &Certificate() const { return m_vCert; }

    // DER certificate for the request, signed sha256WithRSAEncryption (RSA
    // authority) or SM2 with SM3 over Z || TBS with the ID 1234567812345678
    // (SM2 authority). False, writing nothing, for a public key that does not
    // parse as the request's class, an empty or too long serial or common
    // name, an invalid time, or an exact size that cannot be reached.
    bool Issue(const CertRequest &request, Bytes *pvCertDer) const;

private:
    TestAuthority();
    bool Sign(const Bytes &vTbs, Bytes *pvCertDer) const;
    struct Key;
    KeyClass m_class;
    std::unique_ptr<Key> m_pKey;
    Bytes m_vName;   // DER Name of the authority
    Bytes m_vKeyId;  // its subject key identifier
    Bytes m_vCert;
};

// Certificate texts. ToPem: "-----BEGIN CERTIFICATE-----" with 64-character
// lines and LF. ToClientBase64: Base64 in lines of uLineLen characters joined
// by pszSeparator ("\r\n" as the enrolment client receives it; "\n" and ","
// for tests); no separator after the last line. uLineLen 0 gives one line.
std::string ToPem(const Bytes &vDer);
std::string ToClientBase64(const Bytes &vDer, const char *pszSeparator = "\r\n", size_t uLineLen = 64);
std::string Base64Encode(const Bytes &vData);

// An encryption key pair the authority makes for a key.
struct EncryptionKeyPair {
    KeyClass keyClass;
    Bytes vPublicKeyDer;   // in GenerateKeyPairs' form, for CertRequest
    Bytes vPrivateKey;     // RSA: DER RSAPrivateKey (PKCS #1); SM2: the 32-byte scalar
    ~EncryptionKeyPair();
};

// RSA keys have the exponent 65537; SM2 keys are on sm2p256v1 with a scalar in [1, n - 2].
bool GenerateEncryptionKeyPair(KeyClass keyClass, EncryptionKeyPair *pPair);

// The key material as the client hands it to ImportEncryptCertAndPrivateKey:
// - Rsa1024: the DER RSAPrivateKey itself (vWrappingPublicKeyDer unused);
// - Rsa2048: SEQUENCE { INTEGER 1 (version), AlgorithmIdentifier desEDE
//   1.3.14.3.2.17 (symmetric), AlgorithmIdentifier rsaEncryption (key),
//   OCTET STRING (the 24-byte session key in a PKCS #1 type 2 block, RSA-encrypted
//   under vWrappingPublicKeyDer, an RSA DER public key of 1024 or 2048 bits),
//   OCTET STRING (the RSAPrivateKey padded to 8 bytes (PKCS #7) and enciphered
//   with three-key TDEA in ECB mode under the session key) };
// - Sm2: OCTET STRING (SM2 ciphertext of the scalar under vWrappingPublicKeyDer,
//   an SM2 DER public key: C1 x || y, then C3 and C2 in the order asked).
bool BuildKeyMaterial(const EncryptionKeyPair &pair, const Bytes &vWrappingPublicKeyDer, Sm2Order order,
                      Bytes *pvMaterial);

// SM2 encryption (GB/T 32918.4) under a DER public key SEQUENCE { X, Y }, over
// libgcrypt's curve arithmetic; x2 and y2 enter KDF and C3 as 32 bytes each.
bool Sm2Encrypt(const Bytes &vPublicKeyDer, const Bytes &vPlain, Sm2Order order, Bytes *pvCipher);

} // namespace authority
