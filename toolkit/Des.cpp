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

// A bit permutation applied by byte: table[i][v] holds the output bits that
// input byte i with value v sets.
template <u32 InBits, u32 OutBits>
using ByteTables = std::array<std::array<u64, 256>, InBits / 8>;

template <u32 InBits, u32 OutBits>
constexpr ByteTables<InBits, OutBits> MakeByteTables(const u8 (&au1Map)[OutBits])
{
    ByteTables<InBits, OutBits> t{};
    for (u32 i = 0; i < InBits / 8; ++i) {
        for (u32 v = 0; v < 256; ++v) {
            u64 u8Out = 0;
            for (u32 o = 0; o < OutBits; ++o) {
                const u32 u4In = au1Map[o] - 1u; // 0 = most significant input bit
                if (u4In / 8 == i && ((v >> (7 - u4In % 8)) & 1u)) {
                    u8Out |= u64(1) << (OutBits - 1 - o);
                }
            }
            t[i][v] = u8Out;
        }
    }
    return t;
}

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

constexpr auto kIpTables = MakeByteTables<64, 64>(kIp);
constexpr auto kFpTables = MakeByteTables<64, 64>(kFp);
constexpr auto kPc1Tables = MakeByteTables<64, 56>(kPc1);
constexpr auto kPc2Tables = MakeByteTables<56, 48>(kPc2);
constexpr auto kSp = MakeSp();

template <u32 N, typename T>
u64 PermuteBytes(const T &tables, u64 u8In)
{
    u64 u8Out = 0;
    for (u32 i = 0; i < N; ++i) {
        u8Out |= tables[i][(u8In >> (8 * (N - 1 - i))) & 0xFF];
    }
    return u8Out;
}

// Round keys, two words each: the 6-bit pieces of S1, S3, S5, S7 and of S2, S4, S6, S8.
struct DesSchedule {
    u32 m_au4Key[DES_ROUNDS][2];
};

u64 LoadBe64(const u8 *p)
{
    u64 v = 0;
    for (u32 i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void StoreBe64(u64 v, u8 *p)
{
    for (u32 i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (56 - 8 * i));
}

void DesKeySchedule(const u8 *pu1Key, DesSchedule *pSched)
{
    const u64 u8Cd = PermuteBytes<8>(kPc1Tables, LoadBe64(pu1Key));
    u32 c = static_cast<u32>(u8Cd >> 28) & 0x0FFFFFFF;
    u32 d = static_cast<u32>(u8Cd) & 0x0FFFFFFF;
    for (u32 r = 0; r < DES_ROUNDS; ++r) {
        const u32 n = kShifts[r];
        c = ((c << n) | (c >> (28 - n))) & 0x0FFFFFFF;
        d = ((d << n) | (d >> (28 - n))) & 0x0FFFFFFF;
        const u64 k = PermuteBytes<7>(kPc2Tables, (u64(c) << 28) | d);
        u32 a = 0, b = 0;
        for (u32 s = 0; s < 8; s += 2) {
            a = (a << 8) | static_cast<u32>((k >> (42 - 6 * s)) & 63);
            b = (b << 8) | static_cast<u32>((k >> (36 - 6 * s)) & 63);
        }
        pSched->m_au4Key[r][0] = a;
        pSched->m_au4Key[r][1] = b;
    }
}

inline u32 DesF(u32 r, const u32 *pu4Key)
{
    const u32 w0 = Rotl32(r, 28) ^ pu4Key[0];
    const u32 w1 = r ^ pu4Key[1];
    return kSp[6][w0 & 63] ^ kSp[4][(w0 >> 8) & 63] ^ kSp[2][(w0 >> 16) & 63] ^ kSp[0][(w0 >> 24) & 63] ^
           kSp[7][w1 & 63] ^ kSp[5][(w1 >> 8) & 63] ^ kSp[3][(w1 >> 16) & 63] ^ kSp[1][(w1 >> 24) & 63];
}

// Sixteen rounds on halves kept rotated left by one; the halves leave swapped,
// which is the input order of the next DES step of a TDEA chain.
void DesRounds(u32 &l, u32 &r, const DesSchedule &sched, bool bDecrypt)
{
    if (!bDecrypt) {
        for (u32 i = 0; i < DES_ROUNDS; i += 2) {
            l ^= DesF(r, sched.m_au4Key[i]);
            r ^= DesF(l, sched.m_au4Key[i + 1]);
        }
    } else {
        for (u32 i = DES_ROUNDS; i > 0; i -= 2) {
            l ^= DesF(r, sched.m_au4Key[i - 1]);
            r ^= DesF(l, sched.m_au4Key[i - 2]);
        }
    }
    const u32 t = l;
    l = r;
    r = t;
}

struct DesChain {
    DesSchedule m_aSched[3];
    bool m_abDecrypt[3];
    u32 m_u4Steps;
};

void DesBlock(const DesChain &chain, const u8 *pu1In, u8 *pu1Out)
{
    const u64 u8Ip = PermuteBytes<8>(kIpTables, LoadBe64(pu1In));
    u32 l = Rotl32(static_cast<u32>(u8Ip >> 32), 1);
    u32 r = Rotl32(static_cast<u32>(u8Ip), 1);
    // FP followed by IP between the steps of TDEA cancel out.
    for (u32 i = 0; i < chain.m_u4Steps; ++i) {
        DesRounds(l, r, chain.m_aSched[i], chain.m_abDecrypt[i]);
    }
    const u64 u8Pre = (u64(Rotl32(l, 31)) << 32) | Rotl32(r, 31);
    StoreBe64(PermuteBytes<8>(kFpTables, u8Pre), pu1Out);
}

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
        DesKeySchedule(pu1Key, &chain.m_aSched[0]);
        chain.m_abDecrypt[0] = bDecrypt;
        chain.m_u4Steps = 1;
        break;
    case SYM_CIPHER_TDEA2:
    case SYM_CIPHER_TDEA3: {
        const u8 *pu1K3 = u4CipherId == SYM_CIPHER_TDEA2 ? pu1Key : pu1Key + 16;
        // E(K3, D(K2, E(K1, x))); decryption D(K1, E(K2, D(K3, x))).
        DesKeySchedule(bDecrypt ? pu1K3 : pu1Key, &chain.m_aSched[0]);
        DesKeySchedule(pu1Key + 8, &chain.m_aSched[1]);
        DesKeySchedule(bDecrypt ? pu1Key : pu1K3, &chain.m_aSched[2]);
        chain.m_abDecrypt[0] = bDecrypt;
        chain.m_abDecrypt[1] = !bDecrypt;
        chain.m_abDecrypt[2] = bDecrypt;
        chain.m_u4Steps = 3;
        break;
    }
    default:
        return 0;
    }

    const u32 u4Blocks = u4InLen / DES_BLOCK;
    if (u4Mode == SYM_MODE_ECB) {
        for (u32 i = 0; i < u4Blocks; ++i) {
            DesBlock(chain, pu1In + i * DES_BLOCK, pu1Out + i * DES_BLOCK);
        }
    } else if (!bDecrypt) {
        u8 au1Chain[DES_BLOCK] = {0};
        if (pu1Iv != nullptr) std::memcpy(au1Chain, pu1Iv, DES_BLOCK);
        for (u32 i = 0; i < u4Blocks; ++i) {
            for (u32 j = 0; j < DES_BLOCK; ++j) au1Chain[j] ^= pu1In[i * DES_BLOCK + j];
            DesBlock(chain, au1Chain, au1Chain);
            std::memcpy(pu1Out + i * DES_BLOCK, au1Chain, DES_BLOCK);
        }
    } else {
        // Last block first: each previous ciphertext block is still intact when
        // it is needed, also in place.
        for (u32 i = u4Blocks; i > 0; --i) {
            u8 au1Plain[DES_BLOCK];
            DesBlock(chain, pu1In + (i - 1) * DES_BLOCK, au1Plain);
            const u8 *pu1Prev = i > 1 ? pu1In + (i - 2) * DES_BLOCK : pu1Iv;
            for (u32 j = 0; j < DES_BLOCK; ++j) {
                pu1Out[(i - 1) * DES_BLOCK + j] = static_cast<u8>(au1Plain[j] ^ (pu1Prev ? pu1Prev[j] : 0));
            }
        }
    }
    WipeMemory(&chain, sizeof(chain));
    *pu4OutLen = u4InLen;
    return 1;
}
