#include "Digests.h"

#include <gcrypt.h>

#include <cstring>

namespace {

void EnsureGcrypt()
{
    static bool bReady = false;
    if (!bReady) {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        bReady = true;
    }
}

// sm2p256v1 parameters (GB/T 32918.5).
const char *const kSm2A = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC";
const char *const kSm2B = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
const char *const kSm2Gx = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
const char *const kSm2Gy = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";

void AppendHex(std::vector<unsigned char> &out, const char *pszHex)
{
    for (size_t i = 0; pszHex[i] != '\0' && pszHex[i + 1] != '\0'; i += 2) {
        char szByte[3] = {pszHex[i], pszHex[i + 1], '\0'};
        out.push_back(static_cast<unsigned char>(std::strtoul(szByte, nullptr, 16)));
    }
}

bool ReadInteger(const unsigned char *&p, const unsigned char *pEnd, unsigned char au1Out[32])
{
    if (pEnd - p < 2 || p[0] != 0x02) {
        return false;
    }
    size_t uLen = p[1];
    p += 2;
    if (static_cast<size_t>(pEnd - p) < uLen) {
        return false;
    }
    const unsigned char *pValue = p;
    size_t uValueLen = uLen;
    while (uValueLen > 32 && *pValue == 0) {
        ++pValue;
        --uValueLen;
    }
    if (uValueLen > 32) {
        return false;
    }
    std::memset(au1Out, 0, 32);
    std::memcpy(au1Out + 32 - uValueLen, pValue, uValueLen);
    p += uLen;
    return true;
}

} // namespace

std::vector<unsigned char> Sha256SignatureBlock(const std::string &strMessage, unsigned u4BlockLen)
{
    EnsureGcrypt();
    static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    unsigned char au1Digest[32];
    gcry_md_hash_buffer(GCRY_MD_SHA256, au1Digest, strMessage.data(), strMessage.size());
    std::vector<unsigned char> block(u4BlockLen, 0xFF);
    size_t uDataLen = sizeof(kPrefix) + sizeof(au1Digest);
    block[0] = 0x00;
    block[1] = 0x01;
    block[u4BlockLen - uDataLen - 1] = 0x00;
    std::memcpy(&block[u4BlockLen - uDataLen], kPrefix, sizeof(kPrefix));
    std::memcpy(&block[u4BlockLen - sizeof(au1Digest)], au1Digest, sizeof(au1Digest));
    return block;
}

std::vector<unsigned char> Sm2SignatureDigest(const std::string &strMessage, const unsigned char *pu1X,
                                              const unsigned char *pu1Y)
{
    EnsureGcrypt();
    const char kId[] = "1234567812345678";
    const unsigned uIdBits = (sizeof(kId) - 1) * 8;
    std::vector<unsigned char> zInput = {static_cast<unsigned char>(uIdBits >> 8),
                                         static_cast<unsigned char>(uIdBits & 0xFF)};
    zInput.insert(zInput.end(), kId, kId + sizeof(kId) - 1);
    AppendHex(zInput, kSm2A);
    AppendHex(zInput, kSm2B);
    AppendHex(zInput, kSm2Gx);
    AppendHex(zInput, kSm2Gy);
    zInput.insert(zInput.end(), pu1X, pu1X + 32);
    zInput.insert(zInput.end(), pu1Y, pu1Y + 32);
    std::vector<unsigned char> eInput(32);
    gcry_md_hash_buffer(GCRY_MD_SM3, eInput.data(), zInput.data(), zInput.size());
    eInput.insert(eInput.end(), strMessage.begin(), strMessage.end());
    std::vector<unsigned char> e(32);
    gcry_md_hash_buffer(GCRY_MD_SM3, e.data(), eInput.data(), eInput.size());
    return e;
}

bool ParseSm2PublicKey(const unsigned char *pu1Der, size_t uLen, unsigned char au1X[32], unsigned char au1Y[32])
{
    if (uLen < 2 || pu1Der[0] != 0x30 || pu1Der[1] + 2u > uLen) {
        return false;
    }
    const unsigned char *p = pu1Der + 2;
    const unsigned char *pEnd = pu1Der + 2 + pu1Der[1];
    return ReadInteger(p, pEnd, au1X) && ReadInteger(p, pEnd, au1Y);
}
