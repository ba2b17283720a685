// The control channel's server thread and the work of each request. The
// thread holds no lock of the model while it waits on the pipe: requests are
// read whole first, then run through the control operations, which take and
// release the model's lock themselves, then answered.
#include "softtoken/SoftTokenChannel.h"

#include <windows.h>

#include <memory>
#include <mutex>

#include "softtoken/SoftTokenChannelPipe.h"
#include "softtoken/SoftTokenEntries.h"
#include "softtoken/SoftTokenModel.h"
#include "softtoken/SoftTokenSync.h"
#include "tarn/RunningThread.h"

namespace softtoken {
namespace {

// Waiting for the next connection is the server's idle state; the wait is
// renewed at this interval rather than made without end.
constexpr DWORD CHANNEL_IDLE_WAIT_MS = 60000;
// After a failure of the pipe itself, before trying again.
constexpr DWORD CHANNEL_RETRY_PAUSE_MS = 100;

// The pipe's security: the current user alone, with read and write, and as
// owner; nobody else is named, so nobody else gets in.
class PipeSecurity {
public:
    bool Build()
    {
        if (!m_user.Valid())
            return false;
        PACL pAcl = reinterpret_cast<PACL>(m_au1Acl);
        if (!InitializeAcl(pAcl, sizeof(m_au1Acl), ACL_REVISION)
            || !AddAccessAllowedAce(pAcl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE, m_user.Sid())
            || !InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION)
            || !SetSecurityDescriptorOwner(&m_sd, m_user.Sid(), FALSE)
            || !SetSecurityDescriptorDacl(&m_sd, TRUE, pAcl, FALSE))
            return false;
        m_sa.nLength = sizeof(m_sa);
        m_sa.lpSecurityDescriptor = &m_sd;
        m_sa.bInheritHandle = FALSE;
        return true;
    }
    SECURITY_ATTRIBUTES *Attributes() { return &m_sa; }

private:
    ChannelUserSid m_user;
    alignas(4) u8 m_au1Acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE] = {};
    SECURITY_DESCRIPTOR m_sd = {};
    SECURITY_ATTRIBUTES m_sa = {};
};

// The server's buffers and pipe live as long as the thread, which runs
// until the process ends: an I/O still settling never writes into freed memory.
// A failed start is not retried (the pipe's name may be taken).
struct ServerState {
    PipeSecurity security;
    HANDLE hPipe = INVALID_HANDLE_VALUE;
    u8 au1Request[CHANNEL_REQUEST_MAX] = {};
    u8 au1Response[CHANNEL_RESPONSE_MAX] = {};
    ChannelRequest req;
    ChannelResponse resp;
};

SrwMutex g_startMutex;
bool g_bStarted = false;

// Waits for a client; true when one is connected.
bool AwaitClient(HANDLE hPipe, HANDLE hEvent)
{
    OVERLAPPED ov = {};
    ResetEvent(hEvent);
    ov.hEvent = hEvent;
    if (ConnectNamedPipe(hPipe, &ov))
        return true;
    DWORD dwError = GetLastError();
    if (dwError == ERROR_PIPE_CONNECTED)
        return true;
    if (dwError != ERROR_IO_PENDING)
        return false;
    while (WaitForSingleObject(hEvent, CHANNEL_IDLE_WAIT_MS) == WAIT_TIMEOUT) {
    }
    DWORD dwDone = 0;
    return GetOverlappedResult(hPipe, &ov, &dwDone, TRUE) != FALSE;
}

void Answer(ServerState &st, ChannelPipeIo &io, ULONGLONG u8Deadline)
{
    u32 u4Len = 0;
    if (ChannelEncodeResponse(st.resp, st.au1Response, sizeof(st.au1Response), &u4Len) != SOFT_OK) {
        st.resp.u4Status = SOFT_E_INTERNAL;
        st.resp.list.u4Count = 0;
        if (ChannelEncodeResponse(st.resp, st.au1Response, sizeof(st.au1Response), &u4Len) != SOFT_OK)
            return;
    }
    if (io.Write(st.au1Response, u4Len, u8Deadline) == SOFT_OK)
        io.AwaitClose(GetTickCount64() + CHANNEL_SERVER_IO_WAIT_MS);
}

void ServeOne(ServerState &st, ChannelPipeIo &io)
{
    ChannelPipeSource src(io, GetTickCount64() + CHANNEL_SERVER_IO_WAIT_MS);
    st.resp.u4Op = 0;
    st.resp.u4Status = SOFT_OK;
    st.resp.list.u4Count = 0;
    u32 u4Len = 0;
    u32 u4Result = ChannelReadFrame(src, false, st.au1Request, sizeof(st.au1Request), &u4Len);
    if (u4Result == SOFT_OK)
        u4Result = ChannelParseRequest(st.au1Request, u4Len, &st.req);
    ChannelWipe(st.au1Request, sizeof(st.au1Request));
    if (u4Result == SOFT_E_CHANNEL_TIMEOUT || u4Result == SOFT_E_CHANNEL_IO)
        return; // gone or silent: nobody to answer
    if (u4Result != SOFT_OK) {
        st.resp.u4Status = u4Result;
    } else {
        ChannelExecute(st.req, &st.resp);
        ChannelWipeRequest(&st.req);
    }
    Answer(st, io, GetTickCount64() + CHANNEL_SERVER_IO_WAIT_MS);
}

// The pipe is made before the thread starts, so that it is there when the
// table or the insertion that started it returns.
bool CreatePipe(ServerState &st)
{
    char szName[CHANNEL_PIPE_NAME_MAX];
    if (!ChannelPipeName(GetCurrentProcessId(), szName, sizeof(szName)) || !st.security.Build())
        return false;
    // The first instance, or none: a pipe of this name made by someone else
    // is never served as ours.
    st.hPipe = CreateNamedPipeA(szName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                CHANNEL_RESPONSE_MAX, CHANNEL_REQUEST_MAX, 0, st.security.Attributes());
    return st.hPipe != INVALID_HANDLE_VALUE;
}

void Serve(ServerState &st)
{
    ChannelPipeIo io(st.hPipe);
    HANDLE hConnect = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!io.Ready() || hConnect == nullptr)
        return;
    for (;;) {
        if (AwaitClient(st.hPipe, hConnect))
            ServeOne(st, io);
        else
            Sleep(CHANNEL_RETRY_PAUSE_MS);
        DisconnectNamedPipe(st.hPipe);
    }
}

DWORD WINAPI ChannelThreadMain(LPVOID pvState)
{
    try {
        Serve(*static_cast<ServerState *>(pvState));
    } catch (...) {
    }
    return 0;
}

u32 Reset()
{
    // Every key leaves as if pulled, so that the client hears of it; the
    // client's callback and its slot locks stay as they are.
    u32 u4First = SOFT_OK;
    for (u32 u4Slot = SLOT_ID_MIN; u4Slot <= SLOT_ID_MAX; ++u4Slot) {
        u32 u4Result = Token().RemoveKey(u4Slot);
        if (u4Result != SOFT_OK && u4Result != SOFT_E_NO_KEY && u4First == SOFT_OK)
            u4First = u4Result;
    }
    EntriesReset();
    return u4First;
}

} // namespace

void ChannelStart()
{
    std::lock_guard<SrwMutex> lock(g_startMutex);
    if (g_bStarted)
        return;
    // Tried once: a process whose channel cannot be made goes without it.
    g_bStarted = true;
    try {
        // Never freed: the thread serves until the process ends.
        ServerState *pState = new ServerState();
        if (!CreatePipe(*pState))
            return;
        // The module is pinned first, so that its code is never unmapped under the thread.
        HMODULE hSelf = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCSTR>(&ChannelThreadMain), &hSelf);
        HANDLE hThread = CreateRunningThread(&ChannelThreadMain, pState);
        if (hThread == nullptr) {
            // A pipe nobody serves would keep clients waiting for their bound.
            CloseHandle(pState->hPipe);
            return;
        }
        CloseHandle(hThread);
    } catch (...) {
    }
}

void ChannelExecute(const ChannelRequest &req, ChannelResponse *pResp)
{
    pResp->u4Op = req.u4Op;
    pResp->list.u4Count = 0;
    try {
        switch (req.u4Op) {
        case CHANNEL_OP_INSERT: {
            // The request names no personalisation: the key gets the
            // build's, so that the driver's own response clears it and the
            // all-zero one anyone can compute does not.
            std::unique_ptr<SoftKeyConfig> pCfg(new SoftKeyConfig(req.cfg));
            ApplyBuildPersonalisation(pCfg.get());
            pResp->u4Status = Token().InsertKey(pCfg.get());
            SecureZeroMemory(pCfg->szUserPin, sizeof(pCfg->szUserPin));
            break;
        }
        case CHANNEL_OP_REMOVE:
            pResp->u4Status = Token().RemoveKey(req.u4SlotId);
            break;
        case CHANNEL_OP_LIST:
            pResp->u4Status = Token().ListKeys(&pResp->list);
            break;
        case CHANNEL_OP_FAULT:
            // Test-only: refused unless this process started the token with the test setting.
            pResp->u4Status = EntriesInjectFault(req.u4Entry, req.u4Code, req.u4Count);
            break;
        case CHANNEL_OP_RESET:
            pResp->u4Status = Reset();
            break;
        default:
            pResp->u4Status = SOFT_E_CHANNEL_UNKNOWN_OP;
            break;
        }
    } catch (...) {
        pResp->u4Status = SOFT_E_INTERNAL;
        pResp->list.u4Count = 0;
    }
}

} // namespace softtoken
