// bench_logging: the cost of WriteLog on the caller's thread with a collector
// connected, against formatting the same message and filling one record in the
// same run. Prints absolute figures beside the ratios.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logging/WinLogger.h"
#include "logging/WriteLog.h"
#include "messaging/IPCClient.h"

namespace {

constexpr DWORD kRunMs = 8000;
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

struct Stats {
    double dMedianUs, dP99Us, dMaxUs;
    std::size_t uCount;
};

Stats Summarise(std::vector<i64> vec)
{
    Stats s{0, 0, 0, vec.size()};
    if (vec.empty()) {
        return s;
    }
    std::sort(vec.begin(), vec.end());
    s.dMedianUs = vec[vec.size() / 2] / g_dTicksPerUs;
    s.dP99Us = vec[std::min(vec.size() - 1, vec.size() * 99 / 100)] / g_dTicksPerUs;
    s.dMaxUs = vec.back() / g_dTicksPerUs;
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
    const u32 u4PerTickPerThread = std::max<u32>(1, kRatePerSecond / 100 / u4Threads);
    for (u32 t = 0; t < u4Threads; ++t) {
        vecThreads.emplace_back([&, t] {
            BlkLogRecord blk;
            const DWORD u4Start = GetTickCount();
            u32 u4Seq = 0;
            while (GetTickCount() - u4Start < kRunMs) {
                for (u32 i = 0; i < u4PerTickPerThread; ++i) {
                    // Alternate which goes first, so neither always finds the caches warm.
                    for (int iPass = 0; iPass < 2; ++iPass) {
                        const bool bLog = (iPass == 0) == ((u4Seq & 1) == 0);
                        const i64 i8Before = Now();
                        if (bLog) {
                            WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, 42, kFormat, kKeyId, u4Seq);
                        } else {
                            BaselineFormat(&blk, kFormat, kKeyId, u4Seq);
                        }
                        const i64 i8Took = Now() - i8Before;
                        (bLog ? vecLog[t] : vecBase[t]).push_back(i8Took);
                    }
                    ++u4Seq;
                }
                *pu8Written += u4PerTickPerThread;
                Sleep(10);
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

std::string Folder()
{
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string str = szPath;
    return str.substr(0, str.find_last_of('\\') + 1);
}

} // namespace

int main()
{
    LARGE_INTEGER liFreq;
    QueryPerformanceFrequency(&liFreq);
    g_dTicksPerUs = static_cast<double>(liFreq.QuadPart) / 1e6;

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
    std::string strCmd = "\"" + Folder() + "tarncollector.exe\" serve --session " + szSession + " --store \"" +
                         strStore + "\" --stats \"" + strStats + "\" --stop-event " + strStop + " --ready-event " +
                         strReady;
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
    std::printf("bench_logging: %u records/s in bursts every 10 ms, %lu ms per run, collector connected\n",
                kRatePerSecond, kRunMs);
    std::printf("%-34s %8s %10s %10s %10s %8s %8s\n", "case", "calls", "median us", "p99 us", "max us", "x med",
                "x p99");
    for (u32 u4Threads : {1u, 4u}) {
        std::vector<i64> vecBase;
        std::vector<i64> vecLog;
        Measure(u4Threads, &u8Written, &vecBase, &vecLog);
        Stats blkBase = Summarise(vecBase);
        Stats blkLog = Summarise(vecLog);
        char szBase[64];
        char szLog[64];
        std::snprintf(szBase, sizeof(szBase), "baseline format+record, %u thr", u4Threads);
        std::snprintf(szLog, sizeof(szLog), "WriteLog, %u thread%s", u4Threads, u4Threads > 1 ? "s" : "");
        std::printf("%-34s %8zu %10.2f %10.2f %10.1f %8s %8s\n", szBase, blkBase.uCount, blkBase.dMedianUs,
                    blkBase.dP99Us, blkBase.dMaxUs, "1.00", "1.00");
        std::printf("%-34s %8zu %10.2f %10.2f %10.1f %8.2f %8.2f\n", szLog, blkLog.uCount, blkLog.dMedianUs,
                    blkLog.dP99Us, blkLog.dMaxUs, blkLog.dMedianUs / blkBase.dMedianUs,
                    blkLog.dP99Us / blkBase.dP99Us);
        std::printf("  target: median <= %ux baseline: %s; longest wait of a caller %.2f ms\n",
                    u4Threads == 1 ? 2u : 4u,
                    blkLog.dMedianUs / blkBase.dMedianUs <= (u4Threads == 1 ? 2.0 : 4.0) ? "met" : "MISSED",
                    blkLog.dMaxUs / 1000.0);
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
    std::printf("  target: one flush with the collector <= 5 ms: %s\n", blkSend.dMaxUs <= 5000.0 ? "met" : "MISSED");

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
    std::printf("collector intake: %llu of %llu records stored in %llu batches, %llu refused: %s\n", u8Records,
                u8Expected, u8Batches, u8Refused, u8Records == u8Expected ? "kept pace" : "FELL BEHIND");
    DeleteFileA(strStore.c_str());
    DeleteFileA(strStats.c_str());
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return 0;
}
