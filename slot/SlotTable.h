// The module's one table of the slot library's entries, as the driver's
// routines call them. Free of the platform's headers: the loading of the
// library is in slot/SlotLibrary.h.
#pragma once

#include "slot/SlotFunctionList.h"

// The module's function table. Until a slot library fills it, and for every
// entry a slot library leaves null, the entries are stand-ins that return
// TARN_ERROR_SLOT_NOT_LOADED.
extern SlotFunctionList g_SlotFunctionList;

SlotFunctionList MakeUnboundFunctionList();
void PatchUnboundSlotEntries(SlotFunctionList *pList);
