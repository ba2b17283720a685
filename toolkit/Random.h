// Random bytes from the platform's cryptographically secure source.
#pragma once

#include "tarn/Types.h"

// Fills u4Len bytes with random values from 1 to 255.
void GenRandomNonZero(u8 *pu1Out, u32 u4Len);
