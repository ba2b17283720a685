// Self-tests of a container's keys on the device: the signature key signs and
// verifies fixed data, the exchange key encrypts and decrypts it. Both log
// every slot-library failure and answer false; neither changes the key.
#pragma once

#include "tarn/Types.h"

// The data the signature test hashes: "abcd" and a 0x00 byte.
constexpr u32 SIGN_TEST_DATA_LEN = 5;
// The encryption test encrypts m_u4ModLen - 11 bytes of this character.
constexpr u8 ENC_TEST_FILL = '1';
constexpr u32 ENC_TEST_PAD_LEN = 11;
// Ciphertext and plaintext work areas of the encryption test.
constexpr u32 ENC_TEST_AREA = 512;
// SM2 ciphertext parts: C1 (x || y) and C3.
constexpr u32 SM2_C1_LEN = 64;
constexpr u32 SM2_C3_LEN = 32;

// The hash identifier the signature test uses on a device that reports no
// hash for the key's class: SM3 for SM2 keys (u4ModLen 32); for RSA keys MD5
// when the authority key identifier begins with "BANKQX", else SHA-1.
u32 FallbackTestHash(const u8 *pu1TarnId, u32 u4TarnIdLen, u32 u4ModLen);

// The device's own test when it has one (capability bit 25), else a signature
// over the test data verified with the exported public key.
bool TestSignVerify(u32 u4SlotId, u32 u4CntId);

// Encrypts the test data with the exchange public key and decrypts it with
// the private key; true when the same bytes come back. SM2 ciphertexts are
// put in the order C1 C3 C2 first on devices that decrypt that order
// (capability bit 24).
bool TestEncDec(u32 u4SlotId, u32 u4CntId);
