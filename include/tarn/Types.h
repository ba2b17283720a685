// Fixed-width types shared by every part of the driver, the software token and the tools.
#pragma once

#include <cstddef>
#include <cstdint>

typedef std::uint8_t  u8;
typedef std::uint16_t u16;
typedef std::uint32_t u32;
typedef std::uint64_t u64;
typedef std::int32_t  i32;
typedef std::int64_t  i64;

// Entries of the slot library and the key-event callback use the stdcall convention.
#define SLOTAPI __stdcall

// The driver's exports are cdecl with undecorated names (TarnVorel.def).
#define TARNAPI __cdecl
