// tarncollector: serves the driver's log session and shows stored records.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collector/CollectorCore.h"
#include "collector/CollectorServer.h"
#include "collector/LogStore.h"
#include "collector/StoreView.h"
#include "logging/WinLogger.h"

namespace {

constexpr u64 kDefaultMaxBytes = 64ull * 1024 * 1024;
constexpr int kExitUsage = 2;

HANDLE g_hQuit = nullptr; // set by Ctrl+C

// Runs on a thread of its own, so it only signals the event that Serve and RunShow pass on.
// Returning TRUE marks Ctrl+C as handled; otherwise the default handler would end the process
// before Serve could write its stats.
BOOL WINAPI OnConsoleCtrl(DWORD)
{
    if (g_hQuit != nullptr) {
        SetEvent(g_hQuit);
    }
    return TRUE;
}

const char kServeUsage[] =
    "  tarncollector serve [--store FILE] [--max-bytes N] [--sync] [--stop-event NAME]\n"
    "                      [--duration MS] [--ready-event NAME] [--stats FILE] [--session NAME]\n";
const char kShowUsage[] =
    "  tarncollector show FILE [--level N] [--pid N] [--since TIME] [--until TIME] [--follow]\n"
    "TIME is UTC: \"YYYY-MM-DD HH:MM:SS[.mmm]\"\n";

// Asked for (--help): standard output, success. A usage error: standard error.
int Usage(FILE *pOut, const char *pszCommand)
{
    std::fputs("usage:\n", pOut);
    if (pszCommand == nullptr || std::strcmp(pszCommand, "serve") == 0) {
        std::fputs(kServeUsage, pOut);
    }
    if (pszCommand == nullptr || std::strcmp(pszCommand, "show") == 0) {
        std::fputs(kShowUsage, pOut);
    }
    // The stream decides the exit code: 0 for standard output, 2 for standard error. Callers
    // return this value as it is.
    return pOut == stdout ? 0 : kExitUsage;
}

bool IsHelp(const char *pszArg)
{
    return std::strcmp(pszArg, "--help") == 0 || std::strcmp(pszArg, "-h") == 0 || std::strcmp(pszArg, "/?") == 0;
}

// What serve runs with when an option is not given. An empty event or stats name means that no
// such event is created and no such file is written.
struct ServeOptions {
    std::string strStore = "TarnCollector.dat";
    std::string strSession = LOG_COLLECTOR_SESSION;
    std::string strStopEvent;
    std::string strReadyEvent;
    std::string strStats;
    u64 u8MaxBytes = kDefaultMaxBytes;
    u32 u4DurationMs = 0;
    bool bSync = false;
    bool bNoAnswer = false;
};

std::string FullPath(const std::string &strPath)
{
    // On success the call returns the length without the terminator, on a short buffer the size it
    // needs, and 0 on failure. In the last two cases the path is kept as given.
    char szFull[MAX_PATH] = {};
    DWORD u4Len = GetFullPathNameA(strPath.c_str(), sizeof(szFull), szFull, nullptr);
    return (u4Len != 0 && u4Len < sizeof(szFull)) ? std::string(szFull) : strPath;
}

// Returns the exit code of the serve command: SERVE_FAILED if the store does not open, the code of
// ServeSession if that is not SERVE_OK, else 0.
int Serve(const ServeOptions &opt)
{
    ServeConfig blkConfig;
    blkConfig.m_strSession = opt.strSession;
    blkConfig.m_strStore = FullPath(opt.strStore);
    blkConfig.m_hQuit = g_hQuit;
    blkConfig.m_u4DurationMs = opt.u4DurationMs;
    blkConfig.m_bAnswer = !opt.bNoAnswer;
    if (!opt.strStopEvent.empty()) {
        // If the parent process has already made an event of this name, this opens that same
        // object and leaves its state alone, so a stop signalled early is not lost.
        blkConfig.m_hStop = CreateEventA(nullptr, TRUE, FALSE, opt.strStopEvent.c_str());
    }
    if (!opt.strReadyEvent.empty()) {
        blkConfig.m_hReady = CreateEventA(nullptr, TRUE, FALSE, opt.strReadyEvent.c_str());
    }
    CLogStore store(opt.strStore, opt.u8MaxBytes, opt.bSync);
    u32 u4Result = SERVE_FAILED;
    ServeStats blkStats;
    if (store.Open()) {
        std::fprintf(stderr, "tarncollector: serving %s into %s\n", opt.strSession.c_str(), opt.strStore.c_str());
        // The loop's own progress is the liveness signal: keep it ahead of
        // ordinary work on a busy machine.
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        u4Result = ServeSession(blkConfig, store, &blkStats);
    }
    // A handle is null when its name was not given. g_hQuit is not in the list because Run created
    // it for the whole process.
    for (HANDLE h : {blkConfig.m_hStop, blkConfig.m_hReady}) {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    // A failed run leaves before the stats are written, so whoever reads the file gets no totals
    // from it.
    if (u4Result != SERVE_OK) {
        return static_cast<int>(u4Result);
    }
    // ChildCollector::Stop in the benchmarks parses the start of this line from the stats file, so
    // a change to its wording has to be made there too.
    const std::string strStats = FormatServeStats(blkStats, store.Stats()) + "\n";
    std::fprintf(stderr, "tarncollector: %s", strStats.c_str());
    if (!opt.strStats.empty()) {
        if (FILE *pFile = std::fopen(opt.strStats.c_str(), "wb")) {
            std::fputs(strStats.c_str(), pFile);
            std::fclose(pFile);
        }
    }
    return 0;
}

// Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0: "0x10" is 16 and "010"
// is 8. The whole text has to be a number, so "" and "10x" are refused and *pu8 stays as it was.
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

// Reads the options from argv[2] on, since argv[1] is the command. If an option is repeated, the
// last one counts.
int RunServe(int argc, char **argv)
{
    ServeOptions opt;
    for (int i = 2; i < argc; ++i) {
        const std::string strArg = argv[i];
        const bool bHasValue = i + 1 < argc;
        u64 u8 = 0;
        if (IsHelp(argv[i])) {
            return Usage(stdout, "serve");
        } else if (strArg == "--sync") {
            opt.bSync = true;
        } else if (strArg == "--no-answer") {
            opt.bNoAnswer = true;
        } else if (!bHasValue) {
            // The order of the branches matters: options without a value are handled above, so
            // they may come last, and every branch below can rely on argv[i + 1] being there.
            return Usage(stderr, "serve");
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
            // The condition has already parsed the value, and i moves past it only on success; a
            // bad number falls through to the usage error.
            opt.u8MaxBytes = u8;
            ++i;
        } else if (strArg == "--duration" && ParseU64(argv[i + 1], &u8) && u8 <= 0xFFFFFFFFu) {
            // The range test in the condition makes this cast exact; 4294967296 would be a usage
            // error, not a duration of 0.
            opt.u4DurationMs = static_cast<u32>(u8);
            ++i;
        } else {
            return Usage(stderr, "serve");
        }
    }
    return Serve(opt);
}

int RunShow(int argc, char **argv)
{
    LogFilter blkFilter;
    bool bFollow = false;
    const char *pszFile = nullptr;
    for (int i = 2; i < argc; ++i) {
        const std::string strArg = argv[i];
        u64 u8 = 0;
        if (IsHelp(argv[i])) {
            return Usage(stdout, "show");
        } else if (strArg == "--follow") {
            bFollow = true;
        } else if (strArg.compare(0, 2, "--") != 0 && pszFile == nullptr) {
            // The first argument without a leading -- is the file, wherever it stands. A second
            // one matches no branch and ends in the usage error.
            pszFile = argv[i];
        } else if (i + 1 >= argc) {
            return Usage(stderr, "show");
        } else if (strArg == "--level" && ParseU64(argv[i + 1], &u8) && u8 <= 0xFFFFFFFFu) {
            blkFilter.m_u4MinLevel = static_cast<u32>(u8);
            ++i;
        } else if (strArg == "--pid" && ParseU64(argv[i + 1], &u8) && u8 <= 0xFFFFFFFFu) {
            blkFilter.m_u4ProcessId = static_cast<u32>(u8);
            ++i;
        } else if (strArg == "--since" && ParseUtcTime(argv[i + 1], &blkFilter.m_u8Since)) {
            // ParseUtcTime has already written the bound into the filter, so only the index has to
            // move.
            ++i;
        } else if (strArg == "--until" && ParseUtcTime(argv[i + 1], &blkFilter.m_u8Until)) {
            ++i;
        } else {
            return Usage(stderr, "show");
        }
    }
    if (pszFile == nullptr) {
        return Usage(stderr, "show");
    }
    return ShowStore(pszFile, blkFilter, bFollow, g_hQuit, stdout, stderr);
}

int Run(int argc, char **argv)
{
    if (argc < 2) {
        return Usage(stderr, nullptr);
    }
    if (IsHelp(argv[1]) || std::strcmp(argv[1], "help") == 0) {
        return Usage(stdout, nullptr);
    }
    // The event exists before the handler is registered and before a command copies the handle, so
    // Ctrl+C reaches whatever is running. Manual reset keeps it signalled for every later wait.
    g_hQuit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
    const std::string strCommand = argv[1];
    if (strCommand == "serve") {
        return RunServe(argc, argv);
    }
    if (strCommand == "show") {
        return RunShow(argc, argv);
    }
    return Usage(stderr, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    // An exception thrown anywhere below, such as a failed allocation in a string, ends here with
    // exit code 1, apart from the 2 of a usage error.
    try {
        return Run(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "tarncollector: out of memory\n");
        return 1;
    }
}
