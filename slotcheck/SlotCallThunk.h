// Calls into a slot library that cannot upset the caller's stack: the
// arguments are pushed by a small assembly routine that keeps its own copy of
// the stack pointer, so an entry built with the wrong calling convention
// (cdecl instead of stdcall: its arguments left on the stack) is measured and
// undone instead of crashing the program.
#pragma once

#include "tarn/Types.h"

constexpr u32 SLOT_CALL_MAX_ARGS = 8;

// Calls pfnEntry with u4Count 32-bit arguments (pau4Args[0] first, as C
// passes them). *piImbalance gets the stack pointer after the return minus
// the one a stdcall entry leaves: 0 for stdcall, -4 * u4Count when the
// entry left its arguments behind (cdecl), positive when it took more than it
// was given. The stack is put back in every case. Returns the entry's result.
extern "C" u32 __cdecl SlotCallChecked(const void *pfnEntry, const u32 *pau4Args, u32 u4Count, i32 *piImbalance);
