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
// An insertion resets its slot's state before the event is queued, so that
// WaitKeyEvent never hands out an insertion whose reset is still to come.
// Either event forgets the PIN refusal of its slot's key (UserPin.h).
u32 SLOTAPI KeyEventCallback(u32 u4SlotId, u32 u4EventType);

// Takes the oldest event, waiting (polling) while the queue is empty.
void KeyEventTake(u32 *pu4SlotId, u32 *pu4EventType);

// Number of queued events (diagnostics and tests).
u32 KeyEventQueueLength();

// The key handed out by the last insertion is finished, if u4SlotId is that
// key's slot: the next insertion may then be handed out. Check and mark are
// one step, so that no hand-out of another key comes between them. True when
// the slot was marked.
bool MarkHandedOutKeyFinished(u32 u4SlotId);

// Every transition of g_au4SlotState (the callback's reset, a hand-out, a
// removal's finish, MarkHandedOutKeyFinished) runs under the key-event lock:
// each reads one element and writes another, which no single atomic
// operation covers. The lock is never held across a sleep or a slot call.

// Points at which tests hold a thread to force an interleaving; the hook runs
// outside the lock. KEY_HOOK_CALLBACK_QUEUED: the callback has queued its
// event. KEY_HOOK_HAND_OUT_WAITS: WaitKeyEvent holds back an insertion because
// the key handed out before is not finished (once per polling round).
// KEY_HOOK_REMOVAL_TAKEN: WaitKeyEvent has taken a removal and asked for the
// keys present, and is about to write the slot's state.
enum KeyEventHookPoint : u32 {
    KEY_HOOK_CALLBACK_QUEUED = 1,
    KEY_HOOK_HAND_OUT_WAITS = 2,
    KEY_HOOK_REMOVAL_TAKEN = 3,
};
typedef void (*PFN_KeyEventTestHook)(KeyEventHookPoint point, u32 u4SlotId);
// Null (the default) for none.
void SetKeyEventTestHook(PFN_KeyEventTestHook pfnHook);
