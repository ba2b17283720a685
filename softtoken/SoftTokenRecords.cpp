// The records the token fills for its caller: key identity, device and
// token information, container information and the exported public key.
#include "softtoken/SoftTokenModel.h"

#include <algorithm>
#include <cstring>

namespace softtoken {
namespace {

// Zeroing first means an empty pair reports 0 for its size and usage.
void FillKeyAttr(const SoftKeyPair &pair, BlkKeyAttr *pAttr)
{
    std::memset(pAttr, 0, sizeof(*pAttr));
    if (!pair.m_bPresent) {
        pAttr->m_u4KeyType = KEY_TYPE_NONE;
        // Only SoftTokenPlaceCert leaves a certificate without its key pair.
        pAttr->m_u4ExistFlag = pair.m_cert.empty() ? 0 : EXIST_CERT;
        return;
    }
    pAttr->m_u4ExistFlag = EXIST_KEYPAIR_LOW | EXIST_KEYPAIR | (pair.m_cert.empty() ? 0 : EXIST_CERT);
    // Key types count from one below the algorithm ids, so id 1 is reported as type 0.
    // KEY_TYPE_NONE is what id 0 would wrap to, which is why it matches no algorithm.
    pAttr->m_u4KeyType = pair.m_u4AlgId - 1;
    pAttr->m_u4ModBits = pair.m_u4Bits;
    pAttr->m_au1Opaque[0] = pair.m_u1Usage;
}

} // namespace

u32 SoftToken::GetTarnId(u32 u4SlotId, u8 *pu1TarnId, u32 *pu4TarnIdLen)
{
    if (pu4TarnIdLen == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr)
        return found.m_u4Result;
    // A caller may pass a null buffer to learn the length; the answer is then
    // SOFT_E_BUFFER_TOO_SMALL with the length filled in.
    return CopyOutBytes(pKey->m_cfg.au1TarnId, pKey->m_cfg.u4TarnIdLen, pu1TarnId, pu4TarnIdLen);
}

u32 SoftToken::GetDeviceInfo(u32 u4SlotId, BlkDevInfo *pblkDevInfo)
{
    if (pblkDevInfo == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr)
        return found.m_u4Result;
    // Built in a local block and copied at the end, so fields not set here reach the caller as
    // zero.
    BlkDevInfo blk;
    std::memset(&blk, 0, sizeof(blk));
    // The order must follow the rows of au4HashSup: row 0 is RSA 1024, row 1 RSA 2048, row 2 SM2.
    // Swapping two entries would report one key class's hashes for another.
    BlkHashSup *apSup[3] = {&blk.m_blkHashSupRsa1024, &blk.m_blkHashSupRsa2048, &blk.m_blkHashSupSm2};
    for (u32 u4Class = 0; u4Class < 3; ++u4Class) {
        const u32 *pu4Flags = pKey->m_cfg.au4HashSup[u4Class];
        // The columns have a fixed order too, from MD5 at 0 to SM3 at 5.
        apSup[u4Class]->m_u4Md5 = pu4Flags[0];
        apSup[u4Class]->m_u4Sha1 = pu4Flags[1];
        apSup[u4Class]->m_u4Sha256 = pu4Flags[2];
        apSup[u4Class]->m_u4Sha384 = pu4Flags[3];
        apSup[u4Class]->m_u4Sha512 = pu4Flags[4];
        apSup[u4Class]->m_u4Sm3 = pu4Flags[5];
    }
    blk.m_u4DeviceNumber = pKey->m_cfg.u4DeviceNumber;
    blk.m_u1KeyUsageSupport = pKey->m_cfg.u1KeyUsageSupport;
    std::memcpy(pblkDevInfo, &blk, sizeof(blk));
    return SOFT_OK;
}

// Only the capability is filled in; everything else in the record is zero.
u32 SoftToken::GetTokenInfo(u32 u4SlotId, BlkTokenInfo *pblkTokenInfo)
{
    if (pblkTokenInfo == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr)
        return found.m_u4Result;
    BlkTokenInfo blk;
    std::memset(&blk, 0, sizeof(blk));
    blk.m_u4Capability = pKey->m_cfg.u4Capability;
    std::memcpy(pblkTokenInfo, &blk, sizeof(blk));
    return SOFT_OK;
}

u32 SoftToken::GetContainerInfo(u32 u4CntId, BlkCntInfo *pblkCntInfo)
{
    if (pblkCntInfo == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftContainer *pCnt = found.Container(u4CntId);
    if (pCnt == nullptr)
        return found.m_u4Result;
    BlkCntInfo blk;
    std::memset(&blk, 0, sizeof(blk));
    // Opaque part: the name (NUL-terminated, cut to 63 bytes), the flag and the id.
    size_t uCopy = std::min<size_t>(pCnt->m_name.size(), 63);
    // No terminator is written: a name of 63 bytes or more fills bytes 0 to 62, and byte 63 is
    // still zero from the memset.
    std::memcpy(blk.m_au1Opaque0, pCnt->m_name.data(), uCopy);
    // The flag takes bytes 64 to 67 and the id 68 to 71, right behind the name. They are copied as
    // bytes, so the array needs no alignment.
    std::memcpy(blk.m_au1Opaque0 + 64, &pCnt->m_u4Flag, sizeof(u32));
    std::memcpy(blk.m_au1Opaque0 + 68, &pCnt->m_u4Id, sizeof(u32));
    // The record has one byte for the number, which holds as long as numbers stay within
    // MAX_CONTAINERS_LIMIT.
    blk.m_u1CntNumber = static_cast<u8>(pCnt->m_u4Number);
    FillKeyAttr(pCnt->m_sign, &blk.m_blkAttrSign);
    FillKeyAttr(pCnt->m_exch, &blk.m_blkAttrExch);
    std::memcpy(pblkCntInfo, &blk, sizeof(blk));
    return SOFT_OK;
}

u32 SoftToken::ExportPublicKey(u32 u4CntId, u32 u4KeySpec, BlkPubKey *pblkPubKey)
{
    if (pblkPubKey == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKeyPair *pPair = found.Pair(u4CntId, u4KeySpec);
    if (pPair == nullptr)
        return found.m_u4Result;
    // Pair() also returns empty pairs, so a missing key has to be told apart here from a missing
    // container.
    if (!pPair->m_bPresent)
        return SOFT_E_NO_KEYPAIR;
    std::unique_ptr<BlkPubKey> pBlk(new BlkPubKey());
    std::memset(pBlk.get(), 0, sizeof(BlkPubKey));
    pBlk->m_u4AlgId = pPair->m_u4AlgId;
    if (pPair->m_u4AlgId == ALG_RSA) {
        const Bytes &n = pPair->m_rsa.Modulus();
        const Bytes &e = pPair->m_rsa.Exponent();
        // Both lengths are checked before anything is copied into the fixed arrays of the record.
        if (n.size() > BLK_PUBKEY_FIELD || e.size() > BLK_PUBKEY_FIELD)
            return SOFT_E_INTERNAL;
        pBlk->m_u4ModLen = static_cast<u32>(n.size());
        pBlk->m_rsa.m_u4ExpLen = static_cast<u32>(e.size());
        std::memcpy(pBlk->m_rsa.m_au1Exp, e.data(), e.size());
        // The bytes start at the front of the field and the rest stays zero, so a reader needs
        // m_u4ModLen to know where the modulus ends.
        std::memcpy(pBlk->m_rsa.m_au1Mod, n.data(), n.size());
    } else {
        // For SM2 the length is that of one coordinate, not of X and Y together. Both must hold at
        // least that many bytes, as the copies do not check.
        pBlk->m_u4ModLen = BLK_PUBKEY_SM2_FIELD;
        std::memcpy(pBlk->m_sm2.m_au1X, pPair->m_sm2.X().data(), BLK_PUBKEY_SM2_FIELD);
        std::memcpy(pBlk->m_sm2.m_au1Y, pPair->m_sm2.Y().data(), BLK_PUBKEY_SM2_FIELD);
    }
    std::memcpy(pblkPubKey, pBlk.get(), sizeof(BlkPubKey));
    return SOFT_OK;
}

} // namespace softtoken
