// What the pure routines reach of the platform, for the host build only.
#include <cstdint>
#include <cstring>

#include <sched.h>

#include "interface/KeyEvents.h"
#include "interface/ModuleState.h"
#include "interface/TextEnd.h"
#include "support/MemoryLayout.h"
#include "toolkit/Random.h"

// Type-2 padding draws its filler here. A fixed non-zero pattern keeps every
// run of a fuzz target repeatable; the DLL links the platform's source.
u32 GenRandomNonZero(u8 *pu1Out, u32 u4Len)
{
    for (u32 i = 0; i < u4Len; ++i) {
        pu1Out[i] = static_cast<u8>(1 + (i * 37) % 255);
    }
    return 0;
}

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kLayoutMax = 64;

FuzzRegion g_aRegions[kLayoutMax];
size_t g_uRegions = 0;
const char *g_pLow = nullptr;
const char *g_pHigh = nullptr;

} // namespace

void FuzzSetMemoryLayout(const FuzzRegion *pRegions, size_t uCount, const char *pLow, const char *pHigh)
{
    g_uRegions = uCount < kLayoutMax ? uCount : kLayoutMax;
    std::memcpy(g_aRegions, pRegions, g_uRegions * sizeof(FuzzRegion));
    g_pLow = pLow;
    g_pHigh = pHigh;
}

// The driver asks VirtualQuery; here the answer comes from the target's
// layout. Either way the walk learns where the region that holds the address
// ends, and whether it may be read.
bool QueryMemoryRegion(const void *p, MemoryRegion *pRegion)
{
    const char *pc = static_cast<const char *>(p);
    if (g_pLow != nullptr && pc >= g_pLow && pc < g_pHigh) {
        for (size_t i = 0; i < g_uRegions; ++i) {
            const FuzzRegion &r = g_aRegions[i];
            if (pc >= r.pBase && pc < r.pBase + r.uSize) {
                pRegion->pBase = r.pBase;
                pRegion->uSize = r.uSize;
                pRegion->bReadable = r.bReadable;
                return true;
            }
        }
        return false;
    }
    pRegion->pBase = reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(pc) & ~(uintptr_t)(kPage - 1));
    pRegion->uSize = kPage;
    pRegion->bReadable = true;
    return true;
}

// The PIN record lock waits for its holder; here the platform's yield is the
// host's.
void YieldToLockHolder(u32 u4Round)
{
    sched_yield();
}

// Key verification marks the key handed out by the last insertion finished.
// The hand-out rule lives with the key-event thread and its lock (KeyEvents.cpp,
// which needs the platform); the fuzz targets have no events, so no key was
// handed out and none is marked.
bool MarkHandedOutKeyFinished(u32 u4SlotId)
{
    return false;
}
