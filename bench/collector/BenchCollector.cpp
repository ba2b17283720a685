// bench_collector: what the collector's store costs and what its intake bound
// does under a flood, each against a baseline measured in the same run.
//  - flush: a batch of ten records appended to the store and flushed to the
//    disk, against the same append without the flush; and a client's whole
//    request (the logger's send of one batch) to a collector that flushes
//    every batch, against one started with --no-sync.
//  - flood: one client sending batches as fast as it can, its records all of
//    one process id and then of many claimed ids, into a collector with the
//    default intake bound, against the same flood into a collector without a
//    bound; with the time such a flood takes to fill one generation.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "collector/IntakeBound.h"
#include "collector/LogStore.h"
#include "messaging/IPCClient.h"
#include "messaging/OxCommunication.h"

namespace {

constexpr u32 kRecordsPerBatch = LOG_BATCH_MAX_RECORDS;
constexpr u64 kGenerationBytes = 64ull * 1024 * 1024; // the default --max-bytes

// A batch of ten records as a logger sends it; each record of process id
// u4FirstPid + i * u4PidStep.
std::vector<u8> MakeBatch(u32 u4FirstPid, u32 u4PidStep)
{
    std::vector<u8> vec(LOG_BATCH_SIZE, 0);
    const u32 u4Count = kRecordsPerBatch;
    std::memcpy(vec.data(), &u4Count, sizeof(u4Count));
    for (u32 i = 0; i < kRecordsPerBatch; ++i) {
        BlkLogRecord blk;
        std::memset(&blk, 0, sizeof(blk));
        blk.m_u4Level = 1;
        std::strcpy(blk.m_szSource, ".\\TarnVorel");
        blk.m_u4ProcessId = u4FirstPid + i * u4PidStep;
        blk.m_u4ThreadId = 1;
        blk.m_u4Line = 100 + i;
        std::snprintf(blk.m_szMessage, sizeof(blk.m_szMessage), "Vorel ClearKey enter pszKeyId = %s iUsbPort = %08X",
                      "A1B2C3D4E5F60718021", i);
        std::memcpy(vec.data() + LOG_BATCH_RECORDS_OFFSET + i * LOG_RECORD_SIZE, &blk, sizeof(blk));
    }
    return vec;
}

void PrintRow(const char *pszCase, const bench::Stats &blk, double dBase)
{
    std::printf("%-46s %6zu %10.1f %10.1f %10.1f %8.2f\n", pszCase, blk.uCount, blk.dMedianUs, blk.dP99Us,
                blk.dMaxUs, dBase > 0 ? blk.dMedianUs / dBase : 0.0);
}

// Appends to two stores in turn, one flushing every batch, which goes first
// alternating, so that both see the same disk and the same load.
void MeasureStoreFlush(u32 u4Batches, bench::Stats *pblkPlain, bench::Stats *pblkFlushed)
{
    const std::string strPlain = bench::TempFolder() + "TarnBenchStorePlain_" + std::to_string(GetCurrentProcessId());
    const std::string strFlushed =
        bench::TempFolder() + "TarnBenchStoreFlushed_" + std::to_string(GetCurrentProcessId());
    std::vector<i64> vecPlain, vecFlushed;
    {
        CLogStore plain(strPlain, 0, false);
        CLogStore flushed(strFlushed, 0, true);
        if (!plain.Open() || !flushed.Open()) {
            std::fprintf(stderr, "bench_collector: the stores in %%TEMP%% cannot be opened\n");
            return;
        }
        const std::vector<u8> vecBatch = MakeBatch(4242, 0);
        const u8 *pu1Records = vecBatch.data() + LOG_BATCH_RECORDS_OFFSET;
        for (u32 i = 0; i < u4Batches; ++i) {
            for (int iPass = 0; iPass < 2; ++iPass) {
                const bool bFlushed = (iPass == 0) == ((i & 1) == 0);
                const i64 i8Before = bench::Now();
                (bFlushed ? flushed : plain).Append(pu1Records, kRecordsPerBatch);
                (bFlushed ? vecFlushed : vecPlain).push_back(bench::Now() - i8Before);
            }
        }
    }
    DeleteFileA(strPlain.c_str());
    DeleteFileA(strFlushed.c_str());
    *pblkPlain = bench::Summarise(vecPlain);
    *pblkFlushed = bench::Summarise(vecFlushed);
}

class CRawSender {
public:
    explicit CRawSender(const std::string &strSession)
    {
        OxFillSessionParams(m_au1Params, strSession.c_str(), IPC_PAYLOAD_CAPACITY);
        m_bConnected = m_comm.Connect(m_au1Params, 2000, &m_hSession) == 0;
    }
    ~CRawSender()
    {
        if (m_bConnected) {
            m_comm.Disconnect(m_hSession);
        }
    }
    CRawSender(const CRawSender &) = delete;
    CRawSender &operator=(const CRawSender &) = delete;
    bool Connected() const { return m_bConnected; }
    bool Send(const std::vector<u8> &vecBatch)
    {
        return m_comm.Request(m_hSession, vecBatch.data(), LOG_BATCH_SIZE, nullptr, 0) == 0;
    }

private:
    COxShmCommunication m_comm;
    u8 m_au1Params[OX_PARAMS_SIZE];
    OxSession m_hSession = nullptr;
    bool m_bConnected = false;
};

// One request at a time to each of two collectors in turn, paced as a
// logger's worker sends (one batch per wake, about every 20 ms, here 5 ms).
void MeasureRequestFlush(u32 u4Requests, bench::Stats *pblkPlain, bench::Stats *pblkFlushed)
{
    const std::string strPid = std::to_string(GetCurrentProcessId());
    const std::string strPlainSession = "TarnBenchPlain_" + strPid;
    const std::string strFlushedSession = "TarnBenchFlushed_" + strPid;
    bench::ChildCollector plain, flushed;
    if (!plain.Start(strPlainSession.c_str(), "plain", "--no-sync") ||
        !flushed.Start(strFlushedSession.c_str(), "flushed", "")) {
        return;
    }
    CRawSender toPlain(strPlainSession), toFlushed(strFlushedSession);
    if (!toPlain.Connected() || !toFlushed.Connected()) {
        std::fprintf(stderr, "bench_collector: cannot connect to the collectors\n");
        return;
    }
    const std::vector<u8> vecBatch = MakeBatch(4243, 0);
    std::vector<i64> vecPlain, vecFlushed;
    for (u32 i = 0; i < u4Requests; ++i) {
        for (int iPass = 0; iPass < 2; ++iPass) {
            const bool bFlushed = (iPass == 0) == ((i & 1) == 0);
            const i64 i8Before = bench::Now();
            const bool bSent = (bFlushed ? toFlushed : toPlain).Send(vecBatch);
            if (bSent) {
                (bFlushed ? vecFlushed : vecPlain).push_back(bench::Now() - i8Before);
            }
            Sleep(5);
        }
    }
    *pblkPlain = bench::Summarise(vecPlain);
    *pblkFlushed = bench::Summarise(vecFlushed);
}

struct FloodRun {
    u64 u8Sent = 0;       // records
    u64 u8Stored = 0;     // records, the collector's own count record not among them
    u64 u8OverBound = 0;  // records
    double dSeconds = 0;
    bool bCountRecord = false; // the store's last record is the collector's count
};

// One client as fast as it can for u4Ms; u4PidStep 0: every record of one
// process id, else each record of another id, none repeated within the run.
FloodRun Flood(const char *pszTag, const char *pszOptions, u32 u4PidStep, DWORD u4Ms)
{
    FloodRun run;
    const std::string strSession = std::string("TarnBenchFlood_") + pszTag + "_" +
                                   std::to_string(GetCurrentProcessId());
    bench::ChildCollector collector;
    if (!collector.Start(strSession.c_str(), pszTag, pszOptions)) {
        return run;
    }
    {
        CRawSender sender(strSession);
        if (!sender.Connected()) {
            std::fprintf(stderr, "bench_collector: cannot connect to the collector (%s)\n", pszTag);
            return run;
        }
        u32 u4Pid = 100000;
        const i64 i8Start = bench::Now();
        const i64 i8End = i8Start + static_cast<i64>(u4Ms * 1000.0 * bench::TicksPerUs());
        while (bench::Now() < i8End) {
            if (sender.Send(MakeBatch(u4Pid, u4PidStep))) {
                run.u8Sent += kRecordsPerBatch;
            }
            u4Pid += u4PidStep * kRecordsPerBatch;
        }
        run.dSeconds = (bench::Now() - i8Start) / bench::TicksPerUs() / 1e6;
    }
    // Stopping stores the flood's count.
    const u64 u8Before = collector.RecordCount();
    collector.KeepStore(true);
    collector.Stop();
    run.u8Stored = collector.StoredRecords();
    run.u8OverBound = collector.OverBoundRecords();
    const std::vector<BlkLogRecord> vecLast = collector.ReadFrom(u8Before > 0 ? u8Before : 0);
    run.bCountRecord = !vecLast.empty() && std::strcmp(vecLast.back().m_szSource, COLLECTOR_RECORD_SOURCE) == 0;
    collector.DeleteStore();
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    // --quick: short runs, to show that the program still works.
    const bool bQuick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    bench::Targets targets;

    std::printf("bench_collector: the store's flush per batch, and the intake bound under a flood\n");
    std::printf("%-46s %6s %10s %10s %10s %8s\n", "case", "calls", "median us", "p99 us", "max us", "x med");
    bench::Stats blkPlain, blkFlushed;
    MeasureStoreFlush(bQuick ? 50 : 500, &blkPlain, &blkFlushed);
    PrintRow("store: append of a batch (baseline)", blkPlain, blkPlain.dMedianUs);
    PrintRow("store: append of a batch, flushed", blkFlushed, blkPlain.dMedianUs);
    bench::Stats blkReqPlain, blkReqFlushed;
    MeasureRequestFlush(bQuick ? 50 : 500, &blkReqPlain, &blkReqFlushed);
    PrintRow("request: a batch to a collector, --no-sync", blkReqPlain, blkReqPlain.dMedianUs);
    PrintRow("request: a batch to a collector that flushes", blkReqFlushed, blkReqPlain.dMedianUs);
    const double dRequestRatio = blkReqPlain.dMedianUs > 0 ? blkReqFlushed.dMedianUs / blkReqPlain.dMedianUs : 0;
    char szWhat[160];
    std::snprintf(szWhat, sizeof(szWhat), "request median with the flush %.2f x without <= 2 x", dRequestRatio);
    targets.Check("collector.flush.request", szWhat, blkReqFlushed.uCount != 0 && dRequestRatio <= 2.0);

    const DWORD u4FloodMs = bQuick ? 500 : 5000;
    std::printf("\nflood: one client sending batches of ten records as fast as it can for %lu ms\n", u4FloodMs);
    std::printf("%-40s %10s %10s %12s %12s %12s %14s\n", "case", "sent", "stored", "over bound", "stored rec/s",
                "x unbounded", "64 MiB gen in");
    const FloodRun runFree = Flood("free", "--max-rate 0 --max-rate-per-pid 0", 0, u4FloodMs);
    const double dFreeRate = runFree.dSeconds > 0 ? runFree.u8Stored / runFree.dSeconds : 0;
    const auto PrintFlood = [&](const char *pszCase, const FloodRun &run) {
        const double dRate = run.dSeconds > 0 ? run.u8Stored / run.dSeconds : 0;
        const double dGenSeconds = dRate > 0 ? kGenerationBytes / LOG_RECORD_SIZE / dRate : 0;
        std::printf("%-40s %10llu %10llu %12llu %12.0f %12.2f %12.1f s\n", pszCase,
                    static_cast<unsigned long long>(run.u8Sent), static_cast<unsigned long long>(run.u8Stored),
                    static_cast<unsigned long long>(run.u8OverBound), dRate, dFreeRate > 0 ? dRate / dFreeRate : 0,
                    dGenSeconds);
    };
    PrintFlood("no bound (baseline)", runFree);
    const FloodRun runOne = Flood("one", "", 0, u4FloodMs);
    PrintFlood("default bound, one process id", runOne);
    const FloodRun runMany = Flood("many", "", 1, u4FloodMs);
    PrintFlood("default bound, a new process id a record", runMany);
    // The bucket lets one second's worth through at once, then the rate. A
    // flood that did not outrun the bound (a slow machine) has no count.
    const auto Bounded = [](const FloodRun &run, u32 u4Rate) {
        return run.u8Sent != 0 && run.u8Stored <= static_cast<u64>(u4Rate * (run.dSeconds + 1.0)) + kRecordsPerBatch &&
               run.u8Stored + run.u8OverBound == run.u8Sent && run.bCountRecord == (run.u8OverBound != 0);
    };
    std::snprintf(szWhat, sizeof(szWhat), "stored <= %u records/s per process id (+ 1 s), the rest counted in the store",
                  INTAKE_DEFAULT_PER_PROCESS);
    targets.Check("collector.flood.oneprocess", szWhat, Bounded(runOne, INTAKE_DEFAULT_PER_PROCESS));
    std::snprintf(szWhat, sizeof(szWhat), "stored <= %u records/s in all (+ 1 s), the rest counted in the store",
                  INTAKE_DEFAULT_TOTAL);
    targets.Check("collector.flood.manyprocesses", szWhat, Bounded(runMany, INTAKE_DEFAULT_TOTAL));
    targets.Check("collector.flood.baseline", "without a bound every record sent is stored",
                  runFree.u8Sent != 0 && runFree.u8Stored == runFree.u8Sent);
    std::printf("at the bound in all (%u records/s, %.1f MB/s) a flood fills one %llu MiB generation in %.1f s; "
                "the store then discards no generation while the bound refused within %u s, nor two within %u s\n",
                INTAKE_DEFAULT_TOTAL, INTAKE_DEFAULT_TOTAL * LOG_RECORD_SIZE / 1e6,
                static_cast<unsigned long long>(kGenerationBytes >> 20),
                static_cast<double>(kGenerationBytes) / LOG_RECORD_SIZE / INTAKE_DEFAULT_TOTAL,
                INTAKE_DEFAULT_FLOOD_HOLD_S, INTAKE_DEFAULT_MIN_DISCARD_INTERVAL_S);
    targets.PrintSummary();
    return targets.ExitCode();
}
