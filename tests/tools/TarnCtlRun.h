// tarnctl.exe run as a person runs it, for the tests of the program: its
// exit code and what it printed, read from files, so that no pipe held open by
// a grandchild can stall a test.
#pragma once

#include <windows.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientConfig.h"
#include "ClientLibrary.h"
#include "TestFiles.h"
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
    const std::string strOut = ReadFileBytes(strPath);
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

// A folder for tarnctl --store that does not exist yet (the token makes it as
// it makes a user's), emptied and removed at the end.
class TarnCtlStoreFolder {
public:
    TarnCtlStoreFolder()
    {
        char szTemp[MAX_PATH] = {};
        GetTempPathA(sizeof(szTemp), szTemp);
        m_strPath = std::string(szTemp) + UniqueTestName("CtlStore");
    }
    ~TarnCtlStoreFolder() { RemoveTree(m_strPath); }
    TarnCtlStoreFolder(const TarnCtlStoreFolder &) = delete;
    TarnCtlStoreFolder &operator=(const TarnCtlStoreFolder &) = delete;

    const std::string &Path() const { return m_strPath; }
    // "--store "<folder>"" for the command line.
    std::string Option() const { return "--store \"" + m_strPath + "\""; }
    std::string File(const char *pszName) const { return m_strPath + "\\" + pszName; }

    static void RemoveTree(const std::string &strPath)
    {
        WIN32_FIND_DATAA fd;
        HANDLE hFind = FindFirstFileA((strPath + "\\*").c_str(), &fd);
        if (hFind != INVALID_HANDLE_VALUE) {
            do {
                const std::string strName = fd.cFileName;
                if (strName == "." || strName == "..") {
                    continue;
                }
                if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    RemoveTree(strPath + "\\" + strName);
                } else {
                    DeleteFileA((strPath + "\\" + strName).c_str());
                }
            } while (FindNextFileA(hFind, &fd));
            FindClose(hFind);
        }
        RemoveDirectoryA(strPath.c_str());
    }

private:
    std::string m_strPath;
};

// The per-user configuration file with the software token's default PIN
// again when the test ends, whatever it wrote there.
class DefaultConfigAtEnd {
public:
    DefaultConfigAtEnd() = default;
    ~DefaultConfigAtEnd() { WriteConfigFileBody("UserPin=12345678"); }
    DefaultConfigAtEnd(const DefaultConfigAtEnd &) = delete;
    DefaultConfigAtEnd &operator=(const DefaultConfigAtEnd &) = delete;
};

// The lines of the output that show a step: "  <step> <return>  <code> ... (N ms)".
inline std::vector<std::string> StepLines(const std::string &strOutput)
{
    std::vector<std::string> vec;
    std::size_t uStart = 0;
    while (uStart < strOutput.size()) {
        std::size_t uEnd = strOutput.find('\n', uStart);
        if (uEnd == std::string::npos) {
            uEnd = strOutput.size();
        }
        std::string strLine = strOutput.substr(uStart, uEnd - uStart);
        if (!strLine.empty() && strLine.back() == '\r') {
            strLine.pop_back();
        }
        if (strLine.rfind("  ", 0) == 0 && strLine.find(" ms)") != std::string::npos) {
            vec.push_back(strLine);
        }
        uStart = uEnd + 1;
    }
    return vec;
}

// Whether a step line of the output shows the step (the text before its return value).
inline bool HasStep(const std::string &strOutput, const std::string &strStep)
{
    for (const std::string &strLine : StepLines(strOutput)) {
        if (strLine.compare(2, strStep.size(), strStep) == 0 && strLine.size() > 2 + strStep.size() &&
            strLine[2 + strStep.size()] == ' ') {
            return true;
        }
    }
    return false;
}

// tarnctl running beside the test: standard input from a pipe that the test
// writes and ends (a run that reads it waits there: the hook that holds a run
// in its middle), and its output in a file read while it runs, or in a pipe
// read to its end (to see when nothing holds the pipe any more).
class CTarnCtlChild {
public:
    CTarnCtlChild() = default;
    ~CTarnCtlChild()
    {
        Kill();
        if (m_hInput != nullptr) {
            CloseHandle(m_hInput);
        }
        // A reader still blocked (something else holds the pipe) is left
        // with the state it shares.
        if (m_reader.joinable()) {
            if (PipeEnded(5000)) {
                m_reader.join();
            } else {
                m_reader.detach();
            }
        }
        if (!m_strOutFile.empty()) {
            DeleteFileA(m_strOutFile.c_str());
        }
    }
    CTarnCtlChild(const CTarnCtlChild &) = delete;
    CTarnCtlChild &operator=(const CTarnCtlChild &) = delete;

    bool Start(const std::string &strArgs, bool bOutputPipe = false)
    {
        SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
        HANDLE hChildIn = nullptr;
        HANDLE hChildOut = nullptr;
        if (!CreatePipe(&hChildIn, &m_hInput, &sa, 0)) {
            return false;
        }
        SetHandleInformation(m_hInput, HANDLE_FLAG_INHERIT, 0);
        HANDLE hPipeRead = nullptr;
        if (bOutputPipe) {
            if (!CreatePipe(&hPipeRead, &hChildOut, &sa, 0)) {
                CloseHandle(hChildIn);
                return false;
            }
            SetHandleInformation(hPipeRead, HANDLE_FLAG_INHERIT, 0);
        } else {
            m_strOutFile = TempFilePath("TarnCtlChildOut");
            hChildOut = CreateFileA(m_strOutFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        std::string strCmd = "\"" + ProgramFolder() + "tarnctl.exe\" " + strArgs;
        std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
        vecCmd.push_back('\0');
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = hChildIn;
        si.hStdOutput = hChildOut;
        si.hStdError = hChildOut;
        const bool bStarted = hChildOut != INVALID_HANDLE_VALUE &&
                              CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                                             &m_pi) != 0;
        // Only the child holds its ends now: the pipe ends with its last holder.
        CloseHandle(hChildIn);
        if (hChildOut != INVALID_HANDLE_VALUE) {
            CloseHandle(hChildOut);
        }
        if (bOutputPipe) {
            m_pPipe = std::make_shared<PipeState>();
            std::shared_ptr<PipeState> pPipe = m_pPipe;
            m_reader = std::thread([pPipe, hPipeRead] {
                char szBuf[4096];
                DWORD u4Read = 0;
                while (ReadFile(hPipeRead, szBuf, sizeof(szBuf), &u4Read, nullptr) && u4Read > 0) {
                    std::lock_guard<std::mutex> guard(pPipe->mutex);
                    pPipe->strText.append(szBuf, u4Read);
                }
                CloseHandle(hPipeRead);
                SetEvent(pPipe->hEnded);
            });
        }
        return bStarted;
    }
    // Writes the bytes to its standard input and ends it.
    void FinishInput(const std::string &strInput)
    {
        DWORD u4Written = 0;
        WriteFile(m_hInput, strInput.data(), static_cast<DWORD>(strInput.size()), &u4Written, nullptr);
        CloseHandle(m_hInput);
        m_hInput = nullptr;
    }
    std::string Output()
    {
        if (m_pPipe) {
            std::lock_guard<std::mutex> guard(m_pPipe->mutex);
            return m_pPipe->strText;
        }
        std::string str;
        if (FILE *pFile = std::fopen(m_strOutFile.c_str(), "rb")) {
            char szBuf[4096];
            std::size_t uGot = 0;
            while ((uGot = std::fread(szBuf, 1, sizeof(szBuf), pFile)) > 0) {
                str.append(szBuf, uGot);
            }
            std::fclose(pFile);
        }
        return str;
    }
    // Waits (bounded) until its output holds the text.
    bool WaitOutput(const std::string &strText, DWORD u4Ms)
    {
        const DWORD u4Start = GetTickCount();
        while (Output().find(strText) == std::string::npos) {
            if (GetTickCount() - u4Start >= u4Ms || WaitForSingleObject(m_pi.hProcess, 0) == WAIT_OBJECT_0) {
                return Output().find(strText) != std::string::npos;
            }
            Sleep(20);
        }
        return true;
    }
    // Its exit code, or -1 when it has not ended within u4Ms.
    long Wait(DWORD u4Ms)
    {
        if (m_pi.hProcess == nullptr || WaitForSingleObject(m_pi.hProcess, u4Ms) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD u4Code = 0;
        GetExitCodeProcess(m_pi.hProcess, &u4Code);
        return static_cast<long>(u4Code);
    }
    // True when its output pipe has ended within u4Ms.
    bool PipeEnded(DWORD u4Ms) { return m_pPipe && WaitForSingleObject(m_pPipe->hEnded, u4Ms) == WAIT_OBJECT_0; }
    DWORD Pid() const { return m_pi.dwProcessId; }
    void Kill()
    {
        if (m_pi.hProcess != nullptr) {
            TerminateProcess(m_pi.hProcess, 0xDEAD);
            WaitForSingleObject(m_pi.hProcess, 5000);
            CloseHandle(m_pi.hProcess);
            CloseHandle(m_pi.hThread);
            m_pi = PROCESS_INFORMATION{};
        }
    }

private:
    struct PipeState {
        PipeState() : hEnded(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
        ~PipeState() { CloseHandle(hEnded); }
        std::mutex mutex;
        std::string strText;
        HANDLE hEnded;
    };
    PROCESS_INFORMATION m_pi = {};
    HANDLE m_hInput = nullptr;
    std::string m_strOutFile;
    std::shared_ptr<PipeState> m_pPipe;
    std::thread m_reader;
};
