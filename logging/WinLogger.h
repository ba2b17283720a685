// The process's logger: records are queued by the callers and shipped in
// batches of at most ten by a worker thread, to the log collector (mode 1) or
// to the log file (modes 2 and 3).
#pragma once

#include <windows.h>

#include "logging/ILogger.h"
#include "logging/LogClock.h"
#include "logging/LogRecord.h"
#include "messaging/IPCClient.h"

#define LOG_COLLECTOR_SESSION "{CBF824D9-7526-4a1b-8105-BC0F0A0C7C14}"

constexpr u32 LOG_SINK_COLLECTOR = 1;
constexpr u32 LOG_SINK_FILE      = 2;
constexpr u32 LOG_SINK_FILE_ALT  = 3;

constexpr u32 LOG_FLUSH_INTERVAL_MS = 250;
constexpr u32 LOG_WORKER_WAIT_MS    = 10;
constexpr u32 LOG_WORKER_SLEEP_MS   = 10;
constexpr u32 LOG_STOP_WAIT_MS      = 500;
// Records the queue holds at most (about 9 MB); beyond it the oldest go.
constexpr u32 LOG_QUEUE_MAX_RECORDS = 2000;
// Queued records' nodes kept for reuse after they have been shipped.
constexpr u32 LOG_SPARE_NODES = 64;
// The worker waits this long at most for the IPC client's first look for the
// collector before it flushes anyway.
constexpr u32 LOG_FIRST_CHECK_DEADLINE_MS = 2000;

// What the logger lost, since it was made.
struct LogLossCounts {
    u32 m_u4Dropped;     // records dropped from the head of a full queue
    u32 m_u4LostBatches; // batches the collector did not take (no session, no answer)
    u32 m_u4LostRecords; // the records of those batches
};

class CWinLogger : public ILogger {
public:
    explicit CWinLogger(const u32 *pu4Mode);
    // The same logger serving another session name (tests run their own collector).
    CWinLogger(const u32 *pu4Mode, const char *pszServer);
    ~CWinLogger() override;
    CWinLogger(const CWinLogger &) = delete;
    CWinLogger &operator=(const CWinLogger &) = delete;

    void SetMode(const u32 *pu4Mode) override;
    void Write(u32 u4Level, const char *pszSourceFile, u32 u4Line, const char *pszFormat, ...) override
#if defined(__GNUC__)
        __attribute__((format(gnu_printf, 5, 6)))
#endif
        ;

    // Records waiting in the queue now.
    u32 QueuedCount();
    // Takes the oldest queued record off the queue (for tests of the record).
    bool PopOldest(BlkLogRecord *pOut);
    LogLossCounts LossCounts();

private:
    static DWORD WINAPI WorkerThread(LPVOID pvSelf);
    void Flush();
    void FlushToCollector();
    void FlushToFile();

    struct LogNode;
    // A spare node, else a new one; null when memory is exhausted. With it
    // the clock's latest base.
    LogNode *TakeNode(LogClockBase *pblkClock);
    // The system time for a call whose counter read i8Counter, to the
    // millisecond; a new base in *pblkNew when it read the clock for it.
    u64 RecordTime(const LogClockBase &blkClock, i64 i8Counter, LogClockBase *pblkNew);
    // Back to the spares (at most a few dozen are kept), under the queue lock.
    void GiveNodes(LogNode *pFirst);
    // Moves up to u4Max of the oldest records off the queue, in queue order,
    // as a list of their own.
    u32 TakeBatch(LogNode **ppFirst, u32 u4Max);
    static void NodeToRecord(const LogNode &node, BlkLogRecord *pblkZeroed);
    // Counts a batch the collector did not take, or, once one is taken again,
    // logs what was lost meanwhile.
    void NoteDelivery(bool bSent, u32 u4Count);

    CIPCClient m_ipcClient;
    // The queue guards nothing outside this process: a critical section, not
    // a kernel mutex, which under Wine would cost a server call per record.
    // What a writer touches under it sits together, so that a call moves as
    // few cache lines between its thread and the worker as it can.
    CRITICAL_SECTION m_csQueue;
    LogNode *m_pHead;  // oldest queued record
    LogNode *m_pTail;  // newest
    u32 m_u4Queued;
    // Spare nodes, so that a call does not allocate in the common case. An
    // array rather than a list through the nodes: taking one then reads this
    // object's lines, which the worker's give-back of a whole batch leaves in
    // a few lines, not a node that the worker wrote last.
    u32 m_u4Spare;
    LogNode *m_apSpare[LOG_SPARE_NODES];
    LogClockBase m_blkClock;
    HANDLE m_hStop;
    HANDLE m_hStopped;
    HANDLE m_hWorker;
    volatile LONG m_u4Mode;
    LogLossCounts m_blkLoss;     // guarded by m_csQueue
    LogLossCounts m_blkReported; // the counts the last loss record told
    // The worker's batch, made once: no thread-local or static state, which
    // would draw the threads library into the worker.
    u8 *m_pu1Batch;
    // The clock whose readings may be reused: the precise one, where the
    // system has it (Windows 8 and later, Wine). The coarse one of older
    // systems shows the time of the last timer tick, which a reading a moment
    // later may already have passed, so there every call reads it.
    VOID(WINAPI *m_pfnPreciseTime)(LPFILETIME);
    i64 m_i8CounterFrequency;
};

// "C:\Log\" + base name of the module holding this code + "Log.dat"; false
// when the module's file name has no folder part.
bool LogFilePath(char *pszOut, u32 u4Capacity);
