/*
 * Builds DER elements as byte vectors from the inside out, and reads a pair of INTEGERs back.
 * Finished content gets its tag and length in DerElement, while INTEGERs and OIDs go to
 * DerEncodeTlv under their own tags, so that its rules for them apply. Inner elements have to
 * exist before outer ones: DerSequence joins its parts with DerJoin and wraps the result. Failure
 * shows as an empty vector, which adds no bytes when joined. Reading goes the other way, from
 * DerReadIntegerPair through ReadUnsigned to DerReadElement.
 */
#include "authority/X509Encoder.h"

#include <cstdio>

#include "toolkit/Der.h"

namespace authority {

Bytes DerElement(u8 u1Tag, const Bytes &vContent)
{
    if (vContent.size() > DER_CONTENT_MAX)
        return Bytes();
    // The four extra bytes hold the tag and up to three length bytes: 300 bytes of content start
    // with 04 82 01 2C.
    Bytes v(vContent.size() + 4);
    // DerEncodeTlv reads INTEGER, BIT STRING and OID input by rules of their
    // own; here the content is final, so it takes the plain path and the tag
    // is set afterwards.
    u32 u4Len = DerEncodeTlv(0x04, vContent.data(), static_cast<u32>(vContent.size()), v.data());
    v.resize(u4Len);
    v[0] = u1Tag;
    return v;
}

Bytes DerJoin(std::initializer_list<Bytes> parts)
{
    Bytes v;
    for (const Bytes &part : parts)
        v.insert(v.end(), part.begin(), part.end());
    return v;
}

Bytes DerSequence(std::initializer_list<Bytes> parts)
{
    return DerElement(DER_TAG_SEQUENCE, DerJoin(parts));
}

Bytes DerInteger(const Bytes &vMagnitude)
{
    // One byte less than DerElement allows, because a magnitude with its top bit set needs a zero
    // octet in front: 80 becomes 02 02 00 80.
    if (vMagnitude.empty() || vMagnitude.size() > DER_CONTENT_MAX - 1)
        return Bytes();
    Bytes v(vMagnitude.size() + 5);
    v.resize(DerEncodeTlv(DER_TAG_INTEGER, vMagnitude.data(), static_cast<u32>(vMagnitude.size()), v.data()));
    return v;
}

Bytes DerSmallInteger(u32 u4Value)
{
    return DerInteger({static_cast<u8>(u4Value >> 24), static_cast<u8>(u4Value >> 16), static_cast<u8>(u4Value >> 8),
                       static_cast<u8>(u4Value)});
}

Bytes DerOid(const char *pszDotted)
{
    Bytes v(DER_OID_TEXT_MAX + 2);
    v.resize(DerEncodeTlv(DER_TAG_OID, reinterpret_cast<const u8 *>(pszDotted), 0, v.data()));
    return v;
}

Bytes DerNull()
{
    return Bytes{0x05, 0x00};
}

Bytes DerBitString(const Bytes &vBits)
{
    Bytes vContent{0x00};
    vContent.insert(vContent.end(), vBits.begin(), vBits.end());
    return DerElement(DER_TAG_BIT_STRING, vContent);
}

Bytes DerBitStringFlags(u8 u1Bits)
{
    // Named bit n is bit 7 - n of the octet; DER drops the trailing zero bits.
    u8 u1Unused = 0;
    // Zero has no set bit to end the loop below, so it is encoded here as an empty bit list.
    if (u1Bits == 0)
        return DerElement(DER_TAG_BIT_STRING, {0x00});
    // Counts the zero bits below the lowest set one: 0x06 gives 1 unused bit and the content 01
    // 06.
    while ((u1Bits >> u1Unused & 1) == 0)
        ++u1Unused;
    return DerElement(DER_TAG_BIT_STRING, {u1Unused, u1Bits});
}

Bytes DerOctetString(const Bytes &vContent)
{
    return DerElement(DER_TAG_OCTET_STRING, vContent);
}

Bytes DerUtf8String(const std::string &str)
{
    return DerElement(0x0C, Bytes(str.begin(), str.end()));
}

Bytes DerBoolean(bool b)
{
    return Bytes{0x01, 0x01, static_cast<u8>(b ? 0xFF : 0x00)};
}

Bytes DerContext(u8 u1Number, bool bConstructed, const Bytes &vContent)
{
    // Context class, constructed flag and number share one octet, so number 3 constructed gives
    // A3.
    return DerElement(static_cast<u8>(0x80 | (bConstructed ? 0x20 : 0x00) | (u1Number & 0x1F)), vContent);
}

Bytes DerTime(const CertTime &t)
{
    static const u8 s_au1Days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February passes with 29 days here; the leap year test below settles that day.
    if (t.u2Year < 1950 || t.u2Year > 9999 || t.u1Month < 1 || t.u1Month > 12 || t.u1Day < 1
        || t.u1Day > s_au1Days[t.u1Month - 1] || t.u1Hour > 23 || t.u1Minute > 59 || t.u1Second > 59)
        return Bytes();
    bool bLeap = (t.u2Year % 4 == 0 && t.u2Year % 100 != 0) || t.u2Year % 400 == 0;
    if (t.u1Month == 2 && t.u1Day == 29 && !bLeap)
        return Bytes();
    char szText[20];
    const bool bUtc = t.u2Year <= 2049;
    if (bUtc)
        std::snprintf(szText, sizeof(szText), "%02u%02u%02u%02u%02u%02uZ", t.u2Year % 100u, t.u1Month, t.u1Day,
                      t.u1Hour, t.u1Minute, t.u1Second);
    else
        std::snprintf(szText, sizeof(szText), "%04u%02u%02u%02u%02u%02uZ", t.u2Year, t.u1Month, t.u1Day, t.u1Hour,
                      t.u1Minute, t.u1Second);
    std::string str(szText);
    return DerElement(bUtc ? 0x17 : 0x18, Bytes(str.begin(), str.end()));
}

bool DerReadElement(const Bytes &vDer, size_t uPos, u8 *pu1Tag, size_t *puContent, size_t *puContentLen,
                    size_t *puNext)
{
    if (uPos + 2 > vDer.size())
        return false;
    size_t uLen = vDer[uPos + 1];
    size_t uHeader = 2;
    if (uLen & 0x80) {
        size_t uOctets = uLen & 0x7F;
        if (uOctets == 0 || uOctets > 3 || uPos + 2 + uOctets > vDer.size())
            return false;
        // Big-endian length octets: 82 01 0A gives 266 and a four-byte header.
        uLen = 0;
        for (size_t i = 0; i < uOctets; ++i)
            uLen = uLen << 8 | vDer[uPos + 2 + i];
        uHeader += uOctets;
    }
    // The header is known to fit by now, so the subtraction cannot wrap, as adding a large length
    // to the position might.
    if (uLen > vDer.size() - uPos - uHeader)
        return false;
    *pu1Tag = vDer[uPos];
    *puContent = uPos + uHeader;
    *puContentLen = uLen;
    *puNext = uPos + uHeader + uLen;
    return true;
}

namespace {

bool ReadUnsigned(const Bytes &vDer, size_t uPos, size_t *puNext, Bytes *pvOut)
{
    u8 u1Tag = 0;
    size_t uContent = 0, uLen = 0;
    if (!DerReadElement(vDer, uPos, &u1Tag, &uContent, &uLen, puNext) || u1Tag != DER_TAG_INTEGER || uLen == 0)
        return false;
    if (vDer[uContent] & 0x80)
        return false; // negative
    // Stops at one byte, so that zero stays a single 00 while 00 80 becomes 80.
    while (uLen > 1 && vDer[uContent] == 0) {
        ++uContent;
        --uLen;
    }
    pvOut->assign(vDer.begin() + static_cast<std::ptrdiff_t>(uContent),
                  vDer.begin() + static_cast<std::ptrdiff_t>(uContent + uLen));
    return true;
}

} // namespace

bool DerReadIntegerPair(const Bytes &vDer, Bytes *pvA, Bytes *pvB)
{
    u8 u1Tag = 0;
    size_t uContent = 0, uLen = 0, uEnd = 0, uNext = 0;
    if (!DerReadElement(vDer, 0, &u1Tag, &uContent, &uLen, &uEnd) || u1Tag != DER_TAG_SEQUENCE || uEnd != vDer.size())
        return false;
    // The second INTEGER starts where the first ended and has to end with the SEQUENCE, so a third
    // element makes this false. pvA may be filled even then.
    return ReadUnsigned(vDer, uContent, &uNext, pvA) && ReadUnsigned(vDer, uNext, &uNext, pvB) && uNext == uEnd;
}

} // namespace authority
