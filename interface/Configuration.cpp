#include "interface/Configuration.h"

#include <windows.h>
#include <shlobj.h>

#include <array>
#include <cstring>

#include "interface/ModuleState.h"
#include "tarn/ResultCodes.h"

u32 BuildConfigFilePath(const char *pszAppDataFolder, char *pszOut, u32 u4Capacity)
{
    if (pszAppDataFolder == nullptr || pszAppDataFolder[0] == '\0' || pszOut == nullptr) {
        return TARN_ERROR_SETUP;
    }
    // The scan stops at CONFIG_PATH_CAPACITY, so a longer folder makes uNeeded exceed the limit
    // and is refused, not cut.
    std::size_t uFolderLen = strnlen(pszAppDataFolder, CONFIG_PATH_CAPACITY);
    std::size_t uNeeded = uFolderLen + std::strlen(CONFIG_FILE_SUFFIX) + 1;
    if (uNeeded > u4Capacity || uNeeded > CONFIG_PATH_CAPACITY) {
        return TARN_ERROR_SETUP;
    }
    std::memcpy(pszOut, pszAppDataFolder, uFolderLen);
    std::strcpy(pszOut + uFolderLen, CONFIG_FILE_SUFFIX);
    return 0;
}

u32 GetAppDataFolder(char *pszOut, u32 u4Capacity)
{
    // SHGetFolderPathA takes no size and expects MAX_PATH characters of room.
    std::array<char, MAX_PATH> szFolder{};
    HRESULT hr = SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                                  szFolder.data());
    if (FAILED(hr)) {
        return TARN_ERROR_SETUP;
    }
    std::size_t uLen = strnlen(szFolder.data(), szFolder.size());
    if (pszOut == nullptr || uLen + 1 > u4Capacity) {
        return TARN_ERROR_SETUP;
    }
    std::memcpy(pszOut, szFolder.data(), uLen + 1);
    return 0;
}

PinReadResult ReadUserPin(const char *pszConfigPath, char *pszPin, u32 u4Capacity)
{
    std::array<char, CONFIG_PIN_READ_BUFFER> szValue{};
    DWORD dwLen = GetPrivateProfileStringA(CONFIG_SECTION, CONFIG_KEY_USER_PIN, "", szValue.data(),
                                           static_cast<DWORD>(szValue.size()), pszConfigPath);
    const PinReadResult result = TakeUserPin(szValue.data(), dwLen, pszPin, u4Capacity);
    SecureZeroMemory(szValue.data(), szValue.size());
    return result;
}

SlotTraceSetting ReadSlotTraceSetting(const char *pszConfigPath)
{
    // Room for "0", "1" and enough more to tell a longer value from them.
    std::array<char, 8> szValue{};
    DWORD dwLen = GetPrivateProfileStringA(CONFIG_SECTION, CONFIG_KEY_SLOT_TRACE, "", szValue.data(),
                                           static_cast<DWORD>(szValue.size()), pszConfigPath);
    if (dwLen == 0 || (dwLen == 1 && szValue[0] == '0')) {
        return SlotTraceSetting::Off;
    }
    if (dwLen == 1 && szValue[0] == '1') {
        return SlotTraceSetting::On;
    }
    return SlotTraceSetting::Invalid;
}
