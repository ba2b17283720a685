// The client library's configuration file, written and read under a folder of
// the test's own: the section name in GBK, the PIN bounds, and no file under
// the drive root when there is no application-data folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "CaseNames.h"
#include "ClientConfig.h"

namespace {

// A folder per test: the profile functions may keep a file they read cached.
std::string TestFolder()
{
    static unsigned s_uCount = 0;
    char szTemp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szTemp);
    // The process id keeps parallel runs apart and the counter keeps tests within one run apart.
    // GetTempPathA ends its path with a backslash, so none is added.
    return std::string(szTemp) + "tarn_client_config_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(s_uCount++);
}

void WriteRaw(const std::string &strFolder, const std::string &strText)
{
    // fopen does not create folders, so this one has to exist first.
    CreateDirectoryA((strFolder + "\\QuillonPortBind").c_str(), nullptr);
    // Binary mode keeps the bytes as given; text mode would turn each CR LF into CR CR LF.
    FILE *pFile = std::fopen(ConfigFilePathIn(strFolder).c_str(), "wb");
    ASSERT_NE(pFile, nullptr);
    std::fwrite(strText.data(), 1, strText.size(), pFile);
    std::fclose(pFile);
}

class ClientConfigTest : public ::testing::Test {
protected:
    void SetUp() override { CreateDirectoryA(m_strFolder.c_str(), nullptr); }
    // RemoveDirectoryA removes only empty folders, hence the order: file, inner folder, outer
    // folder. Results are ignored because some tests never create the file.
    void TearDown() override
    {
        DeleteFileA(ConfigFilePathIn(m_strFolder).c_str());
        RemoveDirectoryA((m_strFolder + "\\QuillonPortBind").c_str());
        RemoveDirectoryA(m_strFolder.c_str());
    }
    // gtest builds a new fixture object for each test, so each one gets a fresh folder name before
    // SetUp runs.
    const std::string m_strFolder = TestFolder();
};

struct PinCase {
    const char *pszText; // the whole file; null: no file
    ConfigPinResult expected;
    const char *pszPin;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(PinCase)

class ConfiguredPinTest : public ClientConfigTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(ConfiguredPinTest, ReadsThePinAsTheDriverDoes)
{
    const PinCase &c = GetParam();
    if (c.pszText != nullptr) {
        WriteRaw(m_strFolder, c.pszText);
    }
    char szPin[CLIENT_PIN_MAX_CHARS + 1];
    // The buffer starts without a terminator, so the empty string expected on failure must really
    // be written by the call; a result code alone would not pass.
    std::memset(szPin, 'x', sizeof(szPin));
    EXPECT_EQ(ReadConfiguredPinIn(m_strFolder, szPin, sizeof(szPin)), c.expected);
    EXPECT_STREQ(szPin, c.pszPin);
}

// The section name is matched by its bytes: C5 E4 D6 C3 is found, while the UTF-8 spelling counts
// as Missing, just like an absent key or an empty value. A PIN that is too long leaves the buffer
// empty and is not shortened.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfiguredPinTest,
    ::testing::Values(
        PinCase{"[Vorel\xC5\xE4\xD6\xC3]\r\nUserPin=12345678\r\n", ConfigPinResult::Ok, "12345678", "GBK section"},
        PinCase{"[Vorel\xC5\xE4\xD6\xC3]\r\nUserPin=123456789012345\r\n", ConfigPinResult::Ok, "123456789012345",
                "fifteen characters"},
        PinCase{"[Vorel\xC5\xE4\xD6\xC3]\r\nUserPin=1234567890123456\r\n", ConfigPinResult::TooLong, "",
                "sixteen characters are refused not cut"},
        PinCase{"[Vorel\xC5\xE4\xD6\xC3]\r\nUserPin=\r\n", ConfigPinResult::Missing, "", "empty value"},
        PinCase{"[Vorel\xC5\xE4\xD6\xC3]\r\nOther=1\r\n", ConfigPinResult::Missing, "", "no UserPin"},
        PinCase{"[Vorel\xE9\x85\x8D\xE7\xBD\xAE]\r\nUserPin=12345678\r\n", ConfigPinResult::Missing, "",
                "section name in UTF-8"},
        PinCase{nullptr, ConfigPinResult::NoFile, "", "no file"}),
    CaseNameFromWhy());

TEST_F(ClientConfigTest, WritesWhatItReads)
{
    // SetUp creates only the outer folder, so this call has to provide whatever is needed below
    // it.
    ASSERT_TRUE(WriteConfigFileIn(m_strFolder, "UserPin=87654321"));
    char szPin[CLIENT_PIN_MAX_CHARS + 1] = {};
    EXPECT_EQ(ReadConfiguredPinIn(m_strFolder, szPin, sizeof(szPin)), ConfigPinResult::Ok);
    EXPECT_STREQ(szPin, "87654321");
}

TEST(ClientConfigNoFolderTest, NeverFallsBackToTheDriveRoot)
{
    const std::string strRoot = "C:\\QuillonPortBind\\KPMConfig_Bank.ini";
    // A file already there would make the last attribute check meaningless, so the test stops at
    // once.
    ASSERT_EQ(GetFileAttributesA(strRoot.c_str()), INVALID_FILE_ATTRIBUTES) << "left by something else";
    // An empty folder must give an empty path. Simply appending the rest would give a path
    // starting with a backslash, which Windows resolves from the root of the current drive.
    EXPECT_TRUE(ConfigFilePathIn("").empty());
    EXPECT_FALSE(WriteConfigFileIn("", "UserPin=12345678"));
    EXPECT_EQ(GetFileAttributesA(strRoot.c_str()), INVALID_FILE_ATTRIBUTES);
    char szPin[CLIENT_PIN_MAX_CHARS + 1] = {};
    EXPECT_EQ(ReadConfiguredPinIn("", szPin, sizeof(szPin)), ConfigPinResult::NoFile);
}

} // namespace
