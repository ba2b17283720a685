// What the software token reads of what a caller hands it, around its
// cryptography: PKCS #1 type-2 blocks (RemovePkcs1Type2), the parts of an
// SM2 ciphertext (SplitSm2Cipher), and the imported RSA key's envelope once
// deciphered: its DER elements (DerNext), the RSAPrivateKey in them
// (ParseRsaPrivateKey) and its PKCS #7 padding (RemovePkcs7). Byte 0 picks
// the reader (bit 0 of byte 1 the SM2 order), the rest is its input, a heap
// block of exactly its size. Each is compared with a second reading of its
// rule, and what it accepts is built again and read back.
#include <algorithm>
#include <cstring>
#include <vector>

#include "softtoken/SoftTokenEnvelope.h"
#include "support/FuzzCheck.h"

using namespace softtoken;

namespace {

void CheckType2(const Bytes &block)
{
    Bytes plain = {0xEE};
    const bool bOk = RemovePkcs1Type2(block, &plain);
    // The block read again: its first zero after the marker ends the filler.
    size_t uSep = 2;
    while (uSep < block.size() && block[uSep] != 0) {
        ++uSep;
    }
    const bool bRef = block.size() >= 11 && block[0] == 0 && block[1] == 2 && uSep < block.size() &&
                      uSep - 2 >= 8 && uSep + 1 < block.size();
    FUZZ_CHECK(bOk == bRef);
    if (!bOk) {
        FUZZ_CHECK(plain == Bytes{0xEE});
        return;
    }
    FUZZ_CHECK(!plain.empty() && plain == Bytes(block.begin() + static_cast<std::ptrdiff_t>(uSep) + 1, block.end()));
    // The message in a block of another filler length reads back the same.
    Bytes again = {0x00, 0x02};
    again.insert(again.end(), 8 + block.size() % 5, 0x5A);
    again.push_back(0x00);
    again.insert(again.end(), plain.begin(), plain.end());
    Bytes plainAgain;
    FUZZ_CHECK(RemovePkcs1Type2(again, &plainAgain) && plainAgain == plain);
}

void CheckSm2(const Bytes &cipher, bool bC1C3C2)
{
    Sm2CipherParts parts;
    const bool bOk = SplitSm2Cipher(cipher.data(), cipher.size(), bC1C3C2, &parts);
    FUZZ_CHECK(bOk == (cipher.size() > SM2_C1_BYTES + SM2_C3_BYTES));
    if (!bOk) {
        FUZZ_CHECK(parts.pu1C1 == nullptr && parts.u4C2Len == 0);
        return;
    }
    // The three parts lie inside, do not overlap and cover the whole.
    const u8 *pu1 = cipher.data();
    FUZZ_CHECK(parts.u4C2Len == cipher.size() - SM2_C1_BYTES - SM2_C3_BYTES && parts.pu1C1 == pu1);
    Bytes joined(parts.pu1C1, parts.pu1C1 + SM2_C1_BYTES);
    if (bC1C3C2) {
        FUZZ_CHECK(parts.pu1C3 == pu1 + SM2_C1_BYTES && parts.pu1C2 == parts.pu1C3 + SM2_C3_BYTES);
        joined.insert(joined.end(), parts.pu1C3, parts.pu1C3 + SM2_C3_BYTES);
        joined.insert(joined.end(), parts.pu1C2, parts.pu1C2 + parts.u4C2Len);
    } else {
        FUZZ_CHECK(parts.pu1C2 == pu1 + SM2_C1_BYTES && parts.pu1C3 == parts.pu1C2 + parts.u4C2Len);
        joined.insert(joined.end(), parts.pu1C2, parts.pu1C2 + parts.u4C2Len);
        joined.insert(joined.end(), parts.pu1C3, parts.pu1C3 + SM2_C3_BYTES);
    }
    FUZZ_CHECK(joined == cipher);
    // The other order, split again, names the same C2 and C3.
    Bytes other(parts.pu1C1, parts.pu1C1 + SM2_C1_BYTES);
    if (bC1C3C2) {
        other.insert(other.end(), parts.pu1C2, parts.pu1C2 + parts.u4C2Len);
        other.insert(other.end(), parts.pu1C3, parts.pu1C3 + SM2_C3_BYTES);
    } else {
        other.insert(other.end(), parts.pu1C3, parts.pu1C3 + SM2_C3_BYTES);
        other.insert(other.end(), parts.pu1C2, parts.pu1C2 + parts.u4C2Len);
    }
    Sm2CipherParts partsOther;
    FUZZ_CHECK(SplitSm2Cipher(other.data(), other.size(), !bC1C3C2, &partsOther));
    FUZZ_CHECK(partsOther.u4C2Len == parts.u4C2Len &&
               std::memcmp(partsOther.pu1C2, parts.pu1C2, parts.u4C2Len) == 0 &&
               std::memcmp(partsOther.pu1C3, parts.pu1C3, SM2_C3_BYTES) == 0);
}

// A second reading of one element: 64-bit arithmetic, lengths of up to
// four octets.
struct RefElement {
    bool bOk = false;
    u8 u1Tag = 0;
    unsigned long long u8Content = 0, u8Len = 0;
};

RefElement RefNext(const Bytes &der, unsigned long long u8Pos, unsigned long long u8End)
{
    RefElement e;
    if (u8Pos + 2 > u8End)
        return e;
    e.u1Tag = der[u8Pos];
    unsigned long long u8Len = der[u8Pos + 1];
    unsigned long long u8At = u8Pos + 2;
    if (u8Len >= 0x80) {
        const unsigned long long u8Octets = u8Len - 0x80;
        if (u8Octets < 1 || u8Octets > 4 || u8At + u8Octets > u8End)
            return e;
        u8Len = 0;
        for (unsigned long long i = 0; i < u8Octets; ++i)
            u8Len = u8Len * 256 + der[u8At + i];
        u8At += u8Octets;
    }
    if (u8At + u8Len > u8End)
        return e;
    e.bOk = true;
    e.u8Content = u8At;
    e.u8Len = u8Len;
    return e;
}

// Walks [uPos, uEnd) element by element, into every constructed one, each
// step against the second reading; a refusal leaves the outputs as they were.
void WalkDer(const Bytes &der, size_t uPos, size_t uEnd, unsigned uDepth)
{
    while (uPos < uEnd) {
        const RefElement ref = RefNext(der, uPos, uEnd);
        size_t uAt = uPos, uContent = 7, uLen = 9;
        u8 u1Tag = 0x5A;
        const bool bOk = DerNext(der, &uAt, uEnd, &u1Tag, &uContent, &uLen);
        FUZZ_CHECK(bOk == ref.bOk);
        if (!bOk) {
            FUZZ_CHECK(uAt == uPos && u1Tag == 0x5A && uContent == 7 && uLen == 9);
            return;
        }
        FUZZ_CHECK(u1Tag == ref.u1Tag && uContent == ref.u8Content && uLen == ref.u8Len && uAt == uContent + uLen &&
                   uAt <= uEnd);
        if ((u1Tag & 0x20) != 0 && uDepth < 8)
            WalkDer(der, uContent, uContent + uLen, uDepth + 1);
        uPos = uAt;
    }
}

void CheckDerWalk(const Bytes &der, u8 u1Cut)
{
    // The walk over the whole input and over a bound short of its end.
    WalkDer(der, 0, der.size(), 0);
    const size_t uEnd = der.size() - (der.empty() ? 0 : u1Cut % (der.size() + 1));
    WalkDer(der, 0, uEnd, 0);
    // A bound past the input or a start past the bound is refused.
    size_t uPos = 0, uContent = 0, uLen = 0;
    u8 u1Tag = 0;
    FUZZ_CHECK(!DerNext(der, &uPos, der.size() + 1, &u1Tag, &uContent, &uLen) || der.size() + 1 < 2);
    uPos = uEnd + 1;
    FUZZ_CHECK(!DerNext(der, &uPos, uEnd, &u1Tag, &uContent, &uLen) && uPos == uEnd + 1);
}

Bytes DerLength(size_t uLen)
{
    if (uLen < 0x80)
        return {static_cast<u8>(uLen)};
    Bytes out;
    for (size_t u = uLen; u != 0; u >>= 8)
        out.insert(out.begin(), static_cast<u8>(u));
    out.insert(out.begin(), static_cast<u8>(0x80 | out.size()));
    return out;
}

void CheckRsaPrivateKey(const Bytes &der)
{
    Bytes aFields[9];
    const bool bOk = ParseRsaPrivateKey(der, aFields);
    // The rule read again: one SEQUENCE filling the input, nine non-negative
    // INTEGERs filling it, the first of them zero.
    bool bRef = false;
    Bytes aRef[9];
    const RefElement seq = RefNext(der, 0, der.size());
    if (seq.bOk && seq.u1Tag == 0x30 && seq.u8Content + seq.u8Len == der.size()) {
        unsigned long long u8At = seq.u8Content;
        bRef = true;
        for (int i = 0; i < 9 && bRef; ++i) {
            const RefElement e = RefNext(der, u8At, der.size());
            bRef = e.bOk && e.u1Tag == 0x02 && e.u8Len >= 1 && (der[e.u8Content] & 0x80) == 0;
            if (bRef) {
                unsigned long long u8From = e.u8Content;
                while (u8From + 1 < e.u8Content + e.u8Len && der[u8From] == 0)
                    ++u8From;
                aRef[i].assign(der.begin() + static_cast<std::ptrdiff_t>(u8From),
                               der.begin() + static_cast<std::ptrdiff_t>(e.u8Content + e.u8Len));
                u8At = e.u8Content + e.u8Len;
            }
        }
        bRef = bRef && u8At == der.size() && aRef[0] == Bytes{0};
    }
    FUZZ_CHECK(bOk == bRef);
    if (!bOk)
        return;
    for (int i = 0; i < 9; ++i)
        FUZZ_CHECK(aFields[i] == aRef[i]);
    // The fields encoded again, minimally (a zero octet before a top bit),
    // read back to themselves.
    Bytes inner;
    for (const Bytes &field : aFields) {
        const bool bTop = (field[0] & 0x80) != 0;
        inner.push_back(0x02);
        const Bytes len = DerLength(field.size() + (bTop ? 1 : 0));
        inner.insert(inner.end(), len.begin(), len.end());
        if (bTop)
            inner.push_back(0x00);
        inner.insert(inner.end(), field.begin(), field.end());
    }
    Bytes again = {0x30};
    const Bytes len = DerLength(inner.size());
    again.insert(again.end(), len.begin(), len.end());
    again.insert(again.end(), inner.begin(), inner.end());
    Bytes aAgain[9];
    FUZZ_CHECK(ParseRsaPrivateKey(again, aAgain));
    for (int i = 0; i < 9; ++i)
        FUZZ_CHECK(aAgain[i] == aFields[i]);
    // Any byte more after the sequence is refused.
    again.push_back(0x00);
    FUZZ_CHECK(!ParseRsaPrivateKey(again, aAgain));
}

void CheckPkcs7(const Bytes &data)
{
    Bytes out = data;
    const bool bOk = RemovePkcs7(&out);
    const size_t uPad = data.empty() ? 0 : data.back();
    bool bRef = uPad >= 1 && uPad <= 8 && uPad <= data.size();
    for (size_t i = 0; bRef && i < uPad; ++i)
        bRef = data[data.size() - 1 - i] == uPad;
    FUZZ_CHECK(bOk == bRef);
    if (!bOk) {
        FUZZ_CHECK(out == data);
        return;
    }
    FUZZ_CHECK(out.size() == data.size() - uPad && std::equal(out.begin(), out.end(), data.begin()));
    // Padded again to the next whole block, it strips back to the same.
    Bytes padded = out;
    const size_t uAgain = PKCS7_TDEA_BLOCK - out.size() % PKCS7_TDEA_BLOCK;
    padded.insert(padded.end(), uAgain, static_cast<u8>(uAgain));
    FUZZ_CHECK(padded.size() % PKCS7_TDEA_BLOCK == 0 && RemovePkcs7(&padded) && padded == out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    if (uSize < 2) {
        return 0;
    }
    const Bytes input(pu1Data + 2, pu1Data + uSize);
    switch (pu1Data[0] % 5) {
    case 0:
        CheckType2(input);
        break;
    case 1:
        CheckSm2(input, (pu1Data[1] & 1) != 0);
        break;
    case 2:
        CheckDerWalk(input, pu1Data[1]);
        break;
    case 3:
        CheckRsaPrivateKey(input);
        break;
    default:
        CheckPkcs7(input);
        break;
    }
    return 0;
}
