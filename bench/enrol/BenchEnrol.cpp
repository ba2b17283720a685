// bench_enrol: whole enrolments as the enrolment client's side performs them,
// by `tarnctl enroll --all --figures` run as a child, several rounds: per key
// type the time in the driver's exports, of it in the software token, and the
// share outside the token; the tarnctl process's private bytes and handle
// count at its start, at their peak and at its end, as it reports them; and
// the run's wall time against the sum of its steps' own durations, whose
// median ratio is the one target (bench/README.md).
//
//   bench_enrol [--rounds N]   runs of tarnctl enroll --all (default 5)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ClientConfig.h"
#include "bench/support/BenchSupport.h"

namespace {

// A whole run of every key type takes several seconds; a loaded machine may
// take many times that.
constexpr DWORD kRoundMs = 15 * 60 * 1000;
constexpr u32 kDefaultRounds = 5;
constexpr u32 kMaxRounds = 100;
// What a run may cost its user beyond its steps: the collector's start, the
// one wait for the last leave records, the program's loading.
constexpr double kWallOverStepsTarget = 1.3;

// One parsed line, word by word; a word without '=' is a key with an empty value, so its presence
// is tested with count().
typedef std::map<std::string, std::string> Fields;

// "figures process at=start handles=1" to {process: "", at: start, handles: 1};
// false for a line that is no figures line or has a malformed word.
bool ParseFiguresLine(const std::string &strLine, Fields &fields)
{
    // Words split at whitespace, so a value cannot itself contain a space.
    std::istringstream words(strLine);
    std::string strWord;
    if (!(words >> strWord) || strWord != "figures") {
        return false;
    }
    // Cleared only once the leading word has matched; for any other line the caller's map stays as
    // it was.
    fields.clear();
    while (words >> strWord) {
        // Only the first '=' splits a word: "a=b=c" gives a the value "b=c". A word such as "=5"
        // has no key and fails the whole line.
        const std::size_t uEq = strWord.find('=');
        if (uEq == 0) {
            return false;
        }
        if (uEq == std::string::npos) {
            fields[strWord] = ""; // the line's kind
        } else {
            // A key that comes twice on a line keeps its last value.
            fields[strWord.substr(0, uEq)] = strWord.substr(uEq + 1);
        }
    }
    return true;
}

// Succeeds only if the key is there and its whole value is a number. dOut may be written even on
// failure: "12ms" leaves 12 in it and returns false, so callers must go by the result.
bool FieldNumber(const Fields &fields, const char *pszName, double &dOut)
{
    const auto it = fields.find(pszName);
    // The empty value needs its own test: strtod would stop at once on the terminator, and the
    // check at the end would accept it as 0.
    if (it == fields.end() || it->second.empty()) {
        return false;
    }
    char *pszEnd = nullptr;
    dOut = std::strtod(it->second.c_str(), &pszEnd);
    return *pszEnd == '\0';
}

// One key type's figures in one round, times in microseconds as tarnctl prints them; main divides
// by 1000 for its table.
struct TypeRound {
    double dDriverUs = 0;
    double dTokenUs = 0;
    double dOutsideUs = 0;
    double dSessionUs = 0;
    double dCalls = 0;
};

// One process line: two byte counts and a handle count, held as double because FieldNumber yields
// that.
struct Sample {
    double dPrivate = 0;
    double dPeakPrivate = 0;
    double dHandles = 0;
};

struct Round {
    std::vector<std::pair<std::string, TypeRound>> vecTypes; // in tarnctl's order
    std::map<std::string, std::string> mapClass;
    Sample start, peak, end;
    int iSamples = 0;
    double dSeconds = 0;
    bool bRun = false;     // the run line was read
    double dWallUs = 0;    // tarnctl's own: since its process was created
    double dStepsUs = 0;   // its steps' own durations, summed
    double dSteps = 0;
};

// Runs tarnctl once with its output into strOutFile; its exit code, or -1.
int RunTarnCtl(const std::string &strArgs, const std::string &strOutFile)
{
    // The TRUE makes the file handle inheritable; without it the child could not write to the
    // handle passed as its output.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    // CREATE_ALWAYS empties what an earlier run may have left, so figures of two runs never mix in
    // the file.
    HANDLE hOut = CreateFileA(strOutFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hOut == INVALID_HANDLE_VALUE) {
        return -1;
    }
    std::string strCmd = "\"" + bench::ProgramFolder() + "tarnctl.exe\" " + strArgs;
    // CreateProcessA takes a non-const command line, hence the copy in a buffer with its own
    // terminator.
    std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
    vecCmd.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = hOut;
    // Errors go to the same file as the figures, so main can show both when a run fails; ReadRound
    // skips lines that do not begin with "figures ".
    si.hStdError = hOut;
    PROCESS_INFORMATION pi = {};
    int iExit = -1;
    if (CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        if (WaitForSingleObject(pi.hProcess, kRoundMs) != WAIT_OBJECT_0) {
            std::fprintf(stderr, "bench_enrol: tarnctl did not end within %lu s\n", kRoundMs / 1000);
            // TerminateProcess returns before the process is gone. The wait after it gives the
            // child up to 10 s to end and let go of the output file, which main deletes next.
            // iExit stays -1, so the round counts as failed.
            TerminateProcess(pi.hProcess, 0xDEAD);
            WaitForSingleObject(pi.hProcess, 10000);
        } else {
            DWORD dwExit = 0;
            GetExitCodeProcess(pi.hProcess, &dwExit);
            // Codes above 0x7FFFFFFF turn negative, 0xC0000005 into -1073741819; main only tests
            // for 0 and prints the number.
            iExit = static_cast<int>(dwExit);
        }
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(hOut);
    return iExit;
}

// The figures of one run's output; false with the reason on stderr.
bool ReadRound(const std::string &strOutFile, Round &round)
{
    std::ifstream in(strOutFile, std::ios::binary);
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (!strLine.empty() && strLine.back() == '\r') {
            strLine.pop_back();
        }
        Fields f;
        if (strLine.rfind("figures ", 0) != 0) {
            continue;
        }
        if (!ParseFiguresLine(strLine, f)) {
            std::fprintf(stderr, "bench_enrol: a figures line tarnctl printed does not parse: %s\n", strLine.c_str());
            return false;
        }
        if (f.count("run") != 0) {
            if (!FieldNumber(f, "wall_us", round.dWallUs) || !FieldNumber(f, "steps_us", round.dStepsUs) ||
                !FieldNumber(f, "steps", round.dSteps) || round.dStepsUs <= 0) {
                std::fprintf(stderr, "bench_enrol: the run line lacks a figure: %s\n", strLine.c_str());
                return false;
            }
            round.bRun = true;
            continue;
        }
        if (f.count("process") != 0) {
            Sample s;
            const std::string strAt = f["at"];
            if (!FieldNumber(f, "private_bytes", s.dPrivate) || !FieldNumber(f, "peak_private_bytes", s.dPeakPrivate) ||
                !FieldNumber(f, "handles", s.dHandles)) {
                std::fprintf(stderr, "bench_enrol: a process line lacks a figure: %s\n", strLine.c_str());
                return false;
            }
            (strAt == "start" ? round.start : strAt == "peak" ? round.peak : round.end) = s;
            round.iSamples += strAt == "start" || strAt == "peak" || strAt == "end" ? 1 : 0;
            continue;
        }
        TypeRound t;
        if (f["type"].size() != 1 || !FieldNumber(f, "driver_us", t.dDriverUs) ||
            !FieldNumber(f, "token_us", t.dTokenUs) || !FieldNumber(f, "outside_us", t.dOutsideUs) ||
            !FieldNumber(f, "session_us", t.dSessionUs) || !FieldNumber(f, "calls", t.dCalls)) {
            std::fprintf(stderr, "bench_enrol: a key type's line lacks a figure: %s\n", strLine.c_str());
            return false;
        }
        round.mapClass[f["type"]] = f["class"] + " " + f["certificates"];
        round.vecTypes.emplace_back(f["type"], t);
    }
    if (round.vecTypes.empty() || round.iSamples != 3 || !round.bRun) {
        std::fprintf(stderr, "bench_enrol: tarnctl printed %u key types, %d of the 3 process lines and %s run line\n",
                     static_cast<unsigned>(round.vecTypes.size()), round.iSamples, round.bRun ? "its" : "no");
        return false;
    }
    return true;
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// 3 for {1, 2, 3, 4}.
double MedianOf(std::vector<double> vec)
{
    if (vec.empty()) {
        return 0;
    }
    std::sort(vec.begin(), vec.end());
    return vec[vec.size() / 2];
}

double MaxOf(const std::vector<double> &vec)
{
    return vec.empty() ? 0 : *std::max_element(vec.begin(), vec.end());
}

double MiB(double dBytes)
{
    return dBytes / 1048576.0;
}

} // namespace

int main(int argc, char **argv)
{
    u32 u4Rounds = kDefaultRounds;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            u4Rounds = static_cast<u32>(std::min<long>(kMaxRounds, std::max(1L, std::atol(argv[i + 1]))));
        }
    }
    // tarnctl writes the configuration file when there is none; the user's is put back as it was.
    std::string strConfigBefore;
    const bool bConfigExisted = ConfigFileExists();
    if (bConfigExisted) {
        std::ifstream in(ConfigFilePath(), std::ios::binary);
        strConfigBefore.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    char szName[64];
    std::snprintf(szName, sizeof(szName), "TarnBench_enrol_%lu.txt", GetCurrentProcessId());
    const std::string strOutFile = bench::TempFolder() + szName;
    const char *pszArgs = "enroll --all --figures";

    std::printf("bench_enrol: tarnctl %s, %u rounds (each its own tarnctl process, with the log collector it\n"
                "attaches to or starts). Per key type, ms per enrolment: the key's exports (GenerateKeyPairs to\n"
                "GetSignCertSerialNumber, VerifyKey included), of it inside the token's entries, and outside the\n"
                "token; Initialize + Uninitialize apart (session). Medians over the rounds, and the largest.\n\n",
                pszArgs, u4Rounds);
    std::vector<Round> vecRounds;
    bool bOk = true;
    for (u32 r = 0; r < u4Rounds && bOk; ++r) {
        Round round;
        const i64 i8Start = bench::Now();
        const int iExit = RunTarnCtl(pszArgs, strOutFile);
        round.dSeconds = (bench::Now() - i8Start) / bench::TicksPerUs() / 1e6;
        if (iExit != 0) {
            std::fprintf(stderr, "bench_enrol: tarnctl %s exited with %d; its output:\n", pszArgs, iExit);
            std::ifstream in(strOutFile, std::ios::binary);
            std::fputs(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).c_str(),
                       stderr);
            bOk = false;
        } else if (!ReadRound(strOutFile, round)) {
            bOk = false;
        } else if (!vecRounds.empty() && round.vecTypes.size() != vecRounds[0].vecTypes.size()) {
            std::fprintf(stderr, "bench_enrol: round %u printed %u key types, round 1 %u\n", r + 1,
                         static_cast<unsigned>(round.vecTypes.size()),
                         static_cast<unsigned>(vecRounds[0].vecTypes.size()));
            bOk = false;
        } else {
            vecRounds.push_back(round);
        }
        DeleteFileA(strOutFile.c_str());
    }
    if (bConfigExisted) {
        std::ofstream out(ConfigFilePath(), std::ios::binary | std::ios::trunc);
        out << strConfigBefore;
    } else {
        DeleteFileA(ConfigFilePath().c_str());
    }
    if (!bOk) {
        std::printf("bench_enrol: an enrolment run FAILED\n");
        return 1;
    }

    std::printf("%-4s %-20s %5s %10s %10s %10s %10s %10s %8s %8s %10s\n", "type", "class", "calls", "enrol ms",
                "max", "token ms", "outside ms", "max", "outside", "max", "session ms");
    const Round &first = vecRounds[0];
    for (std::size_t i = 0; i < first.vecTypes.size(); ++i) {
        std::vector<double> vecDriver, vecToken, vecOutside, vecShare, vecSession;
        for (const Round &round : vecRounds) {
            const TypeRound &t = round.vecTypes[i].second;
            vecDriver.push_back(t.dDriverUs / 1000);
            vecToken.push_back(t.dTokenUs / 1000);
            vecOutside.push_back(t.dOutsideUs / 1000);
            vecShare.push_back(t.dDriverUs > 0 ? 100.0 * t.dOutsideUs / t.dDriverUs : 0.0);
            vecSession.push_back(t.dSessionUs / 1000);
        }
        const std::string &strType = first.vecTypes[i].first;
        std::printf("%-4s %-20s %5.0f %10.2f %10.2f %10.2f %10.3f %10.3f %7.2f%% %7.2f%% %10.2f\n", strType.c_str(),
                    first.mapClass.at(strType).c_str(), first.vecTypes[i].second.dCalls, MedianOf(vecDriver),
                    MaxOf(vecDriver), MedianOf(vecToken), MedianOf(vecOutside), MaxOf(vecOutside), MedianOf(vecShare),
                    MaxOf(vecShare), MedianOf(vecSession));
    }

    std::printf("\nthe tarnctl process (its own GetProcessMemoryInfo and handle count): private MiB / handles at\n"
                "its start (before the collector and the driver), the peak after any step, after the last\n"
                "Uninitialize; the system's peak of the private bytes\n");
    std::printf("%-6s %9s %18s %18s %18s %16s\n", "round", "seconds", "start", "peak", "end", "system peak MiB");
    for (std::size_t r = 0; r < vecRounds.size(); ++r) {
        const Round &round = vecRounds[r];
        std::printf("%-6u %9.1f %10.1f / %5.0f %10.1f / %5.0f %10.1f / %5.0f %16.1f\n", static_cast<unsigned>(r + 1),
                    round.dSeconds, MiB(round.start.dPrivate), round.start.dHandles, MiB(round.peak.dPrivate),
                    round.peak.dHandles, MiB(round.end.dPrivate), round.end.dHandles, MiB(round.peak.dPeakPrivate));
    }

    std::printf("\nthe run against its steps: tarnctl's wall time (since its process was created, up to its\n"
                "figures, the last leave record confirmed) and the sum of its steps' own durations (every\n"
                "export and tool step it printed); the child's whole life as measured here, start and exit\n"
                "included, against the same sum\n");
    std::printf("%-6s %6s %10s %10s %14s %10s %14s\n", "round", "steps", "steps s", "wall s", "wall / steps",
                "child s", "child / steps");
    std::vector<double> vecRatio, vecChildRatio;
    for (std::size_t r = 0; r < vecRounds.size(); ++r) {
        const Round &round = vecRounds[r];
        vecRatio.push_back(round.dWallUs / round.dStepsUs);
        vecChildRatio.push_back(round.dSeconds * 1e6 / round.dStepsUs);
        std::printf("%-6u %6.0f %10.2f %10.2f %14.3f %10.2f %14.3f\n", static_cast<unsigned>(r + 1), round.dSteps,
                    round.dStepsUs / 1e6, round.dWallUs / 1e6, vecRatio.back(), round.dSeconds, vecChildRatio.back());
    }
    const double dRatio = MedianOf(vecRatio);
    std::printf("median %38.3f %25.3f\n\n", dRatio, MedianOf(vecChildRatio));
    bench::Targets targets;
    char szWhat[96];
    std::snprintf(szWhat, sizeof(szWhat), "wall / steps median %.3f (<= %.1f)", dRatio, kWallOverStepsTarget);
    targets.Check("enrol.wall_over_steps", szWhat, dRatio <= kWallOverStepsTarget);
    targets.PrintSummary();
    return targets.ExitCode();
}
