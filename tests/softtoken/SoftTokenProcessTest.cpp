// The token inside a client process: a program that returns from main while
// the token's event thread waits ends within a bound, and the token prints
// nothing on the client's standard streams.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/CaseNames.h"
#include "EndedChildPipe.h"

namespace {

// A process that hangs at exit hangs for good; this is far above a normal run.
constexpr DWORD CHILD_EXIT_BOUND_MS = 20000;

struct ExitCase {
    const char *pszMode;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(ExitCase)

std::string ChildPath()
{
    char szPath[MAX_PATH] = {};
    DWORD dwLen = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string path(szPath, dwLen);
    return path.substr(0, path.find_last_of("\\/") + 1) + "softtoken_exit_child.exe";
}

class SoftTokenProcessTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SoftTokenProcessTest, ChildReturningFromMainEndsWithinBoundAndPrintsNothing)
{
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hRead = nullptr, hWrite = nullptr;
    // Room for far more than the child could print, so that it never blocks on the pipe.
    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, &sa, 1 << 20));
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = hWrite;
    si.hStdError = hWrite;
    PROCESS_INFORMATION pi = {};
    std::string cmd = "\"" + ChildPath() + "\" " + GetParam().pszMode;
    BOOL bStarted = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(hWrite);
    ASSERT_TRUE(bStarted) << cmd << " error " << GetLastError();
    CloseHandle(pi.hThread);

    DWORD dwWait = WaitForSingleObject(pi.hProcess, CHILD_EXIT_BOUND_MS);
    if (dwWait != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 0xDEAD);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    DWORD dwExit = 0;
    GetExitCodeProcess(pi.hProcess, &dwExit);
    CloseHandle(pi.hProcess);
    // The child has ended (or was ended): all it wrote is in the pipe.
    const std::string output = ReadEndedChildPipe(hRead);
    CloseHandle(hRead);

    ASSERT_EQ(dwWait, WAIT_OBJECT_0) << "the child did not end within " << CHILD_EXIT_BOUND_MS << " ms";
    EXPECT_EQ(dwExit, 0u) << "the child stopped early (its exit code says where)";
    EXPECT_EQ(output, "") << "the token printed on the client's standard streams";
}

INSTANTIATE_TEST_SUITE_P(Modes, SoftTokenProcessTest,
                         ::testing::Values(ExitCase{"idle", "EventThreadWaitingForEvents"},
                                           ExitCase{"blocked", "EventThreadInsideCallbackAndClientWaitingForIt"}),
                         CaseNameFromWhy());

} // namespace
