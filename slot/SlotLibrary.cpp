/*
 * Finds a DLL by full path in three folders in turn, loads it, asks it for a function table and
 * copies that table's entries into the module's own. SlotLoadLibrary takes each path from
 * SlotLibraryCandidatePath and stops at the first one that loads. SlotBindFunctionList fills a
 * table held by the caller, and SlotPublishFunctionList then copies its entries to
 * g_SlotFunctionList, which other threads may be reading. Because binding and publishing are
 * separate steps, a failed bind leaves the shared table alone.
 */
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
    // A path too long for the buffer is cut and the buffer size returned, so a length of MAX_PATH
    // is a failure too.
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
    // The function's own address identifies the module that contains it. The reference count is
    // not raised, so no FreeLibrary is owed.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&OwnModule), &hSelf);
    return hSelf;
}

} // namespace

PFN_SlotLoadLibraryExA g_pfnSlotLoadLibraryExA = LoadLibraryExA;
PFN_SlotSearchFlagsAvailable g_pfnSlotSearchFlagsAvailable = SlotSearchFlagsAvailable;

bool SlotSearchFlagsAvailable()
{
    // The flags came with AddDllDirectory (Windows 8, and Windows 7 with
    // KB2533623); a system without the function refuses them.
    HMODULE hKernel = GetModuleHandleA("kernel32.dll");
    return hKernel != nullptr && GetProcAddress(hKernel, "AddDllDirectory") != nullptr;
}

DWORD SlotLoadLibraryFlags()
{
    if (g_pfnSlotSearchFlagsAvailable()) {
        return LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    }
    // The altered search path finds the slot library's dependencies beside it
    // first, but still goes on to the current directory and PATH.
    return LOAD_WITH_ALTERED_SEARCH_PATH;
}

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
        // A null module handle stands for the process's executable.
        bHaveFolder = ModuleFolder(nullptr, szFolder.data(), static_cast<u32>(szFolder.size()));
        break;
    default: {
        // One byte is held back for the backslash: the longest accepted length is 258, which puts
        // the backslash at index 258 and the terminator at 259, the last element.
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
    const DWORD dwFlags = SlotLoadLibraryFlags();
    for (u32 u4Index = 0; u4Index < kCandidateCount; ++u4Index) {
        std::array<char, MAX_PATH> szPath{};
        if (!SlotLibraryCandidatePath(u4Index, szPath.data(), static_cast<u32>(szPath.size()))) {
            continue;
        }
        if (GetFileAttributesA(szPath.data()) == INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        // A full path: the loader searches nothing for the library itself.
        HMODULE hModule = g_pfnSlotLoadLibraryExA(szPath.data(), nullptr, dwFlags);
        // A file that exists but does not load does not end the search; the next folder is tried.
        if (hModule != nullptr) {
            return hModule;
        }
    }
    return nullptr;
}

u32 SlotBindFunctionList(PFN_SlotGetFunctionList pfnGetFunctionList, SlotFunctionList *pList)
{
    *pList = MakeUnboundFunctionList();
    if (pfnGetFunctionList == nullptr) {
        return TARN_ERROR_SLOT_NOT_LOADED;
    }
    // The library writes into this local copy, so *pList keeps its unbound entries if the call is
    // refused.
    SlotFunctionList list;
    std::memset(&list, 0, sizeof(list));
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    u32 u4Result = pfnGetFunctionList(&list);
    if (u4Result != 0) {
        // Entries a refusing library wrote are never used.
        return u4Result;
    }
    // Patching comes before the copy, so the caller's table never holds a null entry.
    PatchUnboundSlotEntries(&list);
    *pList = list;
    return 0;
}

void SlotPublishFunctionList(const SlotFunctionList &list)
{
    static_assert(sizeof(SlotFunctionList) == 2 * sizeof(u32) + SLOT_FUNCTION_COUNT * sizeof(void *),
                  "the table is its header and its entry pointers");
    // The size check above rules out padding, so the entries can be walked as one array of
    // pointers starting at SlotInitialize. The header fields of the module's table are not
    // written.
    void *const *ppFrom = reinterpret_cast<void *const *>(&list.SlotInitialize);
    void **ppTo = reinterpret_cast<void **>(&g_SlotFunctionList.SlotInitialize);
    for (u32 i = 0; i < SLOT_FUNCTION_COUNT; ++i) {
        if (ppTo[i] != ppFrom[i]) {
            InterlockedExchangePointer(&ppTo[i], ppFrom[i]);
        }
    }
}
