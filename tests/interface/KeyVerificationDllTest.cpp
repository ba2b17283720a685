// VerifyKey through the real DLL on keys the software token holds: complete
// enrolments (GenerateKeyPairs, the test authority's certificates,
// ImportSignCert, ImportEncryptCertAndPrivateKey) pass; keys set up through
// the token's control exports to fail one check set that check's bit; and the
// key hand-out of WaitKeyEvent waits for VerifyKey's identifier check.
#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CaseNames.h"
#include "DllFixture.h"
#include "SuiteAuthorities.h"
#include "authority/TestAuthority.h"
#include "interface/KeyVerification.h"
#include "TestBounds.h"
#include "DetachedThread.h"

namespace {

using authority::Bytes;
using authority::KeyClass;
using authority::Sm2Order;

// Sixteen characters; the tests append the container index at offset 16, the type at 17 and the
// usage at 18.
constexpr char kTarnId[] = "QUILLONVERIFY001";
constexpr u32 kSlot = 3; // USB port 2
constexpr int kPort = 2;

// Sorts type characters by the key the certificates must carry. Everything not listed counts as
// SM2, so a new RSA type has to be added here or Enrol would ask the wrong authority.
KeyClass ClassOf(char cType)
{
    switch (cType) {
    case '0': case '1': case '9': case 'C': case 'F':
        return KeyClass::Rsa1024;
    case '2': case '3': case 'A': case 'D': case 'G':
        return KeyClass::Rsa2048;
    default:
        return KeyClass::Sm2;
    }
}

// Double types keep an exchange key pair with its own encryption certificate beside the signature
// pair. Enrol uses this to decide whether to run the encryption import, and the enrolment test to
// expect one encryption or none.
bool IsDouble(char cType)
{
    return std::strchr("CDEFGH", cType) != nullptr;
}

// How the key is inserted.
struct Device {
    bool bUsage = false;
    // Two bits matter to these tests: TOKEN_CAP_TEST_KEYPAIR makes VerifyKey use the device's self
    // test, and TOKEN_CAP_SM2_C1C3C2 sets the order of the SM2 ciphertext parts.
    u32 u4Capability = 0;
    bool bNoHashFlags = false;
};

// Tests follow one order: InsertKey, Enrol, an optional change made straight on the token, then
// Verify. The members are public, and m_dll and m_token are made so by the using lines, because
// the free functions and lambdas of the case tables work on the fixture from outside.
class VerifyKeyDll : public DllFixture {
public:
    using DllFixture::m_dll;
    using DllFixture::m_token;
    static void SetUpTestSuite()
    {
        // Runs once for each suite built on this class, the parameterised ones included; they all
        // use the same static object, which is destroyed after each suite and created again for
        // the next.
        s_authorities.Create();
    }
    static void TearDownTestSuite()
    {
        s_authorities.Destroy();
    }
    void SetUp() override
    {
        DllFixture::SetUp();
        ASSERT_TRUE(s_authorities.Ready());
        ASSERT_NE(nullptr, m_dll.pfnVerifyKey);
        StartDriver();
        // Size and version are filled in before the call that fetches the list. Through it the
        // tests reach the token directly, beside the DLL.
        list.u4Size = sizeof(list);
        list.u4Version = 2;
        ASSERT_EQ(0u, m_token.pfnGetFunctionList(&list));
    }

    // Starts from the token's default configuration and overrides only what Device describes. All
    // settings must be made before pfnInsertKey, which hands the finished configuration over.
    void InsertKey(const Device &device, const char *pszTarnId = kTarnId, u32 u4SlotId = kSlot)
    {
        SoftKeyConfig cfg;
        m_token.pfnDefaultConfig(&cfg, u4SlotId, pszTarnId);
        cfg.u1KeyUsageSupport = device.bUsage ? 1 : 0;
        cfg.u4Capability = device.u4Capability;
        if (device.bNoHashFlags) {
            std::memset(cfg.au4HashSup, 0, sizeof(cfg.au4HashSup));
        }
        ASSERT_EQ(0u, m_token.pfnInsertKey(&cfg));
    }
    // Has the authority of the key class sign a certificate for the given public key. A failure is
    // recorded but does not stop the caller, who then gets whatever vCert holds.
    Bytes Issue(KeyClass keyClass, const Bytes &vPublicKeyDer, const std::string &strName,
                authority::CertUsage usage = authority::CertUsage::Signing) const
    {
        const authority::TestAuthority &ca = s_authorities.For(keyClass);
        Bytes vCert;
        EXPECT_TRUE(ca.Issue(authority::DefaultRequest(keyClass, vPublicKeyDer, strName, usage), &vCert));
        return vCert;
    }
    // The whole enrolment of the key type under strKeyId (generation tail
    // strGenKeyId when it differs): key pairs, signing certificate and, for
    // double-certificate types, the encryption key pair and its certificate.
    void Enrol(const std::string &strKeyId, int iPort = kPort, const char *pszSignName = kTarnId,
               const char *pszEncName = kTarnId)
    {
        // The type stands at offset 17, so strKeyId needs at least 18 characters.
        const char cType = strKeyId[17];
        const KeyClass keyClass = ClassOf(cType);
        std::array<u8, 300> au1Sign{}, au1Temp{};
        int iSignLen = 0, iTempLen = 0;
        // A failed ASSERT in here leaves only Enrol; the calling test runs on and usually fails
        // again at its own checks. The 1024 is the size of the temporary exchange key, not of the
        // signature key, which follows from the type.
        ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strKeyId.c_str(), iPort, au1Sign.data(), &iSignLen, 1024,
                                               au1Temp.data(), &iTempLen));
        m_vSignDer.assign(au1Sign.begin(), au1Sign.begin() + iSignLen);
        m_vSignCert = Issue(keyClass, m_vSignDer, pszSignName);
        const std::string strText = authority::ToClientBase64(m_vSignCert);
        ASSERT_EQ(1, m_dll.pfnImportSignCert(strKeyId.c_str(), iPort, strText.c_str(), static_cast<int>(strText.size())));
        if (!IsDouble(cType)) {
            return;
        }
        authority::EncryptionKeyPair pair;
        // The encryption pair is made outside the token, so its private key has to be brought in.
        // BuildKeyMaterial wraps it for the temporary public key that the token returned from
        // GenerateKeyPairs.
        ASSERT_TRUE(authority::GenerateEncryptionKeyPair(keyClass, &pair));
        m_vEncCert = Issue(keyClass, pair.vPublicKeyDer, pszEncName, authority::CertUsage::Encryption);
        BlkTokenInfo blkInfo{};
        ASSERT_EQ(0u, list.SlotGetTokenInfo(static_cast<u32>(iPort) + 1, &blkInfo));
        // The wrapped key must have its SM2 parts in the order the device expects, so the token
        // itself is asked. Capability TOKEN_CAP_SM2_C1C3C2 | TOKEN_CAP_TEST_KEYPAIR gives C1C3C2,
        // capability 0 gives C1C2C3. The slot is the port plus one.
        const Sm2Order order = (blkInfo.m_u4Capability & TOKEN_CAP_SM2_C1C3C2) != 0 ? Sm2Order::C1C3C2 : Sm2Order::C1C2C3;
        Bytes vMaterial;
        ASSERT_TRUE(authority::BuildKeyMaterial(pair, Bytes(au1Temp.begin(), au1Temp.begin() + iTempLen), order,
                                                &vMaterial));
        const std::string strEncText = authority::ToClientBase64(m_vEncCert);
        ASSERT_EQ(1, m_dll.pfnImportEncryptCertAndPrivateKey(strKeyId.c_str(), iPort, strEncText.c_str(),
                                                             static_cast<int>(strEncText.size()), vMaterial.data(),
                                                             static_cast<int>(vMaterial.size())));
    }
    // The one container of the key in the slot.
    u32 OnlyContainer(u32 u4SlotId = kSlot)
    {
        u32 au4Ids[32] = {};
        // In: the room in the array. Out: the number of containers, which must be 1, or the id
        // returned would be an arbitrary pick.
        u32 u4Count = 32;
        EXPECT_EQ(0u, list.SlotEnumContainers(u4SlotId, au4Ids, &u4Count));
        EXPECT_EQ(1u, u4Count);
        return au4Ids[0];
    }
    // Checks after each call, whatever its result, that the slot was unlocked as often as it was
    // locked. The counters are compared with each other, so the calls made during enrolment do not
    // disturb the check.
    u32 Verify(const std::string &strKeyId, int iPort = kPort)
    {
        const u32 u4Ret = m_dll.pfnVerifyKey(strKeyId.c_str(), iPort);
        EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_LOCK), m_token.pfnCallCount(SLOT_ENTRY_UNLOCK));
        return u4Ret;
    }

    SlotFunctionList list{};
    Bytes m_vSignDer;
    Bytes m_vSignCert;
    Bytes m_vEncCert;
    static SuiteAuthorities s_authorities;
};
SuiteAuthorities VerifyKeyDll::s_authorities;

// ---- complete keys ----

struct EnrolmentCase {
    char cType;
    Device device;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(EnrolmentCase)

class VerifyKeyEnrolled : public VerifyKeyDll, public ::testing::WithParamInterface<EnrolmentCase> {};

TEST_P(VerifyKeyEnrolled, CompleteKeyPassesEveryCheck)
{
    const EnrolmentCase &c = GetParam();
    InsertKey(c.device);
    // Index '0' is the first container, and usage '0' is used for making and verifying alike, so
    // the usage check has nothing to object to.
    const std::string strKeyId = std::string(kTarnId) + "0" + c.cType + "0";
    Enrol(strKeyId);
    EXPECT_EQ(0u, Verify(strKeyId));
    const bool bSelfTest = (c.device.u4Capability & TOKEN_CAP_TEST_KEYPAIR) != 0;
    // With the capability bit the device tests the key pair itself, exactly once even for double
    // types; without it the self test must not be called at all.
    EXPECT_EQ(bSelfTest ? 1u : 0u, m_token.pfnCallCount(SLOT_ENTRY_TESTKEYPAIR));
    // The trial encryption belongs to the exchange key, so single types make none. The count
    // includes Enrol, which therefore must not encrypt on the token either.
    EXPECT_EQ(IsDouble(c.cType) ? 1u : 0u, m_token.pfnCallCount(SLOT_ENTRY_ASYMENCRYPT));
    u32 u4Code = 0;
    EXPECT_EQ(0u, m_token.pfnLastKeyOperation(kSlot, &u4Code, nullptr, 0));
    // Without usage support no key operation is announced and the code stays 0.
    EXPECT_EQ(c.device.bUsage ? KEYOP_VERIFY : 0u, u4Code) << "the verification announced on a usage device";
}

// Row 'D' with the self-test bit expects one self test and one encryption; row '4' with both bits
// expects one self test, no encryption and an announced verification. Devices without hash flags
// must pass as well.
INSTANTIATE_TEST_SUITE_P(
    Types, VerifyKeyEnrolled,
    ::testing::Values(EnrolmentCase{'0', {false, 0, false}, "RSA 1024 single"},
                      EnrolmentCase{'2', {true, TOKEN_CAP_TEST_KEYPAIR, false}, "RSA 2048 single usage self test"},
                      EnrolmentCase{'4', {false, 0, false}, "SM2 single"},
                      EnrolmentCase{'4', {true, TOKEN_CAP_SM2_C1C3C2 | TOKEN_CAP_TEST_KEYPAIR, false},
                                    "SM2 single usage both bits"},
                      EnrolmentCase{'C', {true, 0, false}, "RSA 1024 double usage"},
                      EnrolmentCase{'D', {false, TOKEN_CAP_TEST_KEYPAIR, false}, "RSA 2048 double self test"},
                      EnrolmentCase{'E', {false, 0, false}, "SM2 double C1C2C3 device"},
                      EnrolmentCase{'E', {true, TOKEN_CAP_SM2_C1C3C2, false}, "SM2 double usage C1C3C2 device"},
                      EnrolmentCase{'H', {false, TOKEN_CAP_SM2_C1C3C2 | TOKEN_CAP_TEST_KEYPAIR, false},
                                    "SM2 double both bits"},
                      EnrolmentCase{'0', {false, 0, true}, "RSA 1024 on a device without hash flags"},
                      EnrolmentCase{'E', {true, 0, true}, "SM2 double usage device without hash flags"}),
    CaseNameFromWhy());

// ---- each bit alone ----

struct BitCase {
    char cType;
    Device device;
    const char *pszSignName;
    const char *pszEncName;
    std::function<void(VerifyKeyDll &, u32 u4Cnt)> fnBreak;
    u32 u4Expected;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(BitCase)

class VerifyKeyBitsDll : public VerifyKeyDll, public ::testing::WithParamInterface<BitCase> {};

TEST_P(VerifyKeyBitsDll, KeyBuiltToFailOneCheckSetsItsBitAlone)
{
    const BitCase &c = GetParam();
    InsertKey(c.device);
    const std::string strKeyId = std::string(kTarnId) + "0" + c.cType + "0";
    Enrol(strKeyId, kPort, c.pszSignName, c.pszEncName);
    c.fnBreak(*this, OnlyContainer());
    // Compares the whole result and not just one bit, so a change that upsets a second check fails
    // the row.
    EXPECT_EQ(c.u4Expected, Verify(strKeyId));
}

// For rows whose fault already lies in a certificate name.
void Nothing(VerifyKeyDll &, u32) {}

// A certificate the authority issued for a key that is not on the token.
Bytes ForeignCert(VerifyKeyDll &t, KeyClass keyClass)
{
    // The certificate carries the right name, so only the comparison of public keys can object.
    // The private half is dropped when the function returns.
    authority::EncryptionKeyPair pair;
    EXPECT_TRUE(authority::GenerateEncryptionKeyPair(keyClass, &pair));
    return t.Issue(keyClass, pair.vPublicKeyDer, kTarnId);
}

// Writes through the token's control export and not the DLL's import, so a certificate that does
// not belong to the key can be stored under either key spec.
void Place(VerifyKeyDll &t, u32 u4Cnt, u32 u4KeySpec, const Bytes &vCert)
{
    ASSERT_EQ(0u, t.m_token.pfnPlaceCert(u4Cnt, u4KeySpec, vCert.data(), static_cast<u32>(vCert.size())));
}

// The name rows are close calls: "QUILLONVERIFY00X" differs in its last character only, and
// "QUILLONVERIFY0012" has 17 characters that start with the full id, so comparing just 16 would
// accept it. In the usage rows the identifier ends in '0': a signature key set to 2 is wrong, and
// so is an exchange key set to 5.
INSTANTIATE_TEST_SUITE_P(
    Bits, VerifyKeyBitsDll,
    ::testing::Values(
        BitCase{'0', {}, "QUILLONVERIFY00X", kTarnId, Nothing, VERIFY_CERT_NAME, "signing certificate of another name"},
        BitCase{'E', {}, kTarnId, "QUILLONVERIFY0012", Nothing, VERIFY_CERT_NAME,
                "encryption certificate of a longer name"},
        BitCase{'4', {}, kTarnId, kTarnId,
                [](VerifyKeyDll &t, u32 u4Cnt) { Place(t, u4Cnt, KEYSPEC_SIGNATURE, ForeignCert(t, KeyClass::Sm2)); },
                VERIFY_CERT_PUBKEY, "signing certificate for another key"},
        BitCase{'C', {}, kTarnId, kTarnId,
                [](VerifyKeyDll &t, u32 u4Cnt) { Place(t, u4Cnt, KEYSPEC_EXCHANGE, t.m_vSignCert); },
                VERIFY_CERT_PUBKEY, "encryption certificate for the signature key"},
        BitCase{'0', {}, kTarnId, kTarnId,
                [](VerifyKeyDll &t, u32 u4Cnt) { Place(t, u4Cnt, KEYSPEC_EXCHANGE, t.m_vSignCert); },
                VERIFY_EXCH_CERT, "exchange certificate without exchange key pair"},
        BitCase{'2', {}, kTarnId, kTarnId,
                [](VerifyKeyDll &t, u32 u4Cnt) {
                    // This call goes past the DLL, so the test presents the user PIN itself before
                    // it has the token make a key.
                    ASSERT_EQ(0u, t.list.SlotVerifyPin(kSlot, PIN_TYPE_USER, reinterpret_cast<const u8 *>(kPin),
                                                       static_cast<u32>(std::strlen(kPin))));
                    // The pair's mere presence on a single type is what counts. It gets no
                    // certificate, so the bit for an exchange certificate stays clear.
                    ASSERT_EQ(0u, t.list.SlotGenKeyPair(u4Cnt, KEYSPEC_EXCHANGE, ALG_RSA, 1024, 0));
                },
                VERIFY_EXCH_KEYPAIR, "single key with an exchange key pair"},
        BitCase{'0', {}, kTarnId, kTarnId,
                [](VerifyKeyDll &t, u32 u4Cnt) { ASSERT_EQ(0u, t.m_token.pfnBreakKeyPair(u4Cnt, KEYSPEC_SIGNATURE)); },
                VERIFY_SIGN_TEST, "broken signature key verified by the driver"},
        BitCase{'4', {false, TOKEN_CAP_TEST_KEYPAIR, false}, kTarnId, kTarnId,
                [](VerifyKeyDll &t, u32 u4Cnt) { ASSERT_EQ(0u, t.m_token.pfnBreakKeyPair(u4Cnt, KEYSPEC_SIGNATURE)); },
                VERIFY_SIGN_TEST, "broken signature key found by the device self test"},
        BitCase{'0', {false, 0, true}, kTarnId, kTarnId,
                [](VerifyKeyDll &t, u32) { t.m_token.pfnInjectFault(SLOT_ENTRY_VERIFYSIGNATURE, 0x5A00ABCD, 1); },
                VERIFY_SIGN_TEST, "signature refused by the verification"},
        BitCase{'D', {}, kTarnId, kTarnId,
                [](VerifyKeyDll &t, u32 u4Cnt) { ASSERT_EQ(0u, t.m_token.pfnBreakKeyPair(u4Cnt, KEYSPEC_EXCHANGE)); },
                VERIFY_ENC_TEST, "broken exchange key"},
        BitCase{'E', {false, TOKEN_CAP_SM2_C1C3C2, false}, kTarnId, kTarnId,
                [](VerifyKeyDll &t, u32) {
                    // Changed only after Enrol is complete, so the key material was imported under
                    // the default setting. The driver reorders what such a device encrypts; parts
                    // that already are in C1C3C2 order end up in the wrong places and the trial
                    // decryption does not give the data back.
                    ASSERT_EQ(0u, t.m_token.pfnSetSm2EncryptOrder(kSlot, SOFT_SM2_ENCRYPT_C1C3C2));
                },
                VERIFY_ENC_TEST, "device that already encrypts C1C3C2 is reordered wrongly"},
        BitCase{'0', {true, 0, false}, kTarnId, kTarnId,
                [](VerifyKeyDll &t, u32 u4Cnt) { ASSERT_EQ(0u, t.m_token.pfnSetKeyUsage(u4Cnt, KEYSPEC_SIGNATURE, 2)); },
                VERIFY_KEY_USAGE, "signature key of another usage"},
        BitCase{'D', {true, 0, false}, kTarnId, kTarnId,
                [](VerifyKeyDll &t, u32 u4Cnt) { ASSERT_EQ(0u, t.m_token.pfnSetKeyUsage(u4Cnt, KEYSPEC_EXCHANGE, 5)); },
                VERIFY_KEY_USAGE, "exchange key of another usage"}),
    CaseNameFromWhy());

// ---- cannot be carried out ----

TEST_F(VerifyKeyDll, KeyAttributeRefusedOnAUsageDeviceCannotBeCarriedOut)
{
    InsertKey({true, 0, false});
    const std::string strKeyId = std::string(kTarnId) + "0E0";
    Enrol(strKeyId);
    // The last argument limits the fault to one call: the first attribute request is refused and
    // later ones are answered.
    m_token.pfnInjectFault(SLOT_ENTRY_GETKEYATTRIBUTE, 0x5A00ABCD, 1);
    // A usage that could not be read is not a wrong usage, so the result is not VERIFY_KEY_USAGE.
    EXPECT_EQ(VERIFY_NOT_CARRIED_OUT, Verify(strKeyId));
    // One call in total: enrolment made none, and VerifyKey stopped at the refusal instead of
    // asking for the second key. The verification after it passes, so the failed run left nothing
    // behind.
    EXPECT_EQ(1u, m_token.pfnCallCount(SLOT_ENTRY_GETKEYATTRIBUTE));
    EXPECT_EQ(0u, Verify(strKeyId)) << "the same key once the device answers";
}

// Stops half way through an enrolment: the signing certificate is in place, but the exchange key
// pair is still the temporary one and has no certificate.
TEST_F(VerifyKeyDll, DoubleKeyWithoutEncryptionCertificateCannotBeCarriedOut)
{
    InsertKey({});
    const std::string strKeyId = std::string(kTarnId) + "0D0";
    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    // A 1024-bit temporary exchange key pair, and no encryption import.
    ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strKeyId.c_str(), kPort, au1Sign.data(), &iSignLen, 1024, au1Temp.data(),
                                           &iTempLen));
    const Bytes vCert = Issue(KeyClass::Rsa2048, Bytes(au1Sign.begin(), au1Sign.begin() + iSignLen), kTarnId);
    const std::string strText = authority::ToClientBase64(vCert);
    ASSERT_EQ(1, m_dll.pfnImportSignCert(strKeyId.c_str(), kPort, strText.c_str(), static_cast<int>(strText.size())));
    EXPECT_EQ(VERIFY_NOT_CARRIED_OUT, Verify(strKeyId));
    // The first read is the signing certificate, the second the missing encryption one; the import
    // of the signing certificate reads none.
    EXPECT_EQ(2u, m_token.pfnCallCount(SLOT_ENTRY_READCERT)) << "the encryption certificate was asked for";
}

TEST_F(VerifyKeyDll, KeyWithoutSigningCertificateOrOnAnotherPortCannotBeCarriedOut)
{
    InsertKey({});
    const std::string strKeyId = std::string(kTarnId) + "040";
    std::array<u8, 300> au1Sign{};
    int iSignLen = 0;
    // A single type has no temporary exchange key, so null is passed for that buffer and its
    // length.
    ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strKeyId.c_str(), kPort, au1Sign.data(), &iSignLen, 1024, nullptr, nullptr));
    EXPECT_EQ(VERIFY_NOT_CARRIED_OUT, Verify(strKeyId)) << "no certificate yet";
    EXPECT_EQ(VERIFY_NOT_CARRIED_OUT, Verify(strKeyId, kPort + 1)) << "no key on the port";
    EXPECT_EQ(VERIFY_NOT_CARRIED_OUT, m_dll.pfnVerifyKey(nullptr, kPort));
    // None of the three calls read a certificate, not even the first, where the key is on the port
    // and has its container.
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_READCERT));
}

// ---- the issuer tag and the identifier's hash rule ----

struct RuleCase {
    const char *pszTarnId;
    char cType;
    char cGenUsage;    // usage character when the key is made
    char cVerifyUsage; // and when it is verified
    Device device;
    u32 u4Expected;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(RuleCase)

class VerifyKeyRulesDll : public VerifyKeyDll, public ::testing::WithParamInterface<RuleCase> {};

// Makes and verifies one key under two identifiers that differ only at offset 18. The key keeps
// the usage it was made with, so the result shows whether VerifyKey takes the expected usage from
// that character or from the issuer tag.
TEST_P(VerifyKeyRulesDll, FollowTheAuthorityKeyIdentifier)
{
    const RuleCase &c = GetParam();
    InsertKey(c.device, c.pszTarnId);
    const std::string strStem = std::string(c.pszTarnId) + "0" + c.cType;
    Enrol(strStem + c.cGenUsage, kPort, c.pszTarnId, c.pszTarnId);
    EXPECT_EQ(c.u4Expected, Verify(strStem + c.cVerifyUsage));
}

// Worked through for single type '0': made with '0', the key has usage 5, while the verifying '1'
// stands for 2. "73184AX" is untagged, so 2 is expected and the usage bit is set; "73184AM" is
// tagged, so 5 is expected and the result is 0. Tagged double types expect 2, so one made with '0'
// fails even though both characters agree.
INSTANTIATE_TEST_SUITE_P(
    Rules, VerifyKeyRulesDll,
    ::testing::Values(
        RuleCase{"73184AM000000001", '0', '0', '1', {true, 0, false}, 0, "tagged single expects 5 whatever 18 says"},
        RuleCase{"73184AX000000001", '0', '0', '1', {true, 0, false}, VERIFY_KEY_USAGE, "untagged single follows 18"},
        RuleCase{"731840N000000001", 'E', '1', '0', {true, 0, false}, 0, "tagged double expects 2 whatever 18 says"},
        RuleCase{"73184AX000000001", 'E', '1', '0', {true, 0, false}, VERIFY_KEY_USAGE, "untagged double follows 18"},
        RuleCase{"73184AM000000001", 'C', '0', '0', {true, 0, false}, VERIFY_KEY_USAGE,
                 "tagged double made with usage 5"},
        RuleCase{"BANKQX0000000001", '0', '0', '0', {false, 0, true}, 0, "BANKQX RSA without hash flags"},
        RuleCase{"BANKQX0000000001", '4', '0', '0', {false, 0, true}, 0, "BANKQX SM2 without hash flags"},
        RuleCase{"BANKAB0000000001", '2', '0', '0', {false, 0, true}, 0, "BANKAB RSA without hash flags"}),
    CaseNameFromWhy());

// ---- the key hand-out ----

// A WaitKeyEvent call on a thread of its own; detached, so that a call that
// never returns cannot hang the program.
class PendingWait {
public:
    explicit PendingWait(PFN_WaitKeyEvent pfnWait) : m_state(std::make_shared<State>())
    {
        // A local copy, because naming m_state in the lambda would capture the object itself. The
        // thread's own reference keeps the state alive if the test ends while the call is still
        // waiting.
        std::shared_ptr<State> state = m_state;
        StartDetachedThread([pfnWait, state] {
            char szKeyId[64] = {}, szManufacturer[64] = {}, szProduct[64] = {};
            long lPort = -1;
            const int iResult = pfnWait(szKeyId, &lPort, szManufacturer, szProduct);
            // Reads at most 33 characters, so an identifier that came back longer than expected
            // shows up as a mismatch.
            state->strKeyId = std::string(szKeyId, strnlen(szKeyId, 33));
            state->lPort = lPort;
            state->iResult = iResult;
            // Set last: the other fields are plain members, and this atomic store is what makes
            // them visible to the test thread. Result, KeyId and Port may therefore be read only
            // after Done has returned true.
            state->bDone.store(true);
        });
    }
    // Polls every 10 ms and looks at the flag before the clock, so a finished call counts even
    // when the time is already up. An expected false costs the whole timeout.
    bool Done(std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_state->bDone.load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    int Result() const { return m_state->iResult; }
    const std::string &KeyId() const { return m_state->strKeyId; }
    long Port() const { return m_state->lPort; }

private:
    struct State {
        std::atomic<bool> bDone{false};
        // Differs from the 1 that a successful WaitKeyEvent returns.
        int iResult = -1;
        std::string strKeyId;
        long lPort = -1;
    };
    std::shared_ptr<State> m_state;
};

// The driver polls every 100 ms; the bound is for a loaded machine.
constexpr std::chrono::milliseconds kReturns = kEventually;
// Several polling rounds: long enough to see a call keep waiting.
constexpr std::chrono::milliseconds kStaysBlocked(600);

TEST_F(VerifyKeyDll, NextKeyIsHandedOutOnlyAfterVerifyKeyOnTheFirstPassedItsIdentifierCheck)
{
    constexpr char kIdB[] = "QUILLONVERIFY00B";
    // Slot 9 is port 8, away from the first key's port 2, so the port handed out also tells the
    // two keys apart. The identifiers differ only in their last character.
    constexpr u32 kSlotB = 9;
    InsertKey({});
    PendingWait waitA(m_dll.pfnWaitKeyEvent);
    ASSERT_TRUE(waitA.Done(kReturns));
    ASSERT_EQ(1, waitA.Result());
    ASSERT_EQ(kTarnId, waitA.KeyId());
    const std::string strKeyIdA = std::string(kTarnId) + "0D0";
    Enrol(strKeyIdA);

    InsertKey({}, kIdB, kSlotB);
    PendingWait waitB(m_dll.pfnWaitKeyEvent);
    // Six polling rounds pass while the second key is already inserted, so only the unfinished
    // first key can hold the call back.
    EXPECT_FALSE(waitB.Done(kStaysBlocked)) << "B handed out while A is in work";
    // Wrong keys on the port: A's identifier on B's port, B's on A's port.
    EXPECT_EQ(VERIFY_NOT_CARRIED_OUT, Verify(strKeyIdA, static_cast<int>(kSlotB) - 1));
    EXPECT_EQ(VERIFY_NOT_CARRIED_OUT, Verify(std::string(kIdB) + "0D0", kPort));
    EXPECT_FALSE(waitB.Done(kStaysBlocked)) << "a wrong key on the port marked A finished";

    // The same identifier as in the first wrong call, now on its own port: the check passes, and
    // that releases the waiting call.
    EXPECT_EQ(0u, Verify(strKeyIdA));
    ASSERT_TRUE(waitB.Done(kReturns)) << "A's verification releases B";
    EXPECT_EQ(1, waitB.Result());
    EXPECT_EQ(kIdB, waitB.KeyId());
    EXPECT_EQ(static_cast<long>(kSlotB) - 1, waitB.Port());
}

// The hand-out hangs on the identifier check and not on the result. The code returned here is the
// same as for a wrong key on the port, yet the next key is released.
TEST_F(VerifyKeyDll, VerificationThatFailsAfterTheIdentifierCheckStillFinishesTheKey)
{
    constexpr char kIdB[] = "QUILLONVERIFY00B";
    InsertKey({});
    PendingWait waitA(m_dll.pfnWaitKeyEvent);
    ASSERT_TRUE(waitA.Done(kReturns));
    // Slot 4 is port 3. The first key was handed out but never enrolled, so VerifyKey finds the
    // right identifier and then no container.
    InsertKey({}, kIdB, 4);
    PendingWait waitB(m_dll.pfnWaitKeyEvent);
    EXPECT_FALSE(waitB.Done(kStaysBlocked));
    // The key on the port carries the identifier but has no container.
    EXPECT_EQ(VERIFY_NOT_CARRIED_OUT, Verify(std::string(kTarnId) + "0C0"));
    ASSERT_TRUE(waitB.Done(kReturns));
    EXPECT_EQ(kIdB, waitB.KeyId());
}

} // namespace
