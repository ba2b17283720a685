/*
 * Samples this process's memory and handle count, and adds up performance-counter ticks per
 * export. BeginProcessFigures, then NoteProcessPeak after the steps, then EndProcessFigures work
 * in that order on one set of figures for the whole process; no lock guards it, so they belong on
 * one thread. A figure the system does not give is left at 0 and not reported as an error.
 */
#include "RunFigures.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstring>

namespace {

bool g_bProcessFigures = false;
ProcessFigures g_figures;

// The system's list of every handle, for where GetProcessHandleCount answers
// 0 (Wine): the entries this process owns.
u32 HandlesFromSystemList()
{
    typedef LONG(WINAPI * PFN_NtQuerySystemInformation)(ULONG, PVOID, ULONG, PULONG);
    static const auto s_pfn = reinterpret_cast<PFN_NtQuerySystemInformation>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (s_pfn == nullptr) {
        return 0;
    }
    struct HandleEntry {
        ULONG u4OwnerPid;
        BYTE u1ObjectType;
        BYTE u1Flags;
        USHORT u2Value;
        PVOID pvObject;
        ULONG u4Access;
    };
    constexpr ULONG kSystemHandleInformation = 16;
    // The list grows between the size query and the read: a few tries, each larger.
    constexpr int kTries = 8;
    // Doubling alone comes to 8 MiB on the eighth try, so this limit of 64 MiB takes effect only
    // when the system asks for a very large buffer.
    constexpr std::size_t kMaxBytes = 64u << 20;
    std::vector<u8> vecBuffer(1 << 16);
    for (int iTry = 0; iTry < kTries; ++iTry) {
        ULONG u4Needed = 0;
        const LONG lStatus =
            s_pfn(kSystemHandleInformation, vecBuffer.data(), static_cast<ULONG>(vecBuffer.size()), &u4Needed);
        if (lStatus == 0) {
            ULONG u4Count = 0;
            std::memcpy(&u4Count, vecBuffer.data(), sizeof(u4Count));
            // The count is held to what the buffer has room for, so the loop below stays inside it
            // whatever number was reported.
            const std::size_t uFits = (vecBuffer.size() - sizeof(ULONG)) / sizeof(HandleEntry);
            u4Count = static_cast<ULONG>(std::min<std::size_t>(u4Count, uFits));
            const DWORD u4Pid = GetCurrentProcessId();
            u32 u4Mine = 0;
            for (ULONG i = 0; i < u4Count; ++i) {
                HandleEntry e;
                std::memcpy(&e, vecBuffer.data() + sizeof(ULONG) + i * sizeof(HandleEntry), sizeof(e));
                u4Mine += e.u4OwnerPid == u4Pid ? 1 : 0;
            }
            return u4Mine;
        }
        // Any status but 0 is treated as a buffer too small. The spare 4096 bytes allow for
        // handles opened in the meantime: with 65536 bytes now and 300000 needed, the next try has
        // 304096.
        const std::size_t uNext = std::max<std::size_t>(vecBuffer.size() * 2, std::size_t(u4Needed) + 4096);
        if (uNext > kMaxBytes) {
            return 0;
        }
        vecBuffer.resize(uNext);
    }
    return 0;
}

void RaisePeak(const ProcessSample &s)
{
    g_figures.peak.u8PrivateBytes = std::max(g_figures.peak.u8PrivateBytes, s.u8PrivateBytes);
    g_figures.peak.u8PeakPrivateBytes = std::max(g_figures.peak.u8PeakPrivateBytes, s.u8PeakPrivateBytes);
    g_figures.peak.u4Handles = std::max(g_figures.peak.u4Handles, s.u4Handles);
}

} // namespace

void AddExportTime(std::vector<ExportTime> &vecTimes, const std::string &strExport, u64 u8Ticks, u64 u8TokenTicks)
{
    auto it = std::find_if(vecTimes.begin(), vecTimes.end(),
                           [&](const ExportTime &t) { return t.strExport == strExport; });
    if (it == vecTimes.end()) {
        vecTimes.push_back(ExportTime{strExport, 0, 0, 0});
        // push_back may move the elements and invalidate the iterator, so it is taken anew. The
        // new entry starts at zero and gets the same additions as an old one.
        it = vecTimes.end() - 1;
    }
    ++it->u4Calls;
    it->u8Ticks += u8Ticks;
    it->u8TokenTicks += u8TokenTicks;
}

u64 TicksNow()
{
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return static_cast<u64>(li.QuadPart);
}

// Rounds down. At 10,000,000 ticks a second, 25,000,000 ticks give 2 whole seconds and 5,000,000
// ticks over: 2,000,000 + 500,000 = 2,500,000.
u64 TicksToUs(u64 u8Ticks)
{
    // The frequency is fixed while the system runs, so one query is enough. The fallback of 1
    // keeps the divisions below from dividing by zero.
    static const u64 s_u8PerSecond = [] {
        LARGE_INTEGER li;
        QueryPerformanceFrequency(&li);
        return li.QuadPart > 0 ? static_cast<u64>(li.QuadPart) : 1;
    }();
    // Split so that a long run's ticks times a million cannot overflow.
    return u8Ticks / s_u8PerSecond * 1000000 + u8Ticks % s_u8PerSecond * 1000000 / s_u8PerSecond;
}

ProcessSample SampleProcess()
{
    ProcessSample s;
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    pmc.cb = sizeof(pmc);
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&pmc), sizeof(pmc))) {
        // PrivateUsage is the commit charge on Windows and 0 under Wine,
        // where PagefileUsage carries it.
        s.u8PrivateBytes = std::max<u64>(pmc.PrivateUsage, pmc.PagefileUsage);
        // Held to at least the current value, so a sample's peak is never below its own private
        // bytes.
        s.u8PeakPrivateBytes = std::max<u64>(pmc.PeakPagefileUsage, s.u8PrivateBytes);
    }
    DWORD dwHandles = 0;
    // If the system's list gives nothing either, the count stays 0.
    if (!GetProcessHandleCount(GetCurrentProcess(), &dwHandles) || dwHandles == 0) {
        dwHandles = HandlesFromSystemList();
    }
    s.u4Handles = dwHandles;
    return s;
}

void BeginProcessFigures(const ProcessSample &start)
{
    g_figures.start = start;
    // Starting the peak at the start sample also discards the peak of an earlier run.
    g_figures.peak = start;
    g_bProcessFigures = true;
}

void NoteProcessPeak()
{
    // Returns before sampling, since the sample's system calls are the cost to be spared.
    if (!g_bProcessFigures) {
        return;
    }
    RaisePeak(SampleProcess());
}

ProcessFigures EndProcessFigures()
{
    g_figures.end = SampleProcess();
    // The end sample must count towards the peak before the copy is returned; otherwise the end
    // could exceed the peak.
    RaisePeak(g_figures.end);
    g_bProcessFigures = false;
    return g_figures;
}

u64 ProcessAgeUs()
{
    FILETIME ftCreation = {}, ftExit = {}, ftKernel = {}, ftUser = {}, ftNow = {};
    if (!GetProcessTimes(GetCurrentProcess(), &ftCreation, &ftExit, &ftKernel, &ftUser)) {
        return 0;
    }
    GetSystemTimeAsFileTime(&ftNow);
    const u64 u8Created = (static_cast<u64>(ftCreation.dwHighDateTime) << 32) | ftCreation.dwLowDateTime;
    const u64 u8Now = (static_cast<u64>(ftNow.dwHighDateTime) << 32) | ftNow.dwLowDateTime;
    // Both times are in units of 100 ns, so ten make a microsecond: a difference of 25,000,000 is
    // 2,500,000. If the system clock was set back behind the creation time the answer is 0, where
    // the unsigned subtraction would wrap to a huge number.
    return u8Now > u8Created ? (u8Now - u8Created) / 10 : 0;
}
