/*
 * Loads the software token's exports and inserts keys built from its default configuration.
 */
#include "SoftTokenApi.h"

#include <cstring>

bool SoftTokenApi::Load(const std::string &strPath)
{
    return LoadSoftTokenControls(strPath.empty() ? SoftTokenPathBesideProgram() : strPath, *this);
}

u32 SoftTokenApi::InsertDefaultKey(u32 u4SlotId, const char *pszTarnId16, const char *pszPin) const
{
    SoftKeyConfig cfg;
    pfnDefaultConfig(&cfg, u4SlotId, pszTarnId16);
    if (pszPin != nullptr) {
        std::memset(cfg.szUserPin, 0, sizeof(cfg.szUserPin));
        // Copies at most size - 1 characters, so the zeroed last byte still ends a long PIN.
        std::strncpy(cfg.szUserPin, pszPin, sizeof(cfg.szUserPin) - 1);
    }
    return pfnInsertKey(&cfg);
}
