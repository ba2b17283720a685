// Digests, the block cipher, random bytes and wiping over libgcrypt.
#include "softtoken/SoftTokenCrypto.h"

#include <cstring>

#include "softtoken/SoftTokenGcrypt.h"

namespace softtoken {

// Wraps libgcrypt so that callers see byte vectors and bool results instead of handles and error
// codes. A SoftDigest runs from Start through any number of Updates to Finish, which closes the
// handle, so another digest needs another Start. TdeaEcb opens and closes its cipher within one
// call and keeps nothing between calls.
u32 DigestLength(u32 u4HashId)
{
    int iAlgo = MdAlgo(u4HashId);
    return iAlgo == 0 ? 0 : gcry_md_get_algo_dlen(iAlgo);
}

SoftDigest::SoftDigest() : m_pHandle(nullptr), m_u4HashId(0) {}

SoftDigest::~SoftDigest()
{
    if (m_pHandle != nullptr)
        gcry_md_close(static_cast<gcry_md_hd_t>(m_pHandle));
}

bool SoftDigest::Start(u32 u4HashId)
{
    int iAlgo = MdAlgo(u4HashId);
    gcry_md_hd_t h = nullptr;
    if (iAlgo == 0 || gcry_md_open(&h, iAlgo, 0) != 0)
        return false;
    // The old handle is closed only after the new one has opened, so a failed Start leaves a
    // running digest as it was.
    if (m_pHandle != nullptr)
        gcry_md_close(static_cast<gcry_md_hd_t>(m_pHandle));
    m_pHandle = h;
    m_u4HashId = u4HashId;
    return true;
}

void SoftDigest::Update(const u8 *pu1Data, u32 u4Len)
{
    if (m_pHandle != nullptr && u4Len != 0)
        gcry_md_write(static_cast<gcry_md_hd_t>(m_pHandle), pu1Data, u4Len);
}

bool SoftDigest::Finish(Bytes *pOut)
{
    if (m_pHandle == nullptr)
        return false;
    int iAlgo = MdAlgo(m_u4HashId);
    gcry_md_hd_t h = static_cast<gcry_md_hd_t>(m_pHandle);
    const u8 *pu1 = gcry_md_read(h, iAlgo);
    // gcry_md_read returns memory that belongs to the handle, so the digest is copied out before
    // the close.
    pOut->assign(pu1, pu1 + gcry_md_get_algo_dlen(iAlgo));
    gcry_md_close(h);
    m_pHandle = nullptr;
    return true;
}

bool TdeaEcb(const u8 *pu1Key, u32 u4KeyLen, bool bEncrypt, const Bytes &in, Bytes *pOut)
{
    if ((u4KeyLen != 16 && u4KeyLen != 24) || in.size() % 8 != 0)
        return false;
    u8 au1Key[24];
    std::memcpy(au1Key, pu1Key, 16);
    std::memcpy(au1Key + 16, u4KeyLen == 24 ? pu1Key + 16 : pu1Key, 8);
    gcry_cipher_hd_t h = nullptr;
    bool bOk = gcry_cipher_open(&h, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, 0) == 0;
    if (bOk) {
        // Personalisation keys are whatever the deployment chose; weak halves are its business.
        gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
        gcry_error_t err = gcry_cipher_setkey(h, au1Key, sizeof(au1Key));
        // Even with weak keys allowed, libgcrypt reports GPG_ERR_WEAK_KEY although it has set the
        // key, so that code counts as success.
        bOk = err == 0 || gcry_err_code(err) == GPG_ERR_WEAK_KEY;
    }
    if (bOk) {
        pOut->assign(in.size(), 0);
        bOk = in.empty()
              || (bEncrypt ? gcry_cipher_encrypt(h, pOut->data(), pOut->size(), in.data(), in.size())
                           : gcry_cipher_decrypt(h, pOut->data(), pOut->size(), in.data(), in.size())) == 0;
    }
    gcry_cipher_close(h);
    std::memset(au1Key, 0, sizeof(au1Key));
    return bOk;
}

void RandomBytes(u8 *pu1Out, u32 u4Len)
{
    gcry_randomize(pu1Out, u4Len, GCRY_STRONG_RANDOM);
}

void Wipe(Bytes *pBytes)
{
    // The volatile pointer keeps the compiler from dropping stores to memory that is cleared right
    // after.
    volatile u8 *pu1 = pBytes->data();
    for (size_t i = 0; i < pBytes->size(); ++i)
        pu1[i] = 0;
    pBytes->clear();
}

bool SameSecret(const u8 *pu1A, const u8 *pu1B, size_t uLen)
{
    volatile u8 u1Diff = 0;
    for (size_t i = 0; i < uLen; ++i)
        u1Diff = static_cast<u8>(u1Diff | (pu1A[i] ^ pu1B[i]));
    return u1Diff == 0;
}

} // namespace softtoken
