// A key that refused the configured PIN is not presented it again by any
// export until the key is put in again or Initialize reads the configuration
// again; a key on another port goes on as before. Through the real DLL over
// the software token, whose call counts show every presentation and whose
// retry counter shows what the key was charged, with the driver's log read
// back from a collector.
#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaseNames.h"
#include "DetachedThread.h"
#include "RobustnessDll.h"
#include "TestBounds.h"
#include "TestKeyMaterial.h"
#include "authority/TestAuthority.h"
#include "interface/PrivateKeyOps.h"

namespace {

using namespace robustness;

constexpr char kWrongPin[] = "87654321";
constexpr u32 kDefaultTries = 10;
// What the level 3 message of a held-back step starts with, for the suite's key.
const std::string kHeldMessage = "UserPin held back: the key in u4SlotId = 00000008 refused it with u4Result = " +
                                 DriverLogCollector::Hex(SOFT_E_PIN_INCORRECT);
// VerifyKey's self-test bits.
constexpr int kVerifySignTest = 0x00001000;
constexpr int kVerifyEncTest = 0x00010000;

class UserPinDll : public RobustnessDll {
public:
    static void SetUpTestSuite()
    {
        RobustnessDll::SetUpTestSuite();
        InitGcrypt();
    }

    u32 Presentations() const { return m_token.pfnCallCount(SLOT_ENTRY_VERIFYPIN); }
    // The driver started again on a configuration with this PIN. The token
    // announces no key at its start, so that no insertion event comes in
    // after the start and makes a key new to the driver.
    void Restart(const char *pszPin)
    {
        m_token.pfnSetStartupAnnounce(0);
        m_dll.pfnUninitialize();
        ASSERT_TRUE(WriteConfigPin(pszPin));
        ASSERT_EQ(1, m_dll.pfnInitialize(0));
    }
    void PutKeyInAgain(u32 u4SlotId = kSlot)
    {
        ASSERT_EQ(0u, m_token.pfnRemoveKey(u4SlotId));
        ASSERT_EQ(0u, m_token.pfnReinsertKey(u4SlotId));
    }
    // Any export that reaches its PIN step on any key of the suite's slot.
    int GenerateRsa(const std::string &strKeyId = KeyId("00"), int iPort = kPort)
    {
        std::array<u8, 300> au1Sign{};
        int iSignLen = 0;
        return m_dll.pfnGenerateKeyPairs(strKeyId.c_str(), iPort, au1Sign.data(), &iSignLen, 0, nullptr, nullptr);
    }
    int SignRsa(const std::string &strKeyId = KeyId("00"), int iPort = kPort)
    {
        std::array<u8, RSA_OUTPUT_CAPACITY> au1Out{};
        int iOutLen = 0;
        return m_dll.pfnDoWithRSAPrivateKey(strKeyId.c_str(), iPort, m_vInput.data(),
                                            static_cast<int>(m_vInput.size()), 0, au1Out.data(), &iOutLen);
    }

    // What the cases share between preparation and call.
    std::vector<u8> m_vSignDer;
    std::vector<u8> m_vTempDer;
    std::vector<u8> m_vInput;
    std::vector<u8> m_vMaterial;
    std::string m_strCertText;
};

// Preparations, made with the right PIN, and the calls of the exports.
void PrepareRsaSigning(UserPinDll &f)
{
    f.Generate(KeyId("00"), 0, &f.m_vSignDer);
    f.m_vInput = SignatureBlock(HASH_SHA256, Sha256({'h', 'e', 'l', 'd'}), 128);
}
void PrepareRsaDecryption(UserPinDll &f)
{
    f.Generate(KeyId("00"), 0, &f.m_vSignDer);
    f.m_vInput = BcryptEncryptPkcs1(f.m_vSignDer, {0x50, 0x49, 0x4E});
    ASSERT_EQ(128u, f.m_vInput.size());
}
void PrepareSm2Signing(UserPinDll &f) { f.Generate(KeyId("04"), 0, &f.m_vSignDer); }
void PrepareEncImport(UserPinDll &f, const char *pszTail, authority::KeyClass keyClass)
{
    f.Generate(KeyId(pszTail), 1024, &f.m_vSignDer, &f.m_vTempDer);
    authority::EncryptionKeyPair pair;
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(keyClass, &pair));
    ASSERT_TRUE(authority::BuildKeyMaterial(pair, f.m_vTempDer, authority::Sm2Order::C1C2C3, &f.m_vMaterial));
    f.m_strCertText =
        UserPinDll::TextOf(UserPinDll::CertFor(keyClass == authority::KeyClass::Sm2, pair.vPublicKeyDer, 0x77));
}
void PrepareRsaEncImport(UserPinDll &f) { PrepareEncImport(f, "0C", authority::KeyClass::Rsa1024); }
void PrepareSm2EncImport(UserPinDll &f) { PrepareEncImport(f, "0E", authority::KeyClass::Sm2); }
int CallImportEnc(UserPinDll &f, const char *pszTail)
{
    return f.m_dll.pfnImportEncryptCertAndPrivateKey(KeyId(pszTail).c_str(), kPort, f.m_strCertText.data(),
                                                     static_cast<int>(f.m_strCertText.size()), f.m_vMaterial.data(),
                                                     static_cast<int>(f.m_vMaterial.size()));
}
void PrepareRsaEnrolled(UserPinDll &f)
{
    f.Generate(KeyId("00"), 0, &f.m_vSignDer);
    ASSERT_EQ(1, f.ImportSign(KeyId("00"), UserPinDll::TextOf(UserPinDll::CertFor(false, f.m_vSignDer))));
}
void PrepareSm2DoubleEnrolled(UserPinDll &f)
{
    PrepareSm2EncImport(f);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(1, f.ImportSign(KeyId("0E"), UserPinDll::TextOf(UserPinDll::CertFor(true, f.m_vSignDer))));
    ASSERT_EQ(1, CallImportEnc(f, "0E"));
}

int CallGenerateRsa(UserPinDll &f) { return f.GenerateRsa(); }
int CallGenerateSm2Double(UserPinDll &f)
{
    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    return f.m_dll.pfnGenerateKeyPairs(KeyId("0E").c_str(), kPort, au1Sign.data(), &iSignLen, 1024, au1Temp.data(),
                                       &iTempLen);
}
int CallRsa(UserPinDll &f, int iFlag)
{
    std::array<u8, RSA_OUTPUT_CAPACITY> au1Out{};
    int iOutLen = 0;
    return f.m_dll.pfnDoWithRSAPrivateKey(KeyId("00").c_str(), kPort, f.m_vInput.data(),
                                          static_cast<int>(f.m_vInput.size()), iFlag, au1Out.data(), &iOutLen);
}
int CallRsaSign(UserPinDll &f) { return CallRsa(f, 0); }
int CallRsaDecrypt(UserPinDll &f) { return CallRsa(f, 1); }
int CallSm2Sign(UserPinDll &f)
{
    const std::vector<u8> vDigest(32, 0x3C);
    std::array<u8, SM2_OUTPUT_CAPACITY> au1Out{};
    int iOutLen = 0;
    return f.m_dll.pfnDoWithSM2PrivateKey4Sign(KeyId("04").c_str(), kPort, vDigest.data(), 32, au1Out.data(),
                                               &iOutLen);
}
int CallRsaImportEnc(UserPinDll &f) { return CallImportEnc(f, "0C"); }
int CallSm2ImportEnc(UserPinDll &f) { return CallImportEnc(f, "0E"); }
int CallVerifyRsa(UserPinDll &f) { return static_cast<int>(f.m_dll.pfnVerifyKey(KeyId("00").c_str(), kPort)); }
int CallVerifySm2Double(UserPinDll &f)
{
    return static_cast<int>(f.m_dll.pfnVerifyKey(KeyId("0E").c_str(), kPort));
}

struct ExportCase {
    const char *pszExport;
    void (*pfnPrepare)(UserPinDll &); // null: a blank key
    int (*pfnCall)(UserPinDll &);
    int iRefused;  // what the export returns when its PIN step fails
    bool bLeaveCode; // the leave message carries the step's code (VerifyKey's shows 0 and the bits in its mask)
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(ExportCase)

class UserPinDllExports : public UserPinDll, public ::testing::WithParamInterface<ExportCase> {
public:
    void ExpectLeaveCode(size_t uMark)
    {
        const ExportCase &c = GetParam();
        u32 u4Code = 0xDEADBEEF;
        ASSERT_TRUE(Log().LeaveCode(uMark, c.pszExport, &u4Code));
        EXPECT_EQ(DriverLogCollector::Hex(c.bLeaveCode ? SOFT_E_PIN_INCORRECT : 0), DriverLogCollector::Hex(u4Code));
    }
};

// The key refuses the PIN at the first call: one presentation, one try used
// up, self-tests and retries included. Every later call, of that export or
// another, fails at the same step with the key's code and presents nothing.
TEST_P(UserPinDllExports, RefusedPinIsNotPresentedAgain)
{
    const ExportCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWithKey());
    if (c.pfnPrepare != nullptr) {
        ASSERT_NO_FATAL_FAILURE(c.pfnPrepare(*this));
    }
    ASSERT_NO_FATAL_FAILURE(Restart(kWrongPin));
    ASSERT_EQ(kDefaultTries, m_token.pfnPinRetries(kSlot));

    u32 u4Before = Presentations();
    size_t uMark = LogMark();
    EXPECT_EQ(c.iRefused, c.pfnCall(*this));
    EXPECT_EQ(u4Before + 1, Presentations()) << "the first call presents the PIN once";
    EXPECT_EQ(kDefaultTries - 1, m_token.pfnPinRetries(kSlot));
    ExpectLeaveCode(uMark);

    for (int iRound = 0; iRound < 3; ++iRound) {
        SCOPED_TRACE("call " + std::to_string(iRound + 2));
        u4Before = Presentations();
        uMark = LogMark();
        EXPECT_EQ(c.iRefused, c.pfnCall(*this));
        EXPECT_EQ(u4Before, Presentations()) << "no SlotVerifyPin";
        ExpectLeaveCode(uMark);
        DriverLogCollector::Record rec;
        ASSERT_TRUE(Log().WaitFor(uMark, kHeldMessage, &rec));
        EXPECT_EQ(3u, rec.u4Level);
    }
    u4Before = Presentations();
    EXPECT_EQ(0, GenerateRsa()) << "another export";
    EXPECT_EQ(u4Before, Presentations()) << "another export presents nothing either";
    EXPECT_EQ(kDefaultTries - 1, m_token.pfnPinRetries(kSlot)) << "one try used up in all";
    EXPECT_EQ(0u, LockDepth());
    EXPECT_EQ(0u, LiveHashes());
}

INSTANTIATE_TEST_SUITE_P(
    Exports, UserPinDllExports,
    ::testing::Values(
        ExportCase{"GenerateKeyPairs", nullptr, CallGenerateRsa, 0, true, "GenerateKeyPairs RSA-1024 on a blank key"},
        ExportCase{"GenerateKeyPairs", PrepareSm2Signing, CallGenerateSm2Double, 0, true,
                   "GenerateKeyPairs SM2 double over an SM2 key"},
        ExportCase{"DoWithRSAPrivateKey", PrepareRsaSigning, CallRsaSign, 0, true, "DoWithRSAPrivateKey signature"},
        ExportCase{"DoWithRSAPrivateKey", PrepareRsaDecryption, CallRsaDecrypt, 0, true,
                   "DoWithRSAPrivateKey decryption"},
        ExportCase{"DoWithSM2PrivateKey4Sign", PrepareSm2Signing, CallSm2Sign, 0, true, "DoWithSM2PrivateKey4Sign"},
        ExportCase{"ImportEncryptCertAndPrivateKey", PrepareRsaEncImport, CallRsaImportEnc, 0, true,
                   "ImportEncryptCertAndPrivateKey RSA-1024"},
        ExportCase{"ImportEncryptCertAndPrivateKey", PrepareSm2EncImport, CallSm2ImportEnc, 0, true,
                   "ImportEncryptCertAndPrivateKey SM2 with its retries"},
        ExportCase{"VerifyKey", PrepareRsaEnrolled, CallVerifyRsa, kVerifySignTest, false,
                   "VerifyKey RSA-1024 single its sign test"},
        ExportCase{"VerifyKey", PrepareSm2DoubleEnrolled, CallVerifySm2Double, kVerifySignTest | kVerifyEncTest, false,
                   "VerifyKey SM2 double both self-tests in one call"}),
    CaseNameFromWhy());

struct ReleaseCase {
    void (*pfnRelease)(UserPinDll &);
    bool bAccepted; // the key takes the PIN presented after the release
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(ReleaseCase)

class UserPinDllRelease : public UserPinDll, public ::testing::WithParamInterface<ReleaseCase> {};

// After the release the PIN is presented once: a key that refuses it again is
// held back again, a key that takes it signs and is presented it each time.
TEST_P(UserPinDllRelease, PinIsPresentedOnceMoreAfterTheRelease)
{
    const ReleaseCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWithKey());
    ASSERT_NO_FATAL_FAILURE(PrepareRsaSigning(*this));
    ASSERT_NO_FATAL_FAILURE(Restart(kWrongPin));
    ASSERT_EQ(0, SignRsa());
    u32 u4Before = Presentations();
    ASSERT_EQ(0, SignRsa());
    ASSERT_EQ(u4Before, Presentations()) << "held back before the release";

    ASSERT_NO_FATAL_FAILURE(c.pfnRelease(*this));
    u4Before = Presentations();
    const size_t uMark = LogMark();
    EXPECT_EQ(c.bAccepted ? 1 : 0, SignRsa());
    EXPECT_EQ(u4Before + 1, Presentations()) << "presented once after the release";
    u32 u4Code = 0xDEADBEEF;
    ASSERT_TRUE(Log().LeaveCode(uMark, "DoWithRSAPrivateKey", &u4Code));
    EXPECT_EQ(DriverLogCollector::Hex(c.bAccepted ? 0 : SOFT_E_PIN_INCORRECT), DriverLogCollector::Hex(u4Code));

    u4Before = Presentations();
    EXPECT_EQ(c.bAccepted ? 1 : 0, SignRsa());
    EXPECT_EQ(u4Before + (c.bAccepted ? 1 : 0), Presentations());
    EXPECT_EQ(c.bAccepted ? kDefaultTries : kDefaultTries - 2, m_token.pfnPinRetries(kSlot));
}

INSTANTIATE_TEST_SUITE_P(
    Releases, UserPinDllRelease,
    ::testing::Values(
        ReleaseCase{[](UserPinDll &f) { f.PutKeyInAgain(); }, false, "the key removed and put in again"},
        ReleaseCase{[](UserPinDll &f) { f.Restart(kWrongPin); }, false,
                    "Uninitialize and Initialize reading the configuration again"},
        ReleaseCase{[](UserPinDll &f) { f.Restart(kPin); }, true, "the configuration corrected and read again"},
        ReleaseCase{[](UserPinDll &f) {
                        ASSERT_TRUE(WriteConfigPin(kPin));
                        f.PutKeyInAgain();
                    },
                    false, "a corrected file is not read by putting the key in again"}),
    CaseNameFromWhy());

// Key A refuses the PIN, key B on the next port takes it: B is presented the
// PIN at every call, before and after A's refusal and while A is held back,
// and B's events do not release A.
TEST_F(UserPinDll, KeyOnAnotherPortIsNotAffected)
{
    constexpr u32 kSlotB = kSlot + 1;
    constexpr int kPortB = kPort + 1;
    const std::string strIdB = std::string(kOtherTarnId) + "00";
    m_dll.pfnUninitialize();
    m_token.pfnReset();
    ASSERT_EQ(1, m_dll.pfnInitialize(0));
    SoftKeyConfig cfg;
    m_token.pfnDefaultConfig(&cfg, kSlot, kTarnId);
    std::strcpy(cfg.szUserPin, "11112222");
    ASSERT_EQ(0u, m_token.pfnInsertKey(&cfg));
    ASSERT_EQ(0u, m_token.InsertDefaultKey(kSlotB, kOtherTarnId, kPin));

    u32 u4Before = Presentations();
    ASSERT_EQ(1, GenerateRsa(strIdB, kPortB));
    EXPECT_EQ(u4Before + 1, Presentations());
    ASSERT_EQ(0, GenerateRsa()) << "key A refuses the PIN";
    EXPECT_EQ(u4Before + 2, Presentations());

    m_vInput = SignatureBlock(HASH_SHA256, Sha256({'o', 't', 'h', 'e', 'r'}), 128);
    for (int iRound = 0; iRound < 2; ++iRound) {
        SCOPED_TRACE("round " + std::to_string(iRound + 1));
        u4Before = Presentations();
        EXPECT_EQ(0, GenerateRsa()) << "key A";
        EXPECT_EQ(u4Before, Presentations()) << "key A is held back";
        EXPECT_EQ(1, SignRsa(strIdB, kPortB)) << "key B";
        EXPECT_EQ(u4Before + 1, Presentations()) << "key B is presented the PIN";
        EXPECT_EQ(1, GenerateRsa(strIdB, kPortB)) << "key B";
        EXPECT_EQ(u4Before + 2, Presentations());
        ASSERT_NO_FATAL_FAILURE(PutKeyInAgain(kSlotB));
    }
    EXPECT_EQ(kDefaultTries - 1, m_token.pfnPinRetries(kSlot));
    EXPECT_EQ(kDefaultTries, m_token.pfnPinRetries(kSlotB));
}

// A call is inside SlotVerifyPin when the key is pulled out and put in again;
// the refusal it then brings back is not held against the key now in the
// slot, which is presented the PIN once more, and held back after that.
TEST_F(UserPinDll, RefusalReturningAfterTheKeyWasPutInAgainDoesNotHoldItBack)
{
    ASSERT_NO_FATAL_FAILURE(StartWithKey());
    ASSERT_NO_FATAL_FAILURE(PrepareRsaSigning(*this));
    ASSERT_NO_FATAL_FAILURE(Restart(kWrongPin));

    struct Call {
        std::atomic<int> iResult{-1};
        HANDLE hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ~Call() { CloseHandle(hDone); }
    };
    auto pCall = std::make_shared<Call>();
    ASSERT_NE(nullptr, pCall->hDone);
    const PFN_DoWithRSAPrivateKey pfnRsa = m_dll.pfnDoWithRSAPrivateKey;
    const std::vector<u8> vInput = m_vInput;
    const std::string strKeyId = KeyId("00");
    ASSERT_EQ(0u, m_token.pfnHoldEntry(SLOT_ENTRY_VERIFYPIN));
    const u32 u4Before = Presentations();
    StartDetachedThread([pCall, pfnRsa, vInput, strKeyId] {
        std::array<u8, RSA_OUTPUT_CAPACITY> au1Out{};
        int iOutLen = 0;
        pCall->iResult = pfnRsa(strKeyId.c_str(), kPort, vInput.data(), static_cast<int>(vInput.size()), 0,
                                au1Out.data(), &iOutLen);
        SetEvent(pCall->hDone);
    });
    ASSERT_EQ(0u, m_token.pfnAwaitHeld(kEventuallyMs)) << "the call never reached SlotVerifyPin";
    ASSERT_NO_FATAL_FAILURE(PutKeyInAgain());
    m_token.pfnReleaseHeld();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pCall->hDone, kEventuallyMs)) << "the held call did not return";
    EXPECT_EQ(0, pCall->iResult.load()) << "the key refused the PIN";
    EXPECT_EQ(u4Before + 1, Presentations());

    EXPECT_EQ(0, SignRsa());
    EXPECT_EQ(u4Before + 2, Presentations()) << "presented once to the key put in again";
    EXPECT_EQ(0, SignRsa());
    EXPECT_EQ(u4Before + 2, Presentations()) << "and held back after its own refusal";
}

} // namespace
