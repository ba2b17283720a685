// Start-up through the core library, reading the detailed result codes from
// the leave messages.
#include <windows.h>

#include <gtest/gtest.h>

#include "CaseNames.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CaptureLogger.h"
#include "FakeSlotTable.h"
#include "SoftTokenApi.h"
#include "TestConfig.h"
#include "interface/ModuleState.h"
#include "interface/PrivateKeyOps.h"
#include "interface/TarnVorel.h"
#include "tarn/ResultCodes.h"
#include "TestBounds.h"

namespace {

// Drives Initialize, Uninitialize, Finish and a signing call against a software token that counts
// its calls and can be told to fail an entry. The start-up tests put the configuration file in
// place, call Initialize, then check the return value, the leave record in the captured log, the
// module globals and the token's counts. Those globals and the file outlive a test, so TearDown
// ends the module and deletes the file. One parameterised suite fails a first start; the other
// fails a restart after a good one, when there is an earlier PIN and a slot table in use to keep.
constexpr u32 kInjected = 0x5A0000F1;

class InitializeTest : public ::testing::Test {
protected:
    // Runs once per suite, so again for each derived fixture. With null, GetModuleHandleA returns
    // the module of the test program itself.
    static void SetUpTestSuite() { ModuleProcessAttach(GetModuleHandleA(nullptr)); }
    void SetUp() override
    {
        ASSERT_TRUE(m_token.Load()) << "software token beside the test program";
        // Tests compare call counts with fixed numbers such as 1 and 2, so each must begin with
        // the token in its starting state.
        m_token.pfnReset();
    }
    void TearDown() override
    {
        // Needs no check whether the test started the module: Uninitialize on a stopped module
        // returns 1 and makes no further SlotFinalize call.
        Uninitialize();
        RemoveConfigFile();
    }
    SoftTokenApi m_token;
    ScopedCaptureLogger m_log;
};

struct FailureCase {
    const char *pszWhy;
    bool bWriteFile;
    std::string strBody;
    u32 u4FaultEntry; // 0xFFFF: none
    // Code expected in the leave record; the return value is 0 for every row.
    u32 u4Expected;
    const char *pszMessage; // a record the failure must leave, or null
};
TARN_PRINT_CASE_AS_WHY(FailureCase)

class InitializeFailureTest : public InitializeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InitializeFailureTest, FailsWithItsCodeAndStaysUninitialised)
{
    const FailureCase &c = GetParam();
    if (c.bWriteFile) {
        ASSERT_TRUE(WriteConfigFileLines(c.strBody));
    } else {
        ASSERT_TRUE(RemoveConfigFile());
    }
    if (c.u4FaultEntry != 0xFFFF) {
        // The fault covers one call, so a start-up that tried the entry again would succeed and
        // fail this test.
        m_token.pfnInjectFault(c.u4FaultEntry, kInjected, 1);
    }
    EXPECT_EQ(Initialize(42), 0) << c.pszWhy;
    EXPECT_EQ(m_log->LastLeaveResult("Initialize"), static_cast<long long>(c.u4Expected)) << c.pszWhy;
    EXPECT_EQ(g_bInitialized, 0u);
    if (c.pszMessage != nullptr) {
        EXPECT_TRUE(m_log->Contains(c.pszMessage)) << c.pszWhy;
    }
    EXPECT_TRUE(m_log->Contains("Vorel Initialize enter dwMainThreadId = 42"));
}

// Configuration failures share TARN_ERROR_SETUP, while a failing token call must pass its own code
// through, here 5A0000F1. The 16-digit PIN is one over the limit of 15, and a missing and an empty
// PIN both leave the FFFFFFFF record.
INSTANTIATE_TEST_SUITE_P(
    Steps, InitializeFailureTest,
    ::testing::Values(
        FailureCase{"no configuration file", false, "", 0xFFFF, TARN_ERROR_SETUP, " PathFileExists "},
        FailureCase{"UserPin missing", true, "Other=1", 0xFFFF, TARN_ERROR_SETUP, "u4Result = FFFFFFFF"},
        FailureCase{"UserPin empty", true, "UserPin=", 0xFFFF, TARN_ERROR_SETUP, "u4Result = FFFFFFFF"},
        FailureCase{"PIN of 16 characters", true, "UserPin=1234567890123456", 0xFFFF, TARN_ERROR_SETUP,
                    "UserPin longer than 15 characters"},
        FailureCase{"SlotGetFunctionList fails", true, "UserPin=12345678", SOFT_ENTRY_GET_FUNCTION_LIST, kInjected,
                    "u4Result = 5A0000F1"},
        FailureCase{"SlotSetEventCallback fails", true, "UserPin=12345678", SLOT_ENTRY_SETEVENTCALLBACK, kInjected,
                    "u4Result = 5A0000F1"},
        FailureCase{"SlotInitialize fails", true, "UserPin=12345678", SLOT_ENTRY_INITIALIZE, kInjected,
                    "u4Result = 5A0000F1"}),
    CaseNameFromWhy());

TEST_F(InitializeTest, APinIsNeverLogged)
{
    ASSERT_TRUE(WriteConfigPin("9876543210987654")); // too long: refused
    EXPECT_EQ(Initialize(0), 0);
    ASSERT_TRUE(WriteConfigPin("24681357"));
    EXPECT_EQ(Initialize(0), 1);
    for (const std::string &strText : m_log->Texts()) {
        // Searches for the first nine digits of the refused PIN rather than all 16, so that a
        // shortened copy in a message is found too.
        EXPECT_EQ(strText.find("987654321"), std::string::npos) << strText;
        EXPECT_EQ(strText.find("24681357"), std::string::npos) << strText;
    }
}

TEST_F(InitializeTest, SecondInitializeFailsAndChangesNothing)
{
    ASSERT_TRUE(WriteConfigPin("12345678"));
    ASSERT_EQ(Initialize(1), 1);
    EXPECT_EQ(m_log->LastLeaveResult("Initialize"), 0);
    // Taken after the good start, so that an unchanged count proves the second Initialize never
    // reached SlotInitialize.
    u32 u4InitCalls = m_token.pfnCallCount(SLOT_ENTRY_INITIALIZE);
    // A different PIN in the file makes a second read visible in g_szUserPin.
    ASSERT_TRUE(WriteConfigPin("11112222"));
    EXPECT_EQ(Initialize(2), 0);
    EXPECT_EQ(m_log->LastLeaveResult("Initialize"), static_cast<long long>(TARN_ERROR_SETUP));
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_INITIALIZE), u4InitCalls);
    EXPECT_STREQ(g_szUserPin, "12345678") << "the PIN is not read again";
    EXPECT_EQ(g_bInitialized, 1u);
}

TEST_F(InitializeTest, StartUpRunsAgainAfterUninitialize)
{
    ASSERT_TRUE(WriteConfigPin("12345678"));
    ASSERT_EQ(Initialize(1), 1);
    EXPECT_EQ(Uninitialize(), 1);
    EXPECT_EQ(g_bInitialized, 0u);
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_FINALIZE), 1u);
    EXPECT_EQ(Uninitialize(), 1) << "a second Uninitialize does nothing";
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_FINALIZE), 1u);

    ASSERT_TRUE(WriteConfigPin("55556666"));
    ASSERT_EQ(Initialize(1), 1);
    EXPECT_STREQ(g_szUserPin, "55556666") << "the PIN is read again";
    // The counts run over the whole test: one call for each of the two successful starts.
    EXPECT_EQ(m_token.pfnCallCount(SOFT_ENTRY_GET_FUNCTION_LIST), 2u);
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_SETEVENTCALLBACK), 2u);
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_INITIALIZE), 2u);
    EXPECT_TRUE(m_log->Contains("Vorel Uninitialize enter"));
    EXPECT_TRUE(m_log->Contains("Vorel Uninitialize leave"));
}

TEST_F(InitializeTest, AFailedStartUpCanBeRepeated)
{
    ASSERT_TRUE(WriteConfigPin("12345678"));
    m_token.pfnInjectFault(SLOT_ENTRY_INITIALIZE, kInjected, 1);
    // No Uninitialize follows the failure. A failed start must leave the module open to another
    // Initialize, unlike a successful one, after which a second call is refused.
    EXPECT_EQ(Initialize(0), 0);
    EXPECT_EQ(Initialize(0), 1) << "the fault was for one call only";
    EXPECT_EQ(g_bInitialized, 1u);
}

TEST_F(InitializeTest, FinishTouchesNothing)
{
    // Finish is called without a start and still returns 1, even for a null identifier. The port
    // is logged as eight hex digits, so 3 becomes 00000003.
    EXPECT_EQ(Finish("0123456789ABCDEF00", 3), 1);
    EXPECT_EQ(Finish(nullptr, 0), 1);
    EXPECT_TRUE(m_log->Contains("Vorel Finish enter pszKeyId = 0123456789ABCDEF00 iUsbPort = 00000003"));
    EXPECT_TRUE(m_log->Contains("Vorel Finish leave"));
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_GETTARNID), 0u);
}

struct RestartFailure {
    const char *pszWhy;
    const char *pszConfig; // body of the configuration file, or null for none
    u32 u4FaultEntry;      // 0xFFFF: none
};
TARN_PRINT_CASE_AS_WHY(RestartFailure)

class InitializeRestartFailureTest : public InitializeTest, public ::testing::WithParamInterface<RestartFailure> {
protected:
    // A failed ASSERT leaves only this helper, not the test that calls it.
    void FailNextInitialize()
    {
        const RestartFailure &c = GetParam();
        if (c.pszConfig == nullptr) {
            ASSERT_TRUE(RemoveConfigFile());
        } else {
            ASSERT_TRUE(WriteConfigFileLines(c.pszConfig));
        }
        if (c.u4FaultEntry != 0xFFFF) {
            m_token.pfnInjectFault(c.u4FaultEntry, kInjected, 1);
        }
        EXPECT_EQ(Initialize(3), 0) << c.pszWhy;
    }
};

TEST_P(InitializeRestartFailureTest, KeepsThePinThatWasConfigured)
{
    ASSERT_TRUE(WriteConfigPin("12345678"));
    ASSERT_EQ(Initialize(1), 1);
    // The module must be stopped first: Initialize on a running module is refused as a second
    // start, and the row's own failure would not be reached.
    ASSERT_EQ(Uninitialize(), 1);
    FailNextInitialize();
    EXPECT_STREQ(g_szUserPin, "12345678") << GetParam().pszWhy;

    // A key operation still presents that PIN, never an empty one.
    FakeSlotTable fake;
    fake.AddContainer(1, ALG_SM2, 256);
    std::array<u8, 32> au1Digest{};
    std::array<u8, 72> au1Out{};
    int iOutLen = 0;
    EXPECT_EQ(DoWithSM2PrivateKey4Sign("AAAABBBBCCCCDDDD04", 0, au1Digest.data(), 32, au1Out.data(), &iOutLen), 1);
    const std::vector<std::string> &vCalls = fake.State().vCalls;
    // The last number is the length of the PIN presented: 8 for "12345678", where an empty PIN
    // would give 0.
    EXPECT_NE(std::find(vCalls.begin(), vCalls.end(), "SlotVerifyPin 1 1 8"), vCalls.end()) << GetParam().pszWhy;
}

TEST_P(InitializeRestartFailureTest, LeavesAKeyOperationInFlightWithTheTableItStartedWith)
{
    FakeSlotTable fake; // the table in use
    fake.AddContainer(1, ALG_SM2, 256);
    // Both events are manual-reset and start unset. Once set they stay set, so it does not matter
    // which thread gets to its wait first.
    HANDLE hLocked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hLocked, nullptr);
    ASSERT_NE(hGo, nullptr);
    // Runs on the operation's thread inside SlotLock, which keeps the operation between its lock
    // and its unlock while the main thread restarts the module.
    fake.State().fnAfterLock = [hLocked, hGo] {
        SetEvent(hLocked);
        WaitForSingleObject(hGo, 5000);
    };
    // Starts at -1, which is neither of the results 0 and 1, so a value never stored is told apart
    // from a failure.
    std::atomic<int> iReturned{-1};
    std::thread operation([&iReturned] {
        std::array<u8, 32> au1Digest{};
        std::array<u8, 72> au1Out{};
        int iOutLen = 0;
        iReturned = DoWithSM2PrivateKey4Sign("AAAABBBBCCCCDDDD04", 0, au1Digest.data(), 32, au1Out.data(), &iOutLen);
    });
    ASSERT_EQ(WaitForSingleObject(hLocked, kEventuallyMs), WAIT_OBJECT_0) << "the operation did not reach SlotLock";

    FailNextInitialize();

    SetEvent(hGo);
    operation.join(); // bounded: SlotLock waits at most 5 s
    // The handles may be closed only after the join, because the hook waits on hGo.
    CloseHandle(hLocked);
    CloseHandle(hGo);
    EXPECT_EQ(iReturned.load(), 1) << GetParam().pszWhy;
    EXPECT_EQ(fake.State().u4Locks, 1u);
    EXPECT_EQ(fake.State().u4Unlocks, 1u) << "the lock taken was released by the same slot library";
    // Had the operation switched to a table bound by the failing start, its unlock would be
    // counted here and be missing from the fake.
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_UNLOCK), 0u) << GetParam().pszWhy;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InitializeRestartFailureTest,
    ::testing::Values(RestartFailure{"no configuration file", nullptr, 0xFFFF},
                      RestartFailure{"UserPin missing", "Other=1", 0xFFFF},
                      RestartFailure{"PIN too long", "UserPin=1234567890123456", 0xFFFF},
                      RestartFailure{"SlotGetFunctionList refuses", "UserPin=12345678", SOFT_ENTRY_GET_FUNCTION_LIST}),
    CaseNameFromWhy());

} // namespace
