// What the session protocol reads of a shared block that another process may
// have written: the block's size field when the block is opened, and the
// length and offset of an answer, over any view. Input: byte 0 bit 0 says
// whether this process made the block, bytes 1..4 the total it would make,
// bytes 5..6 the caller's answer room, the rest the view's bytes. The view,
// the message area and the caller's buffer are heap blocks of exactly their
// size, so AddressSanitizer sees any byte read or written past them.
#include <cstring>
#include <vector>

#include "messaging/OxBlockLayout.h"
#include "support/FuzzCheck.h"
#include "tarn/ResultCodes.h"

namespace {

constexpr u8 kUntouched = 0xA5;
constexpr u32 kPrefix = 7;

u32 Le32(const u8 *pu1)
{
    return static_cast<u32>(pu1[0]) | static_cast<u32>(pu1[1]) << 8 | static_cast<u32>(pu1[2]) << 16 |
           static_cast<u32>(pu1[3]) << 24;
}

// The range rule read again in 64-bit arithmetic.
u32 RefRange(u32 u4Area, u32 u4Offset, u32 u4Len)
{
    if (u4Offset >= u4Area) {
        return TARN_E_OFFSET_OUTSIDE;
    }
    return static_cast<u64>(u4Offset) + static_cast<u64>(u4Len) > u4Area ? TARN_E_PAST_END : 0;
}

void CheckRange(u32 u4Area, u32 u4Offset, u32 u4Len)
{
    const u32 u4Result = OxAreaRangeCheck(u4Area, u4Offset, u4Len);
    FUZZ_CHECK(u4Result == RefRange(u4Area, u4Offset, u4Len));
    if (u4Result == 0) {
        FUZZ_CHECK(u4Offset < u4Area && u4Len <= u4Area - u4Offset);
    }
}

// The answer read as the client reads it: the header from the area's start,
// then the payload copied into a buffer of exactly the caller's room.
void ReadAnswer(const std::vector<u8> &vArea, u32 u4Capacity)
{
    const u32 u4Area = static_cast<u32>(vArea.size());
    const u8 *pu1Header = vArea.data();
    const u32 u4HeaderLen = Le32(pu1Header + OX_HEADER_LENGTH_OFFSET);
    const u32 u4HeaderOffset = Le32(pu1Header + OX_HEADER_PAYLOAD_OFFSET);
    CheckRange(u4Area, u4HeaderOffset, u4HeaderLen);

    u32 u4Offset = 0xA5A5A5A5, u4Len = 0xA5A5A5A5;
    const bool bRead = OxAnswerPayload(pu1Header, u4Area, u4Capacity, &u4Offset, &u4Len);
    const bool bRef =
        u4HeaderLen != 0 && u4HeaderLen <= u4Capacity && RefRange(u4Area, u4HeaderOffset, u4HeaderLen) == 0;
    FUZZ_CHECK(bRead == bRef);
    std::vector<u8> vOut(u4Capacity, kUntouched);
    if (!bRead) {
        FUZZ_CHECK(u4Offset == 0xA5A5A5A5 && u4Len == 0xA5A5A5A5);
        return;
    }
    FUZZ_CHECK(u4Offset == u4HeaderOffset && u4Len == u4HeaderLen);
    std::memcpy(vOut.data(), vArea.data() + u4Offset, u4Len);
    FUZZ_CHECK(std::memcmp(vOut.data(), vArea.data() + u4Offset, u4Len) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    if (uSize < kPrefix) {
        return 0;
    }
    const bool bCreated = (pu1Data[0] & 1) != 0;
    const u32 u4Created = Le32(pu1Data + 1);
    const u32 u4Capacity = static_cast<u32>(pu1Data[5]) | static_cast<u32>(pu1Data[6]) << 8;
    const std::vector<u8> vView(pu1Data + kPrefix, pu1Data + uSize);

    u32 u4Total = 0xA5A5A5A5;
    const u32 u4Result = OxBlockTotalSize(bCreated, u4Created, vView.data(), vView.size(), &u4Total);
    const u64 u8Ref = bCreated ? u4Created : (vView.size() >= OX_BLOCK_SIZE_FIELD ? Le32(vView.data()) : 0);
    const bool bRefOk = u8Ref > OX_BLOCK_SIZE_FIELD && u8Ref <= vView.size();
    FUZZ_CHECK((u4Result == 0) == bRefOk);
    if (u4Result != 0) {
        FUZZ_CHECK(u4Result == TARN_E_MALFORMED && u4Total == 0xA5A5A5A5);
        return 0;
    }
    FUZZ_CHECK(u4Total == u8Ref && u4Total > OX_BLOCK_SIZE_FIELD && u4Total <= vView.size());

    // The message area the block's handle keeps: what follows the size field.
    const std::vector<u8> vArea(vView.begin() + OX_BLOCK_SIZE_FIELD, vView.begin() + u4Total);
    // A request needs room for its header: smaller areas never see an answer.
    if (vArea.size() >= OX_HEADER_SIZE) {
        ReadAnswer(vArea, u4Capacity);
    }
    // Any offset and length, also those no header carries.
    CheckRange(static_cast<u32>(vArea.size()), u4Created, u4Capacity);
    CheckRange(static_cast<u32>(vArea.size()), u4Capacity, u4Created);
    return 0;
}
