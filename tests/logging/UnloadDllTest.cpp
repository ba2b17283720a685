// FreeLibrary after Initialize, or after an Initialize that failed once the
// logging had started, leaves no thread running in freed code; the driver can
// be loaded and started again afterwards. Each case runs in a child process
// of its own, as the first load of the driver in that process.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClientLibrary.h"
#include "support/CaseNames.h"

namespace {

struct UnloadRow {
    const char *pszArgument;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(UnloadRow)

class UnloadDllTest : public ::testing::TestWithParam<UnloadRow> {};

// Runs the probe and returns its exit code; a probe still running after the
// bound is ended and reported.
DWORD RunProbe(const std::string &strArgument, bool *pbEnded)
{
    std::string strCmd = "\"" + ProgramFolder() + "tarn_unload_probe.exe\" " + strArgument;
    std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
    vecCmd.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    *pbEnded = false;
    if (!CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return GetLastError();
    }
    DWORD u4Code = STILL_ACTIVE;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
        *pbEnded = true;
        GetExitCodeProcess(pi.hProcess, &u4Code);
    } else {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return u4Code;
}

} // namespace

TEST_P(UnloadDllTest, FreeLibraryThenLoadAndInitializeAgainRunsWithoutACrash)
{
    bool bEnded = false;
    const DWORD u4Code = RunProbe(GetParam().pszArgument, &bEnded);
    ASSERT_TRUE(bEnded) << "the probe did not end within 60 s";
    EXPECT_EQ(u4Code, 0u) << std::hex << "exit code 0x" << u4Code
                          << " (0xC0000005: a thread ran on in the unloaded image; 15 or 25: FreeLibrary unmapped the driver"
                          << " while its threads run; other values: the step that failed)";
}

INSTANTIATE_TEST_SUITE_P(Unload, UnloadDllTest,
                         ::testing::Values(UnloadRow{"initialize-succeeds", "after_a_successful_Initialize"},
                                           UnloadRow{"first-initialize-fails", "after_an_Initialize_that_failed"}),
                         CaseNameFromWhy());
