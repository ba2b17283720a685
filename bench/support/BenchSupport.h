// What every benchmark program shares: the clock, medians and 99th
// percentiles, a log collector of its own as a child process, the collector's
// store read back, and the targets with the misses bench/README.md accepts.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "logging/LogRecord.h"
#include "tarn/Types.h"

namespace bench {

i64 Now();
double TicksPerUs();

struct Stats {
    double dMedianUs = 0;
    double dP99Us = 0;
    double dMaxUs = 0;
    std::size_t uCount = 0;
};
// Of performance-counter tick counts.
Stats Summarise(std::vector<i64> vecTicks);

// Folder of the running program, with a trailing backslash.
std::string ProgramFolder();
// %TEMP% with a trailing backslash.
std::string TempFolder();

// tarncollector serve as a child of this program, storing into a file in
// %TEMP% named after the session and this process. A null session is the
// driver's own log session.
class ChildCollector {
public:
    ChildCollector() = default;
    ~ChildCollector();
    ChildCollector(const ChildCollector &) = delete;
    ChildCollector &operator=(const ChildCollector &) = delete;

    // False (with the reason on stderr) when it did not report ready in 20 s.
    // Without pszOptions it has no intake bound: the benchmarks measure what
    // the collector takes, not what it refuses.
    bool Start(const char *pszSession, const char *pszTag, const char *pszOptions = nullptr);
    // Stops it and reads its count line; false when it did not stop in 10 s.
    // The store is deleted then, unless kept (DeleteStore deletes it later).
    bool Stop();
    void KeepStore(bool bKeep) { m_bKeepStore = bKeep; }
    void DeleteStore() const;
    const std::string &StorePath() const { return m_strStore; }
    // From the count line after Stop.
    u64 StoredRecords() const { return m_u8Records; }
    u64 StoredBatches() const { return m_u8Batches; }
    u64 Refused() const { return m_u8Refused; }
    u64 OverBoundRecords() const { return m_u8OverBoundRecords; }

    // Records in the store now.
    u64 RecordCount() const;
    // Waits until the store has not grown for u4QuietMs (at most u4MaxMs); the count then.
    u64 WaitSettled(u32 u4QuietMs, u32 u4MaxMs) const;
    // Records from index u8First to the end.
    std::vector<BlkLogRecord> ReadFrom(u64 u8First) const;

private:
    std::string m_strStore;
    std::string m_strStats;
    HANDLE m_hStop = nullptr;
    PROCESS_INFORMATION m_pi = {};
    u64 m_u8Records = 0, m_u8Batches = 0, m_u8Refused = 0, m_u8OverBoundRecords = 0;
    bool m_bKeepStore = false;
};

// Runs a program of this folder with the arguments; its process, or a null
// handle. The caller closes it.
HANDLE StartChild(const std::string &strProgram, const std::string &strArgs);

// The targets of one program. A target that is missed counts against the
// exit code unless bench/README.md lists its name among the accepted misses.
class Targets {
public:
    Targets();
    // Prints "target <name>: <what>: met | MISSED | missed (accepted in bench/README.md)".
    void Check(const std::string &strName, const std::string &strWhat, bool bMet);
    int ExitCode() const { return m_bUnaccepted ? 1 : 0; }
    void PrintSummary() const;

private:
    std::vector<std::string> m_vecAccepted;
    bool m_bReadmeRead = false;
    bool m_bUnaccepted = false;
    u32 m_u4Met = 0, m_u4Missed = 0, m_u4Accepted = 0;
};

} // namespace bench
