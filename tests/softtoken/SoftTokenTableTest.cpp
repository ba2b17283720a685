// The function table, start and stop, slot list and lock, identity and
// information records, and injected faults.
#include "SoftTokenFixture.h"

#include <atomic>

namespace {

class SoftTokenTableTest : public SoftTokenTest {};

// Skips the first 8 bytes of the list and reads the rest as an array of pointers, so that an entry
// is reached by its number. This holds only while the entries lie one after another from offset 8
// on.
void *const *Entries(const SlotFunctionList &list)
{
    return reinterpret_cast<void *const *>(reinterpret_cast<const u8 *>(&list) + 8);
}

TEST_F(SoftTokenTableTest, EveryEntryIsFilledAndReservedOnesAreNotSupported)
{
    // The numbers of the entries that do real work. An index missing here is taken as reserved and
    // called without arguments, so an entry that gains a function must be added to this list.
    const u32 au4Used[] = {0, 1, 2, 3, 4, 5, 7, 18, 20, 21, 22, 23, 24, 25, 26, 27, 28, 31, 32, 33, 34, 35,
                           39, 40, 42, 44, 58, 59, 61, 65, 86, 87};
    void *const *ppEntries = Entries(T());
    for (u32 i = 0; i < SLOT_FUNCTION_COUNT; ++i) {
        ASSERT_NE(ppEntries[i], nullptr) << "entry " << i;
        bool bUsed = std::find(std::begin(au4Used), std::end(au4Used), i) != std::end(au4Used);
        if (!bUsed) {
            PFN_SlotReserved pfn = reinterpret_cast<PFN_SlotReserved>(ppEntries[i]);
            EXPECT_EQ(pfn(), SOFT_E_NOT_SUPPORTED) << "entry " << i;
            // The loop calls a reserved entry once, so a count other than 1 means that the call
            // was booked under another index.
            EXPECT_EQ(C().CallCount(i), 1u) << "entry " << i << " counts its calls";
        }
    }
}

TEST_F(SoftTokenTableTest, GetFunctionListChecksHeader)
{
    SlotFunctionList list;
    // Zeroed first, so that a null SlotInitialize after the refused call proves that nothing was
    // filled in.
    std::memset(&list, 0, sizeof(list));
    // Four bytes short with the right version: only the size check can refuse this call.
    list.u4Size = SLOT_FUNCTION_LIST_SIZE - 4;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    EXPECT_EQ(C().pfnGetFunctionList(&list), SOFT_E_BAD_ARGUMENT);
    EXPECT_EQ(list.SlotInitialize, nullptr) << "nothing filled for a wrong size";
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    // The size is right now, so the version alone decides, and it has an error code of its own.
    list.u4Version = 3;
    EXPECT_EQ(C().pfnGetFunctionList(&list), SOFT_E_NOT_SUPPORTED);
    EXPECT_EQ(C().pfnGetFunctionList(nullptr), SOFT_E_BAD_ARGUMENT);
    EXPECT_EQ(C().CallCount(SOFT_ENTRY_GET_FUNCTION_LIST), 3u);
}

// A caller tells its own time from the device's by these sums: a key
// generation's time goes to its entry and to the sum of all entries, and to
// no other entry.
TEST_F(SoftTokenTableTest, EntryTimeGoesToItsEntryAndToTheSum)
{
    Insert(1);
    u32 u4Cnt = NewContainer(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    // The baselines are read after the key, container and login are set up, because those calls
    // take time in entries too.
    const u64 u8GenBefore = C().EntryTicks(SLOT_ENTRY_GENKEYPAIR);
    const u64 u8LockBefore = C().EntryTicks(SLOT_ENTRY_LOCK);
    const u64 u8AllBefore = C().EntryTicks(SOFT_ENTRY_ALL);
    LARGE_INTEGER liStart, liEnd;
    // The two counter readings enclose the call, so their difference is an upper bound for the
    // ticks booked to the entry.
    QueryPerformanceCounter(&liStart);
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_RSA, 1024, 5), SOFT_OK);
    QueryPerformanceCounter(&liEnd);
    const u64 u8Gen = C().EntryTicks(SLOT_ENTRY_GENKEYPAIR) - u8GenBefore;
    const u64 u8All = C().EntryTicks(SOFT_ENTRY_ALL) - u8AllBefore;
    EXPECT_GT(u8Gen, 0u);
    EXPECT_LE(u8Gen, static_cast<u64>(liEnd.QuadPart - liStart.QuadPart)) << "no more than the caller saw";
    // Equality holds only while no other entry is called between the two readings of
    // SOFT_ENTRY_ALL.
    EXPECT_EQ(u8All, u8Gen) << "only the key generation ran";
    EXPECT_EQ(C().EntryTicks(SLOT_ENTRY_LOCK), u8LockBefore);
    EXPECT_EQ(C().EntryTicks(SOFT_ENTRY_STORE_WRITE + 1), 0u) << "no entry of that index";
}

TEST_F(SoftTokenTableTest, EntriesNeedInitializeExceptStartStopAndCallback)
{
    ASSERT_EQ(T().SlotFinalize(), SOFT_OK);
    u32 u4Count = SLOT_LIST_CAPACITY;
    u32 au4Ids[SLOT_LIST_CAPACITY];
    EXPECT_EQ(T().SlotGetSlotList(1, au4Ids, &u4Count), SOFT_E_NOT_INITIALIZED);
    EXPECT_EQ(T().SlotLock(1), SOFT_E_NOT_INITIALIZED);
    EXPECT_EQ(T().SlotSetEventCallback(4, 1, &RecordingCallback), SOFT_OK);
    EXPECT_EQ(T().SlotInitialize(), SOFT_OK);
    EXPECT_EQ(T().SlotInitialize(), SOFT_OK) << "a second start is harmless";
    EXPECT_EQ(T().SlotGetSlotList(1, au4Ids, &u4Count), SOFT_OK);
}

TEST_F(SoftTokenTableTest, SlotListHoldsOnlySlotsWithKeys)
{
    // Inserted as 9, 2, 16 and expected back as 2, 9, 16: the list is ordered by slot number, not
    // by insertion.
    Insert(9);
    Insert(2);
    Insert(16);
    u32 au4Ids[SLOT_LIST_CAPACITY] = {};
    u32 u4Count = SLOT_LIST_CAPACITY;
    ASSERT_EQ(T().SlotGetSlotList(1, au4Ids, &u4Count), SOFT_OK);
    ASSERT_EQ(u4Count, 3u);
    EXPECT_EQ(au4Ids[0], 2u);
    EXPECT_EQ(au4Ids[1], 9u);
    EXPECT_EQ(au4Ids[2], 16u);
    // Room for two ids with three keys present: the call fails but still overwrites the count with
    // 3, the capacity a retry needs.
    u4Count = 2;
    EXPECT_EQ(T().SlotGetSlotList(1, au4Ids, &u4Count), SOFT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(u4Count, 3u);
    EXPECT_EQ(T().SlotGetSlotList(1, au4Ids, nullptr), SOFT_E_BAD_ARGUMENT);
}

TEST_F(SoftTokenTableTest, TarnIdWithCapacityAndNeededLength)
{
    SoftKeyConfig cfg = Config(4);
    const u8 au1Id[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    std::memcpy(cfg.au1TarnId, au1Id, sizeof(au1Id));
    cfg.u4TarnIdLen = 20;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);

    u8 au1Out[TARN_ID_MAX_LEN];
    // 0xEE does not occur in the id, whose bytes run from 1 to 20, so an untouched byte can be
    // told from a written one.
    std::memset(au1Out, 0xEE, sizeof(au1Out));
    // The length goes in as the buffer's capacity and comes back as the id's length, so it is set
    // again before a call that depends on it.
    u32 u4Len = TARN_ID_MAX_LEN;
    ASSERT_EQ(T().SlotGetTarnId(4, au1Out, &u4Len), SOFT_OK);
    ASSERT_EQ(u4Len, 20u);
    EXPECT_EQ(std::memcmp(au1Out, au1Id, 20), 0);
    EXPECT_EQ(au1Out[20], 0xEE) << "nothing written past the id";

    std::memset(au1Out, 0xEE, sizeof(au1Out));
    u4Len = 19;
    EXPECT_EQ(T().SlotGetTarnId(4, au1Out, &u4Len), SOFT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(u4Len, 20u) << "the needed length comes back";
    EXPECT_EQ(au1Out[0], 0xEE) << "nothing written when too small";

    // Full capacity again, so that the next two errors come from the slot: 5 is a slot without a
    // key, 0 is no slot.
    u4Len = TARN_ID_MAX_LEN;
    EXPECT_EQ(T().SlotGetTarnId(5, au1Out, &u4Len), SOFT_E_NO_KEY);
    EXPECT_EQ(T().SlotGetTarnId(0, au1Out, &u4Len), SOFT_E_NO_SLOT);
    EXPECT_EQ(T().SlotGetTarnId(4, au1Out, nullptr), SOFT_E_BAD_ARGUMENT);
}

TEST_F(SoftTokenTableTest, DeviceAndTokenInfoLayout)
{
    SoftKeyConfig cfg = Config(1);
    cfg.u4DeviceNumber = 0x11223344;
    cfg.u1KeyUsageSupport = 1;
    cfg.u4Capability = TOKEN_CAP_SM2_C1C3C2 | TOKEN_CAP_TEST_KEYPAIR;
    // Gives each class the row 0 1 1 0 1 1: c * 6 is a multiple of 3, so the zeros fall on h = 0
    // and h = 3.
    for (u32 c = 0; c < 3; ++c)
        for (u32 h = 0; h < 6; ++h)
            cfg.au4HashSup[c][h] = (c * 6 + h) % 3 == 0 ? 0 : 1;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);

    // A byte array instead of the struct, so that the test checks fixed offsets and not merely
    // that both sides share one declaration.
    u8 au1Dev[sizeof(BlkDevInfo)];
    std::memset(au1Dev, 0xAB, sizeof(au1Dev));
    ASSERT_EQ(T().SlotGetDeviceInfo(1, reinterpret_cast<BlkDevInfo *>(au1Dev)), SOFT_OK);
    u32 u4Word;
    for (u32 c = 0; c < 3; ++c) {
        for (u32 h = 0; h < 6; ++h) {
            // Classes are 64 bytes apart from offset 4 and hashes 4 bytes apart within one: class
            // 2, hash 5 lies at 4 + 128 + 20 = 152. The third class ends at 196, where the device
            // number follows.
            std::memcpy(&u4Word, au1Dev + 4 + 64 * c + 4 * h, 4);
            EXPECT_EQ(u4Word, cfg.au4HashSup[c][h]) << "class " << c << " hash " << h;
        }
    }
    std::memcpy(&u4Word, au1Dev + 196, 4);
    EXPECT_EQ(u4Word, 0x11223344u);
    EXPECT_EQ(au1Dev[206], 1);
    EXPECT_EQ(au1Dev[sizeof(au1Dev) - 1], 0) << "the whole record is written";

    u8 au1Tok[sizeof(BlkTokenInfo)];
    std::memset(au1Tok, 0xAB, sizeof(au1Tok));
    ASSERT_EQ(T().SlotGetTokenInfo(1, reinterpret_cast<BlkTokenInfo *>(au1Tok)), SOFT_OK);
    std::memcpy(&u4Word, au1Tok + 128, 4);
    EXPECT_EQ(u4Word, TOKEN_CAP_SM2_C1C3C2 | TOKEN_CAP_TEST_KEYPAIR);
    EXPECT_EQ(au1Tok[0], 0);
    EXPECT_EQ(au1Tok[sizeof(au1Tok) - 1], 0);

    EXPECT_EQ(T().SlotGetDeviceInfo(2, reinterpret_cast<BlkDevInfo *>(au1Dev)), SOFT_E_NO_KEY);
    EXPECT_EQ(T().SlotGetTokenInfo(1, nullptr), SOFT_E_BAD_ARGUMENT);
}

TEST_F(SoftTokenTableTest, InjectedFaultAnswersTheNextCallsThenStops)
{
    Insert(1);
    // The last argument is the number of calls to fail, so the third call below reaches the real
    // entry.
    C().InjectFault(SLOT_ENTRY_GETDEVICEINFO, SOFT_E_NO_DEVICE_ANSWER, 2);
    BlkDevInfo dev;
    EXPECT_EQ(T().SlotGetDeviceInfo(1, &dev), SOFT_E_NO_DEVICE_ANSWER);
    EXPECT_EQ(T().SlotGetDeviceInfo(1, &dev), SOFT_E_NO_DEVICE_ANSWER);
    EXPECT_EQ(T().SlotGetDeviceInfo(1, &dev), SOFT_OK);
    EXPECT_EQ(C().CallCount(SLOT_ENTRY_GETDEVICEINFO), 3u) << "faulted calls count too";

    // A faulted call does nothing: no container appears.
    C().InjectFault(SLOT_ENTRY_CREATECONTAINER, SOFT_E_INJECTED, 1);
    u32 u4Id = 0;
    EXPECT_EQ(T().SlotCreateContainer(1, "x", &u4Id), SOFT_E_INJECTED);
    u32 u4Count = CONTAINER_LIST_CAPACITY;
    u32 au4Ids[CONTAINER_LIST_CAPACITY];
    ASSERT_EQ(T().SlotEnumContainers(1, au4Ids, &u4Count), SOFT_OK);
    EXPECT_EQ(u4Count, 0u);

    C().InjectFault(SOFT_ENTRY_GET_FUNCTION_LIST, 0x5A0000F0, 1);
    SlotFunctionList list;
    // The header is set because the second call, no longer faulted, checks it.
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    EXPECT_EQ(C().pfnGetFunctionList(&list), 0x5A0000F0u);
    EXPECT_EQ(C().pfnGetFunctionList(&list), SOFT_OK);

    // Five faults are armed and none is used up, so the login below would fail if the reset kept
    // them.
    C().InjectFault(SLOT_ENTRY_VERIFYPIN, SOFT_E_INJECTED, 5);
    C().Reset();
    Insert(1);
    EXPECT_EQ(Login(1), SOFT_OK) << "reset clears faults";
    EXPECT_EQ(C().CallCount(SLOT_ENTRY_VERIFYPIN), 1u) << "reset clears the counts";
}

// A fault that answered 0 would be a success that did nothing: a wrong PIN
// let in, a certificate reported written and never stored. Such a fault is
// refused and leaves the entry as it was; a count of 0 still clears one.
TEST_F(SoftTokenTableTest, FaultAnsweringSuccessIsRefused)
{
    Insert(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    const u32 u4Cnt = NewContainer(1);
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 5), SOFT_OK);

    C().InjectFault(SLOT_ENTRY_VERIFYPIN, SOFT_OK, 1);
    EXPECT_EQ(Login(1, "wrong"), SOFT_E_PIN_INCORRECT) << "the wrong PIN was let in";
    ASSERT_EQ(Login(1), SOFT_OK);

    C().InjectFault(SLOT_ENTRY_WRITECERT, SOFT_OK, 1);
    const u8 au1Cert[] = {0x30, 0x03, 0x02, 0x01, 0x07};
    ASSERT_EQ(T().SlotWriteCert(u4Cnt, KEYSPEC_SIGNATURE, au1Cert, sizeof(au1Cert)), SOFT_OK);
    u8 au1Back[16];
    u32 u4Len = sizeof(au1Back);
    ASSERT_EQ(T().SlotReadCert(u4Cnt, KEYSPEC_SIGNATURE, au1Back, &u4Len), SOFT_OK) << "the certificate was not written";
    EXPECT_EQ(std::vector<u8>(au1Back, au1Back + u4Len), std::vector<u8>(au1Cert, au1Cert + sizeof(au1Cert)));

    // The refusal leaves an earlier fault of the entry in place.
    BlkTokenInfo info;
    C().InjectFault(SLOT_ENTRY_GETTOKENINFO, SOFT_E_INJECTED, 1);
    C().InjectFault(SLOT_ENTRY_GETTOKENINFO, SOFT_OK, 3);
    EXPECT_EQ(T().SlotGetTokenInfo(1, &info), SOFT_E_INJECTED);
    EXPECT_EQ(T().SlotGetTokenInfo(1, &info), SOFT_OK);
    C().InjectFault(SLOT_ENTRY_GETTOKENINFO, SOFT_E_INJECTED, 5);
    C().InjectFault(SLOT_ENTRY_GETTOKENINFO, SOFT_OK, 0);
    EXPECT_EQ(T().SlotGetTokenInfo(1, &info), SOFT_OK) << "a count of 0 clears the fault";
}

// Shared by the test and the thread it starts. Stage 0 means not running yet, 1 about to lock, 2
// past the lock call. The result is not atomic, so the test reads it only after the thread has
// ended.
struct LockProbe {
    std::atomic<u32> u4Stage{0};
    u32 u4LockResult = 0xFFFFFFFF;
};

DWORD WINAPI LockFromOtherThread(LPVOID pv)
{
    LockProbe *pProbe = static_cast<LockProbe *>(pv);
    // Set before the lock call, so a thread that is blocked in SlotLock stays visibly at stage 1.
    pProbe->u4Stage = 1;
    pProbe->u4LockResult = Api().list.SlotLock(1);
    pProbe->u4Stage = 2;
    Api().list.SlotUnlock(1);
    return 0;
}

TEST_F(SoftTokenTableTest, SlotLockIsRecursiveForOwnerAndExcludesOthers)
{
    ASSERT_EQ(T().SlotLock(1), SOFT_OK);
    ASSERT_EQ(T().SlotLock(1), SOFT_OK) << "the owner may lock again";
    LockProbe probe;
    HANDLE hThread = CreateThread(nullptr, 0, &LockFromOtherThread, &probe, 0, nullptr);
    ASSERT_NE(hThread, nullptr);
    while (probe.u4Stage == 0)
        Sleep(1);
    // Gives a lock that wrongly lets the thread through enough time to show stage 2.
    Sleep(200);
    EXPECT_EQ(probe.u4Stage.load(), 1u) << "another thread must wait for the lock";
    EXPECT_EQ(T().SlotLock(2), SOFT_OK) << "slots lock separately";
    EXPECT_EQ(T().SlotUnlock(2), SOFT_OK);
    // The lock was taken twice, so this brings the depth from 2 to 1 and the thread must go on
    // waiting; the second unlock lets it in.
    ASSERT_EQ(T().SlotUnlock(1), SOFT_OK);
    Sleep(100);
    EXPECT_EQ(probe.u4Stage.load(), 1u) << "still held once";
    ASSERT_EQ(T().SlotUnlock(1), SOFT_OK);
    DWORD dwWait = WaitForSingleObject(hThread, 10000);
    CloseHandle(hThread);
    ASSERT_EQ(dwWait, WAIT_OBJECT_0) << "the waiting thread never got the lock";
    EXPECT_EQ(probe.u4LockResult, SOFT_OK);
    // The other thread has released slot 1 and ended by now, so nobody holds the lock.
    EXPECT_EQ(T().SlotUnlock(1), SOFT_E_BAD_ARGUMENT) << "unlocking a free lock fails";
    EXPECT_EQ(T().SlotLock(17), SOFT_E_NO_SLOT);
}

// Ends while holding slot 1 at depth 2, so a reset that undid just one level would leave the slot
// blocked.
DWORD WINAPI LockTwiceAndLeave(LPVOID)
{
    Api().list.SlotLock(1);
    Api().list.SlotLock(1);
    return 0;
}

// Has to run on a thread of its own: the test's thread holds slot 2 and could lock it again even
// if the reset had freed nothing.
DWORD WINAPI LockBothSlots(LPVOID pv)
{
    u32 *pu4Results = static_cast<u32 *>(pv);
    pu4Results[0] = Api().list.SlotLock(1);
    pu4Results[1] = Api().list.SlotLock(2);
    Api().list.SlotUnlock(2);
    Api().list.SlotUnlock(1);
    return 0;
}

// A thread that ended holding a slot lock, and a test that ended with one
// held, must not leave the next test waiting for good.
TEST_F(SoftTokenTableTest, ResetFreesSlotLocksLeftHeld)
{
    HANDLE hLeaver = CreateThread(nullptr, 0, &LockTwiceAndLeave, nullptr, 0, nullptr);
    ASSERT_NE(hLeaver, nullptr);
    ASSERT_EQ(WaitForSingleObject(hLeaver, 10000), WAIT_OBJECT_0);
    CloseHandle(hLeaver);
    // Two kinds of leftover are now in place: slot 1 held by a thread that has ended, slot 2 by
    // this one, which is still running.
    ASSERT_EQ(T().SlotLock(2), SOFT_OK);
    C().Reset();
    // Locking needs a started token; without this the probe would get SOFT_E_NOT_INITIALIZED
    // instead of testing the locks.
    ASSERT_EQ(T().SlotInitialize(), SOFT_OK);
    u32 au4Results[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    HANDLE hProbe = CreateThread(nullptr, 0, &LockBothSlots, au4Results, 0, nullptr);
    ASSERT_NE(hProbe, nullptr);
    DWORD dwWait = WaitForSingleObject(hProbe, 10000);
    CloseHandle(hProbe);
    ASSERT_EQ(dwWait, WAIT_OBJECT_0) << "a slot lock held before the reset still blocks";
    EXPECT_EQ(au4Results[0], SOFT_OK);
    EXPECT_EQ(au4Results[1], SOFT_OK);
    EXPECT_EQ(T().SlotUnlock(2), SOFT_E_BAD_ARGUMENT) << "the reset ended this thread's ownership";
}

} // namespace
