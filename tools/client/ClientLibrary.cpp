/*
 * Loads the driver DLL, fills a table with its entry points, and offers small path and hex
 * helpers. LoadDriverExports looks up each name through Resolve, then judges the result by the
 * five start-up exports.
 */
#include "ClientLibrary.h"

#include <windows.h>

#include <cstring>

namespace {

// T is deduced from the field, so each pointer gets that field's type without a check against the
// DLL. A name that is not found gives null.
template <typename T>
void Resolve(void *hModule, const char *pszName, T &pfn)
{
    pfn = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(hModule), pszName)));
}

} // namespace

bool LoadDriverExports(const std::string &strPath, DriverExports &driver)
{
    driver.hModule = LoadLibraryA(strPath.c_str());
    if (driver.hModule == nullptr) {
        return false;
    }
    Resolve(driver.hModule, "Initialize", driver.pfnInitialize);
    Resolve(driver.hModule, "Uninitialize", driver.pfnUninitialize);
    Resolve(driver.hModule, "GetDllInfo", driver.pfnGetDllInfo);
    Resolve(driver.hModule, "WaitKeyEvent", driver.pfnWaitKeyEvent);
    Resolve(driver.hModule, "Finish", driver.pfnFinish);
    Resolve(driver.hModule, "ClearKey", driver.pfnClearKey);
    Resolve(driver.hModule, "GenerateKeyPairs", driver.pfnGenerateKeyPairs);
    Resolve(driver.hModule, "DoWithRSAPrivateKey", driver.pfnDoWithRSAPrivateKey);
    Resolve(driver.hModule, "DoWithSM2PrivateKey4Sign", driver.pfnDoWithSM2PrivateKey4Sign);
    Resolve(driver.hModule, "ImportSignCert", driver.pfnImportSignCert);
    Resolve(driver.hModule, "ImportEncryptCertAndPrivateKey", driver.pfnImportEncryptCertAndPrivateKey);
    Resolve(driver.hModule, "VerifyKey", driver.pfnVerifyKey);
    Resolve(driver.hModule, "GetSignCertSerialNumber", driver.pfnGetSignCertSerialNumber);
    Resolve(driver.hModule, "GetCert", driver.pfnGetCert);
    // The other exports may be null even on success, so test them before calling. When this is
    // false the module stays loaded and its handle remains in driver.hModule.
    return driver.pfnInitialize != nullptr && driver.pfnUninitialize != nullptr && driver.pfnGetDllInfo != nullptr &&
           driver.pfnWaitKeyEvent != nullptr && driver.pfnFinish != nullptr;
}

std::string ProgramFolder()
{
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    char *pSlash = std::strrchr(szPath, '\\');
    if (pSlash != nullptr) {
        // Cuts after the last backslash, so C:\Tools\app.exe becomes C:\Tools\.
        pSlash[1] = '\0';
    }
    return szPath;
}

std::string Hex(const unsigned char *pu1, size_t uLen)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string strOut;
    strOut.reserve(uLen * 2);
    for (size_t i = 0; i < uLen; ++i) {
        // High half first, two digits per byte: 0x0A gives "0A".
        strOut += kDigits[pu1[i] >> 4];
        strOut += kDigits[pu1[i] & 0x0F];
    }
    return strOut;
}
