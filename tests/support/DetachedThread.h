// A thread nobody joins, for a call that may never return (a blocked export
// under test): the test bounds its own wait and the thread ends with the
// process.
//
// Made with CreateThread, not a detached std::thread. Under Wine 8 with
// mingw-w64's winpthreads, a pthread detached right after its creation was
// seen not to start for tens of seconds while the machine's processors were
// oversubscribed: it waited in winpthreads' start-up until the process's next
// pthread call (tests/wine/detached_pthread.c shows it). A joinable
// std::thread is not affected.
#pragma once

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "tarn/RunningThread.h"

namespace detached_thread_detail {

template <typename F>
DWORD WINAPI Entry(LPVOID pv)
{
    std::unique_ptr<F> pFn(static_cast<F *>(pv));
    try {
        (*pFn)();
    } catch (...) {
        // Nothing may leave a thread entry; the test sees the call never finish.
    }
    return 0;
}

} // namespace detached_thread_detail

// Runs fn on a thread of its own, returning once that thread runs.
template <typename F>
void StartDetachedThread(F fn)
{
    auto pFn = std::make_unique<F>(std::move(fn));
    HANDLE hThread = CreateRunningThread(&detached_thread_detail::Entry<F>, pFn.get());
    if (hThread == nullptr)
        throw std::runtime_error("CreateThread failed");
    pFn.release(); // the thread owns it now
    CloseHandle(hThread);
}
