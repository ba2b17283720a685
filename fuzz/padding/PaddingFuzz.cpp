// RemovePadding of every scheme over any block, and AddPadding followed by
// RemovePadding over any data. Input: the scheme (byte 0), the block size
// (bytes 1 and 2), then the block or the data. The output areas are heap
// blocks of exactly the size the call may fill.
#include <cstring>
#include <vector>

#include "support/FuzzCheck.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Padding.h"

namespace {

constexpr u32 kTypes[] = {PAD_ZERO, PAD_PKCS1_T1, PAD_PKCS1_T2, PAD_PKCS5, PAD_TYPE9, PAD_ISO7816, 3, 0xFFFFFFFF};
constexpr u8 kUntouched = 0xA5;

void FuzzRemove(const u8 *pu1Block, u32 u4Len, u32 u4Type, u32 u4BlockSize)
{
    // The data inside a block is never longer than the block.
    std::vector<u8> vOut(u4Len, kUntouched);
    u32 u4OutLen = 0xA5A5A5A5;
    const u32 u4Result = RemovePadding(pu1Block, u4Len, u4Type, u4BlockSize, vOut.data(), &u4OutLen);
    if (u4Result != 0) {
        FUZZ_CHECK(u4Result == TARN_E_INVALID_ARG || u4Result == TARN_E_MALFORMED);
        FUZZ_CHECK(u4OutLen == 0xA5A5A5A5);
        for (u8 u1 : vOut) {
            FUZZ_CHECK(u1 == kUntouched);
        }
        return;
    }
    FUZZ_CHECK(u4OutLen <= u4Len);
    if (u4Type == PAD_PKCS1_T1 || u4Type == PAD_PKCS1_T2 || u4Type == PAD_TYPE9) {
        FUZZ_CHECK(u4OutLen >= 1 && u4OutLen <= u4Len - 3);
    }
    if (u4Type != PAD_ISO7816 && u4OutLen != 0) {
        FUZZ_CHECK(std::memcmp(vOut.data(), pu1Block + (u4Type == PAD_PKCS5 ? 0 : u4Len - u4OutLen), u4OutLen) == 0);
    }
    // Without an output area the result is the same.
    u32 u4LenOnly = 0;
    FUZZ_CHECK(RemovePadding(pu1Block, u4Len, u4Type, u4BlockSize, nullptr, &u4LenOnly) == 0 &&
               u4LenOnly == u4OutLen);
}

void FuzzRoundTrip(const u8 *pu1Data, u32 u4Len, u32 u4Type, u32 u4BlockSize)
{
    u32 u4Finished = 0;
    if (AddPadding(pu1Data, u4Len, u4Type, u4BlockSize, nullptr, &u4Finished) != 0) {
        return;
    }
    std::vector<u8> vBlock(u4Finished);
    u32 u4Written = 0;
    FUZZ_CHECK(AddPadding(pu1Data, u4Len, u4Type, u4BlockSize, vBlock.data(), &u4Written) == 0);
    FUZZ_CHECK(u4Written == u4Finished);
    // Zero fill and the 80 00 scheme cannot tell the data's own trailing or
    // leading zeros from the padding; the others give the data back.
    if (u4Type != PAD_PKCS1_T1 && u4Type != PAD_PKCS1_T2 && u4Type != PAD_TYPE9 && u4Type != PAD_PKCS5) {
        return;
    }
    if (u4Len == 0 && u4Type != PAD_PKCS5) {
        return;
    }
    std::vector<u8> vBack(u4Finished);
    u32 u4BackLen = 0;
    FUZZ_CHECK(RemovePadding(vBlock.data(), u4Finished, u4Type, u4BlockSize, vBack.data(), &u4BackLen) == 0);
    FUZZ_CHECK(u4BackLen == u4Len && (u4Len == 0 || std::memcmp(vBack.data(), pu1Data, u4Len) == 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    if (uSize < 3) {
        return 0;
    }
    const u32 u4Type = kTypes[(pu1Data[0] & 0x7F) % (sizeof(kTypes) / sizeof(kTypes[0]))];
    const u32 u4Field = static_cast<u32>(pu1Data[1]) << 8 | pu1Data[2];
    const u8 *pu1Rest = pu1Data + 3;
    const u32 u4Len = static_cast<u32>(uSize - 3);
    if ((pu1Data[0] & 0x80) == 0) {
        // Mostly a block of its own length, as the driver passes them.
        const u32 u4BlockSize = (u4Field & 0x8000) != 0 ? u4Field & 0x7FFF : (u4Field % 2 == 0 ? u4Len : 8);
        FuzzRemove(pu1Rest, u4Len, u4Type, u4BlockSize);
    } else {
        FuzzRoundTrip(pu1Rest, u4Len, u4Type, u4Field % 300);
    }
    return 0;
}
