#include "logging/WinLogger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "logging/WriteLog.h"
#include "tarn/RunningThread.h"

namespace {

#define LOG_FILE_FOLDER "C:\\Log\\"
#define LOG_FILE_SUFFIX "Log.dat"

// Spare records kept after a burst; more are given back to the heap.
constexpr USHORT kMaxSpareRecords = 64;

template <typename F>
void NoThrow(F f)
{
    try {
        f();
    } catch (...) {
    }
}

} // namespace

bool LogFilePath(char *pszOut, u32 u4Capacity)
{
    HMODULE hModule = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&LogFilePath), &hModule)) {
        return false;
    }
    char szModule[MAX_PATH + 1] = {};
    DWORD u4Len = GetModuleFileNameA(hModule, szModule, MAX_PATH);
    if (u4Len == 0 || u4Len >= MAX_PATH) {
        return false;
    }
    const char *pszSlash = std::strrchr(szModule, '\\');
    if (pszSlash == nullptr) {
        return false;
    }
    const char *pszBase = pszSlash + 1;
    std::size_t uBaseLen = std::strlen(pszBase);
    if (const char *pszDot = std::strrchr(pszBase, '.')) {
        uBaseLen = static_cast<std::size_t>(pszDot - pszBase);
    }
    int iWritten = std::snprintf(pszOut, u4Capacity, "%s%.*s%s", LOG_FILE_FOLDER, static_cast<int>(uBaseLen), pszBase,
                                 LOG_FILE_SUFFIX);
    return iWritten > 0 && static_cast<u32>(iWritten) < u4Capacity;
}

struct alignas(MEMORY_ALLOCATION_ALIGNMENT) CWinLogger::LogNode {
    SLIST_ENTRY m_entry;
    BlkLogRecord m_blkRecord;
};

CWinLogger::LogNode *CWinLogger::TakeNode()
{
    if (PSLIST_ENTRY pEntry = InterlockedPopEntrySList(&m_slSpare)) {
        return CONTAINING_RECORD(pEntry, LogNode, m_entry);
    }
    return new (std::nothrow) LogNode(); // value-initialised: all zero
}

// Spare records go back zero-filled, so that a caller writes only the bytes
// of its own fields and the zeroing of 5120 bytes happens off its thread.
void CWinLogger::GiveNode(LogNode *pNode)
{
    if (QueryDepthSList(&m_slSpare) >= kMaxSpareRecords) {
        delete pNode;
        return;
    }
    std::memset(&pNode->m_blkRecord, 0, sizeof(pNode->m_blkRecord));
    InterlockedPushEntrySList(&m_slSpare, &pNode->m_entry);
}

CWinLogger::CWinLogger(const u32 *pu4Mode) : CWinLogger(pu4Mode, LOG_COLLECTOR_SESSION) {}

CWinLogger::CWinLogger(const u32 *pu4Mode, const char *pszServer)
    : m_hStop(nullptr), m_hStopped(nullptr), m_hWorker(nullptr), m_u4Mode(0), m_blkLoss{}, m_blkReported{},
      m_pu1Batch(nullptr)
{
    InitializeSListHead(&m_slSpare);
    m_pu1Batch = new (std::nothrow) u8[LOG_BATCH_SIZE];
    m_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_hStopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&m_csQueue);
    m_ipcClient.SetServer(pszServer);
    if (pu4Mode != nullptr) {
        m_u4Mode = static_cast<LONG>(*pu4Mode);
    }
    if (m_hStop != nullptr && m_hStopped != nullptr) {
        m_hWorker = CreateRunningThread(&CWinLogger::WorkerThread, this);
    }
}

CWinLogger::~CWinLogger()
{
    if (m_hStop != nullptr) {
        SetEvent(m_hStop);
    }
    if (m_hWorker != nullptr) {
        if (WaitForSingleObject(m_hStopped, LOG_STOP_WAIT_MS) != WAIT_OBJECT_0) {
            // A worker still inside a flush uses the queue and its lock: they
            // must outlive it.
            WaitForSingleObject(m_hWorker, INFINITE);
        }
        CloseHandle(m_hWorker);
    }
    if (m_hStop != nullptr) {
        CloseHandle(m_hStop);
    }
    DeleteCriticalSection(&m_csQueue);
    delete[] m_pu1Batch;
    if (m_hStopped != nullptr) {
        CloseHandle(m_hStopped);
    }
    for (LogNode *pNode : m_queRecords) {
        delete pNode;
    }
    m_queRecords.clear();
    while (PSLIST_ENTRY pEntry = InterlockedPopEntrySList(&m_slSpare)) {
        delete CONTAINING_RECORD(pEntry, LogNode, m_entry);
    }
}

void CWinLogger::SetMode(const u32 *pu4Mode)
{
    if (pu4Mode != nullptr) {
        InterlockedExchange(&m_u4Mode, static_cast<LONG>(*pu4Mode));
    }
}

void CWinLogger::Write(u32 u4Level, const char *pszSourceFile, u32 u4Line, const char *pszFormat, ...)
{
    LogNode *pNode = TakeNode();
    if (pNode == nullptr) {
        Sleep(10); // memory exhausted: the record is dropped
        return;
    }
    // The record is all zero already (TakeNode): only the fields are set.
    BlkLogRecord &blkRecord = pNode->m_blkRecord;
    blkRecord.m_u4Level = u4Level;
    blkRecord.m_u4ProcessId = GetCurrentProcessId();
    blkRecord.m_u4ThreadId = GetCurrentThreadId();
    blkRecord.m_u4Line = u4Line;
    // UTC to the millisecond, as a FILETIME.
    FILETIME blkFileTime = {};
    GetSystemTimeAsFileTime(&blkFileTime);
    u64 u8Time = (static_cast<u64>(blkFileTime.dwHighDateTime) << 32) | blkFileTime.dwLowDateTime;
    u8Time -= u8Time % 10000;
    blkRecord.m_u4TimeLow = static_cast<u32>(u8Time);
    blkRecord.m_u4TimeHigh = static_cast<u32>(u8Time >> 32);
    LARGE_INTEGER liCounter = {};
    QueryPerformanceCounter(&liCounter);
    blkRecord.m_i8PerfCounter = liCounter.QuadPart;

    if (pszSourceFile != nullptr) {
        std::size_t uLen = std::strlen(pszSourceFile);
        const std::size_t uKeep = LOG_SOURCE_CAPACITY - 1;
        const char *pszFrom = uLen > uKeep ? pszSourceFile + (uLen - uKeep) : pszSourceFile;
        std::size_t uCopy = uLen > uKeep ? uKeep : uLen;
        std::memcpy(blkRecord.m_szSource, pszFrom, uCopy);
    }
    if (pszFormat != nullptr) {
        va_list args;
        va_start(args, pszFormat);
        if (std::strcmp(pszFormat, "%s") == 0) {
            // WriteLog's finished text: a bounded copy gives what the format
            // would, without parsing it once more on the caller's thread.
            const char *pszText = va_arg(args, const char *);
            if (pszText == nullptr) {
                pszText = "(null)";
            }
            std::size_t uLen = strnlen(pszText, sizeof(blkRecord.m_szMessage) - 1);
            std::memcpy(blkRecord.m_szMessage, pszText, uLen);
        } else {
            std::vsnprintf(blkRecord.m_szMessage, sizeof(blkRecord.m_szMessage), pszFormat, args);
        }
        va_end(args);
    }
    // The bounded format above cannot reach the tail, which stays zero.

    LogNode *pDropped = nullptr;
    EnterCriticalSection(&m_csQueue);
    try {
        m_queRecords.push_back(pNode);
        pNode = nullptr;
        // Bounded whatever keeps the worker from draining: the newest records
        // tell the most about a fault still going on.
        if (m_queRecords.size() > LOG_QUEUE_MAX_RECORDS) {
            pDropped = m_queRecords.front();
            m_queRecords.pop_front();
            ++m_blkLoss.m_u4Dropped;
        }
    } catch (...) {
        Sleep(10);
    }
    LeaveCriticalSection(&m_csQueue);
    if (pNode != nullptr) {
        GiveNode(pNode);
    }
    if (pDropped != nullptr) {
        GiveNode(pDropped);
    }
}

u32 CWinLogger::QueuedCount()
{
    EnterCriticalSection(&m_csQueue);
    u32 u4Count = static_cast<u32>(m_queRecords.size());
    LeaveCriticalSection(&m_csQueue);
    return u4Count;
}

bool CWinLogger::PopOldest(BlkLogRecord *pOut)
{
    EnterCriticalSection(&m_csQueue);
    bool bHave = !m_queRecords.empty();
    LogNode *pNode = nullptr;
    if (bHave) {
        pNode = m_queRecords.front();
        m_queRecords.pop_front();
    }
    LeaveCriticalSection(&m_csQueue);
    if (pNode != nullptr) {
        *pOut = pNode->m_blkRecord;
        GiveNode(pNode);
    }
    return bHave;
}

LogLossCounts CWinLogger::LossCounts()
{
    EnterCriticalSection(&m_csQueue);
    LogLossCounts blkLoss = m_blkLoss;
    LeaveCriticalSection(&m_csQueue);
    return blkLoss;
}

u32 CWinLogger::TakeBatch(LogNode **ppNodes)
{
    EnterCriticalSection(&m_csQueue);
    u32 u4Count = static_cast<u32>(m_queRecords.size());
    if (u4Count > LOG_BATCH_MAX_RECORDS) {
        u4Count = LOG_BATCH_MAX_RECORDS;
    }
    for (u32 i = 0; i < u4Count; ++i) {
        ppNodes[i] = m_queRecords.front();
        m_queRecords.pop_front();
    }
    LeaveCriticalSection(&m_csQueue);
    return u4Count;
}

void CWinLogger::NoteDelivery(bool bSent, u32 u4Count)
{
    EnterCriticalSection(&m_csQueue);
    if (!bSent) {
        ++m_blkLoss.m_u4LostBatches;
        m_blkLoss.m_u4LostRecords += u4Count;
    }
    const LogLossCounts blkLoss = m_blkLoss;
    LeaveCriticalSection(&m_csQueue);
    if (!bSent || (blkLoss.m_u4Dropped == m_blkReported.m_u4Dropped &&
                   blkLoss.m_u4LostBatches == m_blkReported.m_u4LostBatches)) {
        return;
    }
    // Delivery works again: one record says what the collector never saw.
    Write(LOG_NOTICE, LOG_SRC_TARNVOREL, __LINE__, "Vorel log records lost u4Dropped = %u u4LostBatches = %u",
          blkLoss.m_u4Dropped - m_blkReported.m_u4Dropped, blkLoss.m_u4LostBatches - m_blkReported.m_u4LostBatches);
    m_blkReported = blkLoss;
}

void CWinLogger::Flush()
{
    switch (static_cast<u32>(m_u4Mode)) {
    case LOG_SINK_COLLECTOR:
        FlushToCollector();
        break;
    case LOG_SINK_FILE:
    case LOG_SINK_FILE_ALT:
        FlushToFile();
        break;
    default:
        break; // records stay in the queue
    }
}

// The records leave the queue under its lock; the send happens after the lock
// is released, so that a slow or wedged collector delays this worker only.
// One worker takes and sends, so records and batches keep their order.
void CWinLogger::FlushToCollector()
{
    LogNode *apNodes[LOG_BATCH_MAX_RECORDS];
    const u32 u4Count = TakeBatch(apNodes);
    if (u4Count == 0) {
        return;
    }
    if (m_pu1Batch == nullptr) {
        m_pu1Batch = new (std::nothrow) u8[LOG_BATCH_SIZE];
    }
    bool bSent = false;
    if (u8 *pu1Batch = m_pu1Batch) {
        std::memset(pu1Batch, 0, LOG_BATCH_SIZE);
        for (u32 i = 0; i < u4Count; ++i) {
            std::memcpy(pu1Batch + LOG_BATCH_RECORDS_OFFSET + i * LOG_RECORD_SIZE, &apNodes[i]->m_blkRecord,
                        LOG_RECORD_SIZE);
        }
        std::memcpy(pu1Batch, &u4Count, sizeof(u4Count));
    }
    for (u32 i = 0; i < u4Count; ++i) {
        GiveNode(apNodes[i]);
    }
    if (m_pu1Batch != nullptr) {
        bSent = m_ipcClient.Send(m_pu1Batch);
    }
    NoteDelivery(bSent, u4Count);
}

void CWinLogger::FlushToFile()
{
    LogNode *apNodes[LOG_BATCH_MAX_RECORDS];
    const u32 u4Count = TakeBatch(apNodes);
    for (u32 i = 0; i < u4Count; ++i) {
        char szPath[MAX_PATH + 1];
        if (LogFilePath(szPath, sizeof(szPath))) {
            // Binary mode: a line feed in a message must not grow the record.
            if (FILE *pFile = std::fopen(szPath, "ab")) {
                std::fwrite(&apNodes[i]->m_blkRecord, LOG_RECORD_SIZE, 1, pFile);
                std::fclose(pFile);
            }
        }
        GiveNode(apNodes[i]);
    }
}

DWORD WINAPI CWinLogger::WorkerThread(LPVOID pvSelf)
{
    CWinLogger *pSelf = static_cast<CWinLogger *>(pvSelf);
    const DWORD u4Started = GetTickCount();
    DWORD u4T0 = u4Started;
    bool bGateOpen = false;
    while (WaitForSingleObject(pSelf->m_hStop, LOG_WORKER_WAIT_MS) == WAIT_TIMEOUT) {
        // Until the IPC client has looked for the collector once, a batch
        // would be lost for want of a session although a collector is running;
        // a look that never ends must not keep the records waiting for good.
        bGateOpen = bGateOpen || pSelf->m_ipcClient.FirstCheckDone() ||
                    GetTickCount() - u4Started >= LOG_FIRST_CHECK_DEADLINE_MS;
        const bool bSinkReady = static_cast<u32>(pSelf->m_u4Mode) != LOG_SINK_COLLECTOR || bGateOpen;
        if (bSinkReady &&
            (pSelf->QueuedCount() > LOG_BATCH_MAX_RECORDS || GetTickCount() - u4T0 > LOG_FLUSH_INTERVAL_MS)) {
            NoThrow([pSelf] { pSelf->Flush(); });
            u4T0 = GetTickCount();
        }
        Sleep(LOG_WORKER_SLEEP_MS);
    }
    SetEvent(pSelf->m_hStopped);
    return 0;
}
