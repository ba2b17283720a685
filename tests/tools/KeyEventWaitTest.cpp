// tarnctl's bound on WaitKeyEvent, against a stand-in export that returns
// only when the test lets it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

#include "KeyEventWait.h"

namespace {

HANDLE g_hRelease = nullptr;  // the stand-in returns once this is set
HANDLE g_hReturned = nullptr; // set by the stand-in after it wrote its outputs

int TARNAPI HeldWaitKeyEvent(char *pszKeyId, long *plUsbPort, char *pszManufacturer, char *pszProduct)
{
    WaitForSingleObject(g_hRelease, 30000);
    std::memset(pszKeyId, 0xFF, 16);
    pszKeyId[16] = '\0';
    *plUsbPort = 3;
    std::strcpy(pszManufacturer, "maker");
    std::strcpy(pszProduct, "product");
    SetEvent(g_hReturned);
    return 2;
}

class KeyEventWaitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_hRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_hReturned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_driver.pfnWaitKeyEvent = HeldWaitKeyEvent;
    }
    void TearDown() override
    {
        SetEvent(g_hRelease);
        WaitForSingleObject(g_hReturned, 5000);
        CloseHandle(g_hRelease);
        CloseHandle(g_hReturned);
    }
    DriverExports m_driver;
};

TEST_F(KeyEventWaitTest, GivesUpWhenNoEventComesAndTheLateCallStillHasItsBuffers)
{
    KeyEventText ev;
    const DWORD dwStart = GetTickCount();
    EXPECT_FALSE(WaitForKeyEvent(m_driver, 200, ev));
    const DWORD dwElapsed = GetTickCount() - dwStart;
    EXPECT_GE(dwElapsed, 150u);
    EXPECT_LT(dwElapsed, 5000u);
    EXPECT_EQ(ev.iResult, 0);
    // The call returns after the wait gave up and writes into state that is
    // still allocated for it.
    SetEvent(g_hRelease);
    EXPECT_EQ(WaitForSingleObject(g_hReturned, 5000), WAIT_OBJECT_0);
}

TEST_F(KeyEventWaitTest, ReturnsTheEventThatComesInTime)
{
    SetEvent(g_hRelease);
    KeyEventText ev;
    ASSERT_TRUE(WaitForKeyEvent(m_driver, 5000, ev));
    EXPECT_EQ(ev.iResult, 2);
    EXPECT_EQ(ev.lUsbPort, 3);
    EXPECT_TRUE(IsRemovalKeyId(ev.strKeyId));
    EXPECT_EQ(ev.strManufacturer, "maker");
    EXPECT_EQ(ev.strProduct, "product");
}

} // namespace
