// The driver's toolkit prints nothing on the client's standard streams:
// libgcrypt's own notes go to the driver's log instead.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace {

// The child gets this long to end by itself; past it, RunChild kills it and leaves bRan false.
constexpr DWORD kChildTimeoutMs = 60000;

// The backslash stays at the end, so a file name can follow directly. A path without one gives an
// empty string, because npos + 1 wraps to 0.
std::string ProgramFolder()
{
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string strPath = szPath;
    return strPath.substr(0, strPath.find_last_of('\\') + 1);
}

// The tag keeps apart names made in the same tick, such as Out and Err of one run; the process id
// keeps apart test programs that run side by side.
std::string TempPath(const char *pszTag)
{
    char szDir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szDir);
    char szName[96];
    std::snprintf(szName, sizeof(szName), "TarnQuiet%s_%lu_%lu.txt", pszTag, GetCurrentProcessId(), GetTickCount());
    return std::string(szDir) + szName;
}

std::vector<std::string> Lines(const std::string &strText)
{
    std::vector<std::string> vec;
    std::stringstream ss(strText);
    std::string strLine;
    while (std::getline(ss, strLine)) {
        while (!strLine.empty() && (strLine.back() == '\r' || strLine.back() == '\n')) strLine.pop_back();
        if (!strLine.empty()) vec.push_back(strLine);
    }
    return vec;
}

struct ChildRun {
    // False both when the child could not be started and when it was killed at the time limit;
    // dwExit means something only when this is true.
    bool bRan = false;
    DWORD dwExit = 0;
    std::string strOut;
    std::string strErr;
};

// Runs the child with its standard output and error in files of their own.
ChildRun RunChild(const std::string &strArgs)
{
    ChildRun run;
    const std::string strOut = TempPath("Out");
    const std::string strErr = TempPath("Err");
    // TRUE makes the two file handles inheritable. The child can write to them only because
    // CreateProcessA is also told to pass handles on.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hOut = CreateFileA(strOut.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    HANDLE hErr = CreateFileA(strErr.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    if (hOut == INVALID_HANDLE_VALUE || hErr == INVALID_HANDLE_VALUE) {
        if (hOut != INVALID_HANDLE_VALUE) CloseHandle(hOut);
        if (hErr != INVALID_HANDLE_VALUE) CloseHandle(hErr);
        return run;
    }
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hOut;
    si.hStdError = hErr;
    std::string strCmd = "\"" + ProgramFolder() + "toolkit_quiet_child.exe\" " + strArgs;
    // CreateProcessA takes a writable buffer for the command line, hence the copy with its own
    // terminator.
    std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
    vecCmd.push_back('\0');
    PROCESS_INFORMATION pi = {};
    if (CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        if (WaitForSingleObject(pi.hProcess, kChildTimeoutMs) == WAIT_OBJECT_0) {
            GetExitCodeProcess(pi.hProcess, &run.dwExit);
            run.bRan = true;
        } else {
            TerminateProcess(pi.hProcess, 1);
            // TerminateProcess does not wait for the end, and the child's copies of the handles
            // stay open until then.
            WaitForSingleObject(pi.hProcess, 5000);
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    // Our own handles must go before the files do: they were opened without sharing deletion, so
    // DeleteFileA would fail while they are open.
    CloseHandle(hOut);
    CloseHandle(hErr);
    run.strOut = ReadFileBytes(strOut);
    run.strErr = ReadFileBytes(strErr);
    DeleteFileA(strOut.c_str());
    DeleteFileA(strErr.c_str());
    return run;
}

TEST(QuietStartUpTest, ToolkitWorkPrintsNothingAndLogsLibgcryptNotesAtLevelTwo)
{
    // What libgcrypt prints by itself in the same work: the notes that must
    // not reach a client's standard error.
    const ChildRun bare = RunChild("bare");
    ASSERT_TRUE(bare.bRan) << "the child did not end within " << kChildTimeoutMs << " ms";
    const std::vector<std::string> vecNotes = Lines(bare.strErr);
    ASSERT_FALSE(vecNotes.empty())
        << "libgcrypt printed nothing by itself here, so this test cannot show that the driver keeps it quiet";

    const std::string strRecords = TempPath("Records");
    const ChildRun driver = RunChild("driver \"" + strRecords + "\"");
    const std::vector<std::string> vecRecords = Lines(ReadFileBytes(strRecords));
    // Deleted before the first check on this run, since a failing ASSERT leaves the test at once.
    DeleteFileA(strRecords.c_str());
    ASSERT_TRUE(driver.bRan) << "the child did not end within " << kChildTimeoutMs << " ms";
    EXPECT_EQ(0u, driver.dwExit) << "the toolkit calls failed in the child";
    EXPECT_EQ("", driver.strErr) << "nothing on standard error";
    EXPECT_EQ("", driver.strOut) << "nothing on standard output";
    for (const std::string &strNote : vecNotes) {
        bool bLogged = false;
        for (const std::string &strRecord : vecRecords) {
            bLogged = bLogged || strRecord == "2\t.\\util\tlibgcrypt: " + strNote;
        }
        EXPECT_TRUE(bLogged) << "libgcrypt's note \"" << strNote << "\" is in the driver's log at level 2";
    }
}

} // namespace
