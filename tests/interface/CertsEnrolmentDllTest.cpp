// The single-certificate enrolment through the real DLL and the software
// token: GenerateKeyPairs, the test authority issues the signing certificate
// for the public key returned, ImportSignCert with the text the enrolment
// client receives, then GetCert and GetSignCertSerialNumber hand back what the
// authority issued.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaseNames.h"
#include "DllFixture.h"
#include "authority/TestAuthority.h"
#include "interface/CertRetrieval.h"

namespace {

// Exactly sixteen characters. A key identifier for the driver is this text plus a two-character
// tail, as in "QUILLONKEY0000E1" + "19".
constexpr char kTarnId[] = "QUILLONKEY0000E1";
constexpr u32 kSlot = 7; // USB port 6
constexpr int kPort = 6;

using authority::Bytes;
using authority::KeyClass;

// One authority of each algorithm for the whole program: RSA-2048 keys are slow to make.
authority::TestAuthority &Authority(KeyClass keyClass)
{
    // Both authorities start out null and are made on first use, so a run that needs one algorithm
    // does not pay for the other.
    static std::unique_ptr<authority::TestAuthority> s_pRsa, s_pSm2;
    // A reference to the pointer, not a copy, so the assignment below fills the static and the
    // next call finds it.
    std::unique_ptr<authority::TestAuthority> &p = keyClass == KeyClass::Sm2 ? s_pSm2 : s_pRsa;
    if (!p) {
        // Every class but Sm2 ends up at Rsa2048, so asking for Rsa1024 also gives the shared
        // RSA-2048 authority.
        p = authority::TestAuthority::Create(keyClass == KeyClass::Sm2 ? KeyClass::Sm2 : KeyClass::Rsa2048);
    }
    return *p;
}

// The serial number's DER content octets: the magnitude, with 0x00 before a set top bit.
Bytes SerialContent(const Bytes &vMagnitude)
{
    Bytes v = vMagnitude;
    // {0xC3} becomes 00 C3, while a number starting with 0x7F stays as it is. The empty test comes
    // first because v[0] must exist.
    if (!v.empty() && (v[0] & 0x80) != 0) {
        v.insert(v.begin(), 0x00);
    }
    return v;
}

// Takes its argument by value, so the caller's octets keep their order.
Bytes Reversed(Bytes v)
{
    std::reverse(v.begin(), v.end());
    return v;
}

// Steps by 7 modulo 256: from 0xA0 the fourteenth octet is 0xFB and the fifteenth wraps to 0x02.
// Neighbouring octets always differ, so a swapped or reversed serial number cannot compare equal
// by chance.
Bytes Counting(u8 u1First, size_t uLen)
{
    Bytes v(uLen);
    for (size_t i = 0; i < uLen; ++i) {
        v[i] = static_cast<u8>(u1First + 7 * i);
    }
    return v;
}

// One enrolment. The key's class and the issuer's class are separate so that a certificate signed
// with the other algorithm is covered too; keyClass has to agree with the key type character in
// pszTail.
struct EnrolmentCase {
    const char *pszTail;      // container index and key type character
    KeyClass keyClass;
    KeyClass authorityClass;
    // Given without a sign octet; SerialContent adds it for the expected value.
    Bytes vSerial;            // big-endian magnitude
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(EnrolmentCase)

class SingleCertificateEnrolment : public DllFixture, public ::testing::WithParamInterface<EnrolmentCase> {
protected:
    // The base fixture and the driver come first, then the key is inserted. A failed assertion
    // here keeps the test body from running.
    void SetUp() override
    {
        DllFixture::SetUp();
        StartDriver();
        ASSERT_EQ(0u, m_token.InsertDefaultKey(kSlot, kTarnId));
    }
};

// Runs the whole enrolment for one row, then tries a second certificate on the same key. The
// ASSERT lines guard steps whose output the next step consumes.
TEST_P(SingleCertificateEnrolment, GetCertAndSerialNumberGiveBackWhatTheAuthorityIssued)
{
    const EnrolmentCase &c = GetParam();
    const std::string strKeyId = std::string(kTarnId) + c.pszTail;

    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strKeyId.c_str(), kPort, au1Sign.data(), &iSignLen, 0, au1Temp.data(),
                                           &iTempLen));
    // The request takes the public key cut to the length the driver reported, so a wrong iSignLen
    // spoils the certificate or its import.
    authority::CertRequest request = authority::DefaultRequest(
        c.keyClass, Bytes(au1Sign.begin(), au1Sign.begin() + iSignLen), std::string(kTarnId, 16));
    request.vSerial = c.vSerial;
    Bytes vCert;
    ASSERT_TRUE(Authority(c.authorityClass).Issue(request, &vCert));

    const std::string strText = authority::ToClientBase64(vCert, "\r\n");
    // Makes sure the text really contains line breaks; otherwise the import below would not
    // exercise them.
    ASSERT_NE(std::string::npos, strText.find("\r\n"));
    ASSERT_EQ(1, m_dll.pfnImportSignCert(strKeyId.c_str(), kPort, strText.data(), static_cast<int>(strText.size())));

    // The encryption length starts at -1, so the 0 expected below must have been written by
    // GetCert and is not left over from the initialiser.
    std::vector<u8> vSign(CERT_CAPACITY), vEnc(CERT_CAPACITY, 0xEE);
    int iCertLen = 0, iEncLen = -1;
    ASSERT_EQ(1, m_dll.pfnGetCert(strKeyId.c_str(), kPort, vSign.data(), &iCertLen, vEnc.data(), &iEncLen));
    EXPECT_EQ(vCert, Bytes(vSign.begin(), vSign.begin() + iCertLen));
    EXPECT_EQ(0, iEncLen);

    std::array<u8, SERIAL_NUMBER_CAPACITY> au1Serial{};
    int iSerialLen = 0;
    ASSERT_EQ(1, m_dll.pfnGetSignCertSerialNumber(strKeyId.c_str(), kPort, au1Serial.data(), &iSerialLen));
    const Bytes vSerialOut(au1Serial.begin(), au1Serial.begin() + iSerialLen);
    // The driver gives the content octets lowest first: 01 02 03 comes back as 03 02 01, and C3,
    // encoded as 00 C3, comes back as C3 00.
    EXPECT_EQ(Reversed(SerialContent(c.vSerial)), vSerialOut);

    // The platform's decoder, asked directly, agrees.
    PCCERT_CONTEXT pContext = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, vCert.data(),
                                                           static_cast<DWORD>(vCert.size()));
    ASSERT_NE(nullptr, pContext);
    // CryptoAPI keeps the serial number lowest octet first as well, so it is compared without
    // reversing. The blob points into the context, which therefore may be freed only after the
    // comparison.
    const CRYPT_INTEGER_BLOB &blob = pContext->pCertInfo->SerialNumber;
    EXPECT_EQ(Bytes(blob.pbData, blob.pbData + blob.cbData), vSerialOut);
    CertFreeCertificateContext(pContext);

    // The key now holds its certificate: a second one is refused and the first stays.
    Bytes vOther;
    // Only the serial number changes. The second certificate is for the same public key, so it
    // differs from the first without being a certificate of some other key.
    request.vSerial = {0x42};
    ASSERT_TRUE(Authority(c.authorityClass).Issue(request, &vOther));
    const std::string strOther = authority::ToClientBase64(vOther, "\r\n");
    EXPECT_EQ(0, m_dll.pfnImportSignCert(strKeyId.c_str(), kPort, strOther.data(), static_cast<int>(strOther.size())));
    ASSERT_EQ(1, m_dll.pfnGetCert(strKeyId.c_str(), kPort, vSign.data(), &iCertLen, nullptr, nullptr));
    EXPECT_EQ(vCert, Bytes(vSign.begin(), vSign.begin() + iCertLen));
    // Counted over the whole test, so the refused import must have released its lock too.
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_LOCK), m_token.pfnCallCount(SLOT_ENTRY_UNLOCK));
}

// The rows cover content lengths of 3, 9, 21, 16 and 2 octets, with and without a sign octet. The
// second and fifth rows have a key of one algorithm certified by an authority of the other.
INSTANTIATE_TEST_SUITE_P(
    KeyClasses, SingleCertificateEnrolment,
    ::testing::Values(
        EnrolmentCase{"00", KeyClass::Rsa1024, KeyClass::Rsa2048, {0x01, 0x02, 0x03}, "RSA 1024 type 0"},
        EnrolmentCase{"19", KeyClass::Rsa1024, KeyClass::Sm2, Counting(0x91, 8), "RSA 1024 type 9 sign octet"},
        EnrolmentCase{"0A", KeyClass::Rsa2048, KeyClass::Rsa2048, Counting(0xA0, 20),
                      "RSA 2048 type A 20 octets and sign octet"},
        EnrolmentCase{"04", KeyClass::Sm2, KeyClass::Sm2, Counting(0x7F, 16), "SM2 type 4 16 octets first 7F"},
        EnrolmentCase{"2B", KeyClass::Sm2, KeyClass::Rsa2048, {0xC3}, "SM2 type B one octet and sign octet"}),
    CaseNameFromWhy());

class EnrolmentAtTheSizeLimit : public DllFixture {
protected:
    void SetUp() override
    {
        DllFixture::SetUp();
        StartDriver();
        ASSERT_EQ(0u, m_token.InsertDefaultKey(kSlot, kTarnId));
    }
};

// The certificate that is too long is tried first, while the key is still empty. After a
// successful import it would be refused anyway, because the key already holds one.
TEST_F(EnrolmentAtTheSizeLimit, AuthoritysCertificateOf4096BytesImportsAndOneByteMoreDoesNot)
{
    const std::string strKeyId = std::string(kTarnId) + "05";
    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strKeyId.c_str(), kPort, au1Sign.data(), &iSignLen, 0, au1Temp.data(),
                                           &iTempLen));
    authority::CertRequest request = authority::DefaultRequest(
        KeyClass::Sm2, Bytes(au1Sign.begin(), au1Sign.begin() + iSignLen), std::string(kTarnId, 16));
    request.vSerial = {0x99, 0x01};

    Bytes vTooLong, vFull;
    // The two certificates come from one request and differ in the size asked for, so the size
    // alone separates the refused one from the accepted one.
    request.uExactSize = CERT_CAPACITY + 1;
    ASSERT_TRUE(Authority(KeyClass::Sm2).Issue(request, &vTooLong));
    request.uExactSize = CERT_CAPACITY;
    ASSERT_TRUE(Authority(KeyClass::Sm2).Issue(request, &vFull));
    ASSERT_EQ(CERT_CAPACITY, vFull.size());

    const std::string strTooLong = authority::ToClientBase64(vTooLong, "\r\n");
    EXPECT_EQ(0, m_dll.pfnImportSignCert(strKeyId.c_str(), kPort, strTooLong.data(),
                                         static_cast<int>(strTooLong.size())));
    // The refusal comes before anything is written to the token, so the key is still free for the
    // import that follows.
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_WRITECERT));

    // 5464 characters of Base64, more than that with the line breaks.
    const std::string strFull = authority::ToClientBase64(vFull, "\r\n");
    // 4096 octets are 1365 groups of three and one octet over, hence 1366 groups of four
    // characters, 5464 in all. Anything beyond that is line breaks.
    ASSERT_GT(strFull.size(), 5464u);
    ASSERT_EQ(1, m_dll.pfnImportSignCert(strKeyId.c_str(), kPort, strFull.data(), static_cast<int>(strFull.size())));
    std::vector<u8> vSign(CERT_CAPACITY);
    int iCertLen = 0;
    ASSERT_EQ(1, m_dll.pfnGetCert(strKeyId.c_str(), kPort, vSign.data(), &iCertLen, nullptr, nullptr));
    // The certificate fills the buffer exactly, so the whole vector can be compared without
    // cutting it to iCertLen.
    EXPECT_EQ(vFull, vSign);
    std::array<u8, SERIAL_NUMBER_CAPACITY> au1Serial{};
    int iSerialLen = 0;
    ASSERT_EQ(1, m_dll.pfnGetSignCertSerialNumber(strKeyId.c_str(), kPort, au1Serial.data(), &iSerialLen));
    // The magnitude 99 01 has its top bit set, so it is encoded as 00 99 01 and returned reversed,
    // with the sign octet last.
    EXPECT_EQ((Bytes{0x01, 0x99, 0x00}), Bytes(au1Serial.begin(), au1Serial.begin() + iSerialLen));
}

} // namespace
