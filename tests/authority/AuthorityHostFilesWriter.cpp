// Writes what the host's OpenSSL checks (authority_host_check.sh): both
// authorities' certificates, every kind of certificate they issue (signing and
// encryption, RSA-1024, RSA-2048 and SM2 keys, a serial whose first byte has
// its top bit set, a validity past 2049, a size of exactly 4096 bytes), copies with one byte changed, and an
// SM2 key material ciphertext re-encoded in its ASN.1 form with its key.
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "authority/TestAuthority.h"
#include "authority/X509Encoder.h"

namespace {

using authority::Bytes;
using authority::CertUsage;
using authority::KeyClass;

std::string OutputFolder()
{
    char szPath[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string strFolder(szPath);
    strFolder = strFolder.substr(0, strFolder.find_last_of('\\') + 1) + "authority_host_check\\";
    CreateDirectoryA(strFolder.c_str(), nullptr);
    return strFolder;
}

void WriteText(const std::string &strName, const std::string &strText)
{
    std::ofstream out(OutputFolder() + strName, std::ios::binary | std::ios::trunc);
    out << strText;
    ASSERT_TRUE(out.good()) << strName;
}

void WriteBytes(const std::string &strName, const Bytes &v)
{
    WriteText(strName, std::string(v.begin(), v.end()));
}

// The same certificate with one byte of the subject's common name changed:
// still well-formed, no longer what the authority signed.
Bytes Tampered(const Bytes &vCert, const std::string &strCommonName)
{
    Bytes v = vCert;
    auto it = std::search(v.begin(), v.end(), strCommonName.begin(), strCommonName.end());
    if (it != v.end())
        *it ^= 0x01;
    return v;
}

// SEC1 ECPrivateKey on the SM2 curve, for OpenSSL's decryption.
std::string Sm2PrivateKeyPem(const Bytes &vScalar, const Bytes &vPublicKeyDer)
{
    Bytes vX, vY;
    authority::DerReadIntegerPair(vPublicKeyDer, &vX, &vY);
    Bytes vPoint{0x04};
    vPoint.insert(vPoint.end(), 32 - vX.size(), 0x00);
    vPoint.insert(vPoint.end(), vX.begin(), vX.end());
    vPoint.insert(vPoint.end(), 32 - vY.size(), 0x00);
    vPoint.insert(vPoint.end(), vY.begin(), vY.end());
    const Bytes vDer = authority::DerSequence({authority::DerSmallInteger(1), authority::DerOctetString(vScalar),
                                               authority::DerContext(0, true, authority::DerOid("1.2.156.10197.1.301")),
                                               authority::DerContext(1, true, authority::DerBitString(vPoint))});
    return "-----BEGIN EC PRIVATE KEY-----\n" + authority::ToClientBase64(vDer, "\n", 64)
           + "\n-----END EC PRIVATE KEY-----\n";
}

// SM2Ciphertext ::= SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING, ciphertext OCTET STRING }
Bytes Sm2CiphertextAsn1(const Bytes &vCipher, authority::Sm2Order order)
{
    const Bytes vX(vCipher.begin(), vCipher.begin() + 32), vY(vCipher.begin() + 32, vCipher.begin() + 64);
    const size_t uC2 = vCipher.size() - 96;
    Bytes vC3, vC2;
    if (order == authority::Sm2Order::C1C3C2) {
        vC3.assign(vCipher.begin() + 64, vCipher.begin() + 96);
        vC2.assign(vCipher.begin() + 96, vCipher.end());
    } else {
        vC2.assign(vCipher.begin() + 64, vCipher.begin() + 64 + static_cast<std::ptrdiff_t>(uC2));
        vC3.assign(vCipher.end() - 32, vCipher.end());
    }
    return authority::DerSequence({authority::DerInteger(vX), authority::DerInteger(vY),
                                   authority::DerOctetString(vC3), authority::DerOctetString(vC2)});
}

struct IssuedKind {
    KeyClass authorityClass;
    KeyClass subjectClass;
    CertUsage usage;
    const char *pszFile;
    Bytes vSerial;
    bool bLateValidity;  // notAfter in 2050: GeneralizedTime
    size_t uExactSize;
};

TEST(AuthorityHostFiles, WritesEveryKindOfCertificateAndAnSm2Ciphertext)
{
    const std::unique_ptr<authority::TestAuthority> pRsaCa = authority::TestAuthority::Create(KeyClass::Rsa2048);
    const std::unique_ptr<authority::TestAuthority> pSm2Ca = authority::TestAuthority::Create(KeyClass::Sm2);
    ASSERT_TRUE(pRsaCa && pSm2Ca);
    WriteText("ca_rsa.pem", authority::ToPem(pRsaCa->Certificate()));
    WriteText("ca_sm2.pem", authority::ToPem(pSm2Ca->Certificate()));

    const IssuedKind aKinds[] = {
        {KeyClass::Rsa2048, KeyClass::Rsa1024, CertUsage::Signing, "rsa1024_sign", {0x01, 0x02, 0x03}, false, 0},
        {KeyClass::Rsa2048, KeyClass::Rsa2048, CertUsage::Signing, "rsa2048_sign", {0x7F, 0xFF}, false, 0},
        {KeyClass::Rsa2048, KeyClass::Rsa1024, CertUsage::Encryption, "rsa1024_enc", {0x10, 0x20}, false, 0},
        {KeyClass::Rsa2048, KeyClass::Rsa2048, CertUsage::Encryption, "rsa2048_enc", {0x30}, false, 0},
        {KeyClass::Rsa2048, KeyClass::Rsa2048, CertUsage::Signing, "rsa2048_serial80", {0x80, 0x00, 0x00, 0x01}, true, 0},
        {KeyClass::Sm2, KeyClass::Sm2, CertUsage::Signing, "sm2_sign", {0x05, 0x06, 0x07, 0x08}, false, 0},
        {KeyClass::Sm2, KeyClass::Sm2, CertUsage::Encryption, "sm2_enc", {0x09}, false, 0},
        {KeyClass::Rsa2048, KeyClass::Rsa2048, CertUsage::Signing, "rsa2048_sign_4096", {0x41}, false, 4096},
        {KeyClass::Sm2, KeyClass::Sm2, CertUsage::Signing, "sm2_sign_4096", {0x42}, false, 4096},
        {KeyClass::Sm2, KeyClass::Sm2, CertUsage::Signing, "sm2_serial80", {0xFF, 0xEE, 0xDD, 0xCC, 0xBB}, true, 0},
    };
    std::string strList;
    for (const IssuedKind &kind : aKinds) {
        SCOPED_TRACE(kind.pszFile);
        authority::EncryptionKeyPair pair;
        ASSERT_TRUE(authority::GenerateEncryptionKeyPair(kind.subjectClass, &pair));
        const std::string strCn = "QUILLONKEY0000HC";
        authority::CertRequest request = authority::DefaultRequest(kind.subjectClass, pair.vPublicKeyDer, strCn, kind.usage);
        request.vSerial = kind.vSerial;
        if (kind.bLateValidity)
            request.tNotAfter = {2050, 6, 30, 12, 0, 0};
        request.uExactSize = kind.uExactSize;
        const authority::TestAuthority &ca = kind.authorityClass == KeyClass::Sm2 ? *pSm2Ca : *pRsaCa;
        Bytes vCert;
        ASSERT_TRUE(ca.Issue(request, &vCert));
        if (kind.uExactSize != 0) {
            ASSERT_EQ(kind.uExactSize, vCert.size());
        }
        const std::string strName = kind.pszFile;
        WriteText(strName + ".pem", authority::ToPem(vCert));
        WriteText(strName + "_tampered.pem", authority::ToPem(Tampered(vCert, strCn)));
        strList += strName + (kind.authorityClass == KeyClass::Sm2 ? " sm2\n" : " rsa\n");
    }
    WriteText("issued.txt", strList);

    // The key of one SM2 pair decrypts the scalar of another, sent as key material.
    authority::EncryptionKeyPair wrapping, sent;
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(KeyClass::Sm2, &wrapping));
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(KeyClass::Sm2, &sent));
    WriteText("sm2_wrapping_key.pem", Sm2PrivateKeyPem(wrapping.vPrivateKey, wrapping.vPublicKeyDer));
    WriteBytes("sm2_scalar.bin", sent.vPrivateKey);
    for (authority::Sm2Order order : {authority::Sm2Order::C1C3C2, authority::Sm2Order::C1C2C3}) {
        Bytes vMaterial;
        ASSERT_TRUE(authority::BuildKeyMaterial(sent, wrapping.vPublicKeyDer, order, &vMaterial));
        ASSERT_EQ(131u, vMaterial.size()); // 04 81 80 and 128 bytes
        const Bytes vCipher(vMaterial.begin() + 3, vMaterial.end());
        WriteBytes(order == authority::Sm2Order::C1C3C2 ? "sm2_c1c3c2_asn1.der" : "sm2_c1c2c3_asn1.der",
                   Sm2CiphertextAsn1(vCipher, order));
    }
}

} // namespace
