// The key-pair envelope of the encryption import, built from the client's key
// material in the import's own work areas: the parts that need neither the
// slot library nor the platform, kept free of the platform's headers so that
// they also build for the host's fuzz targets.
#pragma once

#include "interface/EncryptCertImport.h"
#include "interface/KeyMaterialWalk.h"
#include "slot/SlotRecords.h"
#include "tarn/Types.h"
#include "toolkit/Wipe.h"

// The work areas of the envelope; the first block's area is as long as the
// longest certificate, because an SM2 envelope carries u4CertLen as the first
// block's length and a device that reads that many bytes must find zeros.
struct EnvelopeAreas {
    WipedArea<SESSION_KEY_LEN> sessionKey;
    WipedArea<PADDED_KEY_CAPACITY> paddedKey;
    WipedArea<CERT_CAPACITY> first;
    WipedArea<SECOND_BLOCK_MAX> second;
    WipedArea<SECOND_BLOCK_MAX> reordered;
};
static_assert(CERT_CAPACITY >= FIRST_BLOCK_MAX, "the first block's area holds the fourth element's content");

// 1024-bit RSA, the host's part: a fresh session key in pAreas->sessionKey,
// the key material (at most RSA1024_MATERIAL_MAX bytes) padded to 8 bytes
// (PKCS #5) in pAreas->paddedKey and enciphered under the session key with
// three-key TDEA into pAreas->second; *pu4SecondLen its length. 0, or
// TARN_ERROR_TOO_LONG (nothing written), the random source's failure, the
// padding's refusal, or TARN_E_INVALID_ARG when the cipher did not run.
u32 SealHostWrappedKey(const u8 *pu1Material, u32 u4KeyLen, EnvelopeAreas *pAreas, u32 *pu4SecondLen);

// 2048-bit RSA and SM2: the authority's own elements (LocateEnvelopeContents)
// copied into the areas once they are known to lie inside the material and to
// fit their blocks, and *pEnv set to carry them. SM2 envelopes carry
// u4CertLen as the first block's length (the first area is zeros). The walk's
// code on a refusal, with nothing copied and *pEnv untouched.
u32 BuildAuthorityEnvelope(u32 u4ModBits, const u8 *pu1Material, u32 u4KeyLen, u32 u4CertLen, EnvelopeAreas *pAreas,
                           BlkKeyPairEnvelope *pEnv);

// The SM2 retries: the ciphertext of u4Len bytes at pu1Original (the second
// block as first built) in the other order in pAreas->reordered, which
// becomes the envelope's second block.
void ReorderEnvelopeCipher(const u8 *pu1Original, u32 u4Len, bool bToC1C3C2, EnvelopeAreas *pAreas,
                           BlkKeyPairEnvelope *pEnv);
