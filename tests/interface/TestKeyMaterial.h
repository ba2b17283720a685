// Independent checks of what the driver hands out: DER public keys parsed
// here, RSA through Windows' bcrypt, digests and the SM2 Z value through
// libgcrypt.
#pragma once

#include <string>
#include <vector>

#include "tarn/Types.h"

struct DerInteger {
    std::vector<u8> vContent; // as encoded, a leading 0x00 included
    std::vector<u8> Magnitude() const;
};

// SEQUENCE { INTEGER, INTEGER } as the driver writes public keys and SM2
// signatures; false when the bytes are not exactly that.
bool ParseDerIntegerPair(const std::vector<u8> &vDer, DerInteger *pFirst, DerInteger *pSecond);

// Minimal DER INTEGER of an unsigned magnitude (no superfluous leading zero).
std::vector<u8> MinimalDerInteger(const std::vector<u8> &vMagnitude);

void InitGcrypt();
std::vector<u8> Sha256(const std::vector<u8> &vData);
std::vector<u8> Sha1(const std::vector<u8> &vData);
std::vector<u8> Sm3(const std::vector<u8> &vData);

// e = SM3(Z || M) with Z over ENTL || ID || a || b || xG || yG || xA || yA.
std::vector<u8> Sm2SignatureDigest(const std::vector<u8> &vX, const std::vector<u8> &vY, const std::string &strId,
                                   const std::vector<u8> &vMessage);

// PKCS #1 v1.5 type-1 block of u4BlockLen bytes around DigestInfo(prefix, digest).
std::vector<u8> SignatureBlock(u32 u4HashId, const std::vector<u8> &vDigest, u32 u4BlockLen);

// bcrypt over an RSA public key given as the driver's DER SEQUENCE {n, e}.
bool BcryptVerifyPkcs1(const std::vector<u8> &vDerPublicKey, const wchar_t *pszHashAlg, const std::vector<u8> &vHash,
                       const std::vector<u8> &vSignature);
std::vector<u8> BcryptEncryptPkcs1(const std::vector<u8> &vDerPublicKey, const std::vector<u8> &vMessage);
