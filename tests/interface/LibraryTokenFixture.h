// The core library started once a suite, with a user PIN in its
// configuration, against the real software token; before each test the token
// is reset and holds one default key in the suite's own slot.
#pragma once

#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SoftTokenApi.h"
#include "TestConfig.h"
#include "interface/ModuleState.h"
#include "interface/TarnVorel.h"
#include "interface/UserPin.h"

class LibraryTokenFixture : public ::testing::Test {
protected:
    LibraryTokenFixture(const char *pszTarnId, u32 u4Slot, int iPort)
        : m_pszTarnId(pszTarnId), m_u4Slot(u4Slot), m_iPort(iPort)
    {
    }
    static void SetUpTestSuite()
    {
        ModuleProcessAttach(GetModuleHandleA(nullptr));
        ASSERT_TRUE(WriteConfigPin("12345678"));
        ASSERT_EQ(1, Initialize(0));
    }
    static void TearDownTestSuite()
    {
        Uninitialize();
        RemoveConfigFile();
    }
    void SetUp() override
    {
        ASSERT_TRUE(m_token.Load());
        m_token.pfnReset();
        // The reset drops the keys without telling the driver: no refusal
        // of the key before may hold for the new one.
        ForgetAllPinRefusals();
        ASSERT_EQ(0u, m_token.InsertDefaultKey(m_u4Slot, m_pszTarnId));
    }
    std::string KeyId(const char *pszTail) const { return std::string(m_pszTarnId) + pszTail; }

    // The public keys GenerateKeyPairs hands out: the signature key's and the
    // temporary key's, as the caller receives them.
    void GenerateDer(const char *pszTail, int iTempBits, std::vector<u8> *pSign, std::vector<u8> *pTemp)
    {
        std::array<u8, 300> au1Sign{}, au1Temp{};
        int iSignLen = 0, iTempLen = 0;
        ASSERT_EQ(1, GenerateKeyPairs(KeyId(pszTail).c_str(), m_iPort, au1Sign.data(), &iSignLen, iTempBits,
                                      au1Temp.data(), &iTempLen));
        pSign->assign(au1Sign.begin(), au1Sign.begin() + iSignLen);
        pTemp->assign(au1Temp.begin(), au1Temp.begin() + iTempLen);
    }

    SoftTokenApi m_token;

private:
    const char *m_pszTarnId;
    u32 m_u4Slot;
    int m_iPort;
};
