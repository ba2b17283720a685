// The function table, its calling convention, and the start of the library
// as Initialize starts it.
#include <cstring>

#include "slot/SlotLibrary.h"
#include "slotcheck/CheckContext.h"
#include "slotcheck/CheckedTable.h"
#include "slotcheck/GuardedArea.h"
#include "slotcheck/SlotEntries.h"

namespace slotcheck {

void CheckTableHeader(CheckContext &ctx, CheckOutcome &out)
{
    // The table sits in an area that ends where its 0x194 bytes end: a
    // library that writes a longer table is caught.
    GuardedArea area(sizeof(SlotFunctionList), 0x00);
    if (!area.Valid()) {
        SetFail(out, "no guarded area for the table");
        return;
    }
    SlotFunctionList *pList = reinterpret_cast<SlotFunctionList *>(area.Data());
    std::memset(pList, 0, sizeof(*pList));
    pList->u4Size = SLOT_FUNCTION_LIST_SIZE;
    pList->u4Version = SLOT_FUNCTION_LIST_VERSION;
    ctx.u4GetListResult = CallGetFunctionListChecked(ctx.pfnGetFunctionList, pList);
    ctx.bTableCalled = true;
    ctx.bTableOverran = area.Overran();
    std::memcpy(&ctx.raw, pList, sizeof(ctx.raw));
    const EntryRecord record = CheckedRecord(SLOT_CALL_GET_FUNCTION_LIST);
    if (ctx.u4GetListResult != 0) {
        SetFail(out, Fmt("SlotGetFunctionList(u4Size 0x%X, u4Version %u) answered %s, expected 00000000",
                         SLOT_FUNCTION_LIST_SIZE, SLOT_FUNCTION_LIST_VERSION, Code(ctx.u4GetListResult).c_str()));
        return;
    }
    ctx.bTableTaken = true;
    BindCheckedTable(ctx.raw);
    SlotPublishFunctionList(CheckedTable());
    std::string strDetail;
    bool bOk = true;
    if (ctx.bTableOverran) {
        strDetail += Fmt("the library wrote %u bytes past the table's 0x%X bytes; ", area.BytesWrittenPast(),
                         SLOT_FUNCTION_LIST_SIZE);
        bOk = false;
    }
    if (record.u4Unbalanced == 0) {
        // The driver's own binding, once the export is known to keep the stack.
        SlotFunctionList bound;
        ctx.u4BindResult = SlotBindFunctionList(ctx.pfnGetFunctionList, &bound);
        if (ctx.u4BindResult != 0) {
            strDetail += "the driver's binding got " + Code(ctx.u4BindResult) + " on a second call; ";
            bOk = false;
        }
    } else {
        strDetail += "SlotGetFunctionList itself is not stdcall (see table.stdcall); ";
        bOk = false;
    }
    strDetail += Fmt("SlotGetFunctionList(u4Size 0x%X, u4Version %u) answered 00000000", SLOT_FUNCTION_LIST_SIZE,
                     SLOT_FUNCTION_LIST_VERSION);
    if (bOk) {
        SetPass(out, strDetail);
    } else {
        SetFail(out, strDetail);
    }
}

void CheckTableEntries(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.bTableTaken) {
        SetSkip(out, "no table");
        return;
    }
    const void *const *ppEntries = reinterpret_cast<const void *const *>(&ctx.raw.SlotInitialize);
    std::string strNull;
    std::vector<std::string> vExports;
    u32 u4Null = 0;
    for (const SlotEntryInfo &entry : DriverEntries()) {
        if (ppEntries[entry.u4Index] == nullptr) {
            strNull += Fmt("%s%s (%u)", u4Null == 0 ? "" : ", ", entry.pszName, entry.u4Index);
            AddNames(&vExports, entry.pszExports);
            ++u4Null;
        }
    }
    if (u4Null == 0) {
        SetPass(out, Fmt("all %u entries the driver calls are set", static_cast<u32>(DriverEntries().size())));
        return;
    }
    out.vExports = vExports;
    SetFail(out, Fmt("%u of %u entries the driver calls are null: %s; the driver answers them with 0xE06F0010",
                     u4Null, static_cast<u32>(DriverEntries().size()), strNull.c_str()));
}

void CheckCallingConvention(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.bTableCalled) {
        SetSkip(out, "nothing called");
        return;
    }
    std::string strBad;
    u32 u4Uncalled = 0;
    std::vector<std::string> vExports;
    u32 u4Called = 0;
    u32 u4Bad = 0;
    std::vector<u32> vIndexes{SLOT_CALL_GET_FUNCTION_LIST};
    for (const SlotEntryInfo &entry : DriverEntries()) {
        vIndexes.push_back(entry.u4Index);
    }
    for (u32 u4Index : vIndexes) {
        const EntryRecord record = CheckedRecord(u4Index);
        if (record.u4Calls == 0) {
            if (record.u4NullCalls == 0) {
                ++u4Uncalled;
            }
            continue;
        }
        ++u4Called;
        if (record.u4Unbalanced == 0) {
            continue;
        }
        ++u4Bad;
        const i32 i = record.iImbalance;
        strBad += (strBad.empty() ? "" : "; ") + EntryName(u4Index)
                  + (i < 0 ? Fmt(" left %d bytes of its arguments on the stack (cdecl)", -i)
                           : Fmt(" took %d bytes more off the stack than its arguments", i));
        const SlotEntryInfo *pEntry = FindEntry(u4Index);
        AddNames(&vExports, pEntry != nullptr ? pEntry->pszExports : "Initialize");
    }
    const std::string strTail = u4Uncalled == 0 ? "" : Fmt("; %u others not called at this level", u4Uncalled);
    if (u4Bad == 0) {
        SetPass(out, Fmt("%u %s called, each returned with the stack as it found it", u4Called,
                         u4Called == 1 ? "entry" : "entries") + strTail);
        return;
    }
    out.vExports = vExports;
    SetFail(out, Fmt("%u of %u entries called are not stdcall: ", u4Bad, u4Called) + strBad + strTail);
}

void CheckStartCallback(CheckContext &ctx, CheckOutcome &out)
{
    const u32 u4Result = ctx.T().SlotSetEventCallback(4, 1, CheckEventCallback);
    if (u4Result != 0) {
        SetFail(out, "SlotSetEventCallback(4, 1, callback) answered " + Code(u4Result) + ", expected 00000000");
        return;
    }
    ctx.bCallbackSet = true;
    SetPass(out, "SlotSetEventCallback(4, 1, callback) answered 00000000");
}

void CheckStartInitialize(CheckContext &ctx, CheckOutcome &out)
{
    const u32 u4Result = ctx.T().SlotInitialize();
    if (u4Result != 0) {
        SetFail(out, "SlotInitialize() answered " + Code(u4Result) + ", expected 00000000");
        return;
    }
    ctx.bStarted = true;
    SetPass(out, "SlotInitialize() answered 00000000");
}

void CheckStartSlotList(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.bStarted) {
        SetSkip(out, "the library did not start");
        return;
    }
    // Room for 32 ids, as WaitKeyEvent passes it; one more word watches for
    // a list longer than the room.
    GuardedArea area(SLOT_LIST_CAPACITY * sizeof(u32), 0xEE);
    u32 *pu4Ids = reinterpret_cast<u32 *>(area.Data());
    u32 u4Count = SLOT_LIST_CAPACITY;
    const u32 u4Result = ctx.T().SlotGetSlotList(1, pu4Ids, &u4Count);
    if (u4Result != 0) {
        SetFail(out, "SlotGetSlotList(1, ids[32], 32) answered " + Code(u4Result) + ", expected 00000000");
        return;
    }
    if (area.Overran() || u4Count > SLOT_LIST_CAPACITY) {
        SetFail(out, Fmt("SlotGetSlotList reported %u ids%s for a room of 32", u4Count,
                         area.Overran() ? " and wrote past the room" : ""));
        return;
    }
    std::string strIds;
    std::string strBad;
    for (u32 i = 0; i < u4Count; ++i) {
        const u32 u4Id = pu4Ids[i];
        strIds += (i == 0 ? "" : " ") + std::to_string(u4Id);
        bool bRepeat = false;
        for (u32 j = 0; j < i; ++j) {
            bRepeat = bRepeat || pu4Ids[j] == u4Id;
        }
        if (u4Id < SLOT_ID_MIN || u4Id > SLOT_ID_MAX) {
            strBad += Fmt(" id %u is outside 1 to 16;", u4Id);
        } else if (bRepeat) {
            strBad += Fmt(" id %u listed twice;", u4Id);
        } else {
            ctx.vSlots.push_back(u4Id);
        }
    }
    if (ctx.opt.u4SlotId != 0) {
        for (u32 u4Id : ctx.vSlots) {
            ctx.bKey = ctx.bKey || u4Id == ctx.opt.u4SlotId;
        }
        ctx.u4SlotId = ctx.opt.u4SlotId;
    } else if (!ctx.vSlots.empty()) {
        ctx.u4SlotId = ctx.vSlots.front();
        ctx.bKey = true;
    }
    const std::string strSeen = u4Count == 0 ? "no key listed" : Fmt("%u key(s) in slot(s) ", u4Count) + strIds;
    if (!strBad.empty()) {
        SetFail(out, strSeen + ";" + strBad);
        return;
    }
    if (ctx.bKey) {
        SetPass(out, strSeen + Fmt("; checking slot %u", ctx.u4SlotId));
    } else {
        SetPass(out, strSeen);
    }
}

} // namespace slotcheck
