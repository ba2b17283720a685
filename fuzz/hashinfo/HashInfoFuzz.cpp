// GetHashInfo over any block: the block an RSA signature request carries.
// The digest area is a heap block of exactly the size its callers give.
#include <cstring>
#include <vector>

#include "interface/HashInfo.h"
#include "slot/SlotRecords.h"
#include "support/FuzzCheck.h"
#include "toolkit/Padding.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    const u32 u4Len = static_cast<u32>(uSize);
    std::vector<u8> vDigest(RSA_BLOCK_MAX, 0xA5);
    u32 u4HashId = 0xA5A5A5A5, u4DigestLen = 0xA5A5A5A5;
    if (!GetHashInfo(pu1Data, u4Len, &u4HashId, vDigest.data(), &u4DigestLen)) {
        FUZZ_CHECK(u4HashId == 0xA5A5A5A5 && u4DigestLen == 0xA5A5A5A5);
        for (u8 u1 : vDigest) {
            FUZZ_CHECK(u1 == 0xA5);
        }
        return 0;
    }
    FUZZ_CHECK(u4HashId >= HASH_MD5 && u4HashId <= HASH_SHA512);
    FUZZ_CHECK(u4Len <= RSA_BLOCK_MAX && pu1Data[0] == 0x00 && pu1Data[1] == 0x01);
    u8 au1Prefix[DIGEST_INFO_PREFIX_MAX];
    const u32 u4PrefixLen = GetDigestInfoPrefix(u4HashId, au1Prefix);
    // 00 01, the FF run, 00, the prefix, at least one digest byte.
    FUZZ_CHECK(u4DigestLen >= 1 && u4DigestLen + u4PrefixLen + 3 <= u4Len);
    FUZZ_CHECK(std::memcmp(pu1Data + u4Len - u4DigestLen - u4PrefixLen, au1Prefix, u4PrefixLen) == 0);
    FUZZ_CHECK(std::memcmp(vDigest.data(), pu1Data + u4Len - u4DigestLen, u4DigestLen) == 0);
    return 0;
}
