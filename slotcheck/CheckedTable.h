// A function table of the driver's own types whose entries forward to a slot
// library's entries through SlotCallChecked: every call the checks make (and
// every call of the driver's routines they reuse) is measured for the calling
// convention, and an entry the library left null answers as the driver's
// stand-in does, with TARN_ERROR_SLOT_NOT_LOADED.
#pragma once

#include "slot/SlotFunctionList.h"
#include "tarn/Types.h"

namespace slotcheck {

constexpr u32 CHECKED_RECORD_COUNT = SLOT_FUNCTION_COUNT + 1; // the entries and SlotGetFunctionList

struct EntryRecord {
    u32 u4Calls = 0;       // calls made through the thunk
    u32 u4Unbalanced = 0;  // of them, returned with the stack moved
    i32 iImbalance = 0;    // the last imbalance seen (bytes; negative: arguments left behind)
    u32 u4NullCalls = 0;   // calls of an entry the library left null (answered by the stand-in)
};

// Calls SlotGetFunctionList through the thunk, recorded under
// SLOT_CALL_GET_FUNCTION_LIST.
u32 CallGetFunctionListChecked(PFN_SlotGetFunctionList pfn, SlotFunctionList *pList);

// Makes the checked table forward to the entries of raw (a copy is kept).
void BindCheckedTable(const SlotFunctionList &raw);
// The forwarding table: header 0x194 / 2, every entry the driver calls set.
const SlotFunctionList &CheckedTable();

EntryRecord CheckedRecord(u32 u4Index);
void ResetCheckedRecords();

} // namespace slotcheck
