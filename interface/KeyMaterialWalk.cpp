#include "interface/KeyMaterialWalk.h"

#include <cstring>

#include "tarn/ResultCodes.h"
#include "toolkit/Der.h"

namespace {

constexpr u32 kRsa2048ModBits = 2048;
constexpr u8 kIndefiniteLength = 0x80;

// Size and header length of the element at pu1Elem, of which u4Avail bytes
// may be read. Only the length octets that lie inside u4Avail are read.
u32 MeasureElement(const u8 *pu1Elem, u32 u4Avail, u32 *pu4Size, u32 *pu4HeaderLen)
{
    if (u4Avail < 2) {
        return TARN_ERROR_KEY_MATERIAL;
    }
    const u8 u1First = pu1Elem[1];
    // DER has no indefinite form: its content length would read as 0 and the
    // walk would take the content for the next element.
    if (u1First == kIndefiniteLength) {
        return TARN_ERROR_KEY_MATERIAL;
    }
    const u32 u4Following = (u1First & 0x80) != 0 ? (u1First & 0x7Fu) : 0;
    // More than DER_LENGTH_OCTETS_MAX - 1 following octets give size 0 below
    // without being read.
    if (u4Following < DER_LENGTH_OCTETS_MAX && u4Avail - 2 < u4Following) {
        return TARN_ERROR_KEY_MATERIAL;
    }
    u32 u4LenOctets = 0;
    const u32 u4Size = DerGetTlvSize(pu1Elem, &u4LenOctets);
    if (u4Size == 0 || u4Size > u4Avail) {
        return TARN_ERROR_KEY_MATERIAL;
    }
    *pu4Size = u4Size;
    *pu4HeaderLen = 1 + u4LenOctets;
    return 0;
}

u32 ContentOf(const u8 *pu1Elem, u32 u4Avail, u32 u4Max, u32 *pu4Size, DerContent *pContent)
{
    u32 u4HeaderLen = 0;
    u32 u4Result = MeasureElement(pu1Elem, u4Avail, pu4Size, &u4HeaderLen);
    if (u4Result != 0) {
        return u4Result;
    }
    if (*pu4Size - u4HeaderLen > u4Max) {
        return TARN_ERROR_TOO_LONG;
    }
    pContent->pu1Data = pu1Elem + u4HeaderLen;
    pContent->u4Len = *pu4Size - u4HeaderLen;
    return 0;
}

} // namespace

u32 LocateEnvelopeContents(const u8 *pu1In, u32 u4Len, u32 u4ModBits, DerContent *pFirst, DerContent *pSecond)
{
    if (u4ModBits != kRsa2048ModBits) {
        DerContent sm2;
        u32 u4Size = 0;
        u32 u4Result = ContentOf(pu1In, u4Len, SECOND_BLOCK_MAX, &u4Size, &sm2);
        if (u4Result != 0) {
            return u4Result;
        }
        // The reordering of the retries needs C1 and C3 whole.
        if (sm2.u4Len < SM2_CIPHER_MIN) {
            return TARN_ERROR_KEY_MATERIAL;
        }
        *pSecond = sm2;
        return 0;
    }
    u32 u4OuterSize = 0;
    u32 u4OuterHeader = 0;
    u32 u4Result = MeasureElement(pu1In, u4Len, &u4OuterSize, &u4OuterHeader);
    if (u4Result != 0) {
        return u4Result;
    }
    // Inner elements are walked inside the outer element only.
    const u8 *pu1Pos = pu1In + u4OuterHeader;
    u32 u4Remaining = u4OuterSize - u4OuterHeader;
    for (u32 i = 0; i < 3; ++i) {
        u32 u4Size = 0;
        u32 u4Header = 0;
        u4Result = MeasureElement(pu1Pos, u4Remaining, &u4Size, &u4Header);
        if (u4Result != 0) {
            return u4Result;
        }
        pu1Pos += u4Size;
        u4Remaining -= u4Size;
    }
    DerContent first;
    u32 u4Size = 0;
    u4Result = ContentOf(pu1Pos, u4Remaining, FIRST_BLOCK_MAX, &u4Size, &first);
    if (u4Result != 0) {
        return u4Result;
    }
    pu1Pos += u4Size;
    u4Remaining -= u4Size;
    DerContent second;
    u4Result = ContentOf(pu1Pos, u4Remaining, SECOND_BLOCK_MAX, &u4Size, &second);
    if (u4Result != 0) {
        return u4Result;
    }
    *pFirst = first;
    *pSecond = second;
    return 0;
}

void ReorderSm2Cipher(const u8 *pu1In, u32 u4Len, bool bToC1C3C2, u8 *pu1Out)
{
    const u32 u4C2Len = u4Len - SM2_CIPHER_MIN;
    std::memcpy(pu1Out, pu1In, SM2_C1_LEN);
    if (bToC1C3C2) {
        std::memcpy(pu1Out + SM2_C1_LEN, pu1In + u4Len - SM2_C3_LEN, SM2_C3_LEN);
        std::memcpy(pu1Out + SM2_C1_LEN + SM2_C3_LEN, pu1In + SM2_C1_LEN, u4C2Len);
    } else {
        std::memcpy(pu1Out + SM2_C1_LEN, pu1In + SM2_CIPHER_MIN, u4C2Len);
        std::memcpy(pu1Out + SM2_C1_LEN + u4C2Len, pu1In + SM2_C1_LEN, SM2_C3_LEN);
    }
}
