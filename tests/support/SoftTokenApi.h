// The software token's control exports, resolved from the loaded DLL.
#pragma once

#include <string>

#include "ClientLibrary.h" // ProgramFolder()
#include "softtoken/SoftTokenControl.h"

struct SoftTokenApi {
    void *hModule = nullptr;
    PFN_SlotGetFunctionList pfnGetFunctionList = nullptr;
    PFN_SoftTokenDefaultConfig pfnDefaultConfig = nullptr;
    PFN_SoftTokenInsertKey pfnInsertKey = nullptr;
    PFN_SoftTokenRemoveKey pfnRemoveKey = nullptr;
    PFN_SoftTokenRaiseEvent pfnRaiseEvent = nullptr;
    PFN_SoftTokenReset pfnReset = nullptr;
    PFN_SoftTokenInjectFault pfnInjectFault = nullptr;
    PFN_SoftTokenCallCount pfnCallCount = nullptr;
    PFN_SoftTokenForceSm2LeadingZero pfnForceSm2LeadingZero = nullptr;
    PFN_SoftTokenPinRetries pfnPinRetries = nullptr;

    // Loads the token from the given path (default: beside the test program).
    bool Load(const std::string &strPath = std::string());
    bool Complete() const;

    // A key with the default configuration in u4SlotId carrying pszTarnId16.
    u32 InsertDefaultKey(u32 u4SlotId, const char *pszTarnId16, const char *pszPin = nullptr) const;
};
