// A self-reconnecting client of one named shared-memory session, sending
// fixed-size messages. The logger owns one, configured for the log collector.
#pragma once

#include <windows.h>

#include "messaging/OxCommunication.h"
#include "tarn/Types.h"

constexpr u32 IPC_MESSAGE_SIZE      = 61440;
constexpr u32 IPC_PAYLOAD_CAPACITY  = 65536;
constexpr u32 IPC_CONNECT_WAIT_MS   = 200;
constexpr u32 IPC_PERIOD_SLEEP_MS   = 500;
constexpr u32 IPC_STOP_WAIT_MS      = 2000;

class IIPCClient {
public:
    virtual bool Send(const u8 *pu1Message) = 0;
};

// No virtual destructor: its owner destroys it as a member.
class CIPCClient : public IIPCClient {
public:
    CIPCClient();
    ~CIPCClient();
    CIPCClient(const CIPCClient &) = delete;
    CIPCClient &operator=(const CIPCClient &) = delete;

    bool SetServer(const char *pszName);
    bool Send(const u8 *pu1Message) override;

    // For tests: whether the client holds a session now.
    bool HasSession();
    // True once the connection thread has finished its first check, whether
    // or not it found the server.
    bool FirstCheckDone() const { return m_lFirstCheckDone != 0; }

private:
    static DWORD WINAPI ConnectionThread(LPVOID pvSelf);
    void CheckConnection();

    HANDLE m_hStop;
    HANDLE m_hThread;
    HANDLE m_hMutex;
    OxSession m_hSession;
    u8 m_au1Params[OX_PARAMS_SIZE];
    volatile LONG m_lFirstCheckDone;
};
