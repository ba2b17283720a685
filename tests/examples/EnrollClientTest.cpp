// The example client's code, run in this process against the real DLL and the
// software token: the test inserts the key, answers as the authority when the
// public key file appears, and reads what the example printed.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CaseNames.h"
#include "SoftTokenApi.h"
#include "softtoken/ChildProgram.h"
#include "SuiteAuthorities.h"
#include "TestConfig.h"
#include "TestFiles.h"
#include "authority/TestAuthority.h"

// Checks an enrolment client from end to end in two ways. EnrollClient calls the client's main on
// the test thread while AuthoritySide polls the same ExchangeFolder on a thread of its own, so the
// two meet through files alone, as separate programs would. The order matters: token loaded and
// key inserted, configuration written, authority started, main run under StdoutCapture, and the
// authority joined before its results are read. EnrollClientStore instead starts the built program
// as a child, with a store path that cannot be used, and searches its output for the reason.
extern "C" int EnrollClientMain(int argc, char **argv);

namespace {

using authority::Bytes;
using authority::KeyClass;

// Sixteen characters. The enrolled lines expected below carry three more, the key type between two
// zeros: type '2' gives EXAMPLEKEY000001 followed by 020.
constexpr char kTarnId[] = "EXAMPLEKEY000001";
constexpr u32 kSlot = 1; // USB port 0
constexpr char kPin[] = "12345678";
const Bytes kSerial = {0x01, 0x9A, 0x42};
// Longer than the 60 seconds the cases grant the example, so the example's own wait runs out
// before the authority gives up.
constexpr DWORD kAuthorityBoundMs = 120000;

// A folder of its own under the temporary folder, removed with its files.
class ExchangeFolder {
public:
    ExchangeFolder()
    {
        char szTemp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, szTemp);
        static int s_iNext = 0;
        m_strPath = std::string(szTemp) + "tarn_example_" + std::to_string(GetCurrentProcessId()) + "_" +
                    std::to_string(++s_iNext);
        CreateDirectoryA(m_strPath.c_str(), nullptr);
    }
    // RemoveDirectoryA removes empty folders only, so a new kind of exchanged file must be added
    // to this list or the folder stays behind. Names that were never written do no harm:
    // DeleteFileA just fails on them.
    ~ExchangeFolder()
    {
        for (const char *pszName : {"signpub.der", "signpub.der.tmp", "signcert.txt", "signcert.txt.tmp"}) {
            DeleteFileA(File(pszName).c_str());
        }
        RemoveDirectoryA(m_strPath.c_str());
    }
    const std::string &Path() const { return m_strPath; }
    std::string File(const char *pszName) const { return m_strPath + "\\" + pszName; }

private:
    std::string m_strPath;
};

// What the process writes to its standard output meanwhile, through the C
// runtime's descriptor 1 (the example prints with printf).
class StdoutCapture {
public:
    // Redirects the descriptor for the whole process, so output of other threads lands in the file
    // too. The flush comes first, so that text buffered earlier still goes to the old destination.
    explicit StdoutCapture(const std::string &strPath) : m_strPath(strPath)
    {
        std::fflush(stdout);
        m_iSaved = _dup(1);
        // _O_BINARY keeps a line end as one LF, which the searches for a line followed by LF rely
        // on.
        const int iFile = _open(m_strPath.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (m_iSaved >= 0 && iFile >= 0) {
            _dup2(iFile, 1);
        }
        if (iFile >= 0) {
            _close(iFile);
        }
    }
    // Flushes while descriptor 1 still points at the file, or the last lines would go to the real
    // output. Restoring it closes the last descriptor on the file, after which the file can be
    // read whole and deleted.
    std::string Finish()
    {
        std::fflush(stdout);
        if (m_iSaved >= 0) {
            _dup2(m_iSaved, 1);
            _close(m_iSaved);
            m_iSaved = -1;
        }
        const std::string strText = ReadFileBytes(m_strPath);
        DeleteFileA(m_strPath.c_str());
        return strText;
    }
    ~StdoutCapture()
    {
        if (m_iSaved >= 0) {
            Finish();
        }
    }

private:
    std::string m_strPath;
    int m_iSaved = -1;
};

enum class Answer {
    Certificate,        // a certificate for the public key it was given
    OtherKeysCertificate, // a certificate for a key the token does not hold
    Nothing,            // the authority never answers
};

// What the driver's configuration file holds when the example runs, which decides how far it gets:
// NoFile stops it at Initialize, WrongPin at GenerateKeyPairs, and RightPin lets it publish its
// public key.
enum class Config {
    RightPin,
    WrongPin,
    NoFile,
};

// cKeyType and keyClass must name the same kind of key ('0' Rsa1024, '2' Rsa2048, '4' Sm2): the
// example generates by the first and the authority issues by the second. pszWhy becomes the case's
// name, and gtest wants those names unique.
struct EnrolCase {
    char cKeyType;
    KeyClass keyClass;
    Answer answer;
    Config config;
    const char *pszSeconds;
    int iExpectedResult;
    const char *pszExpectedLine; // a line the example prints
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(EnrolCase)

// Waits for the example's public key and answers as a real authority would:
// asynchronously, with a file written under another name and then renamed.
class AuthoritySide {
public:
    AuthoritySide(const ExchangeFolder &folder, const authority::TestAuthority &ca, const EnrolCase &c)
        : m_folder(folder), m_ca(ca), m_case(c), m_thread([this] { Run(); })
    {
    }
    ~AuthoritySide() { Stop(); }
    // Ends the polling within about one 20 ms sleep and joins; an answer already under way is
    // finished first. It may be called twice, as joinable is false after the first join.
    // IssuedCert and Error are plain members written by the thread, so read them after Stop.
    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    const Bytes &IssuedCert() const { return m_vCert; }
    const std::string &Error() const { return m_strError; }

private:
    void Run()
    {
        const std::string strPublicKey = m_folder.File("signpub.der");
        // The unsigned difference below stays right when the tick count wraps: start 0xFFFFFFF0
        // and now 0x10 give 32 ms.
        const DWORD dwStart = GetTickCount();
        while (!FileExists(strPublicKey)) {
            // Giving up leaves m_strError empty, because in the WrongPin and NoFile cases no
            // public key file is due and the test still expects no error.
            if (m_bStop || GetTickCount() - dwStart > kAuthorityBoundMs) {
                return;
            }
            Sleep(20);
        }
        if (m_case.answer == Answer::Nothing) {
            return;
        }
        const std::string strKey = ReadFileBytes(strPublicKey);
        Bytes vKey(strKey.begin(), strKey.end());
        // The replacement key is of the same class, so the certificate is well formed and differs
        // from a good one in the key it certifies.
        if (m_case.answer == Answer::OtherKeysCertificate) {
            authority::EncryptionKeyPair other;
            if (!authority::GenerateEncryptionKeyPair(m_case.keyClass, &other)) {
                m_strError = "no other key pair";
                return;
            }
            vKey = other.vPublicKeyDer;
        }
        authority::CertRequest request = authority::DefaultRequest(m_case.keyClass, vKey, kTarnId);
        request.vSerial = kSerial;
        if (!m_ca.Issue(request, &m_vCert)) {
            m_strError = "the authority refused the public key file";
            return;
        }
        const std::string strText = authority::ToClientBase64(m_vCert);
        const std::string strTemp = m_folder.File("signcert.txt.tmp");
        {
            // The inner block closes the stream before the rename, so the text is complete in the
            // file and no open handle blocks MoveFileExA. The example therefore finds either no
            // signcert.txt or a whole one.
            std::ofstream out(strTemp, std::ios::binary);
            out << strText;
        }
        if (!MoveFileExA(strTemp.c_str(), m_folder.File("signcert.txt").c_str(), MOVEFILE_REPLACE_EXISTING)) {
            m_strError = "the certificate file was not renamed";
        }
    }

    const ExchangeFolder &m_folder;
    const authority::TestAuthority &m_ca;
    const EnrolCase m_case;
    std::atomic<bool> m_bStop{false};
    Bytes m_vCert;
    std::string m_strError;
    std::thread m_thread; // last: starts once the rest is ready
};

std::string Hex(const Bytes &v)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string str;
    for (u8 u1 : v) {
        str += kDigits[u1 >> 4];
        str += kDigits[u1 & 0x0F];
    }
    return str;
}

// The authorities are made once for the suite and shared by its cases, while the token is loaded,
// reset and given a new key for each case.
class EnrollClient : public ::testing::TestWithParam<EnrolCase> {
protected:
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
        ASSERT_TRUE(s_authorities.Ready());
        ASSERT_TRUE(m_token.Load());
        // The key is in place before the example starts the driver: the token
        // announces it when the driver starts it.
        m_token.pfnReset();
        ASSERT_EQ(0u, m_token.InsertDefaultKey(kSlot, kTarnId, kPin));
    }
    // WrongPin and NoFile leave the configuration changed or gone, so the right PIN is written
    // back for whichever test runs next.
    void TearDown() override
    {
        m_token.pfnReset();
        WriteConfigPin(kPin);
    }

    // Runs the example's main with the folder, key type and seconds.
    int RunExample(const ExchangeFolder &folder, const EnrolCase &c, std::string *pstrOutput)
    {
        // argv points at writable characters, so the arguments are copied into local strings that
        // live until main returns. The null entry ends the list and is not counted in the 4.
        std::string strFolder = folder.Path();
        std::string strType(1, c.cKeyType);
        std::string strSeconds = c.pszSeconds;
        std::string strProgram = "enroll_client";
        char *apszArgs[] = {&strProgram[0], &strFolder[0], &strType[0], &strSeconds[0], nullptr};
        StdoutCapture capture(folder.Path() + "_stdout.txt");
        const int iResult = EnrollClientMain(4, apszArgs);
        *pstrOutput = capture.Finish();
        return iResult;
    }

    static SuiteAuthorities s_authorities;
    SoftTokenApi m_token;
};

SuiteAuthorities EnrollClient::s_authorities;

TEST_P(EnrollClient, ReportsEachStepAndNamesTheCallThatFailed)
{
    const EnrolCase &c = GetParam();
    switch (c.config) {
    case Config::RightPin:
        ASSERT_TRUE(WriteConfigPin(kPin));
        break;
    case Config::WrongPin:
        ASSERT_TRUE(WriteConfigPin("87654321"));
        break;
    case Config::NoFile:
        ASSERT_TRUE(RemoveConfigFile());
        break;
    }
    ExchangeFolder folder;
    const authority::TestAuthority &ca = s_authorities.For(c.keyClass);
    // Declared after folder, so that on any way out the thread is joined before the folder and its
    // files are removed.
    AuthoritySide side(folder, ca, c);

    std::string strOutput;
    const int iResult = RunExample(folder, c, &strOutput);
    side.Stop();
    EXPECT_EQ("", side.Error());
    EXPECT_EQ(c.iExpectedResult, iResult) << strOutput;
    EXPECT_NE(std::string::npos, strOutput.find(std::string(c.pszExpectedLine) + "\n")) << strOutput;

    if (c.config != Config::NoFile) {
        EXPECT_EQ(0u, strOutput.find(std::string("key inserted: ") + kTarnId + " on USB port 0")) << strOutput;
    }
    // The public key leaves the program only after GenerateKeyPairs succeeded.
    EXPECT_EQ(c.config == Config::RightPin, FileExists(folder.File("signpub.der")));
    if (c.iExpectedResult == 0) {
        // IssuedCert is the certificate before Base64, so the size printed must be that of the
        // decoded bytes and not of the text in the file.
        ASSERT_FALSE(side.IssuedCert().empty());
        EXPECT_NE(std::string::npos,
                  strOutput.find("signing certificate: " + std::to_string(side.IssuedCert().size()) + " bytes\n"))
            << strOutput;
        EXPECT_NE(std::string::npos, strOutput.find("serial number: " + Hex(kSerial) + "\n")) << strOutput;
    } else {
        EXPECT_EQ(std::string::npos, strOutput.find("enrolled")) << strOutput;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnrollClient,
    ::testing::Values(
        EnrolCase{'0', KeyClass::Rsa1024, Answer::Certificate, Config::RightPin, "60", 0,
                  "key EXAMPLEKEY000001000 enrolled", "RSA 1024 enrolled"},
        EnrolCase{'2', KeyClass::Rsa2048, Answer::Certificate, Config::RightPin, "60", 0,
                  "key EXAMPLEKEY000001020 enrolled", "RSA 2048 enrolled"},
        EnrolCase{'4', KeyClass::Sm2, Answer::Certificate, Config::RightPin, "60", 0,
                  "key EXAMPLEKEY000001040 enrolled", "SM2 enrolled"},
        EnrolCase{'2', KeyClass::Rsa2048, Answer::OtherKeysCertificate, Config::RightPin, "60", 1,
                  "ImportSignCert failed (its result code is in the driver's log)",
                  "certificate of another key refused by ImportSignCert"},
        EnrolCase{'4', KeyClass::Sm2, Answer::Nothing, Config::RightPin, "1", 1, "no certificate within 1 s",
                  "silent authority ends the wait"},
        EnrolCase{'0', KeyClass::Rsa1024, Answer::Certificate, Config::WrongPin, "60", 1,
                  "GenerateKeyPairs failed (its result code is in the driver's log)",
                  "wrong configured PIN fails GenerateKeyPairs"},
        EnrolCase{'0', KeyClass::Rsa1024, Answer::Certificate, Config::NoFile, "60", 1,
                  "Initialize failed (its result code is in the driver's log)",
                  "no configuration file fails Initialize"}),
    CaseNameFromWhy());

// How the store the client asks for (TARN_SOFTTOKEN_STORE) goes wrong.
enum class BadStore {
    Busy,           // another process (this test) keeps it open
    NotAFolder,     // its path runs through a file
    OthersMayWrite, // everyone may write the folder
};

// Gives everyone write access to the folder (under Wine, the Unix mode's
// "others" bits), besides the current user's full access.
void LetEveryoneWrite(const std::string &strPath)
{
    HANDLE hProcessToken = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hProcessToken));
    alignas(4) u8 au1User[256];
    DWORD dwLen = 0;
    const BOOL bUser = GetTokenInformation(hProcessToken, TokenUser, au1User, sizeof(au1User), &dwLen);
    CloseHandle(hProcessToken);
    ASSERT_TRUE(bUser);
    // World authority 1 with the single sub-authority 0 makes S-1-1-0, the SID that the
    // OthersMayWrite case expects to read in the report.
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID pEveryone = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &pEveryone));
    alignas(4) u8 au1Acl[512];
    PACL pAcl = reinterpret_cast<PACL>(au1Acl);
    // The chain stops at the first failure yet still reaches FreeSid. The ACL holds copies of both
    // SIDs, so this one can be freed before the ACL is used. The user's own full access lets the
    // test remove the folder afterwards.
    const bool bMade = InitializeAcl(pAcl, sizeof(au1Acl), ACL_REVISION)
                       && AddAccessAllowedAce(pAcl, ACL_REVISION, FILE_ALL_ACCESS,
                                              reinterpret_cast<TOKEN_USER *>(au1User)->User.Sid)
                       && AddAccessAllowedAce(pAcl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE, pEveryone);
    FreeSid(pEveryone);
    ASSERT_TRUE(bMade);
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, pAcl, FALSE));
    ASSERT_TRUE(SetFileSecurityA(strPath.c_str(), DACL_SECURITY_INFORMATION, &sd)) << GetLastError();
}

struct StoreCase {
    BadStore bad;
    const char *pszSays;    // in the token's report, which the example prints
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(StoreCase)

class EnrollClientStore : public ::testing::TestWithParam<StoreCase> {
protected:
    // A usable configuration takes the example past Initialize to its wait for a key, where the
    // store problem shows.
    void SetUp() override
    {
        ASSERT_TRUE(m_token.Load());
        ASSERT_TRUE(WriteConfigPin(kPin));
    }
    // Runs before m_folder is destroyed and empties it, as that destructor knows only the
    // exchanged files. The store is closed first because this process may still hold store.lock
    // open.
    void TearDown() override
    {
        m_token.pfnCloseStore();
        DeleteFileA((m_folder.Path() + "\\store.lock").c_str());
        DeleteFileA(m_folder.File("file").c_str());
        RemoveDirectoryA(m_folder.File("open").c_str());
    }
    SoftTokenApi m_token;
    ExchangeFolder m_folder;
};

// The real example program with a store it cannot have: its keys never come,
// and it says why instead of only that no key came.
TEST_P(EnrollClientStore, NamesWhyTheStoreDidNotOpen)
{
    const StoreCase &c = GetParam();
    std::string strStore;
    if (c.bad == BadStore::Busy) {
        strStore = m_folder.Path();
        ASSERT_EQ(0u, m_token.pfnOpenStore(strStore.c_str()));
    } else if (c.bad == BadStore::NotAFolder) {
        // The unnamed stream is closed at the end of this statement, so the file exists before the
        // child starts; a folder beneath a file cannot be created.
        std::ofstream(m_folder.File("file")) << "a file, not a folder";
        strStore = m_folder.File("file") + "\\store";
    } else {
        strStore = m_folder.File("open");
        ASSERT_TRUE(CreateDirectoryA(strStore.c_str(), nullptr));
        LetEveryoneWrite(strStore);
    }
    std::string strOut;
    const DWORD dwExit =
        RunChildProgram("enroll_client.exe", "\"" + m_folder.Path() + "\" 2 1", {{"TARN_SOFTTOKEN_STORE", strStore}}, &strOut);
    EXPECT_EQ(1u, dwExit) << strOut;
    // The program prints in text mode: lines end in CR LF.
    strOut.erase(std::remove(strOut.begin(), strOut.end(), '\r'), strOut.end());
    EXPECT_NE(std::string::npos, strOut.find("no key inserted within 1 s\n")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("software token: store off\n")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("software token: store " + strStore + ": " + c.pszSays)) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("software token: the store was named by TARN_SOFTTOKEN_STORE=" + strStore))
        << strOut;
}

INSTANTIATE_TEST_SUITE_P(Stores, EnrollClientStore,
                         ::testing::Values(StoreCase{BadStore::Busy,
                                                     "not opened: another process keeps it open (SOFT_E_STORE_BUSY)",
                                                     "store kept open by another process"},
                                           StoreCase{BadStore::NotAFolder,
                                                     "not opened: the folder cannot be created (SOFT_E_STORE_OPEN)",
                                                     "store path through a file"},
                                           StoreCase{BadStore::OthersMayWrite,
                                                     "refused: others may write the folder (Everyone (S-1-1-0))",
                                                     "store folder others may write is refused"}),
                         CaseNameFromWhy());

} // namespace
