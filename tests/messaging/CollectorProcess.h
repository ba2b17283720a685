// Test helpers around the log collector: a child tarncollector.exe on a chosen
// session, an in-process server of a session, and reading a store file.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logging/LogRecord.h"
#include "messaging/OxCommunication.h"
#include "messaging/OxNamedObjects.h"
#include "messaging/LiveTestSession.h"

// Runs a collector as a child process or stands in for one on a thread, so tests can inspect what
// was delivered. CollectorProcess launches the executable beside the test program and talks to it
// through two named events: Start waits for the ready event, Stop sets the stop event, and Stats
// and ReadStore then read the files it wrote. TestSessionServer moves requests from its session
// into a list shared between its serving thread and the test, guarded by a critical section.
inline std::string TestProgramFolder()
{
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string strPath = szPath;
    return strPath.substr(0, strPath.find_last_of('\\') + 1);
}

// A name unique to this process and call, usable for sessions, files and events.
inline std::string UniqueTestName(const char *pszTag)
{
    static std::atomic<unsigned> s_uCounter{0};
    char szName[96];
    // The counter separates calls within one process, even from several threads; the tick count
    // helps when Windows reuses a process id. Output is cut at 95 characters, and the fixed text
    // and numbers can take 37, so a tag of up to 58 keeps the distinguishing tail whole.
    std::snprintf(szName, sizeof(szName), "Tarn%s_%lu_%u_%lu", pszTag, GetCurrentProcessId(), s_uCounter++,
                  GetTickCount());
    return szName;
}

inline std::string TempFilePath(const char *pszTag)
{
    char szDir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szDir);
    // GetTempPathA ends its result with a backslash, so no separator is added. The file itself is
    // not created.
    return std::string(szDir) + UniqueTestName(pszTag) + ".dat";
}

// A store that cannot be opened reads as empty, and an incomplete record at the end is left out
// because fread then returns 0.
inline std::vector<BlkLogRecord> ReadStore(const std::string &strPath)
{
    std::vector<BlkLogRecord> vec;
    FILE *pFile = std::fopen(strPath.c_str(), "rb");
    if (pFile == nullptr) {
        return vec;
    }
    BlkLogRecord blk;
    while (std::fread(&blk, sizeof(blk), 1, pFile) == 1) {
        vec.push_back(blk);
    }
    std::fclose(pFile);
    return vec;
}

class CollectorProcess {
public:
    CollectorProcess() = default;
    CollectorProcess(const CollectorProcess &) = delete;
    CollectorProcess &operator=(const CollectorProcess &) = delete;
    // A test that fails before Stop leaves no child behind.
    ~CollectorProcess() { Kill(); }

    // Starts "tarncollector serve" and waits until it serves. An empty session
    // name serves the driver's own session.
    bool Start(const std::string &strSession, const std::string &strStore, const std::string &strExtra = "")
    {
        m_strStats = strStore + ".stats";
        // Statistics left by an earlier run on the same store must not be taken for this run's.
        DeleteFileA(m_strStats.c_str());
        std::string strStop = "Local\\" + UniqueTestName("Stop");
        std::string strReady = "Local\\" + UniqueTestName("Ready");
        // Both events exist before the child starts, so it can open them by name. Manual reset
        // keeps a stop request signalled even if it is set before the child waits for it.
        m_hStop = CreateEventA(nullptr, TRUE, FALSE, strStop.c_str());
        HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, strReady.c_str());
        std::string strCmd = "\"" + TestProgramFolder() + "tarncollector.exe\" serve --store \"" + strStore +
                             "\" --stop-event " + strStop + " --ready-event " + strReady + " --stats \"" + m_strStats +
                             "\"";
        if (!strSession.empty()) {
            strCmd += " --session \"" + strSession + "\"";
        }
        if (!strExtra.empty()) {
            strCmd += " " + strExtra;
        }
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
        vecCmd.push_back('\0');
        if (!CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &m_pi)) {
            CloseHandle(hReady);
            return false;
        }
        // Waiting on the process too ends the wait early if the child exits before it is ready.
        // Only index 0, the ready event, counts as success; after a timeout the handles stay in
        // m_pi, so Kill can still end the child.
        HANDLE ahWait[2] = {hReady, m_pi.hProcess};
        DWORD u4Wait = WaitForMultipleObjects(2, ahWait, FALSE, 20000);
        CloseHandle(hReady);
        return u4Wait == WAIT_OBJECT_0;
    }

    // While it runs; 0 before Start and after Stop.
    unsigned long ProcessId() const { return m_pi.dwProcessId; }

    // Asks it to stop and waits for its exit; the store is complete afterwards.
    bool Stop()
    {
        if (m_pi.hProcess == nullptr) {
            return false;
        }
        SetEvent(m_hStop);
        bool bExited = WaitForSingleObject(m_pi.hProcess, 10000) == WAIT_OBJECT_0;
        Close();
        return bExited;
    }

    // Does nothing once Stop has cleared m_pi. TerminateProcess returns before the process is
    // gone, hence the wait.
    void Kill()
    {
        if (m_pi.hProcess != nullptr) {
            TerminateProcess(m_pi.hProcess, 1);
            WaitForSingleObject(m_pi.hProcess, 5000);
            Close();
        }
    }

    // "batches=.. records=.. refused=.." after Stop.
    bool Stats(unsigned long long *pu8Batches, unsigned long long *pu8Records, unsigned long long *pu8Refused) const
    {
        FILE *pFile = std::fopen(m_strStats.c_str(), "rb");
        if (pFile == nullptr) {
            return false;
        }
        int iGot = std::fscanf(pFile, "batches=%llu records=%llu refused=%llu", pu8Batches, pu8Records, pu8Refused);
        std::fclose(pFile);
        // With fewer than three numbers parsed the result is false, though the first outputs may
        // already be overwritten.
        return iGot == 3;
    }

private:
    void Close()
    {
        CloseHandle(m_pi.hProcess);
        CloseHandle(m_pi.hThread);
        // Zeroed handles make a later Stop or Kill a no-op and ProcessId return 0.
        m_pi = PROCESS_INFORMATION{};
        if (m_hStop != nullptr) {
            CloseHandle(m_hStop);
            m_hStop = nullptr;
        }
    }

    PROCESS_INFORMATION m_pi = {};
    HANDLE m_hStop = nullptr;
    std::string m_strStats;
};

// A server of one session inside the test process: signals liveness, takes each
// request, keeps its payload, answers (unless told not to).
class TestSessionServer {
public:
    explicit TestSessionServer(const std::string &strSession, bool bAnswer = true)
        : m_session(strSession), m_bAnswer(bAnswer)
    {
        if (m_session.Result() == 0) {
            m_thrServe = std::thread([this] { Serve(); });
        }
    }
    // The thread uses the members, so it must be joined before they are destroyed; it rereads the
    // flag between calls to TakeRequest. When the session failed no thread was started, and
    // joinable is false.
    ~TestSessionServer()
    {
        m_bRunning = false;
        if (m_thrServe.joinable()) {
            m_thrServe.join();
        }
    }
    u32 Result() const { return m_session.Result(); }

    struct Received {
        u32 m_u4Len;
        std::vector<u8> m_vecPayload;
        DWORD m_u4Tick;
    };
    std::vector<Received> Requests()
    {
        EnterCriticalSection(&m_cs);
        // Copied under the lock, since Serve may reallocate the vector while adding to it.
        std::vector<Received> vec = m_vecRequests;
        LeaveCriticalSection(&m_cs);
        return vec;
    }
    // The block's message area as the server sees it now.
    std::vector<u8> Area(u32 u4Len)
    {
        std::vector<u8> vec(u4Len);
        OxShareMemRead(m_session.Record().m_pShm, 0, vec.data(), u4Len);
        return vec;
    }
    OxSessionRecord &Record() { return m_session.Record(); }

    TestSessionServer(const TestSessionServer &) = delete;
    TestSessionServer &operator=(const TestSessionServer &) = delete;

private:
    void Serve()
    {
        while (m_bRunning) {
            Received blk{};
            if (!m_session.TakeRequest(20, &blk.m_u4Len, &blk.m_vecPayload)) {
                continue;
            }
            blk.m_u4Tick = GetTickCount();
            EnterCriticalSection(&m_cs);
            // Stored before the response is signalled, so a client that has its answer can already
            // find its request in Requests.
            m_vecRequests.push_back(std::move(blk));
            LeaveCriticalSection(&m_cs);
            if (m_bAnswer) {
                SetEvent(m_session.Record().m_hResponse);
            }
        }
    }

    struct CsHolder {
        CsHolder(CRITICAL_SECTION *p) { InitializeCriticalSection(p); }
    };
    LiveTestSession m_session;
    CRITICAL_SECTION m_cs;
    // Initialises m_cs during member initialisation, before the constructor body starts the thread
    // that locks it.
    CsHolder m_csInit{&m_cs};
    bool m_bAnswer;
    std::atomic<bool> m_bRunning{true};
    std::vector<Received> m_vecRequests;
    std::thread m_thrServe;
};
