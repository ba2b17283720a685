// Masking a buffer with a fixed pattern.
#pragma once

#include "tarn/Types.h"

// pu1Buf[i] ^= pu1Mask[i] for the u4Len bytes, in order.
void XorBuffer(const u8 *pu1Mask, u8 *pu1Buf, u32 u4Len);
