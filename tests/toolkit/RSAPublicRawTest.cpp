/*
 * Checks RSAPublicRaw, which raises a big-endian number to a public exponent modulo a big-endian
 * modulus and writes a result as long as the modulus. Expected values come from small worked
 * examples, a published encryption vector and PowModOracle, which does the same sum with libgcrypt
 * directly. The fixture initialises the toolkit and the oracle before the tests run. Calls are
 * made with separate buffers, in place and with partly overlapping areas, and from several threads
 * at once. Refused calls are checked for what they leave in the output as well as for their result
 * code.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "GcryptOracle.h"
#include "TestHex.h"
#include "tarn/ResultCodes.h"
#include "toolkit/BigNum.h"

namespace {

// The set-up is static, so it runs once before the first test of the suite and its effect is
// shared by all of them.
class RSAPublicRawTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        BigNumInit();
        BigNumInit(); // a second call changes nothing
        GcryptOracleInit();
    }
};

// Computes x to the power u4E modulo n, reading both byte strings as unsigned big-endian numbers.
// The result is padded to n.size() bytes, the form RSAPublicRaw writes, so the two can be compared
// byte for byte.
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
    // The print call writes the number at the front without leading zeros. For a two-byte modulus
    // and a result of 8, out is 08 00 with uLen 1; one zero goes in front, giving 00 08 00, and
    // the resize cuts it to 00 08.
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
    // The first case can be followed by hand: 88^2 mod 187 is 77, 88^4 is 132, and 132 * 77 * 88
    // mod 187 is 11, or 0B. The modulus text also sets the length of the call, so 00BB is a
    // two-byte call with a two-byte answer.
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
        // The extra byte is a guard: it must still be 0xCC after the call, or the output ran past
        // the modulus length.
        std::vector<u8> y(n.size() + 1, 0xCC);
        EXPECT_EQ(0u, RSAPublicRaw(static_cast<u16>(n.size()), n.data(), e.data(), static_cast<u32>(e.size()),
                                   x.data(), y.data())) << c.pszWhy;
        EXPECT_EQ(c.pszY, ToHex(y.data(), n.size())) << c.pszWhy;
        EXPECT_EQ(0xCC, y[n.size()]) << c.pszWhy;
    }
}

// RSA Laboratories' test vectors for PKCS #1 v1.5 encryption
// (pkcs1v15crypt-vectors.txt), example 1.1: a 1024-bit key with e = 65537. The
// block 00 02 || seed || 00 || message raised to e gives the published
// encryption; it is the session-key wrap the driver makes, in place.
const char kVectorModulus[] =
    "a8b3b284af8eb50b387034a860f146c4919f318763cd6c5598c8ae4811a1e0ab"
    "c4c7e0b082d693a5e7fced675cf4668512772c0cbc64a742c6c630f533c8cc72"
    "f62ae833c40bf25842e984bb78bdbf97c0107d55bdb662f5c4e0fab9845cb514"
    "8ef7392dd3aaff93ae1e6b667bb3d4247616d4f5ba10d4cfd226de88d39f16fb";
const char kVectorSeed[] =
    "017341ae3875d5f87101f8cc4fa9b9bc156bb04628fccdb2f4f11e905bd3a155"
    "d376f593bd7304210874eba08a5e22bcccb4c9d3882a93a54db022f503d16338"
    "b6b7ce16dc7f4bbf9a96b59772d6606e9747c7649bf9e083db981884a954ab3c"
    "6f";
const char kVectorMessage[] = "6628194e12073db03ba94cda9ef9532397d50dba79b987004afefe34";
const char kVectorEncryption[] =
    "50b4c14136bd198c2f3c3ed243fce036e168d56517984a263cd66492b80804f1"
    "69d210f2b9bdfb48b12f9ea05009c77da257cc600ccefe3a6283789d8ea0e607"
    "ac58e2690ec4ebc10146e8cbaa5ed4d5cce6fe7b0ff9efc1eabb564dbf498285"
    "f449ee61dd7b42ee5b5892cb90601f30cda07bf26489310bcd23b528ceab3c31";

// The vector constants are in lower case while ToHex gives upper case. The cast to unsigned char
// matters because toupper is undefined for negative values other than EOF.
std::string Upper(std::string str)
{
    for (char &ch : str) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return str;
}

TEST_F(RSAPublicRawTest, ReproducesThePublishedPkcs1EncryptionVector)
{
    const std::vector<u8> n = Hex(kVectorModulus);
    // The parts add up to the modulus length: 2 header bytes, 97 of seed, 1 zero separator and 28
    // of message make 128.
    std::vector<u8> block = Hex(std::string("0002") + kVectorSeed + "00" + kVectorMessage);
    ASSERT_EQ(128u, n.size());
    ASSERT_EQ(128u, block.size());
    const u8 au1E[4] = {0x00, 0x01, 0x00, 0x01};
    std::vector<u8> apart(128);
    ASSERT_EQ(0u, RSAPublicRaw(128, n.data(), au1E, 4, block.data(), apart.data()));
    EXPECT_EQ(Upper(kVectorEncryption), ToHex(apart));
    // The in-place call has to come last, since it overwrites the block that the call before it
    // reads.
    ASSERT_EQ(0u, RSAPublicRaw(128, n.data(), au1E, 4, block.data(), block.data()));
    EXPECT_EQ(Upper(kVectorEncryption), ToHex(block)) << "in place, as the session-key wrap calls it";
}

TEST_F(RSAPublicRawTest, ARefusedWrapInPlaceLeavesNoPaddedSecret)
{
    // A zero modulus is the one refusal of a valid length: an in-place call
    // must not hand the padded session key back as if it were the ciphertext.
    const std::vector<u8> zero(128, 0x00);
    const u8 au1E[4] = {0x00, 0x01, 0x00, 0x01};
    std::vector<u8> block = Hex(std::string("0002") + kVectorSeed + "00" + kVectorMessage);
    EXPECT_EQ(TARN_E_INVALID_ARG, RSAPublicRaw(128, zero.data(), au1E, 4, block.data(), block.data()));
    EXPECT_EQ(std::vector<u8>(128, 0x00), block) << "the area is cleared";

    // The input one byte after the output: the areas share 127 bytes.
    const std::vector<u8> secret = Hex(std::string("0002") + kVectorSeed + "00" + kVectorMessage);
    // Output is area[0] to area[127] and input is area[1] to area[128]. Equal start pointers are
    // therefore not the only overlap that must be caught. The comparison below covers the 128
    // output bytes and not area[128], which belongs to the input alone.
    std::vector<u8> area(129, 0xCC);
    std::copy(secret.begin(), secret.end(), area.begin() + 1);
    EXPECT_EQ(TARN_E_INVALID_ARG, RSAPublicRaw(128, zero.data(), au1E, 4, area.data() + 1, area.data()));
    EXPECT_EQ(std::vector<u8>(128, 0x00), std::vector<u8>(area.begin(), area.begin() + 128))
        << "an output overlapping the input is cleared too";
}

TEST_F(RSAPublicRawTest, AgreesWithGcryptPowmInPlaceAndApart)
{
    // The fixed seed makes each run use the same numbers, so a failing round can be repeated.
    std::mt19937 rng(1234);
    for (int iRound = 0; iRound < 60; ++iRound) {
        // Rounds cycle through 128 bytes, 256 bytes and a random length from 1 to 512, the largest
        // length accepted.
        const u32 u4Len = iRound % 3 == 0 ? 128 : (iRound % 3 == 1 ? 256 : 1 + rng() % 512);
        std::vector<u8> n(u4Len), x(u4Len);
        for (u8 &b : n) b = static_cast<u8>(rng());
        for (u8 &b : x) b = static_cast<u8>(rng());
        // The top bit gives the modulus its full bit length. The input is not reduced first, so it
        // may be larger than the modulus.
        n[0] |= 0x80;
        // The modulus is made odd first, and every fifth round then clears the bit again, so both
        // kinds are compared with the oracle.
        n[u4Len - 1] |= 0x01;
        if (iRound % 5 == 0) n[u4Len - 1] &= 0xFE; // even moduli too
        if (n == std::vector<u8>(u4Len, 0)) n[0] = 1;
        // Odd rounds use the common exponent 65537, even rounds an arbitrary 32-bit one.
        const u32 u4E = iRound % 2 ? 65537u : static_cast<u32>(rng());
        // The exponent goes in with its highest byte first: 65537 becomes 00 01 00 01.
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
    ASSERT_EQ(0u, RSAPublicRaw(128, n.data(), e4.data(), 4, x.data(), y4.data()));
    ASSERT_EQ(0u, RSAPublicRaw(128, n.data(), e3.data(), 3, x.data(), y3.data()));
    EXPECT_EQ(ToHex(y4), ToHex(y3));
    // Comparing with the oracle as well rules out that both exponent forms give the same wrong
    // answer.
    EXPECT_EQ(ToHex(PowModOracle(x, 65537, n)), ToHex(y4));
}

// With separate buffers a refusal must leave the output untouched, unlike the overlapping calls
// above, where it must be cleared. A change to the refusal path has to keep both behaviours.
TEST_F(RSAPublicRawTest, RefusesLengthsPastTheContextAndAZeroModulus)
{
    // The buffers hold 600 bytes, so even the longest refused length lies within them and the
    // length itself is the reason for the refusal.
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
    // 512 bytes must still work while 513 is refused above; together they fix the limit exactly.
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
        // Each thread has its own odd modulus and input: thread 0 uses bytes of 0x81 ending in
        // 0x01, thread 5 bytes of 0x8B ending in 0x0B. State mixed between callers would then show
        // up as a wrong result.
        mods[t].assign(128, static_cast<u8>(0x81 + 2 * t));
        mods[t][127] = static_cast<u8>(0x01 + 2 * t);
        inputs[t].assign(128, static_cast<u8>(0x10 + t));
        // The expected values are ready before any thread starts, so the oracle doesn't run
        // alongside the calls under test.
        expected[t] = PowModOracle(inputs[t], 65537, mods[t]);
    }
    const u8 au1E[] = {0x01, 0x00, 0x01};
    // The threads only read the shared vectors and write to their own y; this counter is the one
    // thing they all modify, hence the atomic.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const DWORD dwStart = GetTickCount();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                std::vector<u8> y(128);
                if (RSAPublicRaw(128, mods[t].data(), au1E, 3, inputs[t].data(), y.data()) != 0 || y != expected[t]) {
                    ++failures;
                }
                // Unsigned subtraction stays right when the tick count wraps. A thread that gives
                // up here isn't missed: the elapsed time checked after the joins is then over the
                // limit too.
                if (GetTickCount() - dwStart > 60000) return; // bound the test's own time
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_LT(GetTickCount() - dwStart, 60000u) << "serialised calls took far too long";
}

} // namespace
