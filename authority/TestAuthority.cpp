/*
 * Builds X.509 certificates from nested DER byte vectors and signs them with a key held in memory.
 * Create generates the key, derives the key identifier from its public bits, and then signs the
 * authority's own certificate. Issue puts the same name and identifier into the certificates it
 * makes, so that they point back to that one. Both finish in Sign, which wraps the encoded body
 * with the algorithm and signature. Create hands out an object only after every step has
 * succeeded, so Issue can rely on its members being set.
 */
#include "authority/TestAuthority.h"

#include <new>

#include "authority/AuthorityCrypto.h"
#include "authority/X509Encoder.h"

namespace authority {

namespace {

constexpr size_t SERIAL_MAX = 64;       // wider than RFC 5280's 20 octets, for tests of readers' limits
constexpr size_t COMMON_NAME_MAX = 1024; // keeps every element far below the encoder's 65535 bytes
constexpr size_t CERT_EXACT_MAX = 16384;
// Key usage bits count from the top of the byte: bit 0 is 0x80. Key encipherment (bit 2) and data
// encipherment (bit 3) give 0x20 + 0x10 = 0x30; certificate signing (bit 5) and CRL signing (bit
// 6) give 0x04 + 0x02 = 0x06.
constexpr u8 KU_DIGITAL_SIGNATURE = 0x80;
constexpr u8 KU_KEY_AND_DATA_ENCIPHERMENT = 0x30;
constexpr u8 KU_CERT_AND_CRL_SIGN = 0x06;

const char OID_COMMON_NAME[] = "2.5.4.3";
const char OID_SHA256_RSA[] = "1.2.840.113549.1.1.11";
const char OID_RSA_ENCRYPTION[] = "1.2.840.113549.1.1.1";
const char OID_SM2_SM3[] = "1.2.156.10197.1.501";
const char OID_EC_PUBLIC_KEY[] = "1.2.840.10045.2.1";
const char OID_SM2_CURVE[] = "1.2.156.10197.1.301";
const char OID_SUBJECT_KEY_ID[] = "2.5.29.14";
const char OID_KEY_USAGE[] = "2.5.29.15";
const char OID_BASIC_CONSTRAINTS[] = "2.5.29.19";
const char OID_AUTHORITY_KEY_ID[] = "2.5.29.35";
const char OID_NETSCAPE_COMMENT[] = "2.16.840.1.113730.1.13";

bool IsRsa(KeyClass keyClass)
{
    return keyClass != KeyClass::Sm2;
}

// A Name is a SEQUENCE of SETs of attributes; 0x31 is the SET tag, and there is a single attribute
// here.
Bytes Name(const std::string &strCommonName)
{
    return DerSequence({DerElement(0x31, DerSequence({DerOid(OID_COMMON_NAME), DerUtf8String(strCommonName)}))});
}

Bytes SignatureAlgorithm(KeyClass authorityClass)
{
    // SM2-with-SM3 takes no parameters; sha256WithRSAEncryption takes NULL.
    return IsRsa(authorityClass) ? DerSequence({DerOid(OID_SHA256_RSA), DerNull()}) : DerSequence({DerOid(OID_SM2_SM3)});
}

// The subject public key bit string's content: RSA the RSAPublicKey itself,
// SM2 the uncompressed point 04 || X || Y.
bool CertPublicKeyBits(KeyClass keyClass, const Bytes &vPublicKeyDer, Bytes *pvBits)
{
    Bytes vA, vB;
    if (!DerReadIntegerPair(vPublicKeyDer, &vA, &vB))
        return false;
    if (IsRsa(keyClass)) {
        // Accepts moduli of 512 to 4096 bits and exponents of up to 64 bits.
        if (vA.size() < 64 || vA.size() > 512 || vB.size() > 8)
            return false;
        *pvBits = DerSequence({DerInteger(vA), DerInteger(vB)});
        return true;
    }
    if (vA.size() > SM2_COORD_LEN || vB.size() > SM2_COORD_LEN)
        return false;
    // The point has 65 bytes: 04 and two coordinates padded to 32. An X of 31 bytes gets one 0x00
    // in front, since readers find Y by its position.
    pvBits->assign(1, 0x04);
    pvBits->insert(pvBits->end(), SM2_COORD_LEN - vA.size(), 0x00);
    pvBits->insert(pvBits->end(), vA.begin(), vA.end());
    pvBits->insert(pvBits->end(), SM2_COORD_LEN - vB.size(), 0x00);
    pvBits->insert(pvBits->end(), vB.begin(), vB.end());
    return true;
}

// For SM2 the algorithm is the general EC key identifier, and its parameter names the curve.
Bytes SubjectPublicKeyInfo(KeyClass keyClass, const Bytes &vBits)
{
    Bytes vAlg = IsRsa(keyClass) ? DerSequence({DerOid(OID_RSA_ENCRYPTION), DerNull()})
                                 : DerSequence({DerOid(OID_EC_PUBLIC_KEY), DerOid(OID_SM2_CURVE)});
    return DerSequence({vAlg, DerBitString(vBits)});
}

// The critical flag defaults to FALSE, and DER requires a default value to be left out, so it is
// written only when true.
Bytes Extension(const char *pszOid, bool bCritical, const Bytes &vValue)
{
    return bCritical ? DerSequence({DerOid(pszOid), DerBoolean(true), DerOctetString(vValue)})
                     : DerSequence({DerOid(pszOid), DerOctetString(vValue)});
}

} // namespace

// Only the member that matches m_class is filled; the other stays empty.
struct TestAuthority::Key {
    RsaFields rsa;
    Sm2Fields sm2;
};

// The serial is the same in each request made here, so a caller that needs distinct serials under
// one authority must set its own.
CertRequest DefaultRequest(KeyClass keyClass, const Bytes &vPublicKeyDer, const std::string &strCommonName,
                           CertUsage usage)
{
    CertRequest request;
    request.keyClass = keyClass;
    request.vPublicKeyDer = vPublicKeyDer;
    request.strCommonName = strCommonName;
    request.vSerial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    request.tNotBefore = {2025, 1, 1, 0, 0, 0};
    request.tNotAfter = {2045, 12, 31, 23, 59, 59};
    request.usage = usage;
    return request;
}

// The class set here is a placeholder that Create replaces.
TestAuthority::TestAuthority() : m_class(KeyClass::Rsa2048) {}
// Defined after Key, because destroying the unique_ptr needs the complete type.
TestAuthority::~TestAuthority() = default;

std::unique_ptr<TestAuthority> TestAuthority::Create(KeyClass keyClass)
{
    try {
        if (keyClass == KeyClass::Rsa1024)
            return nullptr;
        // The constructor is private, so std::make_unique could not call it.
        std::unique_ptr<TestAuthority> pAuthority(new TestAuthority());
        // Sign reads the class and the key, so both must be set before it is called below.
        pAuthority->m_class = keyClass;
        pAuthority->m_pKey.reset(new Key());
        Bytes vPublicKeyDer;
        if (IsRsa(keyClass)) {
            if (!RsaGenerate(2048, &pAuthority->m_pKey->rsa))
                return nullptr;
            vPublicKeyDer = DerSequence({DerInteger(pAuthority->m_pKey->rsa.n), DerInteger(pAuthority->m_pKey->rsa.e)});
        } else {
            if (!Sm2Generate(&pAuthority->m_pKey->sm2))
                return nullptr;
            vPublicKeyDer = DerSequence({DerInteger(pAuthority->m_pKey->sm2.x), DerInteger(pAuthority->m_pKey->sm2.y)});
        }
        Bytes vBits;
        if (!CertPublicKeyBits(keyClass, vPublicKeyDer, &vBits))
            return nullptr;
        // SHA-1 over the bit string's content, without tag or length. Issue derives subject
        // identifiers the same way, and the extensions below need this value.
        pAuthority->m_vKeyId = Sha1(vBits);
        const std::string strName = IsRsa(keyClass) ? "Tarn Test Authority RSA" : "Tarn Test Authority SM2";
        pAuthority->m_vName = Name(strName);

        // Self-signed, with the extensions of an authority: basic constraints
        // and certificate signing instead of the end-entity key usages.
        const Bytes vSigAlg = SignatureAlgorithm(keyClass);
        // Subject and authority identifiers are equal because the certificate is signed with its
        // own key.
        const Bytes vExtensions = DerSequence({
            Extension(OID_BASIC_CONSTRAINTS, true, DerSequence({DerBoolean(true)})),
            Extension(OID_KEY_USAGE, true, DerBitStringFlags(KU_CERT_AND_CRL_SIGN)),
            Extension(OID_SUBJECT_KEY_ID, false, DerOctetString(pAuthority->m_vKeyId)),
            Extension(OID_AUTHORITY_KEY_ID, false, DerSequence({DerContext(0, false, pAuthority->m_vKeyId)})),
        });
        // Version 2 stands for X.509 v3, as the count starts at 0. The name appears twice, as
        // issuer and as subject.
        const Bytes vTbs = DerSequence({
            DerContext(0, true, DerSmallInteger(2)),
            DerSmallInteger(1),
            vSigAlg,
            pAuthority->m_vName,
            DerSequence({DerTime({2025, 1, 1, 0, 0, 0}), DerTime({2050, 12, 31, 23, 59, 59})}),
            pAuthority->m_vName,
            SubjectPublicKeyInfo(keyClass, vBits),
            DerContext(3, true, vExtensions),
        });
        if (!pAuthority->Sign(vTbs, &pAuthority->m_vCert))
            return nullptr;
        return pAuthority;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Signs the exact bytes of vTbs and embeds them unchanged, since encoding them anew could
// invalidate the signature. pvCertDer is replaced only on success.
bool TestAuthority::Sign(const Bytes &vTbs, Bytes *pvCertDer) const
{
    Bytes vSignature;
    if (IsRsa(m_class)) {
        if (!RsaSignSha256(m_pKey->rsa, vTbs, &vSignature))
            return false;
    } else {
        Bytes vR, vS;
        if (!Sm2SignWithId(m_pKey->sm2, vTbs, &vR, &vS))
            return false;
        // OpenSSL takes only minimal INTEGERs here.
        vSignature = DerSequence({DerInteger(vR), DerInteger(vS)});
    }
    // This algorithm identifier must equal the one inside vTbs, so both come from
    // SignatureAlgorithm with the authority's class.
    Bytes vCert = DerSequence({vTbs, SignatureAlgorithm(m_class), DerBitString(vSignature)});
    if (vCert.empty())
        return false;
    pvCertDer->swap(vCert);
    return true;
}

// Checks the request, encodes the parts that stay fixed, then signs once or, for an exact size,
// repeatedly.
bool TestAuthority::Issue(const CertRequest &request, Bytes *pvCertDer) const
{
    try {
        Bytes vBits;
        if (request.vSerial.empty() || request.vSerial.size() > SERIAL_MAX
            || request.strCommonName.size() > COMMON_NAME_MAX || request.uExactSize > CERT_EXACT_MAX
            || !CertPublicKeyBits(request.keyClass, request.vPublicKeyDer, &vBits))
            return false;
        const Bytes vNotBefore = DerTime(request.tNotBefore);
        const Bytes vNotAfter = DerTime(request.tNotAfter);
        // An empty encoding marks a time that DerTime refused.
        if (vNotBefore.empty() || vNotAfter.empty())
            return false;
        const u8 u1Usage = request.usage == CertUsage::Signing ? KU_DIGITAL_SIGNATURE : KU_KEY_AND_DATA_ENCIPHERMENT;
        const Bytes vKeyUsage = Extension(OID_KEY_USAGE, true, DerBitStringFlags(u1Usage));
        const Bytes vSubjectKeyId = Extension(OID_SUBJECT_KEY_ID, false, DerOctetString(Sha1(vBits)));
        // Uses the authority's own identifier, which leads a reader to the certificate made in
        // Create.
        const Bytes vAuthorityKeyId = Extension(OID_AUTHORITY_KEY_ID, false, DerSequence({DerContext(0, false, m_vKeyId)}));
        // The body is encoded anew for each filler, because a longer comment also changes the
        // length fields of the sequences around it.
        auto tbsWith = [&](const Bytes &vFiller) {
            return DerSequence({
                DerContext(0, true, DerSmallInteger(2)),
                DerInteger(request.vSerial),
                SignatureAlgorithm(m_class),
                m_vName,
                DerSequence({vNotBefore, vNotAfter}),
                Name(request.strCommonName),
                SubjectPublicKeyInfo(request.keyClass, vBits),
                DerContext(3, true, DerSequence({vKeyUsage, vSubjectKeyId, vAuthorityKeyId, vFiller})),
            });
        };
        if (request.uExactSize == 0)
            return Sign(tbsWith(Bytes()), pvCertDer);

        // A comment extension whose text grows or shrinks until the signed
        // certificate has the size asked for. SM2 signatures vary by a byte or
        // two with r and s, so a size that is missed by the signature alone is
        // tried again with a fresh one.
        size_t uText = 0;
        // If an empty comment gives 800 bytes and 1000 are wanted, 200 characters are added.
        // Should the longer length fields bring the result to 1003, the next round takes 3 away.
        for (int iRound = 0; iRound < 64; ++iRound) {
            const Bytes vFiller = Extension(OID_NETSCAPE_COMMENT, false, DerElement(0x16, Bytes(uText, 'P')));
            Bytes vCert;
            // Each SM2 signature uses a new random scalar, so the size can change even with the
            // same text; an RSA signature has a constant length.
            if (!Sign(tbsWith(vFiller), &vCert))
                return false;
            if (vCert.size() == request.uExactSize) {
                pvCertDer->swap(vCert);
                return true;
            }
            // The sizes are unsigned, so each difference is taken only in the direction that
            // cannot wrap, and the text is shortened only by as much as it holds.
            if (vCert.size() < request.uExactSize)
                uText += request.uExactSize - vCert.size();
            else if (uText >= vCert.size() - request.uExactSize)
                uText -= vCert.size() - request.uExactSize;
            else
                return false; // smaller than the certificate with an empty comment
        }
        // Some sizes cannot be met: going from 127 to 128 characters also lengthens the length
        // fields, which skips the sizes between. The rounds then swing around the gap until the
        // limit ends them.
        return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace authority
