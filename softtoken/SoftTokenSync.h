// Win32 slim locks and condition variables. The token's threads are still
// blocked in them when the process ends; unlike the pthread layer, these
// hold no process-wide state that the exit path would wait for.
#pragma once

#include <windows.h>

#include "tarn/Types.h"

namespace softtoken {

class SrwMutex {
public:
    SrwMutex() { InitializeSRWLock(&m_lock); }
    SrwMutex(const SrwMutex &) = delete;
    SrwMutex &operator=(const SrwMutex &) = delete;
    void lock() { AcquireSRWLockExclusive(&m_lock); }
    void unlock() { ReleaseSRWLockExclusive(&m_lock); }
    SRWLOCK *Native() { return &m_lock; }
private:
    SRWLOCK m_lock;
};

class CondVar {
public:
    CondVar() { InitializeConditionVariable(&m_cv); }
    CondVar(const CondVar &) = delete;
    CondVar &operator=(const CondVar &) = delete;
    // The caller holds the mutex.
    template <typename Pred>
    void Wait(SrwMutex &mutex, Pred pred)
    {
        while (!pred())
            SleepConditionVariableSRW(&m_cv, mutex.Native(), INFINITE, 0);
    }
    // As Wait, but gives up after u4Ms milliseconds: false when the
    // predicate still does not hold then.
    template <typename Pred>
    bool WaitFor(SrwMutex &mutex, u32 u4Ms, Pred pred)
    {
        const ULONGLONG u8Deadline = GetTickCount64() + u4Ms;
        while (!pred()) {
            ULONGLONG u8Now = GetTickCount64();
            if (u8Now >= u8Deadline)
                return false;
            SleepConditionVariableSRW(&m_cv, mutex.Native(), static_cast<DWORD>(u8Deadline - u8Now), 0);
        }
        return true;
    }
    void NotifyAll() { WakeAllConditionVariable(&m_cv); }
private:
    CONDITION_VARIABLE m_cv;
};

} // namespace softtoken
