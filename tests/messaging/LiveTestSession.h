// A session made in the test process and kept live: its connected event is
// set every millisecond until the session ends, as a collector's liveness
// thread does. The in-process servers take their requests through it.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "messaging/OxCommunication.h"

class LiveTestSession {
public:
    explicit LiveTestSession(const std::string &strSession)
    {
        u8 au1Params[OX_PARAMS_SIZE];
        OxFillSessionParams(au1Params, strSession.c_str(), 65536);
        m_u4Result = m_comm.GenerateRecord(au1Params, &m_blkRecord, 1);
        if (m_u4Result == 0) {
            m_thrLiveness = std::thread([this] {
                while (m_bLive) {
                    SetEvent(m_blkRecord.m_hConnected);
                    Sleep(1);
                }
            });
        }
    }
    // The owner stops its own threads on the session first.
    ~LiveTestSession()
    {
        m_bLive = false;
        if (m_thrLiveness.joinable()) {
            m_thrLiveness.join();
        }
        if (m_u4Result == 0) {
            OxCloseSessionRecord(&m_blkRecord);
        }
    }
    LiveTestSession(const LiveTestSession &) = delete;
    LiveTestSession &operator=(const LiveTestSession &) = delete;

    u32 Result() const { return m_u4Result; }
    OxSessionRecord &Record() { return m_blkRecord; }

    // Takes the next request when one comes within u4WaitMs: the length its
    // header gives, and the payload when that length fits the message area.
    bool TakeRequest(DWORD u4WaitMs, u32 *pu4Len, std::vector<u8> *pvecPayload)
    {
        if (WaitForSingleObject(m_blkRecord.m_hRequest, u4WaitMs) != WAIT_OBJECT_0) {
            return false;
        }
        ResetEvent(m_blkRecord.m_hRequest);
        u8 au1Header[OX_HEADER_SIZE];
        OxShareMemRead(m_blkRecord.m_pShm, 0, au1Header, sizeof(au1Header));
        std::memcpy(pu4Len, au1Header + OX_HEADER_LENGTH_OFFSET, 4);
        pvecPayload->clear();
        if (*pu4Len <= m_blkRecord.m_pShm->m_u4AreaSize - OX_HEADER_SIZE) {
            pvecPayload->resize(*pu4Len);
            OxShareMemRead(m_blkRecord.m_pShm, OX_HEADER_SIZE, pvecPayload->data(), *pu4Len);
        }
        return true;
    }

private:
    COxShmCommunication m_comm;
    OxSessionRecord m_blkRecord{};
    u32 m_u4Result = 0;
    std::atomic<bool> m_bLive{true};
    std::thread m_thrLiveness;
};
