// Start-up in installations that only other folders can provide. This program
// lives in bin/fixtures, whose own folder holds no slot library; each layout
// is a subfolder with its own copy of TarnVorel.dll.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "DefExportNames.h"
#include "DriverDll.h"
#include "DriverExportNames.h"
#include "SoftTokenApi.h"
#include "TestConfig.h"

namespace {

// GetModuleHandleA given this bare name finds a copy loaded from any folder, so the tests that
// expect none use it alone. Where it matters which copy was loaded, they put the layout's folder
// in front.
const char kSlotLibrary[] = "OxStdEBankCspV2_Vorel_Std.dll";
const char kDepProbe[] = "tarn_dep_probe.dll";

// Every folder that holds a build of the driver.
const char *const kLayouts[] = {"alone", "noexport", "noversion", "version", "deplib", "depbeside"};

// The tests judge the driver from outside, by what Initialize returns and by which modules the
// process then holds. A check that a module is absent therefore needs a process in which no
// earlier step left that module loaded.
class FixtureLayoutTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(WriteConfigPin("12345678")); }
    void TearDown() override { RemoveConfigFile(); }
    // The folder name is appended directly, so ProgramFolder() has to end in a separator. The full
    // path keeps SearchFolder from influencing which driver is loaded.
    bool LoadLayout(const char *pszFolder) { return m_dll.Load(ProgramFolder() + pszFolder + "\\TarnVorel.dll"); }
    // The current directory and the front of PATH become the folder.
    static void SearchFolder(const std::string &strFolder)
    {
        // Directory and PATH belong to the whole process, so the change also reaches tests run
        // later in it.
        ASSERT_TRUE(SetCurrentDirectoryA(strFolder.c_str()));
        // Windows limits a variable to 32767 characters, so any PATH fits with its terminator. If
        // PATH is unset, the buffer stays empty and the new value is just the folder and a
        // semicolon.
        char szPath[32768] = {};
        GetEnvironmentVariableA("PATH", szPath, sizeof(szPath));
        SetEnvironmentVariableA("PATH", (strFolder + ";" + szPath).c_str());
    }
    DriverDll m_dll;
};

TEST_F(FixtureLayoutTest, TheDefListsExactlyTheExportsOfTheClientsList)
{
    const std::set<std::string> def(std::begin(kDefExportNames), std::end(kDefExportNames));
    const std::set<std::string> client(std::begin(kDriverExportNames), std::end(kDriverExportNames));
    // A set drops repeats: three array entries with one name twice leave a set of two, and the
    // sizes differ.
    EXPECT_EQ(def.size(), std::size(kDefExportNames)) << "a name twice in TarnVorel.def";
    EXPECT_EQ(def, client) << "TarnVorel.def and tests/support/DriverExportNames.h differ";
}

TEST_F(FixtureLayoutTest, EveryExportIsPresentUndecoratedInEveryBuildOfTheDriver)
{
    for (const char *pszLayout : kLayouts) {
        ASSERT_TRUE(LoadLayout(pszLayout)) << pszLayout;
        for (const char *pszName : kDriverExportNames) {
            // GetProcAddress compares the exact name, so an export decorated as _Name@8 would come
            // back as null.
            EXPECT_NE(GetProcAddress(static_cast<HMODULE>(m_dll.hModule), pszName), nullptr)
                << pszName << " missing in " << pszLayout;
        }
    }
}

TEST_F(FixtureLayoutTest, NoSlotLibraryWhereTheDriverLooksFailsInitialize)
{
    ASSERT_TRUE(LoadLayout("alone"));
    EXPECT_EQ(m_dll.pfnInitialize(0), 0);
    EXPECT_EQ(GetModuleHandleA(kSlotLibrary), nullptr);
}

TEST_F(FixtureLayoutTest, SlotLibraryPlantedInTheCurrentDirectoryOrOnPathIsNotLoaded)
{
    const std::string strPlanted = ProgramFolder() + "planted";
    // Without this file the test would pass with nothing to find.
    ASSERT_NE(GetFileAttributesA((strPlanted + "\\" + kSlotLibrary).c_str()), INVALID_FILE_ATTRIBUTES)
        << "a working slot library is planted there";
    // Must come before Initialize, whose search for the slot library is what is being tested.
    SearchFolder(strPlanted);

    ASSERT_TRUE(LoadLayout("alone"));
    EXPECT_EQ(m_dll.pfnInitialize(0), 0) << "the planted slot library would have made it succeed";
    EXPECT_EQ(GetModuleHandleA(kSlotLibrary), nullptr);
}

TEST_F(FixtureLayoutTest, SlotLibraryDependencyInTheCurrentDirectoryOrOnPathIsNotLoaded)
{
    const std::string strCwd = ProgramFolder() + "depcwd";
    ASSERT_NE(GetFileAttributesA((strCwd + "\\" + kDepProbe).c_str()), INVALID_FILE_ATTRIBUTES);
    SearchFolder(strCwd);

    ASSERT_TRUE(LoadLayout("deplib"));
    EXPECT_EQ(m_dll.pfnInitialize(0), 0);
    EXPECT_EQ(GetModuleHandleA(kDepProbe), nullptr) << "the slot library's dependency came from the current "
                                                        "directory or PATH";
    EXPECT_EQ(GetModuleHandleA((ProgramFolder() + "deplib\\" + kSlotLibrary).c_str()), nullptr)
        << "without its dependency the slot library cannot load";
}

TEST_F(FixtureLayoutTest, SlotLibraryDependencyBesideItIsLoaded)
{
    SearchFolder(ProgramFolder() + "depcwd"); // present elsewhere too: the one beside is taken
    ASSERT_TRUE(LoadLayout("depbeside"));
    // The result is 0 even though loading works, so only the module handles below can show
    // success. They rely on the library staying loaded after the refusal.
    EXPECT_EQ(m_dll.pfnInitialize(0), 0) << "this slot library refuses to fill the table";
    EXPECT_NE(GetModuleHandleA((ProgramFolder() + "depbeside\\" + kSlotLibrary).c_str()), nullptr);
    EXPECT_NE(GetModuleHandleA((ProgramFolder() + "depbeside\\" + kDepProbe).c_str()), nullptr);
    // Both probes share a base name, so only the full path tells which one was loaded.
    EXPECT_EQ(GetModuleHandleA((ProgramFolder() + "depcwd\\" + kDepProbe).c_str()), nullptr);
}

TEST_F(FixtureLayoutTest, SlotLibraryWithoutItsExportFailsInitialize)
{
    ASSERT_TRUE(LoadLayout("noexport"));
    EXPECT_EQ(m_dll.pfnInitialize(0), 0);
    // Tells this failure apart from a library that was not found, which also returns 0.
    EXPECT_NE(GetModuleHandleA(kSlotLibrary), nullptr) << "it was found beside the driver and loaded";
}

TEST_F(FixtureLayoutTest, ExportsBeforeAnyTableFailInsteadOfCallingANullEntry)
{
    ASSERT_TRUE(LoadLayout("alone"));
    // The failed call sets up the state under test: the driver is loaded but has no slot
    // functions.
    ASSERT_EQ(m_dll.pfnInitialize(0), 0);
    // Finish reports success even in this state, unlike the three key calls below.
    EXPECT_EQ(m_dll.pfnFinish("0123456789ABCDEF00", 0), 1);
    ASSERT_NE(m_dll.pfnGenerateKeyPairs, nullptr);
    ASSERT_NE(m_dll.pfnDoWithRSAPrivateKey, nullptr);
    ASSERT_NE(m_dll.pfnDoWithSM2PrivateKey4Sign, nullptr);
    u8 au1In[128] = {}, au1Out[300] = {};
    int iLen = 0;
    EXPECT_EQ(m_dll.pfnGenerateKeyPairs("0123456789ABCDEF00", 0, au1Out, &iLen, 1024, nullptr, nullptr), 0);
    // 128 bytes make one RSA-1024 block, and flag 1 asks for decryption.
    EXPECT_EQ(m_dll.pfnDoWithRSAPrivateKey("0123456789ABCDEF00", 0, au1In, 128, 1, au1Out, &iLen), 0);
    EXPECT_EQ(m_dll.pfnDoWithSM2PrivateKey4Sign("0123456789ABCDEF02", 0, au1In, 32, au1Out, &iLen), 0);
}

TEST_F(FixtureLayoutTest, GetDllInfoWithoutVersionResourceLeavesTheVersionUnchanged)
{
    ASSERT_TRUE(LoadLayout("noversion"));
    // The first two sizes are exact: 42 and 17 characters plus the terminator.
    char szManufacturer[43] = {}, szProduct[18] = {}, szVersion[128];
    // A marker text shows even an empty string being written, which a zeroed buffer would hide.
    std::strcpy(szVersion, "caller's text");
    EXPECT_EQ(m_dll.pfnGetDllInfo(szManufacturer, szProduct, szVersion), 1);
    EXPECT_STREQ(szVersion, "caller's text");
    EXPECT_STREQ(szProduct, "OxStandardKey_V01");
    EXPECT_EQ(std::strlen(szManufacturer), 42u);
}

TEST_F(FixtureLayoutTest, GetDllInfoGivesTheFourVersionPartsInTheirOrder)
{
    // Four different parts: any two swapped, or a half read from the wrong
    // word, shows.
    ASSERT_TRUE(LoadLayout("version"));
    char szManufacturer[43] = {}, szProduct[18] = {}, szVersion[128] = {};
    EXPECT_EQ(m_dll.pfnGetDllInfo(szManufacturer, szProduct, szVersion), 1);
    // A Windows version resource packs the parts in pairs, 0x00030007 and 0x000B0013. Swapping the
    // halves of the first would give 7.3.11.19.
    EXPECT_STREQ(szVersion, "3.7.11.19");
}

} // namespace
