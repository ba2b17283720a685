// What the pure routines reach of the platform, for the host build only.
#include <cstring>

#include "interface/KeyIdParse.h"
#include "toolkit/Random.h"

// Type-2 padding draws its filler here. A fixed non-zero pattern keeps every
// run of a fuzz target repeatable; the DLL links the platform's source.
u32 GenRandomNonZero(u8 *pu1Out, u32 u4Len)
{
    for (u32 i = 0; i < u4Len; ++i) {
        pu1Out[i] = static_cast<u8>(1 + (i * 37) % 255);
    }
    return 0;
}

// The driver measures an identifier by the memory's protection; the fuzz
// targets hand in whole buffers.
size_t KeyIdTextLength(const char *pszText, size_t uMax)
{
    return strnlen(pszText, uMax);
}
