// Hexadecimal dump of a buffer as one log record.
#pragma once

#include "tarn/Types.h"

constexpr u32 LOGHEX_MAX_BYTES = 2048; // longer buffers are dumped up to this many bytes

// Writes the first min(u4InLen, LOGHEX_MAX_BYTES) bytes of pu1In as upper-case
// hexadecimal digits, without separators, as one record of the process's
// logger. Nothing for a null buffer or when no logger exists; an empty record
// for length 0. Never call it on key material or PINs.
void WriteLogHex(u32 u4Level, const char *pszSourceFile, u32 u4Line, const u8 *pu1In, u32 u4InLen);
