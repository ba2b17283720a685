// Runs a child program beside the test program with its own environment
// settings, and gives its exit code and what it wrote, within a bound.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "EndedChildPipe.h"

constexpr DWORD CHILD_BOUND_MS = 30000;

inline std::string ProgramBesideTest(const char *pszName)
{
    char szPath[MAX_PATH] = {};
    DWORD dwLen = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string path(szPath, dwLen);
    return path.substr(0, path.find_last_of("\\/") + 1) + pszName;
}

// Each setting is a variable and its value for the child (empty: unset);
// this process's own values are put back afterwards. Gives the child's exit
// code (0xFFFF000x when it could not run or did not end in time), its
// standard output and error in *pOut.
inline DWORD RunChildProgram(const char *pszProgram, const std::string &strArgs,
                             const std::vector<std::pair<std::string, std::string>> &settings, std::string *pOut)
{
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hRead = nullptr, hWrite = nullptr;
    if (!CreatePipe(&hRead, &hWrite, &sa, 1 << 16))
        return 0xFFFF0001;
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hWrite;
    si.hStdError = hWrite;
    PROCESS_INFORMATION pi = {};
    std::string cmd = "\"" + ProgramBesideTest(pszProgram) + "\" " + strArgs;
    std::vector<std::pair<std::string, std::string>> saved;
    for (const auto &setting : settings) {
        char szOld[1024] = {};
        DWORD dwLen = GetEnvironmentVariableA(setting.first.c_str(), szOld, sizeof(szOld));
        saved.emplace_back(setting.first, dwLen > 0 && dwLen < sizeof(szOld) ? std::string(szOld) : std::string());
        SetEnvironmentVariableA(setting.first.c_str(), setting.second.empty() ? nullptr : setting.second.c_str());
    }
    BOOL bStarted = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    for (const auto &setting : saved)
        SetEnvironmentVariableA(setting.first.c_str(), setting.second.empty() ? nullptr : setting.second.c_str());
    CloseHandle(hWrite);
    if (!bStarted) {
        CloseHandle(hRead);
        return 0xFFFF0002;
    }
    CloseHandle(pi.hThread);
    DWORD dwWait = WaitForSingleObject(pi.hProcess, CHILD_BOUND_MS);
    if (dwWait != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 0xDEAD);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    DWORD dwExit = 0;
    GetExitCodeProcess(pi.hProcess, &dwExit);
    CloseHandle(pi.hProcess);
    // The child has ended (or was ended): all it wrote is in the pipe.
    pOut->append(ReadEndedChildPipe(hRead));
    CloseHandle(hRead);
    return dwWait == WAIT_OBJECT_0 ? dwExit : 0xFFFF0003;
}
