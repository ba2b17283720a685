// bench_logging: the cost of WriteLog on the caller's thread with a collector
// connected, against formatting the same message and filling one record in the
// same run; a record's delivery latency to the collector; and the collector's
// intake with 1, 4 and 16 client processes logging at once (this program again,
// as children: bench_logging --child SESSION RECORDS_PER_SECOND MS). Prints
// absolute figures beside the ratios.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "logging/WinLogger.h"
#include "logging/WriteLog.h"
#include "messaging/IPCClient.h"

namespace {

constexpr DWORD kRunMs = 8000;
DWORD g_u4RunMs = kRunMs;
constexpr u32 kRatePerSecond = 400; // below the worker's 500 a second, as the driver logs
constexpr const char *kFormat = "Vorel ClearKey enter pszKeyId = %s iUsbPort = %08X";
constexpr const char *kKeyId = "A1B2C3D4E5F60718021";

double g_dTicksPerUs = 1.0;

i64 Now()
{
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return li.QuadPart;
}

// The clock of the calls' own times: the processor's time-stamp counter. The
// performance counter ticks at 10 MHz under Wine, a sixth of a baseline call,
// so each tick moved a median ratio by about 0.17; the time-stamp counter
// (constant-rate on the processors this runs on) resolves nanoseconds.
// Calibrated against the performance counter at the start; the performance
// counter is used where the calibration fails.
double g_dCallTicksPerUs = 0;

i64 CallClock()
{
    if (g_dCallTicksPerUs == 0) {
        return Now();
    }
    asm volatile("lfence" : : : "memory"); // not before the work before it has ended
    return static_cast<i64>(__builtin_ia32_rdtsc());
}

void CalibrateCallClock()
{
    const i64 i8Qpc0 = Now();
    const i64 i8Tsc0 = static_cast<i64>(__builtin_ia32_rdtsc());
    Sleep(200);
    const i64 i8Qpc1 = Now();
    const i64 i8Tsc1 = static_cast<i64>(__builtin_ia32_rdtsc());
    const double dUs = (i8Qpc1 - i8Qpc0) / g_dTicksPerUs;
    const double dPerUs = dUs > 0 ? (i8Tsc1 - i8Tsc0) / dUs : 0;
    // A counter slower than 100 MHz resolves no better than the performance counter.
    g_dCallTicksPerUs = dPerUs >= 100 ? dPerUs : 0;
}

double CallTicksPerUs()
{
    return g_dCallTicksPerUs != 0 ? g_dCallTicksPerUs : g_dTicksPerUs;
}

// What a caller would do without a logger: format the text and fill a record.
__attribute__((noinline)) void BaselineFormat(BlkLogRecord *pRecord, const char *pszFormat, ...)
{
    char szText[4097];
    std::memset(szText, 0, sizeof(szText));
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szText, sizeof(szText), pszFormat, args);
    va_end(args);
    std::memset(pRecord, 0, sizeof(*pRecord));
    pRecord->m_u4Level = 1;
    std::strcpy(pRecord->m_szSource, ".\\TarnVorel");
    pRecord->m_u4Line = 42;
    std::snprintf(pRecord->m_szMessage, sizeof(pRecord->m_szMessage), "%s", szText);
}

// The steps of a WriteLog call, each alone (noinline, so that each is timed
// as called and none is folded into the loop).
__attribute__((noinline)) void StepZeroBuffer(char *pszBuffer)
{
    std::memset(pszBuffer, 0, 4097);
    asm volatile("" : : "r"(pszBuffer) : "memory");
}

__attribute__((noinline)) void StepFormat(char *pszBuffer, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(pszBuffer, 4097, pszFormat, args);
    va_end(args);
    asm volatile("" : : "r"(pszBuffer) : "memory");
}

struct Stats {
    double dMedianUs, dP99Us, dMaxUs;
    std::size_t uCount;
};

Stats Summarise(std::vector<i64> vec, double dTicksPerUs = g_dTicksPerUs)
{
    Stats s{0, 0, 0, vec.size()};
    if (vec.empty()) {
        return s;
    }
    std::sort(vec.begin(), vec.end());
    s.dMedianUs = vec[vec.size() / 2] / dTicksPerUs;
    s.dP99Us = vec[std::min(vec.size() - 1, vec.size() * 99 / 100)] / dTicksPerUs;
    s.dMaxUs = vec.back() / dTicksPerUs;
    return s;
}

// Each thread logs its share of the rate in small bursts every 10 ms; each
// log call is paired with a baseline call in the same burst, so that both see
// the same machine (caches, other load, frequency).
void Measure(u32 u4Threads, std::atomic<u64> *pu8Written, std::vector<i64> *pvecBase, std::vector<i64> *pvecLog)
{
    std::vector<std::vector<i64>> vecBase(u4Threads);
    std::vector<std::vector<i64>> vecLog(u4Threads);
    std::vector<std::thread> vecThreads;
    // Bursts every 10 ms, or fewer and further apart when the threads are
    // many, so that all of them together keep to the rate.
    const u32 u4PerTickPerThread = std::max<u32>(1, kRatePerSecond / 100 / u4Threads);
    const DWORD u4IntervalMs = u4PerTickPerThread * u4Threads * 1000 / kRatePerSecond;
    for (u32 t = 0; t < u4Threads; ++t) {
        vecThreads.emplace_back([&, t] {
            BlkLogRecord blk;
            const DWORD u4Start = GetTickCount();
            u32 u4Seq = 0;
            while (GetTickCount() - u4Start < g_u4RunMs) {
                for (u32 i = 0; i < u4PerTickPerThread; ++i) {
                    // Alternate which goes first, so neither always finds the caches warm.
                    for (int iPass = 0; iPass < 2; ++iPass) {
                        const bool bLog = (iPass == 0) == ((u4Seq & 1) == 0);
                        const i64 i8Before = CallClock();
                        if (bLog) {
                            WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, 42, kFormat, kKeyId, u4Seq);
                        } else {
                            BaselineFormat(&blk, kFormat, kKeyId, u4Seq);
                        }
                        const i64 i8Took = CallClock() - i8Before;
                        (bLog ? vecLog[t] : vecBase[t]).push_back(i8Took);
                    }
                    ++u4Seq;
                }
                *pu8Written += u4PerTickPerThread;
                Sleep(u4IntervalMs);
            }
        });
    }
    for (auto &thr : vecThreads) {
        thr.join();
    }
    for (u32 t = 0; t < u4Threads; ++t) {
        pvecBase->insert(pvecBase->end(), vecBase[t].begin(), vecBase[t].end());
        pvecLog->insert(pvecLog->end(), vecLog[t].begin(), vecLog[t].end());
    }
}

// Where a WriteLog call's time goes: each of its steps alone, and the whole
// call, each in place of WriteLog in the pattern of the 1-thread run above
// (bursts of four every 10 ms, each call paired with a baseline call, which
// goes first alternating), so that every step finds the caches and the
// processor as a driver's call does and is set against a baseline of the same
// moments. A step alone within a warm loop would hide what a call after a
// pause pays.
void Profile(std::atomic<u64> *pu8Written)
{
    // Windows 8's entry, which the logger uses where it is there (Wine has it).
    static VOID(WINAPI * s_pfnPreciseTime)(LPFILETIME) = reinterpret_cast<VOID(WINAPI *)(LPFILETIME)>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    if (s_pfnPreciseTime == nullptr) {
        std::printf("\nprofile: no GetSystemTimePreciseAsFileTime here, left out\n");
        return;
    }
    static CRITICAL_SECTION s_cs;
    InitializeCriticalSection(&s_cs);
    // The text WriteLog hands to the logger, formatted once.
    static char s_szText[128];
    std::snprintf(s_szText, sizeof(s_szText), kFormat, kKeyId, 7u);
    struct Step {
        const char *pszName;
        void (*pfn)(u32 u4Seq);
        bool bLogs;
    };
    static const Step s_aSteps[] = {
        {"nothing (the clock readings)", [](u32) {}, false},
        {"QueryPerformanceCounter",
         [](u32) {
             LARGE_INTEGER li;
             QueryPerformanceCounter(&li);
         },
         false},
        {"GetSystemTimePreciseAsFileTime",
         [](u32) {
             FILETIME ft;
             s_pfnPreciseTime(&ft);
         },
         false},
        {"GetCurrentProcessId + ThreadId",
         [](u32) {
             volatile DWORD u4Ids = GetCurrentProcessId() ^ GetCurrentThreadId();
             (void)u4Ids;
         },
         false},
        {"critical section enter + leave",
         [](u32) {
             EnterCriticalSection(&s_cs);
             LeaveCriticalSection(&s_cs);
         },
         false},
        {"zero a 4097-byte stack buffer",
         [](u32) {
             char szBuffer[4097];
             StepZeroBuffer(szBuffer);
         },
         false},
        {"format the message (vsnprintf)",
         [](u32 u4Seq) {
             char szBuffer[4097];
             StepFormat(szBuffer, kFormat, kKeyId, u4Seq);
         },
         false},
        {"logger Write of the finished text",
         [](u32) { GetProcessLogger()->Write(LOG_TRACE, LOG_SRC_TARNVOREL, 42, "%s", s_szText); }, true},
        {"WriteLog (the whole call)",
         [](u32 u4Seq) { WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, 42, kFormat, kKeyId, u4Seq); }, true},
    };
    constexpr u32 kPerBurst = 4;
    const DWORD u4StepMs = std::max<DWORD>(200, g_u4RunMs / 4);
    std::printf("\nprofile of a WriteLog call: each step in place of WriteLog, %u a burst every 10 ms against\n"
                "the baseline in the same bursts, %lu ms each:\n",
                kPerBurst, u4StepMs);
    std::printf("%-34s %8s %10s %10s %12s %8s\n", "step", "calls", "median us", "p99 us", "baseline us",
                "x base");
    BlkLogRecord blk;
    for (const Step &step : s_aSteps) {
        std::vector<i64> vecStep;
        std::vector<i64> vecBase;
        const DWORD u4Start = GetTickCount();
        u32 u4Seq = 0;
        while (GetTickCount() - u4Start < u4StepMs) {
            for (u32 i = 0; i < kPerBurst; ++i) {
                for (int iPass = 0; iPass < 2; ++iPass) {
                    const bool bStep = (iPass == 0) == ((u4Seq & 1) == 0);
                    const i64 i8Before = CallClock();
                    if (bStep) {
                        step.pfn(u4Seq);
                    } else {
                        BaselineFormat(&blk, kFormat, kKeyId, u4Seq);
                    }
                    (bStep ? vecStep : vecBase).push_back(CallClock() - i8Before);
                }
                ++u4Seq;
            }
            if (step.bLogs) {
                *pu8Written += kPerBurst;
            }
            Sleep(10);
        }
        const Stats blkStep = Summarise(vecStep, CallTicksPerUs());
        const Stats blkBase = Summarise(vecBase, CallTicksPerUs());
        std::printf("%-34s %8zu %10.2f %10.2f %12.2f %8.2f\n", step.pszName, blkStep.uCount, blkStep.dMedianUs,
                    blkStep.dP99Us, blkBase.dMedianUs, blkStep.dMedianUs / blkBase.dMedianUs);
        std::fflush(stdout);
    }
    DeleteCriticalSection(&s_cs);
}

u64 StoreRecords(const std::string &strStore)
{
    WIN32_FILE_ATTRIBUTE_DATA fad;
    if (!GetFileAttributesExA(strStore.c_str(), GetFileExInfoStandard, &fad)) {
        return 0;
    }
    return ((static_cast<u64>(fad.nFileSizeHigh) << 32) | fad.nFileSizeLow) / LOG_RECORD_SIZE;
}

std::string Folder()
{
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string str = szPath;
    return str.substr(0, str.find_last_of('\\') + 1);
}


// A client process of the intake runs: logs its rate in bursts every 10 ms
// for the time given, then waits for its queue to drain (at most 20 s).
// Exits with the number of records the collector did not take.
int ChildMain(const char *pszSession, u32 u4Rate, DWORD u4Ms)
{
    const u32 u4Mode = LOG_SINK_COLLECTOR;
    CWinLogger *pLogger = new CWinLogger(&u4Mode, pszSession);
    InstallProcessLogger(pLogger);
    Sleep(1000); // connected after the first check
    const u32 u4PerTick = std::max<u32>(1, u4Rate / 100);
    const DWORD u4Start = GetTickCount();
    u32 u4Seq = 0;
    u32 u4Ticks = 0;
    while (u4Ticks < u4Ms / 10) {
        for (u32 i = 0; i < u4PerTick; ++i) {
            WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, 42, kFormat, kKeyId, u4Seq++);
        }
        ++u4Ticks;
        // Keeps the rate even when a burst took long.
        const DWORD u4Due = u4Ticks * 10;
        const DWORD u4Now = GetTickCount() - u4Start;
        if (u4Due > u4Now) {
            Sleep(u4Due - u4Now);
        }
    }
    const DWORD u4Wait = GetTickCount();
    while (pLogger->QueuedCount() != 0 && GetTickCount() - u4Wait < 20000) {
        Sleep(20);
    }
    Sleep(LOG_FLUSH_INTERVAL_MS * 2);
    const LogLossCounts loss = pLogger->LossCounts();
    // The parent learns what the collector did not take from the exit code.
    return static_cast<int>(loss.m_u4LostRecords);
}

// One intake run: u4Processes children at u4Rate records a second each for
// u4Ms against a collector of their own; the records it stored a second.
struct IntakeRun {
    u64 u8Written;
    u64 u8Stored;
    u64 u8LostAtCollector; // in batches the collector did not take
    double dSeconds;
};

IntakeRun RunIntake(u32 u4Processes, u32 u4Rate, DWORD u4Ms)
{
    IntakeRun run{0, 0, 0, 0};
    bench::ChildCollector collector;
    char szSession[64];
    std::snprintf(szSession, sizeof(szSession), "TarnBenchIntake_%lu", GetCurrentProcessId());
    if (!collector.Start(szSession, "intake")) {
        return run;
    }
    char szArgs[128];
    std::snprintf(szArgs, sizeof(szArgs), "--child %s %u %lu", szSession, u4Rate, u4Ms);
    std::vector<HANDLE> vecChildren;
    for (u32 i = 0; i < u4Processes; ++i) {
        if (HANDLE h = bench::StartChild("bench_logging.exe", szArgs)) {
            vecChildren.push_back(h);
        }
    }
    // Each child writes exactly this many: whole bursts of its rate.
    run.u8Written = static_cast<u64>(vecChildren.size()) * std::max<u32>(1, u4Rate / 100) * (u4Ms / 10);
    const i64 i8Start = bench::Now();
    for (HANDLE h : vecChildren) {
        DWORD dwLost = 0;
        if (WaitForSingleObject(h, u4Ms + 60000) != WAIT_OBJECT_0 || !GetExitCodeProcess(h, &dwLost)) {
            dwLost = 0xFFFFFFFF;
        }
        run.u8LostAtCollector += dwLost;
        CloseHandle(h);
    }
    // From the first record to the last one stored: the children's wall time
    // less their fixed waits (connecting first, two flush periods last).
    const double dWall = (bench::Now() - i8Start) / bench::TicksPerUs() / 1e6 - 1.0 - 2 * LOG_FLUSH_INTERVAL_MS / 1000.0;
    run.dSeconds = std::max(u4Ms / 1000.0, dWall);
    collector.Stop();
    run.u8Stored = collector.StoredRecords();
    return run;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
        return ChildMain(argv[2], static_cast<u32>(std::atoi(argv[3])), static_cast<DWORD>(std::atoi(argv[4])));
    }
    // --quick: short runs, to show that the program still works.
    const bool bQuick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    // --profile: the profile of a WriteLog call alone, with no targets.
    const bool bProfileOnly = argc > 1 && std::strcmp(argv[1], "--profile") == 0;
    g_u4RunMs = bQuick ? 500 : kRunMs;
    bench::Targets targets;
    LARGE_INTEGER liFreq;
    QueryPerformanceFrequency(&liFreq);
    g_dTicksPerUs = static_cast<double>(liFreq.QuadPart) / 1e6;
    CalibrateCallClock();
    if (g_dCallTicksPerUs != 0) {
        std::printf("calls timed by the time-stamp counter, %.0f ticks/us\n", g_dCallTicksPerUs);
    } else {
        std::printf("calls timed by the performance counter, %.0f ticks/us\n", g_dTicksPerUs);
    }

    char szTemp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szTemp);
    char szSession[64];
    std::snprintf(szSession, sizeof(szSession), "TarnBenchLogging_%lu", GetCurrentProcessId());
    const std::string strStore = std::string(szTemp) + szSession + ".dat";
    const std::string strStats = strStore + ".stats";
    const std::string strStop = std::string("Local\\") + szSession + "_Stop";
    const std::string strReady = std::string("Local\\") + szSession + "_Ready";
    HANDLE hStop = CreateEventA(nullptr, TRUE, FALSE, strStop.c_str());
    HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, strReady.c_str());
    // --no-sync: this program measures the logger, whose flush is a send and
    // the collector's answer; a collector that flushes its store to the disk
    // before it answers adds the disk's time, which bench_collector measures
    // against the same request without it.
    std::string strCmd = "\"" + Folder() + "tarncollector.exe\" serve --no-sync --session " + szSession +
                         " --store \"" + strStore + "\" --stats \"" + strStats + "\" --stop-event " + strStop +
                         " --ready-event " + strReady;
    std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
    vecCmd.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) ||
        WaitForSingleObject(hReady, 20000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "bench_logging: the collector did not start\n");
        return 1;
    }

    const u32 u4Mode = LOG_SINK_COLLECTOR;
    CWinLogger *pLogger = new CWinLogger(&u4Mode, szSession);
    InstallProcessLogger(pLogger);
    Sleep(300); // connected after the first check

    std::atomic<u64> u8Written{0};
    if (bProfileOnly) {
        Profile(&u8Written);
        SetEvent(hStop);
        WaitForSingleObject(pi.hProcess, 10000);
        DeleteFileA(strStore.c_str());
        DeleteFileA(strStats.c_str());
        return 0;
    }
    std::printf("bench_logging: %u records/s in bursts every 10 ms, %lu ms per run, collector connected\n",
                kRatePerSecond, kRunMs);
    std::printf("%-34s %8s %10s %10s %10s %8s %8s\n", "case", "calls", "median us", "p99 us", "max us", "x med",
                "x p99");
    for (u32 u4Threads : {1u, 4u, 8u}) {
        std::vector<i64> vecBase;
        std::vector<i64> vecLog;
        Measure(u4Threads, &u8Written, &vecBase, &vecLog);
        Stats blkBase = Summarise(vecBase, CallTicksPerUs());
        Stats blkLog = Summarise(vecLog, CallTicksPerUs());
        char szBase[64];
        char szLog[64];
        std::snprintf(szBase, sizeof(szBase), "baseline format+record, %u thr", u4Threads);
        std::snprintf(szLog, sizeof(szLog), "WriteLog, %u thread%s", u4Threads, u4Threads > 1 ? "s" : "");
        std::printf("%-34s %8zu %10.2f %10.2f %10.1f %8s %8s\n", szBase, blkBase.uCount, blkBase.dMedianUs,
                    blkBase.dP99Us, blkBase.dMaxUs, "1.00", "1.00");
        std::printf("%-34s %8zu %10.2f %10.2f %10.1f %8.2f %8.2f\n", szLog, blkLog.uCount, blkLog.dMedianUs,
                    blkLog.dP99Us, blkLog.dMaxUs, blkLog.dMedianUs / blkBase.dMedianUs,
                    blkLog.dP99Us / blkBase.dP99Us);
        std::printf("  longest wait of a caller %.2f ms\n", blkLog.dMaxUs / 1000.0);
        const double dBound = u4Threads == 1 ? 2.0 : 4.0;
        char szName[64], szWhat[96];
        std::snprintf(szName, sizeof(szName), "logging.writelog.%uthreads", u4Threads);
        std::snprintf(szWhat, sizeof(szWhat), "median %.2f x baseline <= %.0f x", blkLog.dMedianUs / blkBase.dMedianUs,
                      dBound);
        targets.Check(szName, szWhat, blkLog.dMedianUs / blkBase.dMedianUs <= dBound);
    }

    Profile(&u8Written);

    // Delivery latency: from a WriteLog call until the collector has stored
    // its record. One record at a time, at uneven gaps so that the samples do
    // not lock onto the logger's flush period.
    {
        std::vector<i64> vecLatency;
        const u32 u4Samples = bQuick ? 5 : 100;
        for (u32 i = 0; i < u4Samples; ++i) {
            const u64 u8Before = StoreRecords(strStore);
            const i64 i8Start = Now();
            WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, 42, kFormat, kKeyId, i);
            u8Written += 1;
            bool bSeen = false;
            while (Now() - i8Start < static_cast<i64>(5e6 * g_dTicksPerUs)) {
                if (StoreRecords(strStore) > u8Before) {
                    bSeen = true;
                    break;
                }
                Sleep(0);
            }
            if (bSeen) {
                vecLatency.push_back(Now() - i8Start);
            }
            Sleep(5 + (i * 37) % 61);
        }
        Stats blkLat = Summarise(vecLatency);
        std::printf("%-34s %8zu %10.1f %10.1f %10.1f   (of %u records)\n", "delivery to the collector's store",
                    blkLat.uCount, blkLat.dMedianUs, blkLat.dP99Us, blkLat.dMaxUs, u4Samples);
        char szWhat[96];
        std::snprintf(szWhat, sizeof(szWhat), "every record stored, p99 %.0f ms <= 2 flush periods (%u ms)",
                      blkLat.dP99Us / 1000.0, 2 * LOG_FLUSH_INTERVAL_MS);
        targets.Check("logging.delivery", szWhat,
                      blkLat.uCount == u4Samples && blkLat.dP99Us <= 2000.0 * LOG_FLUSH_INTERVAL_MS);
    }
    // The logger's records are all delivered before the second client comes.
    DWORD u4Wait = GetTickCount();
    while (pLogger->QueuedCount() != 0 && GetTickCount() - u4Wait < 10000) {
        Sleep(20);
    }
    Sleep(300);

    // One flush's worth: a send of one full batch to the collector. Measured
    // after the logging runs: this second client shares the logger's session
    // record, and its Disconnect closes that session under the logger.
    std::vector<i64> vecSends;
    {
        CIPCClient client;
        client.SetServer(szSession);
        std::vector<u8> vecBatch(LOG_BATCH_SIZE, 0);
        vecBatch[0] = 1;
        Sleep(300);
        for (int i = 0; i < 200; ++i) {
            const i64 i8Before = Now();
            if (client.Send(vecBatch.data())) {
                vecSends.push_back(Now() - i8Before);
            }
            Sleep(2);
        }
    }

    Stats blkSend = Summarise(vecSends);
    std::printf("%-34s %8zu %10.2f %10.2f %10.1f\n", "one flush: send of a full batch", blkSend.uCount,
                blkSend.dMedianUs, blkSend.dP99Us, blkSend.dMaxUs);
    targets.Check("logging.flush", "one flush with the collector <= 5 ms", blkSend.dMaxUs <= 5000.0);

    // Ask the collector what it took in.
    Sleep(300);
    SetEvent(hStop);
    WaitForSingleObject(pi.hProcess, 10000);
    unsigned long long u8Batches = 0, u8Records = 0, u8Refused = 0;
    if (FILE *pFile = std::fopen(strStats.c_str(), "rb")) {
        if (std::fscanf(pFile, "batches=%llu records=%llu refused=%llu", &u8Batches, &u8Records, &u8Refused) != 3) {
            u8Records = 0;
        }
        std::fclose(pFile);
    }
    const unsigned long long u8Expected = u8Written.load() + blkSend.uCount;
    std::printf("collector intake, this process: %llu of %llu records stored in %llu batches, %llu refused\n",
                u8Records, u8Expected, u8Batches, u8Refused);
    targets.Check("logging.intake.self", "every record of the runs above stored", u8Records == u8Expected);
    DeleteFileA(strStore.c_str());
    DeleteFileA(strStats.c_str());
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);

    // The collector serves every driver process of the machine: 1, 4 and 16
    // client processes at once, each at a driver's rate and then flooding.
    const DWORD u4IntakeMs = bQuick ? 500 : 2000;
    std::printf("\ncollector intake, client processes logging at once for %lu ms each:\n", u4IntakeMs);
    std::printf("%-10s %10s %10s %10s %12s %12s %12s\n", "processes", "rate each", "written", "stored",
                "dropped", "not taken", "stored rec/s");
    for (u32 u4Processes : {1u, 4u, 16u}) {
        double dBestTaken = 0;
        for (u32 u4Rate : {400u, 2000u, 8000u}) {
            if (u4Processes * u4Rate > 32000) {
                continue; // a store of gigabytes proves nothing more
            }
            const IntakeRun run = RunIntake(u4Processes, u4Rate, u4IntakeMs);
            const double dPerSecond = run.dSeconds > 0 ? run.u8Stored / run.dSeconds : 0;
            const bool bAllStored = run.u8Stored == run.u8Written && run.u8Written != 0;
            const bool bAllTaken = run.u8LostAtCollector == 0 && run.u8Written != 0;
            if (bAllTaken && dPerSecond > dBestTaken) {
                dBestTaken = dPerSecond;
            }
            // Dropped: from the clients' own full queues (each client's worker
            // ships about 500 records a second); not taken: in batches the
            // collector did not answer.
            const u64 u8Missing = run.u8Written - std::min(run.u8Written, run.u8Stored);
            std::printf("%-10u %10u %10llu %10llu %12llu %12llu %12.0f\n", u4Processes, u4Rate,
                        static_cast<unsigned long long>(run.u8Written), static_cast<unsigned long long>(run.u8Stored),
                        static_cast<unsigned long long>(u8Missing - std::min(u8Missing, run.u8LostAtCollector)),
                        static_cast<unsigned long long>(run.u8LostAtCollector), dPerSecond);
            std::fflush(stdout);
            char szName[64], szWhat[128];
            if (u4Rate == 400u) {
                std::snprintf(szName, sizeof(szName), "logging.intake.%uprocesses", u4Processes);
                std::snprintf(szWhat, sizeof(szWhat), "%u processes at a driver's %u records/s each: every record stored",
                              u4Processes, u4Rate);
                targets.Check(szName, szWhat, bAllStored);
            }
            std::snprintf(szName, sizeof(szName), "logging.collector.%uprocesses.%u", u4Processes, u4Rate);
            std::snprintf(szWhat, sizeof(szWhat), "the collector took every batch offered (%u x %u records/s)",
                          u4Processes, u4Rate);
            targets.Check(szName, szWhat, bAllTaken);
        }
        std::printf("  the collector's intake with %u process%s: %.0f records/s stored with every batch taken\n",
                    u4Processes, u4Processes > 1 ? "es" : "", dBestTaken);
    }
    targets.PrintSummary();
    return targets.ExitCode();
}
