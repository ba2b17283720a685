/*
 * Finds the processes that serve a software token's control channel over a named pipe, and
 * exchanges one request and one answer with a chosen one. A caller first gets a process id by
 * listing or by naming it, then passes that id to each call; no connection or other state is kept
 * between calls. Each exchange opens its own pipe, checks who serves it, writes the request, reads
 * the answer frame and closes the pipe. Finding a server only shows that a pipe of that name
 * exists; its identity is checked on the opened pipe, before the first byte is sent.
 */
#include "SoftTokenChannelClient.h"

#include <windows.h>

#include <aclapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <memory>

#include "softtoken/SoftTokenChannelPipe.h"

namespace {

// Sole owner of a Win32 handle, closed once on scope exit. Both INVALID_HANDLE_VALUE and null
// count as no handle, since Win32 functions differ in which of them reports failure.
class Handle {
public:
    explicit Handle(HANDLE h) : m_h(h) {}
    ~Handle()
    {
        if (m_h != INVALID_HANDLE_VALUE && m_h != nullptr)
            CloseHandle(m_h);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE Get() const { return m_h; }
    bool Valid() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }

private:
    HANDLE m_h;
};

// Whether a pipe of the process's channel name exists (free or busy).
bool PipeExists(u32 u4Pid)
{
    char szName[CHANNEL_PIPE_NAME_MAX];
    if (!ChannelPipeName(u4Pid, szName, sizeof(szName)))
        return false;
    // The wait is 1 ms because 0 would select the pipe's default timeout instead of no wait.
    if (WaitNamedPipeA(szName, 1))
        return true;
    DWORD dwError = GetLastError();
    // A timeout means that the name exists but its instances are busy, so only the errors for a
    // missing name or path count as absence.
    return dwError != ERROR_FILE_NOT_FOUND && dwError != ERROR_BAD_PATHNAME;
}

// The pipe folder listed by name, where the platform can (Windows can; Wine 8
// answers ERROR_BAD_DEV_TYPE); false when it cannot.
bool ListPipeFolder(std::vector<u32> &pids)
{
    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA(CHANNEL_PIPE_FOLDER "*", &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return false;
    do {
        u32 u4Pid = 0;
        if (ChannelPidFromPipeLeaf(fd.cFileName, &u4Pid))
            pids.push_back(u4Pid);
    } while (FindNextFileA(hFind, &fd));
    FindClose(hFind);
    // True even if no channel pipe was found: an empty list is then an answer, and the slower
    // probing is skipped.
    return true;
}

// Every running process asked for its channel's pipe by name.
void ProbeProcesses(std::vector<u32> &pids)
{
    Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.Valid())
        return;
    PROCESSENTRY32 pe = {};
    // Process32First fails unless the structure's size is set beforehand.
    pe.dwSize = sizeof(pe);
    for (BOOL bMore = Process32First(snap.Get(), &pe); bMore; bMore = Process32Next(snap.Get(), &pe))
        if (pe.th32ProcessID != 0 && PipeExists(pe.th32ProcessID))
            pids.push_back(pe.th32ProcessID);
}

// The server at the other end is the process the pipe's name says, and the
// pipe belongs to the current user: a PIN is never sent to a pipe that
// someone else made under that name.
bool ServerIsToken(HANDLE hPipe, u32 u4Pid)
{
    ULONG ulServerPid = 0;
    if (!GetNamedPipeServerProcessId(hPipe, &ulServerPid) || ulServerPid != u4Pid)
        return false;
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    if (GetSecurityInfo(hPipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr, nullptr, nullptr, &pSd)
        != ERROR_SUCCESS)
        return false;
    ChannelUserSid user;
    bool bMine = user.Valid() && pOwner != nullptr && EqualSid(pOwner, user.Sid());
    // pOwner points into this descriptor, so it may be freed only after EqualSid has run.
    LocalFree(pSd);
    return bMine;
}

// Opens the pipe, retrying while it is busy until CHANNEL_CONNECT_WAIT_MS has passed. *phPipe is
// written only on SOFT_OK, and the caller must then close it.
u32 Connect(u32 u4Pid, HANDLE *phPipe)
{
    char szName[CHANNEL_PIPE_NAME_MAX];
    if (!ChannelPipeName(u4Pid, szName, sizeof(szName)))
        return SOFT_E_CHANNEL_NO_SERVER;
    const ULONGLONG u8Deadline = GetTickCount64() + CHANNEL_CONNECT_WAIT_MS;
    for (;;) {
        // SECURITY_IDENTIFICATION lets the server learn who the client is but not act as that
        // user; this matters because the server is checked only after opening.
        HANDLE hPipe = CreateFileA(szName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (hPipe != INVALID_HANDLE_VALUE) {
            *phPipe = hPipe;
            return SOFT_OK;
        }
        DWORD dwError = GetLastError();
        if (dwError == ERROR_FILE_NOT_FOUND)
            return SOFT_E_CHANNEL_NO_SERVER;
        if (dwError != ERROR_PIPE_BUSY)
            return SOFT_E_CHANNEL_IO;
        // Busy with another client: wait for the instance, within the bound.
        ULONGLONG u8Now = GetTickCount64();
        if (u8Now >= u8Deadline)
            return SOFT_E_CHANNEL_TIMEOUT;
        // The result is not needed: another client may take the freed instance first, so only the
        // next CreateFileA decides. The difference is at least 1 here, never the 0 that means the
        // default timeout.
        WaitNamedPipeA(szName, static_cast<DWORD>(u8Deadline - u8Now));
    }
}

} // namespace

std::vector<u32> ChannelListServers()
{
    std::vector<u32> pids;
    if (!ListPipeFolder(pids))
        ProbeProcesses(pids);
    // std::unique drops only adjacent duplicates, hence the sort: 12, 7, 12 becomes 7, 12, 12 and
    // then 7, 12.
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

u32 ChannelFindServer(u32 u4WantedPid, u32 *pu4Pid)
{
    if (u4WantedPid != 0) {
        // Asked by name: no listing needed.
        if (!PipeExists(u4WantedPid))
            return SOFT_E_CHANNEL_NO_SERVER;
        *pu4Pid = u4WantedPid;
        return SOFT_OK;
    }
    std::vector<u32> pids = ChannelListServers();
    return ChannelPickServer(pids.data(), static_cast<u32>(pids.size()), 0, pu4Pid);
}

u32 ChannelExchange(u32 u4Pid, const u8 *pu1Req, u32 u4ReqLen, u8 *pu1Resp, u32 u4RespCapacity, u32 *pu4RespLen)
{
    if (pu1Req == nullptr || pu1Resp == nullptr || pu4RespLen == nullptr || u4RespCapacity < CHANNEL_RESPONSE_MAX)
        return SOFT_E_BAD_ARGUMENT;
    *pu4RespLen = 0;
    HANDLE hRaw = INVALID_HANDLE_VALUE;
    u32 u4Result = Connect(u4Pid, &hRaw);
    if (u4Result != SOFT_OK)
        return u4Result;
    // Owns the pipe from here on, so every later return closes it.
    Handle pipe(hRaw);
    if (!ServerIsToken(pipe.Get(), u4Pid))
        return SOFT_E_CHANNEL_NOT_TOKEN;
    ChannelPipeIo io(pipe.Get());
    if (!io.Ready())
        return SOFT_E_INTERNAL;
    u4Result = io.Write(pu1Req, u4ReqLen, GetTickCount64() + CHANNEL_CONNECT_WAIT_MS);
    if (u4Result != SOFT_OK)
        return u4Result;
    // The answer's time limit starts after the write, so a slow write does not shorten it.
    ChannelPipeSource src(io, GetTickCount64() + CHANNEL_ANSWER_WAIT_MS);
    return ChannelReadFrame(src, true, pu1Resp, u4RespCapacity, pu4RespLen);
}

u32 ChannelCall(u32 u4Pid, const ChannelRequest &req, ChannelResponse *pResp)
{
    u8 au1Req[CHANNEL_REQUEST_MAX];
    u32 u4ReqLen = 0;
    u32 u4Result = ChannelEncodeRequest(req, au1Req, sizeof(au1Req), &u4ReqLen);
    // A failed encoding may already have put part of the request into the buffer, so it is wiped
    // on this path too.
    if (u4Result != SOFT_OK) {
        ChannelWipe(au1Req, sizeof(au1Req));
        return u4Result;
    }
    std::unique_ptr<u8[]> pu1Resp(new u8[CHANNEL_RESPONSE_MAX]);
    u32 u4RespLen = 0;
    u4Result = ChannelExchange(u4Pid, au1Req, u4ReqLen, pu1Resp.get(), CHANNEL_RESPONSE_MAX, &u4RespLen);
    // The request may hold a PIN.
    ChannelWipe(au1Req, sizeof(au1Req));
    if (u4Result != SOFT_OK)
        return u4Result;
    return ChannelParseResponse(pu1Resp.get(), u4RespLen, req.u4Op, pResp);
}

// Gives null for a code without a text here, SOFT_OK included, so callers must test the result
// before printing it.
const char *ChannelCodeText(u32 u4Code)
{
    switch (u4Code) {
    case SOFT_E_CHANNEL_MALFORMED:
        return "the request or its answer is malformed";
    case SOFT_E_CHANNEL_VERSION:
        return "the token speaks another version of the channel";
    case SOFT_E_CHANNEL_UNKNOWN_OP:
        return "the token does not know the operation";
    case SOFT_E_CHANNEL_TOO_LARGE:
        return "the request or its answer is too long";
    case SOFT_E_CHANNEL_NO_SERVER:
        return "no software token serves a control channel there";
    case SOFT_E_CHANNEL_AMBIGUOUS:
        return "several processes serve a software token; name one with --pid";
    case SOFT_E_CHANNEL_TIMEOUT:
        return "the token did not answer in time";
    case SOFT_E_CHANNEL_IO:
        return "the channel's pipe failed";
    case SOFT_E_CHANNEL_NOT_TOKEN:
        return "the pipe is not served by that process's software token of the current user";
    default:
        return nullptr;
    }
}
