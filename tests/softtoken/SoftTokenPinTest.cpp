// User PIN: retry counter, lock-out, and how long a login lasts.
#include "SoftTokenFixture.h"

namespace {

class SoftTokenPinTest : public SoftTokenTest {};

TEST_F(SoftTokenPinTest, WrongPinsCountDownAndLockAfterConfiguredTries)
{
    SoftKeyConfig cfg = Config(1);
    cfg.u4MaxPinRetries = 3;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    EXPECT_EQ(C().PinRetries(1), 3u);
    // The counter starts at 3 and each wrong PIN takes one away: 3, 2, 1, 0.
    EXPECT_EQ(Login(1, "00000000"), SOFT_E_PIN_INCORRECT);
    EXPECT_EQ(C().PinRetries(1), 2u);
    EXPECT_EQ(Login(1, "1234567"), SOFT_E_PIN_INCORRECT) << "a prefix of the PIN is wrong";
    // The try that uses up the counter still answers that the PIN is incorrect; only the next one
    // reports the lock.
    EXPECT_EQ(Login(1, "123456789"), SOFT_E_PIN_INCORRECT) << "the PIN plus a character is wrong";
    EXPECT_EQ(C().PinRetries(1), 0u);
    // The right PIN would normally reset the counter, so the lock has to be checked before the PIN
    // is compared.
    EXPECT_EQ(Login(1), SOFT_E_PIN_LOCKED) << "a locked PIN refuses even the right one";
    EXPECT_EQ(C().PinRetries(1), 0u);
}

TEST_F(SoftTokenPinTest, CorrectPinResetsTheCounter)
{
    Insert(2);
    EXPECT_EQ(Login(2, "bad"), SOFT_E_PIN_INCORRECT);
    EXPECT_EQ(Login(2, "bad"), SOFT_E_PIN_INCORRECT);
    // The default is 10 tries and two wrong ones leave 8.
    EXPECT_EQ(C().PinRetries(2), 8u);
    EXPECT_EQ(Login(2), SOFT_OK);
    EXPECT_EQ(C().PinRetries(2), 10u);
}

TEST_F(SoftTokenPinTest, ZeroRetriesInConfigMeansTen)
{
    SoftKeyConfig cfg = Config(3);
    cfg.u4MaxPinRetries = 0;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    EXPECT_EQ(C().PinRetries(3), 10u);
    // The all-ones value marks an empty slot, so it cannot be confused with 0, which means a
    // locked PIN.
    EXPECT_EQ(C().PinRetries(4), 0xFFFFFFFFu) << "no key in slot 4";
}

TEST_F(SoftTokenPinTest, LoginEndsWithRemovalWrongPinAndFinalize)
{
    Insert(1);
    u32 u4Cnt = NewContainer(1);
    // Key pair generation serves as the probe for a login, as it is refused without one. The probe
    // is not free of effects: each time it succeeds it replaces the signature key pair.
    auto loggedIn = [u4Cnt] {
        return T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0) == SOFT_OK;
    };
    EXPECT_FALSE(loggedIn());
    ASSERT_EQ(Login(1), SOFT_OK);
    EXPECT_TRUE(loggedIn());
    EXPECT_TRUE(loggedIn()) << "the login lasts over several operations";
    EXPECT_EQ(Login(1, "0"), SOFT_E_PIN_INCORRECT);
    EXPECT_FALSE(loggedIn()) << "a wrong PIN ends the login";
    // The wrong PIN also cost one try; this correct login restores the counter and opens the key
    // again for the next case.
    ASSERT_EQ(Login(1), SOFT_OK);
    ASSERT_EQ(T().SlotFinalize(), SOFT_OK);
    ASSERT_EQ(T().SlotInitialize(), SOFT_OK);
    // The key was not removed here, so only the restart can have ended the login. The container
    // handle still works afterwards.
    EXPECT_FALSE(loggedIn()) << "stopping the library ends the login";
    // The pair seen here comes from the last successful probe: 3 means a key pair without a
    // certificate.
    EXPECT_EQ(Info(u4Cnt).m_blkAttrSign.m_u4ExistFlag & 7, 3u) << "the key's content stays";
}

TEST_F(SoftTokenPinTest, LoginOnOneSlotDoesNotOpenAnother)
{
    Insert(1);
    Insert(2);
    u32 u4Cnt1 = NewContainer(1);
    u32 u4Cnt2 = NewContainer(2);
    ASSERT_EQ(Login(1), SOFT_OK);
    EXPECT_EQ(T().SlotGenKeyPair(u4Cnt1, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_OK);
    // Slot 2 has its own container and key, so the refusal shows that the login is held per slot.
    EXPECT_EQ(T().SlotGenKeyPair(u4Cnt2, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_E_NOT_LOGGED_IN)
        << "the same PIN on another key is a login of its own";
    EXPECT_EQ(Login(2, "bad"), SOFT_E_PIN_INCORRECT);
    EXPECT_EQ(C().PinRetries(1), 10u) << "a wrong PIN counts only on its own key";
    // This comes after the failed login on slot 2, so ending a login must affect only the slot
    // where the wrong PIN was given.
    EXPECT_EQ(T().SlotGenKeyPair(u4Cnt1, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_OK)
        << "nor ends the other key's login";
    ASSERT_EQ(C().RemoveKey(2), SOFT_OK);
    EXPECT_EQ(T().SlotGenKeyPair(u4Cnt1, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_OK)
        << "removing another key leaves this login";
}

TEST_F(SoftTokenPinTest, LockOutSurvivesRemovalAndReinsertion)
{
    SoftKeyConfig cfg = Config(1);
    cfg.u4MaxPinRetries = 2;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    // Two tries are configured; this one leaves 1 and the one after the reinsertion leaves 0.
    ASSERT_EQ(Login(1, "bad"), SOFT_E_PIN_INCORRECT);
    ASSERT_EQ(C().RemoveKey(1), SOFT_OK);
    ASSERT_EQ(C().ReinsertKey(1), SOFT_OK);
    EXPECT_EQ(C().PinRetries(1), 1u) << "the counter is kept on the key, not in the session";
    ASSERT_EQ(Login(1, "bad"), SOFT_E_PIN_INCORRECT);
    ASSERT_EQ(C().RemoveKey(1), SOFT_OK);
    ASSERT_EQ(C().ReinsertKey(1), SOFT_OK);
    EXPECT_EQ(C().PinRetries(1), 0u);
    EXPECT_EQ(Login(1), SOFT_E_PIN_LOCKED) << "a locked PIN stays locked after a power cycle";
    // The earlier steps cycled the key only. Restarting the library covers the other way session
    // state is dropped, and the lock must outlast it too.
    ASSERT_EQ(T().SlotFinalize(), SOFT_OK);
    ASSERT_EQ(T().SlotInitialize(), SOFT_OK);
    EXPECT_EQ(Login(1), SOFT_E_PIN_LOCKED) << "and after the library restarts";
}

TEST_F(SoftTokenPinTest, RejectsBadArguments)
{
    Insert(1);
    // This is the correct PIN, given as 8 bytes without a terminator, so no row can fail because
    // of a wrong PIN.
    const u8 au1Pin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    struct Row { u32 u4Slot; u32 u4Type; const u8 *pu1Pin; u32 u4Len; u32 u4Expected; const char *pszWhy; };
    // Slots 0 and 17 are outside the valid range, while slot 2 is valid but empty, and the two
    // cases have different errors.
    const Row rows[] = {
        {0, PIN_TYPE_USER, au1Pin, 8, SOFT_E_NO_SLOT, "slot 0"},
        {17, PIN_TYPE_USER, au1Pin, 8, SOFT_E_NO_SLOT, "slot 17"},
        {2, PIN_TYPE_USER, au1Pin, 8, SOFT_E_NO_KEY, "empty slot"},
        {1, 2, au1Pin, 8, SOFT_E_BAD_ARGUMENT, "unknown PIN type"},
        {1, PIN_TYPE_USER, nullptr, 8, SOFT_E_BAD_ARGUMENT, "null PIN with a length"},
        {1, PIN_TYPE_DEVICE_AUTH, au1Pin, 8, SOFT_E_NO_CHALLENGE, "device response without challenge"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(T().SlotVerifyPin(row.u4Slot, row.u4Type, row.pu1Pin, row.u4Len), row.u4Expected) << row.pszWhy;
    // None of the rejected calls may reach the PIN comparison, so the counter is still full.
    EXPECT_EQ(C().PinRetries(1), 10u) << "argument errors cost no try";
}

TEST_F(SoftTokenPinTest, PinLongerThanItsFieldIsRefusedAtInsertion)
{
    SoftKeyConfig cfg = Config(1);
    // With every byte filled there is no terminator, so the end of the PIN could not be found
    // inside the field.
    std::memset(cfg.szUserPin, '7', sizeof(cfg.szUserPin));  // no NUL at all
    EXPECT_EQ(C().InsertKey(&cfg), SOFT_E_BAD_ARGUMENT);
    // The settings are built anew before each case, so that each insertion has exactly one thing
    // wrong with it.
    cfg = Config(1);
    // The caller states the size of the structure, and one that is four bytes short is refused.
    cfg.u4Size = sizeof(cfg) - 4;
    EXPECT_EQ(C().InsertKey(&cfg), SOFT_E_BAD_ARGUMENT);
    cfg = Config(1);
    // One above the maximum is the smallest id length that must be refused.
    cfg.u4TarnIdLen = TARN_ID_MAX_LEN + 1;
    EXPECT_EQ(C().InsertKey(&cfg), SOFT_E_BAD_ARGUMENT);
}

} // namespace
