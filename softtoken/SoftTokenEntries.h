// Call counting and fault injection of the table entries (0..98), of
// SlotGetFunctionList (SOFT_ENTRY_GET_FUNCTION_LIST) and of the event queue
// (SOFT_ENTRY_EVENT_QUEUE) and of the store's writes (SOFT_ENTRY_STORE_WRITE).
#pragma once

#include "slot/SlotFunctionList.h"
#include "tarn/Types.h"

namespace softtoken {

// Counts a call of a fault index that is not a table entry (the event
// queue); true, with the code, when an injected fault answers it.
bool EntriesTakeFault(u32 u4Entry, u32 *pu4Code);
void EntriesReset();
void EntriesInjectFault(u32 u4Entry, u32 u4Code, u32 u4Count);
u32 EntriesCallCount(u32 u4Entry);
u32 FillFunctionList(SlotFunctionList *pList);

} // namespace softtoken
