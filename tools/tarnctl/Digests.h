// What a client computes before it asks the driver to sign, and the public
// keys it reads back: every length here comes from the driver, so every index
// is checked against the buffer it reads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// SHA-256 DigestInfo: its 19-byte prefix and the 32-byte digest.
constexpr std::size_t SHA256_DIGEST_INFO_LEN = 19 + 32;
// 0x00 0x01, at least eight 0xFF, 0x00, DigestInfo.
constexpr std::size_t RSA_SHA256_BLOCK_MIN = SHA256_DIGEST_INFO_LEN + 11;
// The driver's output area for an RSA private-key operation.
constexpr std::size_t RSA_BLOCK_MAX = 256;

// PKCS #1 v1.5 type-1 block of uBlockLen bytes over the SHA-256 DigestInfo of
// the message. False (block emptied) for a length outside
// RSA_SHA256_BLOCK_MIN .. RSA_BLOCK_MAX.
bool Sha256SignatureBlock(const std::string &strMessage, std::size_t uBlockLen, std::vector<unsigned char> &block);

// Length in bytes of the modulus of an RSA public key in the driver's DER
// form SEQUENCE { INTEGER modulus, INTEGER exponent }, without its sign
// octet. 0 for anything else: truncated input, a length past its container,
// trailing bytes, a missing exponent, an empty modulus.
std::size_t RsaModulusLength(const unsigned char *pu1Der, std::size_t uLen);

// X and Y of an SM2 public key in the driver's DER form SEQUENCE { INTEGER X,
// INTEGER Y }, each left-padded to 32 bytes. False for anything else; the
// outputs are zeroed then.
bool ParseSm2PublicKey(const unsigned char *pu1Der, std::size_t uLen, unsigned char au1X[32], unsigned char au1Y[32]);

// e = SM3(Z || M), Z over the default ID "1234567812345678" and the public key X, Y (32 bytes each).
std::vector<unsigned char> Sm2SignatureDigest(const std::string &strMessage, const unsigned char au1X[32],
                                              const unsigned char au1Y[32]);
