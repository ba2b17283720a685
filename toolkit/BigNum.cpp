#include "toolkit/BigNum.h"

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gcrypt.h>

#include "logging/WriteLog.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Wipe.h"

namespace {

constexpr std::size_t GCRYPT_LOG_TEXT_MAX = 512; // one line of libgcrypt's notes

// libgcrypt keeps its working state in the library itself; this lock is the
// process's BigNumMutex. It guards nothing outside the process, so a critical
// section serves: a kernel mutex costs a server round trip per call under
// Wine, more than the exponentiation itself.
CRITICAL_SECTION g_csBigNumMutex;
INIT_ONCE g_initBigNum = INIT_ONCE_STATIC_INIT;

// libgcrypt writes its notes to the process's standard error, which belongs to
// the client (under Wine it says "you should run 'diskperf -y'" whenever it
// gathers entropy). They go to the driver's log, or nowhere before logging runs.
void GcryptLogHandler(void *, int iLevel, const char *pszFormat, va_list args)
{
    // Debug output, and the continuation lines that cannot be told from its
    // own, may print numbers under work: a key must never reach the log.
    if (iLevel == GCRY_LOG_DEBUG || iLevel == GCRY_LOG_CONT || pszFormat == nullptr) {
        return;
    }
    try {
        char szText[GCRYPT_LOG_TEXT_MAX];
        const int iLen = std::vsnprintf(szText, sizeof(szText), pszFormat, args);
        if (iLen < 0) {
            return;
        }
        std::size_t uLen = std::strlen(szText);
        while (uLen > 0 && (szText[uLen - 1] == '\n' || szText[uLen - 1] == '\r')) {
            szText[--uLen] = '\0';
        }
        WriteLog(LOG_NOTICE, LOG_SRC_UTIL, __LINE__, "libgcrypt: %s", szText);
    } catch (...) {
        // Called from inside libgcrypt: nothing may unwind through it.
    }
}

BOOL CALLBACK BigNumInitOnce(PINIT_ONCE, PVOID, PVOID *)
{
    // Installed first, so that even the start-up's own notes stay off the
    // client's standard error. The driver's copy of the library is its own
    // (linked statically), so no other handler is replaced.
    gcry_set_log_handler(GcryptLogHandler, nullptr);
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        // Linked statically, header and library are one release: the check
        // cannot fail, but it is the call that initialises the library.
        gcry_check_version(GCRYPT_VERSION);
        // The driver asks for no secure memory (its numbers are cleared when
        // released instead); disabled, the library never sets up a locked
        // pool on its own, nor warns on standard error that it could not.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    InitializeCriticalSection(&g_csBigNumMutex);
    return TRUE;
}

// y = x ^ e mod n over u2Len-byte big-endian strings; the caller holds the mutex.
void BigPowMod(u32 u4Exponent, const u8 *pu1Modulus, u16 u2Len, const u8 *pu1In, u8 *pu1Out)
{
    gcry_mpi_t n = nullptr;
    gcry_mpi_t x = nullptr;
    gcry_mpi_t y = gcry_mpi_new(BIGNUM_MAX_BYTES * 8);
    gcry_mpi_t e = gcry_mpi_set_ui(nullptr, u4Exponent);
    gcry_mpi_scan(&x, GCRYMPI_FMT_USG, pu1In, u2Len, nullptr);
    gcry_mpi_scan(&n, GCRYMPI_FMT_USG, pu1Modulus, u2Len, nullptr);
    gcry_mpi_powm(y, x, e, n);

    u8 au1Result[BIGNUM_MAX_BYTES];
    size_t uWritten = 0;
    gcry_mpi_print(GCRYMPI_FMT_USG, au1Result, sizeof(au1Result), &uWritten, y);
    if (uWritten > u2Len) uWritten = 0; // y < n always fits; never write past u2Len
    std::memset(pu1Out, 0, u2Len - uWritten);
    std::memcpy(pu1Out + (u2Len - uWritten), au1Result, uWritten);
    WipeMemory(au1Result, sizeof(au1Result));

    // Releasing an MPI clears its limbs.
    gcry_mpi_release(n);
    gcry_mpi_release(x);
    gcry_mpi_release(y);
    gcry_mpi_release(e);
}

bool IsAllZero(const u8 *pu1, u32 u4Len)
{
    u8 u1Or = 0;
    for (u32 i = 0; i < u4Len; ++i) u1Or |= pu1[i];
    return u1Or == 0;
}

// True when the u4Len-byte areas at pu1A and pu1B share a byte.
bool AreasOverlap(const u8 *pu1A, const u8 *pu1B, u32 u4Len)
{
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(pu1A);
    const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(pu1B);
    return a < b + u4Len && b < a + u4Len;
}

} // namespace

void BigNumInit()
{
    InitOnceExecuteOnce(&g_initBigNum, BigNumInitOnce, nullptr, nullptr);
}

u32 RSAPublicRaw(u16 u2Len, const u8 *pu1Modulus, const u8 *pu1Exponent, u32 u4ExpLen,
                 const u8 *pu1In, u8 *pu1Out)
{
    if (u2Len == 0 || u2Len > BIGNUM_MAX_BYTES) {
        // Beyond the context's capacity: how far the areas reach is unknown.
        return TARN_E_INVALID_ARG;
    }
    if (IsAllZero(pu1Modulus, u2Len)) {
        // A zero modulus would divide by zero. Called in place, the area holds
        // the caller's padded secret, which a refused wrap must not leave behind.
        if (AreasOverlap(pu1In, pu1Out, u2Len)) {
            WipeMemory(pu1Out, u2Len);
        }
        return TARN_E_INVALID_ARG;
    }
    u32 u4Exponent = 0;
    for (u32 i = 0; i < u4ExpLen; ++i) {
        u4Exponent = (u4Exponent << 8) | pu1Exponent[i];
    }
    // Also covers a caller that runs before the driver's start-up.
    BigNumInit();
    EnterCriticalSection(&g_csBigNumMutex);
    BigPowMod(u4Exponent, pu1Modulus, u2Len, pu1In, pu1Out);
    LeaveCriticalSection(&g_csBigNumMutex);
    return TARN_OK;
}
