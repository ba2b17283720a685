// Starting a thread that may still run when the process ends. Under Wine a
// process that ends while one of its threads is still being set up can die of
// a segmentation fault, or hang, after its work is done; so the thread is
// handed back only once it runs its own code. The wait is bounded: a starter
// that holds the loader lock keeps the new thread out of its start-up for as
// long as it holds it.
#pragma once

#include <windows.h>

#include <new>

constexpr DWORD RUNNING_THREAD_START_WAIT_MS = 2000;

namespace running_thread_detail {

// Shared by the starter and the thread; whichever lets go last frees it, so
// that a starter that gave up waiting leaves nothing dangling.
struct StartRecord {
    LPTHREAD_START_ROUTINE pfnEntry;
    LPVOID pvArg;
    HANDLE hRunning;
    LONG lRefs;
};

inline void Release(StartRecord *pRec)
{
    if (InterlockedDecrement(&pRec->lRefs) == 0) {
        CloseHandle(pRec->hRunning);
        delete pRec;
    }
}

inline DWORD WINAPI Trampoline(LPVOID pv)
{
    StartRecord *pRec = static_cast<StartRecord *>(pv);
    const LPTHREAD_START_ROUTINE pfnEntry = pRec->pfnEntry;
    const LPVOID pvArg = pRec->pvArg;
    SetEvent(pRec->hRunning);
    Release(pRec);
    return pfnEntry(pvArg);
}

} // namespace running_thread_detail

// CreateThread(nullptr, 0, pfnEntry, pvArg, 0, nullptr), returning once the
// thread runs (or after the bound); nullptr when no thread could be made.
inline HANDLE CreateRunningThread(LPTHREAD_START_ROUTINE pfnEntry, LPVOID pvArg)
{
    using running_thread_detail::StartRecord;
    StartRecord *pRec = new (std::nothrow) StartRecord{pfnEntry, pvArg, nullptr, 2};
    if (pRec == nullptr)
        return nullptr;
    pRec->hRunning = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (pRec->hRunning == nullptr) {
        delete pRec;
        return nullptr;
    }
    HANDLE hThread = CreateThread(nullptr, 0, &running_thread_detail::Trampoline, pRec, 0, nullptr);
    if (hThread == nullptr) {
        CloseHandle(pRec->hRunning);
        delete pRec;
        return nullptr;
    }
    WaitForSingleObject(pRec->hRunning, RUNNING_THREAD_START_WAIT_MS);
    running_thread_detail::Release(pRec);
    return hThread;
}
