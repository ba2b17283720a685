// The PIN's retry counter with a store: each try is on disk before the PIN
// is judged, a try that cannot be stored is not judged at all, and the slow
// parts (the key derivation, the file's write) leave the other slots served.
#include "SoftTokenStoreFixture.h"

#include <atomic>
#include <memory>

#include "support/DetachedThread.h"
#include "support/TestBounds.h"
#include "support/CaseNames.h"

namespace {

// A call started on a thread of its own, whose end the test awaits with a
// bound (a call that never ends fails the test instead of hanging it).
class BackgroundCall {
public:
    template <typename F>
    explicit BackgroundCall(F fn) : m_pState(std::make_shared<State>())
    {
        std::shared_ptr<State> pState = m_pState;
        StartDetachedThread([pState, fn] {
            pState->u4Result = fn();
            SetEvent(pState->hDone);
        });
    }
    // True once the call has ended (within u4Ms).
    bool Ended(u32 u4Ms) const { return WaitForSingleObject(m_pState->hDone, u4Ms) == WAIT_OBJECT_0; }
    u32 Result() const { return m_pState->u4Result; }

private:
    struct State {
        HANDLE hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::atomic<u32> u4Result{0xFFFFFFFF};
        ~State() { CloseHandle(hDone); }
    };
    std::shared_ptr<State> m_pState;
};

class SoftTokenStorePinTest : public SoftTokenStoreTest {
protected:
    void TearDown() override
    {
        C().pfnReleaseHeld();
        SoftTokenStoreTest::TearDown();
    }
    // Whether the key is logged in: key generation needs a login.
    static bool LoggedIn(u32 u4Cnt)
    {
        return T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0) != SOFT_E_NOT_LOGGED_IN;
    }
};

struct JudgeCase {
    const char *pszPin;
    u32 u4Expected;
    u32 u4StoredAfter;      // the file's counter once the answer came (limit 5)
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(JudgeCase)

class SoftTokenStorePinJudgeTest : public SoftTokenStorePinTest, public ::testing::WithParamInterface<JudgeCase> {};

// Stopped where the PIN is judged, the token has the try on disk already: a
// caller who ends the process as the answer is about to come has spent it.
TEST_P(SoftTokenStorePinJudgeTest, TryIsOnDiskBeforeThePinIsJudged)
{
    const JudgeCase &c = GetParam();
    SoftKeyConfig cfg = Config(1);
    cfg.u4MaxPinRetries = 5;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    ASSERT_EQ(C().pfnHoldEntry(SOFT_ENTRY_PIN_JUDGE), SOFT_OK);
    const std::string strPin = c.pszPin;
    BackgroundCall login([strPin] { return Login(1, strPin.c_str()); });
    ASSERT_EQ(C().pfnAwaitHeld(kEventuallyMs), SOFT_OK) << "the PIN was never judged";
    EXPECT_EQ(Stored(1).u4PinRetries, 4u) << "the try is not on disk while the PIN is judged";
    EXPECT_FALSE(login.Ended(0)) << "answered before it was judged";
    C().pfnReleaseHeld();
    ASSERT_TRUE(login.Ended(kEventuallyMs));
    EXPECT_EQ(login.Result(), c.u4Expected);
    EXPECT_EQ(Stored(1).u4PinRetries, c.u4StoredAfter);
    EXPECT_EQ(C().PinRetries(1), c.u4StoredAfter);
}

INSTANTIATE_TEST_SUITE_P(Pins, SoftTokenStorePinJudgeTest,
                         ::testing::Values(JudgeCase{"12345678", SOFT_OK, 5, "right PIN gives the try back"},
                                           JudgeCase{"87654321", SOFT_E_PIN_INCORRECT, 4, "wrong PIN keeps it spent"}),
                         CaseNameFromWhy());

// How a try is kept from the disk: the key file held open by another program
// without delete sharing (as a backup program or virus scanner holds it), so
// that it cannot be replaced, or the store's write fault.
enum class Blocker { HeldFile, WriteFault };

struct UnstoredCase {
    Blocker blocker;
    const char *pszPin;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(UnstoredCase)

class SoftTokenStoreUnstoredTryTest : public SoftTokenStorePinTest,
                                      public ::testing::WithParamInterface<UnstoredCase> {};

// A try that cannot be stored gets no answer about the PIN: the right one and
// a wrong one both give SOFT_E_STORE_WRITE and no login, so that blocking the
// file's write is no way to guess without limit.
TEST_P(SoftTokenStoreUnstoredTryTest, PinIsNotJudgedWhenItsTryCannotBeStored)
{
    const UnstoredCase &c = GetParam();
    Insert(1);
    const u32 u4Cnt = NewContainer(1);
    const Bytes before = ReadWhole(KeyPath(1));
    for (u32 u4Try = 1; u4Try <= 3; ++u4Try) {
        HANDLE hHeld = INVALID_HANDLE_VALUE;
        if (c.blocker == Blocker::HeldFile) {
            hHeld = CreateFileA(KeyPath(1).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
        } else {
            C().InjectFault(SOFT_ENTRY_STORE_WRITE, SOFT_E_INJECTED, 1);
        }
        EXPECT_EQ(Login(1, c.pszPin), SOFT_E_STORE_WRITE) << "try " << u4Try;
        if (hHeld != INVALID_HANDLE_VALUE)
            CloseHandle(hHeld);
        EXPECT_FALSE(LoggedIn(u4Cnt)) << "try " << u4Try;
        EXPECT_EQ(C().PinRetries(1), 10u - u4Try) << "the running token counts the try it could not store";
    }
    EXPECT_EQ(ReadWhole(KeyPath(1)), before) << "the file changed although its writes failed";

    ASSERT_EQ(Login(1), SOFT_OK) << "once the file can be written again";
    EXPECT_EQ(Stored(1).u4PinRetries, 10u);
    EXPECT_TRUE(LoggedIn(u4Cnt));
}

INSTANTIATE_TEST_SUITE_P(
    Blockers, SoftTokenStoreUnstoredTryTest,
    ::testing::Values(UnstoredCase{Blocker::HeldFile, "12345678", "right PIN with the file held open"},
                      UnstoredCase{Blocker::HeldFile, "00000000", "wrong PIN with the file held open"},
                      UnstoredCase{Blocker::WriteFault, "12345678", "right PIN with a failing write"},
                      UnstoredCase{Blocker::WriteFault, "00000000", "wrong PIN with a failing write"}),
    CaseNameFromWhy());

struct ServedCase {
    u32 u4Hold;
    bool bStore;            // false: the keys live in memory only, their PINs without a verifier
    bool bFirstInserts;     // slot 1's held call is the insertion of its key, else its login
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(ServedCase)

class SoftTokenStoreServedTest : public SoftTokenStorePinTest, public ::testing::WithParamInterface<ServedCase> {};

// While one slot's PIN is derived or its file written, another slot's
// calls, its own PIN check and store write included, are served: the slow
// work holds no lock the other slot needs.
TEST_P(SoftTokenStoreServedTest, OtherSlotIsServedMeanwhile)
{
    const ServedCase &c = GetParam();
    if (!c.bStore)
        C().CloseStore();
    if (!c.bFirstInserts)
        Insert(1);
    Insert(2);
    ASSERT_EQ(C().pfnHoldEntry(c.u4Hold), SOFT_OK);
    BackgroundCall first([&c] {
        SoftKeyConfig cfg = Config(1);
        return c.bFirstInserts ? C().InsertKey(&cfg) : Login(1);
    });
    ASSERT_EQ(C().pfnAwaitHeld(kEventuallyMs), SOFT_OK) << "slot 1 never reached the hold";

    BackgroundCall second([] {
        BlkTokenInfo info{};
        u32 u4Result = T().SlotGetTokenInfo(2, &info);
        if (u4Result == SOFT_OK)
            u4Result = Login(2);
        u32 u4Cnt = 0;
        if (u4Result == SOFT_OK)
            u4Result = T().SlotCreateContainer(2, "meanwhile", &u4Cnt);
        return u4Result;
    });
    ASSERT_TRUE(second.Ended(kEventuallyMs)) << "slot 2 was not served";
    EXPECT_EQ(second.Result(), SOFT_OK);
    // Served while slot 1 still waits, not once its hold ran out.
    EXPECT_EQ(C().pfnAwaitHeld(0), SOFT_OK) << "slot 2 was served only after slot 1's hold ended";
    EXPECT_FALSE(first.Ended(0));
    C().pfnReleaseHeld();
    ASSERT_TRUE(first.Ended(kEventuallyMs));
    EXPECT_EQ(first.Result(), SOFT_OK);
    if (c.bStore) {
        EXPECT_EQ(Stored(2).containers.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Holds, SoftTokenStoreServedTest,
                         ::testing::Values(ServedCase{SOFT_ENTRY_PIN_JUDGE, true, false, "while a PIN is derived"},
                                           ServedCase{SOFT_ENTRY_STORE_WRITE, true, false, "while a key file is written"},
                                           ServedCase{SOFT_ENTRY_PIN_JUDGE, false, false,
                                                      "while a PIN is compared without a store"},
                                           ServedCase{SOFT_ENTRY_PIN_DERIVE, true, true,
                                                      "while a new key's PIN verifier is derived"}),
                         CaseNameFromWhy());

struct ReplacedCase {
    bool bFirstKeyStored;   // the key whose PIN is judged lives in a store, else in memory only
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(ReplacedCase)

class SoftTokenStoreReplacedTest : public SoftTokenStorePinTest,
                                   public ::testing::WithParamInterface<ReplacedCase> {};

// The slot's key changes while its PIN is judged (a store opened meanwhile
// loads another key into the slot): the answer belongs to the key it was
// presented to, so the new key gets neither a login nor its tries back.
TEST_P(SoftTokenStoreReplacedTest, KeyReplacedWhileItsPinIsJudgedGetsNoLogin)
{
    // The key that takes the slot: another PIN, two tries already spent.
    SoftKeyConfig other = Config(1);
    std::memcpy(other.szUserPin, "87654321", 9);
    other.u4MaxPinRetries = 5;
    ASSERT_EQ(C().InsertKey(&other), SOFT_OK);
    ASSERT_EQ(Login(1, "00000000"), SOFT_E_PIN_INCORRECT);
    ASSERT_EQ(Login(1, "00000000"), SOFT_E_PIN_INCORRECT);
    C().CloseStore();

    std::string strFirst;
    if (GetParam().bFirstKeyStored) {
        strFirst = FreshStoreFolder();
        ASSERT_EQ(C().OpenStore(strFirst.c_str()), SOFT_OK);
    }
    Insert(1);
    ASSERT_EQ(C().pfnHoldEntry(SOFT_ENTRY_PIN_JUDGE), SOFT_OK);
    BackgroundCall login([] { return Login(1); });
    ASSERT_EQ(C().pfnAwaitHeld(kEventuallyMs), SOFT_OK) << "the PIN was never judged";
    ASSERT_EQ(C().OpenStore(m_strFolder.c_str()), SOFT_OK);
    C().pfnReleaseHeld();
    ASSERT_TRUE(login.Ended(kEventuallyMs));
    EXPECT_EQ(login.Result(), SOFT_E_NO_KEY) << "the key the PIN was presented to is gone";

    EXPECT_EQ(C().PinRetries(1), 3u) << "the new key got the tries back";
    EXPECT_EQ(Stored(1).u4PinRetries, 3u) << "the new key's file got the tries back";
    EXPECT_FALSE(LoggedIn(NewContainer(1))) << "the new key is logged in with the old key's PIN";
    if (!strFirst.empty())
        RemoveStoreFolder(strFirst);
}

// A store opened while a new key's PIN verifier is derived fills the slot
// with its stored key: the insertion, looking again, finds it and leaves it
// and its file as they are.
TEST_F(SoftTokenStorePinTest, SlotFilledWhileANewKeysVerifierIsDerivedKeepsTheStoredKey)
{
    SoftKeyConfig stored = Config(1);
    stored.u4MaxPinRetries = 5;
    ASSERT_EQ(C().InsertKey(&stored), SOFT_OK);
    NewContainer(1);
    const Bytes before = ReadWhole(KeyPath(1));
    C().CloseStore();
    const std::string strOther = FreshStoreFolder();
    ASSERT_EQ(C().OpenStore(strOther.c_str()), SOFT_OK);

    ASSERT_EQ(C().pfnHoldEntry(SOFT_ENTRY_PIN_DERIVE), SOFT_OK);
    BackgroundCall insert([] {
        SoftKeyConfig cfg = Config(1);
        return C().InsertKey(&cfg);
    });
    ASSERT_EQ(C().pfnAwaitHeld(kEventuallyMs), SOFT_OK) << "the insertion never derived a verifier";
    ASSERT_EQ(C().OpenStore(m_strFolder.c_str()), SOFT_OK);
    C().pfnReleaseHeld();
    ASSERT_TRUE(insert.Ended(kEventuallyMs));
    EXPECT_EQ(insert.Result(), SOFT_E_SLOT_OCCUPIED);
    EXPECT_EQ(ReadWhole(KeyPath(1)), before) << "the new key was written over the stored one";
    EXPECT_EQ(C().PinRetries(1), 5u);
    EXPECT_EQ(Containers(1).size(), 1u);
    EXPECT_FALSE(FileThere(strOther + "\\slot01.key")) << "the new key went to the store closed meanwhile";
    RemoveStoreFolder(strOther);
}

INSTANTIATE_TEST_SUITE_P(Keys, SoftTokenStoreReplacedTest,
                         ::testing::Values(ReplacedCase{true, "first key in a store"},
                                           ReplacedCase{false, "first key in memory only"}),
                         CaseNameFromWhy());

} // namespace
