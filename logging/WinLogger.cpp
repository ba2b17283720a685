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

// A queued record in the form a caller fills fastest: its fields, then the
// source name and the message side by side, each with its length. A caller
// writes only the bytes it has (a hundred or so), all in the node's first
// cache lines; the 5120-byte record with its zero padding is laid out by the
// worker in the batch (or the file sink's buffer), never on the caller's
// thread. A reused node keeps stale bytes past its lengths, which no reader
// looks at.
struct CWinLogger::LogNode {
    LogNode *m_pNext;
    u32 m_u4Level;
    u32 m_u4Line;
    u32 m_u4ProcessId;
    u32 m_u4ThreadId;
    u32 m_u4TimeLow;
    u32 m_u4TimeHigh;
    u16 m_u2SourceLen;  // at most LOG_SOURCE_CAPACITY - 1
    u16 m_u2MessageLen; // at most LOG_MESSAGE_CAPACITY - 1
    i64 m_i8PerfCounter;
    // The source name's bytes, then room for a message formatted with the
    // record field's capacity (its terminator included).
    char m_achText[(LOG_SOURCE_CAPACITY - 1) + LOG_MESSAGE_CAPACITY];
};

// Lays the node out as the record, into a record that is all zero.
void CWinLogger::NodeToRecord(const LogNode &node, BlkLogRecord *pblkZeroed)
{
    pblkZeroed->m_u4Level = node.m_u4Level;
    pblkZeroed->m_u4TimeLow = node.m_u4TimeLow;
    pblkZeroed->m_u4TimeHigh = node.m_u4TimeHigh;
    pblkZeroed->m_u4ProcessId = node.m_u4ProcessId;
    pblkZeroed->m_u4ThreadId = node.m_u4ThreadId;
    pblkZeroed->m_u4Line = node.m_u4Line;
    pblkZeroed->m_i8PerfCounter = node.m_i8PerfCounter;
    std::memcpy(pblkZeroed->m_szSource, node.m_achText, node.m_u2SourceLen);
    std::memcpy(pblkZeroed->m_szMessage, node.m_achText + node.m_u2SourceLen, node.m_u2MessageLen);
}

CWinLogger::LogNode *CWinLogger::TakeNode(LogClockBase *pblkClock)
{
    LogNode *pNode = nullptr;
    EnterCriticalSection(&m_csQueue);
    if (m_u4Spare != 0) {
        pNode = m_apSpare[--m_u4Spare];
    }
    *pblkClock = m_blkClock;
    LeaveCriticalSection(&m_csQueue);
    // Not zero-filled: a node is read only up to its lengths.
    return pNode != nullptr ? pNode : new (std::nothrow) LogNode;
}

void CWinLogger::GiveNodes(LogNode *pFirst)
{
    LogNode *pSurplus = nullptr;
    EnterCriticalSection(&m_csQueue);
    while (pFirst != nullptr) {
        LogNode *pNode = pFirst;
        pFirst = pFirst->m_pNext;
        if (m_u4Spare < LOG_SPARE_NODES) {
            m_apSpare[m_u4Spare++] = pNode;
        } else {
            pNode->m_pNext = pSurplus;
            pSurplus = pNode;
        }
    }
    LeaveCriticalSection(&m_csQueue);
    while (pSurplus != nullptr) {
        LogNode *pNode = pSurplus;
        pSurplus = pSurplus->m_pNext;
        delete pNode;
    }
}

CWinLogger::CWinLogger(const u32 *pu4Mode) : CWinLogger(pu4Mode, LOG_COLLECTOR_SESSION) {}

CWinLogger::CWinLogger(const u32 *pu4Mode, const char *pszServer)
    : m_pHead(nullptr), m_pTail(nullptr), m_u4Queued(0), m_u4Spare(0), m_apSpare{}, m_blkClock{}, m_hStop(nullptr),
      m_hStopped(nullptr), m_hWorker(nullptr), m_u4Mode(0), m_blkLoss{}, m_blkReported{}, m_pu1Batch(nullptr),
      m_pfnPreciseTime(nullptr), m_i8CounterFrequency(0)
{
    LARGE_INTEGER liFrequency = {};
    if (QueryPerformanceFrequency(&liFrequency)) {
        m_i8CounterFrequency = liFrequency.QuadPart;
    }
    if (HMODULE hKernel32 = GetModuleHandleA("kernel32.dll")) {
        // Through a plain function pointer type: the entry's own type is not FARPROC's.
        m_pfnPreciseTime = reinterpret_cast<VOID(WINAPI *)(LPFILETIME)>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(hKernel32, "GetSystemTimePreciseAsFileTime")));
    }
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
    while (m_pHead != nullptr) {
        LogNode *pNode = m_pHead;
        m_pHead = pNode->m_pNext;
        delete pNode;
    }
    while (m_u4Spare != 0) {
        delete m_apSpare[--m_u4Spare];
    }
}

void CWinLogger::SetMode(const u32 *pu4Mode)
{
    if (pu4Mode != nullptr) {
        InterlockedExchange(&m_u4Mode, static_cast<LONG>(*pu4Mode));
    }
}

u64 CWinLogger::RecordTime(const LogClockBase &blkClock, i64 i8Counter, LogClockBase *pblkNew)
{
    u64 u8Ms = 0;
    if (m_pfnPreciseTime != nullptr && LogClockMsFromBase(blkClock, i8Counter, &u8Ms)) {
        return u8Ms;
    }
    FILETIME blkFileTime = {};
    if (m_pfnPreciseTime == nullptr) {
        GetSystemTimeAsFileTime(&blkFileTime);
        return LogClockWholeMs((static_cast<u64>(blkFileTime.dwHighDateTime) << 32) | blkFileTime.dwLowDateTime);
    }
    m_pfnPreciseTime(&blkFileTime);
    const u64 u8Time = (static_cast<u64>(blkFileTime.dwHighDateTime) << 32) | blkFileTime.dwLowDateTime;
    LARGE_INTEGER liAfter = {};
    QueryPerformanceCounter(&liAfter);
    *pblkNew = LogClockBaseFrom(u8Time, i8Counter, liAfter.QuadPart, m_i8CounterFrequency);
    return LogClockWholeMs(u8Time);
}

void CWinLogger::Write(u32 u4Level, const char *pszSourceFile, u32 u4Line, const char *pszFormat, ...)
{
    LogClockBase blkClock;
    LogNode *pNode = TakeNode(&blkClock);
    if (pNode == nullptr) {
        Sleep(10); // memory exhausted: the record is dropped
        return;
    }
    // The readings first, the node's bytes after them: the node was last read
    // by the worker on another processor, and its lines come back to this one
    // while the stores wait in the processor's store buffer, all at once and
    // not once for each call in between.
    LARGE_INTEGER liCounter = {};
    QueryPerformanceCounter(&liCounter);
    // UTC to the millisecond, as a FILETIME.
    LogClockBase blkNewClock = {};
    const u64 u8Time = RecordTime(blkClock, liCounter.QuadPart, &blkNewClock);
    pNode->m_pNext = nullptr;
    pNode->m_u4Level = u4Level;
    pNode->m_u4ProcessId = GetCurrentProcessId();
    pNode->m_u4ThreadId = GetCurrentThreadId();
    pNode->m_u4Line = u4Line;
    pNode->m_i8PerfCounter = liCounter.QuadPart;
    pNode->m_u4TimeLow = static_cast<u32>(u8Time);
    pNode->m_u4TimeHigh = static_cast<u32>(u8Time >> 32);

    // The texts are short: copied here in one pass each, not through the C
    // runtime's string calls, which under Wine cost more than the copy.
    std::size_t uSourceLen = 0;
    if (pszSourceFile != nullptr) {
        const std::size_t uKeep = LOG_SOURCE_CAPACITY - 1;
        std::size_t uLen = 0;
        while (pszSourceFile[uLen] != '\0') {
            if (uLen < uKeep) {
                pNode->m_achText[uLen] = pszSourceFile[uLen];
            }
            ++uLen;
        }
        uSourceLen = uLen > uKeep ? uKeep : uLen;
        if (uLen > uKeep) {
            // A longer name keeps its last characters.
            std::memcpy(pNode->m_achText, pszSourceFile + (uLen - uKeep), uKeep);
        }
    }
    pNode->m_u2SourceLen = static_cast<u16>(uSourceLen);
    char *pszMessage = pNode->m_achText + uSourceLen;
    const std::size_t uMessageMax = LOG_MESSAGE_CAPACITY - 1;
    std::size_t uMessageLen = 0;
    if (pszFormat != nullptr) {
        va_list args;
        va_start(args, pszFormat);
        if (pszFormat[0] == '%' && pszFormat[1] == 's' && pszFormat[2] == '\0') {
            // WriteLog's finished text: a bounded copy gives what the format
            // would, without parsing it once more on the caller's thread.
            const char *pszText = va_arg(args, const char *);
            if (pszText == nullptr) {
                pszText = "(null)";
            }
            while (uMessageLen < uMessageMax && pszText[uMessageLen] != '\0') {
                pszMessage[uMessageLen] = pszText[uMessageLen];
                ++uMessageLen;
            }
        } else {
            // The record field's capacity: what the format wrote, cut to it.
            const int iWritten = std::vsnprintf(pszMessage, LOG_MESSAGE_CAPACITY, pszFormat, args);
            uMessageLen = iWritten < 0 ? strnlen(pszMessage, uMessageMax)
                                       : (static_cast<std::size_t>(iWritten) < uMessageMax ? iWritten : uMessageMax);
        }
        va_end(args);
    }
    pNode->m_u2MessageLen = static_cast<u16>(uMessageLen);

    LogNode *pDropped = nullptr;
    EnterCriticalSection(&m_csQueue);
    if (blkNewClock.m_i8Until > m_blkClock.m_i8Until) {
        m_blkClock = blkNewClock;
    }
    if (m_pTail != nullptr) {
        m_pTail->m_pNext = pNode;
    } else {
        m_pHead = pNode;
    }
    m_pTail = pNode;
    ++m_u4Queued;
    // Bounded whatever keeps the worker from draining: the newest records
    // tell the most about a fault still going on.
    if (m_u4Queued > LOG_QUEUE_MAX_RECORDS) {
        pDropped = m_pHead;
        m_pHead = pDropped->m_pNext;
        --m_u4Queued;
        ++m_blkLoss.m_u4Dropped;
        pDropped->m_pNext = nullptr;
    }
    LeaveCriticalSection(&m_csQueue);
    if (pDropped != nullptr) {
        GiveNodes(pDropped);
    }
}

u32 CWinLogger::QueuedCount()
{
    EnterCriticalSection(&m_csQueue);
    u32 u4Count = m_u4Queued;
    LeaveCriticalSection(&m_csQueue);
    return u4Count;
}

bool CWinLogger::PopOldest(BlkLogRecord *pOut)
{
    LogNode *pNode = nullptr;
    if (TakeBatch(&pNode, 1) == 0) {
        return false;
    }
    std::memset(pOut, 0, sizeof(*pOut));
    NodeToRecord(*pNode, pOut);
    GiveNodes(pNode);
    return true;
}

LogLossCounts CWinLogger::LossCounts()
{
    EnterCriticalSection(&m_csQueue);
    LogLossCounts blkLoss = m_blkLoss;
    LeaveCriticalSection(&m_csQueue);
    return blkLoss;
}

u32 CWinLogger::TakeBatch(LogNode **ppFirst, u32 u4Max)
{
    EnterCriticalSection(&m_csQueue);
    LogNode *pFirst = m_pHead;
    LogNode *pLast = nullptr;
    u32 u4Count = 0;
    while (u4Count < u4Max && m_pHead != nullptr) {
        pLast = m_pHead;
        m_pHead = m_pHead->m_pNext;
        ++u4Count;
    }
    if (pLast != nullptr) {
        pLast->m_pNext = nullptr;
    }
    if (m_pHead == nullptr) {
        m_pTail = nullptr;
    }
    m_u4Queued -= u4Count;
    LeaveCriticalSection(&m_csQueue);
    *ppFirst = u4Count != 0 ? pFirst : nullptr;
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
    LogNode *pFirst = nullptr;
    const u32 u4Count = TakeBatch(&pFirst, LOG_BATCH_MAX_RECORDS);
    if (u4Count == 0) {
        return;
    }
    if (m_pu1Batch == nullptr) {
        m_pu1Batch = new (std::nothrow) u8[LOG_BATCH_SIZE];
    }
    bool bSent = false;
    if (u8 *pu1Batch = m_pu1Batch) {
        std::memset(pu1Batch, 0, LOG_BATCH_SIZE);
        u32 i = 0;
        for (const LogNode *pNode = pFirst; pNode != nullptr; pNode = pNode->m_pNext, ++i) {
            NodeToRecord(*pNode, reinterpret_cast<BlkLogRecord *>(pu1Batch + LOG_BATCH_RECORDS_OFFSET +
                                                                   i * LOG_RECORD_SIZE));
        }
        std::memcpy(pu1Batch, &u4Count, sizeof(u4Count));
    }
    GiveNodes(pFirst);
    if (m_pu1Batch != nullptr) {
        bSent = m_ipcClient.Send(m_pu1Batch);
    }
    NoteDelivery(bSent, u4Count);
}

void CWinLogger::FlushToFile()
{
    LogNode *pFirst = nullptr;
    TakeBatch(&pFirst, LOG_BATCH_MAX_RECORDS);
    for (const LogNode *pNode = pFirst; pNode != nullptr; pNode = pNode->m_pNext) {
        char szPath[MAX_PATH + 1];
        if (LogFilePath(szPath, sizeof(szPath))) {
            // Binary mode: a line feed in a message must not grow the record.
            if (FILE *pFile = std::fopen(szPath, "ab")) {
                BlkLogRecord blkRecord;
                std::memset(&blkRecord, 0, sizeof(blkRecord));
                NodeToRecord(*pNode, &blkRecord);
                std::fwrite(&blkRecord, LOG_RECORD_SIZE, 1, pFile);
                std::fclose(pFile);
            }
        }
    }
    GiveNodes(pFirst);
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
