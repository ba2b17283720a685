#include "slotcheck/CheckedTable.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "slot/SlotLibrary.h"
#include "slotcheck/SlotCallThunk.h"
#include "slotcheck/SlotEntries.h"
#include "tarn/ResultCodes.h"

namespace slotcheck {
namespace {

SlotFunctionList g_raw;
SlotFunctionList g_checked;
volatile LONG g_alCalls[CHECKED_RECORD_COUNT];
volatile LONG g_alUnbalanced[CHECKED_RECORD_COUNT];
volatile LONG g_alImbalance[CHECKED_RECORD_COUNT];
volatile LONG g_alNullCalls[CHECKED_RECORD_COUNT];

const void *RawEntry(u32 u4Index)
{
    const void *const *ppEntries = reinterpret_cast<const void *const *>(&g_raw.SlotInitialize);
    return ppEntries[u4Index];
}

u32 Record(u32 u4Index, const void *pfn, const u32 *pau4Args, u32 u4Count)
{
    if (pfn == nullptr) {
        InterlockedIncrement(&g_alNullCalls[u4Index]);
        return TARN_ERROR_SLOT_NOT_LOADED;
    }
    i32 iImbalance = 0;
    u32 u4Result = SlotCallChecked(pfn, pau4Args, u4Count, &iImbalance);
    InterlockedIncrement(&g_alCalls[u4Index]);
    if (iImbalance != 0) {
        InterlockedIncrement(&g_alUnbalanced[u4Index]);
        InterlockedExchange(&g_alImbalance[u4Index], iImbalance);
    }
    return u4Result;
}

inline u32 Word(u32 u4) { return u4; }
template <typename T>
inline u32 Word(T *p) { return static_cast<u32>(reinterpret_cast<std::uintptr_t>(p)); }

template <u32 I, typename PFN>
struct Forward;

template <u32 I, typename... A>
struct Forward<I, u32(SLOTAPI *)(A...)> {
    static u32 SLOTAPI Call(A... args)
    {
        const u32 au4Args[sizeof...(A) + 1] = {Word(args)...};
        return Record(I, RawEntry(I), au4Args, sizeof...(A));
    }
};

#define FORWARD(field, index) \
    g_checked.field = &Forward<index, decltype(g_checked.field)>::Call

void FillChecked()
{
    std::memset(&g_checked, 0, sizeof(g_checked));
    g_checked.u4Size = SLOT_FUNCTION_LIST_SIZE;
    g_checked.u4Version = SLOT_FUNCTION_LIST_VERSION;
    FORWARD(SlotInitialize, SLOT_ENTRY_INITIALIZE);
    FORWARD(SlotFinalize, SLOT_ENTRY_FINALIZE);
    FORWARD(SlotGetSlotList, SLOT_ENTRY_GETSLOTLIST);
    FORWARD(SlotLock, SLOT_ENTRY_LOCK);
    FORWARD(SlotUnlock, SLOT_ENTRY_UNLOCK);
    FORWARD(SlotInitToken, SLOT_ENTRY_INITTOKEN);
    FORWARD(SlotGetTokenInfo, SLOT_ENTRY_GETTOKENINFO);
    FORWARD(SlotSetEventCallback, SLOT_ENTRY_SETEVENTCALLBACK);
    FORWARD(SlotCreateContainer, SLOT_ENTRY_CREATECONTAINER);
    FORWARD(SlotSetContainerFlag, SLOT_ENTRY_SETCONTAINERFLAG);
    FORWARD(SlotEnumContainers, SLOT_ENTRY_ENUMCONTAINERS);
    FORWARD(SlotGenKeyPair, SLOT_ENTRY_GENKEYPAIR);
    FORWARD(SlotWriteCert, SLOT_ENTRY_WRITECERT);
    FORWARD(SlotReadCert, SLOT_ENTRY_READCERT);
    FORWARD(SlotGetContainerInfo, SLOT_ENTRY_GETCONTAINERINFO);
    FORWARD(SlotExportPublicKey, SLOT_ENTRY_EXPORTPUBLICKEY);
    FORWARD(SlotGetKeyAttribute, SLOT_ENTRY_GETKEYATTRIBUTE);
    FORWARD(SlotAsymEncrypt, SLOT_ENTRY_ASYMENCRYPT);
    FORWARD(SlotAsymDecrypt, SLOT_ENTRY_ASYMDECRYPT);
    FORWARD(SlotSignHash, SLOT_ENTRY_SIGNHASH);
    FORWARD(SlotVerifySignature, SLOT_ENTRY_VERIFYSIGNATURE);
    FORWARD(SlotVerifyPin, SLOT_ENTRY_VERIFYPIN);
    FORWARD(SlotCreateHash, SLOT_ENTRY_CREATEHASH);
    FORWARD(SlotHashData, SLOT_ENTRY_HASHDATA);
    FORWARD(SlotSetHashValue, SLOT_ENTRY_SETHASHVALUE);
    FORWARD(SlotDestroyHash, SLOT_ENTRY_DESTROYHASH);
    FORWARD(SlotGetTarnId, SLOT_ENTRY_GETTARNID);
    FORWARD(SlotGetChallenge, SLOT_ENTRY_GETCHALLENGE);
    FORWARD(SlotImportKeyPair, SLOT_ENTRY_IMPORTKEYPAIR);
    FORWARD(SlotGetDeviceInfo, SLOT_ENTRY_GETDEVICEINFO);
    FORWARD(SlotTestKeyPair, SLOT_ENTRY_TESTKEYPAIR);
    FORWARD(SlotSetKeyOperation, SLOT_ENTRY_SETKEYOPERATION);
    // Entries the driver never calls keep its stand-ins.
    PatchUnboundSlotEntries(&g_checked);
}

} // namespace

u32 CallGetFunctionListChecked(PFN_SlotGetFunctionList pfn, SlotFunctionList *pList)
{
    const u32 au4Args[1] = {Word(pList)};
    return Record(SLOT_CALL_GET_FUNCTION_LIST, reinterpret_cast<const void *>(pfn), au4Args, 1);
}

void BindCheckedTable(const SlotFunctionList &raw)
{
    g_raw = raw;
    FillChecked();
}

const SlotFunctionList &CheckedTable()
{
    return g_checked;
}

EntryRecord CheckedRecord(u32 u4Index)
{
    EntryRecord record;
    if (u4Index < CHECKED_RECORD_COUNT) {
        record.u4Calls = static_cast<u32>(g_alCalls[u4Index]);
        record.u4Unbalanced = static_cast<u32>(g_alUnbalanced[u4Index]);
        record.iImbalance = static_cast<i32>(g_alImbalance[u4Index]);
        record.u4NullCalls = static_cast<u32>(g_alNullCalls[u4Index]);
    }
    return record;
}

void ResetCheckedRecords()
{
    for (u32 i = 0; i < CHECKED_RECORD_COUNT; ++i) {
        InterlockedExchange(&g_alCalls[i], 0);
        InterlockedExchange(&g_alUnbalanced[i], 0);
        InterlockedExchange(&g_alImbalance[i], 0);
        InterlockedExchange(&g_alNullCalls[i], 0);
    }
}

} // namespace slotcheck
