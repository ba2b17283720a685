// ImportSignCert, GetCert and GetSignCertSerialNumber through the real DLL
// and the software token: what the client sees (1 / 0, the bytes handed
// back) and what reached the key.
#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DllFixture.h"
#include "GuardedText.h"
#include "TestCertificate.h"
#include "interface/CertRetrieval.h"

namespace {

// Runs the exported functions from key generation through certificate import to reading back, with
// a software token behind the DLL. Generate makes the key and returns its public part, the test
// wraps it in a certificate, Import stores it as Base64 text, and SigningCert reads it back as
// DER. An import needs a container made beforehand and is accepted once per key. Since the exports
// reveal only 1 or 0, the token's call counters show how far a refused request got.
constexpr char kTarnId[] = "QUILLONKEY0000C9";
constexpr u32 kSlot = 5; // USB port 4
constexpr int kPort = 4;

class CertsDll : public DllFixture {
protected:
    void SetUp() override
    {
        DllFixture::SetUp();
        // A missing export stops the setup here, and GoogleTest then skips the test body, so no
        // test calls through a null pointer.
        ASSERT_NE(nullptr, m_dll.pfnImportSignCert);
        ASSERT_NE(nullptr, m_dll.pfnGetCert);
        ASSERT_NE(nullptr, m_dll.pfnGetSignCertSerialNumber);
        StartDriver();
        ASSERT_EQ(0u, m_token.InsertDefaultKey(kSlot, kTarnId));
    }
    static std::string KeyId(const char *pszTail) { return std::string(kTarnId) + pszTail; }

    // The signature public key as a certificate carries it.
    std::vector<u8> Generate(const char *pszTail)
    {
        // 300 bytes leave room for either algorithm's public key, as the call takes no buffer
        // size.
        std::array<u8, 300> au1Sign{}, au1Temp{};
        int iSignLen = 0, iTempLen = 0;
        EXPECT_EQ(1, m_dll.pfnGenerateKeyPairs(KeyId(pszTail).c_str(), kPort, au1Sign.data(), &iSignLen, 0,
                                               au1Temp.data(), &iTempLen));
        // The length tells the algorithms apart: a 1024-bit RSA modulus alone takes 128 bytes, so
        // a key under 100 bytes is SM2. Its DER is reduced to the bare point; an RSA key is
        // returned as it came.
        if (iSignLen < 100) {
            return Sm2PointFromDer(au1Sign.data(), static_cast<u32>(iSignLen));
        }
        return std::vector<u8>(au1Sign.begin(), au1Sign.begin() + iSignLen);
    }
    int Import(const char *pszTail, const std::string &strText)
    {
        // The length counts the characters only, without the terminating null.
        return m_dll.pfnImportSignCert(KeyId(pszTail).c_str(), kPort, strText.data(),
                                       static_cast<int>(strText.size()));
    }
    // The signing certificate GetCert hands back (empty when it returns 0).
    std::vector<u8> SigningCert(const char *pszTail)
    {
        std::vector<u8> vSign(CERT_CAPACITY), vEnc(CERT_CAPACITY);
        int iSignLen = -1, iEncLen = -1;
        // A refusal becomes an empty vector, which no successful read of a stored certificate
        // yields, so callers can compare directly.
        if (m_dll.pfnGetCert(KeyId(pszTail).c_str(), kPort, vSign.data(), &iSignLen, vEnc.data(), &iEncLen) != 1) {
            return {};
        }
        // Holds for single-certificate key types only; a double type would report an encryption
        // certificate here.
        EXPECT_EQ(0, iEncLen);
        vSign.resize(iSignLen);
        return vSign;
    }
    void ExpectBalancedLocks()
    {
        // The counters span the whole test, so one lock left behind by an earlier refusal still
        // shows at the end.
        EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_LOCK), m_token.pfnCallCount(SLOT_ENTRY_UNLOCK));
    }
};

TEST_F(CertsDll, CertificateInCrLfLinesComesBackAsItsDerWithTheSerialReversed)
{
    const std::vector<u8> vBits = Generate("04");
    const std::vector<u8> vCert =
        BuildTestCertificateWith(TestKeyAlg::Sm2, vBits, kTarnId, {0x00, 0xC1, 0x02, 0x03}, 72);
    ASSERT_EQ(1, Import("04", Base64Text(vCert, 64, "\r\n")));
    EXPECT_EQ(vCert, SigningCert("04"));
    // The '/' index finds the same container by its algorithm.
    EXPECT_EQ(vCert, SigningCert("/4"));

    std::array<u8, SERIAL_NUMBER_CAPACITY> au1Serial{};
    int iLen = 0;
    ASSERT_EQ(1, m_dll.pfnGetSignCertSerialNumber(KeyId("04").c_str(), kPort, au1Serial.data(), &iLen));
    // The serial 00 C1 02 03 comes back last byte first, with its sign octet at the end.
    EXPECT_EQ((std::vector<u8>{0x03, 0x02, 0xC1, 0x00}), std::vector<u8>(au1Serial.begin(), au1Serial.begin() + iLen));
    EXPECT_EQ(0, m_dll.pfnGetSignCertSerialNumber(KeyId("/4").c_str(), kPort, au1Serial.data(), &iLen));

    // Null encryption outputs for a single-certificate key type.
    std::vector<u8> vSign(CERT_CAPACITY);
    int iSignLen = 0;
    EXPECT_EQ(1, m_dll.pfnGetCert(KeyId("04").c_str(), kPort, vSign.data(), &iSignLen, nullptr, nullptr));
    ExpectBalancedLocks();
}

TEST_F(CertsDll, RefusedTextsLeaveTheKeyWithoutCertificate)
{
    const std::vector<u8> vBits = Generate("00");
    const std::vector<u8> vCert = BuildTestCertificate(TestKeyAlg::Rsa, vBits, kTarnId);
    const std::string strText = Base64Text(vCert, 64, "\r\n");
    // Marks rows that pass the text's real size. It is itself negative, so it must differ from the
    // -5 that one row passes on as it is.
    constexpr int kWhole = -999; // the text's own length
    // Each row breaks one condition. 4096 bytes take 1366 groups of four Base64 characters, 5464
    // in all without line breaks, so 5465 is one character too many.
    const struct { std::string strKeyId; std::string strCert; bool bNull; int iCertLen; const char *pszWhy; } rows[] = {
        {KeyId("00"), Base64Text(vCert, 76, "\r\n"), false, kWhole, "76 character lines"},
        {KeyId("00"), "", true, 100, "null text"},
        {KeyId("00"), strText, false, 0, "length 0"},
        {KeyId("00"), strText, false, -5, "negative length"},
        {KeyId("00"), std::string(5465, 'A'), false, kWhole, "5465 characters"},
        {KeyId("10"), strText, false, kWhole, "another container's index"},
        {KeyId("02"), strText, false, kWhole, "identifier of a 2048 bit key"},
        {"QUILLONKEY0000C800", strText, false, kWhole, "another key's identifier"},
        {KeyId("0"), strText, false, kWhole, "identifier without key type"},
    };
    for (const auto &row : rows) {
        const int iLen = row.iCertLen == kWhole ? static_cast<int>(row.strCert.size()) : row.iCertLen;
        EXPECT_EQ(0, m_dll.pfnImportSignCert(row.strKeyId.c_str(), kPort, row.bNull ? nullptr : row.strCert.c_str(),
                                             iLen))
            << row.pszWhy;
    }
    // The refusals are settled before anything is written to the key, so the valid import below
    // still finds the container empty.
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_WRITECERT));
    EXPECT_TRUE(SigningCert("00").empty());
    ExpectBalancedLocks();

    // An unterminated text whose last character ends the readable memory.
    GuardedText text(strText, GuardedText::kNoTerminator);
    EXPECT_EQ(1, m_dll.pfnImportSignCert(KeyId("00").c_str(), kPort, text.Get(), static_cast<int>(strText.size())));
    EXPECT_EQ(vCert, SigningCert("00"));
    // The key already holds a certificate, so even the identical text is refused, and the stored
    // one stays readable.
    EXPECT_EQ(0, Import("00", strText)) << "second import";
    EXPECT_EQ(vCert, SigningCert("00"));
    ExpectBalancedLocks();
}

TEST_F(CertsDll, NullOutputsOfTheReadExportsReturnZeroWithoutTouchingTheKey)
{
    std::vector<u8> vBuf(CERT_CAPACITY);
    int iLen = 0;
    // The identifiers are well formed, but no container was generated. Only the null outputs can
    // stop these calls before the token is asked for its identifier.
    EXPECT_EQ(0, m_dll.pfnGetCert(KeyId("00").c_str(), kPort, nullptr, &iLen, nullptr, nullptr));
    EXPECT_EQ(0, m_dll.pfnGetCert(KeyId("0C").c_str(), kPort, vBuf.data(), &iLen, nullptr, &iLen));
    EXPECT_EQ(0, m_dll.pfnGetSignCertSerialNumber(KeyId("00").c_str(), kPort, nullptr, &iLen));
    EXPECT_EQ(0, m_dll.pfnGetSignCertSerialNumber(KeyId("00").c_str(), kPort, vBuf.data(), nullptr));
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_GETTARNID));
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_LOCK));
}

} // namespace
