// Start-up in installations that only other folders can provide. This program
// lives in bin/fixtures, whose own folder holds no slot library; each layout
// is a subfolder with its own copy of TarnVorel.dll.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DriverDll.h"
#include "SoftTokenApi.h"
#include "TestConfig.h"

namespace {

const char kSlotLibrary[] = "OxStdEBankCspV2_Vorel_Std.dll";

class FixtureLayoutTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(WriteConfigPin("12345678")); }
    void TearDown() override { RemoveConfigFile(); }
    bool LoadLayout(const char *pszFolder) { return m_dll.Load(ProgramFolder() + pszFolder + "\\TarnVorel.dll"); }
    DriverDll m_dll;
};

TEST_F(FixtureLayoutTest, NoSlotLibraryWhereTheDriverLooksFailsInitialize)
{
    ASSERT_TRUE(LoadLayout("alone"));
    EXPECT_EQ(m_dll.pfnInitialize(0), 0);
    EXPECT_EQ(GetModuleHandleA(kSlotLibrary), nullptr);
}

TEST_F(FixtureLayoutTest, SlotLibraryPlantedInTheCurrentDirectoryOrOnPathIsNotLoaded)
{
    const std::string strPlanted = ProgramFolder() + "planted";
    ASSERT_NE(GetFileAttributesA((strPlanted + "\\" + kSlotLibrary).c_str()), INVALID_FILE_ATTRIBUTES)
        << "a working slot library is planted there";
    ASSERT_TRUE(SetCurrentDirectoryA(strPlanted.c_str()));
    char szPath[32768] = {};
    GetEnvironmentVariableA("PATH", szPath, sizeof(szPath));
    SetEnvironmentVariableA("PATH", (strPlanted + ";" + szPath).c_str());

    ASSERT_TRUE(LoadLayout("alone"));
    EXPECT_EQ(m_dll.pfnInitialize(0), 0) << "the planted slot library would have made it succeed";
    EXPECT_EQ(GetModuleHandleA(kSlotLibrary), nullptr);
}

TEST_F(FixtureLayoutTest, SlotLibraryWithoutItsExportFailsInitialize)
{
    ASSERT_TRUE(LoadLayout("noexport"));
    EXPECT_EQ(m_dll.pfnInitialize(0), 0);
    EXPECT_NE(GetModuleHandleA(kSlotLibrary), nullptr) << "it was found beside the driver and loaded";
}

TEST_F(FixtureLayoutTest, ExportsBeforeAnyTableFailInsteadOfCallingANullEntry)
{
    ASSERT_TRUE(LoadLayout("alone"));
    ASSERT_EQ(m_dll.pfnInitialize(0), 0);
    EXPECT_EQ(m_dll.pfnFinish("0123456789ABCDEF00", 0), 1);
    if (m_dll.pfnGenerateKeyPairs != nullptr) {
        u8 au1Pub[300];
        int iLen = 0;
        EXPECT_EQ(m_dll.pfnGenerateKeyPairs("0123456789ABCDEF00", 0, au1Pub, &iLen, 1024, nullptr, nullptr), 0);
    }
    if (m_dll.pfnClearKey != nullptr) {
        EXPECT_EQ(m_dll.pfnClearKey("0123456789ABCDEF", 0), 0);
    }
}

TEST_F(FixtureLayoutTest, GetDllInfoWithoutVersionResourceLeavesTheVersionUnchanged)
{
    ASSERT_TRUE(LoadLayout("noversion"));
    char szManufacturer[43] = {}, szProduct[18] = {}, szVersion[128];
    std::strcpy(szVersion, "caller's text");
    EXPECT_EQ(m_dll.pfnGetDllInfo(szManufacturer, szProduct, szVersion), 1);
    EXPECT_STREQ(szVersion, "caller's text");
    EXPECT_STREQ(szProduct, "OxStandardKey_V01");
    EXPECT_EQ(std::strlen(szManufacturer), 42u);
}

} // namespace
