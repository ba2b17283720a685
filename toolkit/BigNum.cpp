#include "toolkit/BigNum.h"

#include <windows.h>

#include <cstring>
#include <gcrypt.h>

#include "tarn/ResultCodes.h"
#include "toolkit/Wipe.h"

namespace {

// libgcrypt keeps its working state in the library itself; this lock is the
// process's BigNumMutex. It guards nothing outside the process, so a critical
// section serves: a kernel mutex costs a server round trip per call under
// Wine, more than the exponentiation itself.
CRITICAL_SECTION g_csBigNumMutex;
INIT_ONCE g_initBigNum = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK BigNumInitOnce(PINIT_ONCE, PVOID, PVOID *)
{
    // The library must be initialised once before any use; a second
    // gcry_check_version elsewhere in the process is harmless.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        gcry_check_version(nullptr);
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

} // namespace

void BigNumInit()
{
    InitOnceExecuteOnce(&g_initBigNum, BigNumInitOnce, nullptr, nullptr);
}

u32 RSAPublicRaw(u16 u2Len, const u8 *pu1Modulus, const u8 *pu1Exponent, u32 u4ExpLen,
                 const u8 *pu1In, u8 *pu1Out)
{
    // Beyond the context's capacity, and a zero modulus would divide by zero.
    if (u2Len == 0 || u2Len > BIGNUM_MAX_BYTES || IsAllZero(pu1Modulus, u2Len)) {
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
