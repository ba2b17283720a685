// The layout of a session's shared block and the reading of the values in
// it that another process wrote: the block's size field, and the length and
// offset of an answer. Plain routines over bytes and sizes, kept free of the
// platform's headers so that they also build for the host's fuzz targets.
#pragma once

#include <cstddef>

#include "tarn/Types.h"

// Session parameters (532 bytes) as the IPC client fills them.
constexpr u32 OX_PARAMS_SIZE             = 532;
constexpr u32 OX_PARAMS_NAME_OFFSET      = 268;
constexpr u32 OX_PARAMS_NAME_CAPACITY    = 260; // bytes from 268 up to the capacity field
constexpr u32 OX_PARAMS_CAPACITY_OFFSET  = 528;
constexpr u32 OX_SESSION_NAME_MAX        = 128;

// Block layout: u32 total size at 0, then the message area.
constexpr u32 OX_BLOCK_SIZE_FIELD        = 4;
constexpr u32 OX_HEADER_SIZE             = 256;
constexpr u32 OX_HEADER_LENGTH_OFFSET    = 16;
constexpr u32 OX_HEADER_PAYLOAD_OFFSET   = 20;
constexpr u32 OX_HEADER_KIND_OFFSET      = 8;
constexpr u32 OX_REQUEST_KIND            = 2;

// The total size of a block mapped in a view of uViewSize bytes at pu1View:
// u4Created (the size field plus the message area asked for) when this
// process made the block, else the size field its maker stored, which is
// read only when the view holds it. TARN_E_MALFORMED, *pu4Total untouched,
// for a total that leaves no message area or does not fit the view.
u32 OxBlockTotalSize(bool bCreated, u32 u4Created, const u8 *pu1View, size_t uViewSize, u32 *pu4Total);

// 0 when u4Len bytes from u4Offset lie inside a message area of u4AreaSize
// bytes; TARN_E_OFFSET_OUTSIDE for an offset at or past its end,
// TARN_E_PAST_END for a range that runs past it.
u32 OxAreaRangeCheck(u32 u4AreaSize, u32 u4Offset, u32 u4Len);

// Where the answer's payload lies, read from the answer header (the first
// OX_HEADER_SIZE bytes of the area): true, with *pu4Offset and *pu4Len, when
// its length is not 0, fits the caller's u4Capacity bytes and the range lies
// inside the area; false (outputs untouched) when nothing may be read.
bool OxAnswerPayload(const u8 *pu1Header, u32 u4AreaSize, u32 u4Capacity, u32 *pu4Offset, u32 *pu4Len);
