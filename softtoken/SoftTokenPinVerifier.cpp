// PBKDF2 over HMAC-SHA-256 from libgcrypt.
#include "softtoken/SoftTokenPinVerifier.h"

#include <windows.h>

#include "softtoken/SoftTokenCrypto.h"
#include "softtoken/SoftTokenGcrypt.h"

namespace softtoken {
namespace {

bool Derive(const u8 *pu1Pin, u32 u4PinLen, const u8 *pu1Salt, u32 u4Iterations, u8 *pu1Out)
{
    // libgcrypt wants a pointer even for an empty PIN.
    static const u8 s_u1None = 0;
    return gcry_kdf_derive(u4PinLen == 0 ? &s_u1None : pu1Pin, u4PinLen, GCRY_KDF_PBKDF2, GCRY_MD_SHA256, pu1Salt,
                           PIN_SALT_LEN, u4Iterations, PIN_HASH_LEN, pu1Out)
           == 0;
}

} // namespace

// Works on a local copy, so a failed derivation leaves the caller's verifier as it was.
bool MakePinVerifier(const u8 *pu1Pin, u32 u4PinLen, u32 u4Iterations, PinVerifier *pVerifier)
{
    PinVerifier v;
    v.u4Kdf = PIN_KDF_PBKDF2_SHA256;
    v.u4Iterations = u4Iterations;
    RandomBytes(v.au1Salt, PIN_SALT_LEN);
    if (!Derive(pu1Pin, u4PinLen, v.au1Salt, u4Iterations, v.au1Hash))
        return false;
    v.bSet = true;
    *pVerifier = v;
    return true;
}

bool PinMatches(const PinVerifier &verifier, const u8 *pu1Pin, u32 u4PinLen)
{
    if (!verifier.bSet || verifier.u4Kdf != PIN_KDF_PBKDF2_SHA256)
        return false;
    u8 au1Got[PIN_HASH_LEN];
    if (!Derive(pu1Pin, u4PinLen, verifier.au1Salt, verifier.u4Iterations, au1Got))
        return false;
    const bool bSame = SameSecret(au1Got, verifier.au1Hash, PIN_HASH_LEN);
    SecureZeroMemory(au1Got, sizeof(au1Got));
    return bSame;
}

} // namespace softtoken
