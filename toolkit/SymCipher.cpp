/*
 * Routes a request to the SM4, AES or DES routine by its algorithm flag. SymCrypt first maps the
 * flag to a cipher number, then picks the routine by that number and passes the length back
 * through a local copy. It keeps no state between calls.
 */
#include "toolkit/SymCipher.h"

#include "toolkit/Aes.h"
#include "toolkit/Des.h"
#include "toolkit/Sm4.h"

// Flags are matched whole, not as a bit set: 1024 gives cipher 4, while 3 (DES and TDEA2 combined)
// is unknown.
u32 SymAlgFlag2CipherId(u32 u4AlgFlag, u32 *pu4CipherId)
{
    u32 u4Id = 0;
    switch (u4AlgFlag) {
    case SYM_ALG_DES:    u4Id = SYM_CIPHER_DES;    break;
    case SYM_ALG_TDEA2:  u4Id = SYM_CIPHER_TDEA2;  break;
    case SYM_ALG_TDEA3:  u4Id = SYM_CIPHER_TDEA3;  break;
    case SYM_ALG_SM4:    u4Id = SYM_CIPHER_SM4;    break;
    case SYM_ALG_AES128: u4Id = SYM_CIPHER_AES128; break;
    case SYM_ALG_AES192: u4Id = SYM_CIPHER_AES192; break;
    case SYM_ALG_AES256: u4Id = SYM_CIPHER_AES256; break;
    default: return SYM_E_UNKNOWN_ALG;
    }
    *pu4CipherId = u4Id;
    return 0;
}

u32 SymCrypt(u32 u4AlgFlag, const u8 *pu1Key, const u8 *pu1Iv, u32 u4Mode, u32 u4Direction,
             const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen)
{
    u32 u4CipherId = 0;
    if (SymAlgFlag2CipherId(u4AlgFlag, &u4CipherId) != 0) {
        return SYM_E_UNKNOWN_ALG;
    }
    // The local stands in for a null pu4OutLen, which SM4Crypt would otherwise refuse.
    u32 u4OutLen = pu4OutLen != nullptr ? *pu4OutLen : 0;
    // A refusal of the cipher routine leaves u4OutLen as it came; callers read the length.
    if (u4CipherId == SYM_CIPHER_SM4) {
        SM4Crypt(pu1Key, pu1Iv, pu1In, u4InLen, pu1Out, &u4OutLen, u4Mode, u4Direction);
    } else if (u4CipherId >= SYM_CIPHER_AES128) {
        // The AES numbers 5 to 7 are the highest, so this range test leaves 1 to 3 for DesCrypt. A
        // new cipher number must respect that order.
        AesCrypt(pu1Key, u4CipherId, pu1Iv, pu1In, u4InLen, pu1Out, &u4OutLen, u4Mode, u4Direction);
    } else {
        DesCrypt(pu1Key, u4CipherId, pu1Iv, pu1In, u4InLen, pu1Out, &u4OutLen, u4Mode, u4Direction);
    }
    if (pu4OutLen != nullptr) {
        *pu4OutLen = u4OutLen;
    }
    return 0;
}

u32 SymEncryptEcb(u32 u4AlgFlag, const u8 *pu1Key, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen)
{
    return SymCrypt(u4AlgFlag, pu1Key, nullptr, SYM_MODE_ECB, SYM_ENCRYPT, pu1In, u4InLen, pu1Out, pu4OutLen);
}
