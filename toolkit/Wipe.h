// Clearing of key schedules and work blocks that the compiler may not drop.
#pragma once

#include <cstddef>

inline void WipeMemory(void *pv, std::size_t uLen)
{
    volatile unsigned char *p = static_cast<volatile unsigned char *>(pv);
    while (uLen--) *p++ = 0;
}
