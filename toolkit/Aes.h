// AES-128/192/256 (FIPS 197) behind SymCrypt.
#pragma once

#include "tarn/Types.h"

// u4CipherId from SymAlgFlag2CipherId. Returns 1 when it ran (then *pu4OutLen =
// u4InLen), 0 when it refused, writing nothing: null buffers, a length that is
// 0 or not a multiple of the block, an unknown cipher number, mode or direction.
u32 AesCrypt(const u8 *pu1Key, u32 u4CipherId, const u8 *pu1Iv, const u8 *pu1In, u32 u4InLen,
             u8 *pu1Out, u32 *pu4OutLen, u32 u4Mode, u32 u4Direction);
