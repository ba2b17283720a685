#include "softtoken/SoftTokenEnvelope.h"

namespace softtoken {
namespace {

constexpr size_t RSA_MIN_PAD = 11;   // 0x00 0x02, eight filler bytes, 0x00
constexpr size_t RSA_MIN_SEPARATOR = 10;
constexpr u8 DER_INTEGER = 0x02;
constexpr u8 DER_SEQUENCE = 0x30;
constexpr u32 RSA_PRIVATE_FIELDS = 9;

} // namespace

bool RemovePkcs1Type2(const Bytes &block, Bytes *pPlain)
{
    bool bOk = block.size() >= RSA_MIN_PAD && block[0] == 0x00 && block[1] == 0x02;
    size_t uSep = 2;
    while (bOk && uSep < block.size() && block[uSep] != 0)
        ++uSep;
    bOk = bOk && uSep < block.size() && uSep >= RSA_MIN_SEPARATOR && uSep + 1 < block.size();
    if (bOk)
        pPlain->assign(block.begin() + static_cast<std::ptrdiff_t>(uSep + 1), block.end());
    return bOk;
}

bool SplitSm2Cipher(const u8 *pu1Cipher, size_t uLen, bool bC1C3C2, Sm2CipherParts *pParts)
{
    if (uLen <= SM2_C1_BYTES + SM2_C3_BYTES)
        return false;
    const u32 u4C2Len = static_cast<u32>(uLen - SM2_C1_BYTES - SM2_C3_BYTES);
    pParts->pu1C1 = pu1Cipher;
    pParts->pu1C3 = bC1C3C2 ? pu1Cipher + SM2_C1_BYTES : pu1Cipher + SM2_C1_BYTES + u4C2Len;
    pParts->pu1C2 = bC1C3C2 ? pu1Cipher + SM2_C1_BYTES + SM2_C3_BYTES : pu1Cipher + SM2_C1_BYTES;
    pParts->u4C2Len = u4C2Len;
    return true;
}

bool DerNext(const Bytes &der, size_t *puPos, size_t uEnd, u8 *pu1Tag, size_t *puContent, size_t *puLen)
{
    size_t uPos = *puPos;
    if (uEnd > der.size() || uPos > uEnd || uEnd - uPos < 2)
        return false;
    const u8 u1Tag = der[uPos++];
    size_t uLen = der[uPos++];
    if (uLen & 0x80) {
        size_t uOctets = uLen & 0x7F;
        if (uOctets == 0 || uOctets > 4 || uOctets > uEnd - uPos)
            return false;
        uLen = 0;
        for (size_t i = 0; i < uOctets; ++i)
            uLen = (uLen << 8) | der[uPos++];
    }
    if (uLen > uEnd - uPos)
        return false;
    *pu1Tag = u1Tag;
    *puContent = uPos;
    *puLen = uLen;
    *puPos = uPos + uLen;
    return true;
}

bool ParseRsaPrivateKey(const Bytes &der, Bytes aFields[9])
{
    size_t uPos = 0, uContent = 0, uLen = 0;
    u8 u1Tag = 0;
    if (!DerNext(der, &uPos, der.size(), &u1Tag, &uContent, &uLen) || u1Tag != DER_SEQUENCE || uPos != der.size())
        return false;
    size_t uInner = uContent, uEnd = uContent + uLen;
    for (u32 i = 0; i < RSA_PRIVATE_FIELDS; ++i) {
        if (!DerNext(der, &uInner, uEnd, &u1Tag, &uContent, &uLen) || u1Tag != DER_INTEGER || uLen == 0)
            return false;
        if (der[uContent] & 0x80)
            return false;  // every field is non-negative
        size_t uSkip = 0;
        while (uSkip + 1 < uLen && der[uContent + uSkip] == 0)
            ++uSkip;
        aFields[i].assign(der.begin() + static_cast<std::ptrdiff_t>(uContent + uSkip),
                          der.begin() + static_cast<std::ptrdiff_t>(uContent + uLen));
    }
    return uInner == uEnd && aFields[0].size() == 1 && aFields[0][0] == 0;
}

bool RemovePkcs7(Bytes *pData)
{
    if (pData->empty())
        return false;
    const u8 u1Pad = pData->back();
    if (u1Pad == 0 || u1Pad > PKCS7_TDEA_BLOCK || u1Pad > pData->size())
        return false;
    for (size_t i = pData->size() - u1Pad; i < pData->size(); ++i)
        if ((*pData)[i] != u1Pad)
            return false;
    pData->resize(pData->size() - u1Pad);
    return true;
}

} // namespace softtoken
