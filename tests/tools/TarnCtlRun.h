// tarnctl.exe run as a person runs it, for the tests of the program: its
// exit code and what it printed, read from files, so that no pipe held open by
// a grandchild can stall a test.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ClientLibrary.h"
#include "messaging/CollectorProcess.h"

struct ProgramRun {
    DWORD dwExitCode = 0xFFFFFFFF;
    DWORD dwProcessId = 0;
    std::string strOutput; // standard output and standard error, in order
    std::string strStdout; // standard output alone, when it was asked for apart
};

// The file's bytes; the file is deleted.
inline std::string ReadWholeFile(const std::string &strPath)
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
    DeleteFileA(strPath.c_str());
    return strOut;
}

// Runs tarnctl with the arguments: standard output and error into one file,
// or standard output into strStdoutFile apart; standard input from
// strStdinFile, or none. A run longer than dwRunMs is ended.
inline ProgramRun RunTarnCtl(const std::string &strArgs, const std::string &strStdoutFile = std::string(),
                             const std::string &strStdinFile = std::string(), DWORD dwRunMs = 90000)
{
    ProgramRun run;
    const std::string strOutFile = TempFilePath("TarnCtlOut");
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hOut = CreateFileA(strOutFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hOut == INVALID_HANDLE_VALUE) {
        return run;
    }
    HANDLE hStdout = hOut;
    if (!strStdoutFile.empty()) {
        hStdout = CreateFileA(strStdoutFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    std::string strCmd = "\"" + ProgramFolder() + "tarnctl.exe\"" + (strArgs.empty() ? "" : " " + strArgs);
    std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
    vecCmd.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    HANDLE hIn = nullptr;
    if (!strStdinFile.empty()) {
        hIn = CreateFileA(strStdinFile.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    si.hStdInput = hIn;
    si.hStdOutput = hStdout;
    si.hStdError = hOut;
    PROCESS_INFORMATION pi = {};
    if (CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        run.dwProcessId = pi.dwProcessId;
        if (WaitForSingleObject(pi.hProcess, dwRunMs) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 0xDEAD);
            WaitForSingleObject(pi.hProcess, 5000);
        }
        GetExitCodeProcess(pi.hProcess, &run.dwExitCode);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(hOut);
    if (hIn != nullptr && hIn != INVALID_HANDLE_VALUE) {
        CloseHandle(hIn);
    }
    run.strOutput = ReadWholeFile(strOutFile);
    if (!strStdoutFile.empty()) {
        if (hStdout != INVALID_HANDLE_VALUE) {
            CloseHandle(hStdout);
        }
        run.strStdout = ReadWholeFile(strStdoutFile);
        run.strOutput = run.strStdout + run.strOutput;
    }
    return run;
}

// As RunTarnCtl, with the given bytes on standard input (an empty file when
// there are none).
inline ProgramRun RunTarnCtlWithInput(const std::string &strArgs, const std::string &strStdin, DWORD dwRunMs)
{
    const std::string strInFile = TempFilePath("TarnCtlIn");
    if (FILE *pIn = std::fopen(strInFile.c_str(), "wb")) {
        std::fwrite(strStdin.data(), 1, strStdin.size(), pIn);
        std::fclose(pIn);
    }
    ProgramRun run = RunTarnCtl(strArgs, std::string(), strInFile, dwRunMs);
    DeleteFileA(strInFile.c_str());
    return run;
}
