// The client's side of TarnVorel.dll: its exports resolved from the loaded
// module, and (ClientConfig.h) the per-user configuration file the driver
// reads its PIN from.
#pragma once

#include <cstddef>
#include <string>

#include "ClientConfig.h"
#include "interface/TarnVorel.h" // the driver's names of the sizes, used by tarnctl and the tests
#include "tarnvorel/TarnVorel.h" // the exports' pointer types, as every client has them

struct DriverExports {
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
};

// Loads the DLL at strPath and resolves every export it has (exports a build
// lacks stay null). True when the module loaded and has the start-up exports.
bool LoadDriverExports(const std::string &strPath, DriverExports &driver);

// Folder of the running program, with a trailing backslash.
std::string ProgramFolder();

// Bytes as upper-case hexadecimal.
std::string Hex(const unsigned char *pu1, size_t uLen);
