#include "messaging/OxBlockLayout.h"

#include <cstring>

#include "tarn/ResultCodes.h"

namespace {

u32 GetU32(const u8 *pu1)
{
    u32 u4Value;
    std::memcpy(&u4Value, pu1, sizeof(u4Value));
    return u4Value;
}

} // namespace

u32 OxBlockTotalSize(bool bCreated, u32 u4Created, const u8 *pu1View, size_t uViewSize, u32 *pu4Total)
{
    u32 u4Total;
    if (bCreated) {
        u4Total = u4Created;
    } else {
        // The size comes from another process: trust it only inside the view.
        u4Total = uViewSize >= OX_BLOCK_SIZE_FIELD ? GetU32(pu1View) : 0;
    }
    if (u4Total <= OX_BLOCK_SIZE_FIELD || u4Total > uViewSize) {
        return TARN_E_MALFORMED;
    }
    *pu4Total = u4Total;
    return 0;
}

u32 OxAreaRangeCheck(u32 u4AreaSize, u32 u4Offset, u32 u4Len)
{
    if (u4Offset >= u4AreaSize) {
        return TARN_E_OFFSET_OUTSIDE;
    }
    if (static_cast<u64>(u4Offset) + u4Len > u4AreaSize) {
        return TARN_E_PAST_END;
    }
    return 0;
}

bool OxAnswerPayload(const u8 *pu1Header, u32 u4AreaSize, u32 u4Capacity, u32 *pu4Offset, u32 *pu4Len)
{
    // Length and offset come from the server: both are checked against the
    // message area and the caller's buffer before anything is read.
    const u32 u4Len = GetU32(pu1Header + OX_HEADER_LENGTH_OFFSET);
    const u32 u4Offset = GetU32(pu1Header + OX_HEADER_PAYLOAD_OFFSET);
    if (u4Len == 0 || u4Len > u4Capacity || OxAreaRangeCheck(u4AreaSize, u4Offset, u4Len) != 0) {
        return false;
    }
    *pu4Offset = u4Offset;
    *pu4Len = u4Len;
    return true;
}
