// Bounded transfers over the control channel's overlapped pipe, shared by
// the token's server and the clients: a peer that stops sending or taking
// bytes costs at most the deadline, never a thread.
#pragma once

#include <windows.h>

#include "softtoken/SoftTokenChannelProtocol.h"
#include "tarn/Types.h"

// An overlapped transfer context: one event, one OVERLAPPED, on one handle.
class ChannelPipeIo {
public:
    explicit ChannelPipeIo(HANDLE hPipe);
    ~ChannelPipeIo();
    ChannelPipeIo(const ChannelPipeIo &) = delete;
    ChannelPipeIo &operator=(const ChannelPipeIo &) = delete;
    bool Ready() const { return m_hEvent != nullptr; }
    // Reads or writes exactly u4Len bytes before the tick count u8Deadline
    // (GetTickCount64): SOFT_OK, SOFT_E_CHANNEL_TIMEOUT or SOFT_E_CHANNEL_IO.
    u32 Read(u8 *pu1, u32 u4Len, ULONGLONG u8Deadline);
    u32 Write(const u8 *pu1, u32 u4Len, ULONGLONG u8Deadline);
    // Waits until the peer closes its end (the answer is then taken);
    // SOFT_OK when it did, a channel code when it sent more or stayed.
    u32 AwaitClose(ULONGLONG u8Deadline);

private:
    u32 Transfer(bool bWrite, u8 *pu1, u32 u4Len, ULONGLONG u8Deadline, u32 *pu4Done);
    HANDLE m_hPipe;
    HANDLE m_hEvent;
    OVERLAPPED m_ov;
};

// The pipe as a frame's source (ChannelReadFrame), every read of the frame
// bounded by the one deadline.
class ChannelPipeSource : public ChannelByteSource {
public:
    ChannelPipeSource(ChannelPipeIo &io, ULONGLONG u8Deadline) : m_io(io), m_u8Deadline(u8Deadline) {}
    u32 Read(u8 *pu1, u32 u4Len) override { return m_io.Read(pu1, u4Len, m_u8Deadline); }

private:
    ChannelPipeIo &m_io;
    ULONGLONG m_u8Deadline;
};

// The current user's SID, copied into a buffer of its own.
class ChannelUserSid {
public:
    ChannelUserSid();
    bool Valid() const { return m_bValid; }
    PSID Sid() { return reinterpret_cast<PSID>(m_au1Sid); }

private:
    bool m_bValid = false;
    alignas(4) u8 m_au1Sid[SECURITY_MAX_SID_SIZE] = {};
};
