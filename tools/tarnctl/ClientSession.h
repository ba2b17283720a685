// The driver and the software token as tarnctl uses them: loaded from the
// program's own folder, like a client installation.
#pragma once

#include <string>

#include "ClientLibrary.h"
#include "softtoken/SoftTokenControl.h"

struct TokenControls {
    PFN_SoftTokenDefaultConfig pfnDefaultConfig = nullptr;
    PFN_SoftTokenInsertKey pfnInsertKey = nullptr;
    PFN_SoftTokenRemoveKey pfnRemoveKey = nullptr;
};

// Loads TarnVorel.dll from the program's folder; false with a message on stderr.
bool LoadDriver(DriverExports &driver);
// Loads the software token's control exports from the program's folder.
bool LoadToken(TokenControls &token);

bool ConfigFileExists();
bool WriteConfigFile(const std::string &strPin);
