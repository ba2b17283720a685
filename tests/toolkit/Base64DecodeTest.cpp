/*
 * Runs Base64Decode over fixed texts and compares the decoded bytes, the returned count and the
 * bytes just after the result. Most output buffers are filled with 0xCC first, so that a byte the
 * decoder wrote can be told from one it left alone. Expected bytes are held as hexadecimal and
 * compared through ToHex, which makes a mismatch readable. The long round trip brings its own
 * small encoder, and the parameterized suite at the end covers lengths and pad positions outside
 * well-formed Base64.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/CaseNames.h"
#include "TestHex.h"
#include "toolkit/Base64.h"

namespace {

struct Base64Case {
    const char *pszText;
    const char *pszBytes; // hexadecimal
    const char *pszWhy;
};

// The indexes of "+/+/" are 62, 63, 62, 63; joined they give the bits 11111011 11111111 10111111,
// hence FBFFBF. "AAAA" guards against a count taken from the content, since its three decoded
// bytes equal the terminator.
const Base64Case kCases[] = {
    {"Zg==", "66", "RFC 4648: f"},
    {"Zm8=", "666F", "RFC 4648: fo"},
    {"Zm9v", "666F6F", "RFC 4648: foo"},
    {"Zm9vYg==", "666F6F62", "RFC 4648: foob"},
    {"Zm9vYmE=", "666F6F6261", "RFC 4648: fooba"},
    {"Zm9vYmFy", "666F6F626172", "RFC 4648: foobar"},
    {"TWFu", "4D616E", "one full final group"},
    {"TWE=", "4D61", "one pad character"},
    {"TQ==", "4D", "two pad characters"},
    {"TWFuTWE=", "4D616E4D61", "full group then final group"},
    {"+/+/", "FBFFBF", "the two last alphabet characters"},
    {"AAAA", "000000", "zero bytes are counted"},
};

TEST(Base64DecodeTest, DecodesVectorsAndTerminatesWithUncountedZero)
{
    for (const Base64Case &c : kCases) {
        const std::vector<u8> expected = Hex(c.pszBytes);
        const u32 u4Len = static_cast<u32>(std::strlen(c.pszText));
        // Three bytes for each started group of four characters plus one for the terminator, then
        // 4 guard bytes. "TQ==" gets 3 + 1 + 4 = 8.
        std::vector<u8> out(3 * ((u4Len + 3) / 4) + 1 + 4, 0xCC);
        const u32 n = Base64Decode(reinterpret_cast<const u8 *>(c.pszText), u4Len, out.data());
        ASSERT_EQ(expected.size(), n) << c.pszWhy;
        EXPECT_EQ(ToHex(expected), ToHex(out.data(), n)) << c.pszWhy;
        EXPECT_EQ(0x00, out[n]) << c.pszWhy;
        // This is stricter than staying inside the capacity: "TQ==" gives n = 1, so out[2] must
        // still be 0xCC although a full group would have put its third byte there.
        EXPECT_EQ(0xCC, out[n + 1]) << c.pszWhy << ": nothing written past the terminator";
    }
}

TEST(Base64DecodeTest, TextShorterThanFourDecodesNothingAndWritesNothing)
{
    for (u32 u4Len = 0; u4Len < 4; ++u4Len) {
        u8 au1Out[8];
        std::memset(au1Out, 0xCC, sizeof(au1Out));
        // Even the terminator is not written here, so a caller that gets 0 must not read the
        // output as an empty string.
        EXPECT_EQ(0u, Base64Decode(reinterpret_cast<const u8 *>("TWF"), u4Len, au1Out));
        for (u8 b : au1Out) EXPECT_EQ(0xCC, b);
    }
}

TEST(Base64DecodeTest, LongCertificateLikeTextRoundTripsAllByteValues)
{
    // Encoded here so that every byte value and every position in a group occurs.
    static const char s_acAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<u8> data;
    // The factor 7 is odd, so any 256 consecutive values of i give 256 different bytes. Because
    // 256 leaves remainder 1 when divided by 3, each value moves to another place in its group on
    // each of the three passes. The 2 extra bytes make 770, which ends the text with a single '='.
    for (int i = 0; i < 3 * 256 + 2; ++i) data.push_back(static_cast<u8>(i * 7 + 3));
    std::string text;
    for (size_t i = 0; i < data.size(); i += 3) {
        // Bytes past the end of the data count as zero bits; the '=' choices below use the same
        // two bounds.
        const u32 v = (u32(data[i]) << 16) | (i + 1 < data.size() ? u32(data[i + 1]) << 8 : 0) |
                      (i + 2 < data.size() ? data[i + 2] : 0);
        text += s_acAlphabet[v >> 18];
        text += s_acAlphabet[(v >> 12) & 63];
        text += i + 1 < data.size() ? s_acAlphabet[(v >> 6) & 63] : '=';
        text += i + 2 < data.size() ? s_acAlphabet[v & 63] : '=';
    }
    // 770 bytes become 257 groups or 1028 characters, so this is 771 + 1 = 772 bytes, enough for
    // the data and the terminator.
    std::vector<u8> out(text.size() / 4 * 3 + 1);
    const u32 n = Base64Decode(reinterpret_cast<const u8 *>(text.data()), static_cast<u32>(text.size()), out.data());
    ASSERT_EQ(data.size(), n);
    EXPECT_EQ(ToHex(data), ToHex(out.data(), n));
}

// Texts whose length is not a multiple of four, and '=' where it is no pad:
// the count of bytes follows the group rules; bytes made from a character
// outside the alphabet (the 0x00 completion, or '=' inside a group) are not
// fixed, and show as "??" in the expected bytes.
struct OddTextCase {
    const char *pszText;
    u32 u4Count;
    const char *pszBytes; // hexadecimal, "??" for a byte whose value is not fixed
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(OddTextCase)

class Base64DecodeOddTextTest : public ::testing::TestWithParam<OddTextCase> {};

TEST_P(Base64DecodeOddTextTest, CountsByTheGroupRulesAndStaysInsideTheCapacity)
{
    const OddTextCase &c = GetParam();
    const u32 u4Len = static_cast<u32>(std::strlen(c.pszText));
    const u32 u4Capacity = 3 * ((u4Len + 3) / 4) + 1;
    // One guard byte follows the capacity. For "TWFuT" the capacity is 3 * 2 + 1 = 7, the
    // terminator lands at index 6 and the guard is index 7.
    std::vector<u8> out(u4Capacity + 1, 0xCC);
    const u32 n = Base64Decode(reinterpret_cast<const u8 *>(c.pszText), u4Len, out.data());
    ASSERT_EQ(c.u4Count, n) << c.pszWhy;
    ASSERT_EQ(2 * n, std::strlen(c.pszBytes)) << "the case lists every byte";
    const std::string strGot = ToHex(out.data(), n);
    for (u32 i = 0; i < n; ++i) {
        if (c.pszBytes[2 * i] == '?') continue;
        EXPECT_EQ(std::string(c.pszBytes + 2 * i, 2), strGot.substr(2 * i, 2)) << c.pszWhy << ", byte " << i;
    }
    EXPECT_EQ(0x00, out[n]) << c.pszWhy << ": the terminator";
    EXPECT_EQ(0xCC, out[u4Capacity]) << c.pszWhy << ": nothing written past the capacity";
}

// In "T=Fu" the byte 6E comes from the low two bits of F (5) and the six bits of u (46): 01 and
// 101110. It lands at index 1, directly after the byte that is not fixed.
INSTANTIATE_TEST_SUITE_P(
    OddTexts, Base64DecodeOddTextTest,
    ::testing::Values(
        OddTextCase{"TWFuT", 6, "4D616E??????", "5 characters: a final group of one is completed to three bytes"},
        OddTextCase{"TWFuTW", 6, "4D616E4D????", "6 characters: a final group of two gives three bytes"},
        OddTextCase{"TWFuTWE", 6, "4D616E4D61??", "7 characters: a final group of three gives three bytes"},
        OddTextCase{"TWFuTW=", 4, "4D616E4D", "7 characters ending in a pad: one byte from the final group"},
        OddTextCase{"TQ==TWFu", 6, "??????4D616E", "pad characters inside a full group are not padding"},
        OddTextCase{"TWFuTQ==TWE=", 8, "4D616E??????4D61", "a padded group in the middle still gives three bytes"},
        OddTextCase{"T=Fu", 2, "??6E", "pad as second character: the third byte is still made"},
        OddTextCase{"TW=u", 1, "4D", "pad as third character: only the first byte"}),
    CaseNameFromWhy());

} // namespace
