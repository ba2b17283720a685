// The configuration path and the PIN read, with folders and files the test chooses.
#include <windows.h>

#include <gtest/gtest.h>

#include "CaseNames.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "interface/Configuration.h"
#include "interface/ModuleState.h"
#include "tarn/ResultCodes.h"

namespace {

// The suffix is 35 characters long. The size cases below subtract its length from 259 and 260, so
// they stay on the boundary if this text changes.
const std::string kSuffix = "\\QuillonPortBind\\KPMConfig_Bank.ini";

// A null pointer and an empty string both have length 0, so bNull tells the two cases apart.
struct PathCase {
    const char *pszWhy;
    size_t uFolderLen; // 0 with bNull: no folder at all
    bool bNull;
    u32 u4Expected;
};
TARN_PRINT_CASE_AS_WHY(PathCase)

class BuildConfigFilePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(BuildConfigFilePathTest, FitsIn260BytesOrFails)
{
    const PathCase &c = GetParam();
    // Builds a folder of exactly uFolderLen characters: 40 gives "C:" and 38 times 'f'. The test
    // on 2 keeps the unsigned subtraction from wrapping round to a huge count.
    std::string strFolder = "C:" + std::string(c.uFolderLen > 2 ? c.uFolderLen - 2 : 0, 'f');
    // For a length of 0 or 1 the "C:" prefix is already too long and is cut back, so 0 gives an
    // empty string.
    if (c.uFolderLen < 2) {
        strFolder.resize(c.uFolderLen);
    }
    // The 8 bytes past the capacity are never offered to the function. Filled with '#', they show
    // a write beyond the limit.
    char szOut[CONFIG_PATH_CAPACITY + 8];
    std::memset(szOut, '#', sizeof(szOut));
    u32 u4Result = BuildConfigFilePath(c.bNull ? nullptr : strFolder.c_str(), szOut, CONFIG_PATH_CAPACITY);
    EXPECT_EQ(u4Result, c.u4Expected) << c.pszWhy;
    if (c.u4Expected == 0) {
        EXPECT_EQ(std::string(szOut), strFolder + kSuffix);
    } else {
        // Looking at the first byte is enough to catch a partial path, because any copy would
        // start there.
        EXPECT_EQ(szOut[0], '#') << "nothing is written on failure: " << c.pszWhy;
    }
    EXPECT_EQ(szOut[CONFIG_PATH_CAPACITY], '#') << "never past the capacity";
}

// The two boundary rows use folders of 224 and 225 characters. 224 + 35 = 259, and the NUL makes
// 260, which fits; one more character needs 261 bytes and is refused.
INSTANTIATE_TEST_SUITE_P(
    Folders, BuildConfigFilePathTest,
    ::testing::Values(PathCase{"no folder", 0, true, TARN_ERROR_SETUP},
                      PathCase{"empty folder", 0, false, TARN_ERROR_SETUP},
                      PathCase{"typical folder", 40, false, 0},
                      PathCase{"path of 259 characters and the NUL fits exactly", 259 - kSuffix.size(), false, 0},
                      PathCase{"path of 260 characters does not fit", 260 - kSuffix.size(), false, TARN_ERROR_SETUP},
                      PathCase{"folder alone longer than 260", 300, false, TARN_ERROR_SETUP}),
    CaseNameFromWhy());

// strPin is compared only when Ok is expected; the refused rows leave it empty.
struct PinCase {
    const char *pszWhy;
    std::string strBody; // lines after the section header
    PinReadResult expected;
    std::string strPin;
};
TARN_PRINT_CASE_AS_WHY(PinCase)

class ReadUserPinTest : public ::testing::TestWithParam<PinCase> {
protected:
    void SetUp() override
    {
        char szTemp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, szTemp);
        char szFile[MAX_PATH] = {};
        // With 0 as the unique number, Windows picks an unused name and creates the file, so runs
        // side by side don't share one. TearDown has to delete it.
        GetTempFileNameA(szTemp, "pin", 0, szFile);
        m_strPath = szFile;
    }
    void TearDown() override { DeleteFileA(m_strPath.c_str()); }
    void Write(const std::string &strText)
    {
        // Binary mode keeps each "\r\n" as written; text mode would turn it into "\r\r\n".
        FILE *pFile = std::fopen(m_strPath.c_str(), "wb");
        ASSERT_NE(pFile, nullptr);
        std::fwrite(strText.data(), 1, strText.size(), pFile);
        std::fclose(pFile);
    }
    std::string m_strPath;
};

TEST_P(ReadUserPinTest, ReadsOnlyACompletePinOfAtMost15Characters)
{
    const PinCase &c = GetParam();
    // The section name is spelled as GBK bytes, so the encoding of this source file can't change
    // what lands in the file.
    Write("[Vorel\xC5\xE4\xD6\xC3]\r\n" + c.strBody);
    // The function is told of room for the longest PIN and its NUL; the 4 bytes after that are a
    // guard checked at the end.
    char szPin[USER_PIN_MAX_CHARS + 1 + 4];
    std::memset(szPin, '#', sizeof(szPin));
    PinReadResult result = ReadUserPin(m_strPath.c_str(), szPin, USER_PIN_MAX_CHARS + 1);
    EXPECT_EQ(result, c.expected) << c.pszWhy;
    if (c.expected == PinReadResult::Ok) {
        EXPECT_EQ(std::string(szPin), c.strPin);
    } else {
        EXPECT_EQ(szPin[0], '#') << "a refused PIN is not copied: " << c.pszWhy;
    }
    EXPECT_EQ(szPin[USER_PIN_MAX_CHARS + 1], '#');
}

// The 15 and 16 character rows sit on either side of the limit. A key with nothing after the '='
// counts as Missing, just like an absent key.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadUserPinTest,
    ::testing::Values(
        PinCase{"typical", "UserPin=12345678\r\n", PinReadResult::Ok, "12345678"},
        PinCase{"15 characters", "UserPin=123456789012345\r\n", PinReadResult::Ok, "123456789012345"},
        PinCase{"16 characters are refused, not cut", "UserPin=1234567890123456\r\n", PinReadResult::TooLong, ""},
        PinCase{"longer than the read buffer", "UserPin=" + std::string(100, '7') + "\r\n", PinReadResult::TooLong, ""},
        PinCase{"key missing", "Other=1\r\n", PinReadResult::Missing, ""},
        PinCase{"key empty", "UserPin=\r\n", PinReadResult::Missing, ""}),
    CaseNameFromWhy());

TEST(ReadUserPin, OtherSectionNameIsNotRead)
{
    char szTemp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szTemp);
    char szFile[MAX_PATH] = {};
    GetTempFileNameA(szTemp, "pin", 0, szFile);
    FILE *pFile = std::fopen(szFile, "wb");
    ASSERT_NE(pFile, nullptr);
    // The section name in UTF-8 instead of GBK is another section.
    const char kText[] = "[Vorel\xE9\x85\x8D\xE7\xBD\xAE]\r\nUserPin=12345678\r\n";
    // Leaves out the NUL of the array, which would otherwise become a byte of the file.
    std::fwrite(kText, 1, sizeof(kText) - 1, pFile);
    std::fclose(pFile);
    char szPin[USER_PIN_MAX_CHARS + 1] = {};
    // The file does hold a valid UserPin line, so Missing can only come from the section name not
    // matching.
    EXPECT_EQ(ReadUserPin(szFile, szPin, sizeof(szPin)), PinReadResult::Missing);
    DeleteFileA(szFile);
}

struct TraceSwitchCase {
    const char *pszWhy;
    std::string strBody; // lines after the section header
    SlotTraceSetting expected;
};
TARN_PRINT_CASE_AS_WHY(TraceSwitchCase)

class ReadSlotTraceSettingCases : public ::testing::TestWithParam<TraceSwitchCase> {};

TEST_P(ReadSlotTraceSettingCases, OnlyOneSwitchesTheTraceOn)
{
    const TraceSwitchCase &c = GetParam();
    char szTemp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szTemp);
    char szFile[MAX_PATH] = {};
    GetTempFileNameA(szTemp, "trc", 0, szFile);
    const std::string strText = "[Vorel\xC5\xE4\xD6\xC3]\r\nUserPin=12345678\r\n" + c.strBody;
    FILE *pFile = std::fopen(szFile, "wb");
    ASSERT_NE(pFile, nullptr);
    std::fwrite(strText.data(), 1, strText.size(), pFile);
    std::fclose(pFile);
    EXPECT_EQ(ReadSlotTraceSetting(szFile), c.expected) << c.pszWhy;
    DeleteFileA(szFile);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadSlotTraceSettingCases,
    ::testing::Values(
        TraceSwitchCase{"key missing", "", SlotTraceSetting::Off},
        TraceSwitchCase{"key empty", "SlotTrace=\r\n", SlotTraceSetting::Off},
        TraceSwitchCase{"zero", "SlotTrace=0\r\n", SlotTraceSetting::Off},
        TraceSwitchCase{"one", "SlotTrace=1\r\n", SlotTraceSetting::On},
        TraceSwitchCase{"one with spaces around", "SlotTrace = 1 \r\n", SlotTraceSetting::On},
        TraceSwitchCase{"two", "SlotTrace=2\r\n", SlotTraceSetting::Invalid},
        TraceSwitchCase{"one and more", "SlotTrace=10\r\n", SlotTraceSetting::Invalid},
        TraceSwitchCase{"a word", "SlotTrace=yes\r\n", SlotTraceSetting::Invalid},
        TraceSwitchCase{"a long value", "SlotTrace=" + std::string(40, '1') + "\r\n", SlotTraceSetting::Invalid},
        TraceSwitchCase{"in another section", "[Other]\r\nSlotTrace=1\r\n", SlotTraceSetting::Off}),
    CaseNameFromWhy());

} // namespace
