// tarnctl's DER readers over any bytes: ReadTlv (byte 0 is the tag it is
// asked for), ReadIntegerPair and its users RsaModulusLength and
// ParseSm2PublicKey, RsaParts, and DecodeDerInput, on the bytes after byte 0.
// Each is compared with a second reading of its rule; RsaParts, the looser
// reader of the same key form, must agree with ReadIntegerPair wherever both
// can read it; a DER input must come back from its PEM and Base64 forms.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/FuzzCheck.h"
#include "tools/tarnctl/DerReaders.h"

namespace {

// The 64-bit fields keep header plus content from wrapping: the largest four-octet length,
// 0xFFFFFFFF, plus a 6-byte header still fits.
struct RefTlv {
    u64 u8Header = 0;
    u64 u8Len = 0;
    u32 u4LenOctets = 0; // 0: the short form
};

// Writes *pTlv only on success. A length in more octets than it needs is accepted, so 81 05 reads
// as 5 with a 3-byte header.
bool RefReadTlv(const u8 *p, u64 u8Avail, u8 u1Tag, RefTlv *pTlv)
{
    if (u8Avail < 2 || p[0] != u1Tag) {
        return false;
    }
    RefTlv tlv;
    tlv.u8Header = 2;
    tlv.u8Len = p[1];
    if ((p[1] & 0x80) != 0) {
        tlv.u4LenOctets = p[1] & 0x7Fu;
        // A length byte of 0x80 announces no octets and is refused, as are more than four. The
        // octets must be present before the loop below reads them.
        if (tlv.u4LenOctets == 0 || tlv.u4LenOctets > 4 || u8Avail < 2 + tlv.u4LenOctets) {
            return false;
        }
        tlv.u8Len = 0;
        for (u32 k = 0; k < tlv.u4LenOctets; ++k) {
            // Big-endian: 82 01 0A gives 0x010A = 266, with a header of 4.
            tlv.u8Len = tlv.u8Len << 8 | p[2 + k];
        }
        tlv.u8Header += tlv.u4LenOctets;
    }
    if (tlv.u8Header + tlv.u8Len > u8Avail) {
        return false;
    }
    *pTlv = tlv;
    return true;
}

// Both pointers point into the caller's input, so a pair is valid only as long as that buffer.
struct RefPair {
    const u8 *pu1A = nullptr, *pu1B = nullptr;
    u64 u8ALen = 0, u8BLen = 0;
    u32 u4MaxLenOctets = 0;
};

bool RefReadPair(const u8 *p, u64 u8Len, RefPair *pPair)
{
    RefTlv seq, a, b;
    // The sequence must fill the input exactly; trailing bytes refuse it.
    if (!RefReadTlv(p, u8Len, 0x30, &seq) || seq.u8Header + seq.u8Len != u8Len) {
        return false;
    }
    const u8 *pu1A = p + seq.u8Header;
    if (!RefReadTlv(pu1A, seq.u8Len, 0x02, &a) || a.u8Len == 0) {
        return false;
    }
    const u8 *pu1B = pu1A + a.u8Header + a.u8Len;
    // Cannot go below zero, because the first integer was read within seq.u8Len.
    const u64 u8Left = seq.u8Len - a.u8Header - a.u8Len;
    // The second integer must end where the sequence ends, so a third element is refused.
    if (!RefReadTlv(pu1B, u8Left, 0x02, &b) || b.u8Len == 0 || b.u8Header + b.u8Len != u8Left) {
        return false;
    }
    pPair->pu1A = pu1A + a.u8Header;
    pPair->u8ALen = a.u8Len;
    pPair->pu1B = pu1B + b.u8Header;
    pPair->u8BLen = b.u8Len;
    pPair->u4MaxLenOctets = std::max(seq.u4LenOctets, std::max(a.u4LenOctets, b.u4LenOctets));
    return true;
}

// An integer's content as a 32-byte coordinate: leading zero octets past 32
// dropped, then right-aligned; false when more than 32 remain.
bool RefCoordinate(const u8 *pu1, u64 u8Len, u8 au1Out[32])
{
    // A 33-byte integer with a leading 00 becomes 32 bytes; a 31-byte one is kept and gets one
    // zero in front when copied.
    while (u8Len > 32 && *pu1 == 0) {
        ++pu1;
        --u8Len;
    }
    if (u8Len > 32) {
        return false;
    }
    std::memset(au1Out, 0, 32);
    std::memcpy(au1Out + 32 - u8Len, pu1, u8Len);
    return true;
}

// Ends each line with pszBreak, the last one included. The single byte 30 becomes "MA==".
std::string Base64(const std::vector<u8> &v, size_t uLine, const char *pszBreak)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string str;
    for (size_t i = 0; i < v.size(); i += 3) {
        const u32 u4 = static_cast<u32>(v[i]) << 16 | (i + 1 < v.size() ? static_cast<u32>(v[i + 1]) << 8 : 0) |
                       (i + 2 < v.size() ? v[i + 2] : 0);
        str += kAlphabet[u4 >> 18 & 63];
        str += kAlphabet[u4 >> 12 & 63];
        str += i + 1 < v.size() ? kAlphabet[u4 >> 6 & 63] : '=';
        str += i + 2 < v.size() ? kAlphabet[u4 & 63] : '=';
    }
    std::string strLines;
    for (size_t i = 0; i < str.size(); i += uLine) {
        strLines += str.substr(i, uLine) + pszBreak;
    }
    return strLines;
}

void CheckDecodeDerInput(const std::vector<u8> &vIn)
{
    // The 0xEE filler makes a success that leaves the output unwritten fail the next check.
    std::vector<u8> vDer = {0xEE};
    const bool bOk = DecodeDerInput(vIn, vDer);
    FUZZ_CHECK(!bOk || (!vDer.empty() && vDer[0] == 0x30));
    // Past this point any input starting with 0x30 must be accepted unchanged, whether or not its
    // lengths add up.
    if (vIn.empty() || vIn[0] != 0x30) {
        return;
    }
    FUZZ_CHECK(bOk && vDer == vIn);
    const std::string strPem = "-----BEGIN PUBLIC KEY-----\n" + Base64(vIn, 64, "\n") + "-----END PUBLIC KEY-----\n";
    FUZZ_CHECK(DecodeDerInput(std::vector<u8>(strPem.begin(), strPem.end()), vDer) && vDer == vIn);
    const std::string strText = Base64(vIn, 76, "\r\n");
    FUZZ_CHECK(DecodeDerInput(std::vector<u8>(strText.begin(), strText.end()), vDer) && vDer == vIn);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    if (uSize < 1) {
        return 0;
    }
    const u8 u1Tag = pu1Data[0];
    // A heap copy of exactly the input's size lets AddressSanitizer see a read past its end.
    const std::vector<u8> vIn(pu1Data + 1, pu1Data + uSize);
    const u8 *pu1In = vIn.data();
    const size_t uLen = vIn.size();

    // Marker values show that a refused read leaves both outputs alone.
    size_t uOffset = 0xA5A5, uContent = 0xA5A5;
    RefTlv tlv;
    const bool bTlv = ReadTlv(pu1In, uLen, u1Tag, uOffset, uContent);
    FUZZ_CHECK(bTlv == RefReadTlv(pu1In, uLen, u1Tag, &tlv));
    if (bTlv) {
        FUZZ_CHECK(uOffset == tlv.u8Header && uContent == tlv.u8Len && uOffset + uContent <= uLen);
    } else {
        FUZZ_CHECK(uOffset == 0xA5A5 && uContent == 0xA5A5);
    }

    const u8 *pu1A = nullptr, *pu1B = nullptr;
    size_t uALen = 0, uBLen = 0;
    RefPair pair;
    const bool bPair = ReadIntegerPair(pu1In, uLen, pu1A, uALen, pu1B, uBLen);
    FUZZ_CHECK(bPair == RefReadPair(pu1In, uLen, &pair));
    if (bPair) {
        FUZZ_CHECK(pu1A == pair.pu1A && uALen == pair.u8ALen && pu1B == pair.pu1B && uBLen == pair.u8BLen);
        FUZZ_CHECK(pu1A + uALen <= pu1B && pu1B + uBLen == pu1In + uLen);
    }
    // At most one leading zero octet is discounted: a 257-byte modulus starting with 00 counts as
    // 256. Reading pu1A[0] is sound because a pair never has an empty integer.
    FUZZ_CHECK(RsaModulusLength(pu1In, uLen) == (bPair ? uALen - (pu1A[0] == 0 ? 1 : 0) : 0));

    // Filled with 0xEE so that the zeros required after a refusal must have been written by the
    // parser.
    std::vector<u8> vX(32, 0xEE), vY(32, 0xEE);
    u8 au1RefX[32], au1RefY[32];
    const bool bSm2 = ParseSm2PublicKey(pu1In, uLen, vX.data(), vY.data());
    // bPair comes first because pair is filled only when the reference reader succeeded.
    const bool bRefSm2 = bPair && RefCoordinate(pair.pu1A, pair.u8ALen, au1RefX) &&
                         RefCoordinate(pair.pu1B, pair.u8BLen, au1RefY);
    FUZZ_CHECK(bSm2 == bRefSm2);
    if (bSm2) {
        FUZZ_CHECK(std::memcmp(vX.data(), au1RefX, 32) == 0 && std::memcmp(vY.data(), au1RefY, 32) == 0);
    } else {
        FUZZ_CHECK(vX == std::vector<u8>(32, 0) && vY == std::vector<u8>(32, 0));
    }

    std::vector<u8> vN, vE;
    const bool bParts = RsaParts(vIn, vN, vE);
    // Agreement is required only where each length takes at most two octets. Nothing is asked of
    // bParts otherwise, so RsaParts may accept what ReadIntegerPair refuses.
    if (bPair && pair.u4MaxLenOctets <= 2) {
        FUZZ_CHECK(bParts);
        // Contents are compared whole, leading zero octets included, unlike the count from
        // RsaModulusLength.
        FUZZ_CHECK(vN == std::vector<u8>(pu1A, pu1A + uALen) && vE == std::vector<u8>(pu1B, pu1B + uBLen));
    }

    CheckDecodeDerInput(vIn);
    return 0;
}
