// The exports TarnVorel.dll has, by the names a client resolves. A new export
// is added here and to interface/TarnVorel.def: the fixture tests hold the two
// lists equal and find every name in every build of the driver.
#pragma once

constexpr const char *kDriverExportNames[] = {
    "Initialize",
    "Uninitialize",
    "GetDllInfo",
    "WaitKeyEvent",
    "Finish",
    "ClearKey",
    "GenerateKeyPairs",
    "DoWithRSAPrivateKey",
    "DoWithSM2PrivateKey4Sign",
    "ImportSignCert",
    "ImportEncryptCertAndPrivateKey",
    "VerifyKey",
    "GetSignCertSerialNumber",
    "GetCert",
};
