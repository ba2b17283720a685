// The module-wide state that plain code reads (ModuleState.h), apart from the
// routines behind the library entry point, which need the platform.
#include "interface/ModuleState.h"

#include "slot/SlotRecords.h"

void *g_hModule = nullptr;
u32 g_bInitialized = 0;
char g_szUserPin[USER_PIN_MAX_CHARS + 1] = {};
std::atomic<u32> g_au4SlotState[SLOT_STATE_COUNT] = {};

bool IsValidSlotId(u32 u4SlotId)
{
    return u4SlotId >= SLOT_ID_MIN && u4SlotId <= SLOT_ID_MAX;
}
