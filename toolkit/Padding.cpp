/*
 * Pads data to the block a cipher or RSA operation needs, strips that padding again, and supplies
 * the DER bytes that stand before a digest in a PKCS #1 signature. AddPadding and RemovePadding
 * pick the scheme by type and check its lengths before they write anything. A null output buffer
 * turns either call into a length query, so a caller can measure first and fetch the data with a
 * second call. No state is kept between calls.
 */
#include "toolkit/Padding.h"

#include <cstring>

#include "slot/SlotRecords.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Random.h"

namespace {

// Moves or copies: the block-cipher schemes allow padding in place.
void CopyData(const u8 *pu1In, u32 u4InLen, u8 *pu1Out)
{
    // The length test lets pu1In be null for empty input.
    if (pu1Out != pu1In && u4InLen != 0) {
        std::memmove(pu1Out, pu1In, u4InLen);
    }
}

// Copies with memcpy, so unlike CopyData the output must not overlap the data.
void StoreResult(const u8 *pu1Data, u32 u4DataLen, u8 *pu1Out, u32 *pu4OutLen)
{
    if (pu1Out != nullptr && u4DataLen != 0) {
        std::memcpy(pu1Out, pu1Data, u4DataLen);
    }
    if (pu4OutLen != nullptr) {
        *pu4OutLen = u4DataLen;
    }
}

} // namespace

u32 AddPadding(const u8 *pu1In, u32 u4InLen, u32 u4Type, u32 u4BlockSize, u8 *pu1Out, u32 *pu4OutLen)
{
    // Every scheme needs a block; the block-cipher ones divide by it.
    if (u4BlockSize == 0) {
        return TARN_E_INVALID_ARG;
    }
    u32 u4Finished = 0;
    switch (u4Type) {
    case PAD_ZERO: {
        // The data ends up right-aligned: 3 bytes in a block of 8 get 5 leading zeros. Those zeros
        // are written before the data moves, so the data must not lie in that front part of
        // pu1Out.
        if (u4BlockSize < u4InLen) {
            return TARN_E_INVALID_ARG;
        }
        u4Finished = u4BlockSize;
        if (pu1Out != nullptr) {
            std::memset(pu1Out, 0x00, u4BlockSize - u4InLen);
            CopyData(pu1In, u4InLen, pu1Out + (u4BlockSize - u4InLen));
        }
        break;
    }
    case PAD_PKCS1_T1:
    case PAD_PKCS1_T2:
    case PAD_TYPE9: {
        // Testing for 3 first keeps the subtraction from wrapping.
        if (u4BlockSize < 3 || u4InLen > u4BlockSize - 3) {
            return TARN_E_INVALID_ARG;
        }
        // The 3 covers the leading 00, the type and the separator. With a block of 128 and 20 data
        // bytes, k is 105 and the data starts at offset 108.
        const u32 k = u4BlockSize - u4InLen - 3;
        u4Finished = u4BlockSize;
        if (pu1Out != nullptr) {
            // Type 2 filler has to be free of zeros because RemovePadding takes the first zero
            // after the type byte as the separator.
            if (u4Type == PAD_PKCS1_T2) {
                // Drawn first: a failed source then leaves only the cleared
                // filler behind, never a block that looks finished.
                const u32 u4Random = GenRandomNonZero(pu1Out + 2, k);
                if (u4Random != TARN_OK) {
                    return u4Random;
                }
            } else {
                std::memset(pu1Out + 2, 0xFF, k);
            }
            pu1Out[0] = 0x00;
            pu1Out[1] = static_cast<u8>(u4Type);
            pu1Out[2 + k] = 0x00;
            CopyData(pu1In, u4InLen, pu1Out + 3 + k);
        }
        break;
    }
    case PAD_PKCS5: {
        // The pad count is stored in a single byte.
        if (u4BlockSize > 255) {
            return TARN_E_INVALID_ARG;
        }
        // Runs from 1 to u4BlockSize: with blocks of 8, 5 bytes get 3 more and 16 bytes get a
        // whole extra block, so there is always a count byte to read back.
        const u32 n = u4BlockSize - (u4InLen % u4BlockSize);
        if (u4InLen > 0xFFFFFFFFu - n) {
            return TARN_E_INVALID_ARG;
        }
        u4Finished = u4InLen + n;
        if (pu1Out != nullptr) {
            CopyData(pu1In, u4InLen, pu1Out);
            std::memset(pu1Out + u4InLen, static_cast<int>(n), n);
        }
        break;
    }
    case PAD_ISO7816: {
        const u32 r = u4InLen % u4BlockSize;
        // Data that already fills its blocks gets nothing, while empty input gets a full block.
        // With blocks of 16, lengths 5, 16 and 0 give n = 11, 0 and 16.
        const u32 n = r != 0 ? u4BlockSize - r : (u4InLen == 0 ? u4BlockSize : 0);
        if (u4InLen > 0xFFFFFFFFu - n) {
            return TARN_E_INVALID_ARG;
        }
        u4Finished = u4InLen + n;
        if (pu1Out != nullptr) {
            CopyData(pu1In, u4InLen, pu1Out);
            if (n > 0) {
                pu1Out[u4InLen] = 0x80;
                std::memset(pu1Out + u4InLen + 1, 0x00, n - 1);
            }
        }
        break;
    }
    default:
        return TARN_E_INVALID_ARG;
    }
    // Reached on success only, so a failed call leaves *pu4OutLen as it was.
    if (pu4OutLen != nullptr) {
        *pu4OutLen = u4Finished;
    }
    return TARN_OK;
}

u32 RemovePadding(const u8 *pu1In, u32 u4InLen, u32 u4Type, u32 u4BlockSize, u8 *pu1Out, u32 *pu4OutLen)
{
    if (u4BlockSize == 0) {
        return TARN_E_INVALID_ARG;
    }
    switch (u4Type) {
    case PAD_ZERO: {
        if (u4InLen != u4BlockSize) {
            return TARN_E_INVALID_ARG;
        }
        // Leading zeros of the data itself cannot be told from padding and go too; an all-zero
        // block yields length 0.
        u32 i = 0;
        while (i < u4InLen && pu1In[i] == 0x00) ++i;
        StoreResult(pu1In + i, u4InLen - i, pu1Out, pu4OutLen);
        return TARN_OK;
    }
    case PAD_PKCS1_T1:
    case PAD_PKCS1_T2:
    case PAD_TYPE9: {
        if (u4InLen != u4BlockSize) {
            return TARN_E_INVALID_ARG;
        }
        // 00, type, separator and one data byte at the least.
        if (u4InLen < 4 || pu1In[0] != 0x00 || pu1In[1] != u4Type) {
            return TARN_E_MALFORMED;
        }
        // Both searches stop at u4InLen - 2, so at least one data byte follows the separator. A
        // block padded from empty input is therefore reported as malformed.
        u32 u4Sep = 2;
        if (u4Type == PAD_PKCS1_T2) {
            while (u4Sep <= u4InLen - 2 && pu1In[u4Sep] != 0x00) ++u4Sep;
            if (u4Sep > u4InLen - 2) {
                return TARN_E_MALFORMED;
            }
        } else {
            while (u4Sep < u4InLen - 2 && pu1In[u4Sep] == 0xFF) ++u4Sep;
            if (pu1In[u4Sep] != 0x00) {
                return TARN_E_MALFORMED;
            }
        }
        StoreResult(pu1In + u4Sep + 1, u4InLen - u4Sep - 1, pu1Out, pu4OutLen);
        return TARN_OK;
    }
    case PAD_PKCS5: {
        if (u4InLen == 0 || u4InLen % u4BlockSize != 0) {
            return TARN_E_INVALID_ARG;
        }
        const u32 n = pu1In[u4InLen - 1];
        // The input is at least one block long here, so this bound also keeps u4InLen - n from
        // wrapping.
        if (n == 0 || n > u4BlockSize) {
            return TARN_E_MALFORMED;
        }
        StoreResult(pu1In, u4InLen - n, pu1Out, pu4OutLen);
        return TARN_OK;
    }
    case PAD_ISO7816: {
        u32 u4Zeros = 0;
        while (u4Zeros < u4InLen && pu1In[u4InLen - 1 - u4Zeros] == 0x00) ++u4Zeros;
        // The second test covers empty and all-zero input, and keeps the marker lookup below
        // inside the buffer.
        if (u4Zeros > u4BlockSize || u4Zeros == u4InLen) {
            return TARN_E_MALFORMED;
        }
        // An ending of 80 00 00 drops 3 bytes: two zeros and the marker.
        u32 u4Dropped = u4Zeros;
        if (pu1In[u4InLen - 1 - u4Zeros] == 0x80) ++u4Dropped;
        // Only the length: the data stays where it is.
        if (pu4OutLen != nullptr) {
            *pu4OutLen = u4InLen - u4Dropped;
        }
        return TARN_OK;
    }
    default:
        return TARN_E_INVALID_ARG;
    }
}

// Copies at most 19 bytes to pu1Out, and the caller appends the digest. The prefix's last byte is
// the digest length and its second byte counts all that follows: for SHA-256, 17 prefix bytes and
// 32 digest bytes make 0x31.
u8 GetDigestInfoPrefix(u32 u4HashId, u8 *pu1Out)
{
    static const u8 s_au1Md5[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                  0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    static const u8 s_au1Sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    static const u8 s_au1Sha256[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    static const u8 s_au1Sha384[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    static const u8 s_au1Sha512[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    const u8 *pu1Prefix = nullptr;
    u8 u1Len = 0;
    switch (u4HashId) {
    case HASH_MD5:    pu1Prefix = s_au1Md5;    u1Len = sizeof(s_au1Md5);    break;
    case HASH_SHA1:   pu1Prefix = s_au1Sha1;   u1Len = sizeof(s_au1Sha1);   break;
    case HASH_SHA256: pu1Prefix = s_au1Sha256; u1Len = sizeof(s_au1Sha256); break;
    case HASH_SHA384: pu1Prefix = s_au1Sha384; u1Len = sizeof(s_au1Sha384); break;
    case HASH_SHA512: pu1Prefix = s_au1Sha512; u1Len = sizeof(s_au1Sha512); break;
    default: return 0; // SM3 signatures carry no DigestInfo
    }
    std::memcpy(pu1Out, pu1Prefix, u1Len);
    return u1Len;
}
