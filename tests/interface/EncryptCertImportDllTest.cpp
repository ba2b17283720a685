// Whole double-certificate enrolments through the real DLL, the software token
// and the test authority: generate, encryption key pair and certificate,
// ImportEncryptCertAndPrivateKey, a private-key use of the imported key, the
// signing certificate, and both certificates read back.
#include <windows.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaseNames.h"
#include "DllFixture.h"
#include "GuardedText.h"
#include "SuiteAuthorities.h"
#include "TestKeyMaterial.h"
#include "authority/TestAuthority.h"
#include "interface/PrivateKeyOps.h"
#include "toolkit/Padding.h"

namespace {

using authority::Bytes;
using authority::KeyClass;
using authority::Sm2Order;

// Key identifiers are this text plus an index character and a type character, with one more
// character for usage devices: "0D" or "0G0" is appended.
constexpr char kTarnId[] = "QUILLONKEY0000E1";
constexpr u32 kSlot = 6; // USB port 5
// The exports take the port and the token takes the slot, which is one higher. Change this
// together with kSlot.
constexpr int kPort = 5;

// cType picks both the key class and the letter in the identifier. For SM2 rows u4Imports follows
// from order and u4Capability together: 1 when the material is in the token's order, 2 when it
// isn't.
struct EnrolmentCase {
    char cType;            // key type character
    int iTempBits;
    bool bUsage;           // device with key-usage support
    u32 u4Capability;
    Sm2Order order;        // of the SM2 material
    u32 u4Imports;         // SlotImportKeyPair calls the driver needs
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(EnrolmentCase)

KeyClass ClassOf(char cType)
{
    // C and F are RSA-1024, D and G are RSA-2048, and the remaining letters used here, E and H,
    // are SM2. The rows use F, G and H for devices with key-usage support.
    switch (cType) {
    case 'C':
    case 'F':
        return KeyClass::Rsa1024;
    case 'D':
    case 'G':
        return KeyClass::Rsa2048;
    default:
        return KeyClass::Sm2;
    }
}

// Holds what the enrolment steps share: authorities that live as long as a suite, a freshly
// started driver for each test, and helpers that issue, import, read back and decrypt. No key is
// inserted by SetUp, since each test needs its own capability bits; InsertKey has to run before
// any export that names the key.
class EncryptCertImportDll : public DllFixture {
protected:
    // The parameterised class below inherits this and is a suite of its own. In a full run the
    // authorities are therefore created and destroyed once for each of the two suites, on the same
    // static object.
    static void SetUpTestSuite()
    {
        s_authorities.Create();
    }
    static void TearDownTestSuite()
    {
        s_authorities.Destroy();
    }

    void SetUp() override
    {
        DllFixture::SetUp();
        // SetUpTestSuite doesn't check its own result, so a failed creation shows up here, before
        // a test uses an authority.
        ASSERT_TRUE(s_authorities.Ready());
        ASSERT_NE(nullptr, m_dll.pfnImportEncryptCertAndPrivateKey);
        StartDriver();
    }
    void InsertKey(bool bUsage, u32 u4Capability)
    {
        SoftKeyConfig cfg;
        // The defaults are filled in first because this call sets up the structure; the two fields
        // changed after it would otherwise be lost.
        m_token.pfnDefaultConfig(&cfg, kSlot, kTarnId);
        cfg.u1KeyUsageSupport = bUsage ? 1 : 0;
        cfg.u4Capability = u4Capability;
        ASSERT_EQ(0u, m_token.pfnInsertKey(&cfg));
    }
    const authority::TestAuthority &AuthorityFor(KeyClass keyClass) const
    {
        return s_authorities.For(keyClass);
    }
    Bytes Issue(KeyClass keyClass, const Bytes &vPublicKeyDer, authority::CertUsage usage) const
    {
        Bytes vCert;
        // EXPECT and not ASSERT, because gtest's fatal checks return without a value and can't be
        // used in a function that returns one.
        EXPECT_TRUE(AuthorityFor(keyClass).Issue(authority::DefaultRequest(keyClass, vPublicKeyDer, kTarnId, usage),
                                                 &vCert));
        return vCert;
    }
    // Sends the certificate as base64 text and the material as raw bytes, both with explicit
    // lengths. The driver's result is handed back unchecked, as some tests expect 0. Taking a
    // pointer lets a test choose the memory the material lies in.
    int ImportEnc(const std::string &strKeyId, const Bytes &vCert, const u8 *pu1Material, size_t uLen)
    {
        const std::string strText = authority::ToClientBase64(vCert);
        return m_dll.pfnImportEncryptCertAndPrivateKey(strKeyId.c_str(), kPort, strText.data(),
                                                       static_cast<int>(strText.size()), pu1Material,
                                                       static_cast<int>(uLen));
    }
    int ImportEnc(const std::string &strKeyId, const Bytes &vCert, const Bytes &vMaterial)
    {
        return ImportEnc(strKeyId, vCert, vMaterial.data(), vMaterial.size());
    }
    // Both certificates as GetCert hands them back.
    void ReadCerts(const std::string &strKeyId, Bytes *pvSign, Bytes *pvEnc)
    {
        // The lengths start at 0 and carry no capacity to the driver, so both buffers must have
        // the full CERT_CAPACITY from the start.
        Bytes vSign(CERT_CAPACITY), vEnc(CERT_CAPACITY);
        int iSignLen = 0, iEncLen = 0;
        // On failure this leaves the helper before the outputs are assigned, so they stay as the
        // caller passed them.
        ASSERT_EQ(1, m_dll.pfnGetCert(strKeyId.c_str(), kPort, vSign.data(), &iSignLen, vEnc.data(), &iEncLen));
        vSign.resize(static_cast<size_t>(iSignLen));
        vEnc.resize(static_cast<size_t>(iEncLen));
        *pvSign = vSign;
        *pvEnc = vEnc;
    }
    // The token's own decryption with the exchange key of its only container.
    Bytes TokenSm2Decrypt(const Bytes &vCipher)
    {
        // Goes straight to the token's function table and past the driver, so the result shows
        // what key the token really holds.
        PFN_SlotGetFunctionList pfnList = m_token.pfnGetFunctionList;
        SlotFunctionList list;
        std::memset(&list, 0, sizeof(list));
        // Size and version describe the table to the token and have to be set before the call that
        // fills it.
        list.u4Size = sizeof(list);
        list.u4Version = 2;
        EXPECT_EQ(0u, pfnList(&list));
        u32 au4Ids[32] = {};
        // The room in the array on the way in, the number of containers on the way out.
        u32 u4Count = 32;
        EXPECT_EQ(0u, list.SlotEnumContainers(kSlot, au4Ids, &u4Count));
        // Exactly one container is expected, which is why the first id can be used below without
        // searching.
        EXPECT_EQ(1u, u4Count);
        // The private key is used outside the driver here, so the PIN check the driver would make
        // has to be made by hand.
        EXPECT_EQ(0u, list.SlotVerifyPin(kSlot, PIN_TYPE_USER, reinterpret_cast<const u8 *>(kPin),
                                         static_cast<u32>(std::strlen(kPin))));
        Bytes vPlain(512);
        u32 u4Len = static_cast<u32>(vPlain.size());
        EXPECT_EQ(0u, list.SlotAsymDecrypt(au4Ids[0], KEYSPEC_EXCHANGE, 1, vCipher.data(),
                                           static_cast<u32>(vCipher.size()), vPlain.data(), &u4Len));
        // A length beyond the 512-byte buffer gives an empty result. Growing the vector to it
        // would add zeros that the token never wrote.
        vPlain.resize(u4Len <= vPlain.size() ? u4Len : 0);
        return vPlain;
    }
    // The driver's private-key operation with the exchange key on what bcrypt
    // encrypted under the certificate's key.
    // The result comes in a type-2 block as long as the identifier's key (u4ModLen).
    Bytes DriverRsaDecrypt(const std::string &strKeyId, const Bytes &vEncPublicKeyDer, const Bytes &vMessage,
                           u32 u4ModLen)
    {
        // Encrypting with bcrypt keeps the public-key side independent of the code under test. The
        // ciphertext is as long as the encrypting key, which can differ from u4ModLen: a 1024-bit
        // temporary key under a D identifier gives 128 bytes in and a 256-byte block out.
        const Bytes vCipher = BcryptEncryptPkcs1(vEncPublicKeyDer, vMessage);
        EXPECT_FALSE(vCipher.empty());
        std::array<u8, RSA_OUTPUT_CAPACITY> au1Out{};
        int iOutLen = 0;
        // The 1 selects the exchange key.
        EXPECT_EQ(1, m_dll.pfnDoWithRSAPrivateKey(strKeyId.c_str(), kPort, vCipher.data(),
                                                  static_cast<int>(vCipher.size()), 1, au1Out.data(), &iOutLen));
        Bytes vPlain(u4ModLen);
        u32 u4PlainLen = 0;
        // The driver returns the plaintext still padded, so the padding is stripped here before
        // the caller compares the message.
        EXPECT_EQ(0u, RemovePadding(au1Out.data(), static_cast<u32>(iOutLen), PAD_PKCS1_T2, u4ModLen, vPlain.data(),
                                    &u4PlainLen));
        vPlain.resize(u4PlainLen);
        return vPlain;
    }

    static SuiteAuthorities s_authorities;
};
SuiteAuthorities EncryptCertImportDll::s_authorities;

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from DllFixture.
class EncryptCertImportEnrolment : public EncryptCertImportDll,
                                   public ::testing::WithParamInterface<EnrolmentCase> {};

// Follows one enrolment in the order it needs. The token makes its signing pair and a temporary
// exchange pair, the authority wraps a new encryption key for the temporary one, and the import
// replaces it. Decrypting a message proves that the private key arrived, and reading both
// certificates back last proves that neither import disturbed the other.
TEST_P(EncryptCertImportEnrolment, BothCertificatesComeBackAndTheImportedKeyDecrypts)
{
    const EnrolmentCase &c = GetParam();
    const KeyClass keyClass = ClassOf(c.cType);
    InsertKey(c.bUsage, c.u4Capability);
    // A row of 'D' without usage support gives "0D" after the id, a row of 'G' with it gives
    // "0G0".
    const std::string strKeyId = std::string(kTarnId) + "0" + c.cType + (c.bUsage ? "0" : "");

    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strKeyId.c_str(), kPort, au1Sign.data(), &iSignLen, c.iTempBits,
                                           au1Temp.data(), &iTempLen));
    const Bytes vSignDer(au1Sign.begin(), au1Sign.begin() + iSignLen);
    const Bytes vTempDer(au1Temp.begin(), au1Temp.begin() + iTempLen);
    const Bytes vSignCert = Issue(keyClass, vSignDer, authority::CertUsage::Signing);

    authority::EncryptionKeyPair pair;
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(keyClass, &pair));
    const Bytes vEncCert = Issue(keyClass, pair.vPublicKeyDer, authority::CertUsage::Encryption);
    Bytes vMaterial;
    // Needs vTempDer, so the material can't be built before the token has generated its keys.
    ASSERT_TRUE(authority::BuildKeyMaterial(pair, vTempDer, c.order, &vMaterial));

    // The counter runs on from the earlier steps, so the PIN checks of the import are found as a
    // difference. The import counter is compared whole, which also requires that key generation
    // imported nothing.
    const u32 u4PinsBefore = m_token.pfnCallCount(SLOT_ENTRY_VERIFYPIN);
    ASSERT_EQ(1, ImportEnc(strKeyId, vEncCert, vMaterial));
    EXPECT_EQ(c.u4Imports, m_token.pfnCallCount(SLOT_ENTRY_IMPORTKEYPAIR));
    EXPECT_EQ(c.u4Imports, m_token.pfnCallCount(SLOT_ENTRY_VERIFYPIN) - u4PinsBefore) << "a PIN before each attempt";

    // The zero near the end is part of the message. Padding removal must stop at the first zero
    // after the filler and keep this one; text handling would cut the message there.
    const Bytes vMessage = {'e', 'n', 'r', 'o', 'l', 'm', 'e', 'n', 't', 0x00, 0xFF, 0x10};
    if (keyClass == KeyClass::Sm2) {
        // The token decrypts in the order capability bit 24 names.
        const Sm2Order tokenOrder = (c.u4Capability & TOKEN_CAP_SM2_C1C3C2) != 0 ? Sm2Order::C1C3C2 : Sm2Order::C1C2C3;
        Bytes vCipher;
        ASSERT_TRUE(authority::Sm2Encrypt(pair.vPublicKeyDer, vMessage, tokenOrder, &vCipher));
        EXPECT_EQ(vMessage, TokenSm2Decrypt(vCipher));
    } else {
        // Follows the key class of the identifier and not the temporary key: a 'C' row with a
        // 2048-bit temporary key still expects 128.
        const u32 u4ModLen = keyClass == KeyClass::Rsa1024 ? 128 : 256;
        EXPECT_EQ(vMessage, DriverRsaDecrypt(strKeyId, pair.vPublicKeyDer, vMessage, u4ModLen));
    }

    // Imported after the encryption certificate, so the read-back below also shows that this write
    // left the other certificate alone.
    ASSERT_EQ(1, m_dll.pfnImportSignCert(strKeyId.c_str(), kPort, authority::ToClientBase64(vSignCert).c_str(),
                                         static_cast<int>(authority::ToClientBase64(vSignCert).size())));
    Bytes vSignBack, vEncBack;
    ReadCerts(strKeyId, &vSignBack, &vEncBack);
    EXPECT_EQ(vSignCert, vSignBack);
    EXPECT_EQ(vEncCert, vEncBack);
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_LOCK), m_token.pfnCallCount(SLOT_ENTRY_UNLOCK));
}

// The last two rows give material in the order the token doesn't use. The first import is refused,
// the driver reorders and tries again, so u4Imports is 2 and two PIN checks are counted.
INSTANTIATE_TEST_SUITE_P(
    Types, EncryptCertImportEnrolment,
    ::testing::Values(
        EnrolmentCase{'D', 1024, false, 0, Sm2Order::C1C2C3, 1, "RSA2048 temp 1024 keySpec 1"},
        EnrolmentCase{'D', 2048, false, 0, Sm2Order::C1C2C3, 1, "RSA2048 temp 2048 keySpec 2"},
        EnrolmentCase{'G', 1024, true, 0, Sm2Order::C1C2C3, 1, "G usage device temp 1024"},
        EnrolmentCase{'C', 1024, false, 0, Sm2Order::C1C2C3, 1, "RSA1024 temp 1024"},
        EnrolmentCase{'C', 2048, false, 0, Sm2Order::C1C2C3, 1, "RSA1024 temp 2048"},
        EnrolmentCase{'F', 1024, true, 0, Sm2Order::C1C2C3, 1, "F usage device"},
        EnrolmentCase{'E', 1024, false, 0, Sm2Order::C1C2C3, 1, "SM2 C1C2C3 token"},
        EnrolmentCase{'H', 1024, true, TOKEN_CAP_SM2_C1C3C2, Sm2Order::C1C3C2, 1, "H C1C3C2 token"},
        EnrolmentCase{'E', 1024, false, TOKEN_CAP_SM2_C1C3C2, Sm2Order::C1C2C3, 2,
                      "C1C3C2 token given C1C2C3 succeeds second"},
        // With a 32-byte C2 both reorderings swap C2 and C3: either order of
        // material gets through on the second attempt.
        EnrolmentCase{'E', 1024, false, 0, Sm2Order::C1C3C2, 2, "C1C2C3 token given C1C3C2 succeeds second"}),
    CaseNameFromWhy());

TEST_F(EncryptCertImportDll, IndexAnyNeedsAnExchangeKeyThatAlreadyHoldsTheCertificatesKey)
{
    InsertKey(false, 0);
    const std::string strKeyId = std::string(kTarnId) + "0D";
    // The same key with '/' in place of the index digit, which leaves the driver to find the
    // container by the certificate's key.
    const std::string strAnyId = std::string(kTarnId) + "/D";
    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strKeyId.c_str(), kPort, au1Sign.data(), &iSignLen, 1024, au1Temp.data(),
                                           &iTempLen));
    const Bytes vTempDer(au1Temp.begin(), au1Temp.begin() + iTempLen);
    authority::EncryptionKeyPair pair;
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(KeyClass::Rsa2048, &pair));
    const Bytes vEncCert = Issue(KeyClass::Rsa2048, pair.vPublicKeyDer, authority::CertUsage::Encryption);
    Bytes vMaterial;
    ASSERT_TRUE(authority::BuildKeyMaterial(pair, vTempDer, Sm2Order::C1C2C3, &vMaterial));

    const u32 u4PinsBefore = m_token.pfnCallCount(SLOT_ENTRY_VERIFYPIN);
    EXPECT_EQ(0, ImportEnc(strAnyId, vEncCert, vMaterial)) << "no exchange key holds the certificate's key yet";
    // Neither counter moved, so the driver gave up before it touched the PIN or the private key. A
    // failed lookup therefore can't use up PIN tries.
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_IMPORTKEYPAIR));
    EXPECT_EQ(u4PinsBefore, m_token.pfnCallCount(SLOT_ENTRY_VERIFYPIN));

    // The same material succeeds with a definite index, which shows that only the lookup failed
    // above. From here on the exchange key is the authority's pair.
    ASSERT_EQ(1, ImportEnc(strKeyId, vEncCert, vMaterial));
    // Again with index '/': the exchange key now is the imported one, and the
    // authority wraps for it.
    Bytes vAgain;
    // The material is wrapped for the pair's own public key, because the temporary key that
    // vMaterial was made for has been replaced.
    ASSERT_TRUE(authority::BuildKeyMaterial(pair, pair.vPublicKeyDer, Sm2Order::C1C2C3, &vAgain));
    ASSERT_EQ(1, ImportEnc(strAnyId, vEncCert, vAgain));
    // One import through index '0' and one through '/'; the refused call added none.
    EXPECT_EQ(2u, m_token.pfnCallCount(SLOT_ENTRY_IMPORTKEYPAIR));
    const Bytes vMessage = {'a', 'g', 'a', 'i', 'n'};
    EXPECT_EQ(vMessage, DriverRsaDecrypt(strKeyId, pair.vPublicKeyDer, vMessage, 256));

    const Bytes vSignCert = Issue(KeyClass::Rsa2048, Bytes(au1Sign.begin(), au1Sign.begin() + iSignLen),
                                  authority::CertUsage::Signing);
    const std::string strSignText = authority::ToClientBase64(vSignCert);
    ASSERT_EQ(1, m_dll.pfnImportSignCert(strKeyId.c_str(), kPort, strSignText.c_str(),
                                         static_cast<int>(strSignText.size())));
    Bytes vSignBack, vEncBack;
    ReadCerts(strKeyId, &vSignBack, &vEncBack);
    // The second import wrote the encryption certificate again, and it must still be the same one.
    EXPECT_EQ(vEncCert, vEncBack);
}

TEST_F(EncryptCertImportDll, Sm2MaterialTheTokenRefusesThreeTimesFailsAfterThreeAttempts)
{
    InsertKey(false, TOKEN_CAP_SM2_C1C3C2);
    const std::string strKeyId = std::string(kTarnId) + "0E";
    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strKeyId.c_str(), kPort, au1Sign.data(), &iSignLen, 1024, au1Temp.data(),
                                           &iTempLen));
    authority::EncryptionKeyPair pair;
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(KeyClass::Sm2, &pair));
    const Bytes vEncCert = Issue(KeyClass::Sm2, pair.vPublicKeyDer, authority::CertUsage::Encryption);
    Bytes vMaterial;
    // The material is in the order this token takes, so no attempt can fail for its layout and the
    // injected fault is the only cause of refusal.
    ASSERT_TRUE(authority::BuildKeyMaterial(pair, Bytes(au1Temp.begin(), au1Temp.begin() + iTempLen),
                                            Sm2Order::C1C3C2, &vMaterial));
    const u32 u4PinsBefore = m_token.pfnCallCount(SLOT_ENTRY_VERIFYPIN);
    // Makes three import calls in a row fail. That uses up all the driver's attempts for one
    // client call, and the fourth call goes through.
    m_token.pfnInjectFault(SLOT_ENTRY_IMPORTKEYPAIR, 0x5A00ABCD, 3);
    EXPECT_EQ(0, ImportEnc(strKeyId, vEncCert, vMaterial));
    EXPECT_EQ(3u, m_token.pfnCallCount(SLOT_ENTRY_IMPORTKEYPAIR));
    EXPECT_EQ(3u, m_token.pfnCallCount(SLOT_ENTRY_VERIFYPIN) - u4PinsBefore);
    // The certificate is written only after its key is in; a failed import must not leave a
    // certificate without a matching key.
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_WRITECERT));
    // The same material imports at once when the token takes it.
    EXPECT_EQ(1, ImportEnc(strKeyId, vEncCert, vMaterial));
    // Three refused calls and one that worked: the retry took a single attempt, so the driver
    // carried nothing over from the failure.
    EXPECT_EQ(4u, m_token.pfnCallCount(SLOT_ENTRY_IMPORTKEYPAIR));
}

// Malformed material against the real token: refused, and the exchange key
// the authority wraps for stays as it was.
TEST_F(EncryptCertImportDll, MalformedMaterialLeavesTheTemporaryKeyInPlace)
{
    InsertKey(false, 0);
    const std::string strKeyId = std::string(kTarnId) + "0D";
    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strKeyId.c_str(), kPort, au1Sign.data(), &iSignLen, 1024, au1Temp.data(),
                                           &iTempLen));
    const Bytes vTempDer(au1Temp.begin(), au1Temp.begin() + iTempLen);
    authority::EncryptionKeyPair pair;
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(KeyClass::Rsa2048, &pair));
    const Bytes vEncCert = Issue(KeyClass::Rsa2048, pair.vPublicKeyDer, authority::CertUsage::Encryption);
    Bytes vMaterial;
    // Whole and valid material is the starting point, so each refusal below comes from the cut
    // alone.
    ASSERT_TRUE(authority::BuildKeyMaterial(pair, vTempDer, Sm2Order::C1C2C3, &vMaterial));

    // The cuts leave 1 byte, 4 bytes, half, and all but the last byte. The casts give the list one
    // element type, which its deduction needs.
    for (size_t uCut : {size_t(1), size_t(4), vMaterial.size() / 2, vMaterial.size() - 1}) {
        const Bytes vCut(vMaterial.begin(), vMaterial.begin() + static_cast<std::ptrdiff_t>(uCut));
        // The piece is stored without a terminator, so only the length argument says where it
        // ends.
        GuardedText guarded(std::string(vCut.begin(), vCut.end()), GuardedText::kNoTerminator);
        EXPECT_EQ(0, ImportEnc(strKeyId, vEncCert, reinterpret_cast<const u8 *>(guarded.Get()), vCut.size())) << uCut;
    }
    // Counted after all four cuts: each was refused in the driver, before the token was asked to
    // import anything.
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_IMPORTKEYPAIR));
    // The temporary key still decrypts what is encrypted for it.
    const Bytes vMessage = {'t', 'e', 'm', 'p'};
    // The temporary key has 1024 bits, but the identifier's type is D, so the block comes back 256
    // bytes long.
    EXPECT_EQ(vMessage, DriverRsaDecrypt(strKeyId, vTempDer, vMessage, 256));
    // This works only if the temporary key is still in place, since the material was wrapped for
    // it.
    ASSERT_EQ(1, ImportEnc(strKeyId, vEncCert, vMaterial)) << "the whole material still imports";
}

} // namespace
