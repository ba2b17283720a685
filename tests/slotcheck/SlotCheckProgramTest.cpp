// tarnslotcheck.exe run as a person runs it: usage errors, a missing
// library, a refused table, no key; a prepared key (kept in a token store
// the program's own token loads) passing with its JSON report, the
// comparison with that report and with one result changed in it; and a
// library with a cdecl entry found out without a crash.
#include "SlotCheckFixture.h"

#include <cstdio>
#include <fstream>

#include "CollectorProcess.h" // TempFilePath
#include "TarnBuildSettings.h"
#include "TestFiles.h"
#include "TestBounds.h"
#include "slotcheck/SlotCheckJson.h"

namespace slotcheck_test {
namespace {

constexpr DWORD kRunMs = 240000;

struct ProgramRun {
    DWORD dwExit = 0xFFFFFFFF;
    std::string strOut;
    std::string strErr;
};

bool WriteFileText(const std::string &strPath, const std::string &strText)
{
    std::ofstream out(strPath, std::ios::binary);
    out << strText;
    return static_cast<bool>(out);
}

// Sets an environment variable for the children made while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char *pszName, const std::string &strValue) : m_pszName(pszName)
    {
        SetEnvironmentVariableA(pszName, strValue.c_str());
    }
    ~ScopedEnv() { SetEnvironmentVariableA(m_pszName, nullptr); }

private:
    const char *m_pszName;
};

// Runs the program with the arguments, standard input from a file holding
// strStdin (none when empty), output and errors into files.
ProgramRun RunSlotCheckProgram(const std::string &strArgs, const std::string &strStdin = std::string())
{
    ProgramRun run;
    const std::string strOutFile = TempFilePath("SlotCheckOut");
    const std::string strErrFile = TempFilePath("SlotCheckErr");
    const std::string strInFile = TempFilePath("SlotCheckIn");
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hOut = CreateFileA(strOutFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE hErr = CreateFileA(strErrFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE hIn = nullptr;
    if (!strStdin.empty() && WriteFileText(strInFile, strStdin)) {
        hIn = CreateFileA(strInFile.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
    }
    std::string strCmd = "\"" + ProgramFolder() + "tarnslotcheck.exe\" " + strArgs;
    std::vector<char> vCmd(strCmd.begin(), strCmd.end());
    vCmd.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = hIn;
    si.hStdOutput = hOut;
    si.hStdError = hErr;
    PROCESS_INFORMATION pi = {};
    if (hOut != INVALID_HANDLE_VALUE && hErr != INVALID_HANDLE_VALUE
        && CreateProcessA(nullptr, vCmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        if (WaitForSingleObject(pi.hProcess, kRunMs) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 0xDEAD);
            WaitForSingleObject(pi.hProcess, 5000);
        }
        GetExitCodeProcess(pi.hProcess, &run.dwExit);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    for (HANDLE h : {hOut, hErr, hIn}) {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
    run.strOut = ReadFileBytes(strOutFile);
    run.strErr = ReadFileBytes(strErrFile);
    DeleteFileA(strOutFile.c_str());
    DeleteFileA(strErrFile.c_str());
    DeleteFileA(strInFile.c_str());
    return run;
}

std::string Shown(const ProgramRun &run)
{
    return "exit " + std::to_string(run.dwExit) + "\n--- stdout\n" + run.strOut + "--- stderr\n" + run.strErr;
}

class StoreFolder {
public:
    StoreFolder() : m_strPath(TempFilePath("SlotCheckStore"))
    {
        m_bMade = CreateDirectoryA(m_strPath.c_str(), nullptr) != 0;
    }
    ~StoreFolder()
    {
        WIN32_FIND_DATAA fd;
        HANDLE hFind = FindFirstFileA((m_strPath + "\\*").c_str(), &fd);
        if (hFind != INVALID_HANDLE_VALUE) {
            do {
                if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                    DeleteFileA((m_strPath + "\\" + fd.cFileName).c_str());
                }
            } while (FindNextFileA(hFind, &fd));
            FindClose(hFind);
        }
        RemoveDirectoryA(m_strPath.c_str());
    }
    const std::string &Path() const { return m_strPath; }
    bool Made() const { return m_bMade; }

private:
    std::string m_strPath;
    bool m_bMade = false;
};

class SlotCheckProgramTest : public SlotCheckTokenTest {
protected:
    // The prepared key, kept in a store of its own that the program's token
    // opens; this process lets the store go before the program runs.
    void PrepareStoredKey(const StoreFolder &store)
    {
        ASSERT_TRUE(store.Made()) << store.Path();
        ASSERT_EQ(Token().pfnOpenStore(store.Path().c_str()), SOFT_OK);
        InsertPreparedKey(DefaultKeyConfig());
        Token().pfnCloseStore();
    }
};

struct UsageCase {
    const char *pszWhy;
    const char *pszArgs;
    const char *pszMessage;
};
TARN_PRINT_CASE_AS_WHY(UsageCase)

class SlotCheckUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(SlotCheckUsageTest, ExitsTwoWithTheMessageAndTheUsage)
{
    const ProgramRun run = RunSlotCheckProgram(GetParam().pszArgs);
    EXPECT_EQ(run.dwExit, 2u) << Shown(run);
    EXPECT_NE(run.strErr.find(GetParam().pszMessage), std::string::npos) << Shown(run);
    EXPECT_NE(run.strErr.find("usage: tarnslotcheck"), std::string::npos) << Shown(run);
    EXPECT_EQ(run.strOut, "") << Shown(run);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, SlotCheckUsageTest,
    ::testing::Values(UsageCase{"destructive without the PIN", "--destructive SLOTCHECK0000003", "needs --pin-stdin"},
                      UsageCase{"unknown option", "--frobnicate", "unknown option: --frobnicate"},
                      UsageCase{"slot out of range", "--slot 17", "--slot takes a slot id from 1 to 16"}),
    CaseNameFromWhy());

TEST(SlotCheckProgramAloneTest, PinStdinWithoutAPinExitsTwoAndPresentsNothing)
{
    const ProgramRun run = RunSlotCheckProgram("--pin-stdin");
    EXPECT_EQ(run.dwExit, 2u) << Shown(run);
    EXPECT_NE(run.strErr.find("no PIN"), std::string::npos) << Shown(run);
    EXPECT_EQ(run.strOut, "") << Shown(run);
}

TEST(SlotCheckProgramAloneTest, ReferenceThatIsNoReportExitsTwoBeforeTheKey)
{
    const std::string strFile = TempFilePath("NotAReport");
    ASSERT_TRUE(WriteFileText(strFile, "{\"tool\": \"other\"}"));
    const ProgramRun run = RunSlotCheckProgram("--reference \"" + strFile + "\"");
    DeleteFileA(strFile.c_str());
    EXPECT_EQ(run.dwExit, 2u) << Shown(run);
    EXPECT_NE(run.strErr.find("not a tarnslotcheck report"), std::string::npos) << Shown(run);
    EXPECT_EQ(run.strOut.find("table.header"), std::string::npos) << Shown(run);
}

TEST(SlotCheckProgramAloneTest, MissingLibraryExitsOneNamingIt)
{
    const ProgramRun run = RunSlotCheckProgram("--library no_such_library.dll");
    EXPECT_EQ(run.dwExit, 1u) << Shown(run);
    EXPECT_NE(run.strErr.find("no slot library at"), std::string::npos) << Shown(run);
    EXPECT_NE(run.strErr.find("no_such_library.dll"), std::string::npos) << Shown(run);
}

TEST(SlotCheckProgramAloneTest, RefusedTableExitsOne)
{
    ScopedEnv mode("TARN_SLOTCHECK_FORWARD", "refuse");
    const ProgramRun run = RunSlotCheckProgram("--library slotcheck_forwarding.dll");
    EXPECT_EQ(run.dwExit, 1u) << Shown(run);
    EXPECT_NE(run.strErr.find("refuses the table the driver sets (result 5A0000FF)"), std::string::npos)
        << Shown(run);
    EXPECT_NE(run.strOut.find("table.header"), std::string::npos) << Shown(run);
    EXPECT_NE(run.strOut.find("1 passed, 1 failed, 0 skipped"), std::string::npos) << Shown(run);
}

TEST(SlotCheckProgramAloneTest, NoKeyExitsOne)
{
    const ProgramRun run = RunSlotCheckProgram("");
    EXPECT_EQ(run.dwExit, 1u) << Shown(run);
    EXPECT_NE(run.strErr.find("no key present"), std::string::npos) << Shown(run);
    EXPECT_NE(run.strOut.find("start.slotlist"), std::string::npos) << Shown(run);
}

TEST_F(SlotCheckProgramTest, PreparedKeyPassesWritesItsReportAndComparesWithIt)
{
    StoreFolder store;
    PrepareStoredKey(store);
    ScopedEnv storeEnv("TARN_SOFTTOKEN_STORE", store.Path());
    const std::string strJson = store.Path() + "\\report.json";
    const ProgramRun first = RunSlotCheckProgram("--pin-stdin --json \"" + strJson + "\"", std::string(kPin) + "\r\n");
    ASSERT_EQ(first.dwExit, 0u) << Shown(first);
    EXPECT_NE(first.strOut.find(" 0 failed, "), std::string::npos) << Shown(first);
    EXPECT_NE(first.strOut.find("sign.existing"), std::string::npos) << Shown(first);
    const std::string strReport = ReadFileBytes(strJson);
    // The PIN reaches neither the screen nor the report.
    EXPECT_EQ(first.strOut.find(kPin), std::string::npos);
    EXPECT_EQ(first.strErr.find(kPin), std::string::npos);
    EXPECT_EQ(strReport.find(kPin), std::string::npos);

    slotcheck::JsonValue root;
    std::string strWhy;
    ASSERT_TRUE(slotcheck::ParseJson(strReport, &root, &strWhy)) << strWhy << "\n" << strReport;
    EXPECT_EQ(root.Member("library")->Member("file")->strValue, SOFTTOKEN_DLL_NAME);
    // The token carries the build's version resource.
    EXPECT_EQ(root.Member("library")->Member("version")->strValue, TARN_VERSION_TEXT);
    EXPECT_EQ(root.Member("key")->Member("tarnId")->strValue, kTarnId);
    EXPECT_EQ(root.Member("level")->strValue, "pin");
    const slotcheck::JsonValue *pChecks = root.Member("checks");
    ASSERT_NE(pChecks, nullptr);
    EXPECT_EQ(pChecks->vItems.size(), slotcheck::CheckTable().size());
    bool bFoundSign = false;
    for (const slotcheck::JsonValue &check : pChecks->vItems) {
        ASSERT_NE(check.Member("exports"), nullptr);
        if (check.Member("id")->strValue == "sign.existing") {
            bFoundSign = true;
            EXPECT_EQ(check.Member("result")->strValue, "PASS");
            EXPECT_EQ(check.Member("exports")->vItems.at(0).strValue, "DoWithRSAPrivateKey");
        }
    }
    EXPECT_TRUE(bFoundSign);

    // The same device against its report: nothing changed.
    const ProgramRun same = RunSlotCheckProgram("--pin-stdin --reference \"" + strJson + "\"", std::string(kPin) + "\n");
    EXPECT_EQ(same.dwExit, 0u) << Shown(same);
    EXPECT_NE(same.strOut.find("no result changed"), std::string::npos) << Shown(same);

    // One result changed in the reference: the run names it and exits 1.
    const std::string strNeedle = "{\"id\": \"identity.text\", \"title\": \"the identifier is 16 printable "
                                  "characters, stable\", \"result\": \"PASS\"";
    std::string strChanged = strReport;
    const size_t uAt = strChanged.find(strNeedle);
    ASSERT_NE(uAt, std::string::npos) << strReport;
    strChanged.replace(uAt + strNeedle.size() - 6, 6, "\"FAIL\"");
    const std::string strChangedFile = store.Path() + "\\changed.json";
    ASSERT_TRUE(WriteFileText(strChangedFile, strChanged));
    const ProgramRun changed =
        RunSlotCheckProgram("--pin-stdin --reference \"" + strChangedFile + "\"", std::string(kPin) + "\n");
    EXPECT_EQ(changed.dwExit, 1u) << Shown(changed);
    EXPECT_NE(changed.strOut.find("changed: identity.text: FAIL in the reference, PASS now"), std::string::npos)
        << Shown(changed);
    EXPECT_NE(changed.strOut.find("1 result(s) changed"), std::string::npos) << Shown(changed);
    EXPECT_NE(changed.strOut.find(" 0 failed, "), std::string::npos) << Shown(changed);
}

TEST_F(SlotCheckProgramTest, CdeclEntryIsFoundWithoutACrash)
{
    StoreFolder store;
    PrepareStoredKey(store);
    ScopedEnv storeEnv("TARN_SOFTTOKEN_STORE", store.Path());
    ScopedEnv mode("TARN_SLOTCHECK_FORWARD", "cdecl");
    const ProgramRun run = RunSlotCheckProgram("--library slotcheck_forwarding.dll");
    EXPECT_EQ(run.dwExit, 1u) << Shown(run);
    const size_t uLine = run.strOut.find("\ntable.stdcall");
    ASSERT_NE(uLine, std::string::npos) << Shown(run);
    const std::string strLine = run.strOut.substr(uLine + 1, run.strOut.find('\n', uLine + 1) - uLine - 1);
    EXPECT_NE(strLine.find(" FAIL "), std::string::npos) << strLine;
    EXPECT_NE(strLine.find("SlotGetTarnId left 12 bytes of its arguments on the stack (cdecl)"), std::string::npos)
        << strLine;
    // The identifier was still read right through the thunk.
    EXPECT_NE(run.strOut.find(std::string("\"") + kTarnId + "\", the same on a second read"), std::string::npos)
        << Shown(run);
}

} // namespace
} // namespace slotcheck_test
