/*
 * Encrypts or decrypts whole 16-byte blocks with AES in ECB or CBC mode. The S-boxes and round
 * tables are computed at compile time from field arithmetic, each from the ones before it, so
 * their definitions must keep this order. AesCrypt expands the key into a schedule on its stack,
 * rearranges it for decryption, copies the input to the output and transforms the output block by
 * block in place. Only constant tables outlive a call.
 */
#include "toolkit/Aes.h"

#include <array>
#include <cstring>

#include "toolkit/SymCipher.h"
#include "toolkit/Wipe.h"

namespace {

constexpr u32 AES_BLOCK = 16;
constexpr u32 AES_MAX_ROUNDS = 14;

// Doubles an element of GF(2^8); when bit 7 is shifted out, 0x1B reduces the result. 0xAE gives
// 0x15C ^ 0x1B, cut to 0x47.
constexpr u8 GfMul2(u8 x) { return static_cast<u8>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }

// Shift-and-add product: a is doubled once per bit of b and XORed in where that bit is set, so b =
// 3 gives a ^ GfMul2(a).
constexpr u8 GfMul(u8 a, u8 b)
{
    u8 r = 0;
    for (u32 i = 0; i < 8; ++i) {
        if (b & 1) r ^= a;
        a = GfMul2(a);
        b >>= 1;
    }
    return r;
}

constexpr u8 Rotl8(u8 x, u32 n) { return static_cast<u8>((x << n) | (x >> (8 - n))); }

// FIPS 197, 5.1.1: multiplicative inverse in GF(2^8), then the affine map.
constexpr std::array<u8, 256> MakeSbox()
{
    std::array<u8, 256> s{};
    for (u32 x = 0; x < 256; ++x) {
        u8 inv = 0;
        // Zero has no inverse: the x != 0 test leaves inv at 0, so s[0] becomes 0x63. For x = 1
        // the inverse is 1 and the map gives 0x1F ^ 0x63 = 0x7C.
        for (u32 y = 1; y < 256 && x != 0; ++y) {
            if (GfMul(static_cast<u8>(x), static_cast<u8>(y)) == 1) {
                inv = static_cast<u8>(y);
                break;
            }
        }
        s[x] = static_cast<u8>(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^ Rotl8(inv, 4) ^ 0x63);
    }
    return s;
}

constexpr auto kSbox = MakeSbox();

constexpr std::array<u8, 256> MakeInvSbox()
{
    std::array<u8, 256> s{};
    for (u32 x = 0; x < 256; ++x) s[kSbox[x]] = static_cast<u8>(x);
    return s;
}

constexpr auto kInvSbox = MakeInvSbox();

// The masks keep both shift counts below 32. MakeTables passes n = 0, where a plain 32 - n would
// be an undefined shift.
constexpr u32 Rotr32(u32 x, u32 n) { return (x >> (n & 31)) | (x << ((32 - n) & 31)); }

// The first index is the byte's row in its column, counted from the top byte of the word; the
// second is the byte's value.
struct AesTables {
    u32 te[4][256];
    u32 td[4][256];
};

// SubBytes+MixColumns and InvSubBytes+InvMixColumns as one lookup per byte.
constexpr AesTables MakeTables()
{
    AesTables t{};
    for (u32 x = 0; x < 256; ++x) {
        const u8 s = kSbox[x];
        // MixColumns factors 2, 1, 1, 3, top byte first. For x = 0, s is 0x63 and e is 0xC66363A5;
        // te[1][0] is that word rotated right by one byte, 0xA5C66363.
        const u32 e = (u32(GfMul(s, 2)) << 24) | (u32(s) << 16) | (u32(s) << 8) | GfMul(s, 3);
        const u8 si = kInvSbox[x];
        const u32 d = (u32(GfMul(si, 14)) << 24) | (u32(GfMul(si, 9)) << 16) | (u32(GfMul(si, 13)) << 8) |
                      GfMul(si, 11);
        for (u32 k = 0; k < 4; ++k) {
            t.te[k][x] = Rotr32(e, 8 * k);
            t.td[k][x] = Rotr32(d, 8 * k);
        }
    }
    return t;
}

constexpr AesTables kT = MakeTables();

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

inline u32 SubWord(u32 w)
{
    return (u32(kSbox[w >> 24]) << 24) | (u32(kSbox[(w >> 16) & 0xFF]) << 16) |
           (u32(kSbox[(w >> 8) & 0xFF]) << 8) | kSbox[w & 0xFF];
}

// Nothing here records whether AesInvertSchedule has run, so the caller must match the schedule to
// the direction.
struct AesSchedule {
    u32 m_au4Rk[4 * (AES_MAX_ROUNDS + 1)];
    u32 m_u4Rounds;
};

// u4Nk counts 32-bit key words and must be 4, 6 or 8. That gives 10, 12 or 14 rounds and 44, 52 or
// 60 words; 60 exactly fills the array.
void AesExpandKey(const u8 *pu1Key, u32 u4Nk, AesSchedule *pSched)
{
    static const u8 s_au1Rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
    const u32 u4Rounds = u4Nk + 6;
    const u32 u4Words = 4 * (u4Rounds + 1);
    u32 *w = pSched->m_au4Rk;
    for (u32 i = 0; i < u4Nk; ++i) w[i] = LoadBe32(pu1Key + 4 * i);
    for (u32 i = u4Nk; i < u4Words; ++i) {
        u32 t = w[i - 1];
        if (i % u4Nk == 0) {
            // The constant's index stays in range: AES-128 goes furthest, reading entry 9 at i =
            // 40.
            t = SubWord((t << 8) | (t >> 24)) ^ (u32(s_au1Rcon[i / u4Nk - 1]) << 24);
        } else if (u4Nk > 6 && i % u4Nk == 4) {
            t = SubWord(t);
        }
        w[i] = w[i - u4Nk] ^ t;
    }
    pSched->m_u4Rounds = u4Rounds;
}

// Round keys of the equivalent inverse cipher (FIPS 197, 5.3.5).
void AesInvertSchedule(AesSchedule *pSched)
{
    u32 *w = pSched->m_au4Rk;
    const u32 n = pSched->m_u4Rounds;
    // Reverses the round keys but not the words within one. With 10 rounds there are 11 keys, and
    // key 5 stays in the middle.
    for (u32 i = 0, j = 4 * n; i < j; i += 4, j -= 4) {
        for (u32 k = 0; k < 4; ++k) {
            const u32 t = w[i + k];
            w[i + k] = w[j + k];
            w[j + k] = t;
        }
    }
    // The first and last round keys stay unmixed, since no InvMixColumns step lies beyond them.
    // The td tables include the inverse S-box, so indexing through kSbox cancels it and leaves
    // InvMixColumns alone.
    for (u32 i = 4; i < 4 * n; ++i) {
        const u32 v = w[i];
        w[i] = kT.td[0][kSbox[v >> 24]] ^ kT.td[1][kSbox[(v >> 16) & 0xFF]] ^
               kT.td[2][kSbox[(v >> 8) & 0xFF]] ^ kT.td[3][kSbox[v & 0xFF]];
    }
}

void AesEncryptBlock(const AesSchedule &sched, u8 *pu1Block)
{
    const u32 *rk = sched.m_au4Rk;
    u32 s0 = LoadBe32(pu1Block) ^ rk[0];
    u32 s1 = LoadBe32(pu1Block + 4) ^ rk[1];
    u32 s2 = LoadBe32(pu1Block + 8) ^ rk[2];
    u32 s3 = LoadBe32(pu1Block + 12) ^ rk[3];
    for (u32 r = 1; r < sched.m_u4Rounds; ++r) {
        rk += 4;
        // Taking rows from s0, s1, s2, s3 in turn performs ShiftRows. Each new word needs old
        // ones, so all four are gathered before s changes.
        const u32 t0 = kT.te[0][s0 >> 24] ^ kT.te[1][(s1 >> 16) & 0xFF] ^ kT.te[2][(s2 >> 8) & 0xFF] ^ kT.te[3][s3 & 0xFF] ^ rk[0];
        const u32 t1 = kT.te[0][s1 >> 24] ^ kT.te[1][(s2 >> 16) & 0xFF] ^ kT.te[2][(s3 >> 8) & 0xFF] ^ kT.te[3][s0 & 0xFF] ^ rk[1];
        const u32 t2 = kT.te[0][s2 >> 24] ^ kT.te[1][(s3 >> 16) & 0xFF] ^ kT.te[2][(s0 >> 8) & 0xFF] ^ kT.te[3][s1 & 0xFF] ^ rk[2];
        const u32 t3 = kT.te[0][s3 >> 24] ^ kT.te[1][(s0 >> 16) & 0xFF] ^ kT.te[2][(s1 >> 8) & 0xFF] ^ kT.te[3][s2 & 0xFF] ^ rk[3];
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 4;
    // The last round has no MixColumns, so it uses the bare S-box.
    auto last = [](u32 a, u32 b, u32 c, u32 d, u32 k) {
        return ((u32(kSbox[a >> 24]) << 24) | (u32(kSbox[(b >> 16) & 0xFF]) << 16) |
                (u32(kSbox[(c >> 8) & 0xFF]) << 8) | kSbox[d & 0xFF]) ^ k;
    };
    StoreBe32(last(s0, s1, s2, s3, rk[0]), pu1Block);
    StoreBe32(last(s1, s2, s3, s0, rk[1]), pu1Block + 4);
    StoreBe32(last(s2, s3, s0, s1, rk[2]), pu1Block + 8);
    StoreBe32(last(s3, s0, s1, s2, rk[3]), pu1Block + 12);
}

// Needs a schedule that AesInvertSchedule has processed. InvShiftRows moves the rows the other
// way, hence the word order s0, s3, s2, s1.
void AesDecryptBlock(const AesSchedule &sched, u8 *pu1Block)
{
    const u32 *rk = sched.m_au4Rk;
    u32 s0 = LoadBe32(pu1Block) ^ rk[0];
    u32 s1 = LoadBe32(pu1Block + 4) ^ rk[1];
    u32 s2 = LoadBe32(pu1Block + 8) ^ rk[2];
    u32 s3 = LoadBe32(pu1Block + 12) ^ rk[3];
    for (u32 r = 1; r < sched.m_u4Rounds; ++r) {
        rk += 4;
        const u32 t0 = kT.td[0][s0 >> 24] ^ kT.td[1][(s3 >> 16) & 0xFF] ^ kT.td[2][(s2 >> 8) & 0xFF] ^ kT.td[3][s1 & 0xFF] ^ rk[0];
        const u32 t1 = kT.td[0][s1 >> 24] ^ kT.td[1][(s0 >> 16) & 0xFF] ^ kT.td[2][(s3 >> 8) & 0xFF] ^ kT.td[3][s2 & 0xFF] ^ rk[1];
        const u32 t2 = kT.td[0][s2 >> 24] ^ kT.td[1][(s1 >> 16) & 0xFF] ^ kT.td[2][(s0 >> 8) & 0xFF] ^ kT.td[3][s3 & 0xFF] ^ rk[2];
        const u32 t3 = kT.td[0][s3 >> 24] ^ kT.td[1][(s2 >> 16) & 0xFF] ^ kT.td[2][(s1 >> 8) & 0xFF] ^ kT.td[3][s0 & 0xFF] ^ rk[3];
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 4;
    auto last = [](u32 a, u32 b, u32 c, u32 d, u32 k) {
        return ((u32(kInvSbox[a >> 24]) << 24) | (u32(kInvSbox[(b >> 16) & 0xFF]) << 16) |
                (u32(kInvSbox[(c >> 8) & 0xFF]) << 8) | kInvSbox[d & 0xFF]) ^ k;
    };
    StoreBe32(last(s0, s3, s2, s1, rk[0]), pu1Block);
    StoreBe32(last(s1, s0, s3, s2, rk[1]), pu1Block + 4);
    StoreBe32(last(s2, s1, s0, s3, rk[2]), pu1Block + 8);
    StoreBe32(last(s3, s2, s1, s0, rk[3]), pu1Block + 12);
}

} // namespace

// The IV is only read, so a caller that splits a CBC message must itself pass the last ciphertext
// block as the next IV.
u32 AesCrypt(const u8 *pu1Key, u32 u4CipherId, const u8 *pu1Iv, const u8 *pu1In, u32 u4InLen,
             u8 *pu1Out, u32 *pu4OutLen, u32 u4Mode, u32 u4Direction)
{
    if (pu1Key == nullptr || pu1In == nullptr || pu1Out == nullptr || pu4OutLen == nullptr) {
        return 0;
    }
    // A partial last block would leave plain text in the output.
    if (u4InLen == 0 || u4InLen % AES_BLOCK != 0) {
        return 0;
    }
    if ((u4Mode != SYM_MODE_ECB && u4Mode != SYM_MODE_CBC) ||
        (u4Direction != SYM_ENCRYPT && u4Direction != SYM_DECRYPT)) {
        return 0;
    }
    u32 u4Nk = 0;
    switch (u4CipherId) {
    case SYM_CIPHER_AES128: u4Nk = 4; break;
    case SYM_CIPHER_AES192: u4Nk = 6; break;
    case SYM_CIPHER_AES256: u4Nk = 8; break;
    default: return 0;
    }
    const bool bDecrypt = u4Direction == SYM_DECRYPT;
    AesSchedule sched;
    AesExpandKey(pu1Key, u4Nk, &sched);
    if (bDecrypt) AesInvertSchedule(&sched);

    // CBC chaining value; a null IV counts as sixteen zero bytes, and ECB ignores it.
    u8 au1Reg[AES_BLOCK] = {0};
    if (u4Mode == SYM_MODE_CBC && pu1Iv != nullptr) std::memcpy(au1Reg, pu1Iv, AES_BLOCK);

    // The areas may overlap partly, which memcpy would not allow.
    if (pu1Out != pu1In) std::memmove(pu1Out, pu1In, u4InLen);
    *pu4OutLen = u4InLen;
    for (u32 u4Off = 0; u4Off < u4InLen; u4Off += AES_BLOCK) {
        u8 *pu1Block = pu1Out + u4Off;
        if (u4Mode == SYM_MODE_ECB) {
            if (bDecrypt) AesDecryptBlock(sched, pu1Block);
            else AesEncryptBlock(sched, pu1Block);
        } else if (!bDecrypt) {
            for (u32 j = 0; j < AES_BLOCK; ++j) pu1Block[j] ^= au1Reg[j];
            AesEncryptBlock(sched, pu1Block);
            std::memcpy(au1Reg, pu1Block, AES_BLOCK);
        } else {
            u8 au1Kept[AES_BLOCK];
            // Decryption overwrites this ciphertext block, but the next block still needs it for
            // its XOR.
            std::memcpy(au1Kept, pu1Block, AES_BLOCK);
            AesDecryptBlock(sched, pu1Block);
            for (u32 j = 0; j < AES_BLOCK; ++j) pu1Block[j] ^= au1Reg[j];
            std::memcpy(au1Reg, au1Kept, AES_BLOCK);
        }
    }
    // The schedule holds the key's own words, so it must not stay on the stack.
    WipeMemory(&sched, sizeof(sched));
    WipeMemory(au1Reg, sizeof(au1Reg));
    return 1;
}
