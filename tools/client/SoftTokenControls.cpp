#include "SoftTokenControls.h"

#include <windows.h>

#include <type_traits>

#include "ClientLibrary.h" // ProgramFolder()

// The two parts are joined without a separator, so ProgramFolder() has to end in one.
std::string SoftTokenPathBesideProgram()
{
    return ProgramFolder() + SOFTTOKEN_DLL_NAME;
}

bool LoadSoftTokenControls(const std::string &strPath, SoftTokenControls &token, const char **ppszMissing)
{
    token = SoftTokenControls{};
    if (ppszMissing != nullptr) {
        *ppszMissing = nullptr;
    }
    HMODULE hModule = LoadLibraryA(strPath.c_str());
    if (hModule == nullptr) {
        return false;
    }
    token.hModule = hModule;
    const char *pszMissing = nullptr;
    auto bind = [hModule, &pszMissing](const char *pszName, auto &pfn) {
        using Pfn = std::remove_reference_t<decltype(pfn)>;
        pfn = reinterpret_cast<Pfn>(reinterpret_cast<void *>(GetProcAddress(hModule, pszName)));
        if (pfn == nullptr && pszMissing == nullptr) {
            pszMissing = pszName;
        }
    };
    bind("SlotGetFunctionList", token.pfnGetFunctionList);
    bind("SoftTokenDefaultConfig", token.pfnDefaultConfig);
    bind("SoftTokenInsertKey", token.pfnInsertKey);
    bind("SoftTokenRemoveKey", token.pfnRemoveKey);
    bind("SoftTokenReinsertKey", token.pfnReinsertKey);
    bind("SoftTokenRaiseEvent", token.pfnRaiseEvent);
    bind("SoftTokenReset", token.pfnReset);
    bind("SoftTokenInjectFault", token.pfnInjectFault);
    bind("SoftTokenCallCount", token.pfnCallCount);
    bind("SoftTokenEntryTicks", token.pfnEntryTicks);
    bind("SoftTokenForceSm2LeadingZero", token.pfnForceSm2LeadingZero);
    bind("SoftTokenPinRetries", token.pfnPinRetries);
    bind("SoftTokenDeleteContainer", token.pfnDeleteContainer);
    bind("SoftTokenLastKeyOperation", token.pfnLastKeyOperation);
    bind("SoftTokenContainerFlag", token.pfnContainerFlag);
    bind("SoftTokenSetStartupAnnounce", token.pfnSetStartupAnnounce);
    bind("SoftTokenSetSm2EncryptOrder", token.pfnSetSm2EncryptOrder);
    bind("SoftTokenSetNextChallenge", token.pfnSetNextChallenge);
    bind("SoftTokenLockDepth", token.pfnLockDepth);
    bind("SoftTokenLiveHashCount", token.pfnLiveHashCount);
    bind("SoftTokenPlaceCert", token.pfnPlaceCert);
    bind("SoftTokenSetKeyUsage", token.pfnSetKeyUsage);
    bind("SoftTokenBreakKeyPair", token.pfnBreakKeyPair);
    bind("SoftTokenSetDeviation", token.pfnSetDeviation);
    bind("SoftTokenOpenStore", token.pfnOpenStore);
    bind("SoftTokenCloseStore", token.pfnCloseStore);
    bind("SoftTokenStoreReport", token.pfnStoreReport);
    bind("SoftTokenHoldEntry", token.pfnHoldEntry);
    bind("SoftTokenAwaitHeld", token.pfnAwaitHeld);
    bind("SoftTokenReleaseHeld", token.pfnReleaseHeld);
    bind("SoftTokenTestControls", token.pfnTestControls);
    if (ppszMissing != nullptr) {
        *ppszMissing = pszMissing;
    }
    return pszMissing == nullptr;
}
