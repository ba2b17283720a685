// The walk over the encryption import's key material (RSA-2048: the fourth
// and fifth elements of the authority's envelope; SM2: the content of one
// element), then what the import does with the result: the copies into the
// envelope's blocks and, for SM2, both reorderings of the ciphertext. The
// first input byte picks the key length, the rest is the material.
#include <cstring>
#include <vector>

#include "interface/KeyMaterialWalk.h"
#include "support/FuzzCheck.h"
#include "tarn/ResultCodes.h"

namespace {

bool Inside(const DerContent &content, const u8 *pu1In, u32 u4Len)
{
    return content.pu1Data >= pu1In && content.pu1Data <= pu1In + u4Len &&
           content.u4Len <= static_cast<u32>(pu1In + u4Len - content.pu1Data);
}

// The walk read again from its description, in 64-bit arithmetic, as the
// oracle the routine's answer is compared with: code and both contents.
struct RefElement {
    u64 u8Header = 0;
    u64 u8Size = 0;
};

u32 RefMeasure(const u8 *pu1Elem, u64 u8Avail, RefElement *pElem)
{
    if (u8Avail < 2 || pu1Elem[1] == 0x80) {
        return TARN_ERROR_KEY_MATERIAL;
    }
    u64 u8Content = pu1Elem[1];
    pElem->u8Header = 2;
    if ((pu1Elem[1] & 0x80) != 0) {
        const u32 n = pu1Elem[1] & 0x7Fu;
        if (n > 3 || u8Avail < 2 + n) {
            return TARN_ERROR_KEY_MATERIAL;
        }
        u8Content = 0;
        for (u32 i = 0; i < n; ++i) {
            u8Content = u8Content << 8 | pu1Elem[2 + i];
        }
        pElem->u8Header = 2 + n;
    }
    pElem->u8Size = pElem->u8Header + u8Content;
    return pElem->u8Size <= u8Avail ? 0 : TARN_ERROR_KEY_MATERIAL;
}

u32 RefContent(const u8 *pu1Elem, u64 u8Avail, u64 u8Max, RefElement *pElem, DerContent *pContent)
{
    const u32 u4Result = RefMeasure(pu1Elem, u8Avail, pElem);
    if (u4Result != 0) {
        return u4Result;
    }
    if (pElem->u8Size - pElem->u8Header > u8Max) {
        return TARN_ERROR_TOO_LONG;
    }
    pContent->pu1Data = pu1Elem + pElem->u8Header;
    pContent->u4Len = static_cast<u32>(pElem->u8Size - pElem->u8Header);
    return 0;
}

u32 RefLocate(const u8 *pu1In, u32 u4Len, u32 u4ModBits, DerContent *pFirst, DerContent *pSecond)
{
    RefElement elem;
    if (u4ModBits != 2048) {
        const u32 u4Result = RefContent(pu1In, u4Len, SECOND_BLOCK_MAX, &elem, pSecond);
        if (u4Result != 0) {
            return u4Result;
        }
        return pSecond->u4Len < SM2_CIPHER_MIN ? TARN_ERROR_KEY_MATERIAL : 0;
    }
    u32 u4Result = RefMeasure(pu1In, u4Len, &elem);
    if (u4Result != 0) {
        return u4Result;
    }
    const u8 *pu1Pos = pu1In + elem.u8Header;
    u64 u8Remaining = elem.u8Size - elem.u8Header;
    for (int i = 0; i < 3; ++i) {
        u4Result = RefMeasure(pu1Pos, u8Remaining, &elem);
        if (u4Result != 0) {
            return u4Result;
        }
        pu1Pos += elem.u8Size;
        u8Remaining -= elem.u8Size;
    }
    u4Result = RefContent(pu1Pos, u8Remaining, FIRST_BLOCK_MAX, &elem, pFirst);
    if (u4Result != 0) {
        return u4Result;
    }
    pu1Pos += elem.u8Size;
    u8Remaining -= elem.u8Size;
    return RefContent(pu1Pos, u8Remaining, SECOND_BLOCK_MAX, &elem, pSecond);
}

void CheckSm2Orders(const DerContent &second)
{
    // Each order read into an area of exactly the ciphertext's size.
    std::vector<u8> vC1C3C2(second.u4Len);
    std::vector<u8> vBack(second.u4Len);
    ReorderSm2Cipher(second.pu1Data, second.u4Len, true, vC1C3C2.data());
    ReorderSm2Cipher(vC1C3C2.data(), second.u4Len, false, vBack.data());
    FUZZ_CHECK(std::memcmp(vBack.data(), second.pu1Data, second.u4Len) == 0);
    FUZZ_CHECK(std::memcmp(vC1C3C2.data(), second.pu1Data, SM2_C1_LEN) == 0);
    FUZZ_CHECK(std::memcmp(vC1C3C2.data() + SM2_C1_LEN, second.pu1Data + second.u4Len - SM2_C3_LEN, SM2_C3_LEN) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    if (uSize < 1) {
        return 0;
    }
    const u32 u4ModBits = (pu1Data[0] & 1) != 0 ? 2048 : 256;
    const u8 *pu1In = pu1Data + 1;
    const u32 u4Len = static_cast<u32>(uSize - 1);

    const u8 u1Marker = 0xA5;
    DerContent first{&u1Marker, 0xA5A5A5A5};
    DerContent second{&u1Marker, 0xA5A5A5A5};
    const u32 u4Result = LocateEnvelopeContents(pu1In, u4Len, u4ModBits, &first, &second);
    FUZZ_CHECK(u4Result == 0 || u4Result == TARN_ERROR_KEY_MATERIAL || u4Result == TARN_ERROR_TOO_LONG);
    DerContent refFirst, refSecond;
    FUZZ_CHECK(RefLocate(pu1In, u4Len, u4ModBits, &refFirst, &refSecond) == u4Result);
    if (u4Result != 0) {
        FUZZ_CHECK(first.pu1Data == &u1Marker && second.pu1Data == &u1Marker);
        return 0;
    }
    FUZZ_CHECK(second.pu1Data == refSecond.pu1Data && second.u4Len == refSecond.u4Len);
    FUZZ_CHECK(u4ModBits != 2048 || (first.pu1Data == refFirst.pu1Data && first.u4Len == refFirst.u4Len));
    FUZZ_CHECK(Inside(second, pu1In, u4Len) && second.u4Len <= SECOND_BLOCK_MAX);
    std::vector<u8> vSecondBlock(SECOND_BLOCK_MAX);
    std::memcpy(vSecondBlock.data(), second.pu1Data, second.u4Len);
    if (u4ModBits == 2048) {
        FUZZ_CHECK(Inside(first, pu1In, u4Len) && first.u4Len <= FIRST_BLOCK_MAX);
        // The fourth element lies before the fifth, without overlap.
        FUZZ_CHECK(first.pu1Data + first.u4Len < second.pu1Data);
        std::vector<u8> vFirstBlock(FIRST_BLOCK_MAX);
        std::memcpy(vFirstBlock.data(), first.pu1Data, first.u4Len);
    } else {
        FUZZ_CHECK(first.pu1Data == &u1Marker && first.u4Len == 0xA5A5A5A5);
        FUZZ_CHECK(second.u4Len >= SM2_CIPHER_MIN);
        // The content follows the outer element's tag and length octets.
        const u32 u4Header = (pu1In[1] & 0x80) != 0 ? 2 + (pu1In[1] & 0x7Fu) : 2;
        FUZZ_CHECK(second.pu1Data == pu1In + u4Header);
        CheckSm2Orders(second);
    }
    return 0;
}
