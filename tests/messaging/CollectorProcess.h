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
    std::snprintf(szName, sizeof(szName), "Tarn%s_%lu_%u_%lu", pszTag, GetCurrentProcessId(), s_uCounter++,
                  GetTickCount());
    return szName;
}

inline std::string TempFilePath(const char *pszTag)
{
    char szDir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szDir);
    return std::string(szDir) + UniqueTestName(pszTag) + ".dat";
}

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
    ~CollectorProcess() { Kill(); }

    // Starts "tarncollector serve" and waits until it serves. An empty session
    // name serves the driver's own session.
    bool Start(const std::string &strSession, const std::string &strStore, const std::string &strExtra = "")
    {
        m_strStats = strStore + ".stats";
        DeleteFileA(m_strStats.c_str());
        std::string strStop = "Local\\" + UniqueTestName("Stop");
        std::string strReady = "Local\\" + UniqueTestName("Ready");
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
        HANDLE ahWait[2] = {hReady, m_pi.hProcess};
        DWORD u4Wait = WaitForMultipleObjects(2, ahWait, FALSE, 20000);
        CloseHandle(hReady);
        return u4Wait == WAIT_OBJECT_0;
    }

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
        return iGot == 3;
    }

private:
    void Close()
    {
        CloseHandle(m_pi.hProcess);
        CloseHandle(m_pi.hThread);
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
    explicit TestSessionServer(const std::string &strSession, bool bAnswer = true) : m_bAnswer(bAnswer)
    {
        u8 au1Params[OX_PARAMS_SIZE];
        OxFillSessionParams(au1Params, strSession.c_str(), 65536);
        m_u4Result = m_comm.GenerateRecord(au1Params, &m_blkRecord, 1);
        if (m_u4Result == 0) {
            m_thrLiveness = std::thread([this] {
                while (m_bRunning) {
                    SetEvent(m_blkRecord.m_hConnected);
                    Sleep(1);
                }
            });
            m_thrServe = std::thread([this] { Serve(); });
        }
    }
    ~TestSessionServer()
    {
        m_bRunning = false;
        if (m_thrLiveness.joinable()) {
            m_thrLiveness.join();
        }
        if (m_thrServe.joinable()) {
            m_thrServe.join();
        }
        if (m_u4Result == 0) {
            OxCloseSessionRecord(&m_blkRecord);
        }
    }
    u32 Result() const { return m_u4Result; }

    struct Received {
        u32 m_u4Len;
        std::vector<u8> m_vecPayload;
        DWORD m_u4Tick;
    };
    std::vector<Received> Requests()
    {
        EnterCriticalSection(&m_cs);
        std::vector<Received> vec = m_vecRequests;
        LeaveCriticalSection(&m_cs);
        return vec;
    }
    // The block's message area as the server sees it now.
    std::vector<u8> Area(u32 u4Len)
    {
        std::vector<u8> vec(u4Len);
        OxShareMemRead(m_blkRecord.m_pShm, 0, vec.data(), u4Len);
        return vec;
    }
    OxSessionRecord &Record() { return m_blkRecord; }

    TestSessionServer(const TestSessionServer &) = delete;
    TestSessionServer &operator=(const TestSessionServer &) = delete;

private:
    void Serve()
    {
        while (m_bRunning) {
            if (WaitForSingleObject(m_blkRecord.m_hRequest, 20) != WAIT_OBJECT_0) {
                continue;
            }
            ResetEvent(m_blkRecord.m_hRequest);
            u8 au1Header[256];
            OxShareMemRead(m_blkRecord.m_pShm, 0, au1Header, sizeof(au1Header));
            Received blk{};
            blk.m_u4Tick = GetTickCount();
            std::memcpy(&blk.m_u4Len, au1Header + 16, 4);
            if (blk.m_u4Len <= m_blkRecord.m_pShm->m_u4AreaSize - 256) {
                blk.m_vecPayload.resize(blk.m_u4Len);
                OxShareMemRead(m_blkRecord.m_pShm, 256, blk.m_vecPayload.data(), blk.m_u4Len);
            }
            EnterCriticalSection(&m_cs);
            m_vecRequests.push_back(std::move(blk));
            LeaveCriticalSection(&m_cs);
            if (m_bAnswer) {
                SetEvent(m_blkRecord.m_hResponse);
            }
        }
    }

    struct CsHolder {
        CsHolder(CRITICAL_SECTION *p) { InitializeCriticalSection(p); }
    };
    CRITICAL_SECTION m_cs;
    CsHolder m_csInit{&m_cs};
    bool m_bAnswer;
    std::atomic<bool> m_bRunning{true};
    COxShmCommunication m_comm;
    OxSessionRecord m_blkRecord{};
    u32 m_u4Result = 0;
    std::vector<Received> m_vecRequests;
    std::thread m_thrLiveness;
    std::thread m_thrServe;
};
