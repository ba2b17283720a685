// The host's side of the cryptographic checks, over libgcrypt, apart from
// the device: digests, PKCS #1 v1.5 signatures checked against the
// DigestInfo the driver's clients send, SM2 signatures over the digest as
// given, the SM2 curve, and SM2 and RSA encryption to an exported key.
#pragma once

#include <vector>

#include "slot/SlotRecords.h"
#include "tarn/Types.h"

namespace slotcheck {

typedef std::vector<u8> Bytes;

constexpr u32 SM2_COORD = 32;

// libgcrypt started (once) for the program; false when it cannot be used.
bool HostCryptoReady();

// Digest length of a slot-library hash identifier (0 for an unknown one).
u32 HashLength(u32 u4HashId);
const char *HashName(u32 u4HashId); // "MD5" .. "SM3", "unknown"
Bytes HostDigest(u32 u4HashId, const Bytes &vData);
Bytes HostRandom(u32 u4Len);

// The RSA public exponent of a block as a number (0 when longer than 4 bytes or empty).
u32 RsaExponent(const BlkPubKey &blk);
// Bits of the modulus as the block gives it (its leading zero bits not counted).
u32 RsaModulusBits(const BlkPubKey &blk);

// The signature raised to the block's exponent is the EMSA-PKCS1-v1_5 block
// of the digest with the DigestInfo prefix of u4HashId (MD5 to SHA-512).
bool RsaSignatureMatches(const BlkPubKey &blk, u32 u4HashId, const Bytes &vDigest, const Bytes &vSig);

// PKCS #1 v1.5 type 2 encryption to the block's key.
bool RsaEncryptTo(const BlkPubKey &blk, const Bytes &vPlain, Bytes *pvCipher);

// The point (X, Y), each 32 bytes big-endian, lies on sm2p256v1.
bool Sm2PointOnCurve(const u8 *pu1X, const u8 *pu1Y);

// r || s (32 bytes each) is an SM2 signature by the block's key over the digest as given.
bool Sm2SignatureMatches(const BlkPubKey &blk, const Bytes &vDigest, const Bytes &vSig);

// SM2 ciphertext of vPlain to the block's key, C1 (x || y) then C3 C2 (bC1C3C2) or C2 C3.
bool Sm2EncryptTo(const BlkPubKey &blk, const Bytes &vPlain, bool bC1C3C2, Bytes *pvCipher);

// SM2 decryption with the private scalar d (32 bytes) of a ciphertext read in
// the given order; false when its hash does not match.
bool Sm2DecryptWith(const Bytes &vScalar, const Bytes &vCipher, bool bC1C3C2, Bytes *pvPlain);

// The block of an SM2 public key given as X, Y (32 bytes each).
BlkPubKey Sm2Block(const Bytes &vX, const Bytes &vY);

// Clears a buffer that held key material.
void Wipe(Bytes *pv);

} // namespace slotcheck
