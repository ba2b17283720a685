/*
 * Strips the type-1 padding, then compares the start of the remaining data with each known
 * DigestInfo prefix in turn.
 */
#include "interface/HashInfo.h"

#include <array>
#include <cstring>

#include "slot/SlotRecords.h"
#include "toolkit/Padding.h"

bool GetHashInfo(const u8 *pu1In, u32 u4InLen, u32 *pu4HashId, u8 *pu1Digest, u32 *pu4DigestLen)
{
    // This bound keeps the unpadded data within au1Data.
    if (u4InLen > RSA_BLOCK_MAX) {
        return false;
    }
    std::array<u8, RSA_BLOCK_MAX> au1Data{};
    u32 u4DataLen = 0;
    if (RemovePadding(pu1In, u4InLen, PAD_PKCS1_T1, u4InLen, au1Data.data(), &u4DataLen) != 0) {
        return false;
    }
    static constexpr u32 kHashIds[] = {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_SHA384, HASH_SHA512};
    for (u32 u4HashId : kHashIds) {
        u8 au1Prefix[DIGEST_INFO_PREFIX_MAX] = {};
        const u32 u4PrefixLen = GetDigestInfoPrefix(u4HashId, au1Prefix);
        // The prefix must be strictly shorter, so the digest is never empty: 51 bytes of data less
        // SHA-256's 19-byte prefix leave 32.
        if (u4PrefixLen == 0 || u4PrefixLen >= u4DataLen ||
            std::memcmp(au1Data.data(), au1Prefix, u4PrefixLen) != 0) {
            continue;
        }
        *pu4HashId = u4HashId;
        *pu4DigestLen = u4DataLen - u4PrefixLen;
        std::memcpy(pu1Digest, au1Data.data() + u4PrefixLen, *pu4DigestLen);
        return true;
    }
    return false;
}
