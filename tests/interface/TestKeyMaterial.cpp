/*
 * Takes DER public keys apart, turns RSA ones into bcrypt keys for verifying and encrypting, and
 * computes digests with libgcrypt for the tests to compare against. An RSA key passes through
 * ParseDerIntegerPair and Magnitude before ImportRsaPublic lays it out for bcrypt. Failures of
 * parsing, padding or bcrypt come back as false, null or an empty vector, so the calling test has
 * to check for them. Hashing goes through Digest, which initialises libgcrypt itself.
 */
#include "TestKeyMaterial.h"

#include <windows.h>
#include <bcrypt.h>

#include <gcrypt.h>

#include <algorithm>
#include <cstring>

#include "toolkit/Padding.h"

namespace {

// Takes two digits at a time, so "28E9" gives 28 E9; a single digit left at the end is dropped.
std::vector<u8> FromHex(const char *pszHex)
{
    std::vector<u8> v;
    for (size_t i = 0; pszHex[i] != '\0' && pszHex[i + 1] != '\0'; i += 2) {
        char sz[3] = {pszHex[i], pszHex[i + 1], '\0'};
        v.push_back(static_cast<u8>(std::strtoul(sz, nullptr, 16)));
    }
    return v;
}

std::vector<u8> Digest(int iAlgo, const std::vector<u8> &vData)
{
    InitGcrypt();
    // The algorithm sets the length: 32 bytes for SHA-256 and SM3, 20 for SHA-1.
    std::vector<u8> v(gcry_md_get_algo_dlen(iAlgo));
    gcry_md_hash_buffer(iAlgo, v.data(), vData.data(), vData.size());
    return v;
}

// Reads one DER element at vDer[*puPos]; short-form or 0x81/0x82 lengths.
bool ReadElement(const std::vector<u8> &vDer, size_t *puPos, u8 u1Tag, std::vector<u8> *pContent)
{
    // Works on a copy: the caller's position and content change only when the whole element has
    // been read.
    size_t uPos = *puPos;
    if (uPos + 2 > vDer.size() || vDer[uPos] != u1Tag) {
        return false;
    }
    size_t uLen = vDer[uPos + 1];
    uPos += 2;
    // The low seven bits count the length octets that follow, most significant first: 82 01 0A is
    // 0x010A = 266 bytes.
    if (uLen == 0x81 || uLen == 0x82) {
        const size_t uBytes = uLen & 0x7F;
        if (uPos + uBytes > vDer.size()) {
            return false;
        }
        uLen = 0;
        for (size_t i = 0; i < uBytes; ++i) {
            uLen = uLen << 8 | vDer[uPos + i];
        }
        uPos += uBytes;
    } else if (uLen > 0x7F) {
        // Refuses the indefinite form 0x80 and lengths of three or more octets.
        return false;
    }
    if (uPos + uLen > vDer.size()) {
        return false;
    }
    pContent->assign(vDer.begin() + uPos, vDer.begin() + uPos + uLen);
    *puPos = uPos + uLen;
    return true;
}

// Returns null when the DER does not parse or bcrypt refuses the key; otherwise the caller owns
// the handle and must destroy it.
BCRYPT_KEY_HANDLE ImportRsaPublic(BCRYPT_ALG_HANDLE hAlg, const std::vector<u8> &vDerPublicKey)
{
    DerInteger n, e;
    if (!ParseDerIntegerPair(vDerPublicKey, &n, &e)) {
        return nullptr;
    }
    // The sign octet has to go, because bcrypt takes sizes from these lengths: a 1024-bit modulus
    // has 129 content octets in DER, and 128 here give BitLength 1024.
    const std::vector<u8> vMod = n.Magnitude();
    const std::vector<u8> vExp = e.Magnitude();
    // The blob is the header, then the exponent, then the modulus. DER and bcrypt both store them
    // big-endian, so the bytes are copied unreversed.
    std::vector<u8> vBlob(sizeof(BCRYPT_RSAKEY_BLOB) + vExp.size() + vMod.size());
    auto *pHeader = reinterpret_cast<BCRYPT_RSAKEY_BLOB *>(vBlob.data());
    pHeader->Magic = BCRYPT_RSAPUBLIC_MAGIC;
    pHeader->BitLength = static_cast<ULONG>(vMod.size() * 8);
    pHeader->cbPublicExp = static_cast<ULONG>(vExp.size());
    pHeader->cbModulus = static_cast<ULONG>(vMod.size());
    pHeader->cbPrime1 = pHeader->cbPrime2 = 0;
    std::memcpy(vBlob.data() + sizeof(BCRYPT_RSAKEY_BLOB), vExp.data(), vExp.size());
    std::memcpy(vBlob.data() + sizeof(BCRYPT_RSAKEY_BLOB) + vExp.size(), vMod.data(), vMod.size());
    BCRYPT_KEY_HANDLE hKey = nullptr;
    if (BCryptImportKeyPair(hAlg, nullptr, BCRYPT_RSAPUBLIC_BLOB, &hKey, vBlob.data(),
                            static_cast<ULONG>(vBlob.size()), 0) != 0) {
        return nullptr;
    }
    return hKey;
}

} // namespace

std::vector<u8> DerInteger::Magnitude() const
{
    size_t uSkip = 0;
    // Stops before the last octet, so zero stays a single 00, while 00 80 becomes 80.
    while (uSkip + 1 < vContent.size() && vContent[uSkip] == 0) {
        ++uSkip;
    }
    return std::vector<u8>(vContent.begin() + uSkip, vContent.end());
}

bool ParseDerIntegerPair(const std::vector<u8> &vDer, DerInteger *pFirst, DerInteger *pSecond)
{
    size_t uPos = 0;
    std::vector<u8> vSeq;
    // The position must end exactly at the end of the input, so bytes after the SEQUENCE are
    // refused; the check on uInner does the same for bytes after the second INTEGER.
    if (!ReadElement(vDer, &uPos, 0x30, &vSeq) || uPos != vDer.size()) {
        return false;
    }
    size_t uInner = 0;
    return ReadElement(vSeq, &uInner, 0x02, &pFirst->vContent) && ReadElement(vSeq, &uInner, 0x02, &pSecond->vContent) &&
           uInner == vSeq.size();
}

std::vector<u8> MinimalDerInteger(const std::vector<u8> &vMagnitude)
{
    DerInteger value{vMagnitude};
    std::vector<u8> vContent = value.Magnitude();
    // A set top bit would make the INTEGER negative, so 80 is written as 02 02 00 80.
    if (!vContent.empty() && (vContent[0] & 0x80) != 0) {
        vContent.insert(vContent.begin(), 0x00);
    }
    // Sized at once: GCC 12 takes the growth of a two-byte vector for an overrun.
    std::vector<u8> v(2 + vContent.size());
    v[0] = 0x02;
    // A single short-form length octet, which covers content of up to 127 bytes.
    v[1] = static_cast<u8>(vContent.size());
    std::copy(vContent.begin(), vContent.end(), v.begin() + 2);
    return v;
}

void InitGcrypt()
{
    static bool bDone = false;
    if (!bDone) {
        // libgcrypt requires the version check before its other functions are used; later calls
        // skip both steps.
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        bDone = true;
    }
}

std::vector<u8> Sha256(const std::vector<u8> &vData)
{
    return Digest(GCRY_MD_SHA256, vData);
}

std::vector<u8> Sha1(const std::vector<u8> &vData)
{
    return Digest(GCRY_MD_SHA1, vData);
}

std::vector<u8> Sm3(const std::vector<u8> &vData)
{
    return Digest(GCRY_MD_SM3, vData);
}

std::vector<u8> Sm2SignatureDigest(const std::vector<u8> &vX, const std::vector<u8> &vY, const std::string &strId,
                                   const std::vector<u8> &vMessage)
{
    // The identifier's length in bits, as two big-endian octets: 16 characters give 128, written
    // 00 80.
    const u32 u4Entl = static_cast<u32>(strId.size() * 8);
    std::vector<u8> vZin{static_cast<u8>(u4Entl >> 8), static_cast<u8>(u4Entl)};
    vZin.insert(vZin.end(), strId.begin(), strId.end());
    for (const char *pszHex : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
                               "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
                               "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
                               "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"}) {
        const std::vector<u8> v = FromHex(pszHex);
        vZin.insert(vZin.end(), v.begin(), v.end());
    }
    // The coordinates are hashed as given, so they must keep their full 32 bytes; one with its
    // leading zeros stripped would change the digest.
    vZin.insert(vZin.end(), vX.begin(), vX.end());
    vZin.insert(vZin.end(), vY.begin(), vY.end());
    std::vector<u8> vEin = Sm3(vZin);
    vEin.insert(vEin.end(), vMessage.begin(), vMessage.end());
    return Sm3(vEin);
}

std::vector<u8> SignatureBlock(u32 u4HashId, const std::vector<u8> &vDigest, u32 u4BlockLen)
{
    std::vector<u8> vData(DIGEST_INFO_PREFIX_MAX);
    // The buffer starts at the largest prefix size and is cut to the length actually written, so
    // that the digest follows directly.
    vData.resize(GetDigestInfoPrefix(u4HashId, vData.data()));
    vData.insert(vData.end(), vDigest.begin(), vDigest.end());
    std::vector<u8> vBlock(u4BlockLen);
    u32 u4Len = 0;
    // For SHA-256 in 128 bytes, the 19-byte prefix and 32-byte digest leave 128 - 51 - 3 = 74
    // bytes of FF. A failure gives an empty vector.
    if (AddPadding(vData.data(), static_cast<u32>(vData.size()), PAD_PKCS1_T1, u4BlockLen, vBlock.data(), &u4Len) != 0) {
        vBlock.clear();
    }
    return vBlock;
}

// False covers a key that does not import as well as a signature that does not match.
bool BcryptVerifyPkcs1(const std::vector<u8> &vDerPublicKey, const wchar_t *pszHashAlg, const std::vector<u8> &vHash,
                       const std::vector<u8> &vSignature)
{
    BCRYPT_ALG_HANDLE hAlg = nullptr;
    if (BCryptOpenAlgorithmProvider(&hAlg, BCRYPT_RSA_ALGORITHM, nullptr, 0) != 0) {
        return false;
    }
    bool bOk = false;
    if (BCRYPT_KEY_HANDLE hKey = ImportRsaPublic(hAlg, vDerPublicKey)) {
        BCRYPT_PKCS1_PADDING_INFO padInfo{pszHashAlg};
        // bcrypt declares these inputs without const, hence the casts.
        bOk = BCryptVerifySignature(hKey, &padInfo, const_cast<u8 *>(vHash.data()), static_cast<ULONG>(vHash.size()),
                                    const_cast<u8 *>(vSignature.data()), static_cast<ULONG>(vSignature.size()),
                                    BCRYPT_PAD_PKCS1) == 0;
        BCryptDestroyKey(hKey);
    }
    BCryptCloseAlgorithmProvider(hAlg, 0);
    return bOk;
}

// The padding is random, so encrypting the same message twice gives different bytes. The message
// may be at most 11 bytes shorter than the modulus, 117 for RSA-1024.
std::vector<u8> BcryptEncryptPkcs1(const std::vector<u8> &vDerPublicKey, const std::vector<u8> &vMessage)
{
    std::vector<u8> vOut;
    BCRYPT_ALG_HANDLE hAlg = nullptr;
    if (BCryptOpenAlgorithmProvider(&hAlg, BCRYPT_RSA_ALGORITHM, nullptr, 0) != 0) {
        return vOut;
    }
    if (BCRYPT_KEY_HANDLE hKey = ImportRsaPublic(hAlg, vDerPublicKey)) {
        // Room for a modulus of up to 4096 bits; afterwards cut to the size bcrypt reports, 128
        // for RSA-1024.
        vOut.resize(512);
        ULONG cbOut = 0;
        if (BCryptEncrypt(hKey, const_cast<u8 *>(vMessage.data()), static_cast<ULONG>(vMessage.size()), nullptr,
                          nullptr, 0, vOut.data(), static_cast<ULONG>(vOut.size()), &cbOut, BCRYPT_PAD_PKCS1) == 0) {
            vOut.resize(cbOut);
        } else {
            vOut.clear();
        }
        BCryptDestroyKey(hKey);
    }
    BCryptCloseAlgorithmProvider(hAlg, 0);
    return vOut;
}
