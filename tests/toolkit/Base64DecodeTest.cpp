#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestHex.h"
#include "toolkit/Base64.h"

namespace {

struct Base64Case {
    const char *pszText;
    const char *pszBytes; // hexadecimal
    const char *pszWhy;
};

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
        std::vector<u8> out(3 * ((u4Len + 3) / 4) + 1 + 4, 0xCC);
        const u32 n = Base64Decode(reinterpret_cast<const u8 *>(c.pszText), u4Len, out.data());
        ASSERT_EQ(expected.size(), n) << c.pszWhy;
        EXPECT_EQ(ToHex(expected), ToHex(out.data(), n)) << c.pszWhy;
        EXPECT_EQ(0x00, out[n]) << c.pszWhy;
        EXPECT_EQ(0xCC, out[n + 1]) << c.pszWhy << ": nothing written past the terminator";
    }
}

TEST(Base64DecodeTest, TextShorterThanFourDecodesNothingAndWritesNothing)
{
    for (u32 u4Len = 0; u4Len < 4; ++u4Len) {
        u8 au1Out[8];
        std::memset(au1Out, 0xCC, sizeof(au1Out));
        EXPECT_EQ(0u, Base64Decode(reinterpret_cast<const u8 *>("TWF"), u4Len, au1Out));
        for (u8 b : au1Out) EXPECT_EQ(0xCC, b);
    }
}

TEST(Base64DecodeTest, LongCertificateLikeTextRoundTripsAllByteValues)
{
    // Encoded here so that every byte value and every position in a group occurs.
    static const char s_acAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<u8> data;
    for (int i = 0; i < 3 * 256 + 2; ++i) data.push_back(static_cast<u8>(i * 7 + 3));
    std::string text;
    for (size_t i = 0; i < data.size(); i += 3) {
        const u32 v = (u32(data[i]) << 16) | (i + 1 < data.size() ? u32(data[i + 1]) << 8 : 0) |
                      (i + 2 < data.size() ? data[i + 2] : 0);
        text += s_acAlphabet[v >> 18];
        text += s_acAlphabet[(v >> 12) & 63];
        text += i + 1 < data.size() ? s_acAlphabet[(v >> 6) & 63] : '=';
        text += i + 2 < data.size() ? s_acAlphabet[v & 63] : '=';
    }
    std::vector<u8> out(text.size() / 4 * 3 + 1);
    const u32 n = Base64Decode(reinterpret_cast<const u8 *>(text.data()), static_cast<u32>(text.size()), out.data());
    ASSERT_EQ(data.size(), n);
    EXPECT_EQ(ToHex(data), ToHex(out.data(), n));
}

} // namespace
