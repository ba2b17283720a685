// CleanCertText and Base64DecodedLength: the certificate text as enrolment
// clients send it, and the decoded length measured before decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/CaseNames.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Base64.h"

namespace {

// n characters of Base64 alphabet, different from line to line.
std::string Line(size_t n, char chFirst)
{
    static const char s_acAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string str;
    for (size_t i = 0; i < n; ++i) {
        // The character code itself is the start index modulo 64: 'A' is 65, so kA starts at index
        // 1 with "B" and wraps round to end with "A". Neighbouring lines are shifted by one
        // character, so a swapped or repeated line changes the result.
        str += s_acAlphabet[(static_cast<size_t>(chFirst) + i) % 64];
    }
    return str;
}

// 64 is the run length that matters to CleanCertText: a full run is copied as it stands, and a
// shorter rest is filtered character by character. kC, with 20 characters, is such a rest.
const std::string kA = Line(64, 'A'), kB = Line(64, 'B'), kC = Line(20, 'C');
// Lines of 76 characters do not match the 64-character run, so their line ends fall inside a run.
const std::string kLongA = Line(76, 'D'), kLongB = Line(76, 'E');

struct CleanCase {
    std::string strIn;
    std::string strExpected;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(CleanCase)

class CleanCertTextCases : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanCertTextCases, GivesTheExpectedTextAndCount)
{
    const CleanCase &c = GetParam();
    // In these cases cleaning can only shorten the text, so 8 extra characters leave room for the
    // NUL and at least seven untouched '#'.
    std::vector<char> vOut(c.strIn.size() + 8, '#');
    u32 u4OutLen = 0xDEAD;
    ASSERT_EQ(0u, CleanCertText(c.strIn.data(), static_cast<u32>(c.strIn.size()), vOut.data(),
                                static_cast<u32>(vOut.size()), &u4OutLen));
    ASSERT_EQ(c.strExpected.size(), u4OutLen);
    EXPECT_EQ(c.strExpected, std::string(vOut.data(), u4OutLen));
    EXPECT_EQ('\0', vOut[u4OutLen]);
    EXPECT_EQ('#', vOut[u4OutLen + 1]) << "nothing written after the NUL";
}

// For the 76-character lines the input is 76 + 2 + 76 = 154. The first run takes 0 to 63, the
// second 64 to 127 with the CR LF at 76 and 77, and the last 26 characters hold no separator, so
// the text comes out unchanged. In the next case 30 + 5 = 35 characters remain after kA and its
// line end; they are filtered one by one, and "x" survives between the separators.
INSTANTIATE_TEST_SUITE_P(
    Texts, CleanCertTextCases,
    ::testing::Values(
        CleanCase{kA + "\r\n" + kB + "\r\n" + kC, kA + kB + kC, "64 character lines CR LF"},
        CleanCase{kA + "\n" + kB + "\n" + kC + "\n", kA + kB + kC, "64 character lines LF"},
        CleanCase{kA + "\r" + kB + "\r" + kC, kA + kB + kC, "64 character lines CR"},
        CleanCase{kA + "\r\n," + kB + "\r\n," + kC, kA + kB + kC, "comma before each line"},
        CleanCase{"\r\n\r\n" + kA + kB, kA + kB, "separators before the first run are skipped"},
        // The second run starts at D[64] and copies the CR LF inside it.
        CleanCase{kLongA + "\r\n" + kLongB, kLongA + "\r\n" + kLongB, "76 character lines keep their separators"},
        CleanCase{kA + "\r\n" + kLongB.substr(0, 30) + "\r\n,x\n", kA + kLongB.substr(0, 30) + "x",
                  "tail below 64 loses every separator"},
        CleanCase{"TW\r\nFu,\n", "TWFu", "short text cleaned character by character"},
        CleanCase{"\r\n,", "", "only separators"},
        CleanCase{"", "", "empty text"}),
    CaseNameFromWhy());

TEST(CleanCertText, RefusesAnAreaWithoutRoomForTextAndNulAndWritesNothing)
{
    const std::string strIn = kA + "\r\n" + kB + "\r\n" + kC;
    const u32 u4Needed = static_cast<u32>(kA.size() + kB.size() + kC.size());
    // Room for 64 + 64 + 20 = 148 characters and the NUL, 149 in total.
    std::vector<char> vOut(u4Needed + 1, '#');
    u32 u4OutLen = 0;
    // The capacity passed is one short: the text would fit, but the NUL would not.
    EXPECT_EQ(TARN_E_BUFFER_TOO_SMALL,
              CleanCertText(strIn.data(), static_cast<u32>(strIn.size()), vOut.data(), u4Needed, &u4OutLen));
    // The count leaves out the NUL, so a caller that allocates from it has to add one, as the
    // second call does.
    EXPECT_EQ(u4Needed, u4OutLen) << "the count the text would need";
    EXPECT_EQ(std::string(vOut.size(), '#'), std::string(vOut.begin(), vOut.end()));

    EXPECT_EQ(0u, CleanCertText(strIn.data(), static_cast<u32>(strIn.size()), vOut.data(), u4Needed + 1, &u4OutLen));
    // Building the string from the bare pointer depends on the NUL in the last element of vOut.
    EXPECT_EQ(kA + kB + kC, std::string(vOut.data()));
}

TEST(CleanCertText, ReadsOnlyTheGivenLength)
{
    // The characters after u4Len would change the result if they were read.
    const std::string strIn = kA + "\r\n" + kC + "ZZZZ";
    std::vector<char> vOut(200, '#');
    u32 u4OutLen = 0;
    // Z is a Base64 character and would not be dropped as a separator, so reading past the length
    // would show up as a longer text.
    ASSERT_EQ(0u, CleanCertText(strIn.data(), static_cast<u32>(strIn.size() - 4), vOut.data(),
                                static_cast<u32>(vOut.size()), &u4OutLen));
    EXPECT_EQ(kA + kC, std::string(vOut.data()));
}

TEST(Base64DecodedLength, AgreesWithWhatBase64DecodeProduces)
{
    // The list mixes whole groups, cut final groups of one to three characters, texts below four
    // characters and pads inside a full group. No count is written down; the two functions are
    // held to each other, so a change to the group rules has to be made in both.
    const char *apszTexts[] = {"",         "T",        "TW",        "TWF",          "TWFu",     "TWE=",
                               "TQ==",     "TWFuTQ==", "TWFuTWE=",  "TWFuTWFu",     "TWFuT",    "TWFuTW",
                               "TWFuTWF",  "TQ==TQ==", "TWFu=WFu",  "TWFuTWFuTW=="};
    for (const char *pszText : apszTexts) {
        const u32 u4Len = static_cast<u32>(std::strlen(pszText));
        std::vector<u8> vOut(3 * ((u4Len + 3) / 4) + 1);
        // The decoder also writes its terminator, which neither of the compared counts includes.
        const u32 u4Decoded = Base64Decode(reinterpret_cast<const u8 *>(pszText), u4Len, vOut.data());
        EXPECT_EQ(u4Decoded, Base64DecodedLength(reinterpret_cast<const u8 *>(pszText), u4Len)) << pszText;
    }
    // The sizes around the certificate limit of 4096 bytes.
    const struct { u32 u4Len; const char *pszEnd; u32 u4Expected; } rows[] = {
        {5464, "==", 4096}, {5464, "A=", 4097}, {5464, "AA", 4098}, {5460, "AA", 4095}};
    // 5464 characters are 1366 groups or 4098 bytes, and each final pad takes one away: "==" gives
    // 4096 and "A=" gives 4097. The length of the text alone therefore cannot decide whether the
    // limit is kept. 5460 characters give 1365 * 3 = 4095.
    for (const auto &row : rows) {
        std::string str(row.u4Len - 2, 'A');
        str += row.pszEnd;
        EXPECT_EQ(row.u4Expected, Base64DecodedLength(reinterpret_cast<const u8 *>(str.data()), row.u4Len))
            << row.u4Len << row.pszEnd;
    }
}

} // namespace
