// The configured user PIN presented to a key, and held back from a key that
// refused it: a client that retries must not use up the key's retry counter.
#pragma once

#include "tarn/Types.h"

// SlotVerifyPin(u4SlotId, 1, the configured PIN), the one way the driver
// presents it. Once the key in the slot has answered nonzero, the PIN is not
// presented to that key again: the call answers that same code at once (a
// level 3 message says why) until the slot reports a removal or an insertion
// or Initialize reads the configuration again. A refusal whose presentation
// began before such a change is not recorded: it came from the key before.
// Slot ids outside 1..16 have no record and are presented to as they come.
u32 VerifyUserPin(u32 u4SlotId);

// The key in the slot was removed or put in: whatever it refused is forgotten.
// Called by the key-event callback for every event of a valid slot.
void ForgetPinRefusal(u32 u4SlotId);

// The configured PIN was read again: every refusal is forgotten.
void ForgetAllPinRefusals();

// The code the slot's key refused the PIN with, 0 when it is not held back
// (diagnostics and tests).
u32 HeldPinRefusal(u32 u4SlotId);
