// The authority's DER encoder for X.509: elements built on the toolkit's
// DerEncodeTlv, plus what certificates need beyond it (times, tags of
// their own, joined parts) and a reader for the two INTEGERs of a DER public key.
#pragma once

#include <initializer_list>
#include <string>

#include "authority/TestAuthority.h"

namespace authority {

// One element with the content as given. Content over DER_CONTENT_MAX gives an
// empty result; an element built around an empty one would silently lack it,
// so callers bound their inputs far below that size.
Bytes DerElement(u8 u1Tag, const Bytes &vContent);
Bytes DerSequence(std::initializer_list<Bytes> parts);
Bytes DerJoin(std::initializer_list<Bytes> parts);
Bytes DerInteger(const Bytes &vMagnitude);            // unsigned magnitude, minimal form
Bytes DerSmallInteger(u32 u4Value);
Bytes DerOid(const char *pszDotted);
Bytes DerNull();
Bytes DerBitString(const Bytes &vBits);               // no unused bits
Bytes DerBitStringFlags(u8 u1Bits);                   // named bits 0 to 7 of one octet, minimal form
Bytes DerOctetString(const Bytes &vContent);
Bytes DerUtf8String(const std::string &str);
Bytes DerBoolean(bool b);
Bytes DerContext(u8 u1Number, bool bConstructed, const Bytes &vContent);
// UTCTime for 1950 to 2049, GeneralizedTime otherwise; empty for an invalid time.
Bytes DerTime(const CertTime &t);

// The two INTEGERs of SEQUENCE { INTEGER a, INTEGER b }, as unsigned
// magnitudes without leading zeros. False unless the input is exactly that.
bool DerReadIntegerPair(const Bytes &vDer, Bytes *pvA, Bytes *pvB);

// Walks one element at uPos of vDer: its tag, content position and length, and
// the position after it. False when it does not fit in vDer.
bool DerReadElement(const Bytes &vDer, size_t uPos, u8 *pu1Tag, size_t *puContent, size_t *puContentLen,
                    size_t *puNext);

} // namespace authority
