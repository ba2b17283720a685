// Cert2SlotCntId and the generation messages through the core library against
// the real software token, with certificates issued here for the keys the
// token generated.
#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureLogger.h"
#include "LibraryTokenFixture.h"
#include "TestCertificate.h"
#include "interface/KeyIdentifier.h"
#include "interface/TarnVorel.h"
#include "tarn/ResultCodes.h"

namespace {

// Generates key pairs on a software token, wraps their public keys in test certificates and checks
// that the lookup leads back to the container with the matching key. ContainerOfIndex obtains the
// container id by index and Find obtains it by certificate, so the compared answers come from
// separate routes. The key specification takes part in the match: a key found as signature key can
// be refused as exchange key. The last two tests read messages and result codes from a captured
// log, so the logger has to exist before the call being checked.
constexpr char kTarnId[] = "QUILLONKEY0000CT";
constexpr u32 kSlot = 9;
constexpr int kPort = 8;

class LibraryToken : public LibraryTokenFixture {
protected:
    LibraryToken() : LibraryTokenFixture(kTarnId, kSlot, kPort) {}
    // EXPECT is used because ASSERT cannot stand in a function that returns a value; if the lookup
    // fails without writing an id, the result is 0.
    u32 ContainerOfIndex(u8 u1Index)
    {
        u32 u4CntId = 0;
        BlkCntInfo info{};
        EXPECT_EQ(0u, TarnCntIndex2SlotCntId(kSlot, u1Index, &u4CntId, &info));
        return u4CntId;
    }
    // Hands back the lookup's result code unchecked, so a caller can expect success or one
    // particular refusal.
    static u32 Find(u32 u4KeySpec, TestKeyAlg alg, const std::vector<u8> &vBits, u32 *pu4CntId)
    {
        PCCERT_CONTEXT pContext = CreateTestCertContext(BuildTestCertificate(alg, vBits, kTarnId));
        EXPECT_NE(nullptr, pContext);
        BlkCntInfo info{};
        return Cert2SlotCntId(kSlot, u4KeySpec, pContext, pu4CntId, &info);
    }

};

TEST_F(LibraryToken, CertificateOfAGeneratedSm2KeyFindsItsContainer)
{
    std::vector<u8> vSign, vTemp;
    GenerateDer("1E", 1024, &vSign, &vTemp);
    // The key arrives as DER, but the certificate is built from the bare point: a 04 byte and two
    // 32-byte coordinates, 65 bytes in all.
    const std::vector<u8> vPoint = Sm2PointFromDer(vSign.data(), static_cast<u32>(vSign.size()));
    ASSERT_EQ(65u, vPoint.size());
    u32 u4CntId = 0;
    EXPECT_EQ(0u, Find(KEYSPEC_SIGNATURE, TestKeyAlg::Sm2, vPoint, &u4CntId));
    EXPECT_EQ(ContainerOfIndex(1), u4CntId);
    // No exchange key pair was made for SM2: the same key is no exchange key.
    EXPECT_EQ(TARN_ERROR_CERT_CONTAINER, Find(KEYSPEC_EXCHANGE, TestKeyAlg::Sm2, vPoint, &u4CntId));
    // A key generated again replaces the old one: its certificate matches no more.
    std::vector<u8> vSign2, vTemp2;
    GenerateDer("1E", 1024, &vSign2, &vTemp2);
    EXPECT_EQ(TARN_ERROR_CERT_CONTAINER, Find(KEYSPEC_SIGNATURE, TestKeyAlg::Sm2, vPoint, &u4CntId));
}

TEST_F(LibraryToken, CertificateOfTheTemporaryRsaKeyFindsTheContainerOnlyAsExchangeKey)
{
    std::vector<u8> vSign, vTemp;
    GenerateDer("0D", 1024, &vSign, &vTemp);
    // With equal keys the exchange and signature lookups below could not be told apart, so the
    // test stops here.
    ASSERT_NE(vSign, vTemp);
    u32 u4CntId = 0;
    EXPECT_EQ(0u, Find(KEYSPEC_EXCHANGE, TestKeyAlg::Rsa, vTemp, &u4CntId));
    EXPECT_EQ(ContainerOfIndex(0), u4CntId);
    EXPECT_EQ(TARN_ERROR_CERT_CONTAINER, Find(KEYSPEC_SIGNATURE, TestKeyAlg::Rsa, vTemp, &u4CntId));
    // Cleared so that the id left by the exchange lookup cannot satisfy the next comparison.
    u4CntId = 0;
    EXPECT_EQ(0u, Find(KEYSPEC_SIGNATURE, TestKeyAlg::Rsa, vSign, &u4CntId));
    EXPECT_EQ(ContainerOfIndex(0), u4CntId);
}

TEST_F(LibraryToken, Sm2RegenerationIsLoggedOncePerRejectedKey)
{
    ScopedCaptureLogger logger;
    ASSERT_EQ(0u, m_token.pfnForceSm2LeadingZero(kSlot, 1, 2));
    std::vector<u8> vSign, vTemp;
    GenerateDer("0H", 2048, &vSign, &vTemp);
    // A lower bound, which leaves room for further rejected keys during the same generation.
    EXPECT_GE(logger->Count("Vorel GenerateKeyPairs goto GenSm2Again0!!!"), 2u);
    EXPECT_EQ(0u, logger->Count("GenSm2Again1"));
    EXPECT_EQ(1u, logger->Count("Vorel SM2-doubleCert iTempKeyPairBitLength 1024 -> 256"));
    EXPECT_EQ(0, logger->LastLeaveResult("GenerateKeyPairs"));
    // For this key type both outputs carry the same key, unlike the 0D type above, where they must
    // differ.
    EXPECT_EQ(vSign, vTemp);
    // The configured PIN is never logged.
    EXPECT_FALSE(logger->Contains("12345678"));
}

TEST_F(LibraryToken, ResultCodesOfRefusedRequestsAgainstTheToken)
{
    ScopedCaptureLogger logger;
    std::vector<u8> vSign, vTemp;
    GenerateDer("00", 0, &vSign, &vTemp);
    std::array<u8, 256> au1Out{};
    int iLen = 0;
    // 256 bytes suit a 2048-bit key; the 1024-bit key in container 0 takes blocks of 128, which is
    // why the first row is refused.
    const std::vector<u8> vBlock256(256, 0xFF);
    const struct { std::string strKeyId; int iFlag; u32 u4Expected; const char *pszWhy; } rows[] = {
        {KeyId("00"), 0, TARN_ERROR_PARAM, "2048-bit block on a 1024-bit key"},
        {KeyId("02"), 0, TARN_ERROR_KEYLEN, "identifier says 2048, container holds 1024"},
        {KeyId("04"), 0, TARN_ERROR_KEYTYPE, "identifier says SM2"},
        {KeyId("30"), 0, TARN_ERROR_NO_CONTAINER, "no container with index 3"},
        {"QUILLONKEY0000CX00", 0, TARN_ERROR_TARNID, "another key's identifier"},
    };
    for (const auto &row : rows) {
        // The return value is 0 for each refusal, so only the logged leave result tells the
        // reasons apart.
        EXPECT_EQ(0, DoWithRSAPrivateKey(row.strKeyId.c_str(), kPort, vBlock256.data(), 256, row.iFlag, au1Out.data(),
                                         &iLen))
            << row.pszWhy;
        EXPECT_EQ(row.u4Expected, logger->LastLeaveResult("DoWithRSAPrivateKey")) << row.pszWhy;
    }
    // The token refuses a ciphertext that is not one of this key's.
    EXPECT_EQ(0, DoWithRSAPrivateKey(KeyId("00").c_str(), kPort, vBlock256.data(), 128, 1, au1Out.data(), &iLen));
    // The shift keeps the top byte of the 32-bit code: 0x5A0000F4 >> 24 gives 0x5A, whatever the
    // lower bytes say.
    EXPECT_EQ(0x5A, logger->LastLeaveResult("DoWithRSAPrivateKey") >> 24) << "the token's own code, passed through";
}

} // namespace
