#include "TraceSwitch.h"

#include <windows.h>

#include <cstring>

#include "ClientConfig.h"

namespace {

constexpr char kImportedName[] = "GetPrivateProfileStringA";
constexpr char kTraceKey[] = "SlotTrace";

typedef DWORD(WINAPI *PFN_GetPrivateProfileStringA)(LPCSTR, LPCSTR, LPCSTR, LPSTR, DWORD, LPCSTR);

bool g_bWanted = false;
// The function the driver's import named, called for every read but the answered one.
PFN_GetPrivateProfileStringA g_pfnProfileRead = nullptr;

DWORD WINAPI AnsweringProfileRead(LPCSTR pszSection, LPCSTR pszKey, LPCSTR pszDefault, LPSTR pszOut, DWORD dwSize,
                                  LPCSTR pszFile)
{
    unsigned long dwLen = 0;
    if (SlotTraceAnswer(pszSection, pszKey, pszOut, dwSize, &dwLen)) {
        return dwLen;
    }
    return g_pfnProfileRead(pszSection, pszKey, pszDefault, pszOut, dwSize, pszFile);
}

// The import descriptor's name thunk for the slot, by name; a thunk that
// imports by ordinal is no match.
bool ImportsByName(const BYTE *pu1Base, const IMAGE_THUNK_DATA *pNameThunk)
{
    if (pNameThunk == nullptr || IMAGE_SNAP_BY_ORDINAL(pNameThunk->u1.Ordinal)) {
        return false;
    }
    const auto *pByName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(pu1Base + pNameThunk->u1.AddressOfData);
    return std::strcmp(reinterpret_cast<const char *>(pByName->Name), kImportedName) == 0;
}

bool Replace(void **ppSlot, void *pNew)
{
    DWORD dwOld = 0;
    if (!VirtualProtect(ppSlot, sizeof(*ppSlot), PAGE_READWRITE, &dwOld)) {
        return false;
    }
    *ppSlot = pNew;
    DWORD dwIgnored = 0;
    VirtualProtect(ppSlot, sizeof(*ppSlot), dwOld, &dwIgnored);
    FlushInstructionCache(GetCurrentProcess(), ppSlot, sizeof(*ppSlot));
    return true;
}

} // namespace

void SetSlotTraceWanted(bool bWanted)
{
    g_bWanted = bWanted;
}

bool SlotTraceWanted()
{
    return g_bWanted;
}

bool SlotTraceAnswer(const char *pszSection, const char *pszKey, char *pszOut, unsigned long dwSize,
                     unsigned long *pdwLen)
{
    if (pszSection == nullptr || pszKey == nullptr || pszOut == nullptr || dwSize < 2 ||
        lstrcmpiA(pszSection, CLIENT_CONFIG_SECTION) != 0 || lstrcmpiA(pszKey, kTraceKey) != 0) {
        return false;
    }
    pszOut[0] = '1';
    pszOut[1] = '\0';
    *pdwLen = 1;
    return true;
}

bool AnswerSlotTraceInDriver(void *hDriver, std::string &strError)
{
    const auto *pu1Base = static_cast<const BYTE *>(hDriver);
    const auto *pDos = reinterpret_cast<const IMAGE_DOS_HEADER *>(pu1Base);
    if (pDos == nullptr || pDos->e_magic != IMAGE_DOS_SIGNATURE) {
        strError = "the driver module is not a loaded image";
        return false;
    }
    const auto *pNt = reinterpret_cast<const IMAGE_NT_HEADERS *>(pu1Base + pDos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (pNt->Signature != IMAGE_NT_SIGNATURE || dir.VirtualAddress == 0) {
        strError = "the driver module has no import table";
        return false;
    }
    for (const auto *pDesc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(pu1Base + dir.VirtualAddress);
         pDesc->Name != 0; ++pDesc) {
        if (pDesc->OriginalFirstThunk == 0 || pDesc->FirstThunk == 0) {
            continue;
        }
        const auto *pName = reinterpret_cast<const IMAGE_THUNK_DATA *>(pu1Base + pDesc->OriginalFirstThunk);
        auto **ppSlot = reinterpret_cast<void **>(const_cast<BYTE *>(pu1Base) + pDesc->FirstThunk);
        for (; pName->u1.AddressOfData != 0; ++pName, ++ppSlot) {
            if (!ImportsByName(pu1Base, pName)) {
                continue;
            }
            if (*ppSlot == reinterpret_cast<void *>(&AnsweringProfileRead)) {
                return true;
            }
            g_pfnProfileRead = reinterpret_cast<PFN_GetPrivateProfileStringA>(*ppSlot);
            if (!Replace(ppSlot, reinterpret_cast<void *>(&AnsweringProfileRead))) {
                strError = "the driver's import table cannot be written (error " + std::to_string(GetLastError()) + ")";
                return false;
            }
            return true;
        }
    }
    strError = std::string("the driver does not import ") + kImportedName;
    return false;
}
