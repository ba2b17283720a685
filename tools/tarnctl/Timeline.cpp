#include "Timeline.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "ClientLibrary.h"

namespace {

// What it printed, for the reason of a failure: its first line.
std::string FirstLine(const std::string &strPath)
{
    std::string strText;
    if (FILE *pFile = std::fopen(strPath.c_str(), "rb")) {
        char szBuf[512];
        const std::size_t uGot = std::fread(szBuf, 1, sizeof(szBuf), pFile);
        strText.assign(szBuf, uGot);
        std::fclose(pFile);
    }
    const std::size_t uEnd = strText.find_first_of("\r\n");
    return uEnd == std::string::npos ? strText : strText.substr(0, uEnd);
}

std::string OutputFilePath()
{
    char szTemp[MAX_PATH] = {};
    const DWORD dwLen = GetTempPathA(sizeof(szTemp), szTemp);
    if (dwLen == 0 || dwLen >= sizeof(szTemp)) {
        return std::string();
    }
    char szFile[MAX_PATH] = {};
    if (GetTempFileNameA(szTemp, "tln", 0, szFile) == 0) {
        return std::string();
    }
    return szFile;
}

// Runs the command line with its output in strOutFile; its exit code, or a
// text why it did not run or end.
bool RunBounded(const std::string &strCmd, const std::string &strOutFile, DWORD &dwExit, std::string &strWhy)
{
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hOut = CreateFileA(strOutFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hOut == INVALID_HANDLE_VALUE) {
        strWhy = "no file for its output";
        return false;
    }
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hOut;
    si.hStdError = hOut;
    PROCESS_INFORMATION pi = {};
    std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
    vecCmd.push_back('\0');
    const BOOL bStarted =
        CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    const DWORD dwError = GetLastError();
    CloseHandle(hOut);
    if (!bStarted) {
        strWhy = "it did not start (error " + std::to_string(dwError) + ")";
        return false;
    }
    bool bEnded = WaitForSingleObject(pi.hProcess, TARNCTL_TIMELINE_WAIT_MS) == WAIT_OBJECT_0;
    if (!bEnded) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
        strWhy = "it did not end within " + std::to_string(TARNCTL_TIMELINE_WAIT_MS / 1000) + " s and was stopped";
    } else {
        GetExitCodeProcess(pi.hProcess, &dwExit);
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return bEnded;
}

} // namespace

std::string TimelineCommandLine(const std::string &strStore, unsigned long ulPid, const std::string &strFile)
{
    return "\"" + ProgramFolder() + "tarncollector.exe\" timeline \"" + strStore + "\" --pid " +
           std::to_string(ulPid) + " --html \"" + strFile + "\"";
}

bool WriteTimelinePage(Report &report, const DriverLog &log, const std::string &strFile)
{
    StepResult step;
    step.strStep = "timeline page " + strFile;
    step.bTool = true;
    const DWORD dwStart = GetTickCount();
    std::string strWhy;
    if (log.StorePath().empty()) {
        strWhy = "this run's records are in no store it can read";
    } else {
        // A page left from before must not pass for this run's.
        DeleteFileA(strFile.c_str());
        const std::string strOutFile = OutputFilePath();
        DWORD dwExit = 0;
        if (strOutFile.empty()) {
            strWhy = "no file for tarncollector's output";
        } else if (RunBounded(TimelineCommandLine(log.StorePath(), GetCurrentProcessId(), strFile), strOutFile, dwExit,
                              strWhy)) {
            const std::string strSaid = FirstLine(strOutFile);
            WIN32_FILE_ATTRIBUTE_DATA fad = {};
            const bool bPage = GetFileAttributesExA(strFile.c_str(), GetFileExInfoStandard, &fad) &&
                               (fad.nFileSizeLow != 0 || fad.nFileSizeHigh != 0);
            if (dwExit != 0) {
                char szExit[16];
                std::snprintf(szExit, sizeof(szExit), "%lu", static_cast<unsigned long>(dwExit));
                strWhy = std::string("tarncollector timeline exited with ") + szExit +
                         (strSaid.empty() ? std::string() : ": " + strSaid);
            } else if (!bPage) {
                strWhy = "tarncollector timeline ended with 0 but left no page";
            }
        } else {
            strWhy = "tarncollector timeline: " + strWhy;
        }
        if (!strOutFile.empty()) {
            DeleteFileA(strOutFile.c_str());
        }
    }
    step.bOk = strWhy.empty();
    step.llReturn = step.bOk ? 1 : 0;
    step.strWhat = step.bOk ? "written by tarncollector timeline" : "the page could not be written: " + strWhy;
    step.ulMs = GetTickCount() - dwStart;
    step.u8Us = static_cast<u64>(step.ulMs) * 1000;
    report.Step(step);
    return step.bOk;
}
