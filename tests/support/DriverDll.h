// TarnVorel.dll loaded the way a client loads it, with its exports resolved.
#pragma once

#include <string>

#include "ClientLibrary.h"

struct DriverDll : DriverExports {
    // Loads the DLL from the path (default: TarnVorel.dll beside the test program)
    // and resolves every export it has; exports not built yet stay null.
    bool Load(const std::string &strPath = std::string())
    {
        return LoadDriverExports(strPath.empty() ? ProgramFolder() + "TarnVorel.dll" : strPath, *this);
    }
};
