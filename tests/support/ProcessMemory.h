// The process's private memory, for the soak tests. Wine leaves PrivateUsage
// at 0 and reports the same figure as PagefileUsage. Link psapi.
#pragma once

#include <windows.h>
#include <psapi.h>

#include "tarn/Types.h"

inline u64 PrivateBytes()
{
    PROCESS_MEMORY_COUNTERS_EX blk = {};
    blk.cb = sizeof(blk);
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&blk), sizeof(blk))) {
        return 0;
    }
    return blk.PrivateUsage != 0 ? blk.PrivateUsage : blk.PagefileUsage;
}
