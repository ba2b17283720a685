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
// SOFT_OK, SOFT_E_TEST_ONLY without the test setting, SOFT_E_BAD_ARGUMENT for
// an index beyond the faults or a code of 0 with a count.
u32 EntriesInjectFault(u32 u4Entry, u32 u4Code, u32 u4Count);
u32 EntriesCallCount(u32 u4Entry);
// The hold of SoftTokenHoldEntry (SoftTokenControl.h).
u32 EntriesHoldEntry(u32 u4Entry);
u32 EntriesAwaitHeld(u32 u4TimeoutMs);
void EntriesReleaseHeld();
// Stops here while u4Entry is held (a hold point inside the token's work:
// SOFT_ENTRY_PIN_JUDGE, SOFT_ENTRY_PIN_DERIVE, SOFT_ENTRY_STORE_WRITE).
void EntriesWaitIfHeld(u32 u4Entry);

// Whether the test-only controls work in this process: read once, as the
// token loads, from SOFTTOKEN_TEST_ENV.
void TestControlsReadSetting();
bool TestControlsOn();
// Performance-counter ticks spent inside the entry since the token loaded
// (SOFT_ENTRY_ALL: inside every entry); 0 for an index that is no entry.
u64 EntriesTicks(u32 u4Entry);
u32 FillFunctionList(SlotFunctionList *pList);

} // namespace softtoken
