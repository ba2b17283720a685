#include <cstring>

#include "interface/Configuration.h"
#include "interface/ModuleState.h"

PinReadResult TakeUserPin(const char *pszValue, u32 u4ValueLen, char *pszPin, u32 u4Capacity)
{
    if (u4ValueLen == 0) {
        return PinReadResult::Missing;
    }
    // A cut PIN would be presented to the key as a wrong PIN and count
    // against its retry counter.
    if (u4ValueLen > USER_PIN_MAX_CHARS || u4ValueLen + 1 > u4Capacity) {
        return PinReadResult::TooLong;
    }
    std::memcpy(pszPin, pszValue, u4ValueLen);
    pszPin[u4ValueLen] = '\0';
    return PinReadResult::Ok;
}
