// Scope guards for what a key operation takes from the slot library: each
// releases on every path, in the reverse order of taking. Taking stays an
// explicit call at the point the operation needs it, so a guard never moves
// a slot call. Free of the platform's headers.
#pragma once

#include "slot/SlotTable.h"
#include "tarn/Types.h"

// SlotLock on Lock(), SlotUnlock on Unlock() or at the end of the scope.
class SlotLockGuard {
public:
    SlotLockGuard() = default;
    SlotLockGuard(const SlotLockGuard &) = delete;
    SlotLockGuard &operator=(const SlotLockGuard &) = delete;
    ~SlotLockGuard() { Unlock(); }

    // The slot library's answer is not examined: the lock counts as taken once
    // SlotLock was called, so SlotUnlock always follows it.
    void Lock(u32 u4SlotId)
    {
        g_SlotFunctionList.SlotLock(u4SlotId);
        m_u4SlotId = u4SlotId;
        m_bLocked = true;
    }
    void Unlock()
    {
        if (m_bLocked) {
            m_bLocked = false;
            g_SlotFunctionList.SlotUnlock(m_u4SlotId);
        }
    }
    bool IsLocked() const { return m_bLocked; }

private:
    u32 m_u4SlotId = 0;
    bool m_bLocked = false;
};

// A hash object of the slot library, destroyed at the end of the scope once
// SlotCreateHash succeeded.
class HashObject {
public:
    HashObject() = default;
    HashObject(const HashObject &) = delete;
    HashObject &operator=(const HashObject &) = delete;
    ~HashObject()
    {
        if (m_bCreated) {
            g_SlotFunctionList.SlotDestroyHash(m_u4Hash);
        }
    }

    u32 Create(u32 u4SlotId, u32 u4HashId)
    {
        u32 u4Hash = 0;
        u32 u4Result = g_SlotFunctionList.SlotCreateHash(u4SlotId, u4HashId, &u4Hash);
        if (u4Result == 0) {
            m_u4Hash = u4Hash;
            m_bCreated = true;
        }
        return u4Result;
    }
    u32 Handle() const { return m_u4Hash; }

private:
    u32 m_u4Hash = 0;
    bool m_bCreated = false;
};
