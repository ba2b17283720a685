/*
 * Builds DER certificates from the inside out: helpers turn object identifiers, text and names
 * into finished elements, and each enclosing structure wraps the joined bytes of its parts. The
 * two convenience builders end in BuildTestCertificateWith and differ in the serial and signature
 * length they pass to it. No signature is computed, so no private key is needed. The other
 * functions bring public keys into the form the builders take, or turn finished bytes into Base64
 * text or a platform certificate context.
 */
#include "TestCertificate.h"

#include "toolkit/Der.h"

namespace {

std::vector<u8> Concat(std::initializer_list<std::vector<u8>> parts)
{
    std::vector<u8> v;
    for (const std::vector<u8> &part : parts) {
        v.insert(v.end(), part.begin(), part.end());
    }
    return v;
}

std::vector<u8> Oid(const char *pszDotted)
{
    std::vector<u8> v(256);
    u32 u4Len = DerEncodeTlv(DER_TAG_OID, reinterpret_cast<const u8 *>(pszDotted), 0, v.data());
    v.resize(u4Len);
    return v;
}

// The characters go in unconverted, so the caller must pass text that already suits the tag, such
// as UTF-8 for 0x0C or a UTCTime for 0x17.
std::vector<u8> Text(u8 u1Tag, const std::string &str)
{
    return DerElement(u1Tag, std::vector<u8>(str.begin(), str.end()));
}

std::vector<u8> Name(const std::string &strCommonName)
{
    // SEQUENCE { SET { SEQUENCE { commonName, UTF8String } } }
    return DerElement(0x30, DerElement(0x31, DerElement(0x30, Concat({Oid("2.5.4.3"), Text(0x0C, strCommonName)}))));
}

} // namespace

// Uses the shortest length form that fits: 127 bytes give 7F, 200 give 81 C8 and 300 give 82 01
// 2C. Content must stay below 65536 bytes, since at most two length octets are written.
std::vector<u8> DerElement(u8 u1Tag, const std::vector<u8> &vContent)
{
    std::vector<u8> v{u1Tag};
    const size_t uLen = vContent.size();
    if (uLen < 128) {
        v.push_back(static_cast<u8>(uLen));
    } else if (uLen < 256) {
        v.insert(v.end(), {0x81, static_cast<u8>(uLen)});
    } else {
        v.insert(v.end(), {0x82, static_cast<u8>(uLen >> 8), static_cast<u8>(uLen & 0xFF)});
    }
    v.insert(v.end(), vContent.begin(), vContent.end());
    return v;
}

// The serial always takes four octets, so 0x1234 becomes 00 00 12 34. Masking the first with 0x7F
// keeps the INTEGER from reading as negative.
std::vector<u8> BuildTestCertificate(TestKeyAlg alg, const std::vector<u8> &vPublicKeyBits,
                                     const std::string &strCommonName, u32 u4Serial)
{
    return BuildTestCertificateWith(alg, vPublicKeyBits, strCommonName,
                                    {static_cast<u8>(u4Serial >> 24 & 0x7F), static_cast<u8>(u4Serial >> 16),
                                     static_cast<u8>(u4Serial >> 8), static_cast<u8>(u4Serial)},
                                    alg == TestKeyAlg::Rsa ? 129 : 72);
}

std::vector<u8> BuildTestCertificateWith(TestKeyAlg alg, const std::vector<u8> &vPublicKeyBits,
                                         const std::string &strCommonName, const std::vector<u8> &vSerialContent,
                                         u32 u4SignatureLen)
{
    const bool bRsa = alg == TestKeyAlg::Rsa;
    const std::vector<u8> vNull{0x05, 0x00};
    // The RSA identifiers carry an explicit NULL parameter. The SM2 signature identifier has no
    // parameter, while the SM2 key identifier names its curve as one.
    const std::vector<u8> vSigAlg = bRsa ? DerElement(0x30, Concat({Oid("1.2.840.113549.1.1.11"), vNull}))
                                         : DerElement(0x30, Oid("1.2.156.10197.1.501"));
    const std::vector<u8> vKeyAlg = bRsa ? DerElement(0x30, Concat({Oid("1.2.840.113549.1.1.1"), vNull}))
                                         : DerElement(0x30, Concat({Oid("1.2.840.10045.2.1"), Oid("1.2.156.10197.1.301")}));
    // A BIT STRING starts with its count of unused bits; zero means that all the key bytes count.
    std::vector<u8> vKeyBits{0x00};
    vKeyBits.insert(vKeyBits.end(), vPublicKeyBits.begin(), vPublicKeyBits.end());
    const std::vector<u8> vSpki = DerElement(0x30, Concat({vKeyAlg, DerElement(0x03, vKeyBits)}));
    const std::vector<u8> vSerial = DerElement(0x02, vSerialContent);
    const std::vector<u8> vValidity = DerElement(0x30, Concat({Text(0x17, "250101000000Z"), Text(0x17, "350101000000Z")}));
    // X.509 fixes this order: version (the value 2 means v3), serial, signature algorithm, issuer,
    // validity, subject, public key. The signature algorithm is repeated outside this block and
    // must be the same there, hence the shared vSigAlg.
    const std::vector<u8> vTbs = DerElement(
        0x30, Concat({DerElement(0xA0, {0x02, 0x01, 0x02}), vSerial, vSigAlg, Name("Tarn Test Authority"), vValidity,
                      Name(strCommonName), vSpki}));
    std::vector<u8> vSignature(u4SignatureLen, 0x5A);
    // A length of 0 is allowed and gives an empty bit string, which has no first octet to set.
    if (!vSignature.empty()) {
        vSignature[0] = 0x00; // no unused bits
    }
    return DerElement(0x30, Concat({vTbs, vSigAlg, DerElement(0x03, vSignature)}));
}

std::vector<u8> BuildTestCertificateOfSize(TestKeyAlg alg, const std::vector<u8> &vPublicKeyBits,
                                           const std::string &strCommonName, u32 u4TotalLen)
{
    // Above 255 content bytes every length the builder writes has three
    // octets, so the size grows one for one with the signature.
    const std::vector<u8> vSerial{0x12, 0x34};
    // A trial build with 300 signature bytes measures everything else. If it comes to 700 bytes
    // and 1000 are wanted, the second build uses 300 + 1000 - 700 = 600. The result must stay
    // above 255, or the signature's own length field would shrink and the total would miss.
    const u32 u4Base = static_cast<u32>(BuildTestCertificateWith(alg, vPublicKeyBits, strCommonName, vSerial, 300).size());
    return BuildTestCertificateWith(alg, vPublicKeyBits, strCommonName, vSerial, 300 + u4TotalLen - u4Base);
}

std::string Base64Text(const std::vector<u8> &vData, size_t uLineLen, const std::string &strSeparator)
{
    static const char s_acAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string strFlat;
    for (size_t i = 0; i < vData.size(); i += 3) {
        const size_t uLeft = vData.size() - i;
        // Absent bytes count as zero and their characters become '='. The single byte 4D gives the
        // group 4D0000, whose first two indexes are 19 and 16, so the text is "TQ==".
        const u32 u4Group = (u32(vData[i]) << 16) | (uLeft > 1 ? u32(vData[i + 1]) << 8 : 0) |
                            (uLeft > 2 ? u32(vData[i + 2]) : 0);
        strFlat += s_acAlphabet[u4Group >> 18];
        strFlat += s_acAlphabet[(u4Group >> 12) & 63];
        strFlat += uLeft > 1 ? s_acAlphabet[(u4Group >> 6) & 63] : '=';
        strFlat += uLeft > 2 ? s_acAlphabet[u4Group & 63] : '=';
    }
    // Returning here also keeps a zero step out of the loop below, which would never advance.
    if (uLineLen == 0) {
        return strFlat;
    }
    std::string strText;
    for (size_t i = 0; i < strFlat.size(); i += uLineLen) {
        if (i != 0) {
            strText += strSeparator;
        }
        strText += strFlat.substr(i, uLineLen);
    }
    return strText;
}

// The caller owns the returned context and must release it with CertFreeCertificateContext. It
// keeps its own copy of the bytes, so vCert may go away.
PCCERT_CONTEXT CreateTestCertContext(const std::vector<u8> &vCert)
{
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, vCert.data(),
                                        static_cast<DWORD>(vCert.size()));
}

// Expects a complete encoding with short-form lengths, as two 32-byte coordinates need at most 70
// content bytes.
std::vector<u8> Sm2PointFromDer(const u8 *pu1Der, u32 u4DerLen)
{
    std::vector<u8> vPoint{0x04};
    u32 u4Pos = 2; // 30 len
    for (int i = 0; i < 2 && u4Pos + 2 <= u4DerLen; ++i) {
        u32 u4Len = pu1Der[u4Pos + 1];
        const u8 *pu1Value = pu1Der + u4Pos + 2;
        // 33 bytes means a sign octet precedes the 32-byte coordinate; it is left out so that X
        // and Y keep their fixed width in the point.
        if (u4Len == 33) {
            ++pu1Value;
            --u4Len;
        }
        vPoint.insert(vPoint.end(), pu1Value, pu1Value + u4Len);
        // The length is read again from the encoding because u4Len may have been reduced. A
        // 33-byte X at position 2 puts Y at 2 + 2 + 33 = 37.
        u4Pos += 2 + pu1Der[u4Pos + 1];
    }
    return vPoint;
}

std::vector<u8> CertPubKeyBits(const BlkPubKey &blkPubKey)
{
    std::vector<u8> vBits(1024);
    u32 u4Len = 0;
    BlkPubKey2CertPubKey(&blkPubKey, vBits.data(), &u4Len);
    vBits.resize(u4Len);
    return vBits;
}

// Every algorithm other than ALG_RSA is taken as SM2.
TestKeyAlg AlgOf(const BlkPubKey &blkPubKey)
{
    return blkPubKey.m_u4AlgId == ALG_RSA ? TestKeyAlg::Rsa : TestKeyAlg::Sm2;
}
