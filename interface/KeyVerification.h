// Key verification: the export VerifyKey (TarnVorel.h), which checks that a
// prepared key is complete and consistent and returns the checks that failed
// as a bit mask, and the two routines only it uses.
#pragma once

#include "tarn/Types.h"

// Bits of VerifyKey's result (0: every check passed).
constexpr u32 VERIFY_CERT_NAME       = 0x00000001; // a certificate's subject is not the authority key identifier
constexpr u32 VERIFY_CERT_PUBKEY     = 0x00000002; // a certificate's public key is not its key's
constexpr u32 VERIFY_EXCH_CERT       = 0x00000010; // the exchange certificate's presence is not as the key type requires
constexpr u32 VERIFY_EXCH_KEYPAIR    = 0x00000100; // the exchange key pair's presence is not as the key type requires
constexpr u32 VERIFY_SIGN_TEST       = 0x00001000; // the signature key failed its sign-and-verify test
constexpr u32 VERIFY_ENC_TEST        = 0x00010000; // the exchange key failed its encrypt-and-decrypt test
constexpr u32 VERIFY_KEY_USAGE       = 0x00100000; // a key's usage on the device is not the expected one
constexpr u32 VERIFY_NOT_CARRIED_OUT = 0xFFFFFFFF; // the verification could not be carried out

// Usages VerifyKey expects on a device with key usage.
constexpr u8 VERIFY_USAGE_ISSUER_SINGLE = 5; // signature key of a single-certificate type, issuer tag
constexpr u8 VERIFY_USAGE_ISSUER_DOUBLE = 2; // signature key of a double-certificate type, issuer tag
constexpr u8 VERIFY_USAGE_EXCHANGE      = 4; // imported exchange key

// True when the identifier begins with "73184" and its seventh character
// (position 6) is 'M' or 'N'. False for a null or shorter identifier.
bool CheckIssuerTag(const char *pszKeyId);

// The usage byte of a key (SlotGetKeyAttribute) compared with u1Expected:
// *pu4Ok = 1 when equal, else 0, and the result 0. A slot-library failure is
// logged and returned, *pu4Ok untouched.
u32 CheckKeyUsage(u32 u4KeySpec, u32 u4SlotId, u8 u1CntNumber, u8 u1Expected, u32 *pu4Ok);
