/*
 * Encrypts or decrypts whole 16-byte blocks with SM4 in ECB or CBC mode. SM4Crypt checks its
 * arguments, has Sm4ExpandKey turn the key into 32 round keys, then hands these with each block to
 * Sm4Block. The direction lies in the order of the round keys, so one block routine serves both.
 * Tables and round constants are built at compile time, so calls share no mutable state.
 */
#include "toolkit/Sm4.h"

#include <array>
#include <cstring>

#include "toolkit/SymCipher.h"
#include "toolkit/Wipe.h"

namespace {

constexpr u32 SM4_BLOCK = 16;
constexpr u32 SM4_ROUNDS = 32;

// GB/T 32907-2016, 6.2.
constexpr u8 kSbox[256] = {
    0xD6, 0x90, 0xE9, 0xFE, 0xCC, 0xE1, 0x3D, 0xB7, 0x16, 0xB6, 0x14, 0xC2, 0x28, 0xFB, 0x2C, 0x05,
    0x2B, 0x67, 0x9A, 0x76, 0x2A, 0xBE, 0x04, 0xC3, 0xAA, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9C, 0x42, 0x50, 0xF4, 0x91, 0xEF, 0x98, 0x7A, 0x33, 0x54, 0x0B, 0x43, 0xED, 0xCF, 0xAC, 0x62,
    0xE4, 0xB3, 0x1C, 0xA9, 0xC9, 0x08, 0xE8, 0x95, 0x80, 0xDF, 0x94, 0xFA, 0x75, 0x8F, 0x3F, 0xA6,
    0x47, 0x07, 0xA7, 0xFC, 0xF3, 0x73, 0x17, 0xBA, 0x83, 0x59, 0x3C, 0x19, 0xE6, 0x85, 0x4F, 0xA8,
    0x68, 0x6B, 0x81, 0xB2, 0x71, 0x64, 0xDA, 0x8B, 0xF8, 0xEB, 0x0F, 0x4B, 0x70, 0x56, 0x9D, 0x35,
    0x1E, 0x24, 0x0E, 0x5E, 0x63, 0x58, 0xD1, 0xA2, 0x25, 0x22, 0x7C, 0x3B, 0x01, 0x21, 0x78, 0x87,
    0xD4, 0x00, 0x46, 0x57, 0x9F, 0xD3, 0x27, 0x52, 0x4C, 0x36, 0x02, 0xE7, 0xA0, 0xC4, 0xC8, 0x9E,
    0xEA, 0xBF, 0x8A, 0xD2, 0x40, 0xC7, 0x38, 0xB5, 0xA3, 0xF7, 0xF2, 0xCE, 0xF9, 0x61, 0x15, 0xA1,
    0xE0, 0xAE, 0x5D, 0xA4, 0x9B, 0x34, 0x1A, 0x55, 0xAD, 0x93, 0x32, 0x30, 0xF5, 0x8C, 0xB1, 0xE3,
    0x1D, 0xF6, 0xE2, 0x2E, 0x82, 0x66, 0xCA, 0x60, 0xC0, 0x29, 0x23, 0xAB, 0x0D, 0x53, 0x4E, 0x6F,
    0xD5, 0xDB, 0x37, 0x45, 0xDE, 0xFD, 0x8E, 0x2F, 0x03, 0xFF, 0x6A, 0x72, 0x6D, 0x6C, 0x5B, 0x51,
    0x8D, 0x1B, 0xAF, 0x92, 0xBB, 0xDD, 0xBC, 0x7F, 0x11, 0xD9, 0x5C, 0x41, 0x1F, 0x10, 0x5A, 0xD8,
    0x0A, 0xC1, 0x31, 0x88, 0xA5, 0xCD, 0x7B, 0xBD, 0x2D, 0x74, 0xD0, 0x12, 0xB8, 0xE5, 0xB4, 0xB0,
    0x89, 0x69, 0x97, 0x4A, 0x0C, 0x96, 0x77, 0x7E, 0x65, 0xB9, 0xF1, 0x09, 0xC5, 0x6E, 0xC6, 0x84,
    0x18, 0xF0, 0x7D, 0xEC, 0x3A, 0xDC, 0x4D, 0x20, 0x79, 0xEE, 0x5F, 0x3E, 0xD7, 0xCB, 0x39, 0x48};

// Fails on the first repeated value. With 256 one-byte entries, no repeat means every value occurs
// once, so changing a single entry to another value stops the build.
constexpr bool SboxIsPermutation()
{
    bool abSeen[256] = {};
    for (u32 i = 0; i < 256; ++i) {
        if (abSeen[kSbox[i]]) return false;
        abSeen[kSbox[i]] = true;
    }
    return true;
}
static_assert(SboxIsPermutation(), "SM4 S-box");

constexpr u32 kFk[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

// Both counts are masked because shifting a u32 by 32 is undefined. For n = 32, which MakeT passes
// when k is 0, both become 0 and x comes back unchanged.
constexpr u32 Rotl32(u32 x, u32 n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }

constexpr u32 LinearL(u32 b) { return b ^ Rotl32(b, 2) ^ Rotl32(b, 10) ^ Rotl32(b, 18) ^ Rotl32(b, 24); }
constexpr u32 LinearKeyL(u32 b) { return b ^ Rotl32(b, 13) ^ Rotl32(b, 23); }

// tau followed by L, one lookup per byte: L is linear and commutes with rotation.
constexpr std::array<std::array<u32, 256>, 4> MakeT()
{
    std::array<std::array<u32, 256>, 4> t{};
    for (u32 x = 0; x < 256; ++x) {
        const u32 v = LinearL(u32(kSbox[x]) << 24);
        // Table k serves the byte k places below the top one: for k = 1 the top byte's result is
        // rotated left by 24, which is right by 8.
        for (u32 k = 0; k < 4; ++k) t[k][x] = Rotl32(v, 32 - 8 * k);
    }
    return t;
}

constexpr auto kT = MakeT();

constexpr std::array<u32, SM4_ROUNDS> MakeCk()
{
    std::array<u32, SM4_ROUNDS> ck{};
    for (u32 i = 0; i < SM4_ROUNDS; ++i) {
        u32 v = 0;
        // Byte j of word i is (4 * i + j) * 7 modulo 256, highest byte first: i = 0 gives 0, 7,
        // 14, 21, so 0x00070E15.
        for (u32 j = 0; j < 4; ++j) v = (v << 8) | (((4 * i + j) * 7) & 0xFF);
        ck[i] = v;
    }
    return ck;
}

constexpr auto kCk = MakeCk();

inline u32 LoadBe32(const u8 *p)
{
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
}

inline void StoreBe32(u32 v, u8 *p)
{
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

// The kT tables cannot serve the key schedule, since they have LinearL built in and it needs
// LinearKeyL.
inline u32 TauWord(u32 w)
{
    return (u32(kSbox[w >> 24]) << 24) | (u32(kSbox[(w >> 16) & 0xFF]) << 16) |
           (u32(kSbox[(w >> 8) & 0xFF]) << 8) | kSbox[w & 0xFF];
}

void Sm4ExpandKey(const u8 *pu1Key, bool bDecrypt, u32 *pu4Rk)
{
    u32 k[4];
    for (u32 i = 0; i < 4; ++i) k[i] = LoadBe32(pu1Key + 4 * i) ^ kFk[i];
    for (u32 i = 0; i < SM4_ROUNDS; ++i) {
        const u32 rk = k[0] ^ LinearKeyL(TauWord(k[1] ^ k[2] ^ k[3] ^ kCk[i]));
        // k slides over the last four words. Each round key depends on the four words before it,
        // so they are derived in this order for decryption too.
        k[0] = k[1]; k[1] = k[2]; k[2] = k[3]; k[3] = rk;
        // Decryption runs the same rounds with the keys reversed: the first round key goes to
        // index 31, the last to index 0.
        pu4Rk[bDecrypt ? SM4_ROUNDS - 1 - i : i] = rk;
    }
    WipeMemory(k, sizeof(k));
}

inline u32 Sm4T(u32 w)
{
    return kT[0][w >> 24] ^ kT[1][(w >> 16) & 0xFF] ^ kT[2][(w >> 8) & 0xFF] ^ kT[3][w & 0xFF];
}

// The four words take turns as the one updated, which saves shifting them every round. The whole
// input is loaded before any output is stored, so pu1Out may equal pu1In.
void Sm4Block(const u32 *pu4Rk, const u8 *pu1In, u8 *pu1Out)
{
    u32 x0 = LoadBe32(pu1In), x1 = LoadBe32(pu1In + 4), x2 = LoadBe32(pu1In + 8), x3 = LoadBe32(pu1In + 12);
    for (u32 i = 0; i < SM4_ROUNDS; i += 4) {
        x0 ^= Sm4T(x1 ^ x2 ^ x3 ^ pu4Rk[i]);
        x1 ^= Sm4T(x2 ^ x3 ^ x0 ^ pu4Rk[i + 1]);
        x2 ^= Sm4T(x3 ^ x0 ^ x1 ^ pu4Rk[i + 2]);
        x3 ^= Sm4T(x0 ^ x1 ^ x2 ^ pu4Rk[i + 3]);
    }
    // The words leave in reverse order; without this, running the reversed round keys would not
    // undo an encryption.
    StoreBe32(x3, pu1Out);
    StoreBe32(x2, pu1Out + 4);
    StoreBe32(x1, pu1Out + 8);
    StoreBe32(x0, pu1Out + 12);
}

} // namespace

u32 SM4Crypt(const u8 *pu1Key, const u8 *pu1Iv, const u8 *pu1In, u32 u4InLen,
             u8 *pu1Out, u32 *pu4OutLen, u32 u4Mode, u32 u4Direction)
{
    if (pu1Key == nullptr || pu1In == nullptr || pu1Out == nullptr || pu4OutLen == nullptr) {
        return 0;
    }
    if (u4InLen == 0 || u4InLen % SM4_BLOCK != 0) {
        return 0;
    }
    if ((u4Mode != SYM_MODE_ECB && u4Mode != SYM_MODE_CBC) ||
        (u4Direction != SYM_ENCRYPT && u4Direction != SYM_DECRYPT)) {
        return 0;
    }
    const bool bDecrypt = u4Direction == SYM_DECRYPT;
    const bool bCbc = u4Mode == SYM_MODE_CBC;
    u32 au4Rk[SM4_ROUNDS];
    Sm4ExpandKey(pu1Key, bDecrypt, au4Rk);
    u8 au1Chain[SM4_BLOCK] = {0};
    // A null IV leaves the zero block. ECB does not use the chain, yet a non-null pu1Iv must still
    // have 16 readable bytes.
    if (pu1Iv != nullptr) std::memcpy(au1Chain, pu1Iv, SM4_BLOCK);

    const u32 u4Blocks = u4InLen / SM4_BLOCK;
    // Plaintext passes through this block on either direction; wiped at the end.
    u8 au1Block[SM4_BLOCK];
    if (!bDecrypt) {
        for (u32 i = 0; i < u4Blocks; ++i) {
            std::memcpy(au1Block, pu1In + i * SM4_BLOCK, SM4_BLOCK);
            if (bCbc) {
                for (u32 j = 0; j < SM4_BLOCK; ++j) au1Block[j] ^= au1Chain[j];
            }
            Sm4Block(au4Rk, au1Block, pu1Out + i * SM4_BLOCK);
            // The ciphertext just written masks the next plaintext block, so CBC encryption has to
            // run from first to last.
            if (bCbc) std::memcpy(au1Chain, pu1Out + i * SM4_BLOCK, SM4_BLOCK);
        }
    } else {
        // Last block first: the previous ciphertext block is intact when needed, also in place.
        for (u32 i = u4Blocks; i > 0; --i) {
            Sm4Block(au4Rk, pu1In + (i - 1) * SM4_BLOCK, au1Block);
            if (bCbc) {
                // For 48 bytes, i = 3 takes the ciphertext at offset 16, i = 2 that at offset 0,
                // and i = 1 the IV.
                const u8 *pu1Prev = i > 1 ? pu1In + (i - 2) * SM4_BLOCK : au1Chain;
                for (u32 j = 0; j < SM4_BLOCK; ++j) au1Block[j] ^= pu1Prev[j];
            }
            std::memcpy(pu1Out + (i - 1) * SM4_BLOCK, au1Block, SM4_BLOCK);
        }
    }
    WipeMemory(au1Block, sizeof(au1Block));
    WipeMemory(au1Chain, sizeof(au1Chain));
    WipeMemory(au4Rk, sizeof(au4Rk));
    *pu4OutLen = u4InLen;
    return 1;
}
