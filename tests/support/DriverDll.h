// TarnVorel.dll loaded the way a client loads it, with its exports resolved.
#pragma once

#include <string>

#include "interface/TarnVorel.h"

struct DriverDll {
    void *hModule = nullptr;
    PFN_Initialize pfnInitialize = nullptr;
    PFN_Uninitialize pfnUninitialize = nullptr;
    PFN_GetDllInfo pfnGetDllInfo = nullptr;
    PFN_WaitKeyEvent pfnWaitKeyEvent = nullptr;
    PFN_Finish pfnFinish = nullptr;
    PFN_ClearKey pfnClearKey = nullptr;
    PFN_GenerateKeyPairs pfnGenerateKeyPairs = nullptr;
    PFN_DoWithRSAPrivateKey pfnDoWithRSAPrivateKey = nullptr;
    PFN_DoWithSM2PrivateKey4Sign pfnDoWithSM2PrivateKey4Sign = nullptr;
    PFN_ImportSignCert pfnImportSignCert = nullptr;
    PFN_ImportEncryptCertAndPrivateKey pfnImportEncryptCertAndPrivateKey = nullptr;
    PFN_VerifyKey pfnVerifyKey = nullptr;
    PFN_GetSignCertSerialNumber pfnGetSignCertSerialNumber = nullptr;
    PFN_GetCert pfnGetCert = nullptr;

    // Loads the DLL from the path (default: TarnVorel.dll beside the test program)
    // and resolves every export it has; exports not built yet stay null.
    bool Load(const std::string &strPath = std::string());
};
