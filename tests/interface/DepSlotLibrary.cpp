// A slot library of the maker's file name that imports tarn_dep_probe.dll. It
// refuses to fill the table: the fixture tests only look at whether it loaded.
#include "slot/SlotFunctionList.h"

extern "C" __declspec(dllimport) int TarnDepProbe();

extern "C" u32 SLOTAPI SlotGetFunctionList(SlotFunctionList *)
{
    return TarnDepProbe() == 1 ? 0x5A00DE01u : 0x5A00DE02u;
}
