/*
 * Drives AddPadding, RemovePadding and GetDigestInfoPrefix through tables of input, expected
 * result code and expected bytes. Outputs are pre-filled and lengths preset, so each row also
 * shows what a failure leaves untouched and that a success stops at its reported length. Type 2
 * padding is random and is therefore checked by its structure, and ISO 7816-4 removal has a table
 * of its own because it reports a length without copying data. A round trip then feeds the output
 * of AddPadding into RemovePadding for the schemes that give the data back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestHex.h"
#include "slot/SlotRecords.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Padding.h"

namespace {

constexpr u8 kFill = 0xCC;

// Used for both directions: strIn is the bare data when padding is added and the padded block when
// it is removed.
struct PadCase {
    u32 u4Type;
    u32 u4BlockSize;
    std::string strIn;  // hexadecimal
    u32 u4Result;
    std::string strOut; // hexadecimal; ignored on failure
    const char *pszWhy;
};

// n counts bytes, not digits: each repetition adds one two-digit pair.
std::string Rep(const char *pszByte, u32 n)
{
    std::string s;
    for (u32 i = 0; i < n; ++i) s += pszByte;
    return s;
}

TEST(AddPaddingTest, DeterministicSchemes)
{
    const std::string d20 = Rep("61", 20);
    // For types 0, 1 and 9 the block size is the full output size. Types 1 and 9 spend 3 bytes on
    // 00, the type and the separator, so 20 data bytes in 128 leave 105 bytes FF, and 125 is the
    // longest data. Types 5 and 128 fill up to a multiple instead. On an exact multiple type 5
    // adds a whole block, while type 128 adds nothing unless the data is empty. Type 5 stops at
    // 255 because the pad length is stored in one byte.
    const PadCase cases[] = {
        {1, 128, d20, 0, "0001" + Rep("FF", 105) + "00" + d20, "type 1, 105 bytes FF"},
        {1, 128, Rep("62", 125), 0, "000100" + Rep("62", 125), "type 1 without FF bytes"},
        {1, 128, Rep("62", 126), TARN_E_INVALID_ARG, "", "type 1 one byte too long"},
        {9, 8, "616263", 0, "0009FFFF00616263", "type 9"},
        {9, 2, "", TARN_E_INVALID_ARG, "", "type 9 block shorter than 3"},
        {0, 8, "616263", 0, "0000000000616263", "zero fill in front"},
        {0, 3, "616263", 0, "616263", "zero fill, exact"},
        {0, 2, "616263", TARN_E_INVALID_ARG, "", "zero fill, too long"},
        {5, 8, "0102030405", 0, "0102030405030303", "PKCS #5, 3 bytes 03"},
        {5, 8, "0102030405060708", 0, "0102030405060708" + Rep("08", 8), "PKCS #5, full block"},
        {5, 8, "", 0, Rep("08", 8), "PKCS #5, empty data"},
        {5, 255, "01", 0, "01" + Rep("FE", 254), "PKCS #5, largest block"},
        {5, 256, "01", TARN_E_INVALID_ARG, "", "PKCS #5 block over 255"},
        {128, 8, "0102030405", 0, "0102030405800000", "ISO 7816-4"},
        {128, 8, "0102030405060708", 0, "0102030405060708", "ISO 7816-4, multiple: nothing"},
        {128, 8, "", 0, "8000000000000000", "ISO 7816-4, empty data"},
        {128, 1024, "01", 0, "0180" + Rep("00", 1022), "ISO 7816-4, no limit on the block"},
        {3, 8, "01", TARN_E_INVALID_ARG, "", "unknown type"},
        {0, 0, "", TARN_E_INVALID_ARG, "", "block size 0"},
        {5, 0, "01", TARN_E_INVALID_ARG, "", "block size 0 would divide by zero"},
        {128, 0, "01", TARN_E_INVALID_ARG, "", "block size 0 would divide by zero"},
    };
    for (const PadCase &c : cases) {
        const std::vector<u8> in = Hex(c.strIn);
        std::vector<u8> out(2048, kFill);
        // A recognisable preset, so that the failure branch can tell a length left alone from one
        // set to 0.
        u32 u4OutLen = 0xDEADBEEF;
        EXPECT_EQ(c.u4Result, AddPadding(in.data(), static_cast<u32>(in.size()), c.u4Type, c.u4BlockSize,
                                         out.data(), &u4OutLen)) << c.pszWhy;
        if (c.u4Result == 0) {
            EXPECT_EQ(c.strOut, ToHex(out.data(), u4OutLen)) << c.pszWhy;
            EXPECT_EQ(kFill, out[u4OutLen]) << c.pszWhy;
        } else {
            EXPECT_EQ(0xDEADBEEFu, u4OutLen) << c.pszWhy;
            EXPECT_EQ(kFill, out[0]) << c.pszWhy;
        }
        // Only the length with a null output; both may be null.
        u32 u4Len2 = 0;
        // A null output asks for the length alone. The result code must be the same, so a size
        // query also reports bad arguments.
        EXPECT_EQ(c.u4Result, AddPadding(in.data(), static_cast<u32>(in.size()), c.u4Type, c.u4BlockSize, nullptr,
                                         &u4Len2)) << c.pszWhy;
        if (c.u4Result == 0) {
            EXPECT_EQ(c.strOut.size() / 2, u4Len2) << c.pszWhy;
        }
        EXPECT_EQ(c.u4Result, AddPadding(in.data(), static_cast<u32>(in.size()), c.u4Type, c.u4BlockSize,
                                         out.data(), nullptr)) << c.pszWhy;
    }
}

TEST(AddPaddingTest, BlockCipherSchemesPadInPlace)
{
    for (u32 u4Type : {PAD_PKCS5, PAD_ISO7816}) {
        // 0 to 17 passes the multiples 0, 8 and 16, where the two schemes differ. The longest
        // result is 24 bytes, well inside the 40.
        for (u32 u4Len = 0; u4Len <= 17; ++u4Len) {
            std::vector<u8> buf(40, kFill), sep(40, kFill);
            for (u32 i = 0; i < u4Len; ++i) buf[i] = static_cast<u8>(i + 1);
            u32 u4InPlace = 0, u4Apart = 0;
            // The separate output has to be made first, because the next call overwrites buf, its
            // own input.
            ASSERT_EQ(0u, AddPadding(buf.data(), u4Len, u4Type, 8, sep.data(), &u4Apart));
            ASSERT_EQ(0u, AddPadding(buf.data(), u4Len, u4Type, 8, buf.data(), &u4InPlace));
            EXPECT_EQ(u4Apart, u4InPlace);
            EXPECT_EQ(ToHex(sep.data(), u4Apart), ToHex(buf.data(), u4InPlace)) << u4Type << " " << u4Len;
        }
    }
}

TEST(AddPaddingTest, Type2FillsWithFreshNonZeroRandomBytes)
{
    const std::vector<u8> data = Hex("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8");
    std::vector<u8> first(128), second(128);
    u32 u4Len = 0;
    ASSERT_EQ(0u, AddPadding(data.data(), 24, PAD_PKCS1_T2, 128, first.data(), &u4Len));
    ASSERT_EQ(128u, u4Len);
    ASSERT_EQ(0u, AddPadding(data.data(), 24, PAD_PKCS1_T2, 128, second.data(), &u4Len));
    EXPECT_EQ("0002", ToHex(first.data(), 2));
    // The fill covers the indexes 2 to 102, which is 128 - 3 - 24 = 101 bytes. A zero among them
    // would be taken for the separator on removal and shift the start of the data.
    for (u32 i = 2; i < 128 - 24 - 1; ++i) ASSERT_NE(0x00, first[i]) << i;
    EXPECT_EQ(0x00, first[128 - 24 - 1]);
    EXPECT_EQ(ToHex(data), ToHex(first.data() + 104, 24));
    // Two runs of 101 random bytes have a negligible chance of being equal, so equal fills mean
    // the bytes were not drawn anew.
    EXPECT_NE(ToHex(first.data() + 2, 101), ToHex(second.data() + 2, 101));

    u8 au1Short[3];
    // Block size 3 leaves room for 00, 02 and the separator. Adding accepts this empty message,
    // while removal refuses a separator in the last byte.
    ASSERT_EQ(0u, AddPadding(nullptr, 0, PAD_PKCS1_T2, 3, au1Short, &u4Len));
    EXPECT_EQ("000200", ToHex(au1Short, 3)) << "no random bytes at all";
}

TEST(RemovePaddingTest, FindsTheDataOrRefuses)
{
    // Types 0, 1, 2 and 9 need an input of exactly the block size, and type 5 a non-empty multiple
    // of it; other lengths are invalid arguments, whereas bad content is malformed. Type 1 demands
    // FF up to the separator, so 05 is refused, while type 2 takes any non-zero fill. Type 0
    // strips leading zeros, so data that starts with zeros does not come back whole. Type 5 trusts
    // the last byte: 0E0F08 at the end still removes 8 bytes.
    const PadCase cases[] = {
        {1, 8, "0001FFFF00616263", 0, "616263", "type 1"},
        {1, 8, "0001FFFF05616263", TARN_E_MALFORMED, "", "type 1 without separator"},
        {1, 8, "0002FFFF00616263", TARN_E_MALFORMED, "", "type 2 block read as type 1"},
        {1, 8, "0101FFFF00616263", TARN_E_MALFORMED, "", "first byte not 0x00"},
        {1, 8, "0001FFFF006162", TARN_E_INVALID_ARG, "", "7 bytes for block size 8"},
        {1, 8, "0001FFFFFFFFFF00", TARN_E_MALFORMED, "", "type 1 separator in the last byte"},
        {1, 8, "0001FFFFFFFF0061", 0, "61", "type 1 one data byte"},
        {1, 4, "00010061", 0, "61", "type 1 no FF bytes"},
        {1, 3, "000100", TARN_E_MALFORMED, "", "too short for separator and data"},
        {9, 8, "0009FFFF00616263", 0, "616263", "type 9"},
        {2, 4, "00020061", 0, "61", "type 2 empty random run"},
        {2, 4, "00021100", TARN_E_MALFORMED, "", "type 2 separator in the last byte"},
        {2, 8, "0002112233004142", 0, "4142", "type 2"},
        {2, 8, "0002112233445566", TARN_E_MALFORMED, "", "type 2 without separator"},
        {0, 8, "0000000000616263", 0, "616263", "zero fill"},
        {0, 4, "00000000", 0, "", "zero fill, zeros only"},
        {0, 8, "00616263", TARN_E_INVALID_ARG, "", "zero fill, length differs"},
        {5, 8, "0102030405060708090A0B0C0D030303", 0, "0102030405060708090A0B0C0D", "PKCS #5"},
        {5, 8, "0102030405060708090A0B0C0D030300", TARN_E_MALFORMED, "", "PKCS #5 last byte 0"},
        {5, 8, "0102030405060708090A0B0C0D030309", TARN_E_MALFORMED, "", "PKCS #5 last byte over the block"},
        {5, 8, "0102030405060708090A0B0C0D0E0F08", 0, "0102030405060708", "PKCS #5 only the last byte is read"},
        {5, 8, "0102030405060708090A0B0C", TARN_E_INVALID_ARG, "", "PKCS #5 12 bytes"},
        {5, 8, "", TARN_E_INVALID_ARG, "", "PKCS #5 empty"},
        {7, 8, "0001FFFF00616263", TARN_E_INVALID_ARG, "", "unknown type"},
        {1, 0, "", TARN_E_INVALID_ARG, "", "block size 0"},
        {5, 0, "01", TARN_E_INVALID_ARG, "", "block size 0 would divide by zero"},
        {128, 0, "4100", TARN_E_INVALID_ARG, "", "block size 0"},
    };
    for (const PadCase &c : cases) {
        const std::vector<u8> in = Hex(c.strIn);
        std::vector<u8> out(64, kFill);
        u32 u4OutLen = 0xDEADBEEF;
        EXPECT_EQ(c.u4Result, RemovePadding(in.data(), static_cast<u32>(in.size()), c.u4Type, c.u4BlockSize,
                                            out.data(), &u4OutLen)) << c.pszWhy;
        if (c.u4Result == 0) {
            EXPECT_EQ(c.strOut, ToHex(out.data(), u4OutLen)) << c.pszWhy;
            EXPECT_EQ(kFill, out[u4OutLen]) << c.pszWhy;
        } else {
            EXPECT_EQ(0xDEADBEEFu, u4OutLen) << c.pszWhy;
            EXPECT_EQ(kFill, out[0]) << c.pszWhy;
        }
        // Both outputs may be null, which turns the call into a mere check of the padding with the
        // same result code.
        EXPECT_EQ(c.u4Result, RemovePadding(in.data(), static_cast<u32>(in.size()), c.u4Type, c.u4BlockSize,
                                            nullptr, nullptr)) << c.pszWhy;
    }
}

TEST(RemovePaddingTest, Iso7816ReportsOnlyTheLength)
{
    // Trailing zeros are dropped first, then one 0x80 if it is there: 4142800000 goes to 414280
    // and then to 2 bytes. As a missing 0x80 is accepted, 414200 also gives 2, and data that
    // really ends in zeros is shortened. A result without any byte other than zeros is refused,
    // and so are nine zeros with a block size of 8.
    const struct { const char *pszIn; u32 u4Result; u32 u4Len; const char *pszWhy; } cases[] = {
        {"4142800000", 0, 2, "0x80 and zeros dropped"},
        {"414200", 0, 2, "zeros without 0x80 dropped all the same"},
        {"414280", 0, 2, "0x80 alone dropped"},
        {"4142", 0, 2, "nothing to drop"},
        {"8000000000000000", 0, 0, "a whole pad block"},
        {"0000000000000000", TARN_E_MALFORMED, 0, "zeros only"},
        {"41000000000000000000", TARN_E_MALFORMED, 0, "more zeros than the block size"},
        {"", TARN_E_MALFORMED, 0, "empty block"},
    };
    for (const auto &c : cases) {
        const std::vector<u8> in = Hex(c.pszIn);
        // Smaller than the 8-byte inputs, which works because the data is not copied; the caller
        // takes the reported length of its own input.
        u8 au1Out[4];
        std::memset(au1Out, kFill, sizeof(au1Out));
        u32 u4Len = 0xDEADBEEF;
        EXPECT_EQ(c.u4Result, RemovePadding(in.data(), static_cast<u32>(in.size()), PAD_ISO7816, 8, au1Out, &u4Len))
            << c.pszWhy;
        EXPECT_EQ(c.u4Result == 0 ? c.u4Len : 0xDEADBEEFu, u4Len) << c.pszWhy;
        EXPECT_EQ(kFill, au1Out[0]) << c.pszWhy << ": the output is never written";
    }
}

TEST(PaddingRoundTripTest, RemoveUndoesAdd)
{
    std::vector<u8> data(200);
    // Setting the low bit keeps every byte non-zero.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 31 + 7) | 1;
    const struct { u32 u4Type; u32 u4BlockSize; } schemes[] = {{1, 128}, {2, 128}, {9, 128}, {5, 8}, {5, 16}};
    for (const auto &s : schemes) {
        // Starts at 1 because types 1 and 2 refuse an empty message on removal. The last length
        // reached is 124, below the 125 that fit a block of 128.
        for (u32 u4Len = 1; u4Len <= 125; u4Len += 3) {
            std::vector<u8> padded(512), back(512, kFill);
            u32 u4Padded = 0, u4Back = 0;
            ASSERT_EQ(0u, AddPadding(data.data(), u4Len, s.u4Type, s.u4BlockSize, padded.data(), &u4Padded));
            ASSERT_EQ(0u, RemovePadding(padded.data(), u4Padded, s.u4Type, s.u4BlockSize, back.data(), &u4Back))
                << s.u4Type << " " << u4Len;
            EXPECT_EQ(ToHex(data.data(), u4Len), ToHex(back.data(), u4Back)) << s.u4Type << " " << u4Len;
        }
    }
}

TEST(GetDigestInfoPrefixTest, GivesTheRfc8017Prefixes)
{
    // Each prefix ends in 04 and the digest length, and its second byte already counts the digest
    // that will follow. For SHA-256 the prefix has 19 bytes, and 19 - 2 + 32 = 49 = 0x31. SM3 and
    // unknown identifiers give length 0 and no bytes, so a caller cannot tell these two apart by
    // the result.
    const struct { u32 u4HashId; const char *pszPrefix; } cases[] = {
        {HASH_MD5, "3020300C06082A864886F70D020505000410"},
        {HASH_SHA1, "3021300906052B0E03021A05000414"},
        {HASH_SHA256, "3031300D060960864801650304020105000420"},
        {HASH_SHA384, "3041300D060960864801650304020205000430"},
        {HASH_SHA512, "3051300D060960864801650304020305000440"},
        {HASH_SM3, ""},
        {0x80000007, ""},
        {0, ""},
    };
    for (const auto &c : cases) {
        // The extra byte keeps out[n] inside the array even for a prefix of the maximum length.
        u8 au1Out[DIGEST_INFO_PREFIX_MAX + 1];
        std::memset(au1Out, kFill, sizeof(au1Out));
        const u8 n = GetDigestInfoPrefix(c.u4HashId, au1Out);
        EXPECT_EQ(c.pszPrefix, ToHex(au1Out, n)) << std::hex << c.u4HashId;
        EXPECT_EQ(kFill, au1Out[n]) << std::hex << c.u4HashId;
    }
}

} // namespace
