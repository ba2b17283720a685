// Certificate import and retrieval through the core library against the real
// software token, with certificates made here for the keys the token
// generated; the result codes are read from the leave messages.
#include <windows.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureLogger.h"
#include "LibraryTokenFixture.h"
#include "TestCertificate.h"
#include "interface/CertRetrieval.h"
#include "interface/TarnVorel.h"
#include "tarn/ResultCodes.h"

namespace {

// Sixteen characters, used both to personalise the key and as the name given to the test
// certificates.
constexpr char kTarnId[] = "QUILLONKEY0000CS";
constexpr u32 kSlot = 10;
constexpr int kPort = 9;

// Each helper calls one driver function and returns the code from its latest leave message, so
// tests can tell the reasons for a refusal apart. The output vectors are written on success only.
class CertsToken : public LibraryTokenFixture {
protected:
    CertsToken() : LibraryTokenFixture(kTarnId, kSlot, kPort) {}

    // The signature public key's bits as a certificate carries them, and the
    // temporary key's.
    void Generate(const char *pszTail, int iTempBits, std::vector<u8> *pSignBits, std::vector<u8> *pTempBits = nullptr)
    {
        // GenerateDer gives the keys as DER. For SM2 the bare point is taken out of it, while an
        // RSA key goes into the certificate as it is.
        std::vector<u8> vSign, vTemp;
        GenerateDer(pszTail, iTempBits, &vSign, &vTemp);
        // A failed assertion inside GenerateDer returns only from that helper, so it has to be
        // asked for here before the empty vectors are used.
        if (HasFatalFailure()) {
            return;
        }
        // The length tells the algorithms apart: the modulus of even a 1024-bit RSA key takes 128
        // octets, so an RSA key cannot be below 100.
        const bool bSm2 = vSign.size() < 100;
        *pSignBits = bSm2 ? Sm2PointFromDer(vSign.data(), static_cast<u32>(vSign.size())) : vSign;
        if (pTempBits != nullptr) {
            *pTempBits = bSm2 ? Sm2PointFromDer(vTemp.data(), static_cast<u32>(vTemp.size())) : vTemp;
        }
    }
    static TestKeyAlg AlgOf(const std::vector<u8> &vBits)
    {
        return vBits.size() == 65 ? TestKeyAlg::Sm2 : TestKeyAlg::Rsa;
    }
    // The function's own return value is not looked at; the logged code is more precise and 0
    // means success.
    long long Import(const char *pszTail, const std::string &strText)
    {
        ImportSignCert(KeyId(pszTail).c_str(), kPort, strText.data(), static_cast<int>(strText.size()));
        return m_logger->LastLeaveResult("ImportSignCert");
    }
    long long Get(const char *pszTail, std::vector<u8> *pSign)
    {
        std::vector<u8> vSign(CERT_CAPACITY), vEnc(CERT_CAPACITY);
        // Starts at -1 so that the 0 expected for the encryption certificate has to come from
        // GetCert.
        int iSignLen = 0, iEncLen = -1;
        GetCert(KeyId(pszTail).c_str(), kPort, vSign.data(), &iSignLen, vEnc.data(), &iEncLen);
        const long long llResult = m_logger->LastLeaveResult("GetCert");
        // On failure *pSign keeps what it held before, so a test must check the code before it
        // trusts the contents.
        if (llResult == 0) {
            EXPECT_EQ(0, iEncLen);
            pSign->assign(vSign.begin(), vSign.begin() + iSignLen);
        }
        return llResult;
    }
    long long Serial(const char *pszTail, std::vector<u8> *pSerial)
    {
        std::array<u8, SERIAL_NUMBER_CAPACITY> au1Serial{};
        int iLen = 0;
        GetSignCertSerialNumber(KeyId(pszTail).c_str(), kPort, au1Serial.data(), &iLen);
        const long long llResult = m_logger->LastLeaveResult("GetSignCertSerialNumber");
        if (llResult == 0) {
            pSerial->assign(au1Serial.begin(), au1Serial.begin() + iLen);
        }
        return llResult;
    }
    // Compares totals since the token was loaded, so calling it last covers every refusal in the
    // test as well.
    void ExpectBalancedLocks()
    {
        EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_LOCK), m_token.pfnCallCount(SLOT_ENTRY_UNLOCK));
    }

    // Captures the driver's messages for the helpers above. As a member of the derived class it is
    // made after the base fixture and goes before it.
    ScopedCaptureLogger m_logger;
};

// The same certificate text is refused or accepted by its line length alone. The refused form is
// tried first, on a key that has no certificate yet.
TEST_F(CertsToken, SeparatorsOfSixtyFourCharacterLinesImportAndSeventySixCharacterLinesDoNot)
{
    std::vector<u8> vBits;
    Generate("04", 0, &vBits);
    const std::vector<u8> vCert = BuildTestCertificate(TestKeyAlg::Sm2, vBits, kTarnId);
    std::vector<u8> vRead;

    EXPECT_EQ(TARN_ERROR_SETUP, Import("04", Base64Text(vCert, 76, "\r\n"))) << "76 character lines";
    // TARN_ERROR_EXISTFLAG has two uses here: from GetCert it means that no certificate is stored,
    // from ImportSignCert that one already is.
    EXPECT_EQ(TARN_ERROR_EXISTFLAG, Get("04", &vRead)) << "the key is unchanged: still no certificate";
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_WRITECERT));

    const struct { const char *pszSeparator; const char *pszWhy; } rows[] = {
        {"\r\n", "CR LF"}, {"\n", "LF"}, {"\r\n,", "CR LF and comma"}};
    for (const auto &row : rows) {
        Generate("04", 0, &vBits); // a new key pair drops the certificate
        // Each new key pair needs a certificate of its own, since the import compares the public
        // key in the certificate with the one in the container.
        const std::vector<u8> vKeyCert = BuildTestCertificate(TestKeyAlg::Sm2, vBits, kTarnId);
        EXPECT_EQ(0, Import("04", Base64Text(vKeyCert, 64, row.pszSeparator))) << row.pszWhy;
        ASSERT_EQ(0, Get("04", &vRead)) << row.pszWhy;
        EXPECT_EQ(vKeyCert, vRead) << row.pszWhy;
    }
    ExpectBalancedLocks();
}

// Both refusals are made while neither container has a certificate, so the code must come from the
// key comparison and not from an occupied container.
TEST_F(CertsToken, CertificateOfTheExchangeKeyOrAnotherContainerIsRefused)
{
    std::vector<u8> vSign, vTemp, vSign2;
    Generate("0D", 1024, &vSign, &vTemp); // container index 0: RSA-2048 and a 1024-bit exchange key
    Generate("10", 0, &vSign2);           // container index 1: RSA-1024
    std::vector<u8> vRead;

    const std::vector<u8> vTempCert = BuildTestCertificate(TestKeyAlg::Rsa, vTemp, kTarnId);
    const std::vector<u8> vCert2 = BuildTestCertificate(TestKeyAlg::Rsa, vSign2, kTarnId);
    EXPECT_EQ(TARN_ERROR_CERT_CONTAINER, Import("0D", Base64Text(vTempCert, 64, "\r\n"))) << "the exchange key's";
    EXPECT_EQ(TARN_ERROR_CERT_CONTAINER, Import("00", Base64Text(vCert2, 64, "\r\n")))
        << "certificate of container 1 given with index 0";
    // The refused import did not quietly store the certificate in container 1, where its key is.
    EXPECT_EQ(TARN_ERROR_EXISTFLAG, Get("10", &vRead));

    // Index '/': the certificate's container, whichever it is.
    EXPECT_EQ(0, Import("/0", Base64Text(vCert2, 64, "\r\n")));
    ASSERT_EQ(0, Get("10", &vRead));
    EXPECT_EQ(vCert2, vRead);
    EXPECT_EQ(TARN_ERROR_EXISTFLAG, Get("0D", &vRead)) << "container 0 still has none";
    ExpectBalancedLocks();
}

TEST_F(CertsToken, SecondImportIsRefusedAndTheStoredCertificateSurvivesReinsertion)
{
    std::vector<u8> vBits;
    Generate("00", 0, &vBits);
    // Both certificates carry the same public key and differ in the serial number, so the second
    // can be refused only because the place is taken, and the octets read back tell which one is
    // stored.
    const std::vector<u8> vFirst = BuildTestCertificate(TestKeyAlg::Rsa, vBits, kTarnId, 0x0101);
    const std::vector<u8> vSecond = BuildTestCertificate(TestKeyAlg::Rsa, vBits, kTarnId, 0x0202);
    ASSERT_EQ(0, Import("00", Base64Text(vFirst, 64, "\r\n")));
    EXPECT_EQ(TARN_ERROR_EXISTFLAG, Import("00", Base64Text(vSecond, 64, "\r\n")));
    std::vector<u8> vRead, vSerial;
    ASSERT_EQ(0, Get("00", &vRead));
    EXPECT_EQ(vFirst, vRead);

    // Looked up by name in the loaded token module. GetProcAddress gives null for a missing
    // export, hence the assertion before the first call.
    auto pfnReinsert = reinterpret_cast<PFN_SoftTokenReinsertKey>(
        reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(m_token.hModule), "SoftTokenReinsertKey")));
    ASSERT_NE(nullptr, pfnReinsert);
    ASSERT_EQ(0u, m_token.pfnRemoveKey(kSlot));
    EXPECT_EQ(TARN_ERROR_TARNID, Get("00", &vRead)) << "no key in the port";
    // Puts the removed key back with what it stored, unlike a fresh insertion, which would need a
    // new key pair.
    ASSERT_EQ(0u, pfnReinsert(kSlot));
    ASSERT_EQ(0, Get("00", &vRead));
    EXPECT_EQ(vFirst, vRead);
    ASSERT_EQ(0, Serial("00", &vSerial));
    // The serial number 0x0101 is returned as four octets, lowest first, so its two leading zero
    // octets stand at the end.
    EXPECT_EQ((std::vector<u8>{0x01, 0x01, 0x00, 0x00}), vSerial);
    // The mark that a certificate exists also survived the removal, so the second one is still
    // refused.
    EXPECT_EQ(TARN_ERROR_EXISTFLAG, Import("00", Base64Text(vSecond, 64, "\r\n")));
    ExpectBalancedLocks();
}

TEST_F(CertsToken, SerialNumberOfIndexAnyAndUndecodableTexts)
{
    std::vector<u8> vBits;
    Generate("05", 0, &vBits);
    // The serial number is given as its content octets, with the sign octet already in place: 00
    // 9A 01.
    const std::vector<u8> vCert = BuildTestCertificateWith(TestKeyAlg::Sm2, vBits, kTarnId, {0x00, 0x9A, 0x01}, 72);
    // Tried while the key is empty, so the refusal is about the text and cannot be the one for an
    // occupied container.
    EXPECT_EQ(TARN_ERROR_SETUP, Import("05", "VGhpcyBpcyBubyBjZXJ0aWZpY2F0ZQ==")) << "Base64 of a text";
    ASSERT_EQ(0, Import("05", Base64Text(vCert, 64, "\r\n")));
    std::vector<u8> vSerial, vRead;
    ASSERT_EQ(0, Serial("05", &vSerial));
    EXPECT_EQ((std::vector<u8>{0x01, 0x9A, 0x00}), vSerial) << "the sign octet is kept, last";
    // The serial number needs a definite container index. With '/' it finds none, although GetCert
    // accepts the same identifier on the next lines.
    EXPECT_EQ(TARN_ERROR_NO_CONTAINER, Serial("/5", &vSerial));
    ASSERT_EQ(0, Get("/5", &vRead)) << "GetCert takes any container of the algorithm";
    EXPECT_EQ(vCert, vRead);
    ExpectBalancedLocks();
}

// One octet over the limit is refused and the limit itself is accepted, in this order because a
// stored certificate would block the second import.
TEST_F(CertsToken, CertificatesAtTheSizeLimit)
{
    std::vector<u8> vBits;
    Generate("02", 0, &vBits);
    std::vector<u8> vRead;
    const std::vector<u8> vTooLong = BuildTestCertificateOfSize(TestKeyAlg::Rsa, vBits, kTarnId, CERT_CAPACITY + 1);
    EXPECT_EQ(TARN_ERROR_TOO_LONG, Import("02", Base64Text(vTooLong, 64, "\r\n")));
    // The length is checked before the token is asked to write.
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_WRITECERT));

    const std::vector<u8> vFull = BuildTestCertificateOfSize(TestKeyAlg::Rsa, vBits, kTarnId, CERT_CAPACITY);
    const std::string strText = Base64Text(vFull, 64, "\r\n");
    // 5464 characters is the Base64 of 4096 octets without separators, so the accepted text is
    // longer than that and the limit applies to the decoded certificate.
    ASSERT_GT(strText.size(), 5464u);
    ASSERT_EQ(0, Import("02", strText));
    ASSERT_EQ(0, Get("02", &vRead));
    EXPECT_EQ(vFull, vRead);
    ExpectBalancedLocks();
}

} // namespace
