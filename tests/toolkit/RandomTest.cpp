/*
 * Tests the toolkit's non-zero random bytes, the padding built on them and the XOR masking.
 * ScriptedRandom swaps the platform's random source for ScriptedSource, whose draws follow a short
 * string, so failures and zero bytes come at chosen moments and the draws can be counted. The
 * script and its counter are static, so only one ScriptedRandom may be alive at a time. Tests
 * without one run on the platform's source, which its destructor restores.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/CaseNames.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Padding.h"
#include "toolkit/Random.h"
#include "toolkit/XorBuffer.h"

namespace {

constexpr long kStatusUnsuccessful = static_cast<long>(0xC0000001);

// A scripted source: each draw takes the next step of the script ('F' fails,
// 'Z' succeeds with zero bytes only, 'R' fills from a counter that is never
// 0 in any byte); after the script every draw is of its last step.
struct ScriptedSource {
    static const char *s_pszScript;
    static u32 s_u4Draws;
    static long Draw(u8 *pu1Buffer, u32 u4Len)
    {
        const size_t uScript = std::strlen(s_pszScript);
        // With the script RF, draw 0 succeeds and every later draw fails. The script must hold at
        // least one step, because the last index is its length minus 1.
        const char cStep = s_pszScript[s_u4Draws < uScript ? s_u4Draws : uScript - 1];
        ++s_u4Draws;
        if (cStep == 'F') return kStatusUnsuccessful;
        // The counter was already raised above, so the first draw starts at 1 + (1 + 0) % 255 = 2.
        // The remainder runs from 0 to 254, so each byte lies between 1 and 255.
        for (u32 i = 0; i < u4Len; ++i) pu1Buffer[i] = cStep == 'Z' ? 0x00 : static_cast<u8>(1 + (s_u4Draws + i) % 255);
        return 0;
    }
};
const char *ScriptedSource::s_pszScript = "R";
u32 ScriptedSource::s_u4Draws = 0;

// Installs a script for one test and puts the platform's source back afterwards.
class ScriptedRandom {
public:
    explicit ScriptedRandom(const char *pszScript)
    {
        // Script and counter are set before the source is installed, so the first draw already
        // sees the new script and counts from 0.
        ScriptedSource::s_pszScript = pszScript;
        ScriptedSource::s_u4Draws = 0;
        SetRandomSourceForTest(&ScriptedSource::Draw);
    }
    ~ScriptedRandom() { SetRandomSourceForTest(nullptr); }
    // A copy's destructor would put the platform's source back while the original still relies on
    // the script.
    ScriptedRandom(const ScriptedRandom &) = delete;
    ScriptedRandom &operator=(const ScriptedRandom &) = delete;
    u32 Draws() const { return ScriptedSource::s_u4Draws; }
};

struct SourceCase {
    const char *pszScript;
    u32 u4Len;
    u32 u4Expected;
    u32 u4Draws; // draws of the source the call makes
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(SourceCase)

class GenRandomNonZeroSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(GenRandomNonZeroSourceTest, RetriesABoundedNumberOfTimesThenFailsWithAClearedArea)
{
    const SourceCase &c = GetParam();
    ScriptedRandom source(c.pszScript);
    // One guard byte follows the area. The fill of 0xCC also shows whether a failed call really
    // cleared the area, since untouched bytes would not be zero.
    std::vector<u8> buf(c.u4Len + 1, 0xCC);
    EXPECT_EQ(c.u4Expected, GenRandomNonZero(buf.data(), c.u4Len)) << c.pszWhy;
    EXPECT_EQ(c.u4Draws, source.Draws()) << c.pszWhy;
    for (u32 i = 0; i < c.u4Len; ++i) {
        if (c.u4Expected == TARN_OK) {
            ASSERT_NE(0x00, buf[i]) << c.pszWhy << " at " << i;
        } else {
            ASSERT_EQ(0x00, buf[i]) << c.pszWhy << ": no partly filled area at " << i;
        }
    }
    EXPECT_EQ(0xCC, buf[c.u4Len]) << c.pszWhy << ": nothing written past the length";
}

// FFFR and FZFR pass only if at least four attempts in a row are allowed. The 100-byte cases need
// more than one successful draw: RF gets one and then uses up all its attempts, while FFFRFFFR is
// complete after two, at 8 draws. A success must therefore reset the count of failures.
INSTANTIATE_TEST_SUITE_P(
    Source, GenRandomNonZeroSourceTest,
    ::testing::Values(
        SourceCase{"F", 24, TARN_E_RANDOM_FAILED, RANDOM_DRAW_ATTEMPTS, "a source that always fails"},
        SourceCase{"Z", 24, TARN_E_RANDOM_FAILED, RANDOM_DRAW_ATTEMPTS, "a source that succeeds with zeros only"},
        SourceCase{"RF", 100, TARN_E_RANDOM_FAILED, 1 + RANDOM_DRAW_ATTEMPTS,
                   "failing after a first draw clears what it gave"},
        SourceCase{"FFFR", 24, TARN_OK, 4, "three failures in a row are retried"},
        SourceCase{"FZFR", 24, TARN_OK, 4, "zeros count as a failed draw, not more"},
        SourceCase{"FFFRFFFR", 100, TARN_OK, 8, "the bound is on failures in a row, not in all"},
        SourceCase{"F", 0, TARN_OK, 0, "length 0 draws nothing"}),
    CaseNameFromWhy());

TEST(AddPaddingRandomTest, TypeTwoFailsWithTheSourceAndLeavesNoFinishedBlock)
{
    ScriptedRandom source("F");
    const u8 au1Key[24] = {0x5A, 0x5A, 0x5A};
    std::vector<u8> block(129, 0xCC);
    // A marker value that can't be a real block length, so any store to it shows.
    u32 u4Len = 0xA5A5A5A5;
    EXPECT_EQ(TARN_E_RANDOM_FAILED, AddPadding(au1Key, sizeof(au1Key), PAD_PKCS1_T2, 128, block.data(), &u4Len));
    EXPECT_EQ(0xA5A5A5A5u, u4Len) << "no length stored";
    EXPECT_EQ(0xCC, block[0]) << "header not written";
    EXPECT_EQ(0xCC, block[1]) << "header not written";
    // In a 128-byte block with 24 data bytes the filler takes 128 - 24 - 3 = 101 bytes, at offsets
    // 2 to 102. The separator belongs at 103 and the data at 104 to 127; offset 128 is the guard.
    for (u32 i = 2; i < 2 + 128 - 24 - 3; ++i) ASSERT_EQ(0x00, block[i]) << "filler cleared at " << i;
    for (u32 i = 128 - 24 - 1; i < 129; ++i) ASSERT_EQ(0xCC, block[i]) << "separator and data not written at " << i;
}

TEST(GenRandomNonZeroTest, FillsExactlyTheLengthWithNonZeroBytes)
{
    for (u32 u4Len : {0u, 1u, 63u, 64u, 65u, 1000u}) {
        // The area starts as zeros, so a byte that the call skips fails the non-zero check. For
        // length 0 only the guard byte is left to check.
        std::vector<u8> buf(u4Len + 1, 0x00);
        buf[u4Len] = 0xCC;
        ASSERT_EQ(TARN_OK, GenRandomNonZero(buf.data(), u4Len)) << u4Len;
        for (u32 i = 0; i < u4Len; ++i) ASSERT_NE(0x00, buf[i]) << u4Len << " at " << i;
        EXPECT_EQ(0xCC, buf[u4Len]) << u4Len;
    }
}

TEST(GenRandomNonZeroTest, CoversTheRangeAndDiffersBetweenCalls)
{
    std::vector<u8> a(20000), b(20000);
    ASSERT_EQ(TARN_OK, GenRandomNonZero(a.data(), 20000));
    ASSERT_EQ(TARN_OK, GenRandomNonZero(b.data(), 20000));
    EXPECT_NE(0, std::memcmp(a.data(), b.data(), a.size()));
    u32 au4Count[256] = {};
    for (u8 v : a) ++au4Count[v];
    EXPECT_EQ(0u, au4Count[0]);
    // 20000 draws over 255 values: about 78 each; a value below 20 means a broken source.
    for (u32 v = 1; v < 256; ++v) EXPECT_GT(au4Count[v], 20u) << v;
}

// The mask comes first and the buffer second; the buffer is changed in place.
TEST(XorBufferTest, MasksByteByByte)
{
    const u8 au1Mask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    u8 au1Buf[9] = {0x00, 0x01, 0x7F, 0x80, 0xF0, 0x0F, 0xAA, 0xFF, 0x33};
    XorBuffer(au1Mask, au1Buf, 8);
    const u8 au1Inverted[9] = {0xFF, 0xFE, 0x80, 0x7F, 0x0F, 0xF0, 0x55, 0x00, 0x33};
    EXPECT_EQ(0, std::memcmp(au1Inverted, au1Buf, 9)) << "every bit of the 8 bytes inverted, the 9th untouched";

    // Mixed bits show that it is an XOR: 12 ^ 0F = 1D, 34 ^ F0 = C4 and 56 ^ 3C = 6A. The call
    // with length 0 comes first, so the second one still starts from the original bytes.
    const u8 au1Mask2[3] = {0x0F, 0xF0, 0x3C};
    u8 au1Buf2[3] = {0x12, 0x34, 0x56};
    XorBuffer(au1Mask2, au1Buf2, 0);
    EXPECT_EQ(0x12, au1Buf2[0]) << "length 0 changes nothing";
    XorBuffer(au1Mask2, au1Buf2, 3);
    EXPECT_EQ(0x1D, au1Buf2[0]);
    EXPECT_EQ(0xC4, au1Buf2[1]);
    EXPECT_EQ(0x6A, au1Buf2[2]);
}

} // namespace
