#include "SoftTokenApi.h"

#include <windows.h>

#include <cstring>

namespace {

template <typename T>
T Resolve(void *hModule, const char *pszName)
{
    return reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(hModule), pszName)));
}

} // namespace

bool SoftTokenApi::Load(const std::string &strPath)
{
    std::string strFile = strPath.empty() ? ProgramFolder() + SOFTTOKEN_DLL_NAME : strPath;
    hModule = LoadLibraryA(strFile.c_str());
    if (hModule == nullptr) {
        return false;
    }
    pfnGetFunctionList = Resolve<PFN_SlotGetFunctionList>(hModule, "SlotGetFunctionList");
    pfnDefaultConfig = Resolve<PFN_SoftTokenDefaultConfig>(hModule, "SoftTokenDefaultConfig");
    pfnInsertKey = Resolve<PFN_SoftTokenInsertKey>(hModule, "SoftTokenInsertKey");
    pfnRemoveKey = Resolve<PFN_SoftTokenRemoveKey>(hModule, "SoftTokenRemoveKey");
    pfnRaiseEvent = Resolve<PFN_SoftTokenRaiseEvent>(hModule, "SoftTokenRaiseEvent");
    pfnReset = Resolve<PFN_SoftTokenReset>(hModule, "SoftTokenReset");
    pfnInjectFault = Resolve<PFN_SoftTokenInjectFault>(hModule, "SoftTokenInjectFault");
    pfnCallCount = Resolve<PFN_SoftTokenCallCount>(hModule, "SoftTokenCallCount");
    pfnForceSm2LeadingZero = Resolve<PFN_SoftTokenForceSm2LeadingZero>(hModule, "SoftTokenForceSm2LeadingZero");
    pfnPinRetries = Resolve<PFN_SoftTokenPinRetries>(hModule, "SoftTokenPinRetries");
    return Complete();
}

bool SoftTokenApi::Complete() const
{
    return hModule != nullptr && pfnGetFunctionList != nullptr && pfnDefaultConfig != nullptr &&
           pfnInsertKey != nullptr && pfnRemoveKey != nullptr && pfnRaiseEvent != nullptr && pfnReset != nullptr &&
           pfnInjectFault != nullptr && pfnCallCount != nullptr && pfnForceSm2LeadingZero != nullptr &&
           pfnPinRetries != nullptr;
}

u32 SoftTokenApi::InsertDefaultKey(u32 u4SlotId, const char *pszTarnId16, const char *pszPin) const
{
    SoftKeyConfig cfg;
    pfnDefaultConfig(&cfg, u4SlotId, pszTarnId16);
    if (pszPin != nullptr) {
        std::memset(cfg.szUserPin, 0, sizeof(cfg.szUserPin));
        std::strncpy(cfg.szUserPin, pszPin, sizeof(cfg.szUserPin) - 1);
    }
    return pfnInsertKey(&cfg);
}
