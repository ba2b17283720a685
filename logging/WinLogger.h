// The process's logger: records are queued by the callers and shipped in
// batches of at most ten by a worker thread, to the log collector (mode 1) or
// to the log file (modes 2 and 3).
#pragma once

#include <windows.h>

#include <deque>

#include "logging/ILogger.h"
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
// Records the queue holds at most (about 10 MB); beyond it the oldest go.
constexpr u32 LOG_QUEUE_MAX_RECORDS = 2000;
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
    LogNode *TakeNode();
    void GiveNode(LogNode *pNode);
    // Moves up to ten of the oldest records off the queue, in queue order.
    u32 TakeBatch(LogNode **ppNodes);
    // Counts a batch the collector did not take, or, once one is taken again,
    // logs what was lost meanwhile.
    void NoteDelivery(bool bSent, u32 u4Count);

    CIPCClient m_ipcClient;
    std::deque<LogNode *> m_queRecords;
    // Spare records, so that a call neither allocates nor copies 5120 bytes
    // in the common case; lock-free, taken outside the queue lock.
    SLIST_HEADER m_slSpare;
    // The queue guards nothing outside this process: a critical section, not
    // a kernel mutex, which under Wine would cost a server call per record.
    CRITICAL_SECTION m_csQueue;
    HANDLE m_hStop;
    HANDLE m_hStopped;
    HANDLE m_hWorker;
    volatile LONG m_u4Mode;
    LogLossCounts m_blkLoss;     // guarded by m_csQueue
    LogLossCounts m_blkReported; // the counts the last loss record told
    // The worker's batch, made once: no thread-local or static state, which
    // would draw the threads library into the worker.
    u8 *m_pu1Batch;
};

// "C:\Log\" + base name of the module holding this code + "Log.dat"; false
// when the module's file name has no folder part.
bool LogFilePath(char *pszOut, u32 u4Capacity);
