// tarnctl --store as a person uses it: a key enrolled or given key pairs in
// one run is checked, read and used as it is by the next runs, which run no
// step that would change it first; the imports go onto its key pairs; the
// subcommands that make new key pairs say so.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "TarnCtlChecks.h"
#include "TarnCtlRun.h"

namespace {

using namespace tarnctl_checks;

constexpr const char *kKeepId = "TARNKEEP00000001";

std::string FileBytes(const std::string &strPath)
{
    std::string strOut;
    if (FILE *pFile = std::fopen(strPath.c_str(), "rb")) {
        char szBuf[4096];
        std::size_t uGot = 0;
        while ((uGot = std::fread(szBuf, 1, sizeof(szBuf), pFile)) > 0) {
            strOut.append(szBuf, uGot);
        }
        std::fclose(pFile);
    }
    return strOut;
}

bool WriteText(const std::string &strPath, const std::string &strText)
{
    FILE *pFile = std::fopen(strPath.c_str(), "wb");
    if (pFile == nullptr) {
        return false;
    }
    const bool bOk = std::fwrite(strText.data(), 1, strText.size(), pFile) == strText.size();
    return std::fclose(pFile) == 0 && bOk;
}

// The signature public key a run printed.
std::vector<unsigned char> SignPublicKey(const std::string &strOutput)
{
    const std::size_t uAt = strOutput.find("signature public key (DER");
    return uAt == std::string::npos ? std::vector<unsigned char>() : HexAfter(strOutput.substr(uAt), "bytes): ");
}

// What every later run on a stored key shows: the store and its key named,
// the key plugged in as it is, and no step that would change it first.
void ExpectUsedAsItIs(const ProgramRun &run, const std::string &strPortLine)
{
    EXPECT_NE(run.strOutput.find("1 key loaded: " + std::string(kKeepId) + " on port " + strPortLine),
              std::string::npos)
        << run.strOutput;
    EXPECT_TRUE(HasStep(run.strOutput, "insert key " + std::string(kKeepId) + " on port " + strPortLine))
        << run.strOutput;
    EXPECT_NE(run.strOutput.find("stored key, software token 00000000"), std::string::npos) << run.strOutput;
    for (const char *pszStep : {"GenerateKeyPairs", "authority issues the signing certificate", "ImportSignCert",
                                "authority makes the encryption key pair", "ImportEncryptCertAndPrivateKey"}) {
        EXPECT_FALSE(HasStep(run.strOutput, pszStep)) << pszStep << "\n" << run.strOutput;
    }
}

TEST(TarnCtlStoreTest, AStoredEnrolmentIsCheckedReadAndClearedAsItIs)
{
    TarnCtlStoreFolder store, out;
    ProgramRun enrol = RunTarnCtl(store.Option() + " enroll --type E --port 3 --tarn-id " + kKeepId + " --out \"" +
                                  out.Path() + "\"");
    ASSERT_EQ(enrol.dwExitCode, 0u) << enrol.strOutput;
    const std::string strSignCert = FileBytes(out.File("E\\sign-cert.der"));
    const std::string strEncCert = FileBytes(out.File("E\\enc-cert.der"));
    ASSERT_FALSE(strSignCert.empty());
    ASSERT_FALSE(strEncCert.empty());
    struct Later {
        std::string strArgs;
        DWORD dwExit; // kAnyExit: the export's own outcome is not this test's
        const char *pszSays;
    };
    constexpr DWORD kAnyExit = 0xFFFFFFFF;
    // In this order: the last clears the key.
    const Later kLater[] = {
        {"verify --type E --port 3", 0, "VerifyKey: lRet = 00000000 (every check passed)"},
        {"serial --type E --port 3", 0, "serial number: 0123456789ABCDEF"},
        {"get-cert --type E --port 3 --out \"" + out.File("read") + "\"", 0, "subject  : CN=TARNKEEP00000001"},
        // The driver uses a private key only before its certificate is imported.
        {"sm2-sign --type E --port 3 hello", 1, "DoWithSM2PrivateKey4Sign failed: E06F0005"},
        {"finish --type E --port 3", 0, "Finish "},
        // ClearKey on a key restored from the store answers with the personalisation the
        // token restored for it; what counts here is that nothing ran before it.
        {"clear --type E --port 3", kAnyExit, "containers before ClearKey: 1"},
    };
    for (const Later &later : kLater) {
        ProgramRun run = RunTarnCtl(store.Option() + " " + later.strArgs);
        SCOPED_TRACE(later.strArgs);
        if (later.dwExit != kAnyExit) {
            EXPECT_EQ(run.dwExitCode, later.dwExit) << run.strOutput;
        }
        EXPECT_NE(run.strOutput.find(later.pszSays), std::string::npos) << run.strOutput;
        ExpectUsedAsItIs(run, "3");
    }
    // What was read back is what the enrolment stored, byte for byte.
    EXPECT_EQ(FileBytes(out.File("read\\sign-cert.der")), strSignCert);
    EXPECT_EQ(FileBytes(out.File("read\\enc-cert.der")), strEncCert);
}

TEST(TarnCtlStoreTest, OptionsThatWouldChangeAStoredKeyAreNamedAsUnused)
{
    TarnCtlStoreFolder store;
    ASSERT_EQ(RunTarnCtl(store.Option() + " enroll --type 4 --port 8 --tarn-id " + kKeepId).dwExitCode, 0u);
    ProgramRun run = RunTarnCtl(store.Option() + " verify --type 4 --port 8 --tarn-id TARNOTHER0000001 --cert-name X");
    EXPECT_EQ(run.dwExitCode, 0u) << run.strOutput;
    EXPECT_NE(run.strOutput.find("--tarn-id TARNOTHER0000001 is not used: the port holds the stored key TARNKEEP00000001"),
              std::string::npos)
        << run.strOutput;
    EXPECT_NE(run.strOutput.find("--cert-name is not used"), std::string::npos) << run.strOutput;
    // A key type of another class than the stored key's is named, not silently refused.
    ProgramRun wrongType = RunTarnCtl(store.Option() + " verify --type 0 --port 8");
    EXPECT_EQ(wrongType.dwExitCode, 1u) << wrongType.strOutput;
    EXPECT_NE(wrongType.strOutput.find("holds an SM2 key pair: key type 0 is for RSA-1024 keys (--type 4 5 B"),
              std::string::npos)
        << wrongType.strOutput;
}

struct StoredSignCase {
    const char *pszGenerate;
    const char *pszSign;
    bool bSm2;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(StoredSignCase)

class TarnCtlStoredSignTest : public ::testing::TestWithParam<StoredSignCase> {};

// A key pair made in one run signs in the next: the signature verifies under
// the public key the first run printed.
TEST_P(TarnCtlStoredSignTest, SignsWithTheKeyPairOfAnEarlierRun)
{
    const StoredSignCase &c = GetParam();
    TarnCtlStoreFolder store;
    ProgramRun generate = RunTarnCtl(store.Option() + " " + c.pszGenerate + " --tarn-id " + kKeepId);
    ASSERT_EQ(generate.dwExitCode, 0u) << generate.strOutput;
    const std::vector<unsigned char> key = SignPublicKey(generate.strOutput);
    ASSERT_FALSE(key.empty()) << generate.strOutput;
    const std::string strMessage = "signed by the stored key";
    ProgramRun sign = RunTarnCtl(store.Option() + " " + c.pszSign + " \"" + strMessage + "\"");
    ASSERT_EQ(sign.dwExitCode, 0u) << sign.strOutput;
    EXPECT_FALSE(HasStep(sign.strOutput, "GenerateKeyPairs")) << sign.strOutput;
    EXPECT_EQ(SignPublicKey(sign.strOutput), key) << sign.strOutput;
    const std::size_t uSigAt = sign.strOutput.find("\nsignature (");
    ASSERT_NE(uSigAt, std::string::npos) << sign.strOutput;
    const std::vector<unsigned char> sig = HexAfter(sign.strOutput.substr(uSigAt), "bytes): ");
    std::vector<unsigned char> e;
    EXPECT_TRUE(c.bSm2 ? Sm2Verifies(key, strMessage, sig, e) : RsaVerifies(key, strMessage, sig)) << sign.strOutput;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TarnCtlStoredSignTest,
    ::testing::Values(StoredSignCase{"generate --type 0 --port 2", "sign --type 0 --port 2", false, "RSA 1024"},
                      StoredSignCase{"generate --type 4 --port 5", "sm2-sign --type 4 --port 5", true, "SM2"}),
    CaseNameFromWhy());

struct StoredImportCase {
    const char *pszGenerate;
    const char *pszImport;
    const char *pszVerify;
    std::vector<const char *> vecSteps; // the import's steps that run
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(StoredImportCase)

class TarnCtlStoredImportTest : public ::testing::TestWithParam<StoredImportCase> {};

// The imports go onto the key pairs the store kept, and the key then verifies.
TEST_P(TarnCtlStoredImportTest, ImportsOntoTheStoredKeyPairs)
{
    const StoredImportCase &c = GetParam();
    TarnCtlStoreFolder store;
    ProgramRun generate = RunTarnCtl(store.Option() + " " + c.pszGenerate + " --tarn-id " + kKeepId);
    ASSERT_EQ(generate.dwExitCode, 0u) << generate.strOutput;
    ProgramRun import = RunTarnCtl(store.Option() + " " + c.pszImport);
    EXPECT_EQ(import.dwExitCode, 0u) << import.strOutput;
    EXPECT_FALSE(HasStep(import.strOutput, "GenerateKeyPairs")) << import.strOutput;
    for (const char *pszStep : c.vecSteps) {
        EXPECT_TRUE(HasStep(import.strOutput, pszStep)) << pszStep << "\n" << import.strOutput;
    }
    ProgramRun verify = RunTarnCtl(store.Option() + " " + c.pszVerify);
    EXPECT_EQ(verify.dwExitCode, 0u) << verify.strOutput;
    EXPECT_NE(verify.strOutput.find("VerifyKey: lRet = 00000000"), std::string::npos) << verify.strOutput;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TarnCtlStoredImportTest,
    ::testing::Values(StoredImportCase{"generate --type 0 --port 1", "import-sign-cert --type 0 --port 1",
                                       "verify --type 0 --port 1", {"ImportSignCert"}, "signing certificate"},
                      StoredImportCase{"generate --type E --port 4",
                                       "import-enc --type E --port 4",
                                       "verify --type E --port 4",
                                       {"ImportSignCert", "ImportEncryptCertAndPrivateKey"},
                                       "both certificates of an SM2 double key"}),
    CaseNameFromWhy());

// generate and enroll make new key pairs on a stored key, and say so.
TEST(TarnCtlStoreTest, NewKeyPairsOnAStoredKeyAreAnnounced)
{
    TarnCtlStoreFolder store;
    ProgramRun first = RunTarnCtl(store.Option() + " generate --type 4 --port 7 --tarn-id " + kKeepId);
    ASSERT_EQ(first.dwExitCode, 0u) << first.strOutput;
    EXPECT_EQ(first.strOutput.find("makes new key pairs"), std::string::npos) << "a new key has none to replace";
    for (const char *pszArgs : {"generate --type 4 --port 7", "enroll --type 4 --port 7"}) {
        ProgramRun again = RunTarnCtl(store.Option() + " " + pszArgs);
        SCOPED_TRACE(pszArgs);
        EXPECT_EQ(again.dwExitCode, 0u) << again.strOutput;
        EXPECT_NE(again.strOutput.find("the port holds a stored key: GenerateKeyPairs makes new key pairs on it"),
                  std::string::npos)
            << again.strOutput;
        EXPECT_TRUE(HasStep(again.strOutput, "GenerateKeyPairs")) << again.strOutput;
        EXPECT_TRUE(HasStep(again.strOutput, "insert key " + std::string(kKeepId) + " on port 7")) << again.strOutput;
    }
}

// A wrong PIN in the configuration: each run names the token's code and the
// tries the key has left, until the key is locked.
TEST(TarnCtlPinCodeTest, WrongPinsNameTheTriesLeftUntilTheKeyLocks)
{
    TarnCtlStoreFolder store;
    DefaultConfigAtEnd config;
    ASSERT_TRUE(WriteConfigFileBody("UserPin=12345678"));
    // The first run makes the folder; its token.ini then gives new keys two tries.
    ASSERT_EQ(RunTarnCtl(store.Option() + " wait --port 9").dwExitCode, 0u);
    ASSERT_TRUE(WriteText(store.File("token.ini"), "[Defaults]\r\nMaxPinRetries=2\r\n"));
    ProgramRun generate = RunTarnCtl(store.Option() + " generate --type 0 --port 6 --tarn-id " + kKeepId);
    ASSERT_EQ(generate.dwExitCode, 0u) << generate.strOutput;
    ASSERT_TRUE(WriteConfigFileBody("UserPin=87654321"));
    const char *const kSays[] = {
        "DoWithRSAPrivateKey failed: 5A000006 SOFT_E_PIN_INCORRECT: wrong PIN, 1 try left",
        "DoWithRSAPrivateKey failed: 5A000006 SOFT_E_PIN_INCORRECT: wrong PIN, the PIN is now locked",
        "DoWithRSAPrivateKey failed: 5A000007 SOFT_E_PIN_LOCKED: the PIN is locked (no tries left)",
    };
    for (const char *pszSays : kSays) {
        ProgramRun sign = RunTarnCtl(store.Option() + " sign --type 0 --port 6 hello");
        EXPECT_EQ(sign.dwExitCode, 1u) << sign.strOutput;
        EXPECT_NE(sign.strOutput.find(pszSays), std::string::npos) << sign.strOutput;
    }
}

} // namespace
