// A server of one session inside the test process whose answers the test
// controls. It keeps signalling liveness the whole time, as a collector whose
// liveness thread runs on while its serve loop is stuck:
//   Answer  takes each request and answers it;
//   Wedged  takes one request and never answers it (a serve loop stuck in
//           the middle of a request), takes no other meanwhile;
//   Stalled never takes a request (a serve loop stuck before its wait).
// Back in Answer mode it first answers the request it holds, as a stuck loop
// does when it comes free.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logging/LogRecord.h"
#include "messaging/OxCommunication.h"
#include "messaging/LiveTestSession.h"

class ScriptedSessionServer {
public:
    enum class Mode { Answer, Wedged, Stalled };

    struct Received {
        u32 m_u4Len;
        std::vector<u8> m_vecPayload;
    };

    ScriptedSessionServer(const std::string &strSession, Mode eMode) : m_session(strSession), m_eMode(eMode)
    {
        InitializeCriticalSection(&m_cs);
        if (m_session.Result() == 0) {
            m_thrServe = std::thread([this] { Serve(); });
        }
    }
    ~ScriptedSessionServer()
    {
        m_bRunning = false;
        if (m_thrServe.joinable()) {
            m_thrServe.join();
        }
        DeleteCriticalSection(&m_cs);
    }
    ScriptedSessionServer(const ScriptedSessionServer &) = delete;
    ScriptedSessionServer &operator=(const ScriptedSessionServer &) = delete;

    u32 Result() const { return m_session.Result(); }
    void SetMode(Mode eMode) { m_eMode = eMode; }

    // The answer's header: response length at 16 and offset at 20, and bytes
    // placed at that offset of the message area when they fit.
    void SetResponse(u32 u4Len, u32 u4Offset, const std::vector<u8> &vecBytes)
    {
        EnterCriticalSection(&m_cs);
        m_bRespond = true;
        m_u4RespLen = u4Len;
        m_u4RespOffset = u4Offset;
        m_vecRespBytes = vecBytes;
        LeaveCriticalSection(&m_cs);
    }

    // Every request taken so far, in order.
    std::vector<Received> Requests()
    {
        EnterCriticalSection(&m_cs);
        std::vector<Received> vec = m_vecRequests;
        LeaveCriticalSection(&m_cs);
        return vec;
    }
    std::size_t RequestCount()
    {
        EnterCriticalSection(&m_cs);
        std::size_t u = m_vecRequests.size();
        LeaveCriticalSection(&m_cs);
        return u;
    }
    // True while a taken request has not been answered.
    bool Holding() const { return m_bHolding; }

    // Waits until the condition holds, at most u4Ms; polls every 10 ms.
    template <typename F>
    static bool WaitFor(F f, DWORD u4Ms)
    {
        const DWORD u4Start = GetTickCount();
        while (!f()) {
            if (GetTickCount() - u4Start > u4Ms) {
                return false;
            }
            Sleep(10);
        }
        return true;
    }

    // The records of every batch taken, in order of arrival.
    std::vector<BlkLogRecord> Records()
    {
        std::vector<BlkLogRecord> vec;
        for (const Received &req : Requests()) {
            if (req.m_vecPayload.size() != LOG_BATCH_SIZE) {
                continue;
            }
            u32 u4Count = 0;
            std::memcpy(&u4Count, req.m_vecPayload.data(), 4);
            for (u32 i = 0; i < u4Count && i < LOG_BATCH_MAX_RECORDS; ++i) {
                BlkLogRecord blk;
                std::memcpy(&blk, req.m_vecPayload.data() + LOG_BATCH_RECORDS_OFFSET + i * LOG_RECORD_SIZE,
                            sizeof(blk));
                vec.push_back(blk);
            }
        }
        return vec;
    }

    // The block's message area as the server sees it now.
    std::vector<u8> Area(u32 u4Offset, u32 u4Len)
    {
        std::vector<u8> vec(u4Len);
        OxShareMemRead(m_session.Record().m_pShm, u4Offset, vec.data(), u4Len);
        return vec;
    }
    OxSessionRecord &Record() { return m_session.Record(); }

private:
    void AnswerHeld()
    {
        EnterCriticalSection(&m_cs);
        if (m_bRespond) {
            u8 au1Header[OX_HEADER_SIZE] = {};
            std::memcpy(au1Header + OX_HEADER_LENGTH_OFFSET, &m_u4RespLen, 4);
            std::memcpy(au1Header + OX_HEADER_PAYLOAD_OFFSET, &m_u4RespOffset, 4);
            OxShareMemWrite(m_session.Record().m_pShm, 0, au1Header, sizeof(au1Header));
            OxShareMemWrite(m_session.Record().m_pShm, m_u4RespOffset, m_vecRespBytes.data(),
                            static_cast<u32>(m_vecRespBytes.size()));
        }
        LeaveCriticalSection(&m_cs);
        m_bHolding = false;
        SetEvent(m_session.Record().m_hResponse);
    }

    void Serve()
    {
        while (m_bRunning) {
            const Mode eMode = m_eMode;
            if (m_bHolding) {
                if (eMode == Mode::Answer) {
                    AnswerHeld();
                } else {
                    Sleep(5);
                }
                continue;
            }
            if (eMode == Mode::Stalled) {
                Sleep(5);
                continue;
            }
            Received blk{};
            if (!m_session.TakeRequest(20, &blk.m_u4Len, &blk.m_vecPayload)) {
                continue;
            }
            EnterCriticalSection(&m_cs);
            m_vecRequests.push_back(std::move(blk));
            LeaveCriticalSection(&m_cs);
            m_bHolding = true;
            if (m_eMode == Mode::Answer) {
                AnswerHeld();
            }
        }
    }

    LiveTestSession m_session;
    CRITICAL_SECTION m_cs;
    std::atomic<Mode> m_eMode;
    std::atomic<bool> m_bRunning{true};
    std::atomic<bool> m_bHolding{false};
    bool m_bRespond = false;
    u32 m_u4RespLen = 0;
    u32 m_u4RespOffset = 0;
    std::vector<u8> m_vecRespBytes;
    std::vector<Received> m_vecRequests;
    std::thread m_thrServe;
};
