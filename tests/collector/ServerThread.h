// The collector's serve loop on a thread of the test process, and a client
// that writes requests into a session's block by hand, lying where told to.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/CollectorServer.h"
#include "collector/LogStore.h"
#include "messaging/OxCommunication.h"

class CServerThread {
public:
    // strClaimStore: the store path the session's claim names (tools that
    // attach read it).
    CServerThread(const std::string &strSession, CLogStore &store,
                  const std::string &strClaimStore = "C:\\collector\\test-store.dat")
        : m_store(store)
    {
        m_blkConfig.m_strSession = strSession;
        m_blkConfig.m_strStore = strClaimStore;
        m_blkConfig.m_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_blkConfig.m_hReady = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~CServerThread()
    {
        Stop();
        for (HANDLE h : {m_blkConfig.m_hStop, m_blkConfig.m_hReady, m_hDone}) {
            CloseHandle(h);
        }
    }
    CServerThread(const CServerThread &) = delete;
    CServerThread &operator=(const CServerThread &) = delete;

    // The loop's settings, to change before Start.
    ServeConfig &Config() { return m_blkConfig; }
    // True once the session is served; false when the loop ended without serving.
    bool Start(u32 u4DurationMs = 0)
    {
        m_blkConfig.m_u4DurationMs = u4DurationMs;
        m_thread = std::thread([this] {
            try {
                m_u4Result = ServeSession(m_blkConfig, m_store, &m_blkStats, [this](const std::string &str) {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    m_vecReports.push_back(str);
                });
            } catch (...) {
                m_u4Result = 0xFFFFFFFF;
            }
            SetEvent(m_hDone);
        });
        HANDLE ahWait[2] = {m_blkConfig.m_hReady, m_hDone};
        return WaitForMultipleObjects(2, ahWait, FALSE, 10000) == WAIT_OBJECT_0;
    }
    // Waits (bounded) for a loop started with a duration to end by itself.
    bool WaitEnded(u32 u4Ms) { return WaitForSingleObject(m_hDone, u4Ms) == WAIT_OBJECT_0; }
    // Ends the loop (bounded) and returns its result.
    u32 Stop()
    {
        if (m_thread.joinable()) {
            SetEvent(m_blkConfig.m_hStop);
            if (WaitForSingleObject(m_hDone, 10000) != WAIT_OBJECT_0) {
                ADD_FAILURE() << "the serve loop did not end within 10 s";
                m_thread.detach();
                return m_u4Result;
            }
            m_thread.join();
        }
        return m_u4Result;
    }
    const ServeStats &Stats() const { return m_blkStats; } // after Stop
    std::vector<std::string> Reports()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vecReports;
    }

private:
    CLogStore &m_store;
    ServeConfig m_blkConfig;
    HANDLE m_hDone;
    std::thread m_thread;
    std::atomic<u32> m_u4Result{0xFFFFFFFF};
    ServeStats m_blkStats;
    std::mutex m_mutex;
    std::vector<std::string> m_vecReports;
};

// A client of one session that writes the header fields it is given.
class CRawClient {
public:
    explicit CRawClient(const std::string &strSession, u32 u4Capacity = 65536)
    {
        u8 au1Params[OX_PARAMS_SIZE];
        OxFillSessionParams(au1Params, strSession.c_str(), u4Capacity);
        m_u4Result = m_comm.GenerateRecord(au1Params, &m_blkRecord, 0);
    }
    ~CRawClient()
    {
        if (m_u4Result == 0) {
            OxCloseSessionRecord(&m_blkRecord);
        }
    }
    CRawClient(const CRawClient &) = delete;
    CRawClient &operator=(const CRawClient &) = delete;

    u32 Result() const { return m_u4Result; }
    OxSessionRecord &Record() { return m_blkRecord; }

    // Writes the header {0, 2, length, offset} and the payload at 256, then
    // sets the request event.
    bool Post(u32 u4Len, u32 u4Offset, const std::vector<u8> &vecPayload)
    {
        u8 au1Header[OX_HEADER_SIZE] = {};
        const u32 u4Kind = OX_REQUEST_KIND;
        std::memcpy(au1Header + OX_HEADER_KIND_OFFSET, &u4Kind, 4);
        std::memcpy(au1Header + OX_HEADER_LENGTH_OFFSET, &u4Len, 4);
        std::memcpy(au1Header + OX_HEADER_PAYLOAD_OFFSET, &u4Offset, 4);
        if (OxShareMemWrite(m_blkRecord.m_pShm, 0, au1Header, sizeof(au1Header)) != 0 ||
            OxShareMemWrite(m_blkRecord.m_pShm, OX_HEADER_SIZE, vecPayload.data(),
                            static_cast<u32>(vecPayload.size())) != 0) {
            return false;
        }
        ResetEvent(m_blkRecord.m_hResponse);
        return SetEvent(m_blkRecord.m_hRequest) != FALSE;
    }
    bool WaitAnswer(u32 u4Ms) { return WaitForSingleObject(m_blkRecord.m_hResponse, u4Ms) == WAIT_OBJECT_0; }
    bool Send(u32 u4Len, u32 u4Offset, const std::vector<u8> &vecPayload)
    {
        return Post(u4Len, u4Offset, vecPayload) && WaitAnswer(5000);
    }

private:
    COxShmCommunication m_comm;
    OxSessionRecord m_blkRecord{};
    u32 m_u4Result;
};
