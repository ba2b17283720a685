// Key pair generation: the export GenerateKeyPairs (TarnVorel.h) and its two
// variants, for devices with and without key-usage support.
#pragma once

#include "tarn/Types.h"

// Room the caller gives for a DER public key; no capacity travels with the
// call. A key whose DER form would be longer is refused (TARN_ERROR_TOO_LONG).
constexpr u32 DER_PUBKEY_CAPACITY_RSA = 270; // 2048-bit modulus, three-byte exponent
constexpr u32 DER_PUBKEY_CAPACITY_SM2 = 72;

// Containers one call may create before the wanted index is reached.
constexpr u32 CREATED_CONTAINER_MAX = 8;

// True when the device reports key-usage support (BlkDevInfo byte 206 is 1);
// a device that does not answer counts as one without.
bool CheckDeviceSetUsage(u32 u4SlotId);

// The variants return the result code; the export reduces it to 1 / 0.
u32 GenerateKeypairSetUsage(const char *pszKeyId, int iUsbPort, u8 *pszSignPublicKey, int *piSignPublicKeyLen,
                            int iTempKeyPairBitLength, u8 *pszTempPublicKey, int *piTempPublicKeyLen);
u32 GenerateKeypairNotSetUsage(const char *pszKeyId, int iUsbPort, u8 *pszSignPublicKey, int *piSignPublicKeyLen,
                               int iTempKeyPairBitLength, u8 *pszTempPublicKey, int *piTempPublicKeyLen);
