// The token's event thread: key insertions and removals reach the callback
// registered with SlotSetEventCallback on this thread, as a real key's
// would, in the order they were posted.
#pragma once

#include "slot/SlotFunctionList.h"
#include "softtoken/SoftTokenControl.h"
#include "tarn/Types.h"

namespace softtoken {

void EventsSetCallback(PFN_SlotEventCallback pfnCallback);
// Queues an event and gives its ticket in *pu8Ticket: 0 when no callback is
// registered (the event then goes nowhere, as with a real key nobody listens
// to). SOFT_E_INTERNAL when it could not be queued; nothing changed then.
u32 EventsPost(u32 u4SlotId, u32 u4EventType, u64 *pu8Ticket);
// Waits until the event of the ticket was delivered (at once for ticket 0,
// and when called on the event thread itself, which would wait for itself);
// SOFT_E_EVENT_TIMEOUT after SOFT_EVENT_WAIT_MS.
u32 EventsWait(u64 u8Ticket);
// Forgets the callback and drops undelivered events (their waiters return).
void EventsReset();

} // namespace softtoken
