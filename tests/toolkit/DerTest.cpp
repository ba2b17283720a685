/*
 * Checks the DER writers and the TLV size reader against expected encodings written as hexadecimal
 * text. The small helpers Tlv, Oid and Encode call an encoder on a pre-filled buffer and return
 * what it wrote as hexadecimal, while RsaBlock and Sm2Block build the key blocks that the public
 * key encoders take. The tests go from single TLVs and object identifiers to fixed-width integers,
 * and then to the key and signature sequences that contain such integers. Refusals are checked as
 * well: a length of 0 is expected, mostly together with an untouched buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/CaseNames.h"
#include "TestHex.h"
#include "toolkit/Der.h"

namespace {

// A byte that still holds this value counts as not written, so it is compared just after a result
// or at the start of a refused output.
constexpr u8 kFill = 0xCC;

std::string Tlv(u32 u4Tag, const std::vector<u8> &in)
{
    // The largest overhead is five bytes: the tag, three length octets and one added 0x00. At
    // least three spare bytes remain.
    std::vector<u8> out(in.size() + 8, kFill);
    const u32 n = DerEncodeTlv(u4Tag, in.data(), static_cast<u32>(in.size()), out.data());
    return ToHex(out.data(), n);
}

std::string Oid(const char *pszText, u32 *pu4Ret = nullptr)
{
    u8 au1Out[600];
    std::memset(au1Out, kFill, sizeof(au1Out));
    // The length is passed as 0 although there is text. For an object identifier the input is a
    // NUL-terminated string, and its end is found from the NUL and not from the count.
    const u32 n = DerEncodeTlv(DER_TAG_OID, reinterpret_cast<const u8 *>(pszText), 0, au1Out);
    if (pu4Ret) *pu4Ret = n;
    return ToHex(au1Out, n);
}

struct TlvCase {
    u32 u4Tag;
    const char *pszIn;
    const char *pszOut;
    const char *pszWhy;
};

TEST(DerEncodeTlvTest, EncodesIntegerBitStringAndPlainTags)
{
    // An integer is first stripped of leading zeros and then given one 0x00 if its top bit is set,
    // as it would otherwise read as negative. 000080 becomes 80, then 0080, so the length is 2.
    // The last byte is never stripped, which keeps zero at 020100.
    const TlvCase cases[] = {
        {0x02, "000080", "02020080", "leading zeros dropped, 0x00 kept before a set top bit"},
        {0x02, "00", "020100", "zero stays one byte"},
        {0x02, "7F", "02017F", "top bit clear: no 0x00"},
        {0x02, "00FFFF", "020300FFFF", "one zero dropped, one added"},
        {0x02, "80", "02020080", "0x00 added"},
        {0x02, "0000", "020100", "all zeros keep one byte"},
        {0x03, "0102", "0303000102", "bit string gets the unused-bits byte"},
        {0x03, "", "030100", "empty bit string"},
        {0x04, "AABB", "0402AABB", "octet string as given"},
        {0x30, "020101", "3003020101", "sequence as given"},
        {0x130, "00", "300100", "only the low byte of the tag is written"},
    };
    for (const TlvCase &c : cases) {
        EXPECT_EQ(c.pszOut, Tlv(c.u4Tag, Hex(c.pszIn))) << c.pszWhy;
    }
}

TEST(DerEncodeTlvTest, LengthOctetsFollowTheShortOneAndTwoByteForms)
{
    // Up to 127 the length is a single octet. From 128 it is 81 and one byte, from 256 it is 82
    // and two bytes, so the rows sit on both sides of each change.
    const struct { u32 u4Len; const char *pszHeader; } cases[] = {
        {0, "0400"}, {127, "047F"}, {128, "048180"}, {255, "0481FF"}, {256, "04820100"}, {65535, "0482FFFF"},
    };
    for (const auto &c : cases) {
        std::vector<u8> in(c.u4Len, 0x5A);
        std::vector<u8> out(c.u4Len + 8, kFill);
        const u32 n = DerEncodeTlv(DER_TAG_OCTET_STRING, in.data(), c.u4Len, out.data());
        // Two hexadecimal digits make one byte, so "04820100" is a header of 4 bytes and the total
        // must be 4 + 256 = 260.
        const size_t uHdr = std::strlen(c.pszHeader) / 2;
        ASSERT_EQ(uHdr + c.u4Len, n) << c.u4Len;
        EXPECT_EQ(c.pszHeader, ToHex(out.data(), uHdr)) << c.u4Len;
        EXPECT_EQ(kFill, out[n]) << c.u4Len;
    }
}

TEST(DerEncodeTlvTest, RefusesWhatTheLengthOctetsCannotCarryOrAnEmptyInteger)
{
    std::vector<u8> in(65536, 0x01);
    std::vector<u8> out(65536 + 8, kFill);
    EXPECT_EQ(0u, DerEncodeTlv(DER_TAG_OCTET_STRING, in.data(), 65536, out.data()));
    // The limit applies to the content after the unused-bits byte is added: 65535 + 1 no longer
    // fits two length bytes.
    EXPECT_EQ(0u, DerEncodeTlv(DER_TAG_BIT_STRING, in.data(), 65535, out.data())) << "content 65536 with the 0x00";
    // With 0x01 in front the 65535-byte integer would need no extra byte and would fit; the set
    // top bit is what pushes it to 65536.
    in[0] = 0x80;
    EXPECT_EQ(0u, DerEncodeTlv(DER_TAG_INTEGER, in.data(), 65535, out.data())) << "content 65536 with the 0x00";
    EXPECT_EQ(0u, DerEncodeTlv(DER_TAG_INTEGER, in.data(), 0, out.data()));
    // The refused calls share this buffer, so one look at the end covers them all.
    EXPECT_EQ(kFill, out[0]) << "a refusal writes nothing";
}

TEST(DerEncodeTlvTest, EncodesObjectIdentifiers)
{
    // The first two arcs share one byte, 40 * 1 + 2 = 42 = 2A; for 2.5 it is 85 = 55. Later arcs
    // are split into groups of 7 bits with the top bit set on all but the last: 840 = 6 * 128 + 72
    // gives 86 48. The long row puts arcs on both sides of the steps from one to four bytes. An
    // arc that is not a number counts as 0, and -1 wraps to the same 32 bits as 4294967295.
    const struct { const char *pszText; const char *pszOut; } cases[] = {
        {"1.2.840.113549.1.1.1", "06092A864886F70D010101"},
        {"1.2.840.10045.2.1", "06072A8648CE3D0201"},
        {"1.2.156.10197.1.301", "06082A811CCF5501822D"},
        {"1.2.268435456", "06062A8180808000"},
        {"1.2.127.128.16383.16384.2097151.2097152", "06102A7F8100FF7F818000FFFF7F81808000"},
        {"2.5.4.3", "0603550403"},
        {"1.2", "06012A"},
        {"1.2.x.7", "06032A0007"},
        {"1.2.4294967295", "06062A8FFFFFFF7F"},
        {"1.2.-1", "06062A8FFFFFFF7F"},
    };
    for (const auto &c : cases) {
        u32 u4Ret = 0;
        EXPECT_EQ(c.pszOut, Oid(c.pszText, &u4Ret)) << c.pszText;
        EXPECT_EQ(std::strlen(c.pszOut) / 2, u4Ret) << c.pszText;
    }
}

// Unlike the other refusals, this one comes after the tag byte has been written. A caller must go
// by the returned 0 and not expect the buffer to be unchanged.
TEST(DerEncodeTlvTest, ObjectIdentifierWithOneArcReturnsZeroAfterTheTag)
{
    for (const char *pszText : {"1", "", "840"}) {
        u8 au1Out[8];
        std::memset(au1Out, kFill, sizeof(au1Out));
        EXPECT_EQ(0u, DerEncodeTlv(DER_TAG_OID, reinterpret_cast<const u8 *>(pszText), 0, au1Out)) << pszText;
        EXPECT_EQ(0x06, au1Out[0]);
        EXPECT_EQ(kFill, au1Out[1]);
    }
}

TEST(DerEncodeTlvTest, ObjectIdentifierTextIsCutAt255Characters)
{
    // "1.2" takes 3 characters and each ".9" takes 2, so 255 characters hold exactly 126 further
    // arcs and the cut does not split one.
    std::string strText = "1.2";
    while (strText.size() < 400) strText += ".9";
    const std::string strCut = strText.substr(0, 255);
    EXPECT_EQ(Oid(strCut.c_str()), Oid(strText.c_str()));
    u32 u4Ret = 0;
    Oid(strText.c_str(), &u4Ret);
    // The content is 1 + 126 = 127 bytes, the largest that still has a single length octet, hence
    // 2 header bytes and 129 in total.
    EXPECT_EQ(2u + 1u + 126u, u4Ret) << "the first two arcs and 126 arcs of the cut text";
}

TEST(DerEncodeFixedIntegerTest, KeepsTheFullWidth)
{
    // The bytes are chosen for their top bits: 0x12, 0x56 and 0x77 are clear, so those values need
    // no 0x00 beyond the width, while v32 starts with 0x80 and grows to 33 content bytes.
    const std::vector<u8> v31(31, 0x12);
    std::vector<u8> v32(32, 0x34);
    v32[0] = 0x80;
    // The second byte keeps its 0x56, so just one leading zero has to go for the value to fit 32
    // bytes.
    std::vector<u8> v33(33, 0x56);
    v33[0] = 0x00;
    std::vector<u8> vLead(32, 0x77);
    vLead[0] = 0x00;
    vLead[1] = 0x12;
    const struct { std::vector<u8> in; u32 u4Width; std::string strOut; const char *pszWhy; } cases[] = {
        {v31, 32, "022000" + ToHex(v31), "31 bytes right-aligned in 32"},
        {v32, 32, "022100" + ToHex(v32), "top bit set: 0x00 in front"},
        {v33, 32, "0220" + ToHex(v33.data() + 1, 32), "33 bytes with a leading zero reduce to 32"},
        {vLead, 32, "0220" + ToHex(vLead), "leading zero kept up to the width"},
        {Hex("01"), 1, "020101", "width 1"},
        {Hex("0000"), 4, "020400000000", "zero value fills the width"},
    };
    for (const auto &c : cases) {
        // Tag, one length byte and a possible 0x00 add at most 3 to the width, so the fill byte
        // checked below lies inside the buffer.
        std::vector<u8> out(c.u4Width + 8, kFill);
        const u32 n = DerEncodeFixedInteger(c.in.data(), static_cast<u32>(c.in.size()), c.u4Width, out.data());
        EXPECT_EQ(c.strOut, ToHex(out.data(), n)) << c.pszWhy;
        EXPECT_EQ(kFill, out[n]) << c.pszWhy;
    }
}

TEST(DerEncodeFixedIntegerTest, WidestFieldUsesTwoLengthBytes)
{
    std::vector<u8> in(512, 0xFF);
    std::vector<u8> out(600, kFill);
    // 512 bytes of 0xFF need a 0x00 in front. The content is 513 = 0x0201 bytes, which gives the
    // header 02 82 02 01.
    ASSERT_EQ(1u + 3u + 513u, DerEncodeFixedInteger(in.data(), 512, 512, out.data()));
    EXPECT_EQ("0282020100", ToHex(out.data(), 5));
}

TEST(DerEncodeFixedIntegerTest, RefusesWidthOver512OrAValueWiderThanTheField)
{
    std::vector<u8> in(600, 0x01);
    std::vector<u8> out(700, kFill);
    // The width itself is refused, although the one-byte value would fit.
    EXPECT_EQ(0u, DerEncodeFixedInteger(in.data(), 1, 513, out.data()));
    EXPECT_EQ(0u, DerEncodeFixedInteger(in.data(), 600, 600, out.data()));
    // Contrast with v33 above: the first byte here is 0x01 and cannot be dropped, so 33 bytes do
    // not fit a width of 32.
    EXPECT_EQ(0u, DerEncodeFixedInteger(in.data(), 33, 32, out.data()));
    for (u8 b : out) ASSERT_EQ(kFill, b) << "a refusal writes nothing";
}

TEST(DerGetTlvSizeTest, ReadsShortAndLongLengthForms)
{
    // The size is tag, length octets and content together: 3082010A gives 1 + 3 + 266 = 270. The
    // octet count includes the first length byte, so it is 3 and not 2. The byte 80 announces no
    // following length bytes and is sized as empty content.
    const struct { const char *pszIn; u32 u4Size; u32 u4LenOctets; } cases[] = {
        {"3082010A", 270, 3}, {"020105", 3, 1}, {"308189", 140, 2}, {"0480", 2, 1},
        {"047F", 129, 1}, {"0483010000", 65536 + 5, 4}, {"FF00", 2, 1},
    };
    for (const auto &c : cases) {
        const std::vector<u8> in = Hex(c.pszIn);
        u32 u4LenOctets = 0;
        // The inputs hold headers without their content, and the function is given no input
        // length. Whether the reported size is really present has to be checked by the caller.
        EXPECT_EQ(c.u4Size, DerGetTlvSize(in.data(), &u4LenOctets)) << c.pszIn;
        EXPECT_EQ(c.u4LenOctets, u4LenOctets) << c.pszIn;
        EXPECT_EQ(c.u4Size, DerGetTlvSize(in.data(), nullptr)) << c.pszIn;
    }
}

struct TlvSizeCase {
    const char *pszIn;
    u32 u4Size;      // 0: refused
    u32 u4LenOctets; // expected in *pu4OutLen; untouched (kUntouched) when refused
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(TlvSizeCase)

constexpr u32 kUntouched = 0xA5A5A5A5;

class DerGetTlvSizeLongFormTest : public ::testing::TestWithParam<TlvSizeCase> {};

TEST_P(DerGetTlvSizeLongFormTest, SizesFourLengthOctetsAtMostAndRefusesMore)
{
    const TlvSizeCase &c = GetParam();
    const std::vector<u8> in = Hex(c.pszIn);
    // A preset value shows whether a refusal leaves the output alone; the caller must test the
    // returned size before using this one.
    u32 u4LenOctets = kUntouched;
    EXPECT_EQ(c.u4Size, DerGetTlvSize(in.data(), &u4LenOctets)) << c.pszWhy;
    EXPECT_EQ(c.u4LenOctets, u4LenOctets) << c.pszWhy;
    EXPECT_EQ(c.u4Size, DerGetTlvSize(in.data(), nullptr)) << c.pszWhy;
}

// The largest accepted length is FFFFFF, with a size of 16777215 + 5. Leading zero bytes are
// allowed, so 83000005 still means 5 and gives 10. With four or more bytes after the first length
// octet the header is refused by its form, even where the length itself is small.
INSTANTIATE_TEST_SUITE_P(
    LengthOctets, DerGetTlvSizeLongFormTest,
    ::testing::Values(
        TlvSizeCase{"0483FFFFFF", 0xFFFFFF + 5, 4, "four length octets, the largest accepted"},
        TlvSizeCase{"3083000005", 10, 4, "four length octets with leading zero bytes"},
        TlvSizeCase{"0484FFFFFFFF", 0, kUntouched, "five length octets whose total would wrap to 4"},
        TlvSizeCase{"0484FFFFFFFB", 0, kUntouched, "five length octets whose total would wrap to 0"},
        TlvSizeCase{"048400000010", 0, kUntouched, "five length octets even for a small length"},
        TlvSizeCase{"04850100000000", 0, kUntouched, "six length octets: the top byte would be cut off"},
        TlvSizeCase{"04FF", 0, kUntouched, "127 following bytes, none of them read"}),
    CaseNameFromWhy());

// The top byte is set last, over the pattern, because it decides whether the modulus integer needs
// a 0x00. The exponent is copied without a bound, so it has to fit its field; the tests here pass
// 3 or 4 bytes.
BlkPubKey RsaBlock(u32 u4ModLen, const std::vector<u8> &exp, u8 u1Top)
{
    BlkPubKey blk;
    std::memset(&blk, 0, sizeof(blk));
    blk.m_u4AlgId = ALG_RSA;
    blk.m_u4ModLen = u4ModLen;
    blk.m_rsa.m_u4ExpLen = static_cast<u32>(exp.size());
    std::memcpy(blk.m_rsa.m_au1Exp, exp.data(), exp.size());
    for (u32 i = 0; i < u4ModLen && i < BLK_PUBKEY_FIELD; ++i) blk.m_rsa.m_au1Mod[i] = static_cast<u8>(i * 13 + 1);
    blk.m_rsa.m_au1Mod[0] = u1Top;
    return blk;
}

// X runs up from 0x20 and Y from 0x60, so exchanged coordinates show in the output. The first
// bytes are parameters because they decide the leading 0x00 of each integer.
BlkPubKey Sm2Block(u8 u1X0, u8 u1Y0)
{
    BlkPubKey blk;
    std::memset(&blk, 0, sizeof(blk));
    blk.m_u4AlgId = ALG_SM2;
    blk.m_u4ModLen = 32;
    for (u32 i = 0; i < 32; ++i) {
        blk.m_sm2.m_au1X[i] = static_cast<u8>(0x20 + i);
        blk.m_sm2.m_au1Y[i] = static_cast<u8>(0x60 + i);
    }
    blk.m_sm2.m_au1X[0] = u1X0;
    blk.m_sm2.m_au1Y[0] = u1Y0;
    return blk;
}

// Both public key encoders share this signature, so Encode and the refusal loop can run either of
// them.
typedef void (*PubKeyEncoder)(const BlkPubKey *, u8 *, u32 *);

std::string Encode(PubKeyEncoder pfn, const BlkPubKey &blk, u32 *pu4Len = nullptr)
{
    std::vector<u8> out(2048, kFill);
    // The preset value stands for a length the encoder never set. It is larger than the buffer, so
    // below it is replaced by 0 before it is used as an index or a count.
    u32 u4Len = 0xDEAD;
    pfn(&blk, out.data(), &u4Len);
    if (pu4Len) *pu4Len = u4Len;
    // With a reported length of 0 this looks at out[0], and so also shows that a refusal wrote
    // nothing.
    EXPECT_EQ(kFill, out[u4Len == 0xDEAD ? 0 : u4Len]) << "nothing past the reported length";
    return ToHex(out.data(), u4Len == 0xDEAD ? 0 : u4Len);
}

TEST(BlkPubKey2DerTest, RsaKeysBecomeRsaPublicKeySequences)
{
    const std::vector<u8> e = Hex("010001");
    const BlkPubKey blk1024 = RsaBlock(128, e, 0xC1);
    const std::string strMod1024 = ToHex(blk1024.m_rsa.m_au1Mod, 128);
    u32 u4Len = 0;
    // The modulus integer takes 1 + 2 + 129 = 132 bytes and the exponent 5, together 137 = 0x89.
    // With the 3 header bytes the sequence has 140.
    EXPECT_EQ("30818902818100" + strMod1024 + "0203010001", Encode(BlkPubKey2Der, blk1024, &u4Len));
    EXPECT_EQ(140u, u4Len);

    const BlkPubKey blk1024Low = RsaBlock(128, e, 0x41);
    EXPECT_EQ("308188028180" + ToHex(blk1024Low.m_rsa.m_au1Mod, 128) + "0203010001",
              Encode(BlkPubKey2Der, blk1024Low)) << "top bit clear: no 0x00";

    const BlkPubKey blk2048 = RsaBlock(256, Hex("00010001"), 0x80);
    // The content is (4 + 257) + 5 = 266 = 0x010A bytes, and 4 header bytes bring it to 270.
    EXPECT_EQ("3082010A0282010100" + ToHex(blk2048.m_rsa.m_au1Mod, 256) + "0203010001",
              Encode(BlkPubKey2Der, blk2048, &u4Len)) << "leading zero of the exponent dropped";
    EXPECT_EQ(270u, u4Len);
}

TEST(BlkPubKey2DerTest, Sm2KeysBecomeFixedWidthCoordinateSequences)
{
    const BlkPubKey blk = Sm2Block(0x00, 0x80);
    const std::string strX = ToHex(blk.m_sm2.m_au1X, 32);
    const std::string strY = ToHex(blk.m_sm2.m_au1Y, 32);
    u32 u4Len = 0;
    // X keeps its leading zero and takes 2 + 32 bytes. Y has its top bit set and takes 2 + 33.
    // Together they make 69 = 0x45, and 71 with the header.
    EXPECT_EQ("30450220" + strX + "022100" + strY, Encode(BlkPubKey2Der, blk, &u4Len));
    EXPECT_EQ(71u, u4Len);
    const BlkPubKey blkHigh = Sm2Block(0x81, 0xFF);
    // The comma operator makes Encode run before u4Len is read; as separate arguments the order
    // would not be certain.
    EXPECT_EQ(72u, (Encode(BlkPubKey2Der, blkHigh, &u4Len), u4Len)) << "the 72 bytes callers reserve";
}

TEST(BlkPubKey2CertPubKeyTest, GivesTheCertificatesPublicKeyBits)
{
    const BlkPubKey sm2 = Sm2Block(0x00, 0x01);
    u32 u4Len = 0;
    // The SM2 form is the uncompressed point: 04, then X and Y at full width with no DER around
    // them, 1 + 32 + 32 = 65 bytes. An RSA key uses the same sequence as BlkPubKey2Der.
    EXPECT_EQ("04" + ToHex(sm2.m_sm2.m_au1X, 32) + ToHex(sm2.m_sm2.m_au1Y, 32),
              Encode(BlkPubKey2CertPubKey, sm2, &u4Len));
    EXPECT_EQ(65u, u4Len);

    const BlkPubKey rsa = RsaBlock(128, Hex("010001"), 0xC1);
    EXPECT_EQ(Encode(BlkPubKey2Der, rsa), Encode(BlkPubKey2CertPubKey, rsa, &u4Len));
    EXPECT_EQ(140u, u4Len);
    EXPECT_EQ("30818902818100", Encode(BlkPubKey2CertPubKey, rsa).substr(0, 14));
}

TEST(BlkPubKeyEncodersTest, RefuseLengthsPastTheirFieldsWithLengthZero)
{
    // Each block starts out valid and has one length changed, so a refusal can be traced to that
    // field. A modulus of 256 bytes is accepted above, which makes 257 the first length beyond it.
    BlkPubKey rsaLongMod = RsaBlock(128, Hex("010001"), 0xC1);
    rsaLongMod.m_u4ModLen = 257;
    BlkPubKey rsaLongExp = RsaBlock(128, Hex("010001"), 0xC1);
    rsaLongExp.m_rsa.m_u4ExpLen = 257;
    BlkPubKey rsaNoExp = RsaBlock(128, Hex("010001"), 0xC1);
    rsaNoExp.m_rsa.m_u4ExpLen = 0;
    BlkPubKey rsaHuge = RsaBlock(128, Hex("010001"), 0xC1);
    rsaHuge.m_u4ModLen = 0x80000000u;
    BlkPubKey sm2Long = Sm2Block(0x11, 0x22);
    sm2Long.m_u4ModLen = 257;
    BlkPubKey sm2Narrow = Sm2Block(0x11, 0x22);
    sm2Narrow.m_u4ModLen = 16; // the 32-byte coordinates do not fit
    for (PubKeyEncoder pfn : {BlkPubKey2Der, BlkPubKey2CertPubKey}) {
        for (const BlkPubKey *p : {&rsaLongMod, &rsaLongExp, &rsaNoExp, &rsaHuge, &sm2Long}) {
            u32 u4Len = 1;
            EXPECT_EQ("", Encode(pfn, *p, &u4Len));
            // Encode returns "" both for a reported 0 and for a length that was never set. This
            // line tells them apart, as the second case would give 0xDEAD.
            EXPECT_EQ(0u, u4Len);
        }
    }
    u32 u4Len = 1;
    EXPECT_EQ("", Encode(BlkPubKey2Der, sm2Narrow, &u4Len));
    EXPECT_EQ(0u, u4Len);
    BlkPubKey sm2Wide = Sm2Block(0x11, 0x22);
    sm2Wide.m_u4ModLen = 33; // would read X into Y's field
    EXPECT_EQ("", Encode(BlkPubKey2CertPubKey, sm2Wide, &u4Len));
    EXPECT_EQ(0u, u4Len);
}

TEST(SM2Sign2DerTest, EncodesRAndSAsFixedWidthIntegers)
{
    // r has its top bit set and grows to 33 bytes; s keeps its two leading zeros at 32. The
    // sequence content is 35 + 34 = 69 = 0x45.
    std::vector<u8> r(32, 0x9A), s(32, 0x3B);
    s[0] = 0x00;
    s[1] = 0x00;
    std::vector<u8> out(200, kFill);
    u32 u4Len = 0;
    SM2Sign2Der(r.data(), s.data(), 32, out.data(), &u4Len);
    EXPECT_EQ("3045022100" + ToHex(r) + "0220" + ToHex(s), ToHex(out.data(), u4Len));
    EXPECT_EQ(kFill, out[u4Len]);
}

TEST(SM2Sign2DerTest, RefusesHalvesWiderThan512)
{
    std::vector<u8> r(513, 0x01), s(513, 0x01);
    std::vector<u8> out(2100, kFill);
    u32 u4Len = 7;
    SM2Sign2Der(r.data(), s.data(), 513, out.data(), &u4Len);
    EXPECT_EQ(0u, u4Len);
    EXPECT_EQ(kFill, out[0]);
    SM2Sign2Der(r.data(), s.data(), 512, out.data(), &u4Len);
    // 0x01 needs no added 0x00, so each integer is 1 + 3 + 512 = 516 bytes, and the total is 4 +
    // 1032 = 1036.
    EXPECT_EQ(4u + 2 * (4u + 512u), u4Len) << "two 512-byte integers still fit the work area";
}

} // namespace
