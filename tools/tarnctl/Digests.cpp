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

// Takes two digits per byte, so the 64-digit curve constants give 32 bytes each. An odd last digit
// would be dropped.
void AppendHex(std::vector<unsigned char> &out, const char *pszHex)
{
    for (std::size_t i = 0; pszHex[i] != '\0' && pszHex[i + 1] != '\0'; i += 2) {
        char szByte[3] = {pszHex[i], pszHex[i + 1], '\0'};
        out.push_back(static_cast<unsigned char>(std::strtoul(szByte, nullptr, 16)));
    }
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
