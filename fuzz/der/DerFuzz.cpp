// DerGetTlvSize and the DER encoders over any input. The first byte picks the
// routine; every output area is a heap block of exactly the size the
// encoding can take, so AddressSanitizer sees a byte written past it, and
// every element written is measured again with DerGetTlvSize.
#include <algorithm>
#include <cstring>
#include <vector>

#include "slot/SlotRecords.h"
#include "support/FuzzCheck.h"
#include "toolkit/Der.h"

namespace {

// Room callers give the public key encoders.
constexpr u32 kPubKeyOutCapacity = 1024;
// Tag, at most three length octets, a leading 0x00.
constexpr u32 kHeaderMax = 5;

void CheckElement(const u8 *pu1Elem, u32 u4Written)
{
    u32 u4LenOctets = 0;
    FUZZ_CHECK(DerGetTlvSize(pu1Elem, &u4LenOctets) == u4Written);
    FUZZ_CHECK(u4LenOctets >= 1 && u4LenOctets <= 3);
}

void FuzzTlvSize(const u8 *pu1In, u32 u4Len)
{
    if (u4Len < 2) {
        return;
    }
    const u32 n = (pu1In[1] & 0x80) != 0 ? (pu1In[1] & 0x7Fu) : 0;
    // The header must be there for the routine to read it; more than three
    // following octets are refused unread.
    if (n < DER_LENGTH_OCTETS_MAX && u4Len < 2 + n) {
        return;
    }
    u32 u4LenOctets = 0xA5A5A5A5;
    const u32 u4Size = DerGetTlvSize(pu1In, &u4LenOctets);
    if (n + 1 > DER_LENGTH_OCTETS_MAX) {
        FUZZ_CHECK(u4Size == 0 && u4LenOctets == 0xA5A5A5A5);
        return;
    }
    FUZZ_CHECK(u4LenOctets == n + 1);
    u32 u4Content = (pu1In[1] & 0x80) != 0 ? 0 : pu1In[1];
    for (u32 i = 0; i < n; ++i) {
        u4Content = u4Content << 8 | pu1In[2 + i];
    }
    FUZZ_CHECK(u4Size == 1 + u4LenOctets + u4Content && u4Size < (1u << 24) + 5);
    FUZZ_CHECK(DerGetTlvSize(pu1In, nullptr) == u4Size);
}

void FuzzTlv(u8 u1Tag, const u8 *pu1In, u32 u4Len)
{
    if (u1Tag == DER_TAG_OID) {
        std::vector<u8> vText(pu1In, pu1In + u4Len);
        vText.push_back(0);
        // 255 characters make at most 256 arcs of at most five bytes.
        std::vector<u8> vOut(2 + 5 * (DER_OID_TEXT_MAX + 1));
        const u32 u4Written = DerEncodeTlv(u1Tag, vText.data(), 0, vOut.data());
        FUZZ_CHECK(u4Written <= vOut.size());
        FUZZ_CHECK(vOut[0] == DER_TAG_OID);
        // One length byte whatever the content: callers keep it below 128.
        FUZZ_CHECK(u4Written == 0 || ((u4Written - 2) & 0xFF) == vOut[1]);
        return;
    }
    std::vector<u8> vOut(kHeaderMax + u4Len);
    const u32 u4Written = DerEncodeTlv(u1Tag, pu1In, u4Len, vOut.data());
    if (u4Written == 0) {
        FUZZ_CHECK((u1Tag == DER_TAG_INTEGER && u4Len == 0) || u4Len >= DER_CONTENT_MAX);
        return;
    }
    FUZZ_CHECK(u4Written <= vOut.size());
    CheckElement(vOut.data(), u4Written);
    if (u1Tag != DER_TAG_INTEGER && u1Tag != DER_TAG_BIT_STRING && u4Len != 0) {
        FUZZ_CHECK(std::memcmp(vOut.data() + u4Written - u4Len, pu1In, u4Len) == 0);
    }
}

void FuzzFixedInteger(u32 u4Width, const u8 *pu1In, u32 u4Len)
{
    std::vector<u8> vOut(kHeaderMax + u4Width);
    const u32 u4Written = DerEncodeFixedInteger(pu1In, u4Len, u4Width, vOut.data());
    if (u4Written == 0) {
        return;
    }
    FUZZ_CHECK(u4Width >= 1 && u4Width <= DER_FIXED_WIDTH_MAX && u4Written <= vOut.size());
    CheckElement(vOut.data(), u4Written);
    u32 u4LenOctets = 0;
    const u32 u4Content = DerGetTlvSize(vOut.data(), &u4LenOctets) - 1 - u4LenOctets;
    FUZZ_CHECK(u4Content == u4Width || u4Content == u4Width + 1);
}

void FuzzPubKey(const u8 *pu1In, u32 u4Len)
{
    BlkPubKey blk;
    std::memset(&blk, 0, sizeof(blk));
    std::memcpy(&blk, pu1In, std::min<u32>(u4Len, sizeof(blk)));
    std::vector<u8> vOut(kPubKeyOutCapacity);
    u32 u4OutLen = 0xA5A5A5A5;
    BlkPubKey2Der(&blk, vOut.data(), &u4OutLen);
    FUZZ_CHECK(u4OutLen <= vOut.size());
    if (u4OutLen != 0) {
        CheckElement(vOut.data(), u4OutLen);
    }
    u4OutLen = 0xA5A5A5A5;
    BlkPubKey2CertPubKey(&blk, vOut.data(), &u4OutLen);
    FUZZ_CHECK(u4OutLen <= vOut.size());
    if (u4OutLen != 0 && blk.m_u4AlgId == ALG_RSA) {
        CheckElement(vOut.data(), u4OutLen);
    } else if (u4OutLen != 0) {
        FUZZ_CHECK(vOut[0] == 0x04 && u4OutLen == 2 * blk.m_u4ModLen + 1);
    }
}

void FuzzSm2Signature(const u8 *pu1In, u32 u4Len)
{
    const u32 u4Half = u4Len / 2;
    std::vector<u8> vR(pu1In, pu1In + u4Half);
    std::vector<u8> vS(pu1In + u4Half, pu1In + 2 * u4Half);
    // SEQUENCE header and two integers of the full width.
    std::vector<u8> vOut(4 + 2 * (kHeaderMax + u4Half));
    u32 u4OutLen = 0xA5A5A5A5;
    SM2Sign2Der(vR.data(), vS.data(), u4Half, vOut.data(), &u4OutLen);
    FUZZ_CHECK(u4OutLen <= vOut.size());
    if (u4OutLen != 0) {
        CheckElement(vOut.data(), u4OutLen);
    } else {
        FUZZ_CHECK(u4Half == 0 || u4Half > DER_FIXED_WIDTH_MAX);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    if (uSize < 3) {
        return 0;
    }
    const u8 *pu1In = pu1Data + 3;
    const u32 u4Len = static_cast<u32>(uSize - 3);
    switch (pu1Data[0] % 5) {
    case 0:
        FuzzTlvSize(pu1In, u4Len);
        break;
    case 1:
        FuzzTlv(pu1Data[1], pu1In, u4Len);
        break;
    case 2:
        FuzzFixedInteger((static_cast<u32>(pu1Data[1]) << 8 | pu1Data[2]) % 600, pu1In, u4Len);
        break;
    case 3:
        FuzzPubKey(pu1In, u4Len);
        break;
    default:
        FuzzSm2Signature(pu1In, u4Len);
        break;
    }
    return 0;
}
