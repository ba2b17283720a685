#include "toolkit/Des.h"

#include <array>
#include <cstring>

#include "toolkit/SymCipher.h"
#include "toolkit/Wipe.h"

namespace {

constexpr u32 DES_BLOCK = 8;
constexpr u32 DES_ROUNDS = 16;

// FIPS 46-3 tables, bit 1 is the most significant.
constexpr u8 kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                        62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                        57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                        61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr u8 kFp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                        38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                        36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                        34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr u8 kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                       2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr u8 kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                         10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                         63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                         14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr u8 kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                         23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                         41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                         44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr u8 kShifts[DES_ROUNDS] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr u8 kSbox[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
     0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
     15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
     3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
     13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
     13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
     1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
     13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
     3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
     14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
     11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
     10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
     4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
     13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
     6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
     1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
     2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}};

constexpr u32 Rotl32(u32 x, u32 n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
constexpr u32 Rotr32(u32 x, u32 n) { return (x >> (n & 31)) | (x << ((32 - n) & 31)); }

// S-box and P combined; the output is kept rotated left by one, as the halves are.
constexpr std::array<std::array<u32, 64>, 8> MakeSp()
{
    std::array<std::array<u32, 64>, 8> sp{};
    for (u32 s = 0; s < 8; ++s) {
        for (u32 v = 0; v < 64; ++v) {
            const u32 u4Row = ((v >> 4) & 2u) | (v & 1u);
            const u32 u4Col = (v >> 1) & 15u;
            const u32 u4Pre = u32(kSbox[s][u4Row * 16 + u4Col]) << (28 - 4 * s);
            u32 u4Out = 0;
            for (u32 o = 0; o < 32; ++o) {
                if ((u4Pre >> (32 - kP[o])) & 1u) u4Out |= 1u << (31 - o);
            }
            sp[s][v] = Rotl32(u4Out, 1);
        }
    }
    return sp;
}

constexpr auto kSp = MakeSp();

struct CdPart {
    u32 c, d;
};

// PC-1 by key byte: the C and D bits that byte sets.
constexpr std::array<std::array<CdPart, 256>, 8> MakePc1()
{
    std::array<std::array<CdPart, 256>, 8> t{};
    for (u32 i = 0; i < 8; ++i) {
        for (u32 v = 0; v < 256; ++v) {
            CdPart part{0, 0};
            for (u32 o = 0; o < 56; ++o) {
                const u32 u4In = kPc1[o] - 1u;
                if (u4In / 8 == i && ((v >> (7 - u4In % 8)) & 1u)) {
                    if (o < 28) part.c |= 1u << (27 - o);
                    else part.d |= 1u << (55 - o);
                }
            }
            t[i][v] = part;
        }
    }
    return t;
}

// Round key words: the 6-bit pieces of S1, S3, S5, S7 in the bytes of the
// first word and of S2, S4, S6, S8 in the second, low six bits of each byte.
struct KeyPart {
    u32 a, b;
};

// PC-2 by 7-bit chunk of C (bHalfD false) or of D.
constexpr std::array<std::array<KeyPart, 128>, 4> MakePc2(bool bHalfD)
{
    std::array<std::array<KeyPart, 128>, 4> t{};
    for (u32 j = 0; j < 4; ++j) {
        for (u32 v = 0; v < 128; ++v) {
            KeyPart part{0, 0};
            for (u32 o = 0; o < 48; ++o) {
                const u32 u4In = kPc2[o] - 1u;          // 0..27 C, 28..55 D
                const u32 u4Half = bHalfD ? 28u : 0u;
                if (u4In < u4Half || u4In >= u4Half + 28) continue;
                const u32 u4Pos = u4In - u4Half;         // 0 = most significant of the half
                if (u4Pos / 7 != j || !((v >> (6 - u4Pos % 7)) & 1u)) continue;
                const u32 s = o / 6;
                const u32 u4Shift = 8 * (3 - s / 2) + (5 - o % 6);
                if (s % 2 == 0) part.a |= 1u << u4Shift;
                else part.b |= 1u << u4Shift;
            }
            t[j][v] = part;
        }
    }
    return t;
}

constexpr auto kPc1Tables = MakePc1();
constexpr auto kPc2C = MakePc2(false);
constexpr auto kPc2D = MakePc2(true);

// Round key words in the order the rounds use them.
struct DesSchedule {
    u32 m_au4Key[2 * DES_ROUNDS];
};

void DesKeySchedule(const u8 *pu1Key, bool bDecrypt, DesSchedule *pSched)
{
    // C and D are the key's bits; kept in memory that is wiped at the end.
    u32 au4Cd[2] = {0, 0};
    u32 &c = au4Cd[0];
    u32 &d = au4Cd[1];
    for (u32 i = 0; i < 8; ++i) {
        c |= kPc1Tables[i][pu1Key[i]].c;
        d |= kPc1Tables[i][pu1Key[i]].d;
    }
    for (u32 r = 0; r < DES_ROUNDS; ++r) {
        const u32 n = kShifts[r];
        c = ((c << n) | (c >> (28 - n))) & 0x0FFFFFFF;
        d = ((d << n) | (d >> (28 - n))) & 0x0FFFFFFF;
        const KeyPart &c0 = kPc2C[0][c >> 21], &c1 = kPc2C[1][(c >> 14) & 127], &c2 = kPc2C[2][(c >> 7) & 127],
                      &c3 = kPc2C[3][c & 127];
        const KeyPart &d0 = kPc2D[0][d >> 21], &d1 = kPc2D[1][(d >> 14) & 127], &d2 = kPc2D[2][(d >> 7) & 127],
                      &d3 = kPc2D[3][d & 127];
        const u32 u4Slot = bDecrypt ? 2 * (DES_ROUNDS - 1 - r) : 2 * r;
        pSched->m_au4Key[u4Slot] = c0.a ^ c1.a ^ c2.a ^ c3.a ^ d0.a ^ d1.a ^ d2.a ^ d3.a;
        pSched->m_au4Key[u4Slot + 1] = c0.b ^ c1.b ^ c2.b ^ c3.b ^ d0.b ^ d1.b ^ d2.b ^ d3.b;
    }
    WipeMemory(au4Cd, sizeof(au4Cd));
}

// S-box and P tables indexed by a whole byte of the keyed word: the two bits
// above each six-bit piece belong to the neighbouring piece and are ignored,
// which saves masking on the round's critical path.
constexpr std::array<std::array<u32, 256>, 8> MakeSpByte()
{
    std::array<std::array<u32, 256>, 8> t{};
    for (u32 s = 0; s < 8; ++s) {
        for (u32 v = 0; v < 256; ++v) t[s][v] = kSp[s][v & 63];
    }
    return t;
}

constexpr auto kSpByte = MakeSpByte();

#define TARN_DES_F(out, in, k0, k1)                                                                 \
    do {                                                                                            \
        const u32 a_ = Rotr32(in, 4) ^ (k0);                                                        \
        const u32 b_ = (in) ^ (k1);                                                                 \
        out ^= ((kSpByte[6][a_ & 0xFF] ^ kSpByte[4][(a_ >> 8) & 0xFF]) ^                            \
                (kSpByte[2][(a_ >> 16) & 0xFF] ^ kSpByte[0][a_ >> 24])) ^                           \
               ((kSpByte[7][b_ & 0xFF] ^ kSpByte[5][(b_ >> 8) & 0xFF]) ^                            \
                (kSpByte[3][(b_ >> 16) & 0xFF] ^ kSpByte[1][b_ >> 24]));                            \
    } while (0)

// Sixteen rounds on halves kept rotated left by one; the halves leave swapped,
// which is the input order of the next DES step of a TDEA chain.
inline void DesRounds(u32 &l, u32 &r, const u32 *k)
{
    u32 ll = l, rr = r;
    for (u32 i = 0; i < 4 * DES_ROUNDS / 2; i += 8) {
        TARN_DES_F(ll, rr, k[i], k[i + 1]);
        TARN_DES_F(rr, ll, k[i + 2], k[i + 3]);
        TARN_DES_F(ll, rr, k[i + 4], k[i + 5]);
        TARN_DES_F(rr, ll, k[i + 6], k[i + 7]);
    }
    l = rr;
    r = ll;
}

// Two independent blocks at once: their rounds overlap in the processor,
// which a single block's chain of dependent rounds cannot.
inline void DesRounds2(u32 &l1, u32 &r1, u32 &l2, u32 &r2, const u32 *k)
{
    u32 ll1 = l1, rr1 = r1, ll2 = l2, rr2 = r2;
    for (u32 i = 0; i < 4 * DES_ROUNDS / 2; i += 4) {
        TARN_DES_F(ll1, rr1, k[i], k[i + 1]);
        TARN_DES_F(ll2, rr2, k[i], k[i + 1]);
        TARN_DES_F(rr1, ll1, k[i + 2], k[i + 3]);
        TARN_DES_F(rr2, ll2, k[i + 2], k[i + 3]);
    }
    l1 = rr1;
    r1 = ll1;
    l2 = rr2;
    r2 = ll2;
}


struct DesChain {
    DesSchedule m_aSched[3];
    u32 m_u4Steps;
};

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

// IP and its inverse as exchanges of bit groups between the halves.
constexpr void InitialPermutation(u32 &l, u32 &r)
{
    u32 w = ((l >> 4) ^ r) & 0x0F0F0F0F; r ^= w; l ^= w << 4;
    w = ((l >> 16) ^ r) & 0x0000FFFF; r ^= w; l ^= w << 16;
    w = ((r >> 2) ^ l) & 0x33333333; l ^= w; r ^= w << 2;
    w = ((r >> 8) ^ l) & 0x00FF00FF; l ^= w; r ^= w << 8;
    r = Rotl32(r, 1);
    w = (l ^ r) & 0xAAAAAAAA; l ^= w; r ^= w;
    l = Rotl32(l, 1);
}

constexpr void FinalPermutation(u32 &l, u32 &r)
{
    r = Rotr32(r, 1);
    u32 w = (l ^ r) & 0xAAAAAAAA; l ^= w; r ^= w;
    l = Rotr32(l, 1);
    w = ((l >> 8) ^ r) & 0x00FF00FF; r ^= w; l ^= w << 8;
    w = ((l >> 2) ^ r) & 0x33333333; r ^= w; l ^= w << 2;
    w = ((r >> 16) ^ l) & 0x0000FFFF; l ^= w; r ^= w << 16;
    w = ((r >> 4) ^ l) & 0x0F0F0F0F; l ^= w; r ^= w << 4;
}

// The exchange sequences must be the tables of the standard (halves rotated by one).
constexpr u64 PermuteByTable(u64 u8In, const u8 (&au1Map)[64])
{
    u64 u8Out = 0;
    for (u32 o = 0; o < 64; ++o) {
        if ((u8In >> (64 - au1Map[o])) & 1u) u8Out |= u64(1) << (63 - o);
    }
    return u8Out;
}

constexpr bool PermutationsMatchTables(u64 u8In)
{
    u32 l = static_cast<u32>(u8In >> 32), r = static_cast<u32>(u8In);
    InitialPermutation(l, r);
    const u64 u8Ip = PermuteByTable(u8In, kIp);
    if (l != Rotl32(static_cast<u32>(u8Ip >> 32), 1) || r != Rotl32(static_cast<u32>(u8Ip), 1)) return false;
    u32 fl = Rotl32(static_cast<u32>(u8In), 1), fr = Rotl32(static_cast<u32>(u8In >> 32), 1);
    FinalPermutation(fl, fr);
    return ((u64(fr) << 32) | fl) == PermuteByTable(u8In, kFp);
}
static_assert(PermutationsMatchTables(0x0123456789ABCDEFull) && PermutationsMatchTables(0x8000000000000001ull) &&
              PermutationsMatchTables(0xF0E1D2C3B4A59687ull), "DES IP / FP");

// One block as two big-endian words, through every DES step of the chain.
inline void DesBlockWords(const DesChain &chain, u32 &u4Hi, u32 &u4Lo)
{
    u32 l = u4Hi, r = u4Lo;
    InitialPermutation(l, r);
    // FP followed by IP between the steps of TDEA cancel out.
    for (u32 i = 0; i < chain.m_u4Steps; ++i) {
        DesRounds(l, r, chain.m_aSched[i].m_au4Key);
    }
    // The halves are swapped (R16, L16): the preoutput order.
    u32 ll = r, rr = l;
    FinalPermutation(ll, rr);
    u4Hi = rr;
    u4Lo = ll;
}

inline void DesBlockWords2(const DesChain &chain, u32 &u4Hi1, u32 &u4Lo1, u32 &u4Hi2, u32 &u4Lo2)
{
    u32 l1 = u4Hi1, r1 = u4Lo1, l2 = u4Hi2, r2 = u4Lo2;
    InitialPermutation(l1, r1);
    InitialPermutation(l2, r2);
    for (u32 i = 0; i < chain.m_u4Steps; ++i) {
        DesRounds2(l1, r1, l2, r2, chain.m_aSched[i].m_au4Key);
    }
    u32 ll1 = r1, rr1 = l1, ll2 = r2, rr2 = l2;
    FinalPermutation(ll1, rr1);
    FinalPermutation(ll2, rr2);
    u4Hi1 = rr1;
    u4Lo1 = ll1;
    u4Hi2 = rr2;
    u4Lo2 = ll2;
}

// CBC encryption is one chain of dependent rounds. The schedule is copied to
// this frame so that the fully unrolled rounds address their keys at fixed
// offsets, which frees a register for the round function on x86.
template <u32 Steps>
void DesCbcEncrypt(const DesChain &chainIn, const u8 *pu1In, u8 *pu1Out, u32 u4Blocks, u32 u4ChainHi,
                   u32 u4ChainLo)
{
    u32 au4Key[Steps][2 * DES_ROUNDS];
    for (u32 s = 0; s < Steps; ++s) std::memcpy(au4Key[s], chainIn.m_aSched[s].m_au4Key, sizeof(au4Key[s]));
    for (u32 i = 0; i < u4Blocks; ++i) {
        u32 l = u4ChainHi ^ LoadBe32(pu1In + i * DES_BLOCK);
        u32 r = u4ChainLo ^ LoadBe32(pu1In + i * DES_BLOCK + 4);
        InitialPermutation(l, r);
#pragma GCC unroll 1
        for (u32 s = 0; s < Steps; ++s) {
            const u32 *k = au4Key[s];
#pragma GCC unroll 16
            for (u32 j = 0; j < 4 * DES_ROUNDS / 2; j += 4) {
                TARN_DES_F(l, r, k[j], k[j + 1]);
                TARN_DES_F(r, l, k[j + 2], k[j + 3]);
            }
            const u32 t = l;
            l = r;
            r = t;
        }
        u32 ll = r, rr = l;
        FinalPermutation(ll, rr);
        u4ChainHi = rr;
        u4ChainLo = ll;
        StoreBe32(u4ChainHi, pu1Out + i * DES_BLOCK);
        StoreBe32(u4ChainLo, pu1Out + i * DES_BLOCK + 4);
    }
    WipeMemory(au4Key, sizeof(au4Key));
}

#undef TARN_DES_F

} // namespace

u32 DesCrypt(const u8 *pu1Key, u32 u4CipherId, const u8 *pu1Iv, const u8 *pu1In, u32 u4InLen,
             u8 *pu1Out, u32 *pu4OutLen, u32 u4Mode, u32 u4Direction)
{
    if (pu1Key == nullptr || pu1In == nullptr || pu1Out == nullptr || pu4OutLen == nullptr) {
        return 0;
    }
    // A partial last block would be written past the caller's u4InLen bytes.
    if (u4InLen == 0 || u4InLen % DES_BLOCK != 0) {
        return 0;
    }
    if ((u4Mode != SYM_MODE_ECB && u4Mode != SYM_MODE_CBC) ||
        (u4Direction != SYM_ENCRYPT && u4Direction != SYM_DECRYPT)) {
        return 0;
    }
    DesChain chain;
    const bool bDecrypt = u4Direction == SYM_DECRYPT;
    switch (u4CipherId) {
    case SYM_CIPHER_DES:
        DesKeySchedule(pu1Key, bDecrypt, &chain.m_aSched[0]);
        chain.m_u4Steps = 1;
        break;
    case SYM_CIPHER_TDEA2:
    case SYM_CIPHER_TDEA3: {
        const u8 *pu1K3 = u4CipherId == SYM_CIPHER_TDEA2 ? pu1Key : pu1Key + 16;
        // E(K3, D(K2, E(K1, x))); decryption D(K1, E(K2, D(K3, x))).
        DesKeySchedule(bDecrypt ? pu1K3 : pu1Key, bDecrypt, &chain.m_aSched[0]);
        DesKeySchedule(pu1Key + 8, !bDecrypt, &chain.m_aSched[1]);
        DesKeySchedule(bDecrypt ? pu1Key : pu1K3, bDecrypt, &chain.m_aSched[2]);
        chain.m_u4Steps = 3;
        break;
    }
    default:
        return 0;
    }

    const u32 u4Blocks = u4InLen / DES_BLOCK;
    u32 u4ChainHi = 0, u4ChainLo = 0;
    if (u4Mode == SYM_MODE_CBC && pu1Iv != nullptr) {
        u4ChainHi = LoadBe32(pu1Iv);
        u4ChainLo = LoadBe32(pu1Iv + 4);
    }
    if (u4Mode == SYM_MODE_ECB) {
        u32 i = 0;
        for (; i + 1 < u4Blocks; i += 2) {
            const u8 *pu1Src = pu1In + i * DES_BLOCK;
            u32 u4Hi1 = LoadBe32(pu1Src), u4Lo1 = LoadBe32(pu1Src + 4);
            u32 u4Hi2 = LoadBe32(pu1Src + 8), u4Lo2 = LoadBe32(pu1Src + 12);
            DesBlockWords2(chain, u4Hi1, u4Lo1, u4Hi2, u4Lo2);
            u8 *pu1Dst = pu1Out + i * DES_BLOCK;
            StoreBe32(u4Hi1, pu1Dst);
            StoreBe32(u4Lo1, pu1Dst + 4);
            StoreBe32(u4Hi2, pu1Dst + 8);
            StoreBe32(u4Lo2, pu1Dst + 12);
        }
        if (i < u4Blocks) {
            u32 u4Hi = LoadBe32(pu1In + i * DES_BLOCK), u4Lo = LoadBe32(pu1In + i * DES_BLOCK + 4);
            DesBlockWords(chain, u4Hi, u4Lo);
            StoreBe32(u4Hi, pu1Out + i * DES_BLOCK);
            StoreBe32(u4Lo, pu1Out + i * DES_BLOCK + 4);
        }
    } else if (!bDecrypt) {
        if (chain.m_u4Steps == 1) {
            DesCbcEncrypt<1>(chain, pu1In, pu1Out, u4Blocks, u4ChainHi, u4ChainLo);
        } else {
            DesCbcEncrypt<3>(chain, pu1In, pu1Out, u4Blocks, u4ChainHi, u4ChainLo);
        }
    } else {
        // Last block first: each previous ciphertext block is still intact when
        // it is needed, also in place. Two blocks at a time where there are two.
        u32 i = u4Blocks;
        for (; i >= 2; i -= 2) {
            const u8 *pu1Second = pu1In + (i - 1) * DES_BLOCK;
            const u8 *pu1First = pu1Second - DES_BLOCK;
            u32 u4Hi2 = LoadBe32(pu1Second), u4Lo2 = LoadBe32(pu1Second + 4);
            u32 u4Hi1 = LoadBe32(pu1First), u4Lo1 = LoadBe32(pu1First + 4);
            const u32 u4PrevHi2 = u4Hi1, u4PrevLo2 = u4Lo1;
            u32 u4PrevHi1 = u4ChainHi, u4PrevLo1 = u4ChainLo;
            if (i > 2) {
                u4PrevHi1 = LoadBe32(pu1First - DES_BLOCK);
                u4PrevLo1 = LoadBe32(pu1First - DES_BLOCK + 4);
            }
            DesBlockWords2(chain, u4Hi1, u4Lo1, u4Hi2, u4Lo2);
            u8 *pu1Dst = pu1Out + (i - 2) * DES_BLOCK;
            StoreBe32(u4Hi1 ^ u4PrevHi1, pu1Dst);
            StoreBe32(u4Lo1 ^ u4PrevLo1, pu1Dst + 4);
            StoreBe32(u4Hi2 ^ u4PrevHi2, pu1Dst + 8);
            StoreBe32(u4Lo2 ^ u4PrevLo2, pu1Dst + 12);
        }
        if (i == 1) {
            u32 u4Hi = LoadBe32(pu1In), u4Lo = LoadBe32(pu1In + 4);
            DesBlockWords(chain, u4Hi, u4Lo);
            StoreBe32(u4Hi ^ u4ChainHi, pu1Out);
            StoreBe32(u4Lo ^ u4ChainLo, pu1Out + 4);
        }
    }
    WipeMemory(&chain, sizeof(chain));
    *pu4OutLen = u4InLen;
    return 1;
}
