// The digests and key parsers tarnctl applies to what the driver hands back:
// every malformed input fails, and none is read past its end (each input ends
// at an inaccessible page).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "Digests.h"
#include "GuardedBytes.h"

namespace {

// Removes spaces, then reads two digits at a time; an odd last digit is dropped. A pair that does
// not start with a digit makes std::stoul throw, so a typing error in a case does not pass
// unnoticed.
std::vector<unsigned char> FromHex(const std::string &strHex)
{
    std::vector<unsigned char> vec;
    std::string strDigits;
    for (char c : strHex) {
        if (c != ' ') {
            strDigits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < strDigits.size(); i += 2) {
        vec.push_back(static_cast<unsigned char>(std::stoul(strDigits.substr(i, 2), nullptr, 16)));
    }
    return vec;
}

// DER of one element with a minimal length.
std::vector<unsigned char> Der(unsigned char u1Tag, const std::vector<unsigned char> &content)
{
    std::vector<unsigned char> vec = {u1Tag};
    const std::size_t uLen = content.size();
    // Lengths below 128 take one octet; above that, a first octet tells how many follow. So 127 is
    // 7F, 128 is 81 80 and 257 is 82 01 01. Content of 65536 bytes or more would lose its upper
    // bits here.
    if (uLen < 0x80) {
        vec.push_back(static_cast<unsigned char>(uLen));
    } else if (uLen < 0x100) {
        vec.insert(vec.end(), {0x81, static_cast<unsigned char>(uLen)});
    } else {
        vec.insert(vec.end(), {0x82, static_cast<unsigned char>(uLen >> 8), static_cast<unsigned char>(uLen)});
    }
    vec.insert(vec.end(), content.begin(), content.end());
    return vec;
}

// Wraps two INTEGERs in a SEQUENCE, with contents taken as they are and no sign octet added. For
// 05 and 03 this gives 30 06 02 01 05 02 01 03, the first case of the table below.
std::vector<unsigned char> IntegerPair(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    std::vector<unsigned char> content = Der(0x02, a);
    std::vector<unsigned char> second = Der(0x02, b);
    content.insert(content.end(), second.begin(), second.end());
    return Der(0x30, content);
}

// A modulus of uLen bytes as the driver encodes it: a sign octet when the top bit is set.
std::vector<unsigned char> RsaKeyDer(std::size_t uLen, unsigned char u1Top)
{
    std::vector<unsigned char> modulus(uLen, 0x5A);
    modulus[0] = u1Top;
    // DER integers are signed, so a modulus starting with 0xC1 would read as negative without the
    // zero octet. A 256-byte modulus thus takes 257 content bytes.
    if (u1Top & 0x80) {
        modulus.insert(modulus.begin(), 0x00);
    }
    return IntegerPair(modulus, {0x01, 0x00, 0x01});
}

// An expected length of 0 stands for input that must be refused.
struct DerCase {
    const char *pszHex;
    std::size_t uExpected;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(DerCase)

class RsaModulusLengthTest : public ::testing::TestWithParam<DerCase> {};

TEST_P(RsaModulusLengthTest, ReadsOnlyWhatTheInputHolds)
{
    const DerCase &c = GetParam();
    GuardedBytes input(FromHex(c.pszHex));
    EXPECT_EQ(RsaModulusLength(input.Data(), input.Size()), c.uExpected);
}

// Long forms that spell a short length are accepted, up to four length octets, so the parser is
// laxer than strict DER. The FF FF FF FF cases demand that a length be compared with the bytes
// left: adding it to an offset could wrap around in 32 bits and seem to fit. The sequence must
// fill the input exactly and hold exactly two non-empty integers.
INSTANTIATE_TEST_SUITE_P(
    Der, RsaModulusLengthTest,
    ::testing::Values(
        DerCase{"30 06 02 01 05 02 01 03", 1, "short form pair"},
        DerCase{"30 81 06 02 01 05 02 01 03", 1, "long form of a short length"},
        DerCase{"30 84 00 00 00 06 02 01 05 02 01 03", 1, "four length octets"},
        DerCase{"30 07 02 02 00 85 02 01 03", 1, "sign octet not counted"},
        DerCase{"", 0, "empty"},
        DerCase{"30", 0, "tag only"},
        DerCase{"30 81", 0, "long form cut before its length octet"},
        DerCase{"30 82 01", 0, "long form cut inside its length octets"},
        DerCase{"30 82 FF FF 02 01 05 02 01 03", 0, "long form past the end"},
        DerCase{"30 84 FF FF FF FF 02 01 05", 0, "four length octets far past the end"},
        DerCase{"30 85 00 00 00 00 06 02 01 05 02 01 03", 0, "five length octets"},
        DerCase{"30 80 02 01 05 02 01 03 00 00", 0, "indefinite length"},
        DerCase{"30 07 02 01 05 02 01 03", 0, "sequence length one past the end"},
        DerCase{"30 05 02 01 05 02 01 03", 0, "sequence length cuts the exponent"},
        DerCase{"30 06 02 01 05 02 01 03 00", 0, "trailing byte after the sequence"},
        DerCase{"31 06 02 01 05 02 01 03", 0, "not a sequence"},
        DerCase{"30 06 03 01 05 02 01 03", 0, "modulus not an integer"},
        DerCase{"30 06 02 08 05 02 01 03", 0, "modulus length past the sequence"},
        DerCase{"30 08 02 82 01 00 05 02 01 03", 0, "modulus long form past the sequence"},
        DerCase{"30 06 02 84 FF FF FF FF", 0, "modulus four length octets far past the end"},
        DerCase{"30 03 02 01 05", 0, "no exponent"},
        DerCase{"30 04 02 01 05 02", 0, "exponent header cut"},
        DerCase{"30 05 02 01 05 02 00", 0, "empty exponent"},
        DerCase{"30 05 02 00 02 01 03", 0, "empty modulus"},
        DerCase{"30 06 02 01 00 02 01 03", 0, "modulus only a sign octet"},
        DerCase{"30 09 02 01 05 02 01 03 02 01 01", 0, "third integer in the sequence"}),
    CaseNameFromWhy());

struct KeyCase {
    std::size_t uModulusLen;
    unsigned char u1Top;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(KeyCase)

class RsaKeyLengthTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RsaKeyLengthTest, CountsTheModulusWithoutItsSignOctet)
{
    const KeyCase &c = GetParam();
    GuardedBytes input(RsaKeyDer(c.uModulusLen, c.u1Top));
    EXPECT_EQ(RsaModulusLength(input.Data(), input.Size()), c.uModulusLen);
}

// The sizes reach each length form: 128 content bytes need 81 80, 257 need 82 01 01, and 513 need
// 82 02 01. With top byte 0x41 there is no sign octet to leave out of the count.
INSTANTIATE_TEST_SUITE_P(
    Keys, RsaKeyLengthTest,
    ::testing::Values(KeyCase{128, 0xC1, "RSA 1024 with a sign octet"}, KeyCase{256, 0xC1, "RSA 2048 with a sign octet"},
                      KeyCase{128, 0x41, "RSA 1024 without a sign octet"},
                      KeyCase{512, 0xC1, "RSA 4096 two length octets"}),
    CaseNameFromWhy());

TEST(RsaKeyLengthTest, CutAnywhereFails)
{
    const std::vector<unsigned char> key = RsaKeyDer(256, 0xC1);
    // The whole key has 270 bytes: 4 of sequence header, 261 for the modulus and 5 for the
    // exponent. Every shorter prefix, from empty to 269 bytes, must give 0, and the guard page
    // exposes a read past the cut.
    for (std::size_t uCut = 0; uCut < key.size(); ++uCut) {
        GuardedBytes input(std::vector<unsigned char>(key.begin(), key.begin() + uCut));
        EXPECT_EQ(RsaModulusLength(input.Data(), input.Size()), 0u) << "cut at " << uCut;
    }
}

struct BlockCase {
    std::size_t uLen;
    bool bBuilt;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(BlockCase)

class SignatureBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(SignatureBlockTest, BuildsOnlyBlocksThatHoldTheDigestInfo)
{
    const BlockCase &c = GetParam();
    // The vector starts out non-empty so that a refusal has to clear it; otherwise a caller could
    // take old content for a block.
    std::vector<unsigned char> block = {0xEE};
    ASSERT_EQ(Sha256SignatureBlock("hello", c.uLen, block), c.bBuilt);
    if (!c.bBuilt) {
        EXPECT_TRUE(block.empty());
        return;
    }
    ASSERT_EQ(block.size(), c.uLen);
    // 0x00 0x01, 0xFF up to the separator, then DigestInfo of SHA-256("hello").
    const std::vector<unsigned char> digestInfo =
        FromHex("3031300d060960864801650304020105000420"
                "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    // The DigestInfo is 51 bytes, a 19-byte header and the 32-byte digest, and sits at the very
    // end. For a 128-byte block the separator is at 128 - 51 - 1 = 76, which leaves bytes 2 to 75
    // for the padding.
    const std::size_t uSeparator = c.uLen - digestInfo.size() - 1;
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    for (std::size_t i = 2; i < uSeparator; ++i) {
        ASSERT_EQ(block[i], 0xFF) << "padding byte " << i;
    }
    EXPECT_EQ(block[uSeparator], 0x00);
    EXPECT_EQ(std::vector<unsigned char>(block.begin() + uSeparator + 1, block.end()), digestInfo);
}

// The smallest block is 2 + 8 + 1 + 51 = 62 bytes: leading bytes, minimum padding, separator and
// DigestInfo. The largest is 256. SIZE_MAX must be refused before any sum or allocation uses it,
// since adding to it wraps around to a small number.
INSTANTIATE_TEST_SUITE_P(
    Lengths, SignatureBlockTest,
    ::testing::Values(BlockCase{0, false, "no modulus"}, BlockCase{53, false, "shorter than the DigestInfo and 00 01 00"},
                      BlockCase{61, false, "one byte short of eight padding bytes"},
                      BlockCase{62, true, "eight padding bytes"}, BlockCase{128, true, "RSA 1024"},
                      BlockCase{256, true, "RSA 2048"}, BlockCase{257, false, "past the driver's output area"},
                      BlockCase{SIZE_MAX, false, "a length from a lying parser"}),
    CaseNameFromWhy());

struct Sm2Case {
    std::string strHex;
    bool bParsed;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(Sm2Case)

const std::string kX = "11" + std::string(62, '2');
// The top bit of A3 is set, so strict DER would put a zero octet before it. The cases leave that
// out, and Y must still be read as 32 unsigned bytes.
const std::string kY = "A3" + std::string(62, '4');

class Sm2PublicKeyTest : public ::testing::TestWithParam<Sm2Case> {};

TEST_P(Sm2PublicKeyTest, GivesCoordinatesOnlyFromAWholeKey)
{
    const Sm2Case &c = GetParam();
    GuardedBytes input(FromHex(c.strHex));
    unsigned char au1X[32], au1Y[32];
    // A marker other than zero, so the zeros expected after a refusal must have been written by
    // the parser.
    std::memset(au1X, 0xAB, sizeof(au1X));
    std::memset(au1Y, 0xAB, sizeof(au1Y));
    ASSERT_EQ(ParseSm2PublicKey(input.Data(), input.Size(), au1X, au1Y), c.bParsed);
    if (c.bParsed) {
        // Y is the same in all parsed cases. X is not compared because it varies: one case carries
        // only 31 bytes of it.
        EXPECT_EQ(std::vector<unsigned char>(au1Y, au1Y + 32), FromHex(kY));
    } else {
        // Never the caller's stale bytes: nothing is signed over them.
        EXPECT_EQ(std::vector<unsigned char>(au1X, au1X + 32), std::vector<unsigned char>(32, 0));
        EXPECT_EQ(std::vector<unsigned char>(au1Y, au1Y + 32), std::vector<unsigned char>(32, 0));
    }
}

// The fixed-width sequence is 0x44 = 68 bytes, two integers of 2 + 32 each. X may have 33 bytes if
// the first is zero, which makes 0x45, or 31 bytes, which makes 0x43; a 33rd byte of FF is
// significant and does not fit a coordinate.
INSTANTIATE_TEST_SUITE_P(
    Der, Sm2PublicKeyTest,
    ::testing::Values(Sm2Case{"3044 0220" + kX + "0220" + kY, true, "fixed width"},
                      Sm2Case{"3045 022100" + kX + "0220" + kY, true, "X with a leading zero"},
                      Sm2Case{"3043 021F" + kX.substr(2) + "0220" + kY, true, "X one byte short"},
                      Sm2Case{"3045 0221FF" + kX + "0220" + kY, false, "X of 33 significant bytes"},
                      Sm2Case{"3044 0220" + kX + "0220" + kY.substr(0, 62), false, "cut inside Y"},
                      Sm2Case{"3045 0220" + kX + "0220" + kY, false, "sequence length past the end"},
                      Sm2Case{"3044 0220" + kX + "0220" + kY + "00", false, "trailing byte"},
                      Sm2Case{"3084FFFFFFFF 0220" + kX, false, "long form far past the end"},
                      Sm2Case{"3022 0220" + kX, false, "no Y"}, Sm2Case{"", false, "empty"}),
    CaseNameFromWhy());

} // namespace
