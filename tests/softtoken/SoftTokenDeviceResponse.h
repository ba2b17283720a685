// The device-authentication response a key gives to a challenge, computed
// with libgcrypt apart from the token, from a personalisation (by default the
// build's).
#pragma once

#include "SoftTokenCryptoOracle.h"
#include "TarnBuildSettings.h"

// Computes with libgcrypt the 16-byte answer expected from a key. The root key enciphers a block
// built from the device number, which gives a key for that device, and this key enciphers a block
// built from the challenge. The build's arrays are only default arguments, so a test can pass
// another personalisation.
inline const u8 kau1BuildRoot[16] = TARN_DEVAUTH_ROOT_KEY_BYTES;
inline const u8 kau1BuildFiller[4] = TARN_DEVAUTH_FILLER_BYTES;
inline const u8 kau1BuildMask[8] = TARN_DEVAUTH_MASK_BYTES;

inline Bytes ExpectedResponse(u32 u4DeviceNumber, const u8 *pu1Challenge, const u8 *au1Root = kau1BuildRoot,
                              const u8 *au1Filler = kau1BuildFiller, const u8 *au1Mask = kau1BuildMask)
{
    OracleInit();
    // Big-endian on any host: 0x01020304 gives 01 02 03 04.
    const u8 au1N[4] = {static_cast<u8>(u4DeviceNumber >> 24), static_cast<u8>(u4DeviceNumber >> 16),
                        static_cast<u8>(u4DeviceNumber >> 8), static_cast<u8>(u4DeviceNumber)};
    u8 au1D[16], au1C[16], au1K[16], au1R[16];
    std::memcpy(au1D, au1Filler, 4);
    std::memcpy(au1D + 4, au1N, 4);
    std::memcpy(au1D + 8, au1Filler, 4);
    std::memcpy(au1D + 12, au1N, 4);
    std::memcpy(au1C, pu1Challenge, 8);
    std::memcpy(au1C + 8, pu1Challenge, 8);
    // Only the second halves are masked; unmasked, both halves would be equal and ECB would
    // encipher them to equal halves.
    for (int i = 0; i < 8; ++i) {
        au1D[8 + i] ^= au1Mask[i];
        au1C[8 + i] ^= au1Mask[i];
    }
    auto tdea2 = [](const u8 *pu1Key16, const u8 *pu1In, u8 *pu1Out) {
        // K1 K2 K1 makes the 24 bytes libgcrypt needs.
        u8 au1Key[24];
        std::memcpy(au1Key, pu1Key16, 16);
        std::memcpy(au1Key + 16, pu1Key16, 8);
        gcry_cipher_hd_t h = nullptr;
        gcry_cipher_open(&h, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, 0);
        // The derived key may be any value, so libgcrypt must not refuse a weak one.
        gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
        gcry_cipher_setkey(h, au1Key, 24);
        gcry_cipher_encrypt(h, pu1Out, 16, pu1In, 16);
        gcry_cipher_close(h);
    };
    tdea2(au1Root, au1D, au1K);
    tdea2(au1K, au1C, au1R);
    return Bytes(au1R, au1R + 16);
}
