#include "bench/support/BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {

i64 Now()
{
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return li.QuadPart;
}

double TicksPerUs()
{
    // Queried once, on the first call, as the frequency is fixed while the system runs. At
    // 10,000,000 ticks a second the result is 10.
    static const double s_dTicksPerUs = [] {
        LARGE_INTEGER li;
        QueryPerformanceFrequency(&li);
        return static_cast<double>(li.QuadPart) / 1e6;
    }();
    return s_dTicksPerUs;
}

// Taken by value because it is sorted here; the caller's order stays. An empty input leaves every
// figure at 0.
Stats Summarise(std::vector<i64> vecTicks)
{
    Stats s;
    s.uCount = vecTicks.size();
    if (vecTicks.empty()) {
        return s;
    }
    std::sort(vecTicks.begin(), vecTicks.end());
    // The upper median: of 4 samples this is index 2, the third smallest, not the mean of the
    // middle two.
    s.dMedianUs = vecTicks[vecTicks.size() / 2] / TicksPerUs();
    // Of 200 samples this is index 198, the second largest. Up to 100 samples it is the last
    // index, so the 99th percentile equals the maximum.
    s.dP99Us = vecTicks[std::min(vecTicks.size() - 1, vecTicks.size() * 99 / 100)] / TicksPerUs();
    s.dMaxUs = vecTicks.back() / TicksPerUs();
    return s;
}

std::string ProgramFolder()
{
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string str = szPath;
    // The + 1 keeps the backslash. If the path has none, npos + 1 wraps to 0 and the result is
    // empty.
    return str.substr(0, str.find_last_of('\\') + 1);
}

std::string TempFolder()
{
    char szTemp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szTemp);
    return szTemp;
}

HANDLE StartChild(const std::string &strProgram, const std::string &strArgs)
{
    // The program path is quoted because it may hold spaces; strArgs goes in as given, so the
    // caller quotes what needs it.
    std::string strCmd = "\"" + ProgramFolder() + strProgram + "\" " + strArgs;
    // CreateProcessA takes a non-const command line, hence a writable, null-terminated copy.
    std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
    vecCmd.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return nullptr;
    }
    // Closing the thread handle does not affect the running child; only the process handle is
    // handed out.
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

ChildCollector::~ChildCollector()
{
    Stop();
}

bool ChildCollector::Start(const char *pszSession, const char *pszTag, const char *pszOptions)
{
    char szName[96];
    std::snprintf(szName, sizeof(szName), "TarnBench_%s_%lu", pszTag, GetCurrentProcessId());
    m_strStore = TempFolder() + szName + ".dat";
    m_strStats = m_strStore + ".stats";
    DeleteFileA(m_strStore.c_str());
    DeleteFileA(m_strStats.c_str());
    const std::string strStop = std::string("Local\\") + szName + "_Stop";
    const std::string strReady = std::string("Local\\") + szName + "_Ready";
    m_hStop = CreateEventA(nullptr, TRUE, FALSE, strStop.c_str());
    HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, strReady.c_str());
    std::string strCmd = "\"" + ProgramFolder() + "tarncollector.exe\" serve";
    if (pszSession != nullptr) {
        strCmd += std::string(" --session ") + pszSession;
    }
    strCmd += " --store \"" + m_strStore + "\" --stats \"" + m_strStats + "\" --max-bytes 0 --stop-event " +
              strStop + " --ready-event " + strReady + " " +
              (pszOptions != nullptr ? pszOptions : "--max-rate 0 --max-rate-per-pid 0");
    std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
    vecCmd.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    const bool bStarted =
        CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &m_pi) != 0;
    HANDLE ah[2] = {hReady, m_pi.hProcess};
    const DWORD u4Wait = bStarted ? WaitForMultipleObjects(2, ah, FALSE, 20000) : WAIT_FAILED;
    CloseHandle(hReady);
    if (u4Wait != WAIT_OBJECT_0) {
        std::fprintf(stderr, "the log collector (%s) did not start%s\n", pszTag,
                     u4Wait == WAIT_OBJECT_0 + 1 ? ": it exited (another one serves the session?)" : "");
        return false;
    }
    return true;
}

bool ChildCollector::Stop()
{
    if (m_pi.hProcess == nullptr) {
        return true;
    }
    SetEvent(m_hStop);
    const bool bStopped = WaitForSingleObject(m_pi.hProcess, 10000) == WAIT_OBJECT_0;
    if (!bStopped) {
        TerminateProcess(m_pi.hProcess, 1);
    }
    CloseHandle(m_pi.hProcess);
    CloseHandle(m_pi.hThread);
    CloseHandle(m_hStop);
    m_pi = {};
    m_hStop = nullptr;
    unsigned long long u8B = 0, u8R = 0, u8F = 0;
    if (FILE *pFile = std::fopen(m_strStats.c_str(), "rb")) {
        char szLine[1024] = {};
        if (std::fgets(szLine, sizeof(szLine), pFile) != nullptr &&
            std::sscanf(szLine, "batches=%llu records=%llu refused=%llu", &u8B, &u8R, &u8F) == 3) {
            m_u8Batches = u8B;
            m_u8Records = u8R;
            m_u8Refused = u8F;
            unsigned long long u8Over = 0;
            if (const char *psz = std::strstr(szLine, "over-bound-records=")) {
                std::sscanf(psz, "over-bound-records=%llu", &u8Over);
            }
            m_u8OverBoundRecords = u8Over;
        }
        std::fclose(pFile);
    }
    if (!m_bKeepStore) {
        DeleteStore();
    }
    DeleteFileA(m_strStats.c_str());
    return bStopped;
}

void ChildCollector::DeleteStore() const
{
    DeleteFileA(m_strStore.c_str());
}

u64 ChildCollector::RecordCount() const
{
    WIN32_FILE_ATTRIBUTE_DATA fad;
    if (!GetFileAttributesExA(m_strStore.c_str(), GetFileExInfoStandard, &fad)) {
        return 0;
    }
    // The count comes from the file size alone, without opening the store; the division drops a
    // partly written record at the end.
    return ((static_cast<u64>(fad.nFileSizeHigh) << 32) | fad.nFileSizeLow) / LOG_RECORD_SIZE;
}

u64 ChildCollector::WaitSettled(u32 u4QuietMs, u32 u4MaxMs) const
{
    const DWORD u4Start = GetTickCount();
    u64 u8Last = RecordCount();
    DWORD u4Changed = GetTickCount();
    // Unsigned subtraction stays right when GetTickCount wraps to 0 after about 49.7 days.
    while (GetTickCount() - u4Start < u4MaxMs) {
        Sleep(20);
        const u64 u8Now = RecordCount();
        // Each change restarts the quiet period: with u4QuietMs at 200, the wait ends about 200 ms
        // after the last change seen. If u4MaxMs runs out first, the count returned may still be
        // growing.
        if (u8Now != u8Last) {
            u8Last = u8Now;
            u4Changed = GetTickCount();
        } else if (GetTickCount() - u4Changed >= u4QuietMs) {
            break;
        }
    }
    return u8Last;
}

std::vector<BlkLogRecord> ChildCollector::ReadFrom(u64 u8First) const
{
    std::vector<BlkLogRecord> vec;
    // Sharing all three kinds of access keeps this handle out of the way of a child that is still
    // writing.
    HANDLE h = CreateFileA(m_strStore.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return vec;
    }
    LARGE_INTEGER liPos;
    liPos.QuadPart = static_cast<LONGLONG>(u8First * LOG_RECORD_SIZE);
    if (SetFilePointerEx(h, liPos, nullptr, FILE_BEGIN)) {
        BlkLogRecord blk;
        DWORD u4Read = 0;
        // A short read, at the end of the file or inside a record still being written, ends the
        // loop, so only whole records are returned.
        while (ReadFile(h, &blk, sizeof(blk), &u4Read, nullptr) && u4Read == sizeof(blk)) {
            // Both texts are forced to end inside their fields, so callers can use them as C
            // strings whatever the file holds.
            blk.m_szMessage[LOG_MESSAGE_CAPACITY - 1] = '\0';
            blk.m_szSource[LOG_SOURCE_CAPACITY - 1] = '\0';
            vec.push_back(blk);
        }
    }
    CloseHandle(h);
    return vec;
}

namespace {

// The build's source folder as this program sees it under Wine (drive Z: is
// the host's root), or the Windows path as given.
std::string ReadmePath()
{
    std::string str = TARN_BENCH_README;
    if (!str.empty() && str[0] == '/') {
        // For example, /src/README.md becomes Z:\src\README.md.
        std::replace(str.begin(), str.end(), '/', '\\');
        str = "Z:" + str;
    }
    return str;
}

} // namespace

// The accepted misses are the first word of each line of the README's block
// fenced with "```accepted-misses".
Targets::Targets()
{
    std::ifstream file(ReadmePath());
    if (!file) {
        return;
    }
    m_bReadmeRead = true;
    std::string strLine;
    bool bInBlock = false;
    while (std::getline(file, strLine)) {
        if (!strLine.empty() && strLine.back() == '\r') {
            strLine.pop_back();
        }
        if (!bInBlock) {
            // With position 0, rfind is a plain prefix test, so text may follow the fence. The
            // fence line itself is consumed here and never taken as a name.
            bInBlock = strLine.rfind("```accepted-misses", 0) == 0;
            continue;
        }
        if (strLine.rfind("```", 0) == 0) {
            break;
        }
        std::istringstream words(strLine);
        std::string strName;
        // Blank lines yield no word, and a first word starting with # is skipped. The rest of a
        // line is free text.
        if (words >> strName && strName[0] != '#') {
            m_vecAccepted.push_back(strName);
        }
    }
}

// A met target counts as met even if its name is on the accepted list. One unaccepted miss makes
// ExitCode return 1 for good, whatever is checked later.
void Targets::Check(const std::string &strName, const std::string &strWhat, bool bMet)
{
    const char *pszVerdict = "met";
    if (bMet) {
        ++m_u4Met;
    } else if (std::find(m_vecAccepted.begin(), m_vecAccepted.end(), strName) != m_vecAccepted.end()) {
        pszVerdict = "missed (accepted in bench/README.md)";
        ++m_u4Accepted;
    } else {
        pszVerdict = "MISSED";
        ++m_u4Missed;
        m_bUnaccepted = true;
    }
    std::printf("  target %s: %s: %s\n", strName.c_str(), strWhat.c_str(), pszVerdict);
    std::fflush(stdout);
}

void Targets::PrintSummary() const
{
    std::printf("targets: %u met, %u missed and accepted, %u MISSED%s\n", m_u4Met, m_u4Accepted, m_u4Missed,
                m_bReadmeRead ? "" : " (bench/README.md not found: no miss is accepted)");
}

} // namespace bench
