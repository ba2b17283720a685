// The collector's serve loop: claims the session, serves its requests, stores
// good batches and signals its liveness from the loop itself, so that a loop
// that is stuck stops signalling and clients give up on it.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "collector/IntakeBound.h"
#include "collector/LogStore.h"
#include "tarn/Types.h"

// Results of ServeSession, used as the program's exit codes.
constexpr u32 SERVE_OK     = 0;
constexpr u32 SERVE_FAILED = 1; // the session could not be served (reported)
constexpr u32 SERVE_TAKEN  = 3; // another server serves the session (reported)

// The liveness signal's period: clients reset the event and wait for the next
// signal on every request, so it bounds each request's latency.
constexpr u32 LIVENESS_PERIOD_MS = 1;
// Gaps longer than this count as late in the statistics.
constexpr u32 LIVENESS_LATE_US = 2000;
// How long the loop waits for a client to let go of the block's mutex.
constexpr u32 BLOCK_LOCK_WAIT_MS = 50;
// How long a starting collector watches the liveness event for a server that
// is not a collector (it holds no claim).
constexpr u32 OTHER_SERVER_PROBE_MS = 50;

// A clock in milliseconds that never goes back, for the intake bound.
typedef std::function<u64()> IntakeClockFn;
u64 IntakeClockNow();

struct ServeConfig {
    std::string m_strSession;
    std::string m_strStore;       // full path, for the claim record
    HANDLE m_hStop = nullptr;     // either set ends serving (optional)
    HANDLE m_hQuit = nullptr;
    HANDLE m_hReady = nullptr;    // set once the session is served (optional)
    u32 m_u4DurationMs = 0;       // 0 = until stopped
    // Non-zero: the process that started this collector for its run. The
    // collector then serves while that process, or a tool that joined since,
    // still runs, and ends by itself after the last (collector/CollectorUsers.h).
    u32 m_u4OwnerPid = 0;
    bool m_bAnswer = true;        // false: takes requests and never answers (tests of a hung server)
    IntakeLimits m_blkIntake;     // records per second taken in, and when a generation may go
    IntakeClockFn m_pfnClock;     // empty: IntakeClockNow
};

struct ServeStats {
    u64 m_u8Batches = 0;          // stored
    u64 m_u8Records = 0;          // stored
    u64 m_u8Refused = 0;          // malformed, or not readable
    u64 m_u8Unstored = 0;         // good batches the store could not take
    u64 m_u8UnstoredRecords = 0;
    u64 m_u8OverBound = 0;        // good batches refused beyond the intake bound
    u64 m_u8OverBoundRecords = 0;
    u64 m_u8StoreFull = 0;        // good batches refused: the store full and no generation may go now
    u64 m_u8StoreFullRecords = 0;
    u64 m_u8Signals = 0;
    u64 m_u8LateSignals = 0;      // gaps longer than LIVENESS_LATE_US
    u64 m_u8MaxGapUs = 0;         // longest measured gap between two signals
    bool m_bHighResolutionTimer = false;
};

// Claims the session, opens the store when it is not open yet (only once
// nothing else serves the session, so that a refused collector creates no
// store), then serves until a stop handle is set or the duration has passed.
// *pStats is filled on every path.
u32 ServeSession(const ServeConfig &blkConfig, CLogStore &store, ServeStats *pStats,
                 const CollectorReportFn &pfnReport = ReportToStandardError);

// "batches=.. records=.. refused=.. unstored=.. ..." on one line.
std::string FormatServeStats(const ServeStats &blkStats, const LogStoreStats &blkStore);
