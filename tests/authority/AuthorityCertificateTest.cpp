// Certificates of the test authority as the driver's decoder, crypt32, reads
// them: subject name, serial number (little-endian, with its sign octet),
// subject public key, key usage, validity, key identifiers, issuer; and the
// encoder's fixed forms (times, serial numbers, texts).
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "AuthorityOracle.h"
#include "authority/TestAuthority.h"
#include "authority/X509Encoder.h"
#include "support/CaseNames.h"
#include "toolkit/Base64.h"

namespace {

using authority::Bytes;
using authority::CertUsage;
using authority::KeyClass;

// Issues certificates from an RSA and an SM2 test authority, hands them to crypt32 and compares
// the decoded fields with what was requested. The two authorities are created once and shared,
// while subject keys are generated afresh when a test asks for one. Parameter tables feed most of
// the issuing, refusal and encoding tests, and each row's pszWhy text supplies its test name.
// Further tests pin the encoder's exact DER, PEM and Base64 output against literal bytes, without
// going through an authority where none is needed. The common name below is 16 characters long,
// which the changed-certificate test relies on.
const char kCommonName[] = "QUILLONKEY0000HC";

// Owns one crypt32 context for the length of a scope. p is null when crypt32 cannot decode the
// bytes, so tests assert on it before use; the free function accepts null. Copying is deleted
// because two owners would free the same context twice.
struct CertContext {
    PCCERT_CONTEXT p = nullptr;
    explicit CertContext(const Bytes &vDer)
        : p(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, vDer.data(),
                                         static_cast<DWORD>(vDer.size())))
    {
    }
    ~CertContext() { CertFreeCertificateContext(p); }
    CertContext(const CertContext &) = delete;
    CertContext &operator=(const CertContext &) = delete;
};

// One authority of each kind for the whole program: key generation is the slow part.
const authority::TestAuthority &Authority(KeyClass keyClass)
{
    // Both authorities are made on the first call, whichever class is asked for, and a local
    // static is initialised once even with several threads.
    static std::unique_ptr<authority::TestAuthority> s_pRsa = authority::TestAuthority::Create(KeyClass::Rsa2048);
    static std::unique_ptr<authority::TestAuthority> s_pSm2 = authority::TestAuthority::Create(KeyClass::Sm2);
    // Any class other than Sm2 gets the RSA-2048 authority, Rsa1024 included.
    const std::unique_ptr<authority::TestAuthority> &p = keyClass == KeyClass::Sm2 ? s_pSm2 : s_pRsa;
    if (!p)
        ADD_FAILURE() << "no authority";
    return *p;
}

// A subject key the test holds, in the driver's DER form, and the bits its
// certificate must carry.
struct SubjectKey {
    Bytes vDer;
    Bytes vCertBits;
};

// Generates a new key pair on each call and keeps only its public forms, which is enough because a
// certificate carries no proof that the subject holds the private key.
SubjectKey MakeSubjectKey(KeyClass keyClass)
{
    oracle::TestKey key;
    const bool bOk = keyClass == KeyClass::Sm2 ? key.GenerateSm2() : key.GenerateRsa(keyClass == KeyClass::Rsa1024 ? 1024 : 2048);
    EXPECT_TRUE(bOk);
    SubjectKey subject;
    subject.vDer = key.Der();
    if (keyClass == KeyClass::Sm2) {
        // An SM2 key goes into the certificate as an uncompressed point: the octet 0x04, then 32
        // bytes of X and 32 of Y, 65 in all. This differs from the driver's DER form, so it is
        // built separately.
        subject.vCertBits = {0x04};
        subject.vCertBits.insert(subject.vCertBits.end(), key.blk.m_sm2.m_au1X, key.blk.m_sm2.m_au1X + 32);
        subject.vCertBits.insert(subject.vCertBits.end(), key.blk.m_sm2.m_au1Y, key.blk.m_sm2.m_au1Y + 32);
    } else {
        // For RSA the certificate's key bits are themselves the DER sequence of modulus and
        // exponent, so the two forms are equal.
        subject.vCertBits = subject.vDer;
    }
    return subject;
}

// The conversion stays in UTC, as certificate times are; going through local time would make the
// results depend on the machine's time zone.
SYSTEMTIME SystemTimeOf(const FILETIME &ft)
{
    SYSTEMTIME st{};
    FileTimeToSystemTime(&ft, &st);
    return st;
}

// Compares field by field, so that a failure names the part that differs. Milliseconds are left
// out because CertTime is compared down to the second.
void ExpectTime(const authority::CertTime &t, const FILETIME &ft)
{
    const SYSTEMTIME st = SystemTimeOf(ft);
    EXPECT_EQ(t.u2Year, st.wYear);
    EXPECT_EQ(t.u1Month, st.wMonth);
    EXPECT_EQ(t.u1Day, st.wDay);
    EXPECT_EQ(t.u1Hour, st.wHour);
    EXPECT_EQ(t.u1Minute, st.wMinute);
    EXPECT_EQ(t.u1Second, st.wSecond);
}

// A missing extension gives empty bytes, so a comparison with the expected value fails in the
// ordinary way instead of reading through a null pointer.
Bytes ExtensionValue(PCCERT_CONTEXT p, const char *pszOid)
{
    PCERT_EXTENSION pExt = CertFindExtension(pszOid, p->pCertInfo->cExtension, p->pCertInfo->rgExtension);
    return pExt ? Bytes(pExt->Value.pbData, pExt->Value.pbData + pExt->Value.cbData) : Bytes();
}

// One certificate to issue. The serial is given twice: as requested, most significant byte first,
// and as crypt32 must return it, reversed and with any sign octet at the end.
struct IssueCase {
    const char *pszWhy;
    KeyClass authorityClass;
    KeyClass subjectClass;
    CertUsage usage;
    Bytes vSerial;
    Bytes vSerialLittleEndian;  // as crypt32 gives it
    authority::CertTime tNotAfter;
};
TARN_PRINT_CASE_AS_WHY(IssueCase)

class AuthorityIssues : public ::testing::TestWithParam<IssueCase> {};

// Follows one certificate from request to decoded fields. ASSERT is used where later lines would
// read through a missing result, EXPECT elsewhere, so one run reports as many wrong fields as it
// can.
TEST_P(AuthorityIssues, ACertificateThatCrypt32Decodes)
{
    const IssueCase &c = GetParam();
    const authority::TestAuthority &ca = Authority(c.authorityClass);
    const SubjectKey subject = MakeSubjectKey(c.subjectClass);
    authority::CertRequest request = authority::DefaultRequest(c.subjectClass, subject.vDer, kCommonName, c.usage);
    // The default request fills in the rest; serial and end date are overridden because they are
    // what the rows vary beyond key classes and usage.
    request.vSerial = c.vSerial;
    request.tNotAfter = c.tNotAfter;
    Bytes vCert;
    ASSERT_TRUE(ca.Issue(request, &vCert));
    CertContext cert(vCert);
    ASSERT_NE(nullptr, cert.p) << "crypt32 refuses the certificate: " << GetLastError();
    CERT_INFO &info = *cert.p->pCertInfo;

    EXPECT_EQ(static_cast<DWORD>(CERT_V3), info.dwVersion);
    char szName[128] = {0};
    CertGetNameStringA(cert.p, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, szName, sizeof(szName));
    EXPECT_STREQ(kCommonName, szName);
    CertGetNameStringA(cert.p, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, szName, sizeof(szName));
    EXPECT_STREQ(c.authorityClass == KeyClass::Sm2 ? "Tarn Test Authority SM2" : "Tarn Test Authority RSA", szName);
    CertContext caCert(ca.Certificate());
    ASSERT_NE(nullptr, caCert.p);
    // Compares the encoded names whole, which is stricter than the display text above: chain
    // building matches a certificate's issuer to the authority's subject this way.
    EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &info.Issuer, &caCert.p->pCertInfo->Subject));

    EXPECT_EQ(c.vSerialLittleEndian,
              Bytes(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData));

    const CERT_PUBLIC_KEY_INFO &spki = info.SubjectPublicKeyInfo;
    EXPECT_EQ(subject.vCertBits, Bytes(spki.PublicKey.pbData, spki.PublicKey.pbData + spki.PublicKey.cbData));
    // Key bits are whole octets, so the bit string must declare no unused bits at its end.
    EXPECT_EQ(0u, spki.PublicKey.cUnusedBits);
    if (c.subjectClass == KeyClass::Sm2) {
        EXPECT_STREQ("1.2.840.10045.2.1", spki.Algorithm.pszObjId);
        // An SM2 key uses the general elliptic curve identifier checked above; only the
        // parameters, holding the curve's own identifier, tell it from other curves.
        const Bytes vCurve = authority::DerOid("1.2.156.10197.1.301");
        EXPECT_EQ(vCurve, Bytes(spki.Algorithm.Parameters.pbData,
                                spki.Algorithm.Parameters.pbData + spki.Algorithm.Parameters.cbData));
    } else {
        EXPECT_STREQ(szOID_RSA_RSA, spki.Algorithm.pszObjId);
    }
    EXPECT_STREQ(c.authorityClass == KeyClass::Sm2 ? "1.2.156.10197.1.501" : szOID_RSA_SHA256RSA,
                 info.SignatureAlgorithm.pszObjId);

    BYTE u1Usage = 0;
    // One byte is enough for the usages tested. Signing must read 0x80, and encryption 0x20 and
    // 0x10 together, 0x30; an extra bit fails as well as a missing one.
    ASSERT_TRUE(CertGetIntendedKeyUsage(X509_ASN_ENCODING, &info, &u1Usage, 1));
    EXPECT_EQ(c.usage == CertUsage::Signing ? CERT_DIGITAL_SIGNATURE_KEY_USAGE
                                            : (CERT_KEY_ENCIPHERMENT_KEY_USAGE | CERT_DATA_ENCIPHERMENT_KEY_USAGE),
              u1Usage);
    PCERT_EXTENSION pKeyUsage = CertFindExtension(szOID_KEY_USAGE, info.cExtension, info.rgExtension);
    ASSERT_NE(nullptr, pKeyUsage);
    EXPECT_TRUE(pKeyUsage->fCritical);

    ExpectTime(request.tNotBefore, info.NotBefore);
    ExpectTime(request.tNotAfter, info.NotAfter);

    // Subject key identifier: SHA-1 of the key bits; authority key identifier: the authority's.
    EXPECT_EQ(authority::DerOctetString(oracle::Digest(GCRY_MD_SHA1, subject.vCertBits)),
              ExtensionValue(cert.p, szOID_SUBJECT_KEY_IDENTIFIER));
    const Bytes vCaKeyId = ExtensionValue(caCert.p, szOID_SUBJECT_KEY_IDENTIFIER);
    // An octet string of 20 bytes: tag 0x04, length 0x14, then the SHA-1 value, 22 in all. The
    // size is asserted because the next lines skip those two header bytes by position.
    ASSERT_EQ(22u, vCaKeyId.size());
    // A sequence (0x30) of 22 bytes (0x16) holding context tag 0 (0x80) with 20 bytes (0x14). The
    // authority's identifier follows without its own octet string header, since the context tag
    // replaces it.
    Bytes vAki{0x30, 0x16, 0x80, 0x14};
    vAki.insert(vAki.end(), vCaKeyId.begin() + 2, vCaKeyId.end());
    EXPECT_EQ(vAki, ExtensionValue(cert.p, szOID_AUTHORITY_KEY_IDENTIFIER2));
}

// Lies before 2050, so rows that are not about dates stay with UTCTime.
const authority::CertTime kUsualEnd{2045, 12, 31, 23, 59, 59};

// The serial rows cover the rules of a DER integer. {0x80, 0x01} would read as negative, so 0x00
// goes in front, and crypt32's reversed view is {0x01, 0x80, 0x00}; {0x00, 0x00, 0x42} shrinks to
// the single byte 0x42. The last two rows stand on either side of the change of time format at
// 2050.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AuthorityIssues,
    ::testing::Values(
        IssueCase{"rsa1024 signing", KeyClass::Rsa2048, KeyClass::Rsa1024, CertUsage::Signing, {0x01, 0x02, 0x03},
                  {0x03, 0x02, 0x01}, kUsualEnd},
        IssueCase{"rsa2048 signing", KeyClass::Rsa2048, KeyClass::Rsa2048, CertUsage::Signing, {0x7F}, {0x7F}, kUsualEnd},
        IssueCase{"rsa1024 encryption", KeyClass::Rsa2048, KeyClass::Rsa1024, CertUsage::Encryption, {0x11, 0x22},
                  {0x22, 0x11}, kUsualEnd},
        IssueCase{"rsa2048 encryption", KeyClass::Rsa2048, KeyClass::Rsa2048, CertUsage::Encryption, {0x44}, {0x44},
                  kUsualEnd},
        IssueCase{"sm2 signing", KeyClass::Sm2, KeyClass::Sm2, CertUsage::Signing, {0x05, 0x06}, {0x06, 0x05}, kUsualEnd},
        IssueCase{"sm2 encryption", KeyClass::Sm2, KeyClass::Sm2, CertUsage::Encryption, {0x07}, {0x07}, kUsualEnd},
        IssueCase{"serial with top bit gets a sign octet", KeyClass::Rsa2048, KeyClass::Rsa2048, CertUsage::Signing,
                  {0x80, 0x01}, {0x01, 0x80, 0x00}, kUsualEnd},
        IssueCase{"sm2 serial with top bit gets a sign octet", KeyClass::Sm2, KeyClass::Sm2, CertUsage::Signing,
                  {0xFF, 0x00, 0x10}, {0x10, 0x00, 0xFF, 0x00}, kUsualEnd},
        IssueCase{"leading zero bytes of a serial are dropped", KeyClass::Rsa2048, KeyClass::Rsa2048, CertUsage::Signing,
                  {0x00, 0x00, 0x42}, {0x42}, kUsualEnd},
        IssueCase{"last UTCTime year", KeyClass::Rsa2048, KeyClass::Rsa2048, CertUsage::Signing, {0x01}, {0x01},
                  {2049, 12, 31, 23, 59, 59}},
        IssueCase{"GeneralizedTime from 2050", KeyClass::Sm2, KeyClass::Sm2, CertUsage::Signing, {0x01}, {0x01},
                  {2050, 1, 1, 0, 0, 0}}),
    CaseNameFromWhy());

TEST(AuthorityCertificate, Serial21BytesWithSignOctetReachesCrypt32Whole)
{
    // Readers that take RFC 5280's 20 octets and a sign octet meet exactly this.
    Bytes vSerial(21, 0x33);
    // 0x9A has its top bit set, so the encoder must add a sign octet, and the integer takes 22
    // octets.
    vSerial[0] = 0x9A;
    const SubjectKey subject = MakeSubjectKey(KeyClass::Sm2);
    authority::CertRequest request = authority::DefaultRequest(KeyClass::Sm2, subject.vDer, kCommonName);
    request.vSerial = vSerial;
    Bytes vCert;
    ASSERT_TRUE(Authority(KeyClass::Sm2).Issue(request, &vCert));
    CertContext cert(vCert);
    ASSERT_NE(nullptr, cert.p);
    // Reversed for crypt32's order, which puts the sign octet, first in the DER, at the end.
    Bytes vExpected(vSerial.rbegin(), vSerial.rend());
    vExpected.push_back(0x00);
    const CRYPT_INTEGER_BLOB &serial = cert.p->pCertInfo->SerialNumber;
    EXPECT_EQ(vExpected, Bytes(serial.pbData, serial.pbData + serial.cbData));
}

// bReached is the result expected from Issue: true when a certificate of exactly uSize bytes can
// be made.
struct ExactSizeCase {
    const char *pszWhy;
    KeyClass authorityClass;
    size_t uSize;
    bool bReached;
};
TARN_PRINT_CASE_AS_WHY(ExactSizeCase)

class AuthorityExactSize : public ::testing::TestWithParam<ExactSizeCase> {};

TEST_P(AuthorityExactSize, CertificateHasTheSizeAskedAndStillDecodes)
{
    const ExactSizeCase &c = GetParam();
    // The subject's class follows the authority's, so each row uses one algorithm throughout.
    const KeyClass subjectClass = c.authorityClass == KeyClass::Sm2 ? KeyClass::Sm2 : KeyClass::Rsa2048;
    const SubjectKey subject = MakeSubjectKey(subjectClass);
    authority::CertRequest request = authority::DefaultRequest(subjectClass, subject.vDer, kCommonName);
    request.uExactSize = c.uSize;
    Bytes vCert;
    ASSERT_EQ(c.bReached, Authority(c.authorityClass).Issue(request, &vCert));
    // A refused size leaves no certificate to examine, so the test ends once the refusal itself
    // has been checked.
    if (!c.bReached)
        return;
    EXPECT_EQ(c.uSize, vCert.size());
    CertContext cert(vCert);
    ASSERT_NE(nullptr, cert.p);
    // Reading the key back shows that reaching the size did not disturb the fields around it.
    EXPECT_EQ(subject.vCertBits, Bytes(cert.p->pCertInfo->SubjectPublicKeyInfo.PublicKey.pbData,
                                       cert.p->pCertInfo->SubjectPublicKeyInfo.PublicKey.pbData
                                           + cert.p->pCertInfo->SubjectPublicKeyInfo.PublicKey.cbData));
}

// Neighbouring sizes such as 4096 and 4097 show that the size is met to the byte and not rounded.
// The two refusals lie below what a bare certificate takes and one byte above 16384.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorityExactSize,
    ::testing::Values(ExactSizeCase{"rsa 4096", KeyClass::Rsa2048, 4096, true},
                      ExactSizeCase{"rsa 4097", KeyClass::Rsa2048, 4097, true},
                      ExactSizeCase{"sm2 4096", KeyClass::Sm2, 4096, true},
                      ExactSizeCase{"sm2 4097", KeyClass::Sm2, 4097, true},
                      ExactSizeCase{"sm2 1000", KeyClass::Sm2, 1000, true},
                      ExactSizeCase{"smaller than the bare certificate", KeyClass::Sm2, 200, false},
                      ExactSizeCase{"over 16384", KeyClass::Rsa2048, 16385, false}),
    CaseNameFromWhy());

TEST(AuthorityCertificate, AuthorityCertificatesAreSelfSignedAuthorities)
{
    for (KeyClass keyClass : {KeyClass::Rsa2048, KeyClass::Sm2}) {
        CertContext ca(Authority(keyClass).Certificate());
        ASSERT_NE(nullptr, ca.p);
        // Equal issuer and subject names mark a self-issued certificate; the RSA signature itself
        // is verified in the next test.
        EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &ca.p->pCertInfo->Issuer, &ca.p->pCertInfo->Subject));
        PCERT_EXTENSION pBasic = CertFindExtension(szOID_BASIC_CONSTRAINTS2, ca.p->pCertInfo->cExtension,
                                                   ca.p->pCertInfo->rgExtension);
        ASSERT_NE(nullptr, pBasic);
        EXPECT_TRUE(pBasic->fCritical);
        // A sequence holding just the boolean TRUE, encoded 0xFF as DER requires: it is an
        // authority, with no limit on path length.
        EXPECT_EQ((Bytes{0x30, 0x03, 0x01, 0x01, 0xFF}), Bytes(pBasic->Value.pbData, pBasic->Value.pbData + pBasic->Value.cbData));
        BYTE u1Usage = 0;
        ASSERT_TRUE(CertGetIntendedKeyUsage(X509_ASN_ENCODING, ca.p->pCertInfo, &u1Usage, 1));
        // Certificate signing is 0x04 and CRL signing 0x02, so the byte must be exactly 0x06, with
        // no end-entity usage beside them.
        EXPECT_EQ(CERT_KEY_CERT_SIGN_KEY_USAGE | CERT_CRL_SIGN_KEY_USAGE, u1Usage);
    }
    // An RSA-1024 authority is refused with a null pointer, although RSA-1024 subjects are
    // accepted.
    EXPECT_EQ(nullptr, authority::TestAuthority::Create(KeyClass::Rsa1024)) << "authorities sign with RSA-2048 or SM2";
}

// crypt32 checks RSA signatures itself: the authority's signature holds over
// its certificate and not over a changed one.
TEST(AuthorityCertificate, Crypt32VerifiesTheRsaSignatureAndRefusesAChangedCertificate)
{
    const authority::TestAuthority &ca = Authority(KeyClass::Rsa2048);
    CertContext caCert(ca.Certificate());
    ASSERT_NE(nullptr, caCert.p);
    const SubjectKey subject = MakeSubjectKey(KeyClass::Rsa1024);
    Bytes vCert;
    ASSERT_TRUE(ca.Issue(authority::DefaultRequest(KeyClass::Rsa1024, subject.vDer, kCommonName), &vCert));
    // Points into the decoded data that caCert owns, so caCert has to stay alive through all the
    // checks below.
    PCERT_PUBLIC_KEY_INFO pCaKey = &caCert.p->pCertInfo->SubjectPublicKeyInfo;
    EXPECT_TRUE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, vCert.data(), static_cast<DWORD>(vCert.size()), pCaKey))
        << GetLastError();
    // The authority's certificate verifies under the key it carries itself, which is what
    // self-signed means.
    EXPECT_TRUE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, ca.Certificate().data(),
                                                static_cast<DWORD>(ca.Certificate().size()), pCaKey));
    Bytes vChanged = vCert;
    // Searches for the 16 characters without their terminating zero. Flipping the lowest bit turns
    // 'Q' (0x51) into 'P' (0x50): the lengths and structure stay valid, so what fails afterwards
    // is the signature and not the decoding.
    auto it = std::search(vChanged.begin(), vChanged.end(), kCommonName, kCommonName + 16);
    ASSERT_NE(vChanged.end(), it);
    *it ^= 0x01;
    EXPECT_FALSE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, vChanged.data(),
                                                 static_cast<DWORD>(vChanged.size()), pCaKey));
}

// One request that must be refused. An empty vPublicKeyDer asks the test to generate a key, so a
// row spells out a key only when the key is what is wrong.
struct RefusedRequestCase {
    const char *pszWhy;
    KeyClass subjectClass;
    Bytes vPublicKeyDer;  // empty: a valid key of the class
    Bytes vSerial;
    authority::CertTime tNotAfter;
    // The default lets rows about other fields leave the name out; it comes last for that reason,
    // since the members are filled in order.
    std::string strCommonName = kCommonName;
};
TARN_PRINT_CASE_AS_WHY(RefusedRequestCase)

class AuthorityRefuses : public ::testing::TestWithParam<RefusedRequestCase> {};

// The output starts with a marker byte, so both writing to it and clearing it on failure would be
// noticed.
TEST_P(AuthorityRefuses, ARequestItCannotEncode)
{
    const RefusedRequestCase &c = GetParam();
    const Bytes vKey = c.vPublicKeyDer.empty() ? MakeSubjectKey(c.subjectClass).vDer : c.vPublicKeyDer;
    authority::CertRequest request = authority::DefaultRequest(c.subjectClass, vKey, c.strCommonName);
    request.vSerial = c.vSerial;
    request.tNotAfter = c.tNotAfter;
    Bytes vCert{0xAA};
    // The SM2 authority serves all the rows, including the one whose subject is declared as RSA.
    EXPECT_FALSE(Authority(KeyClass::Sm2).Issue(request, &vCert));
    EXPECT_EQ(Bytes{0xAA}, vCert) << "nothing written on failure";
}

// Builds a public key in the driver's form, a sequence of X and Y, with X of a chosen length.
// uXLen must be at least 1, because the first byte is overwritten; a first byte other than zero
// keeps the integer at that full length.
Bytes Sm2Der(size_t uXLen, u8 u1XFirst)
{
    Bytes vX(uXLen, 0x11);
    vX[0] = u1XFirst;
    Bytes v = authority::DerSequence({authority::DerInteger(vX), authority::DerInteger(Bytes(32, 0x22))});
    return v;
}

// Dates fail because 2027 is no leap year, month 13 does not exist and 1949 lies before the
// encodable range. Keys fail by size, by being of the other class, or by structure: 02 01 80 is
// the integer -128, and 0x31 is the tag of a set where a sequence (0x30) belongs.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorityRefuses,
    ::testing::Values(
        RefusedRequestCase{"empty serial", KeyClass::Sm2, {}, {}, kUsualEnd},
        RefusedRequestCase{"common name of 1025 bytes", KeyClass::Sm2, {}, {0x01}, kUsualEnd, std::string(1025, 'Q')},
        RefusedRequestCase{"serial of 65 bytes", KeyClass::Sm2, {}, Bytes(65, 0x01), kUsualEnd},
        RefusedRequestCase{"February 29 of 2027", KeyClass::Sm2, {}, {0x01}, {2027, 2, 29, 0, 0, 0}},
        RefusedRequestCase{"month 13", KeyClass::Sm2, {}, {0x01}, {2030, 13, 1, 0, 0, 0}},
        RefusedRequestCase{"year 1949", KeyClass::Sm2, {}, {0x01}, {1949, 12, 31, 0, 0, 0}},
        RefusedRequestCase{"sm2 coordinate of 33 bytes", KeyClass::Sm2, Sm2Der(33, 0x01), {0x01}, kUsualEnd},
        RefusedRequestCase{"rsa key given as sm2", KeyClass::Sm2,
                           authority::DerSequence({authority::DerInteger(Bytes(128, 0xC1)),
                                                   authority::DerInteger({0x01, 0x00, 0x01})}),
                           {0x01}, kUsualEnd},
        RefusedRequestCase{"sm2 key given as rsa", KeyClass::Rsa2048, Sm2Der(32, 0x01), {0x01}, kUsualEnd},
        RefusedRequestCase{"negative integer", KeyClass::Sm2, {0x30, 0x06, 0x02, 0x01, 0x80, 0x02, 0x01, 0x01}, {0x01},
                           kUsualEnd},
        RefusedRequestCase{"not a sequence", KeyClass::Sm2, {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, {0x01},
                           kUsualEnd}),
    CaseNameFromWhy());

// The expected text starts with U for UTCTime or G for GeneralizedTime, which stands for the tag
// and is not part of the encoded content.
struct TimeCase {
    const char *pszWhy;
    authority::CertTime t;
    const char *pszEncoded;  // tag character then text; empty: refused
};
TARN_PRINT_CASE_AS_WHY(TimeCase)

class CertTimeEncoding : public ::testing::TestWithParam<TimeCase> {};

TEST_P(CertTimeEncoding, UtcTimeUpTo2049GeneralizedTimeAfter)
{
    const TimeCase &c = GetParam();
    const Bytes v = authority::DerTime(c.t);
    const std::string strExpected = c.pszEncoded;
    // DerTime reports a date it cannot encode by returning no bytes at all.
    if (strExpected.empty()) {
        EXPECT_TRUE(v.empty());
        return;
    }
    ASSERT_GE(v.size(), 2u);
    EXPECT_EQ(strExpected[0] == 'U' ? 0x17 : 0x18, v[0]);
    // The letter for the tag is not counted: "U500101000000Z" has 14 characters and a content
    // length of 13, while the GeneralizedTime form has 15 because its year takes four digits.
    EXPECT_EQ(strExpected.size() - 1, v[1]);
    EXPECT_EQ(strExpected.substr(1), std::string(v.begin() + 2, v.end()));
}

// The rows sit at the edges of each rule. 2028 has a February 29, but 2100 does not: it divides by
// 100 and not by 400. Hour 24, day 0 and April 31 must be refused, not carried over into a
// neighbouring date.
INSTANTIATE_TEST_SUITE_P(
    Cases, CertTimeEncoding,
    ::testing::Values(TimeCase{"first UTCTime year", {1950, 1, 1, 0, 0, 0}, "U500101000000Z"},
                      TimeCase{"last UTCTime second", {2049, 12, 31, 23, 59, 59}, "U491231235959Z"},
                      TimeCase{"first GeneralizedTime second", {2050, 1, 1, 0, 0, 0}, "G20500101000000Z"},
                      TimeCase{"leap day", {2028, 2, 29, 12, 30, 45}, "U280229123045Z"},
                      TimeCase{"leap day of 2100 does not exist", {2100, 2, 29, 0, 0, 0}, ""},
                      TimeCase{"hour 24", {2030, 1, 1, 24, 0, 0}, ""},
                      TimeCase{"day 0", {2030, 1, 0, 0, 0, 0}, ""},
                      TimeCase{"April 31", {2030, 4, 31, 0, 0, 0}, ""}),
    CaseNameFromWhy());

// The third byte counts the unused bits at the end, which DER wants as the number of trailing
// zeros: 0x80 leaves 7, 0x30 leaves 4 and 0x06 leaves 1.
TEST(AuthorityCertificate, KeyUsageBitsAreMinimalBitStrings)
{
    EXPECT_EQ((Bytes{0x03, 0x02, 0x07, 0x80}), authority::DerBitStringFlags(0x80)) << "digitalSignature";
    EXPECT_EQ((Bytes{0x03, 0x02, 0x04, 0x30}), authority::DerBitStringFlags(0x30)) << "keyEncipherment, dataEncipherment";
    EXPECT_EQ((Bytes{0x03, 0x02, 0x01, 0x06}), authority::DerBitStringFlags(0x06)) << "keyCertSign, cRLSign";
}

// The long form for content of 256 bytes and more, as the toolkit writes it.
TEST(AuthorityCertificate, ElementsUseTheLengthFormOfTheirSize)
{
    // 127 is the largest length that fits in one byte. 128 needs 0x81 and one length byte, and
    // 300, which is 0x012C, needs 0x82 and two.
    const Bytes v127 = authority::DerElement(0x30, Bytes(127, 0x01));
    EXPECT_EQ((Bytes{0x30, 0x7F}), Bytes(v127.begin(), v127.begin() + 2));
    const Bytes v128 = authority::DerElement(0x04, Bytes(128, 0x01));
    EXPECT_EQ((Bytes{0x04, 0x81, 0x80}), Bytes(v128.begin(), v128.begin() + 3));
    const Bytes v300 = authority::DerElement(0xA3, Bytes(300, 0x01));
    EXPECT_EQ((Bytes{0xA3, 0x82, 0x01, 0x2C}), Bytes(v300.begin(), v300.begin() + 4));
    // 300 bytes of content after a header of four: the tag, 0x82 and two length bytes.
    EXPECT_EQ(304u, v300.size());
}

// A way of breaking Base64 text into lines: uLineLen counts the characters of a full line without
// the separator.
struct TextCase {
    const char *pszWhy;
    const char *pszSeparator;
    size_t uLineLen;
};
TARN_PRINT_CASE_AS_WHY(TextCase)

class ClientText : public ::testing::TestWithParam<TextCase> {};

// Splits the text again at the separator, checks the line lengths and decodes what remains when
// the separators are taken out.
TEST_P(ClientText, LinesOfTheLengthJoinedByTheSeparatorDecodeToTheDer)
{
    const TextCase &c = GetParam();
    const SubjectKey subject = MakeSubjectKey(KeyClass::Rsa2048);
    Bytes vCert;
    ASSERT_TRUE(Authority(KeyClass::Rsa2048).Issue(authority::DefaultRequest(KeyClass::Rsa2048, subject.vDer, kCommonName), &vCert));
    const std::string strText = authority::ToClientBase64(vCert, c.pszSeparator, c.uLineLen);
    const std::string strSeparator = c.pszSeparator;
    std::string strJoined;
    size_t uPos = 0, uLines = 0;
    // The condition allows uPos to equal the size on purpose: text ending in a separator then
    // yields one more, empty line, and the check for the last line reports it.
    while (uPos <= strText.size()) {
        size_t uNext = strText.find(strSeparator, uPos);
        const std::string strLine = strText.substr(uPos, uNext == std::string::npos ? std::string::npos : uNext - uPos);
        ++uLines;
        if (uNext != std::string::npos) {
            // A line followed by a separator must be full; only the last may be shorter.
            EXPECT_EQ(c.uLineLen, strLine.size()) << "line " << uLines;
        } else {
            EXPECT_TRUE(!strLine.empty() && strLine.size() <= c.uLineLen) << "no separator after the last line";
        }
        strJoined += strLine;
        if (uNext == std::string::npos)
            break;
        uPos = uNext + strSeparator.size();
    }
    // Rounds up: 130 characters at 64 a line give (130 + 63) / 64 = 3 lines. This catches
    // separators that are missing altogether.
    EXPECT_EQ((strJoined.size() + c.uLineLen - 1) / c.uLineLen, uLines);
    // Four characters decode to at most three bytes, so this holds the result with one byte to
    // spare; the decoder's return value then cuts it to the real length, which padding makes
    // shorter.
    Bytes vDecoded(strJoined.size() / 4 * 3 + 1);
    vDecoded.resize(Base64Decode(reinterpret_cast<const u8 *>(strJoined.data()), static_cast<u32>(strJoined.size()),
                                 vDecoded.data()));
    EXPECT_EQ(vCert, vDecoded);
}

// Both line lengths are multiples of four, so no group of four characters is split between lines.
// The comma row shows that the separator need not be a line break.
INSTANTIATE_TEST_SUITE_P(Cases, ClientText,
                         ::testing::Values(TextCase{"CR LF, 64", "\r\n", 64}, TextCase{"LF, 64", "\n", 64},
                                           TextCase{"comma, 64", ",", 64}, TextCase{"CR LF, 76", "\r\n", 76}),
                         CaseNameFromWhy());

TEST(AuthorityCertificate, PemDecodesWithCrypt32AndBase64HasItsPadding)
{
    // Three bytes fill a group of four characters exactly; two leave one padding sign and one
    // leaves two.
    EXPECT_EQ("TWFu", authority::Base64Encode({'M', 'a', 'n'}));
    EXPECT_EQ("TWE=", authority::Base64Encode({'M', 'a'}));
    EXPECT_EQ("TQ==", authority::Base64Encode({'M'}));
    const Bytes &vCert = Authority(KeyClass::Sm2).Certificate();
    const std::string strPem = authority::ToPem(vCert);
    // Position 0 means the text begins with the header line, ended by a bare LF.
    EXPECT_EQ(0u, strPem.find("-----BEGIN CERTIFICATE-----\n"));
    DWORD cbDer = 0;
    // The first call has no buffer and only asks for the size, the second fills a buffer of that
    // size. The header mode makes crypt32 require the BEGIN and END lines.
    ASSERT_TRUE(CryptStringToBinaryA(strPem.c_str(), static_cast<DWORD>(strPem.size()), CRYPT_STRING_BASE64HEADER,
                                     nullptr, &cbDer, nullptr, nullptr));
    Bytes vDer(cbDer);
    ASSERT_TRUE(CryptStringToBinaryA(strPem.c_str(), static_cast<DWORD>(strPem.size()), CRYPT_STRING_BASE64HEADER,
                                     vDer.data(), &cbDer, nullptr, nullptr));
    EXPECT_EQ(vCert, vDer);
}

} // namespace
