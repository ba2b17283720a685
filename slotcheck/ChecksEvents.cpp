// Key events: the removal and the insertion of the key, asked of the person
// (or done by a test in place of one), each awaited a bounded time.
#include <cstring>

#include "slotcheck/CheckContext.h"

namespace slotcheck {
namespace {

// Polls slots 0 to 64 for both event types with a wait of 0, from index uFrom on, so it adds no
// further waiting. It returns an empty string when nothing matched, and the caller can append the
// result untested.
std::string OthersSeen(size_t uFrom)
{
    // What else arrived meanwhile, to tell a wrong slot or type from silence.
    std::string str;
    SeenEvent event;
    for (u32 u4Type : {KEY_EVENT_INSERTED, KEY_EVENT_REMOVED}) {
        for (u32 u4Slot = 0; u4Slot <= 64; ++u4Slot) {
            if (WaitForEvent(u4Slot, u4Type, uFrom, 0, &event)) {
                str += Fmt(" (slot %u, type %u)", u4Slot, u4Type);
            }
        }
    }
    return str.empty() ? std::string() : "; seen instead:" + str;
}

// False has two meanings: with pstrWhy left empty the list was read and lacks the slot, with
// pstrWhy filled the call itself failed. The caller must therefore look at pstrWhy first.
bool SlotListed(CheckContext &ctx, u32 u4SlotId, std::string *pstrWhy)
{
    u32 au4Ids[SLOT_LIST_CAPACITY] = {};
    u32 u4Count = SLOT_LIST_CAPACITY;
    const u32 u4Result = ctx.T().SlotGetSlotList(1, au4Ids, &u4Count);
    if (u4Result != 0) {
        *pstrWhy = "SlotGetSlotList answered " + Code(u4Result);
        return false;
    }
    // The library rewrites u4Count, so the second bound keeps the loop inside au4Ids.
    for (u32 i = 0; i < u4Count && i < SLOT_LIST_CAPACITY; ++i) {
        if (au4Ids[i] == u4SlotId) {
            return true;
        }
    }
    return false;
}

void AwaitEvent(CheckContext &ctx, CheckOutcome &out, bool bRemove)
{
    if (!ctx.bCallbackSet || !ctx.KeyReady()) {
        SetSkip(out, "no callback registered or no key");
        return;
    }
    const u32 u4Type = bRemove ? KEY_EVENT_REMOVED : KEY_EVENT_INSERTED;
    // The mark is taken before anyone is prompted. Taken later, it would miss an event that a test
    // raises from within pfnPrompt.
    const size_t uFrom = SeenEventCount();
    // Rounds up to whole seconds for the texts: 1500 ms gives 2499 / 1000 = 2. The wait itself
    // uses the milliseconds.
    const u32 u4WaitS = (ctx.opt.u4EventWaitMs + 999) / 1000;
    if (ctx.opt.pfnOnNotice) {
        ctx.opt.pfnOnNotice(bRemove ? Fmt("Remove the key from slot %u now (waiting up to %u s).", ctx.u4SlotId, u4WaitS)
                                    : Fmt("Insert the key into slot %u again now (waiting up to %u s).", ctx.u4SlotId,
                                          u4WaitS));
    }
    if (ctx.opt.pfnPrompt) {
        ctx.opt.pfnPrompt(ctx.u4SlotId, bRemove);
    }
    SeenEvent event;
    if (!WaitForEvent(ctx.u4SlotId, u4Type, uFrom, ctx.opt.u4EventWaitMs, &event)) {
        SetFail(out, Fmt("no %s event (slot %u, type %u) within %u s", bRemove ? "removal" : "insertion", ctx.u4SlotId,
                         u4Type, u4WaitS)
                         + OthersSeen(uFrom));
        return;
    }
    if (event.dwThreadId == ctx.dwCheckThread) {
        SetFail(out, Fmt("the %s event came on the checking thread itself, not on the library's own",
                         bRemove ? "removal" : "insertion"));
        return;
    }
    std::string strWhy;
    const bool bListed = SlotListed(ctx, ctx.u4SlotId, &strWhy);
    if (!strWhy.empty()) {
        SetFail(out, "after the event " + strWhy);
        return;
    }
    // Equality is the failure in both directions: after a removal the slot is still listed (true
    // == true), after an insertion it is missing (false == false).
    if (bListed == bRemove) {
        SetFail(out, Fmt("after the %s event SlotGetSlotList %s slot %u", bRemove ? "removal" : "insertion",
                         bRemove ? "still lists" : "does not list", ctx.u4SlotId));
        return;
    }
    SetPass(out, Fmt("event (slot %u, type %u) on the library's thread %lu; SlotGetSlotList %s the slot", ctx.u4SlotId,
                     u4Type, static_cast<unsigned long>(event.dwThreadId), bRemove ? "no longer lists" : "lists"));
}

} // namespace

void CheckEventRemove(CheckContext &ctx, CheckOutcome &out)
{
    AwaitEvent(ctx, out, true);
}

void CheckEventInsert(CheckContext &ctx, CheckOutcome &out)
{
    AwaitEvent(ctx, out, false);
}

} // namespace slotcheck
