// Every slot-library entry that an export uses fails once in turn. The entries
// come from a successful run's call counts; each failure must come back as
// the export's failure with the token's code in its leave message (or, for
// the entries whose result the export does not rely on, as its success; for
// VerifyKey's self-tests and certificate checks, as the check's bit), with
// the slot's lock released, no hash object left alive and the key's content
// as it was, but for what the export keeps by design (containers made before
// a failed generation, an imported key pair whose certificate was refused).
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaseNames.h"
#include "RobustnessDll.h"
#include "TestKeyMaterial.h"
#include "authority/TestAuthority.h"
#include "interface/PrivateKeyOps.h"
#include "tarn/ResultCodes.h"

namespace {

using namespace robustness;

// Beyond the table's 99 entries the token counts SlotGetFunctionList itself.
constexpr u32 kCountedEntries = SOFT_ENTRY_GET_FUNCTION_LIST + 1;
// Each entry fails with a code of its own, so that a leave message shows whose code it passes on.
constexpr u32 FaultCode(u32 u4Entry) { return 0x5A00F000 + u4Entry; }

const char *EntryName(u32 u4Entry)
{
    switch (u4Entry) {
    case SLOT_ENTRY_INITIALIZE: return "SlotInitialize";
    case SLOT_ENTRY_FINALIZE: return "SlotFinalize";
    case SLOT_ENTRY_GETSLOTLIST: return "SlotGetSlotList";
    case SLOT_ENTRY_LOCK: return "SlotLock";
    case SLOT_ENTRY_UNLOCK: return "SlotUnlock";
    case SLOT_ENTRY_INITTOKEN: return "SlotInitToken";
    case SLOT_ENTRY_GETTOKENINFO: return "SlotGetTokenInfo";
    case SLOT_ENTRY_SETEVENTCALLBACK: return "SlotSetEventCallback";
    case SLOT_ENTRY_CREATECONTAINER: return "SlotCreateContainer";
    case SLOT_ENTRY_SETCONTAINERFLAG: return "SlotSetContainerFlag";
    case SLOT_ENTRY_ENUMCONTAINERS: return "SlotEnumContainers";
    case SLOT_ENTRY_GENKEYPAIR: return "SlotGenKeyPair";
    case SLOT_ENTRY_WRITECERT: return "SlotWriteCert";
    case SLOT_ENTRY_READCERT: return "SlotReadCert";
    case SLOT_ENTRY_GETCONTAINERINFO: return "SlotGetContainerInfo";
    case SLOT_ENTRY_EXPORTPUBLICKEY: return "SlotExportPublicKey";
    case SLOT_ENTRY_GETKEYATTRIBUTE: return "SlotGetKeyAttribute";
    case SLOT_ENTRY_ASYMENCRYPT: return "SlotAsymEncrypt";
    case SLOT_ENTRY_ASYMDECRYPT: return "SlotAsymDecrypt";
    case SLOT_ENTRY_SIGNHASH: return "SlotSignHash";
    case SLOT_ENTRY_VERIFYSIGNATURE: return "SlotVerifySignature";
    case SLOT_ENTRY_VERIFYPIN: return "SlotVerifyPin";
    case SLOT_ENTRY_CREATEHASH: return "SlotCreateHash";
    case SLOT_ENTRY_HASHDATA: return "SlotHashData";
    case SLOT_ENTRY_SETHASHVALUE: return "SlotSetHashValue";
    case SLOT_ENTRY_DESTROYHASH: return "SlotDestroyHash";
    case SLOT_ENTRY_GETTARNID: return "SlotGetTarnId";
    case SLOT_ENTRY_GETCHALLENGE: return "SlotGetChallenge";
    case SLOT_ENTRY_IMPORTKEYPAIR: return "SlotImportKeyPair";
    case SLOT_ENTRY_GETDEVICEINFO: return "SlotGetDeviceInfo";
    case SLOT_ENTRY_TESTKEYPAIR: return "SlotTestKeyPair";
    case SLOT_ENTRY_SETKEYOPERATION: return "SlotSetKeyOperation";
    case SOFT_ENTRY_GET_FUNCTION_LIST: return "SlotGetFunctionList";
    default: return "another entry";
    }
}

// What a failure of one entry does to the export, where it is not "fails
// with that entry's code and changes nothing".
enum class Outcome {
    kFailsWithCode,     // the export fails and passes the code on; the key is unchanged
    kSucceeds,          // the export does not rely on the entry's result
    kFailsOtherwise,    // the export goes on and fails later with another code
    kKeepsImportedPair, // fails with the code after the import: the new exchange key pair stays, without certificate
    kReadsAsOtherKey,   // the identifier check fails: 0xE06F0001 in the leave message, the code logged before it
    kFailsCheck,        // VerifyKey carries on: it returns the failed check's bits and leaves with 0
};

// Entries whose failure the export outlives, and how; every other entry it
// calls must make it fail with the entry's code.
struct Exception {
    u32 u4Entry;
    Outcome outcome;
    u32 u4Bits = 0; // kFailsCheck: what VerifyKey returns
};

class FaultMatrixDll;

struct ScenarioCase {
    const char *pszExport;   // whose leave message carries the code; null: its leave message has none
    bool bUsage;             // a key that supports key usage
    int iSuccess;            // what the export returns on success
    bool bContainersMayGrow; // a generation keeps the containers it made before it failed
    std::vector<Exception> vExceptions;
    void (*pfnPrepare)(FaultMatrixDll &);
    int (*pfnCall)(FaultMatrixDll &);
    const char *pszWhy;
    int iFailure = 0;        // what the export returns when it fails
    u32 u4Capability = 0;    // the key's capability word
};
TARN_PRINT_CASE_AS_WHY(ScenarioCase)

class FaultMatrixDll : public RobustnessDll, public ::testing::WithParamInterface<ScenarioCase> {
public:
    static void SetUpTestSuite()
    {
        RobustnessDll::SetUpTestSuite();
        InitGcrypt();
    }

    // The scenario's starting point: a fresh key and what the scenario puts on it.
    void Fresh()
    {
        StartWithKey(GetParam().bUsage, GetParam().u4Capability);
        if (!HasFatalFailure() && GetParam().pfnPrepare != nullptr) {
            GetParam().pfnPrepare(*this);
        }
    }
    std::array<u32, kCountedEntries> Counts() const
    {
        std::array<u32, kCountedEntries> a{};
        for (u32 i = 0; i < kCountedEntries; ++i) {
            a[i] = m_token.pfnCallCount(i);
        }
        return a;
    }

    // What the scenarios share between preparation and call.
    std::vector<u8> m_vSignDer;
    std::vector<u8> m_vTempDer;
    std::string m_strCertText;
    std::vector<u8> m_vInput;
    std::vector<u8> m_vMaterial;
};

// Preparations and calls of the scenarios.
int CallImportEnc(FaultMatrixDll &f, const char *pszTail);
void PrepareSm2Signing(FaultMatrixDll &f) { f.Generate(KeyId("04"), 0, &f.m_vSignDer); }
void PrepareRsaSigning(FaultMatrixDll &f)
{
    f.Generate(KeyId("00"), 0, &f.m_vSignDer);
    f.m_vInput = SignatureBlock(HASH_SHA256, Sha256({'f', 'a', 'u', 'l', 't'}), 128);
}
void PrepareRsaDecryption(FaultMatrixDll &f)
{
    f.Generate(KeyId("00"), 0, &f.m_vSignDer);
    f.m_vInput = BcryptEncryptPkcs1(f.m_vSignDer, {0x24, 0x00, 0x13, 0x37});
    ASSERT_EQ(128u, f.m_vInput.size());
}
void PrepareSm2Enrolled(FaultMatrixDll &f)
{
    PrepareSm2Signing(f);
    ASSERT_EQ(1, f.ImportSign(KeyId("04"), FaultMatrixDll::TextOf(FaultMatrixDll::CertFor(true, f.m_vSignDer))));
}
void PrepareSm2CertText(FaultMatrixDll &f)
{
    PrepareSm2Signing(f);
    f.m_strCertText = FaultMatrixDll::TextOf(FaultMatrixDll::CertFor(true, f.m_vSignDer));
}
void PrepareEncImport(FaultMatrixDll &f, const char *pszTail, authority::KeyClass keyClass)
{
    f.Generate(KeyId(pszTail), 1024, &f.m_vSignDer, &f.m_vTempDer);
    authority::EncryptionKeyPair pair;
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(keyClass, &pair));
    ASSERT_TRUE(authority::BuildKeyMaterial(pair, f.m_vTempDer, authority::Sm2Order::C1C2C3, &f.m_vMaterial));
    f.m_strCertText =
        FaultMatrixDll::TextOf(FaultMatrixDll::CertFor(keyClass == authority::KeyClass::Sm2, pair.vPublicKeyDer, 0x77));
}
void PrepareSm2EncImport(FaultMatrixDll &f) { PrepareEncImport(f, "0E0", authority::KeyClass::Sm2); }
void PrepareRsaEncImport(FaultMatrixDll &f) { PrepareEncImport(f, "0C", authority::KeyClass::Rsa1024); }
void PrepareRemoval(FaultMatrixDll &f) { ASSERT_EQ(0u, f.m_token.pfnRemoveKey(kSlot)); }
void PrepareReinsertion(FaultMatrixDll &f)
{
    ASSERT_EQ(0u, f.m_token.pfnRemoveKey(kSlot));
    ASSERT_EQ(0u, f.m_token.pfnReinsertKey(kSlot));
    char szKeyId[64] = {};
    long lPort = -1;
    char szManufacturer[64] = {}, szProduct[32] = {};
    ASSERT_EQ(2, f.m_dll.pfnWaitKeyEvent(szKeyId, &lPort, szManufacturer, szProduct)) << "the removal first";
}
void PrepareStopped(FaultMatrixDll &f) { f.m_dll.pfnUninitialize(); }
// A double-certificate SM2 key enrolled as a client does it: key pairs, signing
// certificate, then the encryption certificate with its key pair.
void PrepareSm2DoubleEnrolled(FaultMatrixDll &f)
{
    PrepareSm2EncImport(f);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(1, f.ImportSign(KeyId("0E0"), FaultMatrixDll::TextOf(FaultMatrixDll::CertFor(true, f.m_vSignDer))));
    ASSERT_EQ(1, CallImportEnc(f, "0E0"));
}
void PrepareRsaEnrolled(FaultMatrixDll &f)
{
    f.Generate(KeyId("00"), 0, &f.m_vSignDer);
    ASSERT_EQ(1, f.ImportSign(KeyId("00"), FaultMatrixDll::TextOf(FaultMatrixDll::CertFor(false, f.m_vSignDer))));
}

int CallClearKey(FaultMatrixDll &f) { return f.m_dll.pfnClearKey(kTarnId, kPort); }
int CallGenerateSm2DoubleAtIndex2(FaultMatrixDll &f)
{
    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    return f.m_dll.pfnGenerateKeyPairs(KeyId("2E0").c_str(), kPort, au1Sign.data(), &iSignLen, 1024, au1Temp.data(),
                                       &iTempLen);
}
int CallRsa(FaultMatrixDll &f, int iFlag)
{
    std::array<u8, RSA_OUTPUT_CAPACITY> au1Out{};
    int iOutLen = 0;
    return f.m_dll.pfnDoWithRSAPrivateKey(KeyId("00").c_str(), kPort, f.m_vInput.data(),
                                          static_cast<int>(f.m_vInput.size()), iFlag, au1Out.data(), &iOutLen);
}
int CallRsaSign(FaultMatrixDll &f) { return CallRsa(f, 0); }
int CallRsaDecrypt(FaultMatrixDll &f) { return CallRsa(f, 1); }
int CallSm2Sign(FaultMatrixDll &f)
{
    const std::vector<u8> vDigest(32, 0x5E);
    std::array<u8, SM2_OUTPUT_CAPACITY> au1Out{};
    int iOutLen = 0;
    return f.m_dll.pfnDoWithSM2PrivateKey4Sign(KeyId("04").c_str(), kPort, vDigest.data(), 32, au1Out.data(),
                                               &iOutLen);
}
int CallImportSign(FaultMatrixDll &f) { return f.ImportSign(KeyId("04"), f.m_strCertText); }
int CallImportEnc(FaultMatrixDll &f, const char *pszTail)
{
    return f.m_dll.pfnImportEncryptCertAndPrivateKey(KeyId(pszTail).c_str(), kPort, f.m_strCertText.data(),
                                                     static_cast<int>(f.m_strCertText.size()), f.m_vMaterial.data(),
                                                     static_cast<int>(f.m_vMaterial.size()));
}
int CallSm2ImportEnc(FaultMatrixDll &f) { return CallImportEnc(f, "0E0"); }
int CallRsaImportEnc(FaultMatrixDll &f) { return CallImportEnc(f, "0C"); }
int CallSerial(FaultMatrixDll &f)
{
    std::array<u8, 64> au1Serial{};
    int iLen = 0;
    return f.m_dll.pfnGetSignCertSerialNumber(KeyId("04").c_str(), kPort, au1Serial.data(), &iLen);
}
int CallGetCert(FaultMatrixDll &f)
{
    std::vector<u8> vSign(CERT_CAPACITY), vEnc(CERT_CAPACITY);
    int iSignLen = 0, iEncLen = 0;
    return f.m_dll.pfnGetCert(KeyId("04").c_str(), kPort, vSign.data(), &iSignLen, vEnc.data(), &iEncLen);
}
int CallWaitKeyEvent(FaultMatrixDll &f)
{
    char szKeyId[64] = {};
    long lPort = -1;
    char szManufacturer[64] = {}, szProduct[32] = {};
    return f.m_dll.pfnWaitKeyEvent(szKeyId, &lPort, szManufacturer, szProduct);
}
int CallVerifyKey(FaultMatrixDll &f, const char *pszTail)
{
    return static_cast<int>(f.m_dll.pfnVerifyKey(KeyId(pszTail).c_str(), kPort));
}
int CallVerifySm2Double(FaultMatrixDll &f) { return CallVerifyKey(f, "0E0"); }
int CallVerifyRsa(FaultMatrixDll &f) { return CallVerifyKey(f, "00"); }
int CallInitialize(FaultMatrixDll &f) { return f.m_dll.pfnInitialize(0); }
int CallUninitialize(FaultMatrixDll &f) { return f.m_dll.pfnUninitialize(); }

// Unlocking and destroying a hash object are the last steps: their results
// change nothing the export reports. The lock's own result is not examined
// either: the work runs as if it had been taken.
const Exception kUnlockIgnored{SLOT_ENTRY_UNLOCK, Outcome::kSucceeds};
const Exception kLockIgnored{SLOT_ENTRY_LOCK, Outcome::kSucceeds};
// A key that cannot tell its identifier is taken for another key.
const Exception kTarnIdUnreadable{SLOT_ENTRY_GETTARNID, Outcome::kReadsAsOtherKey};
const Exception kDestroyHashIgnored{SLOT_ENTRY_DESTROYHASH, Outcome::kSucceeds};
// A device that does not answer for its information counts as one without key usage.
const Exception kDeviceInfoMeansNoUsage{SLOT_ENTRY_GETDEVICEINFO, Outcome::kSucceeds};
const Exception kKeyOperationIgnored{SLOT_ENTRY_SETKEYOPERATION, Outcome::kSucceeds};
// VerifyKey's checks: the certificate's public key against the key's, the
// sign-and-verify test, the encrypt-and-decrypt test.
constexpr u32 kVerifyCertPubKey = 0x00000002;
constexpr u32 kVerifySignTest = 0x00001000;
constexpr u32 kVerifyEncTest = 0x00010000;
// VerifyKey's result when it cannot be carried out.
constexpr int kVerifyNotCarriedOut = -1;

TEST_P(FaultMatrixDll, EachEntryFailingOnceFailsTheCallCleanly)
{
    const ScenarioCase &c = GetParam();
    Fresh();
    ASSERT_FALSE(HasFatalFailure());
    const std::array<u32, kCountedEntries> au4Before = Counts();
    ASSERT_EQ(c.iSuccess, c.pfnCall(*this)) << "the call works without faults";
    const std::array<u32, kCountedEntries> au4After = Counts();
    const KeyContent success = Content();
    std::vector<u32> vEntries;
    for (u32 i = 0; i < kCountedEntries; ++i) {
        if (au4After[i] != au4Before[i]) {
            vEntries.push_back(i);
        }
    }
    ASSERT_FALSE(vEntries.empty());
    for (const Exception &e : c.vExceptions) {
        EXPECT_NE(vEntries.end(), std::find(vEntries.begin(), vEntries.end(), e.u4Entry))
            << EntryName(e.u4Entry) << " is listed as an exception but not called";
    }

    for (u32 u4Entry : vEntries) {
        SCOPED_TRACE(std::string(EntryName(u4Entry)) + " fails");
        Fresh();
        ASSERT_FALSE(HasFatalFailure());
        const KeyContent before = Content();
        Outcome outcome = Outcome::kFailsWithCode;
        u32 u4Bits = 0;
        for (const Exception &e : c.vExceptions) {
            if (e.u4Entry == u4Entry) {
                outcome = e.outcome;
                u4Bits = e.u4Bits;
            }
        }
        const u32 u4Calls = m_token.pfnCallCount(u4Entry);
        const size_t uMark = LogMark();
        m_token.pfnInjectFault(u4Entry, FaultCode(u4Entry), 1);
        const int iReturned = c.pfnCall(*this);
        m_token.pfnInjectFault(u4Entry, 0, 0);
        EXPECT_LT(u4Calls, m_token.pfnCallCount(u4Entry)) << "the entry was reached";

        u32 u4Code = 0xDEADBEEF;
        const bool bCode = c.pszExport != nullptr && Log().LeaveCode(uMark, c.pszExport, &u4Code);
        switch (outcome) {
        case Outcome::kFailsWithCode:
        case Outcome::kKeepsImportedPair:
            EXPECT_EQ(c.iFailure, iReturned);
            if (c.pszExport != nullptr) {
                EXPECT_TRUE(bCode);
                EXPECT_EQ(DriverLogCollector::Hex(FaultCode(u4Entry)), DriverLogCollector::Hex(u4Code));
            }
            break;
        case Outcome::kReadsAsOtherKey:
            EXPECT_EQ(c.iFailure, iReturned);
            EXPECT_TRUE(bCode);
            EXPECT_EQ(DriverLogCollector::Hex(TARN_ERROR_TARNID), DriverLogCollector::Hex(u4Code));
            EXPECT_TRUE(Log().WaitFor(uMark, "u4Result = " + DriverLogCollector::Hex(FaultCode(u4Entry))));
            break;
        case Outcome::kFailsOtherwise:
            EXPECT_EQ(c.iFailure, iReturned);
            if (c.pszExport != nullptr) {
                EXPECT_TRUE(bCode);
                EXPECT_NE(0u, u4Code);
            }
            break;
        case Outcome::kFailsCheck:
            EXPECT_EQ(static_cast<int>(u4Bits), iReturned);
            EXPECT_TRUE(bCode);
            EXPECT_EQ(0u, u4Code);
            break;
        case Outcome::kSucceeds:
            EXPECT_EQ(c.iSuccess, iReturned);
            if (c.pszExport != nullptr) {
                EXPECT_TRUE(bCode);
                EXPECT_EQ(0u, u4Code);
            }
            break;
        }

        // A failed unlock or hash destruction is the token's own: it keeps
        // the lock or the object, and the driver has nothing to retry.
        EXPECT_EQ(u4Entry == SLOT_ENTRY_UNLOCK ? 1u : 0u, LockDepth())
            << "the slot's lock";
        EXPECT_EQ(u4Entry == SLOT_ENTRY_DESTROYHASH ? 1u : 0u, LiveHashes()) << "live hash objects";

        const KeyContent after = Content();
        if (outcome == Outcome::kSucceeds) {
            // A token whose stop failed keeps serving its keys.
            if (u4Entry != SLOT_ENTRY_FINALIZE) {
                EXPECT_EQ(success.Shape(), after.Shape()) << "as after a call without faults: " << after;
            }
        } else if (outcome == Outcome::kKeepsImportedPair) {
            ASSERT_EQ(before.vContainers.size(), after.vContainers.size());
            for (size_t i = 0; i < after.vContainers.size(); ++i) {
                EXPECT_EQ(before.vContainers[i].sign, after.vContainers[i].sign);
                EXPECT_EQ(2u, after.vContainers[i].exch.u4Flag & 6) << "the imported pair, no certificate: " << after;
                EXPECT_FALSE(after.vContainers[i].exch.vPublicKey.empty());
                EXPECT_TRUE(after.vContainers[i].exch.vCert.empty());
            }
        } else if (c.bContainersMayGrow) {
            // Containers made before the failure stay, as on a device; none
            // beyond those a successful call makes, and the ones there before are as they were.
            EXPECT_LE(after.vContainers.size(), success.vContainers.size()) << after;
            for (const ContainerContent &cnt : after.vContainers) {
                EXPECT_LE(cnt.u4Number, 3u) << after;
            }
            EXPECT_EQ(before.u4PinRetries, after.u4PinRetries);
        } else {
            EXPECT_EQ(before, after);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exports, FaultMatrixDll,
    ::testing::Values(
        ScenarioCase{"ClearKey", false, 1, false, {kTarnIdUnreadable, kLockIgnored, kUnlockIgnored}, PrepareSm2Signing, CallClearKey,
                     "ClearKey on a key with a container"},
        ScenarioCase{"GenerateKeyPairs",
                     true,
                     1,
                     true,
                     {kTarnIdUnreadable, kLockIgnored, kUnlockIgnored, kDeviceInfoMeansNoUsage, kKeyOperationIgnored,
                      // The container finder's failure reads as "not there yet": one more is made.
                      {SLOT_ENTRY_ENUMCONTAINERS, Outcome::kSucceeds},
                      {SLOT_ENTRY_GETCONTAINERINFO, Outcome::kSucceeds}},
                     nullptr,
                     CallGenerateSm2DoubleAtIndex2,
                     "GenerateKeyPairs SM2 double at index 2 on a blank usage key"},
        ScenarioCase{"DoWithRSAPrivateKey", false, 1, false, {kTarnIdUnreadable, kLockIgnored, kUnlockIgnored, kDestroyHashIgnored},
                     PrepareRsaSigning, CallRsaSign, "DoWithRSAPrivateKey RSA-1024 signature"},
        ScenarioCase{"DoWithRSAPrivateKey", false, 1, false, {kTarnIdUnreadable, kLockIgnored, kUnlockIgnored}, PrepareRsaDecryption, CallRsaDecrypt,
                     "DoWithRSAPrivateKey RSA-1024 decryption"},
        ScenarioCase{"DoWithSM2PrivateKey4Sign", false, 1, false, {kTarnIdUnreadable, kLockIgnored, kUnlockIgnored, kDestroyHashIgnored},
                     PrepareSm2Signing, CallSm2Sign, "DoWithSM2PrivateKey4Sign"},
        ScenarioCase{"ImportSignCert", false, 1, false, {kTarnIdUnreadable, kLockIgnored, kUnlockIgnored}, PrepareSm2CertText, CallImportSign,
                     "ImportSignCert SM2 at index 0"},
        ScenarioCase{"ImportEncryptCertAndPrivateKey",
                     true,
                     1,
                     false,
                     {kTarnIdUnreadable, kLockIgnored, kUnlockIgnored, kDeviceInfoMeansNoUsage, kKeyOperationIgnored,
                      // The first attempt's failure leads to the two other SM2 orders, which the key refuses.
                      {SLOT_ENTRY_IMPORTKEYPAIR, Outcome::kFailsOtherwise},
                      // The certificate's container is looked up again after the import.
                      {SLOT_ENTRY_EXPORTPUBLICKEY, Outcome::kKeepsImportedPair},
                      {SLOT_ENTRY_WRITECERT, Outcome::kKeepsImportedPair}},
                     PrepareSm2EncImport,
                     CallSm2ImportEnc,
                     "ImportEncryptCertAndPrivateKey SM2 on a usage key"},
        ScenarioCase{"ImportEncryptCertAndPrivateKey",
                     false,
                     1,
                     false,
                     {kTarnIdUnreadable, kLockIgnored, kUnlockIgnored, kDeviceInfoMeansNoUsage, {SLOT_ENTRY_WRITECERT, Outcome::kKeepsImportedPair}},
                     PrepareRsaEncImport,
                     CallRsaImportEnc,
                     "ImportEncryptCertAndPrivateKey RSA-1024"},
        ScenarioCase{"GetSignCertSerialNumber", false, 1, false, {kTarnIdUnreadable, kLockIgnored, kUnlockIgnored}, PrepareSm2Enrolled, CallSerial,
                     "GetSignCertSerialNumber"},
        ScenarioCase{"GetCert", false, 1, false, {kTarnIdUnreadable, kLockIgnored, kUnlockIgnored}, PrepareSm2Enrolled, CallGetCert,
                     "GetCert single certificate"},
        ScenarioCase{"WaitKeyEvent", false, 1, false, {}, PrepareReinsertion, CallWaitKeyEvent,
                     "WaitKeyEvent on an insertion"},
        ScenarioCase{nullptr, false, 2, false, {{SLOT_ENTRY_GETSLOTLIST, Outcome::kSucceeds}}, PrepareRemoval,
                     CallWaitKeyEvent, "WaitKeyEvent on a removal"},
        ScenarioCase{"VerifyKey",
                     true,
                     0,
                     false,
                     {kTarnIdUnreadable, kLockIgnored, kUnlockIgnored, kDeviceInfoMeansNoUsage, kKeyOperationIgnored,
                      kDestroyHashIgnored,
                      {SLOT_ENTRY_EXPORTPUBLICKEY, Outcome::kFailsCheck, kVerifyCertPubKey},
                      {SLOT_ENTRY_GETTOKENINFO, Outcome::kFailsCheck, kVerifySignTest},
                      {SLOT_ENTRY_CREATEHASH, Outcome::kFailsCheck, kVerifySignTest},
                      {SLOT_ENTRY_HASHDATA, Outcome::kFailsCheck, kVerifySignTest},
                      // The key refused the PIN: it is held back from the encryption test too.
                      {SLOT_ENTRY_VERIFYPIN, Outcome::kFailsCheck, kVerifySignTest | kVerifyEncTest},
                      {SLOT_ENTRY_SIGNHASH, Outcome::kFailsCheck, kVerifySignTest},
                      {SLOT_ENTRY_VERIFYSIGNATURE, Outcome::kFailsCheck, kVerifySignTest},
                      {SLOT_ENTRY_ASYMENCRYPT, Outcome::kFailsCheck, kVerifyEncTest},
                      {SLOT_ENTRY_ASYMDECRYPT, Outcome::kFailsCheck, kVerifyEncTest}},
                     PrepareSm2DoubleEnrolled,
                     CallVerifySm2Double,
                     "VerifyKey SM2 double certificate on a usage key",
                     kVerifyNotCarriedOut},
        ScenarioCase{"VerifyKey",
                     false,
                     0,
                     false,
                     {kTarnIdUnreadable, kLockIgnored, kUnlockIgnored, kDeviceInfoMeansNoUsage,
                      {SLOT_ENTRY_EXPORTPUBLICKEY, Outcome::kFailsCheck, kVerifyCertPubKey},
                      {SLOT_ENTRY_GETTOKENINFO, Outcome::kFailsCheck, kVerifySignTest},
                      {SLOT_ENTRY_TESTKEYPAIR, Outcome::kFailsCheck, kVerifySignTest}},
                     PrepareRsaEnrolled,
                     CallVerifyRsa,
                     "VerifyKey RSA-1024 single certificate on a self-testing key",
                     kVerifyNotCarriedOut,
                     TOKEN_CAP_TEST_KEYPAIR},
        ScenarioCase{"Initialize", false, 1, false, {}, PrepareStopped, CallInitialize, "Initialize"},
        ScenarioCase{nullptr, false, 1, false, {{SLOT_ENTRY_FINALIZE, Outcome::kSucceeds}}, nullptr,
                     CallUninitialize, "Uninitialize"}),
    CaseNameFromWhy());

} // namespace
