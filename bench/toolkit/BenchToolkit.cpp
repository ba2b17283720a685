// Throughput of the toolkit's block ciphers and raw RSA against libgcrypt,
// measured in the same run. Each call includes key set-up, as the driver
// makes it: for libgcrypt that is open + setkey (+ setiv) + encrypt + close.
#include <windows.h>

#include <gcrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "toolkit/BigNum.h"
#include "toolkit/SymCipher.h"

namespace {

// One row pairs the toolkit's algorithm flag with libgcrypt's number for the same cipher. u4KeyLen
// is the key length the toolkit uses, which GcryCall widens for two-key TDEA; u4Block is also the
// length of the IV passed to libgcrypt.
struct CipherInfo {
    u32 u4Flag;
    const char *pszName;
    int iGcryAlgo;
    u32 u4KeyLen;
    u32 u4Block;
};

// A new row must fit the buffers of BenchCiphers: at most 32 key bytes and a block of at most 16.
const CipherInfo kCiphers[] = {
    {SYM_ALG_DES, "DES", GCRY_CIPHER_DES, 8, 8},
    {SYM_ALG_TDEA2, "TDEA-2key", GCRY_CIPHER_3DES, 16, 8},
    {SYM_ALG_TDEA3, "TDEA-3key", GCRY_CIPHER_3DES, 24, 8},
    {SYM_ALG_SM4, "SM4", GCRY_CIPHER_SM4, 16, 16},
    {SYM_ALG_AES128, "AES-128", GCRY_CIPHER_AES128, 16, 16},
    {SYM_ALG_AES192, "AES-192", GCRY_CIPHER_AES192, 24, 16},
    {SYM_ALG_AES256, "AES-256", GCRY_CIPHER_AES256, 32, 16},
};

// Gives seconds as a double, unlike bench::Now, which gives raw ticks. The frequency is read once
// and kept.
double Now()
{
    static LARGE_INTEGER s_freq = [] { LARGE_INTEGER f; QueryPerformanceFrequency(&f); return f; }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(s_freq.QuadPart);
}

// Best of three runs of at least dMinSeconds each: seconds per call.
template <typename F>
double SecondsPerCall(F fn, double dMinSeconds)
{
    // Far above any real time per call, so the first run replaces it.
    double dBest = 1e30;
    for (int iRun = 0; iRun < 3; ++iRun) {
        u32 u4Calls = 0;
        const double dStart = Now();
        double dElapsed = 0;
        // A run lasts until both the minimum time and three calls are reached: a call of 0.2 s
        // with a minimum of 0.15 s is made three times and takes 0.6 s. The clock is read after
        // every call, so that small cost is part of both sides' figures.
        do {
            fn();
            ++u4Calls;
            dElapsed = Now() - dStart;
        } while (dElapsed < dMinSeconds || u4Calls < 3);
        // The lowest mean is kept because other work on the machine can only make a run slower.
        if (dElapsed / u4Calls < dBest) dBest = dElapsed / u4Calls;
    }
    return dBest;
}

// Makes one complete encryption on a handle of its own, so that nothing prepared is carried from
// one timed call to the next. No padding is added, so u4Len has to be a multiple of the cipher's
// block.
void GcryCall(const CipherInfo &c, u32 u4Mode, const u8 *pu1Key, const u8 *pu1Iv, const u8 *pu1In, u32 u4Len,
              u8 *pu1Out)
{
    u8 au1Key[24];
    const u8 *pu1UseKey = pu1Key;
    u32 u4KeyLen = c.u4KeyLen;
    if (c.u4Flag == SYM_ALG_TDEA2) { // two-key TDEA is three-key with K3 = K1
        // GCRY_CIPHER_3DES takes 24 key bytes: bytes 0 to 15 are copied as they are, and 0 to 7
        // appear again at 16 to 23.
        for (u32 i = 0; i < 16; ++i) au1Key[i] = pu1Key[i];
        for (u32 i = 0; i < 8; ++i) au1Key[16 + i] = pu1Key[i];
        pu1UseKey = au1Key;
        u4KeyLen = 24;
    }
    gcry_cipher_hd_t hd;
    gcry_cipher_open(&hd, c.iGcryAlgo, u4Mode == SYM_MODE_CBC ? GCRY_CIPHER_MODE_CBC : GCRY_CIPHER_MODE_ECB, 0);
    gcry_cipher_setkey(hd, pu1UseKey, u4KeyLen);
    if (u4Mode == SYM_MODE_CBC) gcry_cipher_setiv(hd, pu1Iv, c.u4Block);
    gcry_cipher_encrypt(hd, pu1Out, u4Len, pu1In, u4Len);
    gcry_cipher_close(hd);
}

// Encrypts one fixed input with both libraries for each chosen cipher, mode and size, and compares
// speed and output. pszOnly is a case-sensitive part of the name: "AES" picks three rows, and null
// picks all. A text that matches no name prints just the table head.
void BenchCiphers(const char *pszOnly, bench::Targets &targets)
{
    // At 64 bytes the key set-up weighs most, at 1 MiB the bulk speed. All three are multiples of
    // 16, the largest block in the table.
    const u32 au4Sizes[] = {64, 2048, 1024 * 1024};
    std::vector<u8> in(1024 * 1024), outOurs(1024 * 1024), outTheirs(1024 * 1024);
    // Fixed patterns keep the input, key and IV the same from run to run. The cast keeps the low
    // byte: index 2 gives 269, stored as 13.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<u8>(i * 131 + 7);
    u8 au1Key[32], au1Iv[16];
    for (u32 i = 0; i < 32; ++i) au1Key[i] = static_cast<u8>(0x3C + 17 * i);
    for (u32 i = 0; i < 16; ++i) au1Iv[i] = static_cast<u8>(0xA5 ^ i);

    std::printf("%-10s %-4s %9s %12s %12s %8s  %s\n", "cipher", "mode", "bytes", "ours MB/s", "gcrypt MB/s", "ratio",
                "same bytes");
    for (const CipherInfo &c : kCiphers) {
        if (pszOnly != nullptr && std::strstr(c.pszName, pszOnly) == nullptr) continue;
        for (u32 u4Mode : {SYM_MODE_ECB, SYM_MODE_CBC}) {
            for (u32 u4Size : au4Sizes) {
                // A call on 1 MiB takes much longer, so its runs get twice the time to average
                // over more calls.
                const double dMin = u4Size >= 1024 * 1024 ? 0.3 : 0.15;
                const double dOurs = SecondsPerCall([&] {
                    u32 u4OutLen = 0;
                    SymCrypt(c.u4Flag, au1Key, au1Iv, u4Mode, SYM_ENCRYPT, in.data(), u4Size, outOurs.data(),
                             &u4OutLen);
                }, dMin);
                const double dTheirs = SecondsPerCall([&] {
                    GcryCall(c, u4Mode, au1Key, au1Iv, in.data(), u4Size, outTheirs.data());
                }, dMin);
                // Only the first u4Size bytes belong to this round; the bytes after them are still
                // zero or come from a larger size.
                const bool bSame = std::equal(outOurs.begin(), outOurs.begin() + u4Size, outTheirs.begin());
                // MB means 1,000,000 bytes here: 2048 bytes in 10 us are 204.8 MB/s.
                const double dMbOurs = u4Size / dOurs / 1e6, dMbTheirs = u4Size / dTheirs / 1e6;
                std::printf("%-10s %-4s %9u %12.2f %12.2f %8.2f  %s\n", c.pszName,
                            u4Mode == SYM_MODE_CBC ? "CBC" : "ECB", u4Size, dMbOurs, dMbTheirs, dMbOurs / dMbTheirs,
                            bSame ? "yes" : "NO");
                std::fflush(stdout);
                // The ciphers have no speed target. Only a difference in the output reaches Check,
                // as a miss, so equal output adds nothing to the count of met targets.
                if (!bSame) {
                    targets.Check(std::string("toolkit.") + c.pszName + (u4Mode == SYM_MODE_CBC ? ".CBC" : ".ECB"),
                                  "the same bytes as libgcrypt", false);
                }
            }
        }
    }
}

// Times RSAPublicRaw against the same exponentiation done directly with libgcrypt, once bare and
// once inside a mutex. The modulus is a byte pattern, not a product of two known primes; a
// public-key operation can be timed without its factors.
void BenchRsa(bench::Targets &targets)
{
    u8 au1Mod[128], au1In[128], au1Out[128], au1Ref[128];
    for (u32 i = 0; i < 128; ++i) {
        au1Mod[i] = static_cast<u8>(0x9D + 37 * i);
        au1In[i] = static_cast<u8>(0x21 + 11 * i);
    }
    // Byte 0 is the most significant. Its top bit makes the modulus a full 1024 bits long, and the
    // lowest bit of byte 127 makes it odd: the pattern alone gives 0xF8 there, an even number.
    au1Mod[0] |= 0x80;
    au1Mod[127] |= 0x01;
    // A zero top byte keeps the input below the modulus, whose top byte is at least 0x80.
    au1In[0] = 0x00;
    // This is 65537 with the most significant byte first, the same exponent that the direct call
    // uses.
    const u8 au1E[4] = {0x00, 0x01, 0x00, 0x01};
    const double dOurs = SecondsPerCall([&] { (void)RSAPublicRaw(128, au1Mod, au1E, 4, au1In, au1Out); }, 0.3);
    // Scanning the bytes and printing the result are timed too, because RSAPublicRaw also goes
    // from bytes to bytes. All four numbers are released in each call, or the many repeats would
    // pile up memory.
    auto direct = [&] {
        gcry_mpi_t n = nullptr, x = nullptr;
        gcry_mpi_t e = gcry_mpi_set_ui(nullptr, 65537);
        gcry_mpi_t y = gcry_mpi_new(1024);
        gcry_mpi_scan(&x, GCRYMPI_FMT_USG, au1In, 128, nullptr);
        gcry_mpi_scan(&n, GCRYMPI_FMT_USG, au1Mod, 128, nullptr);
        gcry_mpi_powm(y, x, e, n);
        size_t uLen = 0;
        gcry_mpi_print(GCRYMPI_FMT_USG, au1Ref, sizeof(au1Ref), &uLen, y);
        gcry_mpi_release(n);
        gcry_mpi_release(x);
        gcry_mpi_release(e);
        gcry_mpi_release(y);
    };
    const double dDirect = SecondsPerCall(direct, 0.3);
    // The same direct call inside an uncontended wait and release of an unnamed
    // kernel mutex: what BigNumMutex would cost as one on this platform.
    HANDLE hMutex = CreateMutexW(nullptr, FALSE, nullptr);
    const double dLocked = SecondsPerCall([&] {
        WaitForSingleObject(hMutex, INFINITE);
        direct();
        ReleaseMutex(hMutex);
    }, 0.3);
    CloseHandle(hMutex);
    std::printf("\nRSAPublicRaw, 1024-bit modulus, e = 65537\n");
    std::printf("  RSAPublicRaw                   %9.2f us/call\n", dOurs * 1e6);
    std::printf("  gcry_mpi_powm (scan+print)     %9.2f us/call\n", dDirect * 1e6);
    std::printf("  the same inside a mutex        %9.2f us/call\n", dLocked * 1e6);
    std::printf("  ratio ours/direct              %9.3f (target at most 1.2)\n", dOurs / dDirect);
    // Shown for comparison only; the verdict below rests on the ratio to the direct call.
    std::printf("  ratio ours/direct under mutex  %9.3f\n", dOurs / dLocked);
    char szWhat[64];
    std::snprintf(szWhat, sizeof(szWhat), "RSAPublicRaw / gcry_mpi_powm %.3f <= 1.2", dOurs / dDirect);
    // The text rounds to three decimals but the comparison does not: a ratio of 1.2004 prints as
    // 1.200 and still misses.
    targets.Check("toolkit.RSAPublicRaw", szWhat, dOurs / dDirect <= 1.2);
}

} // namespace

// An optional argument runs only the ciphers whose name contains it ("RSA": only RSAPublicRaw).
int main(int argc, char **argv)
{
    BigNumInit();
    // libgcrypt wants gcry_check_version before other use and then to be told that initialisation
    // is finished. The query skips both steps if this has already been done in the process.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    std::printf("Block ciphers, encryption, one SymCrypt call per buffer against libgcrypt %s\n"
                "(ratio = our MB/s / libgcrypt's MB/s; key set-up included in every call)\n\n",
                gcry_check_version(nullptr));
    const char *pszOnly = argc > 1 ? argv[1] : nullptr;
    bench::Targets targets;
    // Only the exact text "RSA" selects the RSA part alone. Any other argument filters the ciphers
    // and leaves RSA out; without an argument both parts run.
    if (pszOnly == nullptr || std::strcmp(pszOnly, "RSA") != 0) BenchCiphers(pszOnly, targets);
    if (pszOnly == nullptr || std::strcmp(pszOnly, "RSA") == 0) BenchRsa(targets);
    targets.PrintSummary();
    return targets.ExitCode();
}
