// Shared-memory sessions between a client process and a server process: one
// block per named session, two mutexes and three manual-reset events.
#pragma once

#include <windows.h>

#include <map>
#include <string>

#include "messaging/OxBlockLayout.h"
#include "tarn/Types.h"

constexpr u32 OX_CONNECT_CHECK_MS        = 500; // IsConnected's wait for the liveness signal
constexpr u32 OX_RESPONSE_WAIT_MS        = 500;
// Upper bound of one whole request, from the wait for the communication
// mutex to the answer; the block's mutex waits get the same bound. A server
// that is alive but does not answer within it costs the request, never more.
constexpr u32 OX_REQUEST_TIMEOUT_MS      = 3000;
// How long an unanswered request keeps the block from the next ones. A server
// reads what it takes at once; one that never answers at all (replaced by a
// new server on the same objects, say) must not stop the session for good.
constexpr u32 OX_ANSWER_EXPIRY_MS        = 6000;

#define OX_SHMEM_MUTEX_PREFIX     "ShareMemoryMutext_"
#define OX_COMM_MUTEX_SUFFIX      "_Mutex_Communication"
#define OX_REQUEST_EVENT_SUFFIX   "_Event_Request"
#define OX_RESPONSE_EVENT_SUFFIX  "_Event_Response"
#define OX_CONNECTED_EVENT_SUFFIX "_Event_Connected"

// One open block. Its address is the session handle callers keep.
struct OxShareMem {
    HANDLE m_hMapping;
    HANDLE m_hMutex;
    u8    *m_pu1View;
    u32    m_u4AreaSize; // message area: total size - 4
    // A request of this process went unanswered (since the tick below): its
    // payload stays with the server, which may still read it, until the
    // server answers. Guarded by the session's communication mutex.
    bool   m_bAwaitingAnswer = false;
    DWORD  m_u4AwaitingSince = 0;
};
typedef OxShareMem *OxSession;

u32 OxShareMemOpen(const char *pszName, u32 u4Size, OxShareMem **ppOut);
// Called by OxShareMemOpen between its failed open and its create (null: none).
// For tests that make the block appear in that window.
void OxSetShareMemCreateHookForTest(void (*pfnHook)(const char *pszFullName));
u32 OxShareMemRead(OxShareMem *pShm, u32 u4Offset, u8 *pu1Buf, u32 u4Len);
u32 OxShareMemWrite(OxShareMem *pShm, u32 u4Offset, const u8 *pu1Buf, u32 u4Len);
u32 OxShareMemLock(OxShareMem *pShm);
u32 OxShareMemUnlock(OxShareMem *pShm);
u32 OxShareMemSize(const OxShareMem *pShm);
void OxShareMemClose(OxShareMem *pShm); // unmaps, closes the mapping and its mutex, frees

struct OxSessionRecord {
    OxShareMem *m_pShm;
    HANDLE m_hCommMutex;
    HANDLE m_hRequest;
    HANDLE m_hResponse;
    std::string m_strName;
    HANDLE m_hConnected;
    u32 m_u4Role; // 0 client, 1 server
};

// Closes every object of a record, in the order the session was taken apart.
void OxCloseSessionRecord(OxSessionRecord *pRecord);

class CLock {
public:
    CLock();
    ~CLock();
    CLock(const CLock &) = delete;
    CLock &operator=(const CLock &) = delete;
    bool Lock();
    bool Unlock();

private:
    HANDLE m_hMutex;
};

class CCommShmSessionRecord {
public:
    bool Find(OxSession hSession, OxSessionRecord *pOut);
    bool Find(const std::string &strName, OxSession *phOut, OxSessionRecord *pOut);
    bool Insert(OxSession hSession, const OxSessionRecord &blkRecord);
    bool Delete(OxSession hSession);

private:
    std::map<OxSession, OxSessionRecord> m_mapSessions;
    CLock m_lock;
};

enum class OxAnswer { Answered, Silent, Gone };

class COxShmCommunication {
public:
    u32 Connect(const u8 *pu1Params, u32 u4TimeoutMs, OxSession *phOut);
    u32 IsConnected(OxSession hSession, u32 *pu4Connected);
    u32 Request(OxSession hSession, const u8 *pu1Data, u32 u4Len, u8 *pu1Response, u32 u4ResponseCapacity);
    u32 Disconnect(OxSession hSession);
    u32 GenerateRecord(const u8 *pu1Params, OxSessionRecord *pOut, u32 u4Role);

private:
    // Waits until the server answers the request in the block (Answered), it
    // stops signalling (Gone), or u4TimeoutMs have passed since u4Start (Silent).
    OxAnswer AwaitAnswer(const OxSessionRecord &blkRecord, DWORD u4Start, u32 u4TimeoutMs);

    CCommShmSessionRecord m_table;
};

// The process's session object: made at module load (OxCommunicationProcessAttach),
// or on first use where the load routine never ran (programs linking the code).
COxShmCommunication *OxCommunication();
void OxCommunicationProcessAttach();
void OxCommunicationProcessDetach();

// The object names of a session, shared with the collector.
std::string OxShmMutexName(const std::string &strSession);
std::string OxCommMutexName(const std::string &strSession);
std::string OxRequestEventName(const std::string &strSession);
std::string OxResponseEventName(const std::string &strSession);
std::string OxConnectedEventName(const std::string &strSession);

// Fills a 532-byte parameter block the way the IPC client does.
void OxFillSessionParams(u8 *pu1Params, const char *pszName, u32 u4Capacity);
