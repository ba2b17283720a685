// A thread that may outlive its process is handed back only once it runs its
// own code: a process ending at once afterwards then never meets it half set up.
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

TEST(RunningThreadTest, EntryHasBegunWhenTheStarterReturns)
{
    Probe probe;
    probe.hRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    probe.dwResult = 0x5EED;
    ASSERT_NE(probe.hRelease, nullptr);
    HANDLE hThread = CreateRunningThread(&ProbeEntry, &probe);
    ASSERT_NE(hThread, nullptr) << "error " << GetLastError();
    const LONG lEntered = InterlockedCompareExchange(&probe.lEntered, 0, 0);
    SetEvent(probe.hRelease);
    ASSERT_EQ(WaitForSingleObject(hThread, THREAD_END_BOUND_MS), WAIT_OBJECT_0);
    DWORD dwExit = 0;
    GetExitCodeThread(hThread, &dwExit);
    CloseHandle(hThread);
    CloseHandle(probe.hRelease);
    EXPECT_EQ(lEntered, 1) << "the thread had not reached its entry yet";
    EXPECT_EQ(dwExit, 0x5EEDu) << "the entry's argument or result went astray";
}

} // namespace
