#include "messaging/OxCommunication.h"

#include <atomic>
#include <cstring>
#include <new>

#include "messaging/OxNamedObjects.h"
#include "tarn/ResultCodes.h"

namespace {

// Largest payload capacity a parameter block may ask for; keeps T = n + 260
// far from wrapping and the mapping a sane size.
constexpr u32 kMaxPayloadCapacity = 64u * 1024u * 1024u;

// Filled by the first OxCommunication call and emptied by OxCommunicationProcessDetach. The
// acquire and release orders ensure that a thread which sees the pointer also sees the finished
// object.
std::atomic<COxShmCommunication *> g_pCommunication{nullptr};

// Both helpers go through memcpy, so an offset inside a block needs no alignment.
void PutU32(u8 *pu1, u32 u4Value) { std::memcpy(pu1, &u4Value, sizeof(u4Value)); }
u32 GetU32(const u8 *pu1)
{
    u32 u4Value;
    std::memcpy(&u4Value, pu1, sizeof(u4Value));
    return u4Value;
}

// The session name of a parameter block; false when it is not terminated
// inside its field.
bool ParamsName(const u8 *pu1Params, std::string *pstrName)
{
    const char *pszName = reinterpret_cast<const char *>(pu1Params + OX_PARAMS_NAME_OFFSET);
    std::size_t uLen = strnlen(pszName, OX_PARAMS_NAME_CAPACITY);
    if (uLen == OX_PARAMS_NAME_CAPACITY) {
        return false;
    }
    pstrName->assign(pszName, uLen);
    return true;
}

// Milliseconds left of u4BoundMs since u4Start (unsigned tick difference).
u32 TimeLeft(DWORD u4Start, u32 u4BoundMs)
{
    // The unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0 and
    // a present of 0x10 give 32 ms elapsed, so a bound of 500 leaves 468.
    const DWORD u4Elapsed = GetTickCount() - u4Start;
    return u4Elapsed >= u4BoundMs ? 0 : u4BoundMs - u4Elapsed;
}

// Called by OxShareMemOpen after its open has failed and before its create, with the full mapping
// name, so that a test can make the mapping in exactly that gap. Null means no hook.
std::atomic<void (*)(const char *)> g_pfnCreateHook{nullptr};

u32 RangeCheck(const OxShareMem *pShm, u32 u4Offset, u32 u4Len)
{
    return OxAreaRangeCheck(pShm->m_u4AreaSize, u4Offset, u4Len);
}

} // namespace

// ---------------------------------------------------------------- shared memory

u32 OxShareMemOpen(const char *pszName, u32 u4Size, OxShareMem **ppOut)
{
    if (pszName == nullptr || ppOut == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    *ppOut = nullptr;
    char szMapName[OX_OBJECT_NAME_MAX + 1];
    u32 u4Result = BuildObjectName(OX_CATEGORY_SHMEM, pszName, szMapName, sizeof(szMapName));
    if (u4Result != 0) {
        return u4Result;
    }
    std::string strMutexName = OxShmMutexName(pszName);

    HANDLE hMapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, TRUE, szMapName);
    bool bCreated = false;
    if (hMapping == nullptr) {
        u4Result = GetLastError();
        if (u4Size == 0) {
            return u4Result;
        }
        if (u4Size > kMaxPayloadCapacity + OX_HEADER_SIZE) {
            return TARN_E_INVALID_ARG;
        }
        if (void (*pfnHook)(const char *) = g_pfnCreateHook.load(std::memory_order_acquire)) {
            pfnHook(szMapName);
        }
        // Another process may have made it between our open and create.
        bool bExisted = false;
        u4Result = OxFileMappingCreate(szMapName, u4Size + OX_BLOCK_SIZE_FIELD, &hMapping, &bExisted);
        if (u4Result != 0) {
            return u4Result;
        }
        bCreated = !bExisted;
    }
    u8 *pu1View = static_cast<u8 *>(MapViewOfFile(hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (pu1View == nullptr) {
        u4Result = GetLastError();
        CloseHandle(hMapping);
        return u4Result;
    }
    MEMORY_BASIC_INFORMATION blkInfo = {};
    const SIZE_T uViewSize = VirtualQuery(pu1View, &blkInfo, sizeof(blkInfo)) != 0 ? blkInfo.RegionSize : 0;
    u32 u4Total = 0;
    u4Result = OxBlockTotalSize(bCreated, u4Size + OX_BLOCK_SIZE_FIELD, pu1View, uViewSize, &u4Total);
    if (u4Result != 0) {
        UnmapViewOfFile(pu1View);
        CloseHandle(hMapping);
        return u4Result;
    }
    if (bCreated) {
        std::memset(pu1View, 0, u4Total);
        PutU32(pu1View, u4Total);
    }

    HANDLE hMutex = nullptr;
    if (OxMutexOpen(strMutexName.c_str(), &hMutex) != 0) {
        u4Result = OxMutexCreate(strMutexName.c_str(), &hMutex);
        if (u4Result != 0) {
            UnmapViewOfFile(pu1View);
            CloseHandle(hMapping);
            return u4Result;
        }
    }
    OxShareMem *pShm = new (std::nothrow) OxShareMem{hMapping, hMutex, pu1View, u4Total - OX_BLOCK_SIZE_FIELD};
    if (pShm == nullptr) {
        CloseHandle(hMutex);
        UnmapViewOfFile(pu1View);
        CloseHandle(hMapping);
        return TARN_E_OUT_OF_MEMORY;
    }
    *ppOut = pShm;
    return 0;
}

void OxSetShareMemCreateHookForTest(void (*pfnHook)(const char *pszFullName))
{
    g_pfnCreateHook.store(pfnHook, std::memory_order_release);
}

u32 OxShareMemRead(OxShareMem *pShm, u32 u4Offset, u8 *pu1Buf, u32 u4Len)
{
    if (pShm == nullptr || pShm->m_hMapping == nullptr || pu1Buf == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    u32 u4Result = RangeCheck(pShm, u4Offset, u4Len);
    if (u4Result != 0) {
        return u4Result;
    }
    // Held during the copy so that it cannot mix the bytes of two writes; if the wait fails,
    // pu1Buf is left untouched.
    u4Result = OxMutexWait(pShm->m_hMutex, OX_REQUEST_TIMEOUT_MS);
    if (u4Result != 0) {
        return u4Result;
    }
    std::memcpy(pu1Buf, pShm->m_pu1View + OX_BLOCK_SIZE_FIELD + u4Offset, u4Len);
    OxMutexRelease(pShm->m_hMutex);
    return 0;
}

u32 OxShareMemWrite(OxShareMem *pShm, u32 u4Offset, const u8 *pu1Buf, u32 u4Len)
{
    if (pShm == nullptr || pShm->m_hMapping == nullptr || pu1Buf == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    u32 u4Result = RangeCheck(pShm, u4Offset, u4Len);
    if (u4Result != 0) {
        return u4Result;
    }
    u4Result = OxMutexWait(pShm->m_hMutex, OX_REQUEST_TIMEOUT_MS);
    if (u4Result != 0) {
        return u4Result;
    }
    // Offset 0 lands just behind the size field, so a message cannot overwrite the total that
    // other processes check when they open the block.
    std::memcpy(pShm->m_pu1View + OX_BLOCK_SIZE_FIELD + u4Offset, pu1Buf, u4Len);
    OxMutexRelease(pShm->m_hMutex);
    return 0;
}

// Lets a caller make several reads or writes one step. A Windows mutex can be taken again by the
// thread that owns it, so the calls in between do not block on it; each successful lock needs one
// unlock from that same thread.
u32 OxShareMemLock(OxShareMem *pShm)
{
    if (pShm == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    return OxMutexWait(pShm->m_hMutex, OX_REQUEST_TIMEOUT_MS);
}

u32 OxShareMemUnlock(OxShareMem *pShm)
{
    if (pShm == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    return OxMutexRelease(pShm->m_hMutex);
}

u32 OxShareMemSize(const OxShareMem *pShm)
{
    return pShm != nullptr ? pShm->m_u4AreaSize : 0;
}

// Takes ownership of pShm and accepts null. The named objects themselves live on while another
// process still holds handles to them.
void OxShareMemClose(OxShareMem *pShm)
{
    if (pShm == nullptr) {
        return;
    }
    if (pShm->m_pu1View != nullptr) {
        UnmapViewOfFile(pShm->m_pu1View);
    }
    if (pShm->m_hMapping != nullptr) {
        CloseHandle(pShm->m_hMapping);
    }
    if (pShm->m_hMutex != nullptr) {
        CloseHandle(pShm->m_hMutex);
    }
    delete pShm;
}

// Copies of a record share these handles, so only one copy may be closed. Each field is nulled
// afterwards, and null fields are skipped, which lets GenerateRecord use this for a half-built
// record.
void OxCloseSessionRecord(OxSessionRecord *pRecord)
{
    OxShareMemClose(pRecord->m_pShm);
    pRecord->m_pShm = nullptr;
    for (HANDLE *ph : {&pRecord->m_hRequest, &pRecord->m_hResponse, &pRecord->m_hConnected, &pRecord->m_hCommMutex}) {
        if (*ph != nullptr) {
            CloseHandle(*ph);
            *ph = nullptr;
        }
    }
}

// ---------------------------------------------------------------- names

std::string OxShmMutexName(const std::string &strSession) { return OX_SHMEM_MUTEX_PREFIX + strSession; }
// Two processes meet only through these strings, so a change to how one is put together cuts off a
// peer that still uses the former name.
std::string OxCommMutexName(const std::string &strSession) { return strSession + OX_COMM_MUTEX_SUFFIX; }
std::string OxRequestEventName(const std::string &strSession) { return strSession + OX_REQUEST_EVENT_SUFFIX; }
std::string OxResponseEventName(const std::string &strSession) { return strSession + OX_RESPONSE_EVENT_SUFFIX; }
std::string OxConnectedEventName(const std::string &strSession)
{
    // Built on the response event's name, not on the session name alone.
    return OxResponseEventName(strSession) + OX_CONNECTED_EVENT_SUFFIX;
}

void OxFillSessionParams(u8 *pu1Params, const char *pszName, u32 u4Capacity)
{
    // Clearing the whole block first leaves zeros behind the name. pszName must not be null, and a
    // name longer than OX_SESSION_NAME_MAX is cut.
    std::memset(pu1Params, 0, OX_PARAMS_SIZE);
    PutU32(pu1Params, 1);
    std::size_t uLen = strnlen(pszName, OX_SESSION_NAME_MAX);
    std::memcpy(pu1Params + OX_PARAMS_NAME_OFFSET, pszName, uLen);
    PutU32(pu1Params + OX_PARAMS_CAPACITY_OFFSET, u4Capacity);
}

// ---------------------------------------------------------------- CLock

CLock::CLock() : m_hMutex(nullptr)
{
    // The result is not examined: with a null handle Lock returns false, so the table's methods
    // fail instead of running unguarded.
    OxMutexCreate(nullptr, &m_hMutex);
}

CLock::~CLock()
{
    if (m_hMutex != nullptr) {
        OxMutexDestroy(m_hMutex);
    }
}

bool CLock::Lock()
{
    return m_hMutex != nullptr && OxMutexWait(m_hMutex, INFINITE) == 0;
}

bool CLock::Unlock()
{
    return m_hMutex != nullptr && OxMutexRelease(m_hMutex) == 0;
}

// ---------------------------------------------------------------- session table

bool CCommShmSessionRecord::Find(OxSession hSession, OxSessionRecord *pOut)
{
    // The record is copied out under the lock, so callers can wait on its events for a long time
    // without holding up the table.
    if (!m_lock.Lock()) {
        return false;
    }
    auto it = m_mapSessions.find(hSession);
    bool bFound = it != m_mapSessions.end();
    if (bFound && pOut != nullptr) {
        *pOut = it->second;
    }
    return m_lock.Unlock() && bFound;
}

// The table is keyed by handle, so a name needs a scan. Insert admits a name once, which makes the
// first match the only one.
bool CCommShmSessionRecord::Find(const std::string &strName, OxSession *phOut, OxSessionRecord *pOut)
{
    if (!m_lock.Lock()) {
        return false;
    }
    bool bFound = false;
    for (const auto &entry : m_mapSessions) {
        if (entry.second.m_strName == strName) {
            if (phOut != nullptr) {
                *phOut = entry.first;
            }
            if (pOut != nullptr) {
                *pOut = entry.second;
            }
            bFound = true;
            break;
        }
    }
    return m_lock.Unlock() && bFound;
}

// Returns true also when the name is present already and nothing was stored. A caller has to look
// the name up again to learn which record the table holds.
bool CCommShmSessionRecord::Insert(OxSession hSession, const OxSessionRecord &blkRecord)
{
    if (!m_lock.Lock()) {
        return false;
    }
    bool bNameTaken = false;
    for (const auto &entry : m_mapSessions) {
        if (entry.second.m_strName == blkRecord.m_strName) {
            bNameTaken = true;
            break;
        }
    }
    if (!bNameTaken) {
        try {
            m_mapSessions[hSession] = blkRecord;
        } catch (const std::bad_alloc &) {
            m_lock.Unlock();
            return false;
        }
    }
    return m_lock.Unlock();
}

// Removes the entry only. The record's handles stay open and the caller must close them through
// its own copy; an unknown handle is no error.
bool CCommShmSessionRecord::Delete(OxSession hSession)
{
    if (!m_lock.Lock()) {
        return false;
    }
    m_mapSessions.erase(hSession);
    return m_lock.Unlock();
}

// ---------------------------------------------------------------- sessions

u32 COxShmCommunication::GenerateRecord(const u8 *pu1Params, OxSessionRecord *pOut, u32 u4Role)
{
    if (pu1Params == nullptr || pOut == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    std::string strName;
    if (!ParamsName(pu1Params, &strName) || strName.empty()) {
        return TARN_E_MALFORMED;
    }
    u32 u4Capacity = GetU32(pu1Params + OX_PARAMS_CAPACITY_OFFSET);
    // Checked before the header size is added below, so that the sum cannot wrap.
    if (u4Capacity > kMaxPayloadCapacity) {
        return TARN_E_INVALID_ARG;
    }
    // Starts with null handles, so that OxCloseSessionRecord can clean up after a failure at
    // whatever point it happens.
    OxSessionRecord blkRecord{};
    blkRecord.m_u4Role = u4Role;
    u32 u4Result = OxShareMemOpen(strName.c_str(), u4Capacity + OX_HEADER_SIZE, &blkRecord.m_pShm);
    if (u4Result != 0) {
        return u4Result;
    }
    try {
        blkRecord.m_strName = strName;
    } catch (const std::bad_alloc &) {
        OxCloseSessionRecord(&blkRecord);
        return TARN_E_OUT_OF_MEMORY;
    }

    std::string strComm = OxCommMutexName(strName);
    // Client and server run through the same steps: whoever comes first creates an object, the
    // other opens it.
    if (OxMutexOpen(strComm.c_str(), &blkRecord.m_hCommMutex) != 0) {
        u4Result = OxMutexCreate(strComm.c_str(), &blkRecord.m_hCommMutex);
    }
    struct {
        std::string strName;
        HANDLE *ph;
    } aEvents[] = {
        {OxRequestEventName(strName), &blkRecord.m_hRequest},
        {OxResponseEventName(strName), &blkRecord.m_hResponse},
        {OxConnectedEventName(strName), &blkRecord.m_hConnected},
    };
    for (auto &ev : aEvents) {
        if (blkRecord.m_hCommMutex == nullptr) {
            break;
        }
        if (OxEventOpen(ev.strName.c_str(), ev.ph) != 0) {
            u32 u4Create = OxEventCreate(ev.strName.c_str(), ev.ph);
            // The handle decides, not the code: a create that reports a nonzero result but
            // delivers a handle counts as success.
            if (*ev.ph == nullptr) {
                u4Result = u4Create != 0 ? u4Create : ERROR_INVALID_HANDLE;
                break;
            }
        }
    }
    if (blkRecord.m_hCommMutex == nullptr || blkRecord.m_hRequest == nullptr ||
        blkRecord.m_hResponse == nullptr || blkRecord.m_hConnected == nullptr) {
        // Keeps a missing object from being returned as 0, which callers read as success.
        if (u4Result == 0) {
            u4Result = ERROR_INVALID_HANDLE;
        }
        OxCloseSessionRecord(&blkRecord);
        return u4Result;
    }
    *pOut = blkRecord;
    return 0;
}

// Returns 0 with a handle, or a nonzero code. A server that does not signal in time gives the
// plain wait result, WAIT_TIMEOUT (258), and leaves nothing new in the table.
u32 COxShmCommunication::Connect(const u8 *pu1Params, u32 u4TimeoutMs, OxSession *phOut)
{
    if (pu1Params == nullptr || phOut == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    std::string strName;
    if (!ParamsName(pu1Params, &strName)) {
        return TARN_E_MALFORMED;
    }
    OxSessionRecord blkRecord{};
    OxSession hFound = nullptr;
    bool bGenerated = false;
    if (!m_table.Find(strName, &hFound, &blkRecord)) {
        u32 u4Result = GenerateRecord(pu1Params, &blkRecord, 0);
        if (u4Result != 0) {
            return u4Result;
        }
        bGenerated = true;
    }

    // Drops a signal left from earlier, so that the wait succeeds only if the event is set from
    // now on. The server therefore has to keep signalling.
    ResetEvent(blkRecord.m_hConnected);
    DWORD u4Wait = WaitForSingleObject(blkRecord.m_hConnected, u4TimeoutMs);
    if (u4Wait != WAIT_OBJECT_0) {
        // Only a record built in this call is closed; one found in the table still belongs to the
        // table.
        if (bGenerated) {
            OxCloseSessionRecord(&blkRecord);
        }
        return u4Wait;
    }
    if (bGenerated) {
        // The address of the shared-memory object serves as the session handle, unique while the
        // record is open.
        if (!m_table.Insert(blkRecord.m_pShm, blkRecord)) {
            OxCloseSessionRecord(&blkRecord);
            return TARN_E_NO_SESSION;
        }
        // Insert keeps an earlier record of the same name; hand that one out
        // rather than a handle the table does not know.
        OxSessionRecord blkKept{};
        // Two threads may connect to the same name at once and both build a record. The second to
        // insert finds the first one's handle here, closes its own objects and returns the shared
        // handle.
        if (m_table.Find(strName, &hFound, &blkKept) && hFound != blkRecord.m_pShm) {
            OxCloseSessionRecord(&blkRecord);
            *phOut = hFound;
            return 0;
        }
    }
    *phOut = blkRecord.m_pShm;
    return 0;
}

u32 COxShmCommunication::IsConnected(OxSession hSession, u32 *pu4Connected)
{
    if (pu4Connected != nullptr) {
        *pu4Connected = 0;
    }
    OxSessionRecord blkRecord{};
    if (!m_table.Find(hSession, &blkRecord)) {
        return TARN_E_NO_SESSION;
    }
    // Same test as in Connect: clear the event, then see whether the server sets it again within
    // OX_CONNECT_CHECK_MS. The return value is the wait result, so 0 means connected.
    ResetEvent(blkRecord.m_hConnected);
    DWORD u4Wait = WaitForSingleObject(blkRecord.m_hConnected, OX_CONNECT_CHECK_MS);
    if (u4Wait == WAIT_OBJECT_0 && pu4Connected != nullptr) {
        *pu4Connected = 1;
    }
    return u4Wait;
}

OxAnswer COxShmCommunication::AwaitAnswer(const OxSessionRecord &blkRecord, DWORD u4Start, u32 u4TimeoutMs)
{
    // Alternates a liveness check with a short wait for the response, so a server that stops is
    // noticed early and not only when the whole bound has run out. Both waits are cut to the time
    // left: with 1 ms left, neither lasts longer than 1 ms.
    for (;;) {
        u32 u4Left = TimeLeft(u4Start, u4TimeoutMs);
        if (u4Left == 0) {
            return OxAnswer::Silent;
        }
        // The liveness check of IsConnected, cut to the time left.
        ResetEvent(blkRecord.m_hConnected);
        if (WaitForSingleObject(blkRecord.m_hConnected, u4Left < OX_CONNECT_CHECK_MS ? u4Left : OX_CONNECT_CHECK_MS) !=
            WAIT_OBJECT_0) {
            // A check cut short by the bound proves nothing about the server, so it counts as
            // Silent. Gone is reported only while time remains, and Request treats the two
            // differently.
            return TimeLeft(u4Start, u4TimeoutMs) == 0 ? OxAnswer::Silent : OxAnswer::Gone;
        }
        u4Left = TimeLeft(u4Start, u4TimeoutMs);
        if (u4Left == 0) {
            return OxAnswer::Silent;
        }
        if (WaitForSingleObject(blkRecord.m_hResponse, u4Left < OX_RESPONSE_WAIT_MS ? u4Left : OX_RESPONSE_WAIT_MS) ==
            WAIT_OBJECT_0) {
            return OxAnswer::Answered;
        }
    }
}

u32 COxShmCommunication::Request(OxSession hSession, const u8 *pu1Data, u32 u4Len, u8 *pu1Response,
                                 u32 u4ResponseCapacity)
{
    if (pu1Data == nullptr && u4Len == 0) {
        return TARN_E_INVALID_ARG;
    }
    OxSessionRecord blkRecord{};
    if (!m_table.Find(hSession, &blkRecord)) {
        return TARN_E_NO_SESSION;
    }
    OxShareMem *pShm = blkRecord.m_pShm;
    if (static_cast<u64>(u4Len) + OX_HEADER_SIZE > pShm->m_u4AreaSize) {
        return TARN_E_PAYLOAD_TOO_LARGE;
    }
    // One bound for the whole request: another process holding a mutex, or a
    // server that is alive but never answers, costs this request only.
    const DWORD u4Start = GetTickCount();
    u32 u4Result = OxMutexWait(blkRecord.m_hCommMutex, OX_REQUEST_TIMEOUT_MS);
    if (u4Result != 0) {
        return u4Result;
    }

    // The logger ignores the result; other callers learn whether the server
    // saw the request at all.
    u32 u4Failure = 0;
    if (pShm->m_bAwaitingAnswer && GetTickCount() - pShm->m_u4AwaitingSince >= OX_ANSWER_EXPIRY_MS) {
        pShm->m_bAwaitingAnswer = false;
    }
    if (pShm->m_bAwaitingAnswer) {
        // The server may still be reading the earlier payload: writing over it
        // now could have it store this request twice. Its late answer frees
        // the block; without one this request is lost, the block untouched.
        // A server that stopped signalling took that payload with it.
        const OxAnswer eAnswer = AwaitAnswer(blkRecord, u4Start, OX_REQUEST_TIMEOUT_MS);
        if (eAnswer != OxAnswer::Silent) {
            pShm->m_bAwaitingAnswer = false;
        }
        if (eAnswer != OxAnswer::Answered) {
            u4Failure = TARN_E_WAIT_FAILED;
        }
    }
    if (u4Failure == 0) {
        u8 au1Header[OX_HEADER_SIZE] = {};
        PutU32(au1Header + OX_HEADER_KIND_OFFSET, OX_REQUEST_KIND);
        PutU32(au1Header + OX_HEADER_LENGTH_OFFSET, u4Len);
        PutU32(au1Header + OX_HEADER_PAYLOAD_OFFSET, OX_HEADER_SIZE);
        u4Failure = OxMutexWait(pShm->m_hMutex, TimeLeft(u4Start, OX_REQUEST_TIMEOUT_MS));
        if (u4Failure == 0) {
            u4Failure = OxShareMemWrite(pShm, 0, au1Header, sizeof(au1Header));
            if (u4Failure == 0 && u4Len > 0) {
                u4Failure = OxShareMemWrite(pShm, OX_HEADER_SIZE, pu1Data, u4Len);
            }
            OxShareMemUnlock(pShm);
        }
    }

    if (u4Failure == 0) {
        // Reset before the request is set: an answer seen afterwards is the
        // answer to this request.
        ResetEvent(blkRecord.m_hResponse);
        if (!SetEvent(blkRecord.m_hRequest)) {
            u4Failure = GetLastError() != 0 ? GetLastError() : TARN_E_WAIT_FAILED;
        } else if (const OxAnswer eAnswer = AwaitAnswer(blkRecord, u4Start, OX_REQUEST_TIMEOUT_MS);
                   eAnswer != OxAnswer::Answered) {
            // Alive but silent: the server may answer, and read the block, later.
            pShm->m_bAwaitingAnswer = eAnswer == OxAnswer::Silent;
            pShm->m_u4AwaitingSince = GetTickCount();
            u4Failure = TARN_E_WAIT_FAILED; // or it stopped signalling before it answered
        } else if (pu1Response != nullptr) {
            u8 au1Answer[OX_HEADER_SIZE] = {};
            u32 u4RespOffset = 0;
            u32 u4RespLen = 0;
            if (OxShareMemRead(pShm, 0, au1Answer, sizeof(au1Answer)) == 0 &&
                OxAnswerPayload(au1Answer, pShm->m_u4AreaSize, u4ResponseCapacity, &u4RespOffset, &u4RespLen)) {
                OxShareMemRead(pShm, u4RespOffset, pu1Response, u4RespLen);
            }
        }
    }
    u32 u4Release = OxMutexRelease(blkRecord.m_hCommMutex);
    return u4Failure != 0 ? u4Failure : u4Release;
}

u32 COxShmCommunication::Disconnect(OxSession hSession)
{
    OxSessionRecord blkRecord{};
    if (!m_table.Find(hSession, &blkRecord)) {
        return TARN_E_NO_SESSION;
    }
    // Taken out of the table before its objects are closed, so that a lookup from then on finds no
    // session instead of closed handles.
    m_table.Delete(hSession);
    OxCloseSessionRecord(&blkRecord);
    return 0;
}

// ---------------------------------------------------------------- the process's object

COxShmCommunication *OxCommunication()
{
    // Needs no lock: threads that arrive together may each build an object, and the exchange below
    // lets one of them win.
    COxShmCommunication *pComm = g_pCommunication.load(std::memory_order_acquire);
    if (pComm != nullptr) {
        return pComm;
    }
    COxShmCommunication *pNew = new (std::nothrow) COxShmCommunication();
    if (pNew == nullptr) {
        return nullptr;
    }
    COxShmCommunication *pExpected = nullptr;
    // On failure the exchange puts the winner's pointer into pExpected, so the loser deletes its
    // own object and returns the shared one.
    if (!g_pCommunication.compare_exchange_strong(pExpected, pNew, std::memory_order_acq_rel)) {
        delete pNew;
        return pExpected;
    }
    return pNew;
}

void OxCommunicationProcessAttach()
{
    // A failed allocation can be ignored here, because the next OxCommunication call tries again.
    OxCommunication();
}

namespace {

// At process exit the other threads were ended wherever they were, possibly
// inside the heap: freeing then can wait forever on a lock nobody will release.
bool ProcessIsEnding()
{
    typedef BOOLEAN (WINAPI *PFN_RtlDllShutdownInProgress)();
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    PFN_RtlDllShutdownInProgress pfn = hNtdll == nullptr ? nullptr
        : reinterpret_cast<PFN_RtlDllShutdownInProgress>(
              reinterpret_cast<void *>(GetProcAddress(hNtdll, "RtlDllShutdownInProgress")));
    // If the function cannot be found, the process counts as not ending and the object is freed.
    return pfn != nullptr && pfn() != FALSE;
}

} // namespace

void OxCommunicationProcessDetach()
{
    // Swapped out in one step, so that two calls cannot delete the same object. The pointer is
    // null afterwards even when the object is left to the system.
    COxShmCommunication *pComm = g_pCommunication.exchange(nullptr, std::memory_order_acq_rel);
    if (ProcessIsEnding()) {
        return; // the system reclaims it with the process
    }
    // Records still in the table are freed without closing their objects.
    delete pComm;
}
