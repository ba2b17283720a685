// The software token as the driver's tests drive it: the client library's
// binding of its exports, loaded beside the test program.
#pragma once

#include <string>

#include "ClientLibrary.h" // ProgramFolder()
#include "SoftTokenControls.h"

struct SoftTokenApi : SoftTokenControls {
    // Loads the token from the given path (default: beside the test program);
    // true when every export is present.
    bool Load(const std::string &strPath = std::string());

    // A key with the default configuration in u4SlotId carrying pszTarnId16.
    u32 InsertDefaultKey(u32 u4SlotId, const char *pszTarnId16, const char *pszPin = nullptr) const;
};
