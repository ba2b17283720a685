// Base64 text (RFC 4648 standard alphabet) to bytes.
#pragma once

#include "tarn/Types.h"

// Decodes u4InLen characters of pu1In (no terminator needed) into pu1Out and
// writes one uncounted 0x00 after the bytes. Returns the number of bytes
// decoded; 0 for a text shorter than four characters (then nothing is written).
// pu1Out must hold 3 * ceil(u4InLen / 4) + 1 bytes. The text must hold no
// blanks or line breaks.
u32 Base64Decode(const u8 *pu1In, u32 u4InLen, u8 *pu1Out);

// Number of bytes Base64Decode gives for the same text, without decoding it:
// callers size or refuse a work area before anything is written.
u32 Base64DecodedLength(const u8 *pu1In, u32 u4InLen);

// Certificate text as enrolment clients send it: Base64 in lines of
// CERT_TEXT_LINE characters, separated by CR, LF or CR LF, possibly with a ','
// before a line.
constexpr u32 CERT_TEXT_LINE = 64;

// Drops the line separators (CR, LF, ',') of u4Len characters of pszCert (no
// terminator needed) into pszOut and writes a NUL after them; *pu4OutLen gets
// the count without the NUL. While at least CERT_TEXT_LINE characters remain,
// a separator is skipped and anything else starts a run of CERT_TEXT_LINE
// characters that is copied unexamined (so lines of other lengths keep the
// separators that fall inside such runs); the tail is copied character by
// character without its separators. Returns 0; TARN_E_INVALID_ARG for a null
// pointer; TARN_E_BUFFER_TOO_SMALL when the cleaned text and its NUL would not
// fit u4OutCapacity, and then nothing is written and *pu4OutLen gets the count
// the text would need.
u32 CleanCertText(const char *pszCert, u32 u4Len, char *pszOut, u32 u4OutCapacity, u32 *pu4OutLen);
