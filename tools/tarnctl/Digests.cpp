/*
 * Turns a message into what a private-key operation takes, either a padded RSA block or an SM2
 * digest, and gets a modulus length or point coordinates out of DER. Both DER readers go through
 * ReadIntegerPair, which has ReadTlv bound each element first, so later indexing stays in ranges
 * already checked. The functions share no mutable state. The two that hash call BigNumInit before
 * they use libgcrypt.
 */
#include "Digests.h"

#include <gcrypt.h>

#include <cstdlib>
#include <cstring>

#include "toolkit/BigNum.h"

namespace {

// sm2p256v1 parameters (GB/T 32918.5).
const char *const kSm2A = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC";
const char *const kSm2B = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
const char *const kSm2Gx = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
const char *const kSm2Gy = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";

constexpr unsigned char kTagInteger = 0x02;
constexpr unsigned char kTagSequence = 0x30;
// Four length octets already reach past anything a key driver hands out.
constexpr std::size_t kMaxLengthOctets = 4;

// Takes two digits per byte, so the 64-digit curve constants give 32 bytes each. An odd last digit
// would be dropped.
void AppendHex(std::vector<unsigned char> &out, const char *pszHex)
{
    for (std::size_t i = 0; pszHex[i] != '\0' && pszHex[i + 1] != '\0'; i += 2) {
        char szByte[3] = {pszHex[i], pszHex[i + 1], '\0'};
        out.push_back(static_cast<unsigned char>(std::strtoul(szByte, nullptr, 16)));
    }
}

// One DER element of the given tag at the start of [p, p + uAvail): its
// content's offset and length, the content lying wholly inside the range.
bool ReadTlv(const unsigned char *p, std::size_t uAvail, unsigned char u1Tag, std::size_t &uContentOffset,
             std::size_t &uContentLen)
{
    // Two bytes cover the tag and the first length octet. This also keeps uAvail - 2 below from
    // wrapping.
    if (uAvail < 2 || p[0] != u1Tag) {
        return false;
    }
    std::size_t uHeader = 2;
    std::size_t uLen = p[1];
    // Long form: the low seven bits count the length octets that follow. 82 01 0A gives two
    // octets, uLen 266 and uHeader 4.
    if (uLen & 0x80) {
        const std::size_t uOctets = uLen & 0x7F;
        if (uOctets == 0 || uOctets > kMaxLengthOctets || uAvail - 2 < uOctets) {
            return false; // indefinite, too long, or cut off
        }
        uLen = 0;
        for (std::size_t k = 0; k < uOctets; ++k) {
            // Stops the shift from losing high bits. With four octets it cannot trigger on a
            // 32-bit size_t, but it would matter if kMaxLengthOctets grew.
            if (uLen > (static_cast<std::size_t>(-1) >> 8)) {
                return false;
            }
            uLen = (uLen << 8) | p[2 + k];
        }
        uHeader += uOctets;
    }
    // Compared by subtraction because uHeader + uLen could wrap on a 32-bit size_t. uHeader is at
    // most uAvail here.
    if (uLen > uAvail - uHeader) {
        return false;
    }
    uContentOffset = uHeader;
    uContentLen = uLen;
    return true;
}

// SEQUENCE { INTEGER a, INTEGER b } filling exactly uLen bytes: the two
// integers' contents, each at least one byte.
bool ReadIntegerPair(const unsigned char *pu1Der, std::size_t uLen, const unsigned char *&pu1A, std::size_t &uALen,
                     const unsigned char *&pu1B, std::size_t &uBLen)
{
    std::size_t uOffset = 0, uSeqLen = 0;
    // The sequence has to end exactly at uLen, which rejects trailing bytes.
    if (pu1Der == nullptr || !ReadTlv(pu1Der, uLen, kTagSequence, uOffset, uSeqLen) || uOffset + uSeqLen != uLen) {
        return false;
    }
    const unsigned char *p = pu1Der + uOffset;
    std::size_t uLeft = uSeqLen;
    std::size_t uIntOffset = 0, uIntLen = 0;
    if (!ReadTlv(p, uLeft, kTagInteger, uIntOffset, uIntLen) || uIntLen == 0) {
        return false;
    }
    // The results point into the caller's buffer and live only as long as it does. They count only
    // when the function returns true, as A is set before B is checked.
    pu1A = p + uIntOffset;
    uALen = uIntLen;
    p += uIntOffset + uIntLen;
    uLeft -= uIntOffset + uIntLen;
    // The second integer must use up the rest. In 30 06 02 01 05 02 01 03 the first takes 3 of 6
    // bytes and the second exactly the remaining 3.
    if (!ReadTlv(p, uLeft, kTagInteger, uIntOffset, uIntLen) || uIntLen == 0 || uIntOffset + uIntLen != uLeft) {
        return false;
    }
    pu1B = p + uIntOffset;
    uBLen = uIntLen;
    return true;
}

// An unsigned integer's content into 32 bytes, left-padded; leading zero
// octets beyond 32 bytes are dropped.
bool CopyCoordinate(const unsigned char *pu1Value, std::size_t uLen, unsigned char au1Out[32])
{
    while (uLen > 32 && *pu1Value == 0) {
        ++pu1Value;
        --uLen;
    }
    if (uLen > 32) {
        return false;
    }
    std::memset(au1Out, 0, 32);
    // Right-aligned: a 31-byte value starts at index 1 and leaves au1Out[0] zero.
    std::memcpy(au1Out + 32 - uLen, pu1Value, uLen);
    return true;
}

} // namespace

bool Sha256SignatureBlock(const std::string &strMessage, std::size_t uBlockLen, std::vector<unsigned char> &block)
{
    block.clear();
    if (uBlockLen < RSA_SHA256_BLOCK_MIN || uBlockLen > RSA_BLOCK_MAX) {
        return false;
    }
    BigNumInit();
    static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    static_assert(sizeof(kPrefix) + 32 == SHA256_DIGEST_INFO_LEN, "DigestInfo length");
    unsigned char au1Digest[32];
    gcry_md_hash_buffer(GCRY_MD_SHA256, au1Digest, strMessage.data(), strMessage.size());
    block.assign(uBlockLen, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    // With 62 bytes the separator is at index 10, leaving eight 0xFF at 2 to 9. With 256 it is at
    // 204 and the DigestInfo fills 205 to 255.
    block[uBlockLen - SHA256_DIGEST_INFO_LEN - 1] = 0x00;
    std::memcpy(&block[uBlockLen - SHA256_DIGEST_INFO_LEN], kPrefix, sizeof(kPrefix));
    std::memcpy(&block[uBlockLen - sizeof(au1Digest)], au1Digest, sizeof(au1Digest));
    return true;
}

std::size_t RsaModulusLength(const unsigned char *pu1Der, std::size_t uLen)
{
    const unsigned char *pu1Modulus = nullptr, *pu1Exponent = nullptr;
    std::size_t uModulusLen = 0, uExponentLen = 0;
    if (!ReadIntegerPair(pu1Der, uLen, pu1Modulus, uModulusLen, pu1Exponent, uExponentLen)) {
        return 0;
    }
    // A 2048-bit modulus with its top bit set is encoded in 257 bytes and yields 256. A modulus of
    // the single byte 00 yields 0, the same as a failure.
    if (pu1Modulus[0] == 0x00) {
        --uModulusLen; // sign octet
    }
    return uModulusLen;
}

bool ParseSm2PublicKey(const unsigned char *pu1Der, std::size_t uLen, unsigned char au1X[32], unsigned char au1Y[32])
{
    std::memset(au1X, 0, 32);
    std::memset(au1Y, 0, 32);
    const unsigned char *pu1XValue = nullptr, *pu1YValue = nullptr;
    std::size_t uXLen = 0, uYLen = 0;
    if (!ReadIntegerPair(pu1Der, uLen, pu1XValue, uXLen, pu1YValue, uYLen) || !CopyCoordinate(pu1XValue, uXLen, au1X) ||
        !CopyCoordinate(pu1YValue, uYLen, au1Y)) {
        // X may already be filled when Y is refused, so both are cleared again.
        std::memset(au1X, 0, 32);
        std::memset(au1Y, 0, 32);
        return false;
    }
    return true;
}

std::vector<unsigned char> Sm2SignatureDigest(const std::string &strMessage, const unsigned char au1X[32],
                                              const unsigned char au1Y[32])
{
    BigNumInit();
    const char kId[] = "1234567812345678";
    // The ID's 16 characters without the terminator make 128 bits, stored big-endian as 00 80.
    const unsigned uIdBits = (sizeof(kId) - 1) * 8;
    std::vector<unsigned char> zInput = {static_cast<unsigned char>(uIdBits >> 8),
                                         static_cast<unsigned char>(uIdBits & 0xFF)};
    zInput.insert(zInput.end(), kId, kId + sizeof(kId) - 1);
    AppendHex(zInput, kSm2A);
    AppendHex(zInput, kSm2B);
    AppendHex(zInput, kSm2Gx);
    AppendHex(zInput, kSm2Gy);
    zInput.insert(zInput.end(), au1X, au1X + 32);
    zInput.insert(zInput.end(), au1Y, au1Y + 32);
    // The first hash fills these 32 bytes with Z. The message is appended only afterwards, so the
    // second hash runs over Z followed by M.
    std::vector<unsigned char> eInput(32);
    gcry_md_hash_buffer(GCRY_MD_SM3, eInput.data(), zInput.data(), zInput.size());
    eInput.insert(eInput.end(), strMessage.begin(), strMessage.end());
    std::vector<unsigned char> e(32);
    gcry_md_hash_buffer(GCRY_MD_SM3, e.data(), eInput.data(), eInput.size());
    return e;
}
