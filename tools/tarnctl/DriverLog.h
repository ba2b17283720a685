// The driver's log as tarnctl reads it back: the exports return 1 or 0 and
// leave their detailed code in their leave record, so every run has a log
// collector (one already serving, or tarncollector started for the run) and
// reads the records of its own process from the collector's store.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tarn/Types.h"

// How long a leave record may take to reach the store: the driver's worker
// sends a batch within about 270 ms; a collector that is slow to answer costs
// it up to 3 s.
constexpr DWORD DRIVER_LOG_LEAVE_WAIT_MS = 4000;

struct LeaveRecord {
    bool bFound = false;
    bool bHasCode = false;  // "u4Result = %08X" in it
    u32 u4Code = 0;
    bool bHasRet = false;   // VerifyKey's "lRet = %08X"
    u32 u4Ret = 0;
    std::string strMessage;
};

class DriverLog {
public:
    enum class Mode { None, Attached, Started };

    DriverLog() = default;
    ~DriverLog();
    DriverLog(const DriverLog &) = delete;
    DriverLog &operator=(const DriverLog &) = delete;

    // Attaches to the serving collector or starts one storing into
    // StartedStorePath(). Records already in the store are not this run's.
    Mode Start();
    Mode GetMode() const { return m_mode; }
    const std::string &StorePath() const { return m_strStore; }
    // %TEMP%\tarnctl.dat, replaced by the next run that starts a collector.
    static std::string StartedStorePath();

    // The next leave record of the export ("Vorel <Export> leave") of this
    // process after the last one taken, waiting up to dwWaitMs for it.
    LeaveRecord AwaitLeave(const char *pszExport, DWORD dwWaitMs = DRIVER_LOG_LEAVE_WAIT_MS);
    // Waits until the store holds this process's record whose message begins
    // with pszPrefix (the last one it logged); true when it arrived.
    bool AwaitRecord(const char *pszPrefix, DWORD dwWaitMs = DRIVER_LOG_LEAVE_WAIT_MS);
    // Stops the collector this run started (an attached one keeps serving).
    void Stop();

    // This process's records read so far, as text lines of the collector's
    // show, and the index from which a part of the run begins.
    const std::vector<std::string> &Lines() const { return m_vecLines; }

private:
    void ReadNew();

    Mode m_mode = Mode::None;
    std::string m_strStore;
    u64 m_u8Offset = 0;
    std::vector<std::string> m_vecMessages; // this process's messages, in store order
    std::vector<std::string> m_vecLines;
    std::size_t m_uCursor = 0;              // messages before it are taken
    HANDLE m_hStop = nullptr;
    PROCESS_INFORMATION m_pi = {};
};
