// What a client computes before it asks the driver to sign, and the public
// keys it reads back: every length here comes from the driver, so every index
// is checked against the buffer it reads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "DerReaders.h"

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

// e = SM3(Z || M), Z over the default ID "1234567812345678" and the public key X, Y (32 bytes each).
std::vector<unsigned char> Sm2SignatureDigest(const std::string &strMessage, const unsigned char au1X[32],
                                              const unsigned char au1Y[32]);
