// DER builders for the public keys and signatures the driver hands out, and
// the element walker used on enveloped private keys.
#pragma once

#include "slot/SlotRecords.h"
#include "tarn/Types.h"

constexpr u32 DER_TAG_INTEGER    = 0x02;
constexpr u32 DER_TAG_BIT_STRING = 0x03;
constexpr u32 DER_TAG_OCTET_STRING = 0x04;
constexpr u32 DER_TAG_OID        = 0x06;
constexpr u32 DER_TAG_SEQUENCE   = 0x30;

constexpr u32 DER_OID_TEXT_MAX    = 255;   // longer dotted texts are cut
constexpr u32 DER_FIXED_WIDTH_MAX = 512;   // widest DerEncodeFixedInteger field
constexpr u32 DER_CONTENT_MAX     = 65535; // longest content the length octets can carry

// One DER element: tag (low byte of u4Tag), length octets, content. Returns
// the bytes written. Tag 0x02 treats pu1In as an unsigned magnitude (leading
// zeros dropped, 0x00 added before a set top bit); 0x03 prefixes a 0x00
// unused-bits byte; 0x06 reads pu1In as a NUL-terminated dotted-decimal text
// (u4InLen unused) and returns 0 for fewer than two arcs, with only the tag
// written. Returns 0 and writes nothing for an INTEGER of length 0 or content
// longer than DER_CONTENT_MAX. pu1Out must not overlap pu1In.
u32 DerEncodeTlv(u32 u4Tag, const u8 *pu1In, u32 u4InLen, u8 *pu1Out);

// DER INTEGER whose content is always u4Width bytes (plus 0x00 before a set top
// bit): the value, without its leading zeros, right-aligned in the field.
// Returns the bytes written; 0, writing nothing, when u4Width exceeds
// DER_FIXED_WIDTH_MAX or the value does not fit in u4Width bytes.
u32 DerEncodeFixedInteger(const u8 *pu1In, u32 u4InLen, u32 u4Width, u8 *pu1Out);

// Most length octets DerGetTlvSize accepts: 0x83 and three bytes of length.
constexpr u32 DER_LENGTH_OCTETS_MAX = 4;

// Total size (tag, length octets, content) of the element at pu1In; the number
// of length octets goes to *pu4OutLen when it is not null. The tag is not
// examined. Returns 0, leaving *pu4OutLen as it was, for more than
// DER_LENGTH_OCTETS_MAX length octets; every other total is below 2^24 + 5,
// so it never wraps. The caller still compares the total with the bytes it has.
[[nodiscard]] u32 DerGetTlvSize(const u8 *pu1In, u32 *pu4OutLen);

// Public key block to the DER form handed to the client: RSA SEQUENCE {modulus,
// exponent}; SM2 SEQUENCE {X, Y} with fixed-width integers. *pu4OutLen gets the
// length; 0, with nothing written, for a block whose key or exponent length is
// 0 or over BLK_PUBKEY_FIELD.
void BlkPubKey2Der(const BlkPubKey *pBlkPubKey, u8 *pu1Out, u32 *pu4OutLen);

// Public key block to the content of a certificate's subject public key bit
// string: RSA as BlkPubKey2Der; SM2 the uncompressed point 04 || X || Y.
// *pu4OutLen gets the length; 0, with nothing written, for a block whose key or
// exponent length is 0 or over its field (BLK_PUBKEY_FIELD; SM2 BLK_PUBKEY_SM2_FIELD).
void BlkPubKey2CertPubKey(const BlkPubKey *pBlkPubKey, u8 *pu1Out, u32 *pu4OutLen);

// Raw SM2 signature r, s (u4Len bytes each) to SEQUENCE {INTEGER r, INTEGER s}
// with fixed-width integers. *pu4OutLen gets the length; 0, with nothing
// written, when u4Len exceeds DER_FIXED_WIDTH_MAX.
void SM2Sign2Der(const u8 *pu1R, const u8 *pu1S, u32 u4Len, u8 *pu1Out, u32 *pu4OutLen);
