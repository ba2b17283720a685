#include "ClientSession.h"

#include <windows.h>

#include <cstdio>

namespace {

template <typename T>
void Resolve(HMODULE hModule, const char *pszName, T &pfn)
{
    pfn = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(hModule, pszName)));
}

} // namespace

bool LoadDriver(DriverExports &driver)
{
    std::string strPath = ProgramFolder() + "TarnVorel.dll";
    if (!LoadDriverExports(strPath, driver)) {
        std::fprintf(stderr, "tarnctl: cannot load %s with its start-up exports (error %lu)\n", strPath.c_str(),
                     GetLastError());
        return false;
    }
    return true;
}

bool LoadToken(TokenControls &token)
{
    std::string strPath = ProgramFolder() + SOFTTOKEN_DLL_NAME;
    HMODULE hModule = LoadLibraryA(strPath.c_str());
    if (hModule == nullptr) {
        std::fprintf(stderr, "tarnctl: cannot load the software token %s (error %lu)\n", strPath.c_str(),
                     GetLastError());
        return false;
    }
    Resolve(hModule, "SoftTokenDefaultConfig", token.pfnDefaultConfig);
    Resolve(hModule, "SoftTokenInsertKey", token.pfnInsertKey);
    Resolve(hModule, "SoftTokenRemoveKey", token.pfnRemoveKey);
    if (token.pfnDefaultConfig == nullptr || token.pfnInsertKey == nullptr || token.pfnRemoveKey == nullptr) {
        std::fprintf(stderr, "tarnctl: %s is not the software token (no control exports)\n", strPath.c_str());
        return false;
    }
    return true;
}

bool ConfigFileExists()
{
    return GetFileAttributesA(ConfigFilePath().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool WriteConfigFile(const std::string &strPin)
{
    return WriteConfigFileBody("UserPin=" + strPin);
}
