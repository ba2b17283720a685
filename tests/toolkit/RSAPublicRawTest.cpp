#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "GcryptOracle.h"
#include "TestHex.h"
#include "tarn/ResultCodes.h"
#include "toolkit/BigNum.h"

namespace {

class RSAPublicRawTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        BigNumInit();
        BigNumInit(); // a second call changes nothing
        GcryptOracleInit();
    }
};

std::vector<u8> PowModOracle(const std::vector<u8> &x, u32 u4E, const std::vector<u8> &n)
{
    gcry_mpi_t mx = nullptr, mn = nullptr;
    gcry_mpi_scan(&mx, GCRYMPI_FMT_USG, x.data(), x.size(), nullptr);
    gcry_mpi_scan(&mn, GCRYMPI_FMT_USG, n.data(), n.size(), nullptr);
    gcry_mpi_t me = gcry_mpi_set_ui(nullptr, u4E);
    gcry_mpi_t my = gcry_mpi_new(0);
    gcry_mpi_powm(my, mx, me, mn);
    std::vector<u8> out(n.size());
    size_t uLen = 0;
    gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), out.size(), &uLen, my);
    out.insert(out.begin(), n.size() - uLen, 0);
    out.resize(n.size());
    gcry_mpi_release(mx);
    gcry_mpi_release(mn);
    gcry_mpi_release(me);
    gcry_mpi_release(my);
    return out;
}

TEST_F(RSAPublicRawTest, SmallWorkedExamples)
{
    const struct { const char *pszN; const char *pszE; const char *pszX; const char *pszY; const char *pszWhy; } cases[] = {
        {"BB", "00000007", "58", "0B", "88^7 mod 187 = 11"},
        {"00BB", "07", "0058", "000B", "leading zero bytes kept on output"},
        {"0100", "00000003", "0002", "0008", "result shorter than the modulus"},
        {"BB", "0000000000000007", "58", "0B", "more than four exponent bytes: the last four count"},
        {"BB", "FF00000007", "58", "0B", "a fifth byte in front is ignored"},
        {"BB", "", "58", "01", "no exponent bytes: e = 0"},
        {"BB", "00000007", "00", "00", "zero input"},
    };
    for (const auto &c : cases) {
        const std::vector<u8> n = Hex(c.pszN), e = Hex(c.pszE), x = Hex(c.pszX);
        std::vector<u8> y(n.size() + 1, 0xCC);
        EXPECT_EQ(0u, RSAPublicRaw(static_cast<u16>(n.size()), n.data(), e.data(), static_cast<u32>(e.size()),
                                   x.data(), y.data())) << c.pszWhy;
        EXPECT_EQ(c.pszY, ToHex(y.data(), n.size())) << c.pszWhy;
        EXPECT_EQ(0xCC, y[n.size()]) << c.pszWhy;
    }
}

TEST_F(RSAPublicRawTest, AgreesWithGcryptPowmInPlaceAndApart)
{
    std::mt19937 rng(1234);
    for (int iRound = 0; iRound < 60; ++iRound) {
        const u32 u4Len = iRound % 3 == 0 ? 128 : (iRound % 3 == 1 ? 256 : 1 + rng() % 512);
        std::vector<u8> n(u4Len), x(u4Len);
        for (u8 &b : n) b = static_cast<u8>(rng());
        for (u8 &b : x) b = static_cast<u8>(rng());
        n[0] |= 0x80;
        n[u4Len - 1] |= 0x01;
        if (iRound % 5 == 0) n[u4Len - 1] &= 0xFE; // even moduli too
        if (n == std::vector<u8>(u4Len, 0)) n[0] = 1;
        const u32 u4E = iRound % 2 ? 65537u : static_cast<u32>(rng());
        const u8 au1E[4] = {static_cast<u8>(u4E >> 24), static_cast<u8>(u4E >> 16), static_cast<u8>(u4E >> 8),
                            static_cast<u8>(u4E)};
        const std::vector<u8> expected = PowModOracle(x, u4E, n);
        std::vector<u8> apart(u4Len);
        ASSERT_EQ(0u, RSAPublicRaw(static_cast<u16>(u4Len), n.data(), au1E, 4, x.data(), apart.data()));
        EXPECT_EQ(ToHex(expected), ToHex(apart)) << "len " << u4Len << " round " << iRound;
        std::vector<u8> inPlace = x;
        ASSERT_EQ(0u, RSAPublicRaw(static_cast<u16>(u4Len), n.data(), au1E, 4, inPlace.data(), inPlace.data()));
        EXPECT_EQ(ToHex(expected), ToHex(inPlace)) << "in place, len " << u4Len;
    }
}

TEST_F(RSAPublicRawTest, ExponentWithOrWithoutLeadingZeroGivesTheSameResult)
{
    std::vector<u8> n(128, 0xA7), x(128, 0x31);
    n[127] = 0x0B;
    const std::vector<u8> e4 = Hex("00010001"), e3 = Hex("010001");
    std::vector<u8> y4(128), y3(128);
    RSAPublicRaw(128, n.data(), e4.data(), 4, x.data(), y4.data());
    RSAPublicRaw(128, n.data(), e3.data(), 3, x.data(), y3.data());
    EXPECT_EQ(ToHex(y4), ToHex(y3));
    EXPECT_EQ(ToHex(PowModOracle(x, 65537, n)), ToHex(y4));
}

TEST_F(RSAPublicRawTest, RefusesLengthsPastTheContextAndAZeroModulus)
{
    std::vector<u8> n(600, 0xC3), x(600, 0x11), e = Hex("010001");
    const struct { u16 u2Len; bool bZeroMod; const char *pszWhy; } cases[] = {
        {0, false, "length 0"}, {513, false, "over 512 bytes"}, {600, false, "far over"}, {128, true, "zero modulus"},
    };
    for (const auto &c : cases) {
        std::vector<u8> mod = n;
        if (c.bZeroMod) std::fill(mod.begin(), mod.end(), 0);
        std::vector<u8> y(600, 0xCC);
        EXPECT_EQ(TARN_E_INVALID_ARG, RSAPublicRaw(c.u2Len, mod.data(), e.data(), 3, x.data(), y.data())) << c.pszWhy;
        EXPECT_EQ(std::vector<u8>(600, 0xCC), y) << c.pszWhy;
    }
    std::vector<u8> y(512);
    EXPECT_EQ(0u, RSAPublicRaw(512, n.data(), e.data(), 3, x.data(), y.data())) << "512 bytes is the capacity";
    EXPECT_EQ(ToHex(PowModOracle(std::vector<u8>(x.begin(), x.begin() + 512), 65537,
                                 std::vector<u8>(n.begin(), n.begin() + 512))), ToHex(y));
}

TEST_F(RSAPublicRawTest, ConcurrentCallersEachGetTheirOwnResult)
{
    constexpr int kThreads = 6;
    constexpr int kCalls = 40;
    std::vector<std::vector<u8>> mods(kThreads), inputs(kThreads), expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        mods[t].assign(128, static_cast<u8>(0x81 + 2 * t));
        mods[t][127] = static_cast<u8>(0x01 + 2 * t);
        inputs[t].assign(128, static_cast<u8>(0x10 + t));
        expected[t] = PowModOracle(inputs[t], 65537, mods[t]);
    }
    const u8 au1E[] = {0x01, 0x00, 0x01};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const DWORD dwStart = GetTickCount();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                std::vector<u8> y(128);
                RSAPublicRaw(128, mods[t].data(), au1E, 3, inputs[t].data(), y.data());
                if (y != expected[t]) ++failures;
                if (GetTickCount() - dwStart > 60000) return; // bound the test's own time
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_LT(GetTickCount() - dwStart, 60000u) << "serialised calls took far too long";
}

} // namespace
