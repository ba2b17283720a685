#include "slot/SlotLibrary.h"

#include <windows.h>

#include <array>
#include <cstring>

#include "tarn/ResultCodes.h"

namespace {

constexpr u32 kCandidateCount = 3;

// Folder part of a module's file name, with the trailing backslash.
bool ModuleFolder(HMODULE hModule, char *pszOut, u32 u4Capacity)
{
    std::array<char, MAX_PATH> szPath{};
    DWORD dwLen = GetModuleFileNameA(hModule, szPath.data(), static_cast<DWORD>(szPath.size()));
    if (dwLen == 0 || dwLen >= szPath.size()) {
        return false;
    }
    char *pSlash = std::strrchr(szPath.data(), '\\');
    if (pSlash == nullptr) {
        return false;
    }
    pSlash[1] = '\0';
    if (std::strlen(szPath.data()) + 1 > u4Capacity) {
        return false;
    }
    std::strcpy(pszOut, szPath.data());
    return true;
}

HMODULE OwnModule()
{
    HMODULE hSelf = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&OwnModule), &hSelf);
    return hSelf;
}

} // namespace

bool SlotLibraryCandidatePath(u32 u4Index, char *pszOut, u32 u4Capacity)
{
    if (pszOut == nullptr || u4Capacity == 0 || u4Index >= kCandidateCount) {
        return false;
    }
    std::array<char, MAX_PATH> szFolder{};
    bool bHaveFolder = false;
    switch (u4Index) {
    case 0:
        bHaveFolder = ModuleFolder(OwnModule(), szFolder.data(), static_cast<u32>(szFolder.size()));
        break;
    case 1:
        bHaveFolder = ModuleFolder(nullptr, szFolder.data(), static_cast<u32>(szFolder.size()));
        break;
    default: {
        UINT uLen = GetSystemDirectoryA(szFolder.data(), static_cast<UINT>(szFolder.size() - 1));
        if (uLen > 0 && uLen < szFolder.size() - 1) {
            if (szFolder[uLen - 1] != '\\') {
                szFolder[uLen] = '\\';
                szFolder[uLen + 1] = '\0';
            }
            bHaveFolder = true;
        }
        break;
    }
    }
    if (!bHaveFolder) {
        return false;
    }
    std::size_t uNeeded = std::strlen(szFolder.data()) + std::strlen(SLOT_LIBRARY_NAME) + 1;
    if (uNeeded > u4Capacity) {
        return false;
    }
    std::strcpy(pszOut, szFolder.data());
    std::strcat(pszOut, SLOT_LIBRARY_NAME);
    return true;
}

void *SlotLoadLibrary()
{
    for (u32 u4Index = 0; u4Index < kCandidateCount; ++u4Index) {
        std::array<char, MAX_PATH> szPath{};
        if (!SlotLibraryCandidatePath(u4Index, szPath.data(), static_cast<u32>(szPath.size()))) {
            continue;
        }
        if (GetFileAttributesA(szPath.data()) == INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        // A full path: the loader searches nothing. The altered search path lets
        // the slot library's own dependencies be found beside it.
        HMODULE hModule = LoadLibraryExA(szPath.data(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (hModule != nullptr) {
            return hModule;
        }
    }
    return nullptr;
}

u32 SlotBindFunctionList(PFN_SlotGetFunctionList pfnGetFunctionList)
{
    g_SlotFunctionList = MakeUnboundFunctionList();
    if (pfnGetFunctionList == nullptr) {
        return TARN_ERROR_SLOT_NOT_LOADED;
    }
    SlotFunctionList list;
    std::memset(&list, 0, sizeof(list));
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    u32 u4Result = pfnGetFunctionList(&list);
    if (u4Result != 0) {
        return u4Result;
    }
    PatchUnboundSlotEntries(&list);
    g_SlotFunctionList = list;
    return 0;
}
