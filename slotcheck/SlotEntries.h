// The entries of the slot table the driver calls, by index, with the
// driver's exports that call each one.
#pragma once

#include <string>
#include <vector>

#include "tarn/Types.h"

namespace slotcheck {

struct SlotEntryInfo {
    u32 u4Index;
    const char *pszName;
    const char *pszExports; // space-separated
};

// The 32 entries, in table order.
const std::vector<SlotEntryInfo> &DriverEntries();
const SlotEntryInfo *FindEntry(u32 u4Index);
// "SlotGetTarnId" for an entry the driver calls, "entry N" for another;
// SlotGetFunctionList for SLOT_CALL_GET_FUNCTION_LIST.
std::string EntryName(u32 u4Index);

// Index under which the calls of SlotGetFunctionList itself are recorded.
constexpr u32 SLOT_CALL_GET_FUNCTION_LIST = 99;

// Space-separated names to a list, each once, in first-seen order.
std::vector<std::string> SplitNames(const std::string &strNames);
// The union of several lists of names, each once, in first-seen order.
void AddNames(std::vector<std::string> *pvNames, const std::string &strNames);

} // namespace slotcheck
