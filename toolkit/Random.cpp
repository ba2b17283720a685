#include "toolkit/Random.h"

#include <windows.h>
#include <bcrypt.h>

void GenRandomNonZero(u8 *pu1Out, u32 u4Len)
{
    u8 au1Pool[64];
    u32 u4Filled = 0;
    while (u4Filled < u4Len) {
        if (BCryptGenRandom(nullptr, au1Pool, sizeof(au1Pool), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
            // No fallback to a weaker source: padding and session keys must not be guessable.
            continue;
        }
        for (u32 i = 0; i < sizeof(au1Pool) && u4Filled < u4Len; ++i) {
            if (au1Pool[i] != 0x00) {
                pu1Out[u4Filled++] = au1Pool[i];
            }
        }
    }
    SecureZeroMemory(au1Pool, sizeof(au1Pool));
}
