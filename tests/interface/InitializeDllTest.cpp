// Initialize and Uninitialize through the real DLL.
#include <gtest/gtest.h>

#include "CaseNames.h"

#include "DllFixture.h"
#include "tarn/ResultCodes.h"

namespace {

// Starts and stops the driver through the real DLL while a software token counts the slot calls
// that arrive. Start-up reads the PIN from the config file, fetches the function list, sets the
// event callback and then initialises the slot library, so the counters tell which step was
// reached last. Failing starts come from a table, the successful cycle from a test of its own.
constexpr u32 kInjected = 0x5A0000F2;

// The three counts grow from left to right with the progress of the start-up; a step after the
// failing one must stay at 0.
struct DllFailureCase {
    const char *pszWhy;
    const char *pszConfig; // config body, or null for no file
    u32 u4FaultEntry;      // 0xFFFF: none
    u32 u4GetFunctionListCalls, u4SetCallbackCalls, u4InitializeCalls; // how far the start-up came
};
TARN_PRINT_CASE_AS_WHY(DllFailureCase)

class InitializeDllFailureTest : public DllFixture, public ::testing::WithParamInterface<DllFailureCase> {};

// Initialize returns 0 for each cause, so only the counters tell the rows apart. The Uninitialize
// that follows still returns 1, although nothing was started.
TEST_P(InitializeDllFailureTest, ReturnsZeroAndStopsAtTheFailingStep)
{
    const DllFailureCase &c = GetParam();
    if (c.pszConfig == nullptr) {
        ASSERT_TRUE(RemoveConfigFile());
    } else {
        ASSERT_TRUE(WriteConfigFileLines(c.pszConfig));
    }
    if (c.u4FaultEntry != 0xFFFF) {
        m_token.pfnInjectFault(c.u4FaultEntry, kInjected, 1);
    }
    EXPECT_EQ(m_dll.pfnInitialize(7), 0) << c.pszWhy;
    EXPECT_EQ(m_token.pfnCallCount(SOFT_ENTRY_GET_FUNCTION_LIST), c.u4GetFunctionListCalls) << c.pszWhy;
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_SETEVENTCALLBACK), c.u4SetCallbackCalls) << c.pszWhy;
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_INITIALIZE), c.u4InitializeCalls) << c.pszWhy;
    // Not initialised: Uninitialize must not stop the slot library.
    EXPECT_EQ(m_dll.pfnUninitialize(), 1);
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_FINALIZE), 0u) << c.pszWhy;
}

// A missing, empty or 16-digit UserPin ends the start-up before the slot library is touched.
INSTANTIATE_TEST_SUITE_P(
    Steps, InitializeDllFailureTest,
    ::testing::Values(DllFailureCase{"no file", nullptr, 0xFFFF, 0, 0, 0},
                      DllFailureCase{"UserPin missing", "Pin=12345678", 0xFFFF, 0, 0, 0},
                      DllFailureCase{"UserPin empty", "UserPin=", 0xFFFF, 0, 0, 0},
                      DllFailureCase{"PIN too long", "UserPin=1234567890123456", 0xFFFF, 0, 0, 0},
                      DllFailureCase{"SlotGetFunctionList fails", "UserPin=12345678", SOFT_ENTRY_GET_FUNCTION_LIST,
                                     1, 0, 0},
                      DllFailureCase{"SlotSetEventCallback fails", "UserPin=12345678", SLOT_ENTRY_SETEVENTCALLBACK, 1,
                                     1, 0},
                      DllFailureCase{"SlotInitialize fails", "UserPin=12345678", SLOT_ENTRY_INITIALIZE, 1, 1, 1}),
    CaseNameFromWhy());


} // namespace

namespace {

using InitializeDllTest = DllFixture;

// A second Initialize is refused without reaching the slot library and leaves the running state
// intact, as the single finalize afterwards shows. After Uninitialize nothing is reused: the
// function list is fetched and the callback set anew, so both counts reach 2.
TEST_F(InitializeDllTest, StartsTheSlotLibraryOnceAndAgainAfterUninitialize)
{
    EXPECT_EQ(m_dll.pfnInitialize(7), 1);
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_INITIALIZE), 1u);
    EXPECT_EQ(m_dll.pfnInitialize(7), 0) << "second Initialize without Uninitialize";
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_INITIALIZE), 1u) << "and it changed nothing";
    EXPECT_EQ(m_dll.pfnUninitialize(), 1);
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_FINALIZE), 1u);
    EXPECT_EQ(m_dll.pfnInitialize(7), 1) << "a new start-up after Uninitialize";
    EXPECT_EQ(m_token.pfnCallCount(SOFT_ENTRY_GET_FUNCTION_LIST), 2u);
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_SETEVENTCALLBACK), 2u);
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_INITIALIZE), 2u);
}

} // namespace
