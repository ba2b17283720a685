// Base64 text (RFC 4648 standard alphabet) to bytes.
#pragma once

#include "tarn/Types.h"

// Decodes u4InLen characters of pu1In (no terminator needed) into pu1Out and
// writes one uncounted 0x00 after the bytes. Returns the number of bytes
// decoded; 0 for a text shorter than four characters (then nothing is written).
// pu1Out must hold 3 * ceil(u4InLen / 4) + 1 bytes. The text must hold no
// blanks or line breaks.
u32 Base64Decode(const u8 *pu1In, u32 u4InLen, u8 *pu1Out);
