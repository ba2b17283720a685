#include "DemoCollector.h"

#include <cstdio>
#include <vector>

#include "ClientLibrary.h"
#include "logging/WinLogger.h"
#include "messaging/IPCClient.h"
#include "messaging/OxCommunication.h"
#include "messaging/OxNamedObjects.h"

namespace {

constexpr DWORD kReadyWaitMs = 10000;
// A record waits at most about 270 ms in the driver's queue before its batch leaves.
constexpr DWORD kLastBatchMs = 800;
constexpr DWORD kExitWaitMs = 10000;
constexpr DWORD kShowWaitMs = 10000;

bool RunChild(const std::string &strCmd, PROCESS_INFORMATION &pi)
{
    std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
    vecCmd.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    return CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
}

void CloseChild(PROCESS_INFORMATION &pi)
{
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    pi = PROCESS_INFORMATION{};
}

// Waits for the child's exit; one that does not end in time is ended.
bool EndChild(PROCESS_INFORMATION &pi, DWORD dwWaitMs)
{
    bool bExited = WaitForSingleObject(pi.hProcess, dwWaitMs) == WAIT_OBJECT_0;
    if (!bExited) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, dwWaitMs);
    }
    CloseChild(pi);
    return bExited;
}

} // namespace

bool LogCollectorServes(const char *pszSession)
{
    HANDLE hLiveness = nullptr;
    const std::string strName = OxConnectedEventName(pszSession != nullptr ? pszSession : LOG_COLLECTOR_SESSION);
    if (OxEventOpen(strName.c_str(), &hLiveness) != 0 || hLiveness == nullptr) {
        return false;
    }
    // Reset first, as the driver does when it connects: a signal left by a
    // collector that has ended must not count.
    ResetEvent(hLiveness);
    const bool bServes = WaitForSingleObject(hLiveness, IPC_CONNECT_WAIT_MS) == WAIT_OBJECT_0;
    CloseHandle(hLiveness);
    return bServes;
}

std::string DemoCollector::StorePath()
{
    char szTemp[MAX_PATH] = {};
    DWORD dwLen = GetTempPathA(MAX_PATH, szTemp);
    std::string strFolder = dwLen > 0 && dwLen < MAX_PATH ? std::string(szTemp, dwLen) : ProgramFolder();
    return strFolder + "tarnctl_demo.dat";
}

DemoCollector::Mode DemoCollector::Start()
{
    if (LogCollectorServes()) {
        m_mode = Mode::Reused;
        return m_mode;
    }
    const std::string strStore = StorePath();
    DeleteFileA(strStore.c_str());
    DWORD dwPid = GetCurrentProcessId();
    std::string strStop = "Local\\TarnCtlDemoStop_" + std::to_string(dwPid);
    std::string strReady = "Local\\TarnCtlDemoReady_" + std::to_string(dwPid);
    m_hStop = CreateEventA(nullptr, TRUE, FALSE, strStop.c_str());
    HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, strReady.c_str());
    std::string strCmd = "\"" + ProgramFolder() + "tarncollector.exe\" serve --store \"" + strStore +
                         "\" --stop-event " + strStop + " --ready-event " + strReady;
    bool bReady = false;
    if (m_hStop != nullptr && hReady != nullptr && RunChild(strCmd, m_pi)) {
        // A collector that exits at once (it refused to serve) ends the wait too.
        HANDLE ahWait[2] = {hReady, m_pi.hProcess};
        bReady = WaitForMultipleObjects(2, ahWait, FALSE, kReadyWaitMs) == WAIT_OBJECT_0;
        if (!bReady) {
            TerminateProcess(m_pi.hProcess, 1);
            EndChild(m_pi, kExitWaitMs);
        }
    }
    if (hReady != nullptr) {
        CloseHandle(hReady);
    }
    if (!bReady && m_hStop != nullptr) {
        CloseHandle(m_hStop);
        m_hStop = nullptr;
    }
    m_mode = bReady ? Mode::Started : Mode::None;
    return m_mode;
}

void DemoCollector::Stop()
{
    if (m_mode == Mode::Reused) {
        Sleep(kLastBatchMs); // the records of this process reach the running collector before it exits
        m_mode = Mode::None;
        return;
    }
    if (m_pi.hProcess == nullptr) {
        return;
    }
    Sleep(kLastBatchMs);
    SetEvent(m_hStop);
    EndChild(m_pi, kExitWaitMs);
    CloseHandle(m_hStop);
    m_hStop = nullptr;
}

bool DemoCollector::Show()
{
    if (m_mode != Mode::Started) {
        return false;
    }
    PROCESS_INFORMATION pi = {};
    if (!RunChild("\"" + ProgramFolder() + "tarncollector.exe\" show \"" + StorePath() + "\"", pi)) {
        return false;
    }
    return EndChild(pi, kShowWaitMs);
}
