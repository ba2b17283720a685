// tarncollector: serves the driver's log session and shows stored records.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "collector/CollectorCore.h"
#include "logging/WinLogger.h"
#include "messaging/OxCommunication.h"
#include "messaging/OxNamedObjects.h"

namespace {

constexpr u32 kLivenessPeriodMs = 1;   // the client's request waits for the next signal
constexpr u32 kRequestPollMs    = 20;
constexpr u64 kDefaultMaxBytes  = 64ull * 1024 * 1024;

HANDLE g_hQuit = nullptr; // set by Ctrl+C, the stop event or the duration

BOOL WINAPI OnConsoleCtrl(DWORD)
{
    if (g_hQuit != nullptr) {
        SetEvent(g_hQuit);
    }
    return TRUE;
}

void Usage()
{
    std::fprintf(stderr,
                 "usage:\n"
                 "  tarncollector serve [--store FILE] [--max-bytes N] [--sync] [--stop-event NAME]\n"
                 "                      [--duration MS] [--ready-event NAME] [--stats FILE] [--session NAME]\n"
                 "  tarncollector show FILE [--level N] [--pid N] [--since TIME] [--until TIME] [--follow]\n"
                 "TIME is UTC: \"YYYY-MM-DD HH:MM:SS[.mmm]\"\n");
}

struct ServeOptions {
    std::string strStore = "TarnCollector.dat";
    std::string strSession = LOG_COLLECTOR_SESSION;
    std::string strStopEvent;
    std::string strReadyEvent;
    std::string strStats;
    u64 u8MaxBytes = kDefaultMaxBytes;
    u32 u4DurationMs = 0;
    bool bSync = false;
    bool bNoAnswer = false; // takes requests and never answers: for tests of a hung server
};

struct ServeState {
    std::atomic<bool> m_bRunning{true};
    HANDLE m_hConnected = nullptr;
};

DWORD WINAPI LivenessThread(LPVOID pvState)
{
    ServeState *pState = static_cast<ServeState *>(pvState);
    while (pState->m_bRunning.load(std::memory_order_relaxed)) {
        SetEvent(pState->m_hConnected);
        Sleep(kLivenessPeriodMs);
    }
    return 0;
}

u32 GetU32(const u8 *pu1)
{
    u32 u4;
    std::memcpy(&u4, pu1, sizeof(u4));
    return u4;
}

int Serve(const ServeOptions &opt)
{
    if (opt.strSession.empty() || opt.strSession.size() > OX_SESSION_NAME_MAX) {
        std::fprintf(stderr, "tarncollector: bad session name\n");
        return 2;
    }
    CLogStore store(opt.strStore, opt.u8MaxBytes, opt.bSync);
    if (!store.Open()) {
        std::fprintf(stderr, "tarncollector: cannot open store %s (error %lu)\n", opt.strStore.c_str(), GetLastError());
        return 1;
    }
    u8 au1Params[OX_PARAMS_SIZE];
    OxFillSessionParams(au1Params, opt.strSession.c_str(), IPC_PAYLOAD_CAPACITY);
    PrepareNamespace(nullptr);
    COxShmCommunication comm;
    OxSessionRecord blkSession{};
    u32 u4Result = comm.GenerateRecord(au1Params, &blkSession, 1);
    if (u4Result != 0) {
        std::fprintf(stderr, "tarncollector: cannot create the session objects (0x%08X)\n", u4Result);
        return 1;
    }
    HANDLE hStop = nullptr;
    if (!opt.strStopEvent.empty()) {
        hStop = CreateEventA(nullptr, TRUE, FALSE, opt.strStopEvent.c_str());
    }

    ServeState state;
    state.m_hConnected = blkSession.m_hConnected;
    HANDLE hLiveness = CreateThread(nullptr, 0, LivenessThread, &state, 0, nullptr);
    SetThreadPriority(hLiveness, THREAD_PRIORITY_HIGHEST);
    if (!opt.strReadyEvent.empty()) {
        if (HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, opt.strReadyEvent.c_str())) {
            SetEvent(hReady);
            CloseHandle(hReady);
        }
    }
    std::fprintf(stderr, "tarncollector: serving %s into %s\n", opt.strSession.c_str(), opt.strStore.c_str());

    u64 u8Batches = 0;
    u64 u8Records = 0;
    u64 u8Refused = 0;
    std::vector<u8> vecPayload(LOG_BATCH_SIZE);
    const DWORD u4Start = GetTickCount();
    HANDLE ahWait[3] = {blkSession.m_hRequest, g_hQuit, hStop};
    const DWORD u4WaitCount = hStop != nullptr ? 3 : 2;
    for (;;) {
        if (opt.u4DurationMs != 0 && GetTickCount() - u4Start >= opt.u4DurationMs) {
            break;
        }
        DWORD u4Wait = WaitForMultipleObjects(u4WaitCount, ahWait, FALSE, kRequestPollMs);
        if (u4Wait == WAIT_OBJECT_0 + 1 || u4Wait == WAIT_OBJECT_0 + 2) {
            break;
        }
        if (u4Wait != WAIT_OBJECT_0) {
            continue;
        }
        ResetEvent(blkSession.m_hRequest);
        u8 au1Header[OX_HEADER_SIZE] = {};
        u32 u4Check = BATCH_BAD_LENGTH;
        u32 u4Count = 0;
        OxShareMemLock(blkSession.m_pShm);
        if (OxShareMemRead(blkSession.m_pShm, 0, au1Header, sizeof(au1Header)) == 0) {
            const u32 u4Len = GetU32(au1Header + OX_HEADER_LENGTH_OFFSET);
            const u32 u4Offset = GetU32(au1Header + OX_HEADER_PAYLOAD_OFFSET);
            if (u4Len == LOG_BATCH_SIZE &&
                OxShareMemRead(blkSession.m_pShm, u4Offset, vecPayload.data(), LOG_BATCH_SIZE) != 0) {
                u4Check = BATCH_BAD_OFFSET;
            } else {
                u4Check = CheckBatch(u4Len, u4Offset, vecPayload.data(), &u4Count);
            }
        }
        // The reply carries no payload, whether the batch was taken or refused.
        u8 au1Reply[OX_HEADER_SIZE] = {};
        std::memcpy(au1Reply + OX_HEADER_PAYLOAD_OFFSET, &OX_HEADER_SIZE, sizeof(u32));
        OxShareMemWrite(blkSession.m_pShm, 0, au1Reply, sizeof(au1Reply));
        OxShareMemUnlock(blkSession.m_pShm);

        if (u4Check == BATCH_OK) {
            if (store.Append(vecPayload.data() + LOG_BATCH_RECORDS_OFFSET, u4Count)) {
                ++u8Batches;
                u8Records += u4Count;
            } else {
                ++u8Refused;
            }
        } else {
            ++u8Refused;
        }
        if (!opt.bNoAnswer) {
            SetEvent(blkSession.m_hResponse);
        }
    }

    state.m_bRunning = false;
    WaitForSingleObject(hLiveness, 1000);
    CloseHandle(hLiveness);
    if (hStop != nullptr) {
        CloseHandle(hStop);
    }
    OxCloseSessionRecord(&blkSession);
    char szStats[160];
    std::snprintf(szStats, sizeof(szStats), "batches=%llu records=%llu refused=%llu\n",
                  static_cast<unsigned long long>(u8Batches), static_cast<unsigned long long>(u8Records),
                  static_cast<unsigned long long>(u8Refused));
    std::fprintf(stderr, "tarncollector: %s", szStats);
    if (!opt.strStats.empty()) {
        if (FILE *pFile = std::fopen(opt.strStats.c_str(), "wb")) {
            std::fputs(szStats, pFile);
            std::fclose(pFile);
        }
    }
    return 0;
}

int Show(const std::string &strFile, const LogFilter &blkFilter, bool bFollow)
{
    u64 u8Offset = 0;
    BlkLogRecord blkRecord;
    for (;;) {
        FILE *pFile = std::fopen(strFile.c_str(), "rb");
        if (pFile == nullptr) {
            if (!bFollow) {
                std::fprintf(stderr, "tarncollector: cannot open %s\n", strFile.c_str());
                return 1;
            }
        } else {
            _fseeki64(pFile, 0, SEEK_END);
            u64 u8Size = static_cast<u64>(_ftelli64(pFile));
            if (u8Size < u8Offset) {
                u8Offset = 0; // rotated
            }
            _fseeki64(pFile, static_cast<long long>(u8Offset), SEEK_SET);
            while (std::fread(&blkRecord, sizeof(blkRecord), 1, pFile) == 1) {
                u8Offset += sizeof(blkRecord);
                if (RecordMatches(blkRecord, blkFilter)) {
                    std::string strLine = FormatRecordLine(blkRecord);
                    std::fwrite(strLine.data(), 1, strLine.size(), stdout);
                    std::fputc('\n', stdout);
                }
            }
            std::fclose(pFile);
            std::fflush(stdout);
        }
        if (!bFollow || WaitForSingleObject(g_hQuit, 200) == WAIT_OBJECT_0) {
            return 0;
        }
    }
}

bool ParseU64(const char *psz, u64 *pu8)
{
    char *pszEnd = nullptr;
    unsigned long long u8 = std::strtoull(psz, &pszEnd, 0);
    if (pszEnd == psz || *pszEnd != '\0') {
        return false;
    }
    *pu8 = u8;
    return true;
}

int Run(int argc, char **argv)
{
    if (argc < 2) {
        Usage();
        return 2;
    }
    g_hQuit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
    const std::string strCommand = argv[1];
    if (strCommand == "serve") {
        ServeOptions opt;
        for (int i = 2; i < argc; ++i) {
            const std::string strArg = argv[i];
            const bool bHasValue = i + 1 < argc;
            u64 u8 = 0;
            if (strArg == "--sync") {
                opt.bSync = true;
            } else if (strArg == "--no-answer") {
                opt.bNoAnswer = true;
            } else if (!bHasValue) {
                Usage();
                return 2;
            } else if (strArg == "--store") {
                opt.strStore = argv[++i];
            } else if (strArg == "--session") {
                opt.strSession = argv[++i];
            } else if (strArg == "--stop-event") {
                opt.strStopEvent = argv[++i];
            } else if (strArg == "--ready-event") {
                opt.strReadyEvent = argv[++i];
            } else if (strArg == "--stats") {
                opt.strStats = argv[++i];
            } else if (strArg == "--max-bytes" && ParseU64(argv[i + 1], &u8)) {
                opt.u8MaxBytes = u8;
                ++i;
            } else if (strArg == "--duration" && ParseU64(argv[i + 1], &u8) && u8 <= 0xFFFFFFFFu) {
                opt.u4DurationMs = static_cast<u32>(u8);
                ++i;
            } else {
                Usage();
                return 2;
            }
        }
        return Serve(opt);
    }
    if (strCommand == "show" && argc >= 3) {
        LogFilter blkFilter;
        bool bFollow = false;
        for (int i = 3; i < argc; ++i) {
            const std::string strArg = argv[i];
            u64 u8 = 0;
            if (strArg == "--follow") {
                bFollow = true;
            } else if (i + 1 >= argc) {
                Usage();
                return 2;
            } else if (strArg == "--level" && ParseU64(argv[i + 1], &u8)) {
                blkFilter.m_u4MinLevel = static_cast<u32>(u8);
                ++i;
            } else if (strArg == "--pid" && ParseU64(argv[i + 1], &u8)) {
                blkFilter.m_u4ProcessId = static_cast<u32>(u8);
                ++i;
            } else if (strArg == "--since" && ParseUtcTime(argv[i + 1], &blkFilter.m_u8Since)) {
                ++i;
            } else if (strArg == "--until" && ParseUtcTime(argv[i + 1], &blkFilter.m_u8Until)) {
                ++i;
            } else {
                Usage();
                return 2;
            }
        }
        return Show(argv[2], blkFilter, bFollow);
    }
    Usage();
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return Run(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "tarncollector: out of memory\n");
        return 1;
    }
}
