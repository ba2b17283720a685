// SM4 (GB/T 32907-2016) behind SymCrypt.
#pragma once

#include "tarn/Types.h"

// Returns 1 when it ran (then *pu4OutLen = u4InLen), 0 when it refused, writing
// nothing: null buffers, a length that is 0 or not a multiple of 16, an unknown
// mode or direction.
u32 SM4Crypt(const u8 *pu1Key, const u8 *pu1Iv, const u8 *pu1In, u32 u4InLen,
             u8 *pu1Out, u32 *pu4OutLen, u32 u4Mode, u32 u4Direction);
