// The token as it ships: without the test setting in its environment as it
// loads, no test-only control changes anything, over the exports or the
// control channel, and the user's controls all work.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "ChildProgram.h"
#include "softtoken/SoftTokenControl.h"
#include "support/CaseNames.h"

namespace {

// The child's lines: name -> "code XXXXXXXX" or "value XXXXXXXX".
std::map<std::string, std::string> Lines(const std::string &strOut)
{
    std::map<std::string, std::string> lines;
    std::istringstream in(strOut);
    std::string strName, strKind, strValue;
    while (in >> strName >> strKind >> strValue)
        lines[strName] = strKind + " " + strValue;
    return lines;
}

std::string Hex8(u32 u4)
{
    char sz[16];
    snprintf(sz, sizeof(sz), "%08lX", static_cast<unsigned long>(u4));
    return sz;
}

struct Expected {
    const char *pszName;
    const char *pszKind;
    u32 u4Value;
};

TEST(SoftTokenShippedTest, TestOnlyControlsChangeNothingAndUserControlsWork)
{
    std::string strOut;
    ASSERT_EQ(RunChildProgram("softtoken_shipped_child.exe", "", {{SOFTTOKEN_TEST_ENV, ""}}, &strOut), 0u) << strOut;
    const std::map<std::string, std::string> lines = Lines(strOut);
    const Expected aExpected[] = {
        {"TestControls", "value", 0},
        {"InsertKey", "code", SOFT_OK},
        {"CreateContainer", "code", SOFT_OK},
        {"GetTokenInfoAfterInjectFault", "code", SOFT_OK},
        {"HoldEntry", "code", SOFT_E_TEST_ONLY},
        {"GetTokenInfoAfterHoldEntry", "code", SOFT_OK},
        {"AwaitHeld", "code", SOFT_E_TEST_ONLY},
        {"PlaceCert", "code", SOFT_E_TEST_ONLY},
        {"SetKeyUsage", "code", SOFT_E_TEST_ONLY},
        {"BreakKeyPair", "code", SOFT_E_TEST_ONLY},
        {"SetNextChallenge", "code", SOFT_E_TEST_ONLY},
        {"ForceSm2LeadingZero", "code", SOFT_E_TEST_ONLY},
        {"SetSm2EncryptOrder", "code", SOFT_E_TEST_ONLY},
        {"DeleteContainer", "code", SOFT_E_TEST_ONLY},
        {"SetDeviation", "code", SOFT_E_TEST_ONLY},
        {"GetTarnIdAfterSetDeviation", "code", SOFT_OK},
        {"TarnIdLengthAfterSetDeviation", "value", 16},
        {"PinRetriesAfterReset", "value", 10},
        {"EnumContainers", "code", SOFT_OK},
        {"ContainersAfterDeleteAndReset", "value", 1},
        {"WrongPin", "code", SOFT_E_PIN_INCORRECT},
        {"ChannelFault", "code", SOFT_E_TEST_ONLY},
        {"GetTokenInfoAfterChannelFault", "code", SOFT_OK},
        {"ChannelList", "code", SOFT_OK},
        {"ChannelListTriesLeft", "value", 9},
        {"RemoveKey", "code", SOFT_OK},
        {"ReinsertKey", "code", SOFT_OK},
        {"PinRetries", "value", 9},
        {"RaiseEvent", "code", SOFT_OK},
    };
    for (const Expected &e : aExpected) {
        auto it = lines.find(e.pszName);
        ASSERT_NE(it, lines.end()) << e.pszName << " missing from\n" << strOut;
        EXPECT_EQ(it->second, std::string(e.pszKind) + " " + Hex8(e.u4Value)) << e.pszName;
    }
    EXPECT_EQ(lines.size(), sizeof(aExpected) / sizeof(aExpected[0])) << strOut;
}

struct SettingCase {
    const char *pszValue;   // empty: not set
    u32 u4On;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(SettingCase)

class SoftTokenTestSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SoftTokenTestSettingTest, OnlyTheValueOneTurnsTheTestOnlyControlsOn)
{
    std::string strOut;
    ASSERT_EQ(RunChildProgram("softtoken_shipped_child.exe", "probe", {{SOFTTOKEN_TEST_ENV, GetParam().pszValue}}, &strOut),
              0u)
        << strOut;
    EXPECT_EQ(Lines(strOut)["TestControls"], "value " + Hex8(GetParam().u4On)) << strOut;
}

INSTANTIATE_TEST_SUITE_P(Values, SoftTokenTestSettingTest,
                         ::testing::Values(SettingCase{"", 0, "not set"}, SettingCase{"0", 0, "zero"},
                                           SettingCase{"yes", 0, "another word"}, SettingCase{"11", 0, "not one"},
                                           SettingCase{"1", 1, "one"}),
                         CaseNameFromWhy());

} // namespace
