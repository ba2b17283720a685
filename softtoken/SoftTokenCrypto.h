// The token's cryptography apart from its key objects: libgcrypt's start-up,
// the digests, the block cipher of key import and device authentication,
// random bytes and wiping. RSA and SM2 keys: SoftTokenRsa.h, SoftTokenSm2.h.
// Key material lives only in these objects and in libgcrypt's memory;
// nothing here logs.
#pragma once

#include <vector>

#include "tarn/Types.h"

namespace softtoken {

typedef std::vector<u8> Bytes;

// Result of the routines below: true = done; false = bad input or a failed
// check (padding, signature, hash), which the callers report as their code.
bool CryptoInit();

// Digest length by the slot library's hash identifier; 0 for an unknown one.
u32 DigestLength(u32 u4HashId);

// An incremental digest.
class SoftDigest {
public:
    SoftDigest();
    ~SoftDigest();
    SoftDigest(const SoftDigest &) = delete;
    SoftDigest &operator=(const SoftDigest &) = delete;
    bool Start(u32 u4HashId);
    void Update(const u8 *pu1Data, u32 u4Len);
    bool Finish(Bytes *pOut);
private:
    void *m_pHandle;
    u32 m_u4HashId;
};

// Triple DES in ECB mode without padding; a 16-byte key is used as K1 K2 K1.
bool TdeaEcb(const u8 *pu1Key, u32 u4KeyLen, bool bEncrypt, const Bytes &in, Bytes *pOut);

void RandomBytes(u8 *pu1Out, u32 u4Len);
void Wipe(Bytes *pBytes);
// Whether two buffers of uLen bytes are equal, in a time that does not
// depend on where they differ (PINs, device responses).
bool SameSecret(const u8 *pu1A, const u8 *pu1B, size_t uLen);

} // namespace softtoken
