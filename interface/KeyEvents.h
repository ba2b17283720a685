// The bridge between the slot library's event thread and WaitKeyEvent: a FIFO
// of key events and the hand-out rule over g_au4SlotState.
#pragma once

#include "tarn/Types.h"

// A node of the key-event queue (allocated by the callback, freed by WaitKeyEvent).
struct KeyEvent {
    KeyEvent *pNext;
    u32 u4SlotId;
    u32 u4EventType;
};
static_assert(sizeof(void *) != 4 || sizeof(KeyEvent) == 12, "KeyEvent is 12 bytes on the 32-bit target");

constexpr u32 KEY_EVENT_POLL_MS = 100;

void KeyEventsProcessAttach();
void KeyEventsProcessDetach();

// Registered with SlotSetEventCallback; called on the slot library's thread.
// Event types other than 1 and 2, and slot ids outside 1..16, are dropped.
u32 SLOTAPI KeyEventCallback(u32 u4SlotId, u32 u4EventType);

// Takes the oldest event, waiting (polling) while the queue is empty.
void KeyEventTake(u32 *pu4SlotId, u32 *pu4EventType);

// Number of queued events (diagnostics and tests).
u32 KeyEventQueueLength();
