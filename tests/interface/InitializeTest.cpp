// Start-up through the core library, reading the detailed result codes from
// the leave messages.
#include <windows.h>

#include <gtest/gtest.h>

#include "CaseNames.h"

#include <string>

#include "CaptureLogger.h"
#include "SoftTokenApi.h"
#include "TestConfig.h"
#include "interface/ModuleState.h"
#include "interface/TarnVorel.h"
#include "tarn/ResultCodes.h"

namespace {

constexpr u32 kInjected = 0x5A0000F1;

class InitializeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ModuleProcessAttach(GetModuleHandleA(nullptr)); }
    void SetUp() override
    {
        ASSERT_TRUE(m_token.Load()) << "software token beside the test program";
        m_token.pfnReset();
    }
    void TearDown() override
    {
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
        EXPECT_EQ(strText.find("987654321"), std::string::npos) << strText;
        EXPECT_EQ(strText.find("24681357"), std::string::npos) << strText;
    }
}

TEST_F(InitializeTest, SecondInitializeFailsAndChangesNothing)
{
    ASSERT_TRUE(WriteConfigPin("12345678"));
    ASSERT_EQ(Initialize(1), 1);
    EXPECT_EQ(m_log->LastLeaveResult("Initialize"), 0);
    u32 u4InitCalls = m_token.pfnCallCount(SLOT_ENTRY_INITIALIZE);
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
    EXPECT_EQ(Initialize(0), 0);
    EXPECT_EQ(Initialize(0), 1) << "the fault was for one call only";
    EXPECT_EQ(g_bInitialized, 1u);
}

TEST_F(InitializeTest, FinishTouchesNothing)
{
    EXPECT_EQ(Finish("0123456789ABCDEF00", 3), 1);
    EXPECT_EQ(Finish(nullptr, 0), 1);
    EXPECT_TRUE(m_log->Contains("Vorel Finish enter pszKeyId = 0123456789ABCDEF00 iUsbPort = 00000003"));
    EXPECT_TRUE(m_log->Contains("Vorel Finish leave"));
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_GETTARNID), 0u);
}

} // namespace
