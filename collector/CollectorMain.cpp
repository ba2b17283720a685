// tarncollector: serves the driver's log session and shows stored records.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "collector/CollectorCore.h"
#include "collector/CollectorServer.h"
#include "collector/CollectorStop.h"
#include "collector/LogStore.h"
#include "collector/StoreView.h"
#include "collector/Timeline.h"
#include "logging/WinLogger.h"

namespace {

// The store's size bound unless --max-bytes names another: 67108864 bytes.
constexpr u64 kDefaultMaxBytes = 64ull * 1024 * 1024;
// Differs from 1, which timeline returns when reading or writing fails, so that a script can tell
// a mistyped command from a failed one.
constexpr int kExitUsage = 2;
// The longest hold a setting may name: a year, in seconds.
constexpr u64 kMaxHoldSeconds = 366ull * 24 * 3600;

// Null until Run creates it, which it does before it installs the handler that sets it.
HANDLE g_hQuit = nullptr; // set by Ctrl+C
// Written by Serve and read by OnConsoleCtrl on another thread, hence volatile.
volatile bool g_bServesTools = false; // serve --owner-pid: Ctrl+C does not end it

// Windows calls this on a thread of its own, so it signals and returns, and leaves the stopping to
// the command that was handed the event. TRUE marks the event as handled: otherwise the default
// handler would end the process on Ctrl+C, before serve could write its count line.
BOOL WINAPI OnConsoleCtrl(DWORD)
{
    if (g_bServesTools) {
        // Straight to the handle: this thread is the system's, not the C runtime's.
        static const char kIgnored[] = "tarncollector: Ctrl+C does not end a collector that serves tools: it ends "
                                       "with the last tool that uses it (tarncollector stop ends it now)\n";
        DWORD u4Written = 0;
        // The minus 1 keeps the literal's terminating zero out of the output.
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), kIgnored, sizeof(kIgnored) - 1, &u4Written, nullptr);
    } else if (g_hQuit != nullptr) {
        SetEvent(g_hQuit);
    }
    return TRUE;
}

const char kServeUsage[] =
    "  tarncollector serve [--store FILE] [--max-bytes N] [--keep N] [--no-sync]\n"
    "                      [--max-rate N] [--max-rate-per-pid N] [--flood-hold S]\n"
    "                      [--min-discard-interval S] [--stop-event NAME]\n"
    "                      [--duration MS] [--ready-event NAME] [--stats FILE] [--session NAME]\n"
    "                      [--owner-pid PID]\n";
const char kShowUsage[] =
    "  tarncollector show FILE [--level N] [--pid N] [--tid N] [--since TIME] [--until TIME] [--follow]\n";
const char kTimelineUsage[] =
    "  tarncollector timeline STORE [--pid N] [--tid N] [--since TIME] [--until TIME] [--html FILE]\n"
    "                      (STORE's older generations STORE.1, STORE.2, ... are read too)\n";
const char kTimeUsage[] = "TIME is UTC: \"YYYY-MM-DD HH:MM:SS[.mmm]\"\n";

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
    if (pszCommand == nullptr || std::strcmp(pszCommand, "timeline") == 0) {
        std::fputs(kTimelineUsage, pOut);
    }
    // serve has no option that takes a TIME, so its own help goes without this line.
    if (pszCommand == nullptr || std::strcmp(pszCommand, "serve") != 0) {
        std::fputs(kTimeUsage, pOut);
    }
    if (pszCommand == nullptr) {
        std::fputs(kStopUsage, pOut);
    }
    // The stream decides the exit code: stdout gives 0, and stderr, which UsageError passes, gives
    // 2.
    return pOut == stdout ? 0 : kExitUsage;
}

// A mistake on the command line: what is wrong, then the usage.
int UsageError(const char *pszCommand, const std::string &strWhat)
{
    std::fprintf(stderr, "tarncollector: %s\n", strWhat.c_str());
    // The result is the exit code for a mistake, so the parsers can print and leave in one return
    // statement.
    return Usage(stderr, pszCommand);
}

std::string Quoted(const char *psz)
{
    return std::string("\"") + psz + "\"";
}

bool IsHelp(const char *pszArg)
{
    return std::strcmp(pszArg, "--help") == 0 || std::strcmp(pszArg, "-h") == 0 || std::strcmp(pszArg, "/?") == 0;
}

// What serve's command line can set. The initial values are the defaults that hold for options not
// given; RunServe overwrites them and Serve spreads them over the session's configuration and the
// store.
struct ServeOptions {
    std::string strStore = "TarnCollector.dat";
    std::string strSession = LOG_COLLECTOR_SESSION;
    std::string strStopEvent;
    std::string strReadyEvent;
    std::string strStats;
    u64 u8MaxBytes = kDefaultMaxBytes;
    u32 u4Keep = LOG_STORE_DEFAULT_KEEP;
    IntakeLimits blkIntake;
    u32 u4DurationMs = 0;
    u32 u4OwnerPid = 0;
    bool bSync = true;
    // Set by --no-answer, which the usage text does not list; Serve passes it on inverted, as
    // m_bAnswer.
    bool bNoAnswer = false;
};

// On success GetFullPathNameA returns the length without the terminator, but for a buffer that is
// too small it returns the size needed, so less-than tells the two apart. A path that cannot be
// expanded is passed on as it was given.
std::string FullPath(const std::string &strPath)
{
    char szFull[MAX_PATH] = {};
    DWORD u4Len = GetFullPathNameA(strPath.c_str(), sizeof(szFull), szFull, nullptr);
    return (u4Len != 0 && u4Len < sizeof(szFull)) ? std::string(szFull) : strPath;
}

// Runs one session from configuration to count line. It blocks in ServeSession, closes the named
// events whatever the result, and then either returns the failure code or reports the counts and
// returns 0.
int Serve(const ServeOptions &opt)
{
    ServeConfig blkConfig;
    blkConfig.m_strSession = opt.strSession;
    // The configuration gets the full path while the store below gets the path as typed; both name
    // the same file as long as the current folder does not change.
    blkConfig.m_strStore = FullPath(opt.strStore);
    // One that serves while its tools run follows them, not Ctrl+C: under
    // Wine the terminal's Ctrl+C reaches it as well as the tool that started it.
    g_bServesTools = opt.u4OwnerPid != 0;
    blkConfig.m_hQuit = opt.u4OwnerPid != 0 ? nullptr : g_hQuit;
    blkConfig.m_u4OwnerPid = opt.u4OwnerPid;
    blkConfig.m_u4DurationMs = opt.u4DurationMs;
    blkConfig.m_bAnswer = !opt.bNoAnswer;
    blkConfig.m_blkIntake = opt.blkIntake;
    if (!opt.strStopEvent.empty()) {
        // CreateEventA opens the event if one of that name exists already, so this process and the
        // one that signals or waits may start in either order. It is manual-reset, so once set it
        // stays set.
        blkConfig.m_hStop = CreateEventA(nullptr, TRUE, FALSE, opt.strStopEvent.c_str());
    }
    if (!opt.strReadyEvent.empty()) {
        blkConfig.m_hReady = CreateEventA(nullptr, TRUE, FALSE, opt.strReadyEvent.c_str());
    }
    // Opened by ServeSession once the session is ours.
    CLogStore store(opt.strStore, opt.u8MaxBytes, opt.bSync);
    store.SetKeep(opt.u4Keep);
    ServeStats blkStats;
    // The loop's own progress is the liveness signal: keep it ahead of
    // ordinary work on a busy machine.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    const u32 u4Result = ServeSession(blkConfig, store, &blkStats);
    // A handle is null when its option was not given or the event could not be created. g_hQuit is
    // not among them, as it belongs to the process and not to this session.
    for (HANDLE h : {blkConfig.m_hStop, blkConfig.m_hReady}) {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    if (u4Result != SERVE_OK) {
        return static_cast<int>(u4Result);
    }
    // Built once, so that stderr and the stats file report the same counts; the file's line lacks
    // the program name.
    const std::string strStats = FormatServeStats(blkStats, store.Stats()) + "\n";
    std::fprintf(stderr, "tarncollector: %s", strStats.c_str());
    if (!opt.strStats.empty()) {
        // The counts have gone to stderr by now, so a stats file that cannot be opened does not
        // change the exit code.
        if (FILE *pFile = std::fopen(opt.strStats.c_str(), "wb")) {
            std::fputs(strStats.c_str(), pFile);
            std::fclose(pFile);
        }
    }
    return 0;
}

// Base 0 lets the prefix choose the notation: 4096, 0x1000 and 010000 all give 4096. The whole
// text must be the number, so "64k" is refused at the k, and so is an empty text. On failure *pu8
// is left alone. A number too large for 64 bits comes back as the largest u64, which callers with
// an upper bound refuse.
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

// A bound of records per second: 0 (none) or at least one whole batch.
bool ParseRate(const char *psz, u32 *pu4Rate)
{
    u64 u8 = 0;
    // The upper bound is tested before the cast below, which would otherwise turn 4294967297 into
    // 1.
    if (!ParseU64(psz, &u8) || (u8 != 0 && u8 < INTAKE_MIN_RATE) || u8 > 0xFFFFFFFFu) {
        return false;
    }
    *pu4Rate = static_cast<u32>(u8);
    return true;
}

// Reads the options from left to right, a later one replacing an earlier one, and serves once the
// whole line is good. The order of the branches matters: switches without a value come first, then
// stray words and unknown options are refused, then a missing value, so the branches after that
// can use pszValue without a null test.
int RunServe(int argc, char **argv)
{
    ServeOptions opt;
    for (int i = 2; i < argc; ++i) {
        const std::string strArg = argv[i];
        // Looks ahead without taking the argument; a branch that uses the value moves i past it.
        const char *pszValue = i + 1 < argc ? argv[i + 1] : nullptr;
        u64 u8 = 0;
        if (IsHelp(argv[i])) {
            return Usage(stdout, "serve");
        } else if (strArg == "--sync") {
            opt.bSync = true;
        } else if (strArg == "--no-sync") {
            opt.bSync = false;
        } else if (strArg == "--no-answer") {
            opt.bNoAnswer = true;
        } else if (strArg.compare(0, 2, "--") != 0) {
            return UsageError("serve", "unexpected argument " + Quoted(argv[i]) + " for serve");
        } else if (strArg != "--store" && strArg != "--session" && strArg != "--stop-event" &&
                   strArg != "--ready-event" && strArg != "--stats" && strArg != "--max-bytes" &&
                   strArg != "--duration" && strArg != "--keep" && strArg != "--max-rate" &&
                   strArg != "--max-rate-per-pid" && strArg != "--flood-hold" &&
                   strArg != "--min-discard-interval" && strArg != "--owner-pid") {
            // A new option with a value must be named in the condition above and also get a branch
            // below. Named there alone, it would reach the last branch and be read as the rate per
            // process.
            return UsageError("serve", "unknown option " + Quoted(argv[i]) + " for serve");
        } else if (pszValue == nullptr) {
            return UsageError("serve", strArg + " needs a value");
        } else if (strArg == "--store") {
            // Taken as it stands, so a value may itself begin with dashes.
            opt.strStore = argv[++i];
        } else if (strArg == "--session") {
            opt.strSession = argv[++i];
        } else if (strArg == "--stop-event") {
            opt.strStopEvent = argv[++i];
        } else if (strArg == "--ready-event") {
            opt.strReadyEvent = argv[++i];
        } else if (strArg == "--stats") {
            opt.strStats = argv[++i];
        } else if (strArg == "--max-bytes") {
            if (!ParseU64(pszValue, &u8)) {
                return UsageError("serve", "--max-bytes needs a number of bytes, not " + Quoted(pszValue));
            }
            opt.u8MaxBytes = u8;
            ++i;
        } else if (strArg == "--duration") {
            // The most a u32 holds is 4294967295 ms, about 49.7 days.
            if (!ParseU64(pszValue, &u8) || u8 > 0xFFFFFFFFu) {
                return UsageError("serve", "--duration needs a number of milliseconds, not " + Quoted(pszValue));
            }
            opt.u4DurationMs = static_cast<u32>(u8);
            ++i;
        } else if (strArg == "--keep") {
            if (!ParseU64(pszValue, &u8) || u8 < 1 || u8 > LOG_STORE_MAX_KEEP) {
                return UsageError("serve", "--keep needs a number of generations from 1 to " +
                                               std::to_string(LOG_STORE_MAX_KEEP) + ", not " + Quoted(pszValue));
            }
            opt.u4Keep = static_cast<u32>(u8);
            ++i;
        } else if (strArg == "--owner-pid") {
            // 0 is refused because Serve takes an owner of 0 to mean that there is none.
            if (!ParseU64(pszValue, &u8) || u8 == 0 || u8 > 0xFFFFFFFFu) {
                return UsageError("serve", "--owner-pid needs the process id of the tool it serves, not " +
                                               Quoted(pszValue));
            }
            opt.u4OwnerPid = static_cast<u32>(u8);
            ++i;
        } else if (strArg == "--flood-hold" || strArg == "--min-discard-interval") {
            // The bound is 31622400 seconds, which fits a u32, so the cast below loses nothing.
            if (!ParseU64(pszValue, &u8) || u8 > kMaxHoldSeconds) {
                return UsageError("serve", strArg + " needs 0 (off) or a number of seconds up to " +
                                               std::to_string(kMaxHoldSeconds) + ", not " + Quoted(pszValue));
            }
            (strArg == "--flood-hold" ? opt.blkIntake.m_u4FloodHoldS : opt.blkIntake.m_u4MinDiscardIntervalS) =
                static_cast<u32>(u8);
            ++i;
        } else {
            // By now strArg can only be --max-rate or --max-rate-per-pid, so one comparison picks
            // the field. ParseRate writes to it only when the value is good.
            u32 *pu4Rate = strArg == "--max-rate" ? &opt.blkIntake.m_u4Total : &opt.blkIntake.m_u4PerProcess;
            if (!ParseRate(pszValue, pu4Rate)) {
                return UsageError("serve", strArg + " needs 0 (no bound) or a number of records per second of at least " +
                                               std::to_string(INTAKE_MIN_RATE) + ", not " + Quoted(pszValue));
            }
            ++i;
        }
    }
    return Serve(opt);
}

// The record filter's options, which show and timeline share: true when
// strArg is one of them (its value then taken); *piExit set on a mistake.
bool ParseFilterOption(const char *pszCommand, const std::string &strArg, const char *pszValue, LogFilter *pblkFilter,
                       int *piExit)
{
    // False leaves the filter and *piExit untouched, so the caller can go on to its own options.
    // True says only that the option is known: the caller must set *piExit to -1 beforehand and
    // look at it afterwards to learn whether the value was good.
    if (strArg != "--pid" && strArg != "--since" && strArg != "--until" && strArg != "--tid") {
        return false;
    }
    u64 u8 = 0;
    if (pszValue == nullptr) {
        *piExit = UsageError(pszCommand, strArg + " needs a value");
    } else if (strArg == "--pid" || strArg == "--tid") {
        if (!ParseU64(pszValue, &u8) || u8 > 0xFFFFFFFFu) {
            *piExit = UsageError(pszCommand, strArg + (strArg == "--pid" ? " needs a process id" : " needs a thread id") +
                                                 " (a number), not " + Quoted(pszValue));
        } else if (strArg == "--pid") {
            pblkFilter->m_u4ProcessId = static_cast<u32>(u8);
        } else {
            pblkFilter->m_u4ThreadId = static_cast<u32>(u8);
        }
    } else {
        u64 *pu8Time = strArg == "--since" ? &pblkFilter->m_u8Since : &pblkFilter->m_u8Until;
        if (!ParseUtcTime(pszValue, pu8Time)) {
            *piExit = UsageError(pszCommand, strArg + " needs a UTC time written \"YYYY-MM-DD HH:MM:SS[.mmm]\", not " +
                                                 Quoted(pszValue));
        }
    }
    return true;
}

// Takes one file name, before, between or after the options, and passes it with the filter to
// ShowStore, whose result becomes the exit code.
int RunShow(int argc, char **argv)
{
    LogFilter blkFilter;
    bool bFollow = false;
    const char *pszFile = nullptr;
    for (int i = 2; i < argc; ++i) {
        const std::string strArg = argv[i];
        const char *pszValue = i + 1 < argc ? argv[i + 1] : nullptr;
        u64 u8 = 0;
        // No exit code is negative here, so 0 or more after ParseFilterOption means that a mistake
        // has been reported.
        int iExit = -1;
        if (IsHelp(argv[i])) {
            return Usage(stdout, "show");
        } else if (strArg == "--follow") {
            bFollow = true;
        } else if (strArg.compare(0, 2, "--") != 0) {
            if (pszFile != nullptr) {
                return UsageError("show", "unexpected argument " + Quoted(argv[i]) + " after the file " +
                                              Quoted(pszFile));
            }
            pszFile = argv[i];
        } else if (ParseFilterOption("show", strArg, pszValue, &blkFilter, &iExit)) {
            if (iExit >= 0) {
                return iExit;
            }
            // ParseFilterOption used the value but cannot move i, so the step past it is made
            // here.
            ++i;
        } else if (strArg != "--level") {
            return UsageError("show", "unknown option " + Quoted(argv[i]) + " for show");
        } else if (pszValue == nullptr) {
            return UsageError("show", strArg + " needs a value");
        } else {
            if (!ParseU64(pszValue, &u8) || u8 > 0xFFFFFFFFu) {
                return UsageError("show", "--level needs a level number (1 trace, 2 notable, 3 error), not " +
                                              Quoted(pszValue));
            }
            // This is a lower bound: with 2, RecordMatches drops level 1 and lets 2 and 3 through.
            blkFilter.m_u4MinLevel = static_cast<u32>(u8);
            ++i;
        }
    }
    if (pszFile == nullptr) {
        return UsageError("show", "show needs the file to show");
    }
    // The event goes along because OnConsoleCtrl keeps Ctrl+C from ending the process; a show that
    // follows the file learns of it from there.
    return ShowStore(pszFile, blkFilter, bFollow, g_hQuit, stdout, stderr);
}

// A folder does not count as a file, so one named STORE.1 ends the search in StoreGenerations just
// as a missing file does.
bool FileExists(const std::string &strPath)
{
    const DWORD u4Attributes = GetFileAttributesA(strPath.c_str());
    return u4Attributes != INVALID_FILE_ATTRIBUTES && (u4Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The store and the older generations beside it, oldest first: a call that
// began before a rotation keeps its enter record.
std::vector<std::string> StoreGenerations(const std::string &strStore)
{
    // With STORE.1 and STORE.2 present the result is STORE.2, STORE.1, STORE, as a higher number
    // is older. The first gap ends the search: STORE.4 is not read when STORE.3 is missing.
    std::vector<std::string> vecFiles;
    for (u32 u4Generation = 1; u4Generation <= LOG_STORE_MAX_KEEP; ++u4Generation) {
        const std::string strPath = strStore + "." + std::to_string(u4Generation);
        if (!FileExists(strPath)) {
            break;
        }
        vecFiles.insert(vecFiles.begin(), strPath);
    }
    // Added without a look at the disk, so the list is never empty and it is left to the reader to
    // find that the store cannot be opened.
    vecFiles.push_back(strStore);
    return vecFiles;
}

bool WriteWholeFile(const std::string &strPath, const std::string &strText)
{
    FILE *pFile = std::fopen(strPath.c_str(), "wb");
    if (pFile == nullptr) {
        return false;
    }
    const bool bWritten = std::fwrite(strText.data(), 1, strText.size(), pFile) == strText.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, since buffered bytes may reach the disk, and fail to, only at this point.
    return std::fclose(pFile) == 0 && bWritten;
}

// Parses the options, feeds the store's generations through a CTimelineBuilder and prints the
// finished timeline, with an HTML page as well when --html names one.
int RunTimeline(int argc, char **argv)
{
    LogFilter blkFilter;
    const char *pszFile = nullptr;
    const char *pszHtml = nullptr;
    for (int i = 2; i < argc; ++i) {
        const std::string strArg = argv[i];
        const char *pszValue = i + 1 < argc ? argv[i + 1] : nullptr;
        int iExit = -1;
        if (IsHelp(argv[i])) {
            return Usage(stdout, "timeline");
        } else if (strArg.compare(0, 2, "--") != 0) {
            if (pszFile != nullptr) {
                return UsageError("timeline", "unexpected argument " + Quoted(argv[i]) + " after the file " +
                                                  Quoted(pszFile));
            }
            pszFile = argv[i];
        } else if (ParseFilterOption("timeline", strArg, pszValue, &blkFilter, &iExit)) {
            if (iExit >= 0) {
                return iExit;
            }
            ++i;
        } else if (strArg != "--html") {
            return UsageError("timeline", "unknown option " + Quoted(argv[i]) + " for timeline");
        } else if (pszValue == nullptr) {
            return UsageError("timeline", "--html needs the page's file name");
        } else {
            pszHtml = argv[++i];
        }
    }
    if (pszFile == nullptr) {
        return UsageError("timeline", "timeline needs the store to read");
    }
    // The builder is given the filter here, so this must stay after the option loop.
    CTimelineBuilder builder(blkFilter);
    const bool bAllRead = ReadTimelineStore(StoreGenerations(pszFile), builder, stderr);
    const Timeline tl = builder.Finish();
    // No records after a failed read leaves nothing to show. If some were read, the timeline is
    // still printed and the last line's exit code of 1 tells that it is incomplete; an empty store
    // that was read without trouble gives 0.
    if (tl.u8Records == 0 && !bAllRead) {
        return 1;
    }
    if (pszHtml != nullptr) {
        // The page is written before the text is printed, so a page that fails leaves standard
        // output empty.
        if (!WriteWholeFile(pszHtml, FormatTimelinePage(tl, pszFile))) {
            std::fprintf(stderr, "tarncollector: cannot write the page %s (error %lu)\n", pszHtml, GetLastError());
            return 1;
        }
    }
    const std::string strText = FormatTimelineText(tl, pszFile);
    // Written by length and not as a format, so percent signs in the text come out unchanged.
    std::fwrite(strText.data(), 1, strText.size(), stdout);
    if (pszHtml != nullptr) {
        std::fprintf(stdout, "\npage written to %s\n", pszHtml);
    }
    return bAllRead ? 0 : 1;
}

int Run(int argc, char **argv)
{
    if (argc < 2) {
        return UsageError(nullptr, "give a command: serve, show, stop or timeline");
    }
    if (IsHelp(argv[1]) || std::strcmp(argv[1], "help") == 0) {
        return Usage(stdout, nullptr);
    }
    // Help and a missing command have returned by now and need no event. It must be created before
    // the handler is installed, or an early Ctrl+C would find g_hQuit null and be lost. Manual
    // reset keeps the request visible however late a loop looks at it.
    g_hQuit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
    const std::string strCommand = argv[1];
    if (strCommand == "serve") {
        return RunServe(argc, argv);
    }
    if (strCommand == "show") {
        return RunShow(argc, argv);
    }
    if (strCommand == "timeline") {
        return RunTimeline(argc, argv);
    }
    if (strCommand == "stop") {
        return RunStopCommand(argc, argv, 2, stdout, stderr);
    }
    return UsageError(nullptr, "unknown command " + Quoted(argv[1]));
}

} // namespace

int main(int argc, char **argv)
{
    // Strings and vectors throw when memory runs out. Caught here, that ends in a message and exit
    // code 1 instead of an abnormal termination.
    try {
        return Run(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "tarncollector: out of memory\n");
        return 1;
    }
}
