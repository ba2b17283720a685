// The reading of the configured PIN: the value of "UserPin" as the profile
// function hands it over (the file's characters up to the first NUL or line
// end, cut to its 64-byte buffer), then TakeUserPin into a PIN buffer of
// exactly the caller's room. Input: byte 0 the room, the rest the value.
#include <algorithm>
#include <cstring>
#include <vector>

#include "interface/Configuration.h"
#include "interface/ModuleState.h"
#include "support/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    if (uSize < 1) {
        return 0;
    }
    const u32 u4Capacity = pu1Data[0];
    const char *pszFile = reinterpret_cast<const char *>(pu1Data + 1);
    const size_t uFileLen = uSize - 1;

    // What the platform's profile function returns: at most its buffer less
    // the terminator, the value ending at a NUL or a line end.
    size_t uValueLen = 0;
    while (uValueLen < uFileLen && uValueLen < CONFIG_PIN_READ_BUFFER - 1 && pszFile[uValueLen] != '\0' &&
           pszFile[uValueLen] != '\r' && pszFile[uValueLen] != '\n') {
        ++uValueLen;
    }
    std::vector<char> vValue(CONFIG_PIN_READ_BUFFER, '\0');
    std::memcpy(vValue.data(), pszFile, uValueLen);

    std::vector<char> vPin(u4Capacity, '#');
    const PinReadResult result =
        TakeUserPin(vValue.data(), static_cast<u32>(uValueLen), vPin.empty() ? nullptr : vPin.data(), u4Capacity);
    if (uValueLen == 0) {
        FUZZ_CHECK(result == PinReadResult::Missing);
    } else if (uValueLen > USER_PIN_MAX_CHARS || uValueLen + 1 > u4Capacity) {
        FUZZ_CHECK(result == PinReadResult::TooLong);
    } else {
        FUZZ_CHECK(result == PinReadResult::Ok);
    }
    if (result != PinReadResult::Ok) {
        FUZZ_CHECK(std::all_of(vPin.begin(), vPin.end(), [](char c) { return c == '#'; }));
        return 0;
    }
    // The PIN presented (its characters up to the NUL) is the whole value:
    // never a cut one, which the key would count as a wrong try.
    FUZZ_CHECK(strnlen(vPin.data(), vPin.size()) == uValueLen);
    FUZZ_CHECK(std::memcmp(vPin.data(), pszFile, uValueLen) == 0);
    FUZZ_CHECK(std::all_of(vPin.begin() + static_cast<std::ptrdiff_t>(uValueLen) + 1, vPin.end(),
                           [](char c) { return c == '#'; }));
    return 0;
}
