// Clearing of key schedules and work blocks that the compiler may not drop.
#pragma once

#include <cstddef>
#include <cstring>

#include "tarn/Types.h"

inline void WipeMemory(void *pv, std::size_t uLen)
{
    std::memset(pv, 0, uLen);
#if defined(__GNUC__)
    // The buffer counts as read afterwards, so the clearing stays.
    __asm__ __volatile__("" : : "r"(pv) : "memory");
#else
    volatile unsigned char *p = static_cast<volatile unsigned char *>(pv);
    while (uLen--) *p++ = 0;
#endif
}

// A fixed work area for secrets (session keys, padded keys, plaintext,
// signatures): zeroed when made, cleared on the way out whatever path is taken.
template <std::size_t N>
class WipedArea {
public:
    WipedArea() { std::memset(m_au1Data, 0, N); }
    WipedArea(const WipedArea &) = delete;
    WipedArea &operator=(const WipedArea &) = delete;
    ~WipedArea() { WipeMemory(m_au1Data, N); }
    u8 *Data() { return m_au1Data; }
    static constexpr u32 Size() { return static_cast<u32>(N); }

private:
    u8 m_au1Data[N];
};
