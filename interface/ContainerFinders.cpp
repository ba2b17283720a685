#include "interface/ContainerFinders.h"

#include <array>
#include <cstring>

#include "logging/WriteLog.h"
#include "slot/SlotTable.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Der.h"

namespace {

constexpr u32 kSignExistMask = 7;

// Room for the certificate form of any public key block the slot library can
// return (two 256-byte fields and their DER headers).
constexpr u32 kCertPubKeyCapacity = 1024;

struct ContainerList {
    std::array<u32, CONTAINER_LIST_CAPACITY> au4Ids{};
    u32 u4Count = 0;
};

// The slot's containers; a count above the array's size is cut to it, so a
// slot library that overstates it cannot make the driver read past the ids.
u32 EnumContainers(u32 u4SlotId, ContainerList *pList)
{
    u32 u4Count = CONTAINER_LIST_CAPACITY;
    u32 u4Result = g_SlotFunctionList.SlotEnumContainers(u4SlotId, pList->au4Ids.data(), &u4Count);
    if (u4Result != 0) {
        WriteLog(LOG_TRACE, LOG_SRC_UTIL, __LINE__, "u4Result = %08X", u4Result);
        return u4Result;
    }
    pList->u4Count = u4Count < CONTAINER_LIST_CAPACITY ? u4Count : CONTAINER_LIST_CAPACITY;
    return 0;
}

u32 GetContainerInfo(u32 u4CntId, BlkCntInfo *pblkCntInfo)
{
    u32 u4Result = g_SlotFunctionList.SlotGetContainerInfo(u4CntId, pblkCntInfo);
    if (u4Result != 0) {
        WriteLog(LOG_TRACE, LOG_SRC_UTIL, __LINE__, "u4Result = %08X", u4Result);
    }
    return u4Result;
}

bool HasKeyPair(const BlkKeyAttr &blkAttr)
{
    return (blkAttr.m_u4ExistFlag & EXIST_KEYPAIR) != 0;
}

} // namespace

bool CheckTarnIdWithUsbPort(const u8 *pu1TarnId, u32 u4TarnIdLen, int iUsbPort, u32 *pu4SlotId)
{
    *pu4SlotId = static_cast<u32>(iUsbPort) + 1;
    std::array<u8, TARN_ID_MAX_LEN> au1Id{};
    u32 u4IdLen = TARN_ID_MAX_LEN;
    u32 u4Result = g_SlotFunctionList.SlotGetTarnId(*pu4SlotId, au1Id.data(), &u4IdLen);
    if (u4Result != 0) {
        WriteLog(LOG_TRACE, LOG_SRC_UTIL, __LINE__, "u4Result = %08X", u4Result);
        return false;
    }
    // The length is compared first, so the bytes compared never exceed the buffer.
    return u4IdLen == u4TarnIdLen && u4TarnIdLen <= au1Id.size() &&
           std::memcmp(au1Id.data(), pu1TarnId, u4TarnIdLen) == 0;
}

u32 TarnCntIndex2SlotCntId(u32 u4SlotId, u8 u1CntIndex, u32 *pu4CntId, BlkCntInfo *pblkCntInfo)
{
    ContainerList list;
    u32 u4Result = EnumContainers(u4SlotId, &list);
    if (u4Result != 0) {
        return u4Result;
    }
    // Computed in 32 bits: index 0xFF wants number 256, which no byte holds.
    const u32 u4WantedNumber = static_cast<u32>(u1CntIndex) + 1;
    for (u32 i = 0; i < list.u4Count; ++i) {
        u4Result = GetContainerInfo(list.au4Ids[i], pblkCntInfo);
        if (u4Result != 0) {
            return u4Result;
        }
        if (pblkCntInfo->m_u1CntNumber == u4WantedNumber) {
            *pu4CntId = list.au4Ids[i];
            return 0;
        }
    }
    return TARN_ERROR_NO_CONTAINER;
}

u32 IndexAny2SlotCntId(u32 u4SlotId, u32 u4AsymAlgId, u32 *pu4CntId, BlkCntInfo *pblkCntInfo)
{
    ContainerList list;
    u32 u4Result = EnumContainers(u4SlotId, &list);
    if (u4Result != 0) {
        return u4Result;
    }
    const u32 u4WantedKeyType = u4AsymAlgId - 1;
    for (u32 i = 0; i < list.u4Count; ++i) {
        u4Result = GetContainerInfo(list.au4Ids[i], pblkCntInfo);
        if (u4Result != 0) {
            return u4Result;
        }
        if (pblkCntInfo->m_blkAttrSign.m_u4KeyType == u4WantedKeyType ||
            pblkCntInfo->m_blkAttrExch.m_u4KeyType == u4WantedKeyType) {
            *pu4CntId = list.au4Ids[i];
            return 0;
        }
    }
    return TARN_ERROR_NO_CONTAINER;
}

u32 CompareKeyWithCertKey(u32 u4CntId, u32 u4KeySpec, const u8 *pu1CertKey, u32 u4CertKeyLen, bool *pbSame)
{
    BlkPubKey blkPubKey;
    std::memset(&blkPubKey, 0, sizeof(blkPubKey));
    const u32 u4Result = g_SlotFunctionList.SlotExportPublicKey(u4CntId, u4KeySpec, &blkPubKey);
    if (u4Result != 0) {
        WriteLog(LOG_TRACE, LOG_SRC_UTIL, __LINE__, "u4Result = %08X", u4Result);
        return u4Result;
    }
    std::array<u8, kCertPubKeyCapacity> au1CertPubKey{};
    u32 u4CertPubKeyLen = 0;
    BlkPubKey2CertPubKey(&blkPubKey, au1CertPubKey.data(), &u4CertPubKeyLen);
    *pbSame = u4CertPubKeyLen != 0 && u4CertPubKeyLen == u4CertKeyLen &&
              std::memcmp(au1CertPubKey.data(), pu1CertKey, u4CertPubKeyLen) == 0;
    return 0;
}

u32 FindContainerByCertKey(u32 u4SlotId, u32 u4KeySpec, const u8 *pu1CertKey, u32 u4CertKeyLen, u32 *pu4CntId,
                           BlkCntInfo *pblkCntInfo)
{
    ContainerList list;
    u32 u4Result = EnumContainers(u4SlotId, &list);
    if (u4Result != 0) {
        return u4Result;
    }
    for (u32 i = 0; i < list.u4Count; ++i) {
        u4Result = GetContainerInfo(list.au4Ids[i], pblkCntInfo);
        if (u4Result != 0) {
            return u4Result;
        }
        bool bHasKey = (u4KeySpec == KEYSPEC_SIGNATURE && HasKeyPair(pblkCntInfo->m_blkAttrSign)) ||
                       (u4KeySpec == KEYSPEC_EXCHANGE && HasKeyPair(pblkCntInfo->m_blkAttrExch));
        if (!bHasKey) {
            continue;
        }
        bool bSame = false;
        u4Result = CompareKeyWithCertKey(list.au4Ids[i], u4KeySpec, pu1CertKey, u4CertKeyLen, &bSame);
        if (u4Result != 0) {
            return u4Result;
        }
        if (bSame) {
            *pu4CntId = list.au4Ids[i];
            return 0;
        }
    }
    return TARN_ERROR_CERT_CONTAINER;
}

u32 CheckSignatureKeyAttr(const BlkKeyAttr &blkSign, u32 u4AsymAlgId, u32 u4ModBits, u32 u4Exist)
{
    if (blkSign.m_u4KeyType != u4AsymAlgId - 1) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__,
                 "blkCntInfo.m_blkAttrSign.m_u4KeyType = %08X, (u4AsymAlgId - 0x01) = %08X", blkSign.m_u4KeyType,
                 u4AsymAlgId - 1);
        return TARN_ERROR_KEYTYPE;
    }
    if (blkSign.m_u4ModBits != u4ModBits) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__,
                 "blkCntInfo.m_blkAttrSign.m_u4ModBits = %08X, u4ModBits = %08X", blkSign.m_u4ModBits, u4ModBits);
        return TARN_ERROR_KEYLEN;
    }
    if (u4Exist != SIGN_EXIST_NOT_EXAMINED && (blkSign.m_u4ExistFlag & kSignExistMask) != u4Exist) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "blkCntInfo.m_blkAttrSign.m_u4ExistFlag = %08X",
                 blkSign.m_u4ExistFlag);
        return TARN_ERROR_EXISTFLAG;
    }
    return 0;
}
