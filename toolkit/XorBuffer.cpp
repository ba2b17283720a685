/*
 * XORs a buffer in place; applying the same mask twice restores it.
 */
#include "toolkit/XorBuffer.h"

void XorBuffer(const u8 *pu1Mask, u8 *pu1Buf, u32 u4Len)
{
    for (u32 i = 0; i < u4Len; ++i) {
        pu1Buf[i] ^= pu1Mask[i];
    }
}
