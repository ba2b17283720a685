/*
 * Runs the SymCrypt dispatcher and the DES, AES and SM4 routines against published vectors, and
 * against each other where a property rather than a fixed answer is checked. Calls expected to
 * succeed usually go through Crypt, which checks return code, output length and overrun in one
 * place; refusals and in-place calls use the interface directly with marker values in the outputs.
 * Two return conventions meet here: SymCrypt gives 0 even for a length, mode or direction it
 * refuses, so only untouched outputs reveal the refusal, while DesCrypt, AesCrypt and SM4Crypt
 * give 1 when they did the work and 0 when they refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestHex.h"
#include "toolkit/Aes.h"
#include "toolkit/Des.h"
#include "toolkit/Sm4.h"
#include "toolkit/SymCipher.h"

namespace {

// One vector as hexadecimal text that Hex decodes. An empty pszIv is passed on as a null IV, and
// pszWhy is printed when the row fails.
struct KnownAnswer {
    u32 u4AlgFlag;
    u32 u4Mode;
    const char *pszKey;
    const char *pszIv;
    const char *pszPlain;
    const char *pszCipher;
    const char *pszWhy;
};

// Each row is run in both directions, so plaintext and ciphertext must have the same length and be
// whole blocks: 8 bytes for the DES family, 16 for the others. The CBC rows hold several blocks
// because a chaining mistake shows only from the second block on.
const KnownAnswer kKnownAnswers[] = {
    {SYM_ALG_DES, SYM_MODE_ECB, "133457799BBCDFF1", "", "0123456789ABCDEF", "85E813540F0AB405", "DES worked example"},
    {SYM_ALG_DES, SYM_MODE_ECB, "0123456789ABCDEF", "", "4E6F772069732074 68652074696D6520 666F7220616C6C20",
     "3FA40E8A984D4815 6A271787AB8883F9 893D51EC4B563B53", "FIPS 81 ECB"},
    {SYM_ALG_DES, SYM_MODE_CBC, "0123456789ABCDEF", "1234567890ABCDEF",
     "4E6F772069732074 68652074696D6520 666F7220616C6C20", "E5C7CDDE872BF27C 43E934008C389C0F 683788499A7C05F6",
     "FIPS 81 CBC"},
    {SYM_ALG_TDEA3, SYM_MODE_ECB, "0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123", "",
     "5468652071756663 6B2062726F776E20 666F78206A756D70", "A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900",
     "SP 800-67 three-key example"},
    {SYM_ALG_AES128, SYM_MODE_ECB, "000102030405060708090A0B0C0D0E0F", "", "00112233445566778899AABBCCDDEEFF",
     "69C4E0D86A7B0430D8CDB78070B4C55A", "FIPS 197 C.1"},
    {SYM_ALG_AES192, SYM_MODE_ECB, "000102030405060708090A0B0C0D0E0F1011121314151617", "",
     "00112233445566778899AABBCCDDEEFF", "DDA97CA4864CDFE06EAF70A0EC0D7191", "FIPS 197 C.2"},
    {SYM_ALG_AES256, SYM_MODE_ECB, "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "",
     "00112233445566778899AABBCCDDEEFF", "8EA2B7CA516745BFEAFC49904B496089", "FIPS 197 C.3"},
    {SYM_ALG_AES128, SYM_MODE_ECB, "2B7E151628AED2A6ABF7158809CF4F3C", "",
     "6BC1BEE22E409F96E93D7E117393172A AE2D8A571E03AC9C9EB76FAC45AF8E51",
     "3AD77BB40D7A3660A89ECAF32466EF97 F5D3D58503B9699DE785895A96FDBAAF", "SP 800-38A F.1.1"},
    {SYM_ALG_AES128, SYM_MODE_CBC, "2B7E151628AED2A6ABF7158809CF4F3C", "000102030405060708090A0B0C0D0E0F",
     "6BC1BEE22E409F96E93D7E117393172A AE2D8A571E03AC9C9EB76FAC45AF8E51 30C81C46A35CE411E5FBC1191A0A52EF "
     "F69F2445DF4F9B17AD2B417BE66C3710",
     "7649ABAC8119B246CEE98E9B12E9197D 5086CB9B507219EE95DB113A917678B2 73BED6B8E3C1743B7116E69E22229516 "
     "3FF1CAA1681FAC09120ECA307586E1A7", "SP 800-38A F.2.1"},
    {SYM_ALG_AES192, SYM_MODE_CBC, "8E73B0F7DA0E6452C810F32B809079E562F8EAD2522C6B7B",
     "000102030405060708090A0B0C0D0E0F",
     "6BC1BEE22E409F96E93D7E117393172A AE2D8A571E03AC9C9EB76FAC45AF8E51 30C81C46A35CE411E5FBC1191A0A52EF "
     "F69F2445DF4F9B17AD2B417BE66C3710",
     "4F021DB243BC633D7178183A9FA071E8 B4D9ADA9AD7DEDF4E5E738763F69145A 571B242012FB7AE07FA9BAAC3DF102E0 "
     "08B0E27988598881D920A9E64F5615CD", "SP 800-38A F.2.3"},
    {SYM_ALG_AES256, SYM_MODE_CBC, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4",
     "000102030405060708090A0B0C0D0E0F",
     "6BC1BEE22E409F96E93D7E117393172A AE2D8A571E03AC9C9EB76FAC45AF8E51 30C81C46A35CE411E5FBC1191A0A52EF "
     "F69F2445DF4F9B17AD2B417BE66C3710",
     "F58C4C04D6E5F1BA779EABFB5F7BFBD6 9CFC4E967EDB808D679F777BC6702C7D 39F23369A9D9BACFA530E26304231461 "
     "B2EB05E2C39BE9FCDA6C19078C6A9D1B", "SP 800-38A F.2.5"},
    {SYM_ALG_SM4, SYM_MODE_ECB, "0123456789ABCDEFFEDCBA9876543210", "", "0123456789ABCDEFFEDCBA9876543210",
     "681EDF34D206965E86B3E94F536E4246", "GB/T 32907 example 1"},
};

// Makes one call that must succeed and returns just the bytes it reports. The IV may be null; the
// key must be as long as the algorithm needs, since no key length is passed along.
std::vector<u8> Crypt(u32 u4Flag, const std::vector<u8> &key, const u8 *pu1Iv, u32 u4Mode, u32 u4Dir,
                    const std::vector<u8> &in)
{
    // The extra 16 bytes leave room for a whole surplus block, so a cipher that appended padding
    // would change the marker instead of running off the vector.
    std::vector<u8> out(in.size() + 16, 0xCC);
    u32 u4OutLen = 0;
    // The check cannot be an ASSERT, because gtest allows fatal assertions only in functions
    // returning void.
    EXPECT_EQ(0u, SymCrypt(u4Flag, key.data(), pu1Iv, u4Mode, u4Dir, in.data(), static_cast<u32>(in.size()),
                           out.data(), &u4OutLen));
    // This is the check that catches a refused call, because SymCrypt returns 0 then too. A
    // refused 15-byte input would leave u4OutLen at 0, and 0 is not 15.
    EXPECT_EQ(in.size(), u4OutLen);
    EXPECT_EQ(0xCC, out[in.size()]) << "nothing past the data";
    out.resize(u4OutLen);
    return out;
}

TEST(SymCryptTest, ReproducesPublishedVectorsBothWays)
{
    for (const KnownAnswer &k : kKnownAnswers) {
        const std::vector<u8> key = Hex(k.pszKey), iv = Hex(k.pszIv), plain = Hex(k.pszPlain),
                              cipher = Hex(k.pszCipher);
        // An empty vector's data() may or may not be null, so the null pointer is chosen
        // explicitly.
        const u8 *pu1Iv = iv.empty() ? nullptr : iv.data();
        EXPECT_EQ(ToHex(cipher), ToHex(Crypt(k.u4AlgFlag, key, pu1Iv, k.u4Mode, SYM_ENCRYPT, plain))) << k.pszWhy;
        // Decryption starts from the published ciphertext and not from the result above, so an
        // error made the same way in both directions cannot cancel itself out.
        EXPECT_EQ(ToHex(plain), ToHex(Crypt(k.u4AlgFlag, key, pu1Iv, k.u4Mode, SYM_DECRYPT, cipher))) << k.pszWhy;
    }
}

TEST(SymCryptTest, Sm4MillionFoldEncryption)
{
    u8 au1Block[16];
    const std::vector<u8> key = Hex("0123456789ABCDEFFEDCBA9876543210");
    // The plaintext starts out equal to the key, as in the SM4 row of the table, so the first pass
    // gives 681EDF34... and the later ones build on it.
    std::memcpy(au1Block, key.data(), 16);
    for (int i = 0; i < 1000000; ++i) {
        u32 u4Len = 0;
        // Input and output are the same block, which feeds each result into the next pass. ASSERT
        // stops at the first failure, where EXPECT could report a million of them.
        ASSERT_EQ(1u, SM4Crypt(key.data(), nullptr, au1Block, 16, au1Block, &u4Len, SYM_MODE_ECB, SYM_ENCRYPT));
    }
    EXPECT_EQ("595298C7C6FD271F0402F804C33D3F66", ToHex(au1Block, 16));
}

// Triple DES encrypts with K1, decrypts with K2 and encrypts with the third key. With equal keys
// the first two steps cancel and one plain DES encryption remains, so all three calls must give
// the same text.
TEST(SymCryptTest, TwoKeyTdeaWithEqualHalvesIsSingleDes)
{
    const std::vector<u8> k1 = Hex("0123456789ABCDEF");
    const std::vector<u8> k11 = Hex("0123456789ABCDEF 0123456789ABCDEF");
    const std::vector<u8> k111 = Hex("0123456789ABCDEF 0123456789ABCDEF 0123456789ABCDEF");
    const std::vector<u8> data = Hex("4E6F772069732074 68652074696D6520");
    const std::string strDes = ToHex(Crypt(SYM_ALG_DES, k1, nullptr, SYM_MODE_ECB, SYM_ENCRYPT, data));
    EXPECT_EQ(strDes, ToHex(Crypt(SYM_ALG_TDEA2, k11, nullptr, SYM_MODE_ECB, SYM_ENCRYPT, data)));
    EXPECT_EQ(strDes, ToHex(Crypt(SYM_ALG_TDEA3, k111, nullptr, SYM_MODE_ECB, SYM_ENCRYPT, data)));
}

// A 16-byte key K1 K2 must act like the 24-byte key K1 K2 K1. K1 and K2 differ here, so taking K2
// or anything else as the third key would change the result.
TEST(SymCryptTest, TwoKeyTdeaUsesK1AsThirdKey)
{
    const std::vector<u8> k2 = Hex("0123456789ABCDEF 23456789ABCDEF01");
    const std::vector<u8> k3 = Hex("0123456789ABCDEF 23456789ABCDEF01 0123456789ABCDEF");
    const std::vector<u8> data = Hex("5468652071756663 6B2062726F776E20");
    u32 u4OutLen = 0;
    std::vector<u8> out(16);
    // This entry point takes no mode, direction or IV, so the comparison below also shows that it
    // matches SymCrypt with ECB and encryption. The key holds exactly 16 bytes.
    ASSERT_EQ(0u, SymEncryptEcb(SYM_ALG_TDEA2, k2.data(), data.data(), 16, out.data(), &u4OutLen));
    EXPECT_EQ(16u, u4OutLen);
    EXPECT_EQ(ToHex(Crypt(SYM_ALG_TDEA3, k3, nullptr, SYM_MODE_ECB, SYM_ENCRYPT, data)), ToHex(out));
}

TEST(SymCryptTest, DesParityBitsAreIgnored)
{
    // DES leaves the lowest bit of each key byte out of its key schedule. The second key clears
    // that bit throughout: 01 becomes 00, 23 becomes 22, and so on to EF, which becomes EE.
    const std::vector<u8> key = Hex("0123456789ABCDEF"), flipped = Hex("0022446688AACCEE");
    const std::vector<u8> data = Hex("0011223344556677");
    EXPECT_EQ(ToHex(Crypt(SYM_ALG_DES, key, nullptr, SYM_MODE_ECB, SYM_ENCRYPT, data)),
              ToHex(Crypt(SYM_ALG_DES, flipped, nullptr, SYM_MODE_ECB, SYM_ENCRYPT, data)));
}

TEST(SymCryptTest, UnknownFlagsAreRefusedAndTouchNothing)
{
    const std::vector<u8> key(32, 0x11), data(32, 0x22);
    // The value 3 joins the valid flags 1 and 2, so flags must be matched as whole values and not
    // tested bit by bit. The others are zero, single bits that no algorithm uses, and all bits
    // set.
    for (u32 u4Flag : {0u, 3u, 64u, 256u, 512u, 2048u, 0xFFFFFFFFu}) {
        std::vector<u8> out(32, 0xCC);
        // An arbitrary marker: a refused call must leave the length as it was, not reset it to 0.
        // The 77 below plays the same part for the cipher number.
        u32 u4OutLen = 0x5A5A;
        EXPECT_EQ(SYM_E_UNKNOWN_ALG, SymCrypt(u4Flag, key.data(), nullptr, SYM_MODE_ECB, SYM_ENCRYPT, data.data(), 32,
                                              out.data(), &u4OutLen)) << u4Flag;
        EXPECT_EQ(0x5A5Au, u4OutLen) << u4Flag;
        EXPECT_EQ(std::vector<u8>(32, 0xCC), out) << u4Flag;
        u32 u4Id = 77;
        EXPECT_EQ(SYM_E_UNKNOWN_ALG, SymAlgFlag2CipherId(u4Flag, &u4Id));
        EXPECT_EQ(77u, u4Id);
    }
}

TEST(SymCryptTest, FlagsMapToTheirCipherNumbers)
{
    // The cipher numbers do not follow the size of the flags: 1024 gives 4, while 8 gives 5. Plain
    // numbers are used so that the values themselves are pinned, whatever the constants are
    // called.
    const struct { u32 u4Flag; u32 u4Id; } cases[] = {{1, 1}, {2, 2}, {4, 3}, {1024, 4}, {8, 5}, {16, 6}, {32, 7}};
    for (const auto &c : cases) {
        u32 u4Id = 0;
        EXPECT_EQ(0u, SymAlgFlag2CipherId(c.u4Flag, &u4Id));
        EXPECT_EQ(c.u4Id, u4Id) << c.u4Flag;
    }
}

// The loops below run over this list. A new algorithm has to be added here to be covered, and the
// block size chosen in the next test has to suit it.
const u32 kAllFlags[] = {SYM_ALG_DES, SYM_ALG_TDEA2, SYM_ALG_TDEA3, SYM_ALG_AES128, SYM_ALG_AES192, SYM_ALG_AES256,
                         SYM_ALG_SM4};

TEST(SymCryptTest, RefusedLengthsWriteNothingAndKeepTheOutputLength)
{
    const std::vector<u8> key(32, 0x42), data(48, 0x24);
    for (u32 u4Flag : kAllFlags) {
        const u32 u4Block = (u4Flag == SYM_ALG_DES || u4Flag == SYM_ALG_TDEA2 || u4Flag == SYM_ALG_TDEA3) ? 8 : 16;
        // None of these is a positive multiple of the block size: 0, 7, 9 and 15 for 8-byte
        // blocks, 0, 15, 17 and 31 for 16-byte blocks.
        for (u32 u4Len : {0u, u4Block - 1, u4Block + 1, 2 * u4Block - 1}) {
            for (u32 u4Mode : {SYM_MODE_ECB, SYM_MODE_CBC}) {
                std::vector<u8> out(48, 0xCC);
                u32 u4OutLen = 0x5A5A;
                EXPECT_EQ(0u, SymCrypt(u4Flag, key.data(), nullptr, u4Mode, SYM_ENCRYPT, data.data(), u4Len,
                                       out.data(), &u4OutLen));
                EXPECT_EQ(0x5A5Au, u4OutLen) << u4Flag << " len " << u4Len;
                EXPECT_EQ(std::vector<u8>(48, 0xCC), out) << u4Flag << " len " << u4Len;
            }
        }
        std::vector<u8> out(48, 0xCC);
        u32 u4OutLen = 0x5A5A;
        // Sixteen bytes are whole blocks for both block sizes, so the length cannot be the reason
        // for the refusal; the value 2 for the mode, or for the direction in the next call, is.
        EXPECT_EQ(0u, SymCrypt(u4Flag, key.data(), nullptr, 2, SYM_ENCRYPT, data.data(), 16, out.data(), &u4OutLen));
        EXPECT_EQ(0u, SymCrypt(u4Flag, key.data(), nullptr, SYM_MODE_ECB, 2, data.data(), 16, out.data(), &u4OutLen));
        EXPECT_EQ(0x5A5Au, u4OutLen) << "unknown mode or direction: " << u4Flag;
    }
    u32 u4OutLen = 0x5A5A;
    u8 au1Out[16];
    // Called directly, SM4Crypt reports a refusal by its return value: 0 here means nothing was
    // done, for a null input, a null output and a partial block.
    EXPECT_EQ(0u, SM4Crypt(key.data(), nullptr, nullptr, 16, au1Out, &u4OutLen, SYM_MODE_ECB, SYM_ENCRYPT));
    EXPECT_EQ(0u, SM4Crypt(key.data(), nullptr, data.data(), 16, nullptr, &u4OutLen, SYM_MODE_ECB, SYM_ENCRYPT));
    EXPECT_EQ(0u, SM4Crypt(key.data(), nullptr, data.data(), 15, au1Out, &u4OutLen, SYM_MODE_ECB, SYM_ENCRYPT));
    EXPECT_EQ(0x5A5Au, u4OutLen);
}

TEST(SymCryptTest, CbcIvIsNeverAdvancedAndNullMeansZero)
{
    // The text decodes to 53 bytes, 48 of 0xAA and five more. Only the first 48 are used, which
    // makes six DES blocks or three 16-byte blocks.
    const std::vector<u8> key(32, 0x5C), data = Hex(std::string(96, 'A') + "0123456789");
    for (u32 u4Flag : kAllFlags) {
        const std::vector<u8> in(data.begin(), data.begin() + 48);
        const u8 au1Zero[16] = {0};
        u8 au1Iv[16];
        for (int i = 0; i < 16; ++i) au1Iv[i] = static_cast<u8>(0xA0 + i);
        const u8 au1IvCopy[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                  0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
        const std::string strFirst = ToHex(Crypt(u4Flag, key, au1Iv, SYM_MODE_CBC, SYM_ENCRYPT, in));
        // If the first call had left its last ciphertext block in the IV, this identical call
        // would chain from there and give another result.
        EXPECT_EQ(strFirst, ToHex(Crypt(u4Flag, key, au1Iv, SYM_MODE_CBC, SYM_ENCRYPT, in))) << u4Flag;
        EXPECT_EQ(0, std::memcmp(au1Iv, au1IvCopy, 16)) << "IV written back: " << u4Flag;
        EXPECT_EQ(ToHex(Crypt(u4Flag, key, au1Zero, SYM_MODE_CBC, SYM_ENCRYPT, in)),
                  ToHex(Crypt(u4Flag, key, nullptr, SYM_MODE_CBC, SYM_ENCRYPT, in))) << u4Flag;
        // Without this check the comparison above would also pass if the IV were ignored
        // altogether.
        EXPECT_NE(strFirst, ToHex(Crypt(u4Flag, key, nullptr, SYM_MODE_CBC, SYM_ENCRYPT, in))) << u4Flag;
    }
}

// CBC decryption is the delicate case: each ciphertext block is needed to unmask the next one, but
// in place it is overwritten by its own plaintext, so it has to be kept aside first.
TEST(SymCryptTest, InPlaceEqualsSeparateBuffersForEveryCipherModeAndDirection)
{
    std::vector<u8> key(32), iv(16), data(96);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<u8>(i * 11 + 5);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<u8>(i * 3 + 1);
    // 96 bytes are twelve 8-byte or six 16-byte blocks. The same bytes serve as input for
    // decryption, which works because no padding is examined.
    for (int i = 0; i < 96; ++i) data[i] = static_cast<u8>(i * 7 + 2);
    for (u32 u4Flag : kAllFlags) {
        for (u32 u4Mode : {SYM_MODE_ECB, SYM_MODE_CBC}) {
            for (u32 u4Dir : {SYM_ENCRYPT, SYM_DECRYPT}) {
                const std::vector<u8> apart = Crypt(u4Flag, key, iv.data(), u4Mode, u4Dir, data);
                std::vector<u8> buf = data;
                u32 u4OutLen = 0;
                ASSERT_EQ(0u, SymCrypt(u4Flag, key.data(), iv.data(), u4Mode, u4Dir, buf.data(), 96, buf.data(),
                                       &u4OutLen));
                EXPECT_EQ(96u, u4OutLen);
                EXPECT_EQ(ToHex(apart), ToHex(buf)) << u4Flag << " mode " << u4Mode << " dir " << u4Dir;
            }
        }
    }
}

TEST(SymCryptTest, CipherRoutinesCalledDirectlyAgreeWithTheDispatcher)
{
    // The 24-byte key fits both three-key TDEA and AES-192.
    const std::vector<u8> key = Hex("000102030405060708090A0B0C0D0E0F1011121314151617"), data(32, 0x3D);
    const std::vector<u8> iv(16, 0x01);
    u8 au1Out[32];
    u32 u4Len = 0;
    // The routines take a cipher number (SYM_CIPHER_...), whereas the dispatcher takes a flag
    // (SYM_ALG_...). The two differ, as 3 and 4 do for three-key TDEA, so they must not be
    // swapped.
    ASSERT_EQ(1u, DesCrypt(key.data(), SYM_CIPHER_TDEA3, iv.data(), data.data(), 32, au1Out, &u4Len, SYM_MODE_CBC,
                           SYM_ENCRYPT));
    EXPECT_EQ(ToHex(Crypt(SYM_ALG_TDEA3, key, iv.data(), SYM_MODE_CBC, SYM_ENCRYPT, data)), ToHex(au1Out, 32));
    ASSERT_EQ(1u, AesCrypt(key.data(), SYM_CIPHER_AES192, iv.data(), data.data(), 32, au1Out, &u4Len, SYM_MODE_CBC,
                           SYM_DECRYPT));
    EXPECT_EQ(ToHex(Crypt(SYM_ALG_AES192, key, iv.data(), SYM_MODE_CBC, SYM_DECRYPT, data)), ToHex(au1Out, 32));
    // Each routine refuses a cipher number that belongs to another family.
    EXPECT_EQ(0u, DesCrypt(key.data(), SYM_CIPHER_SM4, nullptr, data.data(), 32, au1Out, &u4Len, 0, 0));
    EXPECT_EQ(0u, AesCrypt(key.data(), SYM_CIPHER_DES, nullptr, data.data(), 32, au1Out, &u4Len, 0, 0));
}

} // namespace
