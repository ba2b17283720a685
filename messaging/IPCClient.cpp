#include "messaging/IPCClient.h"

#include <cstring>

#include "tarn/RunningThread.h"
namespace {

// Thread entries must not let anything escape; the work below throws nothing,
// this only keeps a future change from tearing the process down.
template <typename F>
void NoThrow(F f)
{
    try {
        f();
    } catch (...) {
    }
}

} // namespace

CIPCClient::CIPCClient() : m_hStop(nullptr), m_hThread(nullptr), m_hMutex(nullptr), m_hSession(nullptr), m_lFirstCheckDone(0)
{
    std::memset(m_au1Params, 0, sizeof(m_au1Params));
    m_hMutex = CreateMutexA(nullptr, FALSE, nullptr);
    m_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_hMutex != nullptr && m_hStop != nullptr) {
        m_hThread = CreateRunningThread(&CIPCClient::ConnectionThread, this);
    }
}

CIPCClient::~CIPCClient()
{
    if (m_hStop != nullptr) {
        SetEvent(m_hStop);
    }
    if (m_hThread != nullptr) {
        if (WaitForSingleObject(m_hThread, IPC_STOP_WAIT_MS) != WAIT_OBJECT_0) {
            TerminateThread(m_hThread, 0);
        }
        CloseHandle(m_hThread);
    }
    if (m_hStop != nullptr) {
        CloseHandle(m_hStop);
    }
    if (m_hSession != nullptr) {
        if (COxShmCommunication *pComm = OxCommunication()) {
            pComm->Disconnect(m_hSession);
        }
        m_hSession = nullptr;
    }
    if (m_hMutex != nullptr) {
        CloseHandle(m_hMutex);
    }
}

bool CIPCClient::SetServer(const char *pszName)
{
    if (pszName == nullptr || strnlen(pszName, OX_SESSION_NAME_MAX + 1) > OX_SESSION_NAME_MAX) {
        return false;
    }
    if (m_hMutex == nullptr || WaitForSingleObject(m_hMutex, INFINITE) != WAIT_OBJECT_0) {
        return false;
    }
    OxFillSessionParams(m_au1Params, pszName, IPC_PAYLOAD_CAPACITY);
    ReleaseMutex(m_hMutex);
    return true;
}

bool CIPCClient::Send(const u8 *pu1Message)
{
    if (pu1Message == nullptr || m_hMutex == nullptr) {
        return false;
    }
    DWORD u4Wait = WaitForSingleObject(m_hMutex, INFINITE);
    if (u4Wait != WAIT_OBJECT_0 && u4Wait != WAIT_ABANDONED) {
        return false;
    }
    bool bSent = false;
    COxShmCommunication *pComm = OxCommunication();
    if (m_hSession != nullptr && pComm != nullptr) {
        bSent = pComm->Request(m_hSession, pu1Message, IPC_MESSAGE_SIZE, nullptr, 0) == 0;
    }
    ReleaseMutex(m_hMutex);
    return bSent;
}

bool CIPCClient::HasSession()
{
    if (m_hMutex == nullptr || WaitForSingleObject(m_hMutex, INFINITE) == WAIT_FAILED) {
        return false;
    }
    bool bHas = m_hSession != nullptr;
    ReleaseMutex(m_hMutex);
    return bHas;
}

void CIPCClient::CheckConnection()
{
    COxShmCommunication *pComm = OxCommunication();
    if (pComm == nullptr) {
        return;
    }
    u8 au1Params[OX_PARAMS_SIZE];
    DWORD u4Wait = WaitForSingleObject(m_hMutex, INFINITE);
    if (u4Wait != WAIT_OBJECT_0 && u4Wait != WAIT_ABANDONED) {
        return;
    }
    std::memcpy(au1Params, m_au1Params, sizeof(au1Params));
    // Only a check made with a server name counts as having looked for it.
    const bool bConfigured = au1Params[OX_PARAMS_NAME_OFFSET] != '\0';
    u32 u4Alive = 0;
    if (m_hSession != nullptr) {
        pComm->IsConnected(m_hSession, &u4Alive);
    }
    if (u4Alive != 0) {
        ReleaseMutex(m_hMutex);
        InterlockedExchange(&m_lFirstCheckDone, 1);
        return;
    }
    if (m_hSession != nullptr) {
        pComm->Disconnect(m_hSession);
        m_hSession = nullptr;
    }
    ReleaseMutex(m_hMutex);

    // The wait for a server happens outside the client mutex: with no server
    // running, a send must fail at once instead of waiting out the connect,
    // while the logger's queue lock is held behind it.
    OxSession hNew = nullptr;
    if (pComm->Connect(au1Params, IPC_CONNECT_WAIT_MS, &hNew) == 0 && hNew != nullptr) {
        u4Wait = WaitForSingleObject(m_hMutex, INFINITE);
        if (u4Wait == WAIT_OBJECT_0 || u4Wait == WAIT_ABANDONED) {
            m_hSession = hNew;
            ReleaseMutex(m_hMutex);
        }
    }
    if (bConfigured) {
        InterlockedExchange(&m_lFirstCheckDone, 1);
    }
}

DWORD WINAPI CIPCClient::ConnectionThread(LPVOID pvSelf)
{
    CIPCClient *pSelf = static_cast<CIPCClient *>(pvSelf);
    while (WaitForSingleObject(pSelf->m_hStop, 10) == WAIT_TIMEOUT) {
        NoThrow([pSelf] { pSelf->CheckConnection(); });
        // The sleep is a wait on the stop event so that destruction ends the
        // thread within one period instead of waiting it out.
        if (WaitForSingleObject(pSelf->m_hStop, IPC_PERIOD_SLEEP_MS) != WAIT_TIMEOUT) {
            break;
        }
    }
    return 0;
}
