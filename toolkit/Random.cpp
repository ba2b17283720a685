#include "toolkit/Random.h"

#include <windows.h>
#include <bcrypt.h>

#include "tarn/ResultCodes.h"
#include "toolkit/Wipe.h"

namespace {

constexpr u32 RANDOM_POOL_BYTES = 64;

long PlatformRandom(u8 *pu1Buffer, u32 u4Len)
{
    return BCryptGenRandom(nullptr, pu1Buffer, u4Len, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
}

// Read and written as one aligned pointer; only tests change it.
RandomSourceFn volatile g_pfnRandomSource = PlatformRandom;

} // namespace

void SetRandomSourceForTest(RandomSourceFn pfnSource)
{
    g_pfnRandomSource = pfnSource != nullptr ? pfnSource : PlatformRandom;
}

u32 GenRandomNonZero(u8 *pu1Out, u32 u4Len)
{
    const RandomSourceFn pfnSource = g_pfnRandomSource;
    u8 au1Pool[RANDOM_POOL_BYTES];
    u32 u4Filled = 0;
    u32 u4FailedInRow = 0;
    while (u4Filled < u4Len) {
        // No fallback to a weaker source: padding and session keys must not be guessable.
        const bool bDrawn = pfnSource(au1Pool, sizeof(au1Pool)) == 0;
        const u32 u4Before = u4Filled;
        for (u32 i = 0; bDrawn && i < sizeof(au1Pool) && u4Filled < u4Len; ++i) {
            if (au1Pool[i] != 0x00) {
                pu1Out[u4Filled++] = au1Pool[i];
            }
        }
        // A working source gives 64 zero bytes with probability 2^-512: a
        // draw without progress is a source that is broken, not unlucky.
        u4FailedInRow = u4Filled != u4Before ? 0 : u4FailedInRow + 1;
        if (u4FailedInRow >= RANDOM_DRAW_ATTEMPTS) {
            WipeMemory(pu1Out, u4Len);
            WipeMemory(au1Pool, sizeof(au1Pool));
            return TARN_E_RANDOM_FAILED;
        }
    }
    WipeMemory(au1Pool, sizeof(au1Pool));
    return TARN_OK;
}
