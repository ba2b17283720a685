/*
 * Loads the driver library and looks up its exports by name, storing each address in the member
 * that a test calls through. An export that is not found leaves its pointer null.
 */
#include "DriverDll.h"

#include <windows.h>

#include "SoftTokenApi.h"

namespace {

template <typename T>
void Resolve(void *hModule, const char *pszName, T &pfn)
{
    // T is deduced from the member passed in, so that member's declaration fixes the signature;
    // GetProcAddress does not check it.
    pfn = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(hModule), pszName)));
}

} // namespace

bool DriverDll::Load(const std::string &strPath)
{
    std::string strFile = strPath.empty() ? ProgramFolder() + "TarnVorel.dll" : strPath;
    hModule = LoadLibraryA(strFile.c_str());
    if (hModule == nullptr) {
        return false;
    }
    Resolve(hModule, "Initialize", pfnInitialize);
    Resolve(hModule, "Uninitialize", pfnUninitialize);
    Resolve(hModule, "GetDllInfo", pfnGetDllInfo);
    Resolve(hModule, "WaitKeyEvent", pfnWaitKeyEvent);
    Resolve(hModule, "Finish", pfnFinish);
    Resolve(hModule, "ClearKey", pfnClearKey);
    Resolve(hModule, "GenerateKeyPairs", pfnGenerateKeyPairs);
    Resolve(hModule, "DoWithRSAPrivateKey", pfnDoWithRSAPrivateKey);
    Resolve(hModule, "DoWithSM2PrivateKey4Sign", pfnDoWithSM2PrivateKey4Sign);
    Resolve(hModule, "ImportSignCert", pfnImportSignCert);
    Resolve(hModule, "ImportEncryptCertAndPrivateKey", pfnImportEncryptCertAndPrivateKey);
    Resolve(hModule, "VerifyKey", pfnVerifyKey);
    Resolve(hModule, "GetSignCertSerialNumber", pfnGetSignCertSerialNumber);
    Resolve(hModule, "GetCert", pfnGetCert);
    // Just these five are required. The others may be null even after a successful load, so check
    // them before a call.
    return pfnInitialize != nullptr && pfnUninitialize != nullptr && pfnGetDllInfo != nullptr &&
           pfnWaitKeyEvent != nullptr && pfnFinish != nullptr;
}
