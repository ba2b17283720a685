// libgcrypt's start-up for the token and the conversions the key objects share.
#include "softtoken/SoftTokenGcrypt.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

namespace softtoken {
namespace {

// libgcrypt prints its notes on the process's standard error (under Wine,
// "you should run 'diskperf -y'" while it gathers entropy). The token is a
// library inside a client's process and prints nothing on its streams.
void DropGcryptLog(void *, int, const char *, va_list) {}

} // namespace

bool CryptoInit()
{
    static std::once_flag s_once;
    static bool s_bReady = false;
    std::call_once(s_once, [] {
        gcry_set_log_handler(&DropGcryptLog, nullptr);
        if (gcry_check_version(GCRYPT_VERSION) == nullptr)
            return;
        // No secure pool: it cannot lock pages here, so it would protect
        // nothing and only be one more limit that many keys could reach. The
        // token wipes its own copies of key material instead.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        s_bReady = true;
    });
    return s_bReady;
}

gcry_mpi_t MpiFrom(const u8 *pu1, size_t uLen)
{
    gcry_mpi_t m = nullptr;
    if (uLen == 0 || gcry_mpi_scan(&m, GCRYMPI_FMT_USG, pu1, uLen, nullptr) != 0) {
        gcry_mpi_release(m);
        m = gcry_mpi_new(0);
    }
    return m;
}

gcry_mpi_t MpiFrom(const Bytes &b)
{
    return MpiFrom(b.data(), b.size());
}

bool MpiToFixed(gcry_mpi_t m, u32 u4Len, u8 *pu1Out)
{
    u8 au1Buf[1024];
    size_t uWritten = 0;
    if (gcry_mpi_cmp_ui(m, 0) == 0) {
        std::memset(pu1Out, 0, u4Len);
        return true;
    }
    if (gcry_mpi_print(GCRYMPI_FMT_USG, au1Buf, sizeof(au1Buf), &uWritten, m) != 0 || uWritten > u4Len)
        return false;
    std::memset(pu1Out, 0, u4Len - uWritten);
    std::memcpy(pu1Out + (u4Len - uWritten), au1Buf, uWritten);
    std::memset(au1Buf, 0, uWritten);
    return true;
}

Bytes MpiToBytes(gcry_mpi_t m)
{
    u8 au1Buf[1024];
    size_t uWritten = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, au1Buf, sizeof(au1Buf), &uWritten, m) != 0)
        return Bytes();
    Bytes out(au1Buf, au1Buf + uWritten);
    std::memset(au1Buf, 0, uWritten);
    return out;
}

int MdAlgo(u32 u4HashId)
{
    switch (u4HashId) {
    case 0x80000001: return GCRY_MD_MD5;
    case 0x80000002: return GCRY_MD_SHA1;
    case 0x80000003: return GCRY_MD_SHA256;
    case 0x80000004: return GCRY_MD_SHA384;
    case 0x80000005: return GCRY_MD_SHA512;
    case 0x80000006: return GCRY_MD_SM3;
    default: return 0;
    }
}

} // namespace softtoken
