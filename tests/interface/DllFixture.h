// The real TarnVorel.dll with the software token beside it, started the way a
// client starts it.
#pragma once

#include <gtest/gtest.h>

#include "DriverDll.h"
#include "SoftTokenApi.h"
#include "TestConfig.h"

constexpr const char *kPin = "12345678";

class DllFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dll.Load()) << "TarnVorel.dll beside the test program";
        ASSERT_TRUE(m_token.Load()) << "software token beside the test program";
        m_token.pfnReset();
        ASSERT_TRUE(WriteConfigPin(kPin));
    }
    void TearDown() override
    {
        if (m_dll.pfnUninitialize != nullptr) {
            m_dll.pfnUninitialize();
        }
        RemoveConfigFile();
    }
    void StartDriver() { ASSERT_EQ(m_dll.pfnInitialize(0), 1); }

    DriverDll m_dll;
    SoftTokenApi m_token;
};
