// A child program of the test folder with its standard output and error
// caught in files, its exit awaited with a bound.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "messaging/CollectorProcess.h"
#include "support/TestFiles.h"

// Runs a program of the test folder and captures what it prints. Start creates two temporary
// files, passes them to the child as its output and error, and keeps the process handles in m_pi
// for Wait and Kill. Out and Err read the files back by name, so their text is complete only once
// the child has ended.
class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess()
    {
        // The child goes first, so that its handles on the two files are closed before they are
        // deleted.
        Kill();
        DeleteFileA(m_strOut.c_str());
        DeleteFileA(m_strErr.c_str());
    }
    CChildProcess(const CChildProcess &) = delete;
    CChildProcess &operator=(const CChildProcess &) = delete;

    // strArgs follow the program's quoted path.
    bool Start(const std::string &strProgram, const std::string &strArgs)
    {
        m_strOut = TempFilePath("ChildOut");
        m_strErr = TempFilePath("ChildErr");
        // TRUE makes the file handles inheritable; the child also needs the inherit flag given to
        // CreateProcessA.
        SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
        HANDLE hOut = CreateFileA(m_strOut.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE hErr = CreateFileA(m_strErr.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        std::string strCmd = "\"" + TestProgramFolder() + strProgram + "\" " + strArgs;
        std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
        vecCmd.push_back('\0');
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = hOut;
        si.hStdError = hErr;
        const bool bStarted = hOut != INVALID_HANDLE_VALUE && hErr != INVALID_HANDLE_VALUE &&
                              CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                                             &m_pi);
        // A started child has its own inherited handles, so the parent's are closed on success and
        // failure alike.
        for (HANDLE h : {hOut, hErr}) {
            if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
            }
        }
        return bStarted;
    }
    // The exit code, or -1 when it has not ended within u4Ms.
    long Wait(u32 u4Ms)
    {
        // A child that was never started, or was already killed, gives -1 as well.
        if (m_pi.hProcess == nullptr || WaitForSingleObject(m_pi.hProcess, u4Ms) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD u4Code = 0;
        GetExitCodeProcess(m_pi.hProcess, &u4Code);
        return static_cast<long>(u4Code);
    }
    // Becomes 0 again after Kill, so a test that needs the id later has to take it before.
    u32 Pid() const { return m_pi.dwProcessId; }
    HANDLE Process() const { return m_pi.hProcess; }
    void Kill()
    {
        if (m_pi.hProcess != nullptr) {
            TerminateProcess(m_pi.hProcess, 1);
            // TerminateProcess returns before the process is gone, hence this wait of at most five
            // seconds.
            WaitForSingleObject(m_pi.hProcess, 5000);
            CloseHandle(m_pi.hProcess);
            CloseHandle(m_pi.hThread);
            // Clearing the handles makes a second Kill, such as the destructor's, do nothing.
            m_pi = PROCESS_INFORMATION{};
        }
    }
    std::string Out() const { return ReadFileBytes(m_strOut); }
    std::string Err() const { return ReadFileBytes(m_strErr); }


    PROCESS_INFORMATION m_pi = {};
    std::string m_strOut;
    std::string m_strErr;
};

// A process that runs until it is ended: a collector following an empty store.
class CLongChild {
public:
    CLongChild() : m_strStore(TempFilePath("LongFollow"))
    {
        if (FILE *pFile = std::fopen(m_strStore.c_str(), "wb")) {
            std::fclose(pFile);
        }
        m_bStarted = m_child.Start("tarncollector.exe", "show \"" + m_strStore + "\" --follow");
    }
    ~CLongChild()
    {
        // Members are destroyed only after this body, so the collector is ended here, before its
        // store is deleted.
        m_child.Kill();
        DeleteFileA(m_strStore.c_str());
    }
    CLongChild(const CLongChild &) = delete;
    CLongChild &operator=(const CLongChild &) = delete;
    bool Started() const { return m_bStarted; }
    u32 Pid() const { return m_child.Pid(); }
    void Kill() { m_child.Kill(); }

private:
    std::string m_strStore;
    CChildProcess m_child;
    bool m_bStarted = false;
};

