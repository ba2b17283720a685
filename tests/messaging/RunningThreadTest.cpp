// A thread that may outlive its process is handed back only once it has begun
// to run: a process ending at once afterwards then never meets it half set up
// (softtoken_fresh_exit shows that part, 200 exits right after start-up). The
// wait ends just before the entry is called, so the entry itself may still be
// on its way when the starter returns; here the entry runs with its argument
// and its result is the thread's.
#include <windows.h>

#include <gtest/gtest.h>

#include "tarn/RunningThread.h"

namespace {

constexpr DWORD THREAD_END_BOUND_MS = 10000;

struct Probe {
    volatile LONG lEntered = 0;
    HANDLE hRelease = nullptr;
    DWORD dwResult = 0;
};

DWORD WINAPI ProbeEntry(LPVOID pv)
{
    Probe *pProbe = static_cast<Probe *>(pv);
    InterlockedExchange(&pProbe->lEntered, 1);
    WaitForSingleObject(pProbe->hRelease, THREAD_END_BOUND_MS);
    return pProbe->dwResult;
}

TEST(RunningThreadTest, EntryRunsWithItsArgumentAndItsResultIsTheThreads)
{
    Probe probe;
    probe.hRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    probe.dwResult = 0x5EED;
    ASSERT_NE(probe.hRelease, nullptr);
    HANDLE hThread = CreateRunningThread(&ProbeEntry, &probe);
    ASSERT_NE(hThread, nullptr) << "error " << GetLastError();
    SetEvent(probe.hRelease);
    ASSERT_EQ(WaitForSingleObject(hThread, THREAD_END_BOUND_MS), WAIT_OBJECT_0);
    DWORD dwExit = 0;
    GetExitCodeThread(hThread, &dwExit);
    CloseHandle(hThread);
    CloseHandle(probe.hRelease);
    EXPECT_EQ(InterlockedCompareExchange(&probe.lEntered, 0, 0), 1) << "the entry never ran";
    EXPECT_EQ(dwExit, 0x5EEDu) << "the entry's argument or result went astray";
}

} // namespace
