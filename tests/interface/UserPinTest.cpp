// The user PIN's presentation and its hold after a refusal, driven directly
// over the scripted slot table: when a refusal holds the PIN back, what
// releases it, and a key change that comes while the PIN is being presented.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CaptureLogger.h"
#include "CaseNames.h"
#include "FakeSlotTable.h"
#include "interface/KeyEvents.h"
#include "interface/ModuleState.h"
#include "interface/UserPin.h"
#include "logging/ILogger.h"

namespace {

constexpr u32 kRefusal = 0x5A00E0A7;
constexpr char kTestPin[] = "24681357";

void Removal(u32 u4SlotId) { KeyEventCallback(u4SlotId, KEY_EVENT_REMOVED); }
void Insertion(u32 u4SlotId) { KeyEventCallback(u4SlotId, KEY_EVENT_INSERTED); }
void Reinsertion(u32 u4SlotId)
{
    Removal(u4SlotId);
    Insertion(u4SlotId);
}

class UserPinTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ModuleProcessAttach(GetModuleHandleA(nullptr)); }
    void SetUp() override
    {
        std::memcpy(g_szUserPin, kTestPin, sizeof(kTestPin));
    }
    void TearDown() override
    {
        // The callback's events are not this test's subject.
        while (KeyEventQueueLength() > 0) {
            u32 u4Slot = 0, u4Type = 0;
            KeyEventTake(&u4Slot, &u4Type);
        }
        std::memset(g_szUserPin, 0, sizeof(g_szUserPin));
    }
    size_t Presentations(u32 u4SlotId)
    {
        const std::string strCall = "SlotVerifyPin " + std::to_string(u4SlotId) + " 1 " +
                                    std::to_string(std::strlen(kTestPin));
        size_t uCount = 0;
        for (const std::string &s : m_fake.State().vCalls) {
            uCount += s == strCall ? 1 : 0;
        }
        return uCount;
    }

    FakeSlotTable m_fake;
};

// What comes between the refusal and the next presentation, or during the
// refused presentation itself, and whether the next call presents the PIN.
struct HoldCase {
    u32 u4RefusedSlot;
    void (*pfnDuring)(); // inside the refused SlotVerifyPin; null: nothing
    void (*pfnBetween)(); // after the refusal; null: nothing
    u32 u4NextSlot;
    bool bPresentedAgain;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(HoldCase)

class UserPinHold : public UserPinTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(UserPinHold, RefusalHoldsThePinBackUntilTheKeyOrTheConfigurationChanges)
{
    const HoldCase &c = GetParam();
    m_fake.Fail(SLOT_ENTRY_VERIFYPIN, kRefusal);
    if (c.pfnDuring != nullptr) {
        m_fake.State().fnInVerifyPin = c.pfnDuring;
    }
    ASSERT_EQ(kRefusal, VerifyUserPin(c.u4RefusedSlot));
    m_fake.State().fnInVerifyPin = nullptr;
    ASSERT_EQ(1u, Presentations(c.u4RefusedSlot));
    if (c.pfnBetween != nullptr) {
        c.pfnBetween();
    }

    const size_t uBefore = Presentations(c.u4NextSlot);
    EXPECT_EQ(kRefusal, VerifyUserPin(c.u4NextSlot)) << "presented or held, the code is the key's";
    EXPECT_EQ(c.bPresentedAgain ? 1u : 0u, Presentations(c.u4NextSlot) - uBefore);
    if (c.bPresentedAgain) {
        // Refused again: from now on this key is held back too.
        const size_t uAfter = Presentations(c.u4NextSlot);
        EXPECT_EQ(kRefusal, VerifyUserPin(c.u4NextSlot));
        if (IsValidSlotId(c.u4NextSlot)) {
            EXPECT_EQ(uAfter, Presentations(c.u4NextSlot)) << "the second refusal holds";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserPinHold,
    ::testing::Values(
        HoldCase{1, nullptr, nullptr, 1, false, "a refused PIN is held back from the same key"},
        HoldCase{1, nullptr, [] { Removal(1); }, 1, true, "the key's removal releases it"},
        HoldCase{1, nullptr, [] { Insertion(1); }, 1, true, "an insertion in the slot releases it"},
        HoldCase{1, nullptr, [] { ForgetAllPinRefusals(); }, 1, true, "the configuration read again releases it"},
        HoldCase{1, nullptr, [] { Reinsertion(2); }, 1, false, "another slot's key changing keeps it"},
        HoldCase{1, nullptr, [] { KeyEventCallback(1, 3); }, 1, false, "an event of no known type keeps it"},
        HoldCase{16, nullptr, nullptr, 16, false, "the last slot has its record"},
        HoldCase{1, nullptr, nullptr, 2, true, "a key on another port is presented the PIN"},
        HoldCase{1, [] { Removal(1); }, nullptr, 1, true,
                 "a refusal that comes back after the key's removal is not the next key's"},
        HoldCase{1, [] { Reinsertion(1); }, nullptr, 1, true,
                 "a refusal that comes back after the key was put in again is not the new key's"},
        HoldCase{1, [] { ForgetAllPinRefusals(); }, nullptr, 1, true,
                 "a refusal that comes back after the configuration was read again is not held"},
        HoldCase{1, [] { Reinsertion(2); }, nullptr, 1, false, "another slot changing during the presentation"},
        HoldCase{17, nullptr, nullptr, 17, true, "a slot id without a record is presented as before"}),
    CaseNameFromWhy());

TEST_F(UserPinTest, AcceptedPinHoldsNothing)
{
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0u, VerifyUserPin(1));
    }
    EXPECT_EQ(3u, Presentations(1));
    EXPECT_EQ(0u, HeldPinRefusal(1));
    EXPECT_EQ((std::vector<u8>(kTestPin, kTestPin + std::strlen(kTestPin))), m_fake.State().vLastPin);
}

// The hold says at level 3 that the PIN is held back, for which slot and with
// which code of the key; the PIN itself is never in a message.
TEST_F(UserPinTest, HeldPinIsLoggedWithTheKeysCodeAndNeverThePin)
{
    ScopedCaptureLogger logger;
    m_fake.Fail(SLOT_ENTRY_VERIFYPIN, kRefusal);
    ASSERT_EQ(kRefusal, VerifyUserPin(3));
    EXPECT_EQ(kRefusal, HeldPinRefusal(3));
    EXPECT_EQ(0u, HeldPinRefusal(4));
    const size_t uRefusalRecords = logger->Records().size();
    EXPECT_EQ(kRefusal, VerifyUserPin(3));
    EXPECT_EQ(kRefusal, VerifyUserPin(3));

    const std::vector<CapturedRecord> vRecords = logger->Records();
    size_t uHeld = 0;
    for (size_t i = 0; i < vRecords.size(); ++i) {
        const CapturedRecord &r = vRecords[i];
        EXPECT_EQ(std::string::npos, r.strText.find(kTestPin)) << r.strText;
        if (i < uRefusalRecords) {
            continue;
        }
        EXPECT_EQ(LOG_ERROR, r.u4Level) << r.strText;
        EXPECT_EQ(0u, r.strText.find("UserPin held back")) << r.strText;
        EXPECT_NE(std::string::npos, r.strText.find("u4SlotId = 00000003")) << r.strText;
        EXPECT_NE(std::string::npos, r.strText.find("u4Result = 5A00E0A7")) << r.strText;
        ++uHeld;
    }
    EXPECT_EQ(2u, uHeld) << "one message for each step held back";
    EXPECT_EQ(1u, logger->Count("UserPin refused by the key in u4SlotId = 00000003 with u4Result = 5A00E0A7"));
}

} // namespace
