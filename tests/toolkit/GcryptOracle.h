// libgcrypt as the reference implementation for the toolkit's tests and benchmark.
#pragma once

#include <gcrypt.h>

#include "tarn/Types.h"
#include "toolkit/SymCipher.h"

inline void GcryptOracleInit()
{
    static const bool s_bReady = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)s_bReady;
}

// libgcrypt's cipher and key length for one of our flags (two-key TDEA runs as
// three-key with K3 = K1).
inline int GcryptAlgo(u32 u4Flag)
{
    switch (u4Flag) {
    case SYM_ALG_DES: return GCRY_CIPHER_DES;
    case SYM_ALG_TDEA2:
    case SYM_ALG_TDEA3: return GCRY_CIPHER_3DES;
    case SYM_ALG_AES128: return GCRY_CIPHER_AES128;
    case SYM_ALG_AES192: return GCRY_CIPHER_AES192;
    case SYM_ALG_AES256: return GCRY_CIPHER_AES256;
    case SYM_ALG_SM4: return GCRY_CIPHER_SM4;
    default: return 0;
    }
}

inline u32 FlagKeyLen(u32 u4Flag)
{
    switch (u4Flag) {
    case SYM_ALG_DES: return 8;
    case SYM_ALG_TDEA2: return 16;
    case SYM_ALG_TDEA3: return 24;
    case SYM_ALG_AES192: return 24;
    case SYM_ALG_AES256: return 32;
    default: return 16;
    }
}

inline u32 FlagBlockLen(u32 u4Flag)
{
    return (u4Flag == SYM_ALG_DES || u4Flag == SYM_ALG_TDEA2 || u4Flag == SYM_ALG_TDEA3) ? 8 : 16;
}

// One whole call as the driver makes it: open, set key (and IV), run, close.
inline gcry_error_t GcryptCrypt(u32 u4Flag, const u8 *pu1Key, const u8 *pu1Iv, u32 u4Mode, u32 u4Dir,
                                const u8 *pu1In, u32 u4Len, u8 *pu1Out)
{
    u8 au1Key[24];
    u32 u4KeyLen = FlagKeyLen(u4Flag);
    const u8 *pu1UseKey = pu1Key;
    if (u4Flag == SYM_ALG_TDEA2) {
        for (u32 i = 0; i < 16; ++i) au1Key[i] = pu1Key[i];
        for (u32 i = 0; i < 8; ++i) au1Key[16 + i] = pu1Key[i];
        u4KeyLen = 24;
        pu1UseKey = au1Key;
    }
    gcry_cipher_hd_t hd = nullptr;
    gcry_error_t err = gcry_cipher_open(&hd, GcryptAlgo(u4Flag),
                                        u4Mode == SYM_MODE_CBC ? GCRY_CIPHER_MODE_CBC : GCRY_CIPHER_MODE_ECB, 0);
    if (err) return err;
    err = gcry_cipher_setkey(hd, pu1UseKey, u4KeyLen);
    // Weak DES keys are refused by setkey with GPG_ERR_WEAK_KEY but still set.
    if (gcry_err_code(err) == GPG_ERR_WEAK_KEY) err = 0;
    if (!err && u4Mode == SYM_MODE_CBC) {
        u8 au1Zero[16] = {0};
        err = gcry_cipher_setiv(hd, pu1Iv ? pu1Iv : au1Zero, FlagBlockLen(u4Flag));
    }
    if (!err) {
        err = u4Dir == SYM_DECRYPT ? gcry_cipher_decrypt(hd, pu1Out, u4Len, pu1In, u4Len)
                                   : gcry_cipher_encrypt(hd, pu1Out, u4Len, pu1In, u4Len);
    }
    gcry_cipher_close(hd);
    return err;
}
