// The slot library's function table: thin stdcall entries over the model,
// each counted, open to injected faults, and closed to exceptions.
#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "softtoken/SoftTokenChannel.h"
#include "softtoken/SoftTokenDeviations.h"
#include "softtoken/SoftTokenEntries.h"
#include "softtoken/SoftTokenEvents.h"
#include "softtoken/SoftTokenModel.h"
#include "softtoken/SoftTokenSync.h"

namespace softtoken {
namespace {

// Table entries, SlotGetFunctionList, the event queue and the store's writes.
constexpr u32 ENTRY_SLOTS = SOFT_ENTRY_STORE_WRITE + 1;

// Off unless the process asked for it as the token loaded: fault injection
// and the other test-only controls would let any program of the user make
// the token answer success to a wrong PIN or report work it never did.
bool g_bTestControls = false;
// A table index doubles as its fault index, so entry i is counted and faulted under i, and the
// extra indexes begin right after the last table entry. If the table grew without the extra
// indexes moving, a fault meant for SlotGetFunctionList would hit a table entry instead.
static_assert(SOFT_ENTRY_GET_FUNCTION_LIST == SLOT_FUNCTION_COUNT, "fault indexes follow the table");

// An injected answer for one index. It is armed while u4Remaining is above zero; the zeroed state
// means no fault, so static storage and EntriesReset both start with calls passing through.
struct Fault {
    u32 u4Code;
    u32 u4Remaining;
};

// Guards both arrays below. EventsPost reaches it through EntriesTakeFault while it holds the
// event queue's mutex, so code that holds this one must not call into the event functions, or the
// two locks would be taken in opposite orders.
SrwMutex g_faultMutex;
u32 g_au4CallCount[ENTRY_SLOTS];
Fault g_aFault[ENTRY_SLOTS];

// Performance-counter ticks spent inside each entry, and the entries' sum,
// so that a caller can tell its own time from the device's. Always on: two
// counter reads and two atomic adds per call are nothing beside the work.
std::atomic<u64> g_au8EntryTicks[ENTRY_SLOTS];
std::atomic<u64> g_u8AllTicks{0};

i64 TickNow()
{
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return li.QuadPart;
}

// Adds the time since its making to the entry when it goes, on every path.
class EntryTimer {
public:
    explicit EntryTimer(u32 u4Entry) : m_u4Entry(u4Entry), m_i8Start(TickNow()) {}
    ~EntryTimer()
    {
        const u64 u8Took = static_cast<u64>(TickNow() - m_i8Start);
        g_au8EntryTicks[m_u4Entry].fetch_add(u8Took, std::memory_order_relaxed);
        g_u8AllTicks.fetch_add(u8Took, std::memory_order_relaxed);
    }
    EntryTimer(const EntryTimer &) = delete;
    EntryTimer &operator=(const EntryTimer &) = delete;
private:
    u32 m_u4Entry;
    i64 m_i8Start;
};

// Counts the call; true (with the code) when an injected fault answers it.
bool TakeCall(u32 u4Entry, u32 *pu4Code)
{
    // Counting and using up a fault happen under one lock, so two threads calling the same entry
    // cannot both take the last remaining fault.
    std::lock_guard<SrwMutex> lock(g_faultMutex);
    // Counted before the fault is looked at, so a call answered by a fault still shows in
    // EntriesCallCount.
    ++g_au4CallCount[u4Entry];
    Fault &fault = g_aFault[u4Entry];
    if (fault.u4Remaining == 0)
        return false;
    // With a fault injected for a count of 2, the next two calls bring this to 1 and then 0 and
    // get the code; the third finds 0 and goes through to the real work.
    --fault.u4Remaining;
    *pu4Code = fault.u4Code;
    return true;
}

// One held entry at a time: its next call stops before its work until the
// test releases it, so that the test can act while a call is inside the
// token (pull the key out, start a rival call on the same slot).
constexpr u32 HOLD_NONE = 0xFFFFFFFF;
SrwMutex g_holdMutex;
CondVar g_holdCv;
u32 g_u4HoldEntry = HOLD_NONE;
bool g_bHeld = false;     // a call waits at the hold
u32 g_u4HoldRound = 0;    // counts releases, so that a release frees only the call it meant

void WaitIfHeld(u32 u4Entry)
{
    std::lock_guard<SrwMutex> lock(g_holdMutex);
    if (g_u4HoldEntry != u4Entry)
        return;
    g_u4HoldEntry = HOLD_NONE;
    g_bHeld = true;
    const u32 u4Round = g_u4HoldRound;
    g_holdCv.NotifyAll();
    // A test that never releases costs the call this long, never a hang.
    g_holdCv.WaitFor(g_holdMutex, SOFT_HOLD_MAX_MS, [u4Round] { return g_u4HoldRound != u4Round; });
    g_bHeld = false;
    g_holdCv.NotifyAll();
}

template <typename F>
u32 Entry(u32 u4Entry, bool bNeedsInitialize, F work)
{
    EntryTimer timer(u4Entry);
    u32 u4Code = 0;
    if (TakeCall(u4Entry, &u4Code))
        return u4Code;
    WaitIfHeld(u4Entry);
    try {
        if (bNeedsInitialize && !Token().IsInitialized())
            return SOFT_E_NOT_INITIALIZED;
        return work();
    } catch (...) {
        return SOFT_E_INTERNAL;
    }
}

// Stands in for a table index that has no implementation. The index is a template parameter
// because the function receives nothing that would tell it which entry was called; a single shared
// stub could not count or fault the indexes separately.
template <u32 N>
u32 SLOTAPI ReservedEntry(void)
{
    return Entry(N, false, [] { return SOFT_E_NOT_SUPPORTED; });
}

// Expands the index sequence 0, 1, 2 and so on into the addresses of ReservedEntry<0>,
// ReservedEntry<1>, ReservedEntry<2>, so position i of the array holds the stub that counts under
// i.
template <size_t... I>
std::array<PFN_SlotReserved, SLOT_FUNCTION_COUNT> MakeReserved(std::index_sequence<I...>)
{
    return {{&ReservedEntry<static_cast<u32>(I)>...}};
}

// For entries that need an initialized token. The call text is pasted after Token(), so an entry
// names only the model method and its arguments; checking those arguments is left to the model.
#define TOKEN_ENTRY(idx, ...) Entry(idx, true, [&] { return Token().__VA_ARGS__; })

u32 SLOTAPI SlotInitialize(void)
{
    return Entry(SLOT_ENTRY_INITIALIZE, false, [] { return Token().Initialize(); });
}
u32 SLOTAPI SlotFinalize(void)
{
    return Entry(SLOT_ENTRY_FINALIZE, false, [] { return Token().Finalize(); });
}
u32 SLOTAPI SlotGetSlotList(u32 u4Flag, u32 *pu4SlotIds, u32 *pu4Count)
{
    return TOKEN_ENTRY(SLOT_ENTRY_GETSLOTLIST, GetSlotList(u4Flag, pu4SlotIds, pu4Count));
}
u32 SLOTAPI SlotLock(u32 u4SlotId)
{
    return Entry(SLOT_ENTRY_LOCK, true, [&] { return DeviatedLock(u4SlotId); });
}
u32 SLOTAPI SlotUnlock(u32 u4SlotId)
{
    return Entry(SLOT_ENTRY_UNLOCK, true, [&] { return DeviatedUnlock(u4SlotId); });
}
u32 SLOTAPI SlotInitToken(u32 u4SlotId, const BlkTokenInfo *pblkTokenInfo)
{
    return TOKEN_ENTRY(SLOT_ENTRY_INITTOKEN, InitToken(u4SlotId, pblkTokenInfo));
}
u32 SLOTAPI SlotGetTokenInfo(u32 u4SlotId, BlkTokenInfo *pblkTokenInfo)
{
    return TOKEN_ENTRY(SLOT_ENTRY_GETTOKENINFO, GetTokenInfo(u4SlotId, pblkTokenInfo));
}
// Registration works before SlotInitialize: the driver registers first.
u32 SLOTAPI SlotSetEventCallback(u32 u4Arg0, u32 u4Arg1, PFN_SlotEventCallback pfnCallback)
{
    return Entry(SLOT_ENTRY_SETEVENTCALLBACK, false, [&] {
        EventsSetCallback(pfnCallback);
        return SOFT_OK;
    });
}
u32 SLOTAPI SlotCreateContainer(u32 u4SlotId, const char *pszName, u32 *pu4CntId)
{
    return TOKEN_ENTRY(SLOT_ENTRY_CREATECONTAINER, CreateContainer(u4SlotId, pszName, pu4CntId));
}
u32 SLOTAPI SlotSetContainerFlag(u32 u4CntId, u32 u4Flag)
{
    return TOKEN_ENTRY(SLOT_ENTRY_SETCONTAINERFLAG, SetContainerFlag(u4CntId, u4Flag));
}
u32 SLOTAPI SlotEnumContainers(u32 u4SlotId, u32 *pu4CntIds, u32 *pu4Count)
{
    return TOKEN_ENTRY(SLOT_ENTRY_ENUMCONTAINERS, EnumContainers(u4SlotId, pu4CntIds, pu4Count));
}
u32 SLOTAPI SlotGenKeyPair(u32 u4CntId, u32 u4KeySpec, u32 u4AlgId, u32 u4Bits, u32 u4Usage)
{
    return TOKEN_ENTRY(SLOT_ENTRY_GENKEYPAIR, GenKeyPair(u4CntId, u4KeySpec, u4AlgId, u4Bits, u4Usage));
}
u32 SLOTAPI SlotWriteCert(u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen)
{
    return TOKEN_ENTRY(SLOT_ENTRY_WRITECERT, WriteCert(u4CntId, u4KeySpec, pu1Cert, u4CertLen));
}
u32 SLOTAPI SlotReadCert(u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen)
{
    return Entry(SLOT_ENTRY_READCERT, true, [&] { return DeviatedReadCert(u4CntId, u4KeySpec, pu1Cert, pu4CertLen); });
}
u32 SLOTAPI SlotGetContainerInfo(u32 u4CntId, BlkCntInfo *pblkCntInfo)
{
    return TOKEN_ENTRY(SLOT_ENTRY_GETCONTAINERINFO, GetContainerInfo(u4CntId, pblkCntInfo));
}
u32 SLOTAPI SlotExportPublicKey(u32 u4CntId, u32 u4KeySpec, BlkPubKey *pblkPubKey)
{
    return Entry(SLOT_ENTRY_EXPORTPUBLICKEY, true,
                 [&] { return DeviatedExportPublicKey(u4CntId, u4KeySpec, pblkPubKey); });
}
u32 SLOTAPI SlotGetKeyAttribute(u32 u4SlotId, const u32 *pu4Select, const u32 *pu4Select2, u8 *pu1Out, u32 *pu4OutLen)
{
    return TOKEN_ENTRY(SLOT_ENTRY_GETKEYATTRIBUTE, GetKeyAttribute(u4SlotId, pu4Select, pu4Select2, pu1Out, pu4OutLen));
}
u32 SLOTAPI SlotAsymEncrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen)
{
    return TOKEN_ENTRY(SLOT_ENTRY_ASYMENCRYPT, AsymEncrypt(u4CntId, u4KeySpec, u4Mode, pu1In, u4InLen, pu1Out, pu4OutLen));
}
u32 SLOTAPI SlotAsymDecrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen)
{
    return TOKEN_ENTRY(SLOT_ENTRY_ASYMDECRYPT, AsymDecrypt(u4CntId, u4KeySpec, u4Mode, pu1In, u4InLen, pu1Out, pu4OutLen));
}
u32 SLOTAPI SlotSignHash(u32 u4CntId, u32 u4KeySpec, u32 u4Hash, u8 *pu1Sig, u32 *pu4SigLen)
{
    return TOKEN_ENTRY(SLOT_ENTRY_SIGNHASH, SignHash(u4CntId, u4KeySpec, u4Hash, pu1Sig, pu4SigLen));
}
u32 SLOTAPI SlotVerifySignature(u32 u4SlotId, const BlkPubKey *pblkPubKey, u32 u4Hash, const u8 *pu1Sig, u32 u4SigLen)
{
    return TOKEN_ENTRY(SLOT_ENTRY_VERIFYSIGNATURE, VerifySignature(u4SlotId, pblkPubKey, u4Hash, pu1Sig, u4SigLen));
}
u32 SLOTAPI SlotVerifyPin(u32 u4SlotId, u32 u4PinType, const u8 *pu1Pin, u32 u4PinLen)
{
    return TOKEN_ENTRY(SLOT_ENTRY_VERIFYPIN, VerifyPin(u4SlotId, u4PinType, pu1Pin, u4PinLen));
}
u32 SLOTAPI SlotCreateHash(u32 u4SlotId, u32 u4HashId, u32 *pu4Hash)
{
    return Entry(SLOT_ENTRY_CREATEHASH, true, [&] { return DeviatedCreateHash(u4SlotId, u4HashId, pu4Hash); });
}
u32 SLOTAPI SlotHashData(u32 u4Hash, const u8 *pu1Data, u32 u4DataLen, u32 u4Final)
{
    return TOKEN_ENTRY(SLOT_ENTRY_HASHDATA, HashData(u4Hash, pu1Data, u4DataLen, u4Final));
}
u32 SLOTAPI SlotSetHashValue(u32 u4Hash, const u8 *pu1Digest)
{
    return TOKEN_ENTRY(SLOT_ENTRY_SETHASHVALUE, SetHashValue(u4Hash, pu1Digest));
}
u32 SLOTAPI SlotDestroyHash(u32 u4Hash)
{
    return TOKEN_ENTRY(SLOT_ENTRY_DESTROYHASH, DestroyHash(u4Hash));
}
u32 SLOTAPI SlotGetTarnId(u32 u4SlotId, u8 *pu1TarnId, u32 *pu4TarnIdLen)
{
    return Entry(SLOT_ENTRY_GETTARNID, true, [&] { return DeviatedGetTarnId(u4SlotId, pu1TarnId, pu4TarnIdLen); });
}
u32 SLOTAPI SlotGetChallenge(u32 u4SlotId, u8 *pu1Challenge, u32 *pu4Len)
{
    return TOKEN_ENTRY(SLOT_ENTRY_GETCHALLENGE, GetChallenge(u4SlotId, pu1Challenge, pu4Len));
}
u32 SLOTAPI SlotImportKeyPair(u32 u4CntId, u32 u4KeySpec, const BlkKeyPairEnvelope *pblkEnvelope, u32 u4Reserved)
{
    return TOKEN_ENTRY(SLOT_ENTRY_IMPORTKEYPAIR, ImportKeyPair(u4CntId, u4KeySpec, pblkEnvelope, u4Reserved));
}
u32 SLOTAPI SlotGetDeviceInfo(u32 u4SlotId, BlkDevInfo *pblkDevInfo)
{
    return TOKEN_ENTRY(SLOT_ENTRY_GETDEVICEINFO, GetDeviceInfo(u4SlotId, pblkDevInfo));
}
u32 SLOTAPI SlotTestKeyPair(u32 u4CntId, u32 u4KeySpec, u32 *pu4Ok)
{
    return TOKEN_ENTRY(SLOT_ENTRY_TESTKEYPAIR, TestKeyPair(u4CntId, u4KeySpec, pu4Ok));
}
u32 SLOTAPI SlotSetKeyOperation(u32 u4SlotId, u32 u4Code, const char *pszKeyIdTail)
{
    return TOKEN_ENTRY(SLOT_ENTRY_SETKEYOPERATION, SetKeyOperation(u4SlotId, u4Code, pszKeyIdTail));
}

// T is deduced, so functions of any signature can go into one array of untyped pointers. Nothing
// checks that a function fits its index; the pairing of constant and function at each call must be
// right.
template <typename T>
void Put(void **ppEntries, u32 u4Index, T pfn)
{
    ppEntries[u4Index] = reinterpret_cast<void *>(pfn);
}

} // namespace

// The range test comes first and short-circuits, so an index outside the arrays is neither counted
// nor used to reach them.
bool EntriesTakeFault(u32 u4Entry, u32 *pu4Code)
{
    return u4Entry < ENTRY_SLOTS && TakeCall(u4Entry, pu4Code);
}

void EntriesReset()
{
    {
        std::lock_guard<SrwMutex> lock(g_faultMutex);
        std::memset(g_au4CallCount, 0, sizeof(g_au4CallCount));
        std::memset(g_aFault, 0, sizeof(g_aFault));
    }
    EntriesReleaseHeld();
}

void EntriesWaitIfHeld(u32 u4Entry)
{
    WaitIfHeld(u4Entry);
}

void TestControlsReadSetting()
{
    char szValue[8] = {};
    const DWORD dwLen = GetEnvironmentVariableA(SOFTTOKEN_TEST_ENV, szValue, sizeof(szValue));
    g_bTestControls = dwLen == 1 && szValue[0] == '1';
}

bool TestControlsOn()
{
    return g_bTestControls;
}

u32 EntriesHoldEntry(u32 u4Entry)
{
    if (!TestControlsOn())
        return SOFT_E_TEST_ONLY;
    if (u4Entry >= SLOT_FUNCTION_COUNT && u4Entry != SOFT_ENTRY_STORE_WRITE && u4Entry != SOFT_ENTRY_PIN_JUDGE
        && u4Entry != SOFT_ENTRY_PIN_DERIVE)
        return SOFT_E_BAD_ARGUMENT;
    std::lock_guard<SrwMutex> lock(g_holdMutex);
    g_u4HoldEntry = u4Entry;
    return SOFT_OK;
}

u32 EntriesAwaitHeld(u32 u4TimeoutMs)
{
    if (!TestControlsOn())
        return SOFT_E_TEST_ONLY;
    std::lock_guard<SrwMutex> lock(g_holdMutex);
    return g_holdCv.WaitFor(g_holdMutex, u4TimeoutMs, [] { return g_bHeld; }) ? SOFT_OK : SOFT_E_HOLD_TIMEOUT;
}

void EntriesReleaseHeld()
{
    std::lock_guard<SrwMutex> lock(g_holdMutex);
    g_u4HoldEntry = HOLD_NONE;
    ++g_u4HoldRound;
    g_holdCv.NotifyAll();
}

u32 EntriesInjectFault(u32 u4Entry, u32 u4Code, u32 u4Count)
{
    if (!TestControlsOn())
        return SOFT_E_TEST_ONLY;
    // A fault answering 0 would be a success that did nothing.
    if (u4Entry >= ENTRY_SLOTS || (u4Code == SOFT_OK && u4Count != 0))
        return SOFT_E_BAD_ARGUMENT;
    std::lock_guard<SrwMutex> lock(g_faultMutex);
    g_aFault[u4Entry].u4Code = u4Code;
    g_aFault[u4Entry].u4Remaining = u4Count;
    return SOFT_OK;
}

// Calls since the start or the last EntriesReset, those answered by faults or reserved stubs
// included.
u32 EntriesCallCount(u32 u4Entry)
{
    if (u4Entry >= ENTRY_SLOTS)
        return 0;
    std::lock_guard<SrwMutex> lock(g_faultMutex);
    return g_au4CallCount[u4Entry];
}

u64 EntriesTicks(u32 u4Entry)
{
    if (u4Entry == SOFT_ENTRY_ALL)
        return g_u8AllTicks.load(std::memory_order_relaxed);
    if (u4Entry >= ENTRY_SLOTS)
        return 0;
    return g_au8EntryTicks[u4Entry].load(std::memory_order_relaxed);
}

u32 FillFunctionList(SlotFunctionList *pList)
{
    return Entry(SOFT_ENTRY_GET_FUNCTION_LIST, false, [pList] {
        if (pList == nullptr || pList->u4Size != SLOT_FUNCTION_LIST_SIZE)
            return SOFT_E_BAD_ARGUMENT;
        if (pList->u4Version != SLOT_FUNCTION_LIST_VERSION)
            return SOFT_E_NOT_SUPPORTED;
        static const std::array<PFN_SlotReserved, SLOT_FUNCTION_COUNT> s_reserved =
            MakeReserved(std::make_index_sequence<SLOT_FUNCTION_COUNT>());
        void *apEntries[SLOT_FUNCTION_COUNT];
        for (u32 i = 0; i < SLOT_FUNCTION_COUNT; ++i)
            Put(apEntries, i, s_reserved[i]);
        Put(apEntries, SLOT_ENTRY_INITIALIZE, &SlotInitialize);
        Put(apEntries, SLOT_ENTRY_FINALIZE, &SlotFinalize);
        Put(apEntries, SLOT_ENTRY_GETSLOTLIST, &SlotGetSlotList);
        Put(apEntries, SLOT_ENTRY_LOCK, &SlotLock);
        Put(apEntries, SLOT_ENTRY_UNLOCK, &SlotUnlock);
        Put(apEntries, SLOT_ENTRY_INITTOKEN, &SlotInitToken);
        Put(apEntries, SLOT_ENTRY_GETTOKENINFO, &SlotGetTokenInfo);
        Put(apEntries, SLOT_ENTRY_SETEVENTCALLBACK, &SlotSetEventCallback);
        Put(apEntries, SLOT_ENTRY_CREATECONTAINER, &SlotCreateContainer);
        Put(apEntries, SLOT_ENTRY_SETCONTAINERFLAG, &SlotSetContainerFlag);
        Put(apEntries, SLOT_ENTRY_ENUMCONTAINERS, &SlotEnumContainers);
        Put(apEntries, SLOT_ENTRY_GENKEYPAIR, &SlotGenKeyPair);
        Put(apEntries, SLOT_ENTRY_WRITECERT, &SlotWriteCert);
        Put(apEntries, SLOT_ENTRY_READCERT, &SlotReadCert);
        Put(apEntries, SLOT_ENTRY_GETCONTAINERINFO, &SlotGetContainerInfo);
        Put(apEntries, SLOT_ENTRY_EXPORTPUBLICKEY, &SlotExportPublicKey);
        Put(apEntries, SLOT_ENTRY_GETKEYATTRIBUTE, &SlotGetKeyAttribute);
        Put(apEntries, SLOT_ENTRY_ASYMENCRYPT, &SlotAsymEncrypt);
        Put(apEntries, SLOT_ENTRY_ASYMDECRYPT, &SlotAsymDecrypt);
        Put(apEntries, SLOT_ENTRY_SIGNHASH, &SlotSignHash);
        Put(apEntries, SLOT_ENTRY_VERIFYSIGNATURE, &SlotVerifySignature);
        Put(apEntries, SLOT_ENTRY_VERIFYPIN, &SlotVerifyPin);
        Put(apEntries, SLOT_ENTRY_CREATEHASH, &SlotCreateHash);
        Put(apEntries, SLOT_ENTRY_HASHDATA, &SlotHashData);
        Put(apEntries, SLOT_ENTRY_SETHASHVALUE, &SlotSetHashValue);
        Put(apEntries, SLOT_ENTRY_DESTROYHASH, &SlotDestroyHash);
        Put(apEntries, SLOT_ENTRY_GETTARNID, &SlotGetTarnId);
        Put(apEntries, SLOT_ENTRY_GETCHALLENGE, &SlotGetChallenge);
        Put(apEntries, SLOT_ENTRY_IMPORTKEYPAIR, &SlotImportKeyPair);
        Put(apEntries, SLOT_ENTRY_GETDEVICEINFO, &SlotGetDeviceInfo);
        Put(apEntries, SLOT_ENTRY_TESTKEYPAIR, &SlotTestKeyPair);
        Put(apEntries, SLOT_ENTRY_SETKEYOPERATION, &SlotSetKeyOperation);
        DeviateTable(apEntries);
        static_assert(sizeof(apEntries) == SLOT_FUNCTION_LIST_SIZE - offsetof(SlotFunctionList, SlotInitialize),
                      "the table holds exactly the entries");
        std::memcpy(reinterpret_cast<u8 *>(pList) + offsetof(SlotFunctionList, SlotInitialize), apEntries, sizeof(apEntries));
        return SOFT_OK;
    });
}

} // namespace softtoken

// The channel is started on every call, even one that is then refused for a bad list or answered
// by an injected fault.
extern "C" u32 SLOTAPI SlotGetFunctionList(SlotFunctionList *pList)
{
    // The client that takes the table is the one tools want to reach.
    softtoken::ChannelStart();
    return softtoken::FillFunctionList(pList);
}
