// Random bytes from the platform's cryptographically secure source.
#pragma once

#include "tarn/Types.h"

// Draws of the source in a row that may fail (or bring no non-zero byte)
// before GenRandomNonZero gives up. Its callers hold the slot lock, so a
// broken source must end the call rather than spin.
constexpr u32 RANDOM_DRAW_ATTEMPTS = 4;

// Fills u4Len bytes with random values from 1 to 255 and returns 0. When the
// source fails RANDOM_DRAW_ATTEMPTS times in a row it returns
// TARN_E_RANDOM_FAILED with the whole area cleared to 0x00, never a partly
// filled area that could pass for random bytes.
[[nodiscard]] u32 GenRandomNonZero(u8 *pu1Out, u32 u4Len);

// The source behind GenRandomNonZero: BCryptGenRandom's signature without the
// algorithm handle, returning an NTSTATUS. Null restores the platform's source.
// Lets tests make the source fail; nothing else replaces it.
typedef long (*RandomSourceFn)(u8 *pu1Buffer, u32 u4Len);
void SetRandomSourceForTest(RandomSourceFn pfnSource);
