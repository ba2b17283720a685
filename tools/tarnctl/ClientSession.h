// The driver and the software token as tarnctl uses them: loaded from the
// program's own folder, like a client installation.
#pragma once

#include <string>

#include "interface/TarnVorel.h"
#include "softtoken/SoftTokenControl.h"

struct DriverExports {
    PFN_Initialize pfnInitialize = nullptr;
    PFN_Uninitialize pfnUninitialize = nullptr;
    PFN_GetDllInfo pfnGetDllInfo = nullptr;
    PFN_WaitKeyEvent pfnWaitKeyEvent = nullptr;
    PFN_Finish pfnFinish = nullptr;
    PFN_GenerateKeyPairs pfnGenerateKeyPairs = nullptr;
    PFN_DoWithRSAPrivateKey pfnDoWithRSAPrivateKey = nullptr;
    PFN_DoWithSM2PrivateKey4Sign pfnDoWithSM2PrivateKey4Sign = nullptr;
    PFN_ImportSignCert pfnImportSignCert = nullptr;
    PFN_ImportEncryptCertAndPrivateKey pfnImportEncryptCertAndPrivateKey = nullptr;
    PFN_VerifyKey pfnVerifyKey = nullptr;
    PFN_GetSignCertSerialNumber pfnGetSignCertSerialNumber = nullptr;
    PFN_GetCert pfnGetCert = nullptr;
    PFN_ClearKey pfnClearKey = nullptr;
};

struct TokenControls {
    PFN_SoftTokenDefaultConfig pfnDefaultConfig = nullptr;
    PFN_SoftTokenInsertKey pfnInsertKey = nullptr;
    PFN_SoftTokenRemoveKey pfnRemoveKey = nullptr;
};

// Folder of tarnctl.exe with a trailing backslash.
std::string ProgramFolder();
// Loads TarnVorel.dll from the program's folder; false with a message on stderr.
bool LoadDriver(DriverExports &driver);
// Loads the software token's control exports from the program's folder.
bool LoadToken(TokenControls &token);

// Path of the per-user configuration file, and writing it (GBK section name).
std::string ConfigFilePath();
bool ConfigFileExists();
bool WriteConfigFile(const std::string &strPin);

// Bytes as upper-case hexadecimal.
std::string Hex(const unsigned char *pu1, size_t uLen);
