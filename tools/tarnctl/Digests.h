// The digests a client computes before it asks the driver to sign.
#pragma once

#include <string>
#include <vector>

// PKCS #1 v1.5 type-1 block of u4BlockLen bytes over the SHA-256 DigestInfo of the message.
std::vector<unsigned char> Sha256SignatureBlock(const std::string &strMessage, unsigned u4BlockLen);

// e = SM3(Z || M), Z over the default ID "1234567812345678" and the public key X, Y (32 bytes each).
std::vector<unsigned char> Sm2SignatureDigest(const std::string &strMessage, const unsigned char *pu1X,
                                              const unsigned char *pu1Y);

// X and Y of an SM2 public key in the driver's DER form SEQUENCE { INTEGER X, INTEGER Y }.
bool ParseSm2PublicKey(const unsigned char *pu1Der, size_t uLen, unsigned char au1X[32], unsigned char au1Y[32]);
