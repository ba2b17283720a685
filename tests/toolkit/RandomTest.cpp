#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "toolkit/Random.h"
#include "toolkit/XorBuffer.h"

namespace {

TEST(GenRandomNonZeroTest, FillsExactlyTheLengthWithNonZeroBytes)
{
    for (u32 u4Len : {0u, 1u, 63u, 64u, 65u, 1000u}) {
        std::vector<u8> buf(u4Len + 1, 0x00);
        buf[u4Len] = 0xCC;
        GenRandomNonZero(buf.data(), u4Len);
        for (u32 i = 0; i < u4Len; ++i) ASSERT_NE(0x00, buf[i]) << u4Len << " at " << i;
        EXPECT_EQ(0xCC, buf[u4Len]) << u4Len;
    }
}

TEST(GenRandomNonZeroTest, CoversTheRangeAndDiffersBetweenCalls)
{
    std::vector<u8> a(20000), b(20000);
    GenRandomNonZero(a.data(), 20000);
    GenRandomNonZero(b.data(), 20000);
    EXPECT_NE(0, std::memcmp(a.data(), b.data(), a.size()));
    u32 au4Count[256] = {};
    for (u8 v : a) ++au4Count[v];
    EXPECT_EQ(0u, au4Count[0]);
    // 20000 draws over 255 values: about 78 each; a value below 20 means a broken source.
    for (u32 v = 1; v < 256; ++v) EXPECT_GT(au4Count[v], 20u) << v;
}

TEST(XorBufferTest, MasksByteByByte)
{
    const u8 au1Mask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    u8 au1Buf[9] = {0x00, 0x01, 0x7F, 0x80, 0xF0, 0x0F, 0xAA, 0xFF, 0x33};
    XorBuffer(au1Mask, au1Buf, 8);
    const u8 au1Inverted[9] = {0xFF, 0xFE, 0x80, 0x7F, 0x0F, 0xF0, 0x55, 0x00, 0x33};
    EXPECT_EQ(0, std::memcmp(au1Inverted, au1Buf, 9)) << "every bit of the 8 bytes inverted, the 9th untouched";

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
