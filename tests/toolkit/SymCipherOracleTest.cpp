/*
 * Checks SymCrypt against libgcrypt, byte for byte, for each cipher flag in a table. Every round
 * draws a key, an IV, whole blocks of data, a mode and a direction, lets GcryptCrypt compute the
 * expected bytes first, then gives the same input to SymCrypt. About half the rounds run in place,
 * and a guard byte behind the output shows a write past its end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "GcryptOracle.h"
#include "TestHex.h"
#include "toolkit/SymCipher.h"

namespace {

const u32 kAllFlags[] = {SYM_ALG_DES, SYM_ALG_TDEA2, SYM_ALG_TDEA3, SYM_ALG_AES128, SYM_ALG_AES192, SYM_ALG_AES256,
                         SYM_ALG_SM4};

class SymCipherOracleTest : public ::testing::TestWithParam<u32> {
protected:
    void SetUp() override { GcryptOracleInit(); }
};

TEST_P(SymCipherOracleTest, SameBytesAsLibgcryptOverRandomKeysIvsLengthsAndInPlace)
{
    const u32 u4Flag = GetParam();
    const u32 u4Block = FlagBlockLen(u4Flag);
    // A fixed seed for each flag makes every run draw the same inputs, so the round number in a
    // failure message is enough to find the case again.
    std::mt19937 rng(0x7A11 + u4Flag);
    auto fill = [&rng](std::vector<u8> &v) { for (u8 &b : v) b = static_cast<u8>(rng()); };
    for (int iRound = 0; iRound < 300; ++iRound) {
        // 32 key bytes and 16 IV bytes suit the longest key and block; the oracle reads only the
        // first part for smaller ciphers. The data is 1 to 40 blocks, so 8 to 320 bytes for DES.
        std::vector<u8> key(32), iv(16), data(u4Block * (1 + rng() % 40));
        fill(key);
        fill(iv);
        fill(data);
        const u32 u4Len = static_cast<u32>(data.size());
        const u32 u4Mode = rng() % 2;
        const u32 u4Dir = rng() % 2;
        // About one round in eight passes no IV. The oracle then uses zeros in CBC mode, so
        // SymCrypt has to give the same result as with a zero IV.
        const bool bNullIv = rng() % 8 == 0;
        const u8 *pu1Iv = bNullIv ? nullptr : iv.data();

        std::vector<u8> expected(u4Len);
        ASSERT_EQ(0u, GcryptCrypt(u4Flag, key.data(), pu1Iv, u4Mode, u4Dir, data.data(), u4Len, expected.data()));

        std::vector<u8> out(u4Len + 1, 0xCC);
        u32 u4OutLen = 0;
        if (rng() % 2) {
            std::copy(data.begin(), data.end(), out.begin()); // the guard byte past it stays 0xCC
            ASSERT_EQ(0u, SymCrypt(u4Flag, key.data(), pu1Iv, u4Mode, u4Dir, out.data(), u4Len, out.data(), &u4OutLen));
        } else {
            ASSERT_EQ(0u, SymCrypt(u4Flag, key.data(), pu1Iv, u4Mode, u4Dir, data.data(), u4Len, out.data(), &u4OutLen));
        }
        ASSERT_EQ(u4Len, u4OutLen);
        ASSERT_EQ(ToHex(expected), ToHex(out.data(), u4Len))
            << "flag " << u4Flag << " mode " << u4Mode << " dir " << u4Dir << " len " << u4Len << " round " << iRound;
        ASSERT_EQ(0xCC, out[u4Len]);
    }
}

INSTANTIATE_TEST_SUITE_P(AllCiphers, SymCipherOracleTest, ::testing::ValuesIn(kAllFlags),
                         [](const ::testing::TestParamInfo<u32> &info) {
                             switch (info.param) {
                             case SYM_ALG_DES: return std::string("Des");
                             case SYM_ALG_TDEA2: return std::string("Tdea2");
                             case SYM_ALG_TDEA3: return std::string("Tdea3");
                             case SYM_ALG_AES128: return std::string("Aes128");
                             case SYM_ALG_AES192: return std::string("Aes192");
                             case SYM_ALG_AES256: return std::string("Aes256");
                             // Only SM4 may end up here: a flag added to the table without its own
                             // case would get this name too, and GoogleTest refuses duplicate
                             // names.
                             default: return std::string("Sm4");
                             }
                         });

} // namespace
