// Binding to the maker's slot library: loading it from trusted folders only,
// and the module's one function table.
#pragma once

#include "slot/SlotFunctionList.h"
#include "tarn/Types.h"

#define SLOT_LIBRARY_NAME "OxStdEBankCspV2_Vorel_Std.dll"
#define SLOT_GET_FUNCTION_LIST_NAME "SlotGetFunctionList"

// The module's function table. Until a slot library fills it, and for every
// entry a slot library leaves null, the entries are stand-ins that return
// TARN_ERROR_SLOT_NOT_LOADED.
extern SlotFunctionList g_SlotFunctionList;

SlotFunctionList MakeUnboundFunctionList();
void PatchUnboundSlotEntries(SlotFunctionList *pList);

// Loads the slot library by its file name from, in this order, the folder of
// the module that contains this code, the application's folder and the system
// folder. The current directory and PATH are never searched, so a planted DLL
// of that name cannot run inside the client. Returns null when none loads.
void *SlotLoadLibrary();

// Candidate full path number u4Index (0 own folder, 1 application folder,
// 2 system folder) of the slot library; false when the index is past the end
// or the path does not fit u4Capacity.
bool SlotLibraryCandidatePath(u32 u4Index, char *pszOut, u32 u4Capacity);

// Sets the table's header, calls SlotGetFunctionList with it and patches the
// entries left null. On failure the table returns to its unbound state, so no
// entry of a library that refused is ever called.
u32 SlotBindFunctionList(PFN_SlotGetFunctionList pfnGetFunctionList);
