/*
 * Hands a caller the manufacturer text, the product text and the module's file version. The first
 * two are build constants; the version travels from g_hModule to a path, through
 * GetFileVersionString to the version resource of that file, and through CopyOutString into the
 * caller's buffer. g_hModule must be set first, because GetModuleFileNameA takes a null handle to
 * mean the host executable.
 */
#include "interface/DllInfo.h"

#include <windows.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "TarnBuildSettings.h"
#include "interface/ModuleState.h"
#include "interface/TarnVorel.h"
#include "tarn/ResultCodes.h"

// GetDllInfo copies by these size constants, not by text length, so a changed text needs its
// constant changed too.
static_assert(sizeof(TARN_MANUFACTURER_TEXT) == TARN_MANUFACTURER_SIZE, "the manufacturer text is 42 bytes");
static_assert(sizeof(TARN_PRODUCT_TEXT) == TARN_PRODUCT_SIZE, "the product text is 17 bytes");

namespace {

constexpr u32 kVersionTextBuffer = 256;

} // namespace

u32 CopyOutString(const char *pszText, u32 u4Len, char *pszOut, u32 *pu4Size)
{
    if (pu4Size == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    if (pszOut == nullptr) {
        *pu4Size = u4Len + 1;
        return 0;
    }
    u32 u4Capacity = *pu4Size;
    *pu4Size = u4Len + 1;
    if (u4Capacity < u4Len + 1) {
        return TARN_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(pszOut, pszText, u4Len);
    pszOut[u4Len] = '\0';
    return 0;
}

u32 GetFileVersionString(const char *pszPath, char *pszOut, u32 *pu4Size)
{
    DWORD dwHandle = 0;
    DWORD dwInfoSize = GetFileVersionInfoSizeA(pszPath, &dwHandle);
    if (dwInfoSize == 0) {
        return GetLastError();
    }
    std::unique_ptr<u8[]> pu1Info(new (std::nothrow) u8[dwInfoSize]);
    if (!pu1Info) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!GetFileVersionInfoA(pszPath, 0, dwInfoSize, pu1Info.get())) {
        return GetLastError();
    }
    VS_FIXEDFILEINFO *pFixed = nullptr;
    UINT uFixedLen = 0;
    // pFixed points into pu1Info, so it is valid only while that buffer lives.
    if (!VerQueryValueW(pu1Info.get(), L"\\", reinterpret_cast<void **>(&pFixed), &uFixedLen) || pFixed == nullptr ||
        uFixedLen < sizeof(VS_FIXEDFILEINFO)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::array<char, kVersionTextBuffer> szVersion{};
    int iLen = std::snprintf(szVersion.data(), szVersion.size(), "%d.%d.%d.%d",
                             static_cast<int>(HIWORD(pFixed->dwFileVersionMS)),
                             static_cast<int>(LOWORD(pFixed->dwFileVersionMS)),
                             static_cast<int>(HIWORD(pFixed->dwFileVersionLS)),
                             static_cast<int>(LOWORD(pFixed->dwFileVersionLS)));
    if (iLen < 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return CopyOutString(szVersion.data(), static_cast<u32>(std::strlen(szVersion.data())), pszOut, pu4Size);
}

extern "C" int TARNAPI GetDllInfo(char *pszManufacturer, char *pszProduct, char *pszVersion)
{
    if (pszManufacturer != nullptr) {
        std::memcpy(pszManufacturer, TARN_MANUFACTURER_TEXT, TARN_MANUFACTURER_SIZE);
    }
    if (pszProduct != nullptr) {
        std::memcpy(pszProduct, TARN_PRODUCT_TEXT, TARN_PRODUCT_SIZE);
    }
    std::array<char, MAX_PATH> szPath{};
    DWORD dwLen = GetModuleFileNameA(static_cast<HMODULE>(g_hModule), szPath.data(), static_cast<DWORD>(szPath.size()));
    // A truncated path is reported with a length equal to the buffer size, so the strict
    // comparison rejects it.
    if (pszVersion != nullptr && dwLen > 0 && dwLen < szPath.size()) {
        u32 u4Size = TARN_VERSION_SIZE;
        GetFileVersionString(szPath.data(), pszVersion, &u4Size); // an unreadable version leaves pszVersion as it was
    }
    return 1;
}
