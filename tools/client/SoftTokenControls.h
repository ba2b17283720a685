// The software token's exports as its users bind them: the slot table's
// export and the control exports that insert and remove keys, reset the token
// and inject faults. tarnctl and every test program bind them through here.
#pragma once

#include <string>

#include "softtoken/SoftTokenControl.h"

struct SoftTokenControls {
    void *hModule = nullptr;
    PFN_SlotGetFunctionList pfnGetFunctionList = nullptr;
    PFN_SoftTokenDefaultConfig pfnDefaultConfig = nullptr;
    PFN_SoftTokenInsertKey pfnInsertKey = nullptr;
    PFN_SoftTokenRemoveKey pfnRemoveKey = nullptr;
    PFN_SoftTokenReinsertKey pfnReinsertKey = nullptr;
    PFN_SoftTokenRaiseEvent pfnRaiseEvent = nullptr;
    PFN_SoftTokenReset pfnReset = nullptr;
    PFN_SoftTokenInjectFault pfnInjectFault = nullptr;
    PFN_SoftTokenCallCount pfnCallCount = nullptr;
    PFN_SoftTokenEntryTicks pfnEntryTicks = nullptr;
    PFN_SoftTokenForceSm2LeadingZero pfnForceSm2LeadingZero = nullptr;
    PFN_SoftTokenPinRetries pfnPinRetries = nullptr;
    PFN_SoftTokenDeleteContainer pfnDeleteContainer = nullptr;
    PFN_SoftTokenLastKeyOperation pfnLastKeyOperation = nullptr;
    PFN_SoftTokenContainerFlag pfnContainerFlag = nullptr;
    PFN_SoftTokenSetStartupAnnounce pfnSetStartupAnnounce = nullptr;
    PFN_SoftTokenSetSm2EncryptOrder pfnSetSm2EncryptOrder = nullptr;
    PFN_SoftTokenSetNextChallenge pfnSetNextChallenge = nullptr;
    PFN_SoftTokenLockDepth pfnLockDepth = nullptr;
    PFN_SoftTokenLiveHashCount pfnLiveHashCount = nullptr;
    PFN_SoftTokenPlaceCert pfnPlaceCert = nullptr;
    PFN_SoftTokenSetKeyUsage pfnSetKeyUsage = nullptr;
    PFN_SoftTokenBreakKeyPair pfnBreakKeyPair = nullptr;
    PFN_SoftTokenSetDeviation pfnSetDeviation = nullptr;
    PFN_SoftTokenOpenStore pfnOpenStore = nullptr;
    PFN_SoftTokenCloseStore pfnCloseStore = nullptr;
    PFN_SoftTokenStoreReport pfnStoreReport = nullptr;
    PFN_SoftTokenHoldEntry pfnHoldEntry = nullptr;
    PFN_SoftTokenAwaitHeld pfnAwaitHeld = nullptr;
    PFN_SoftTokenReleaseHeld pfnReleaseHeld = nullptr;
    PFN_SoftTokenTestControls pfnTestControls = nullptr;
};

// The token beside the running program.
std::string SoftTokenPathBesideProgram();

// Loads the token at strPath and resolves all its exports above. True when it
// loaded and has every one of them; otherwise *ppszMissing (when given) names
// the first export missing, or stays null when the module did not load. The
// module stays loaded either way (a slot library is never unloaded).
bool LoadSoftTokenControls(const std::string &strPath, SoftTokenControls &token, const char **ppszMissing = nullptr);
