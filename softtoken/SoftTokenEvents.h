// The token's event thread: key insertions and removals reach the callback
// registered with SlotSetEventCallback on this thread, as a real key's
// would, in the order they were posted.
#pragma once

#include "slot/SlotFunctionList.h"
#include "tarn/Types.h"

namespace softtoken {

void EventsSetCallback(PFN_SlotEventCallback pfnCallback);
// Queues an event; returns its ticket, 0 when no callback is registered (the
// event then goes nowhere, as with a real key nobody listens to).
u64 EventsPost(u32 u4SlotId, u32 u4EventType);
// Returns once the event of the ticket was delivered (at once for ticket 0,
// and when called on the event thread itself, which would wait for itself).
void EventsWait(u64 u8Ticket);
// Forgets the callback and drops undelivered events (their waiters return).
void EventsReset();

} // namespace softtoken
