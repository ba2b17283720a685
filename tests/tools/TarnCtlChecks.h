// Independent readings of what tarnctl prints, for its program tests: the
// hexadecimal after a label, the integers of a DER SEQUENCE, and RSA and SM2
// signatures verified by libgcrypt apart from tarnctl's own code.
#pragma once

#include <gcrypt.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tarnctl_checks {

// The hexadecimal after "label" up to the end of its line.
inline std::vector<unsigned char> HexAfter(const std::string &strOutput, const std::string &strLabel)
{
    // Stays empty when the label is not in the output, so a caller sees a missing line as missing
    // bytes.
    std::vector<unsigned char> vec;
    std::size_t uAt = strOutput.find(strLabel);
    if (uAt == std::string::npos) {
        return vec;
    }
    // Digits are paired from the end of the label, so the label has to include any space before
    // the first digit.
    uAt += strLabel.size();
    std::size_t uEnd = strOutput.find_first_of("\r\n", uAt);
    const std::string strHex = strOutput.substr(uAt, uEnd == std::string::npos ? std::string::npos : uEnd - uAt);
    // Takes two digits at a time and leaves out a single last one: "0A1" gives only 0A. Text that
    // is not hexadecimal makes std::stoul throw, which fails the calling test.
    for (std::size_t i = 0; i + 1 < strHex.size(); i += 2) {
        vec.push_back(static_cast<unsigned char>(std::stoul(strHex.substr(i, 2), nullptr, 16)));
    }
    return vec;
}

// The INTEGER contents of a well-formed SEQUENCE of INTEGERs (the test's own
// reading, apart from tarnctl's).
inline std::vector<std::vector<unsigned char>> Integers(const std::vector<unsigned char> &der)
{
    std::vector<std::vector<unsigned char>> out;
    // Reads a DER length at i and moves i past it. Below 0x80 the byte is the length itself.
    // Otherwise its low 7 bits say how many length bytes follow, high byte first: 82 01 0A gives
    // 0x010A, or 266. at() throws if the data ends within the length.
    auto length = [&der](std::size_t &i) {
        std::size_t uLen = der.at(i++);
        if (uLen & 0x80) {
            std::size_t uOctets = uLen & 0x7F;
            uLen = 0;
            while (uOctets-- > 0) {
                uLen = (uLen << 8) | der.at(i++);
            }
        }
        return uLen;
    };
    std::size_t i = 1;
    if (der.empty() || der[0] != 0x30) {
        return out;
    }
    // Called only to step over the SEQUENCE's length. The loop below is bounded by the end of the
    // data and stops at the first element that is not an INTEGER.
    length(i);
    while (i < der.size() && der[i] == 0x02) {
        ++i;
        std::size_t uLen = length(i);
        // A value that would run past the end is not read. The integers before it are still
        // returned, so callers check how many they got.
        if (i + uLen > der.size()) {
            break;
        }
        std::vector<unsigned char> value(der.begin() + i, der.begin() + i + uLen);
        // DER puts a 00 before a value whose top bit is set, so 00 80 becomes 80. The last byte is
        // kept, so zero stays a single 00.
        while (value.size() > 1 && value[0] == 0) {
            value.erase(value.begin());
        }
        out.push_back(value);
        i += uLen;
    }
    return out;
}

// Pads on the left, which keeps the big-endian number the same: 05 at width 4 becomes 00 00 00 05.
// A value already wider is returned unchanged.
inline std::vector<unsigned char> FixedWidth(std::vector<unsigned char> value, std::size_t uWidth)
{
    while (value.size() < uWidth) {
        value.insert(value.begin(), 0);
    }
    return value;
}

// The static's initializer runs once per program, however many checks call this. libgcrypt wants
// the version check first, and the setup has to be declared finished last, after the secure memory
// setting.
inline void GcryptReady()
{
    static const bool s_bReady = [] {
        gcry_check_version(GCRYPT_VERSION);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)s_bReady;
}

inline bool RsaVerifies(const std::vector<unsigned char> &publicKey, const std::string &strMessage,
                 const std::vector<unsigned char> &sig)
{
    GcryptReady();
    std::vector<std::vector<unsigned char>> parts = Integers(publicKey);
    // The key must be exactly the modulus and the exponent, in that order.
    if (parts.size() != 2) {
        return false;
    }
    unsigned char au1Digest[32];
    gcry_md_hash_buffer(GCRY_MD_SHA256, au1Digest, strMessage.data(), strMessage.size());
    gcry_sexp_t key = nullptr, data = nullptr, s = nullptr;
    // Each %b takes a length as an int followed by a pointer, hence the casts. A std::size_t
    // passed through the variable arguments would not match.
    gcry_sexp_build(&key, nullptr, "(public-key (rsa (n %b) (e %b)))", static_cast<int>(parts[0].size()),
                    parts[0].data(), static_cast<int>(parts[1].size()), parts[1].data());
    // libgcrypt gets the finished digest and does the PKCS #1 padding itself, so the message is
    // hashed only here.
    gcry_sexp_build(&data, nullptr, "(data (flags pkcs1) (hash sha256 %b))", 32, au1Digest);
    gcry_sexp_build(&s, nullptr, "(sig-val (rsa (s %b)))", static_cast<int>(sig.size()), sig.data());
    bool bOk = gcry_pk_verify(s, data, key) == 0;
    gcry_sexp_release(key);
    gcry_sexp_release(data);
    gcry_sexp_release(s);
    return bOk;
}

// One curve parameter of sm2p256v1 as libgcrypt knows it, 32 bytes wide.
inline std::vector<unsigned char> CurveParam(gcry_sexp_t params, const char *pszName)
{
    std::vector<unsigned char> vec;
    gcry_sexp_t item = gcry_sexp_find_token(params, pszName, 0);
    std::size_t uLen = 0;
    // Element 0 of the list is the parameter's name and element 1 its value. The pointer leads
    // into item, so the bytes are copied before item is released.
    const char *p = item != nullptr ? gcry_sexp_nth_data(item, 1, &uLen) : nullptr;
    if (p != nullptr) {
        vec.assign(reinterpret_cast<const unsigned char *>(p), reinterpret_cast<const unsigned char *>(p) + uLen);
    }
    gcry_sexp_release(item);
    return vec;
}

// e = SM3(Z || M) from libgcrypt's own curve parameters and the default ID.
inline std::vector<unsigned char> Sm2Digest(const std::vector<unsigned char> &x, const std::vector<unsigned char> &y,
                                     const std::string &strMessage)
{
    gcry_sexp_t params = gcry_pk_get_param(GCRY_PK_ECC, "sm2p256v1");
    std::vector<unsigned char> a = CurveParam(params, "a"), b = CurveParam(params, "b"), g = CurveParam(params, "g");
    gcry_sexp_release(params);
    const std::string strId = "1234567812345678";
    // The ID's length in bits, in two bytes: 16 characters are 128 bits, 0x0080. The order from
    // here on is fixed by the definition of Z: length, ID, a, b, the base point, then the public
    // key.
    std::vector<unsigned char> z = {0x00, 0x80};
    z.insert(z.end(), strId.begin(), strId.end());
    for (const std::vector<unsigned char> *p : {&a, &b}) {
        // Brings the value to exactly 32 bytes: a short one is padded in front, and of a longer
        // one only the last 32 bytes are taken.
        std::vector<unsigned char> v = FixedWidth(*p, 32);
        z.insert(z.end(), v.end() - 32, v.end());
    }
    if (g.size() == 65) { // 04 || Gx || Gy
        z.insert(z.end(), g.begin() + 1, g.end());
    }
    // x and y are added as they come, so the caller must already have made them 32 bytes wide.
    z.insert(z.end(), x.begin(), x.end());
    z.insert(z.end(), y.begin(), y.end());
    // The first hash fills these 32 bytes with Z, the message is appended, and the second hash
    // covers both.
    std::vector<unsigned char> input(32);
    gcry_md_hash_buffer(GCRY_MD_SM3, input.data(), z.data(), z.size());
    input.insert(input.end(), strMessage.begin(), strMessage.end());
    std::vector<unsigned char> e(32);
    gcry_md_hash_buffer(GCRY_MD_SM3, e.data(), input.data(), input.size());
    return e;
}

inline bool Sm2Verifies(const std::vector<unsigned char> &publicKey, const std::string &strMessage,
                 const std::vector<unsigned char> &sigDer, std::vector<unsigned char> &e)
{
    GcryptReady();
    // Both the public key (x, y) and the signature (r, s) are read as a SEQUENCE of two INTEGERs.
    // On any other count the function returns before e is written.
    std::vector<std::vector<unsigned char>> point = Integers(publicKey), rs = Integers(sigDer);
    if (point.size() != 2 || rs.size() != 2) {
        return false;
    }
    // Integers drops leading zeros, so a coordinate that begins with 00 arrives with 31 bytes or
    // fewer. Without the padding, both the digest and the point below would be wrong for such
    // keys.
    std::vector<unsigned char> x = FixedWidth(point[0], 32), y = FixedWidth(point[1], 32);
    e = Sm2Digest(x, y, strMessage);
    // 04 marks an uncompressed point, and with x and y it makes 65 bytes.
    std::vector<unsigned char> q = {0x04};
    q.insert(q.end(), x.begin(), x.end());
    q.insert(q.end(), y.begin(), y.end());
    gcry_sexp_t key = nullptr, data = nullptr, s = nullptr;
    gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve sm2p256v1) (q %b)))", static_cast<int>(q.size()), q.data());
    // The digest already includes Z, so libgcrypt is given e and not the message. The caller gets
    // the same e back to compare with what tarnctl printed.
    gcry_sexp_build(&data, nullptr, "(data (flags sm2) (hash sm3 %b))", 32, e.data());
    gcry_sexp_build(&s, nullptr, "(sig-val (sm2 (r %b) (s %b)))", static_cast<int>(rs[0].size()), rs[0].data(),
                    static_cast<int>(rs[1].size()), rs[1].data());
    bool bOk = gcry_pk_verify(s, data, key) == 0;
    gcry_sexp_release(key);
    gcry_sexp_release(data);
    gcry_sexp_release(s);
    return bOk;
}


} // namespace tarnctl_checks
