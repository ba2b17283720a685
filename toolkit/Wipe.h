// Clearing of key schedules and work blocks that the compiler may not drop.
#pragma once

#include <cstddef>
#include <cstring>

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
