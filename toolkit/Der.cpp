/*
 * Writes DER elements and builds public keys and SM2 signatures from them. The composite encoders
 * place two INTEGERs in a local area and then wrap them in a SEQUENCE, since the outer length must
 * be known before its header is written. A size of 0 means refusal at each level, and the void
 * functions report it through *pu4OutLen. No encoder receives the capacity of its output, so the
 * caller must provide enough room.
 */
#include "toolkit/Der.h"

#include <cstring>

namespace {

constexpr u32 DER_INNER_AREA = 2048; // inner elements of the key and signature encoders

// Short form below 128, otherwise 0x81 or 0x82 and one or two length bytes: 300 becomes 82 01 2C.
// Higher bits are dropped, so u4Len must stay below 65536.
u32 DerWriteLength(u32 u4Len, u8 *pu1Out)
{
    if (u4Len < 128) {
        pu1Out[0] = static_cast<u8>(u4Len);
        return 1;
    }
    if (u4Len < 256) {
        pu1Out[0] = 0x81;
        pu1Out[1] = static_cast<u8>(u4Len);
        return 2;
    }
    pu1Out[0] = 0x82;
    pu1Out[1] = static_cast<u8>(u4Len >> 8);
    pu1Out[2] = static_cast<u8>(u4Len);
    return 3;
}

// Leading digits of a piece, as a signed 32-bit value taken modulo 2^32.
u32 OidArcValue(const char *pszPiece, u32 u4PieceLen)
{
    // Reading stops at the first non-digit, so an empty piece counts as 0 and "-1" becomes
    // 0xFFFFFFFF.
    u32 i = 0;
    bool bNegative = false;
    if (i < u4PieceLen && (pszPiece[i] == '-' || pszPiece[i] == '+')) {
        bNegative = pszPiece[i] == '-';
        ++i;
    }
    u32 u4Value = 0;
    for (; i < u4PieceLen && pszPiece[i] >= '0' && pszPiece[i] <= '9'; ++i) {
        u4Value = u4Value * 10 + static_cast<u32>(pszPiece[i] - '0');
    }
    return bNegative ? 0u - u4Value : u4Value;
}

// Takes dotted text up to a NUL or DER_OID_TEXT_MAX characters and fills in everything after the
// tag, which the caller has already written. "1.2.840.113549" gives the content 2A 86 48 86 F7 0D
// and a returned size of 8. Text without a dot is refused.
u32 DerEncodeOid(const u8 *pu1In, u8 *pu1Out)
{
    char szText[DER_OID_TEXT_MAX + 1];
    u32 u4TextLen = 0;
    while (u4TextLen < DER_OID_TEXT_MAX && pu1In[u4TextLen] != 0) {
        szText[u4TextLen] = static_cast<char>(pu1In[u4TextLen]);
        ++u4TextLen;
    }
    szText[u4TextLen] = '\0';

    u32 u4Pieces = 1;
    for (u32 i = 0; i < u4TextLen; ++i) {
        if (szText[i] == '.') ++u4Pieces;
    }
    if (u4Pieces < 2) {
        return 0;
    }

    u32 u4Content = 0;
    u8 *pu1Content = pu1Out + 2;
    u32 u4Arc = 0;
    u32 u4First = 0;
    u32 u4PieceStart = 0;
    // Runs one step past the text so that the last piece, which no dot follows, is handled as
    // well.
    for (u32 i = 0; i <= u4TextLen; ++i) {
        if (i < u4TextLen && szText[i] != '.') continue;
        const u32 u4Value = OidArcValue(szText + u4PieceStart, i - u4PieceStart);
        u4PieceStart = i + 1;
        if (u4Arc == 0) {
            u4First = u4Value;
        } else if (u4Arc == 1) {
            // The first two arcs share one byte: 1 and 2 give 1 * 40 + 2 = 0x2A.
            pu1Content[u4Content++] = static_cast<u8>(u4First * 40 + u4Value);
        } else {
            // Base 128, highest group first, with bit 7 set on all but the last byte: 840 is 6 *
            // 128 + 72, so 86 48. Five groups cover 32 bits, and the limit keeps the shift at 28
            // or less.
            u32 u4Groups = 1;
            while (u4Groups < 5 && (u4Value >> (7 * u4Groups)) != 0) ++u4Groups;
            for (u32 g = u4Groups; g > 0; --g) {
                u8 u1Byte = static_cast<u8>((u4Value >> (7 * (g - 1))) & 0x7F);
                if (g > 1) u1Byte |= 0x80;
                pu1Content[u4Content++] = u1Byte;
            }
        }
        ++u4Arc;
    }
    pu1Out[1] = static_cast<u8>(u4Content);
    return 2 + u4Content;
}

} // namespace

// u4InLen is ignored for an OID, whose text ends at its NUL. INTEGER input is an unsigned
// big-endian magnitude; tags other than OID, INTEGER and BIT STRING have their content copied
// unchanged.
u32 DerEncodeTlv(u32 u4Tag, const u8 *pu1In, u32 u4InLen, u8 *pu1Out)
{
    const u8 u1Tag = static_cast<u8>(u4Tag);
    if (u1Tag == DER_TAG_OID) {
        pu1Out[0] = u1Tag;
        return DerEncodeOid(pu1In, pu1Out);
    }

    const u8 *pu1Value = pu1In;
    u32 u4ValueLen = u4InLen;
    bool bLeadingZero = false;
    if (u1Tag == DER_TAG_INTEGER) {
        // Reading the first byte of an empty magnitude would go past the input.
        if (u4InLen == 0) {
            return 0;
        }
        // Strips to the shortest form but keeps one byte, so zero stays 00. A set top bit would
        // read as negative, hence the added zero: 00 80 is encoded as 02 02 00 80.
        while (u4ValueLen > 1 && pu1Value[0] == 0x00) {
            ++pu1Value;
            --u4ValueLen;
        }
        bLeadingZero = (pu1Value[0] & 0x80) != 0;
    } else if (u1Tag == DER_TAG_BIT_STRING) {
        // For a BIT STRING the extra zero byte is the count of unused bits, so the input must be
        // whole bytes.
        bLeadingZero = true;
    }
    // This sum can wrap to 0 for the largest u4ValueLen, which is why the value length is tested
    // as well.
    const u32 u4ContentLen = u4ValueLen + (bLeadingZero ? 1 : 0);
    // The length octets written here cannot express more.
    if (u4ValueLen > DER_CONTENT_MAX || u4ContentLen > DER_CONTENT_MAX) {
        return 0;
    }

    u32 u4Out = 0;
    pu1Out[u4Out++] = u1Tag;
    u4Out += DerWriteLength(u4ContentLen, pu1Out + u4Out);
    if (bLeadingZero) {
        pu1Out[u4Out++] = 0x00;
    }
    if (u4ValueLen != 0) {
        std::memcpy(pu1Out + u4Out, pu1Value, u4ValueLen);
    }
    return u4Out + u4ValueLen;
}

// Unlike the INTEGER case of DerEncodeTlv, this keeps leading zeros up to u4Width: 12 34 at width
// 4 becomes 02 04 00 00 12 34. A value that needs more than u4Width bytes is refused.
u32 DerEncodeFixedInteger(const u8 *pu1In, u32 u4InLen, u32 u4Width, u8 *pu1Out)
{
    if (u4Width == 0 || u4Width > DER_FIXED_WIDTH_MAX) {
        return 0;
    }
    const u8 *pu1Value = pu1In;
    u32 u4ValueLen = u4InLen;
    while (u4ValueLen > 1 && pu1Value[0] == 0x00) {
        ++pu1Value;
        --u4ValueLen;
    }
    if (u4ValueLen > u4Width) {
        return 0;
    }

    u8 au1Field[DER_FIXED_WIDTH_MAX + 1];
    std::memset(au1Field, 0, u4Width - u4ValueLen);
    if (u4ValueLen != 0) {
        std::memcpy(au1Field + (u4Width - u4ValueLen), pu1Value, u4ValueLen);
    }
    const bool bLeadingZero = (au1Field[0] & 0x80) != 0;
    const u32 u4ContentLen = u4Width + (bLeadingZero ? 1 : 0);

    u32 u4Out = 0;
    pu1Out[u4Out++] = DER_TAG_INTEGER;
    u4Out += DerWriteLength(u4ContentLen, pu1Out + u4Out);
    if (bLeadingZero) {
        pu1Out[u4Out++] = 0x00;
    }
    std::memcpy(pu1Out + u4Out, au1Field, u4Width);
    return u4Out + u4Width;
}

// Returns the size of the whole element, assuming a one-byte tag: 30 82 01 0A gives 1 + 3 + 266 =
// 270, with 3 in *pu4OutLen. No input length is passed, so the caller must make sure the header is
// readable and compare the result with the bytes it has. On a 0 return *pu4OutLen is left unset.
u32 DerGetTlvSize(const u8 *pu1In, u32 *pu4OutLen)
{
    const u8 b = pu1In[1];
    u32 u4LenOctets = 1;
    u32 u4ContentLen = b;
    if (b & 0x80) {
        const u32 n = b & 0x7F;
        // Five or more length octets describe at least 16 MiB of content (more
        // than any element the driver walks) and could not be summed in 32
        // bits; a caller stepping through outside input stops on the 0.
        if (n + 1 > DER_LENGTH_OCTETS_MAX) {
            return 0;
        }
        u4ContentLen = 0;
        for (u32 i = 0; i < n; ++i) {
            u4ContentLen = (u4ContentLen << 8) | pu1In[2 + i];
        }
        u4LenOctets = n + 1;
    }
    if (pu4OutLen != nullptr) {
        *pu4OutLen = u4LenOctets;
    }
    return 1 + u4LenOctets + u4ContentLen;
}

namespace {

// Both lengths are checked before the fields are read, so a bad length in the key structure cannot
// carry the reads beyond them.
u32 RsaPublicKeyDer(const BlkPubKey *pBlk, u8 *pu1Out)
{
    const u32 u4ModLen = pBlk->m_u4ModLen;
    const u32 u4ExpLen = pBlk->m_rsa.m_u4ExpLen;
    if (u4ModLen == 0 || u4ModLen > BLK_PUBKEY_FIELD || u4ExpLen == 0 || u4ExpLen > BLK_PUBKEY_FIELD) {
        return 0;
    }
    u8 au1Inner[DER_INNER_AREA];
    u32 u4Inner = DerEncodeTlv(DER_TAG_INTEGER, pBlk->m_rsa.m_au1Mod, u4ModLen, au1Inner);
    u4Inner += DerEncodeTlv(DER_TAG_INTEGER, pBlk->m_rsa.m_au1Exp, u4ExpLen, au1Inner + u4Inner);
    return DerEncodeTlv(DER_TAG_SEQUENCE, au1Inner, u4Inner, pu1Out);
}

} // namespace

// An algorithm other than ALG_RSA is handled as SM2, with m_u4ModLen as the width of each
// coordinate.
void BlkPubKey2Der(const BlkPubKey *pBlkPubKey, u8 *pu1Out, u32 *pu4OutLen)
{
    if (pBlkPubKey->m_u4AlgId == ALG_RSA) {
        *pu4OutLen = RsaPublicKeyDer(pBlkPubKey, pu1Out);
        return;
    }
    const u32 u4Width = pBlkPubKey->m_u4ModLen;
    if (u4Width == 0 || u4Width > BLK_PUBKEY_FIELD) {
        *pu4OutLen = 0;
        return;
    }
    u8 au1Inner[DER_INNER_AREA];
    const u32 u4X = DerEncodeFixedInteger(pBlkPubKey->m_sm2.m_au1X, BLK_PUBKEY_SM2_FIELD, u4Width, au1Inner);
    // A refused X skips Y, so one test of u4Y covers both.
    const u32 u4Y = u4X == 0 ? 0
        : DerEncodeFixedInteger(pBlkPubKey->m_sm2.m_au1Y, BLK_PUBKEY_SM2_FIELD, u4Width, au1Inner + u4X);
    // A coordinate wider than the key length would give a key the device never had.
    if (u4Y == 0) {
        *pu4OutLen = 0;
        return;
    }
    *pu4OutLen = DerEncodeTlv(DER_TAG_SEQUENCE, au1Inner, u4X + u4Y, pu1Out);
}

void BlkPubKey2CertPubKey(const BlkPubKey *pBlkPubKey, u8 *pu1Out, u32 *pu4OutLen)
{
    if (pBlkPubKey->m_u4AlgId == ALG_RSA) {
        *pu4OutLen = RsaPublicKeyDer(pBlkPubKey, pu1Out);
        return;
    }
    const u32 u4ModLen = pBlkPubKey->m_u4ModLen;
    // Each coordinate has a field of its own; a longer length would read the next one.
    if (u4ModLen == 0 || u4ModLen > BLK_PUBKEY_SM2_FIELD) {
        *pu4OutLen = 0;
        return;
    }
    // 0x04 marks an uncompressed point. X and Y follow without DER headers, so 32-byte coordinates
    // give 65 bytes.
    pu1Out[0] = 0x04;
    std::memcpy(pu1Out + 1, pBlkPubKey->m_sm2.m_au1X, u4ModLen);
    std::memcpy(pu1Out + 1 + u4ModLen, pBlkPubKey->m_sm2.m_au1Y, u4ModLen);
    *pu4OutLen = 2 * u4ModLen + 1;
}

// Both halves are u4Len bytes long. With 32-byte halves whose top bits are set, each INTEGER takes
// 35 bytes and the whole signature 72.
void SM2Sign2Der(const u8 *pu1R, const u8 *pu1S, u32 u4Len, u8 *pu1Out, u32 *pu4OutLen)
{
    u8 au1Inner[DER_INNER_AREA];
    const u32 u4R = DerEncodeFixedInteger(pu1R, u4Len, u4Len, au1Inner);
    const u32 u4S = u4R == 0 ? 0 : DerEncodeFixedInteger(pu1S, u4Len, u4Len, au1Inner + u4R);
    if (u4S == 0) {
        *pu4OutLen = 0;
        return;
    }
    *pu4OutLen = DerEncodeTlv(DER_TAG_SEQUENCE, au1Inner, u4R + u4S, pu1Out);
}
