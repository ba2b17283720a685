// A slot library of the tests' own for the faults that lie in how a library
// is built rather than in what it does: it hands out the software token's
// table (the token beside it, so the same keys), changed as the environment
// variable TARN_SLOTCHECK_FORWARD asks, read at each SlotGetFunctionList:
//   (unset or empty)  the token's table as it is
//   cdecl             SlotGetTarnId built with the cdecl convention
//   refuse            the table refused (0x5A0000FF), nothing written
#include <windows.h>

#include <cstring>

#include "slot/SlotFunctionList.h"
#include "softtoken/SoftTokenControl.h"

namespace {

SlotFunctionList g_token;

// The same work as the token's entry, with the arguments left on the
// caller's stack: a stdcall caller loses 12 bytes of stack on each call.
extern "C" u32 __cdecl CdeclGetTarnId(u32 u4SlotId, u8 *pu1TarnId, u32 *pu4TarnIdLen)
{
    return g_token.SlotGetTarnId(u4SlotId, pu1TarnId, pu4TarnIdLen);
}

PFN_SlotGetFunctionList TokenExport()
{
    HMODULE hSelf = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&TokenExport), &hSelf);
    char szPath[MAX_PATH] = {};
    const DWORD dwLen = GetModuleFileNameA(hSelf, szPath, MAX_PATH);
    char *pSlash = dwLen > 0 && dwLen < MAX_PATH ? std::strrchr(szPath, '\\') : nullptr;
    if (pSlash == nullptr || std::strlen(szPath) + sizeof(SOFTTOKEN_DLL_NAME) > MAX_PATH) {
        return nullptr;
    }
    std::strcpy(pSlash + 1, SOFTTOKEN_DLL_NAME);
    HMODULE hToken = LoadLibraryA(szPath);
    return hToken == nullptr ? nullptr
                             : reinterpret_cast<PFN_SlotGetFunctionList>(
                                   reinterpret_cast<void *>(GetProcAddress(hToken, "SlotGetFunctionList")));
}

} // namespace

extern "C" u32 SLOTAPI SlotGetFunctionList(SlotFunctionList *pList)
{
    char szMode[32] = {};
    const DWORD dwLen = GetEnvironmentVariableA("TARN_SLOTCHECK_FORWARD", szMode, sizeof(szMode));
    const bool bKnown = dwLen < sizeof(szMode);
    if (bKnown && std::strcmp(szMode, "refuse") == 0) {
        return SOFT_E_INJECTED;
    }
    PFN_SlotGetFunctionList pfnToken = TokenExport();
    if (pfnToken == nullptr || pList == nullptr) {
        return SOFT_E_INTERNAL;
    }
    const u32 u4Result = pfnToken(pList);
    if (u4Result != 0) {
        return u4Result;
    }
    g_token = *pList;
    if (bKnown && std::strcmp(szMode, "cdecl") == 0) {
        pList->SlotGetTarnId = reinterpret_cast<PFN_SlotGetTarnId>(reinterpret_cast<void *>(&CdeclGetTarnId));
    }
    return 0;
}
