// Call counting and fault injection of the table entries (0..98) and of
// SlotGetFunctionList (SOFT_ENTRY_GET_FUNCTION_LIST).
#pragma once

#include "slot/SlotFunctionList.h"
#include "tarn/Types.h"

namespace softtoken {

void EntriesReset();
void EntriesInjectFault(u32 u4Entry, u32 u4Code, u32 u4Count);
u32 EntriesCallCount(u32 u4Entry);
u32 FillFunctionList(SlotFunctionList *pList);

} // namespace softtoken
