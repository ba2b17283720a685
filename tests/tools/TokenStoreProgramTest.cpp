// The software token's store across client processes: a child program stands
// in for an integrator's client with its token's store on a fresh folder of
// the test's; tarnctl token insert reaches it and it enrols the keys; a new
// client on the same folder finds them enrolled; a damaged key file is
// refused with a clear report and the other key still works.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "TestConfig.h"
#include "collector/ChildProcess.h"
#include "messaging/CollectorProcess.h"

namespace {

// Shows that keys live in the store folder and not in the process that enrolled them, by running
// clients one after another on the same folder. Each client must end before the next starts,
// because one process at a time can hold the store. The parameterized test enrols two keys, reads
// them back in a new client, damages one file and reads again. The tarnctl tests do the same with
// the program's own --store option, then check the refusal while another process holds the folder
// and the usage errors of the option. Verdicts come from exit codes, printed lines and the files
// left on disk.
constexpr DWORD kStepMs = 60000;
constexpr const char *kPin = "24681357";
// The driver's key identifier is this id with 000 added, which the child does itself; the
// arguments and the expected text carry the plain id.
constexpr const char *kIdA = "STOREKEYA0000001";
constexpr const char *kIdB = "STOREKEYB0000002";

// A new folder under the temporary path, removed with its files at the end. The tests declare it
// before their clients, so it is destroyed after them.
class StoreFolder {
public:
    StoreFolder()
    {
        char szTemp[MAX_PATH] = {};
        GetTempPathA(sizeof(szTemp), szTemp);
        m_strPath = std::string(szTemp) + UniqueTestName("ClientStore");
        // Creation fails when the folder already exists, so Made() also guarantees that no key
        // files of an earlier run are found.
        m_bMade = CreateDirectoryA(m_strPath.c_str(), nullptr) != 0;
    }
    ~StoreFolder()
    {
        WIN32_FIND_DATAA fd;
        HANDLE hFind = FindFirstFileA((m_strPath + "\\*").c_str(), &fd);
        if (hFind != INVALID_HANDLE_VALUE) {
            do {
                // Only plain files are deleted. A subfolder would stay, and the removal of the
                // folder below would then fail, since it works on an empty folder only.
                if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                    DeleteFileA((m_strPath + "\\" + fd.cFileName).c_str());
            } while (FindNextFileA(hFind, &fd));
            // The search handle must be closed before the removal, because an open one keeps the
            // folder in use.
            FindClose(hFind);
        }
        RemoveDirectoryA(m_strPath.c_str());
    }
    const std::string &Path() const { return m_strPath; }
    bool Made() const { return m_bMade; }
    std::string File(const char *pszName) const { return m_strPath + "\\" + pszName; }

private:
    std::string m_strPath;
    bool m_bMade = false;
};

// Starts a child program with TARN_SOFTTOKEN_STORE naming the folder; the
// variable is this process's only while the child is made.
bool StartWithStore(CChildProcess &child, const char *pszProgram, const std::string &strArgs,
                    const std::string &strFolder)
{
    SetEnvironmentVariableA("TARN_SOFTTOKEN_STORE", strFolder.c_str());
    const bool bStarted = child.Start(pszProgram, strArgs);
    // Cleared whether or not the start succeeded, so tarnctl runs started later do not inherit the
    // folder and get a store only from their own --store option.
    SetEnvironmentVariableA("TARN_SOFTTOKEN_STORE", nullptr);
    return bStarted;
}

std::string RunTarnCtl(const std::string &strArgs, long *plExit)
{
    // Standard output comes first and standard error after it, so the text does not show the order
    // in which the two were written. The exit code is set to -1 before the start; a program that
    // did not start therefore fails every comparison, and the returned text says why.
    CChildProcess ctl;
    *plExit = -1;
    if (!ctl.Start("tarnctl.exe", strArgs))
        return "tarnctl did not start";
    *plExit = ctl.Wait(kStepMs);
    return ctl.Out() + ctl.Err();
}

// Damage done to a key file on disk while no client runs.
enum class Damage { FlipByte, Truncate };

// The way to damage the file, with a label for the test's name.
struct DamageCase {
    Damage damage;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(DamageCase)

bool DamageFile(const std::string &strPath, Damage damage)
{
    FILE *pFile = std::fopen(strPath.c_str(), "rb");
    if (pFile == nullptr)
        return false;
    // The whole file is read and closed first, then written again from memory, so both kinds of
    // damage share one path.
    std::vector<unsigned char> vData;
    unsigned char au1Buf[4096];
    std::size_t uGot = 0;
    while ((uGot = std::fread(au1Buf, 1, sizeof(au1Buf), pFile)) > 0)
        vData.insert(vData.end(), au1Buf, au1Buf + uGot);
    std::fclose(pFile);
    // A file this short is left alone and reported as a failure, so the test does not go on with a
    // file that was never damaged.
    if (vData.size() < 64)
        return false;
    // For a file of 1000 bytes, the flip changes byte 500 and keeps the length, while the cut
    // keeps bytes 0 to 499. XOR with a value other than zero is sure to change the byte.
    if (damage == Damage::FlipByte)
        vData[vData.size() / 2] ^= 0x5A;
    else
        vData.resize(vData.size() / 2);
    // Opening for writing empties the file, which is what makes the shortened data a shorter file.
    pFile = std::fopen(strPath.c_str(), "wb");
    if (pFile == nullptr)
        return false;
    const bool bOk = std::fwrite(vData.data(), 1, vData.size(), pFile) == vData.size();
    // The close comes first in the expression so that it happens even after a failed write. Its
    // result counts because buffered bytes may reach the disk only then.
    return std::fclose(pFile) == 0 && bOk;
}

class TokenStoreProgramTest : public ::testing::TestWithParam<DamageCase> {
protected:
    void SetUp() override { ASSERT_TRUE(WriteConfigPin(kPin)); }
    void TearDown() override { RemoveConfigFile(); }
};

// Three clients in turn use one folder: the first enrols, the second finds both keys, the third
// finds one of them damaged.
TEST_P(TokenStoreProgramTest, KeysEnrolledInOneClientOutliveItAndADamagedFileCostsOnlyItsKey)
{
    StoreFolder store;
    ASSERT_TRUE(store.Made()) << store.Path();
    const std::string strPrefix = "Local\\" + UniqueTestName("TokenStore");
    HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, (strPrefix + "_ready").c_str());
    ASSERT_NE(hReady, nullptr);

    // The first client: two keys inserted from here, enrolled there.
    {
        CChildProcess client;
        ASSERT_TRUE(StartWithStore(client, "token_store_child.exe", "enrol " + strPrefix + " 2", store.Path()));
        // The result is kept and the handle closed before the assertion, because a failed
        // assertion leaves the function at once. The child has its own handle to the event.
        const bool bReady = WaitForSingleObject(hReady, kStepMs) == WAIT_OBJECT_0;
        CloseHandle(hReady);
        ASSERT_TRUE(bReady) << "the client did not start; exit " << client.Wait(0) << "\n" << client.Out();
        const std::string strPid = std::to_string(client.Pid());
        long lExit = 0;
        // The child was told to expect two keys and waits for each in turn, so both insertions are
        // needed before it can end by itself.
        std::string strCtl = RunTarnCtl("token insert --pid " + strPid + " --port 0 --id " + kIdA + " --pin " + kPin, &lExit);
        ASSERT_EQ(lExit, 0) << strCtl;
        strCtl = RunTarnCtl("token insert --pid " + strPid + " --port 1 --id " + kIdB + " --pin " + kPin, &lExit);
        ASSERT_EQ(lExit, 0) << strCtl;
        // Waiting for the exit does more than check the code: the store must be free before the
        // next client opens it.
        ASSERT_EQ(client.Wait(kStepMs), 0) << "the client stopped early (its exit code says where)\n" << client.Out();
        const std::string strOut = client.Out();
        EXPECT_NE(strOut.find(std::string("enrolled id=") + kIdA + " port=0 ImportSignCert=1 VerifyKey=00000000"),
                  std::string::npos)
            << strOut;
        EXPECT_NE(strOut.find(std::string("enrolled id=") + kIdB + " port=1 ImportSignCert=1 VerifyKey=00000000"),
                  std::string::npos)
            << strOut;
        EXPECT_EQ(strOut.find(kPin), std::string::npos) << "the PIN was printed";
    }
    // File names carry the slot number, which is the port plus 1: port 0 is slot01.key and port 1
    // is slot02.key.
    ASSERT_TRUE(GetFileAttributesA(store.File("slot01.key").c_str()) != INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(GetFileAttributesA(store.File("slot02.key").c_str()) != INVALID_FILE_ATTRIBUTES);
    for (const char *pszFile : {"slot01.key", "slot02.key"}) {
        FILE *pFile = std::fopen(store.File(pszFile).c_str(), "rb");
        ASSERT_NE(pFile, nullptr) << pszFile;
        // The body is kept by length, so the search goes on past zero bytes. It finds the PIN only
        // as plain consecutive characters, not in an encoded form.
        std::string strBody;
        char szBuf[4096];
        std::size_t uGot = 0;
        while ((uGot = std::fread(szBuf, 1, sizeof(szBuf), pFile)) > 0)
            strBody.append(szBuf, uGot);
        std::fclose(pFile);
        EXPECT_EQ(strBody.find(kPin), std::string::npos) << pszFile << " holds the PIN in the clear";
    }

    // Port and id in pairs, in the order in which the child checks and prints them.
    const std::string strCheckArgs = std::string("check 0 ") + kIdA + " 1 " + kIdB;
    // A new client on the same folder: both keys still enrolled.
    {
        CChildProcess client;
        ASSERT_TRUE(StartWithStore(client, "token_store_child.exe", strCheckArgs, store.Path()));
        // The child's check mode returns 0 even when a key fails to verify, so the exit code shows
        // only that it ran through; the lines below decide about the keys.
        ASSERT_EQ(client.Wait(kStepMs), 0) << client.Out();
        const std::string strOut = client.Out();
        EXPECT_NE(strOut.find("port=0 VerifyKey=00000000 GetCert=1 sign="), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("port=1 VerifyKey=00000000 GetCert=1 sign="), std::string::npos) << strOut;
        // The store report of an intact folder must not name a refused file. This is the
        // counterpart of the refusal expected after the damage.
        EXPECT_EQ(strOut.find("refused"), std::string::npos) << strOut;
    }

    // The first key's file damaged on disk: refused and kept aside, the other key works.
    ASSERT_TRUE(DamageFile(store.File("slot01.key"), GetParam().damage));
    {
        CChildProcess client;
        ASSERT_TRUE(StartWithStore(client, "token_store_child.exe", strCheckArgs, store.Path()));
        ASSERT_EQ(client.Wait(kStepMs), 0) << client.Out();
        const std::string strOut = client.Out();
        EXPECT_EQ(strOut.find("port=0 VerifyKey=00000000"), std::string::npos) << "a damaged key was used\n" << strOut;
        // Makes sure the line for port 0 was printed at all; without it, the check above would
        // also pass on missing output.
        EXPECT_NE(strOut.find("port=0 VerifyKey="), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("port=1 VerifyKey=00000000 GetCert=1 sign="), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("slot01.key: refused: "), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("kept as slot01.key.corrupt"), std::string::npos) << strOut;
        // The report must name the damaged file alone, which shows that the refusal did not spread
        // to the other key.
        EXPECT_EQ(strOut.find("slot02.key"), std::string::npos) << "the intact file was reported\n" << strOut;
    }
    // The damaged file is set aside under a new name and not deleted, and the intact one stays
    // where it was.
    EXPECT_NE(GetFileAttributesA(store.File("slot01.key.corrupt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesA(store.File("slot02.key").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Each kind of damage runs the whole sequence on a folder of its own: one keeps the file's length
// and the other does not.
INSTANTIATE_TEST_SUITE_P(Table, TokenStoreProgramTest,
                         ::testing::Values(DamageCase{Damage::FlipByte, "ByteFlippedInTheBody"},
                                           DamageCase{Damage::Truncate, "CutToHalfItsLength"}),
                         CaseNameFromWhy());

class TarnCtlStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(WriteConfigPin(kPin)); }
    void TearDown() override { RemoveConfigFile(); }
};

// Two tarnctl runs share a folder, then a third meets it while a child holds it.
TEST_F(TarnCtlStoreTest, KeyEnrolledInOneRunIsTheStoredKeyOfTheNext)
{
    StoreFolder store;
    ASSERT_TRUE(store.Made()) << store.Path();
    long lExit = 0;
    std::string strOut =
        RunTarnCtl("--store \"" + store.Path() + "\" enroll --type 0 --port 2 --tarn-id STORECTL00000003", &lExit);
    ASSERT_EQ(lExit, 0) << strOut;
    // Port 2 is slot 3, hence slot03.key.
    EXPECT_NE(GetFileAttributesA(store.File("slot03.key").c_str()), INVALID_FILE_ATTRIBUTES) << strOut;

    // The next run finds the key of port 2 in the store instead of inserting one.
    strOut = RunTarnCtl("--store=" + store.Path() + " verify --port 2 --tarn-id OTHERID000000009", &lExit);
    ASSERT_EQ(lExit, 0) << strOut;
    EXPECT_NE(strOut.find("stored key, software token 00000000"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("key STORECTL00000003 on USB port 2"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("VerifyKey: lRet = 00000000"), std::string::npos) << strOut;

    // While a client keeps the store open, tarnctl says so instead of using it.
    CChildProcess client;
    const std::string strPrefix = "Local\\" + UniqueTestName("TokenStoreBusy");
    HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, (strPrefix + "_ready").c_str());
    HANDLE hDone = CreateEventA(nullptr, TRUE, FALSE, (strPrefix + "_done").c_str());
    ASSERT_NE(hReady, nullptr);
    ASSERT_NE(hDone, nullptr);
    // The child signals ready only after its token's report names this folder, so from then on the
    // store is known to be held.
    ASSERT_TRUE(StartWithStore(client, "token_store_child.exe", "hold " + strPrefix, store.Path()));
    const bool bReady = WaitForSingleObject(hReady, kStepMs) == WAIT_OBJECT_0;
    CloseHandle(hReady);
    if (!bReady) {
        // Both handles are closed before FAIL, which returns from the test.
        CloseHandle(hDone);
        FAIL() << "the client did not take the store; exit " << client.Wait(0) << "\n" << client.Out();
    }
    strOut = RunTarnCtl("--store \"" + store.Path() + "\" wait --port 4", &lExit);
    // Signalled before the results are checked, so the child is released whatever tarnctl
    // answered. Closing the handle afterwards does not undo the signal, since the child has its
    // own.
    SetEvent(hDone);
    CloseHandle(hDone);
    EXPECT_EQ(lExit, 1) << strOut;
    EXPECT_NE(strOut.find("cannot open the software token's store"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("5A000022 another process keeps the store open"), std::string::npos) << strOut;
    // Code 0 means the child held the store until it was told to stop, so the refusal above came
    // from a held store. If its own wait had run out, the code would be 13.
    EXPECT_EQ(client.Wait(kStepMs), 0) << "the client let the store go before tarnctl was done\n" << client.Out();
}

// No exit code is kept here, because each of these cases must give 2.
struct GlobalUsageCase {
    const char *pszArgs;
    const char *pszSays;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(GlobalUsageCase)

class TarnCtlStoreUsageTest : public ::testing::TestWithParam<GlobalUsageCase> {};

// No PIN is written to the configuration for these cases; the arguments must be rejected without
// one.
TEST_P(TarnCtlStoreUsageTest, IsAUsageError)
{
    long lExit = 0;
    const std::string strOut = RunTarnCtl(GetParam().pszArgs, &lExit);
    EXPECT_EQ(lExit, 2) << strOut;
    EXPECT_NE(strOut.find(GetParam().pszSays), std::string::npos) << strOut;
}

// A following option such as --json must not be taken for the folder name. The last case has a
// proper folder and fails only because no command follows it.
INSTANTIATE_TEST_SUITE_P(
    Table, TarnCtlStoreUsageTest,
    ::testing::Values(GlobalUsageCase{"--store", "--store takes a folder", "StoreWithoutFolder"},
                      GlobalUsageCase{"--store=", "--store takes a folder", "StoreWithEmptyFolder"},
                      GlobalUsageCase{"--store --json info", "--store takes a folder", "StoreFollowedByAnOption"},
                      GlobalUsageCase{"--store C:\\x", "no command", "StoreWithoutCommand"}),
    CaseNameFromWhy());

} // namespace
