// tarnctl's readers of the DER it is handed: public keys the driver returns
// and certificates or keys a user passes in files. Every length in them comes
// from outside, so every index is checked against the buffer it reads. Plain
// routines, kept free of the platform's headers so that they also build for
// the host's fuzz targets.
#pragma once

#include <cstddef>
#include <vector>

#include "tarn/Types.h"

// One DER element of the given tag at the start of [p, p + uAvail): its
// content's offset and length, the content lying wholly inside the range.
// Definite lengths of up to four octets; outputs untouched on a refusal.
bool ReadTlv(const unsigned char *p, std::size_t uAvail, unsigned char u1Tag, std::size_t &uContentOffset,
             std::size_t &uContentLen);

// SEQUENCE { INTEGER a, INTEGER b } filling exactly uLen bytes: the two
// integers' contents, each at least one byte.
bool ReadIntegerPair(const unsigned char *pu1Der, std::size_t uLen, const unsigned char *&pu1A, std::size_t &uALen,
                     const unsigned char *&pu1B, std::size_t &uBLen);

// Length in bytes of the modulus of an RSA public key in the driver's DER
// form SEQUENCE { INTEGER modulus, INTEGER exponent }, without its sign
// octet. 0 for anything else: truncated input, a length past its container,
// trailing bytes, a missing exponent, an empty modulus.
std::size_t RsaModulusLength(const unsigned char *pu1Der, std::size_t uLen);

// X and Y of an SM2 public key in the driver's DER form SEQUENCE { INTEGER X,
// INTEGER Y }, each left-padded to 32 bytes. False for anything else; the
// outputs are zeroed then.
bool ParseSm2PublicKey(const unsigned char *pu1Der, std::size_t uLen, unsigned char au1X[32], unsigned char au1Y[32]);

// The RSA public key's modulus and exponent out of the driver's DER form,
// read as the encryption takes them: a SEQUENCE header, then two INTEGERs
// whose lengths (up to two octets) lie inside the input.
bool RsaParts(const std::vector<u8> &vDer, std::vector<u8> &vN, std::vector<u8> &vE);

// A certificate or key in DER, PEM or Base64 (with any line breaks) to DER:
// true with a non-empty vDer that starts with a SEQUENCE tag.
bool DecodeDerInput(const std::vector<u8> &vIn, std::vector<u8> &vDer);
