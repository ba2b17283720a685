/*
 * Runs reads and writes on an overlapped pipe handle, each bounded by a deadline, and looks up the
 * SID of the process's user. Read and Write loop over Transfer, which issues one request and waits
 * on the event and OVERLAPPED kept in the object, so an object can carry only one transfer at a
 * time. Deadlines are absolute GetTickCount64 values, so the pieces of one loop share a single
 * time budget.
 */
#include "softtoken/SoftTokenChannelPipe.h"

#include <cstring>

ChannelPipeIo::ChannelPipeIo(HANDLE hPipe) : m_hPipe(hPipe), m_hEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr))
{
    std::memset(&m_ov, 0, sizeof(m_ov));
}

ChannelPipeIo::~ChannelPipeIo()
{
    // Only the event is closed here; the pipe handle stays open for its owner.
    if (m_hEvent != nullptr)
        CloseHandle(m_hEvent);
}

u32 ChannelPipeIo::Transfer(bool bWrite, u8 *pu1, u32 u4Len, ULONGLONG u8Deadline, u32 *pu4Done)
{
    *pu4Done = 0;
    std::memset(&m_ov, 0, sizeof(m_ov));
    ResetEvent(m_hEvent);
    m_ov.hEvent = m_hEvent;
    DWORD dwDone = 0;
    BOOL bOk = bWrite ? WriteFile(m_hPipe, pu1, u4Len, &dwDone, &m_ov) : ReadFile(m_hPipe, pu1, u4Len, &dwDone, &m_ov);
    if (!bOk) {
        DWORD dwError = GetLastError();
        if (dwError != ERROR_IO_PENDING)
            return SOFT_E_CHANNEL_IO;
        ULONGLONG u8Now = GetTickCount64();
        // Once the deadline has passed the wait is skipped, which also keeps the unsigned
        // subtraction from wrapping into a huge wait.
        DWORD dwWait = u8Now >= u8Deadline ? WAIT_TIMEOUT
                                           : WaitForSingleObject(m_hEvent, static_cast<DWORD>(u8Deadline - u8Now));
        if (dwWait != WAIT_OBJECT_0) {
            // Cancelling our own request completes it at once, whatever the
            // peer does; the OVERLAPPED and the buffer must outlive it.
            CancelIo(m_hPipe);
            // TRUE blocks until the cancelled request has settled. Bytes it moved before that are
            // not reported: *pu4Done stays 0.
            GetOverlappedResult(m_hPipe, &m_ov, &dwDone, TRUE);
            return SOFT_E_CHANNEL_TIMEOUT;
        }
        if (!GetOverlappedResult(m_hPipe, &m_ov, &dwDone, FALSE))
            return SOFT_E_CHANNEL_IO;
    }
    *pu4Done = dwDone;
    // Zero bytes for a nonempty request is an error; otherwise the loops in Read and Write would
    // never advance.
    return dwDone == 0 && u4Len != 0 ? SOFT_E_CHANNEL_IO : SOFT_OK;
}

u32 ChannelPipeIo::Read(u8 *pu1, u32 u4Len, ULONGLONG u8Deadline)
{
    u32 u4Got = 0;
    // A byte pipe may deliver less than asked: 12 bytes can come as 5 and then 7. A zero length
    // succeeds without touching the pipe.
    while (u4Got < u4Len) {
        u32 u4Done = 0;
        u32 u4Result = Transfer(false, pu1 + u4Got, u4Len - u4Got, u8Deadline, &u4Done);
        if (u4Result != SOFT_OK)
            return u4Result;
        u4Got += u4Done;
    }
    return SOFT_OK;
}

u32 ChannelPipeIo::Write(const u8 *pu1, u32 u4Len, ULONGLONG u8Deadline)
{
    u32 u4Put = 0;
    while (u4Put < u4Len) {
        u32 u4Done = 0;
        u32 u4Result = Transfer(true, const_cast<u8 *>(pu1) + u4Put, u4Len - u4Put, u8Deadline, &u4Done);
        if (u4Result != SOFT_OK)
            return u4Result;
        u4Put += u4Done;
    }
    return SOFT_OK;
}

u32 ChannelPipeIo::AwaitClose(ULONGLONG u8Deadline)
{
    u8 u1 = 0;
    u32 u4Done = 0;
    // The one-byte read is expected to fail when the peer closes; a byte that does arrive is
    // reported as malformed.
    u32 u4Result = Transfer(false, &u1, 1, u8Deadline, &u4Done);
    if (u4Result == SOFT_E_CHANNEL_IO)
        return SOFT_OK; // the peer closed its end
    return u4Result == SOFT_OK ? SOFT_E_CHANNEL_MALFORMED : u4Result;
}

ChannelUserSid::ChannelUserSid()
{
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken))
        return;
    // The SID is stored behind the TOKEN_USER in this same buffer, so there is room for both, and
    // it must be copied out before the constructor returns.
    alignas(8) u8 au1User[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD dwLen = 0;
    if (GetTokenInformation(hToken, TokenUser, au1User, sizeof(au1User), &dwLen)) {
        PSID pSid = reinterpret_cast<TOKEN_USER *>(au1User)->User.Sid;
        m_bValid = IsValidSid(pSid) && CopySid(sizeof(m_au1Sid), Sid(), pSid);
    }
    CloseHandle(hToken);
}
