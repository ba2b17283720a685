// Binding to the maker's slot library: loading it from trusted folders only,
// and the module's one function table.
#pragma once

#include <windows.h>

#include "slot/SlotFunctionList.h"
#include "slot/SlotTable.h"
#include "tarn/Types.h"

#define SLOT_LIBRARY_NAME "OxStdEBankCspV2_Vorel_Std.dll"
#define SLOT_GET_FUNCTION_LIST_NAME "SlotGetFunctionList"

// Loads the slot library by its file name from, in this order, the folder of
// the module that contains this code, the application's folder and the system
// folder. The current directory and PATH are never searched, so a planted DLL
// of that name cannot run inside the client; where the system offers the
// LOAD_LIBRARY_SEARCH_* flags, the slot library's own dependencies are taken
// only from its folder and the system folder too. Returns null when none loads.
// The library is never unloaded.
void *SlotLoadLibrary();

// The loader entry SlotLoadLibrary calls, and the check for the
// LOAD_LIBRARY_SEARCH_* flags (AddDllDirectory present at run time). Tests
// replace them to see the flags used and to play a system without the flags.
typedef HMODULE (WINAPI *PFN_SlotLoadLibraryExA)(LPCSTR pszPath, HANDLE hFile, DWORD dwFlags);
typedef bool (*PFN_SlotSearchFlagsAvailable)();
extern PFN_SlotLoadLibraryExA g_pfnSlotLoadLibraryExA;
extern PFN_SlotSearchFlagsAvailable g_pfnSlotSearchFlagsAvailable;
bool SlotSearchFlagsAvailable();

// The flags SlotLoadLibrary passes with a candidate's full path.
DWORD SlotLoadLibraryFlags();

// Candidate full path number u4Index (0 own folder, 1 application folder,
// 2 system folder) of the slot library; false when the index is past the end
// or the path does not fit u4Capacity.
bool SlotLibraryCandidatePath(u32 u4Index, char *pszOut, u32 u4Capacity);

// Fills *pList from the slot library: sets the header, calls
// SlotGetFunctionList with it and patches the entries left null. The module's
// table is not touched, so a key operation running meanwhile keeps the
// entries it started with. On failure *pList is unbound stand-ins.
u32 SlotBindFunctionList(PFN_SlotGetFunctionList pfnGetFunctionList, SlotFunctionList *pList);

// Makes a bound table the module's. Each entry is replaced by one aligned
// pointer write, and only where it differs: a thread reading an entry gets
// the old or the new one, never a stand-in, and binding the same library
// again writes nothing.
void SlotPublishFunctionList(const SlotFunctionList &list);
