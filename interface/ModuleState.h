// Module-wide state of the driver (one instance per process) and the
// routines behind the library entry point.
#pragma once

#include <atomic>

#include "tarn/Types.h"

constexpr u32 USER_PIN_MAX_CHARS = 15;
constexpr u32 SLOT_STATE_COUNT = 17; // element 0: slot last handed out; 1..16: work finished

extern void *g_hModule;             // saved at process attach; GetDllInfo reads its own file
extern u32 g_bInitialized;          // 1 after a successful Initialize
extern char g_szUserPin[USER_PIN_MAX_CHARS + 1];
// Touched by the callback thread, WaitKeyEvent and VerifyKey; every change is
// made by a routine of KeyEvents.h under the key-event lock. Each element is
// one aligned 32-bit word, so it can be read without the lock.
extern std::atomic<u32> g_au4SlotState[SLOT_STATE_COUNT];

// What the library entry point does; tests that link the library call them.
void ModuleProcessAttach(void *hModule);
void ModuleProcessDetach();

// One-time start-up of the first Initialize: big numbers, then logging.
u32 ModuleInitOnce();

// True for slot ids that have an element in g_au4SlotState (1..16).
bool IsValidSlotId(u32 u4SlotId);

// Lets another thread run while a word lock this thread waits for is held,
// in round u4Round of the wait: a yield at first, then a 1 ms sleep, so that
// a holder of lower priority gets the processor.
void YieldToLockHolder(u32 u4Round);
