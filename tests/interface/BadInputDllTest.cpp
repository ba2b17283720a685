// Bad input at every export through the real DLL: null pointers, identifiers
// that are short, overlong or without a terminator before an inaccessible
// page, ports out of range, texts and key material at and past their limits,
// DER lengths that lie, identifiers of another key type than the container's.
// Each row gives the export's failure value and the code in its leave
// message, and leaves the key's content, its lock and its hash objects as
// they were.
#include <windows.h>

#include <array>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaseNames.h"
#include "GuardedText.h"
#include "RobustnessDll.h"
#include "TestKeyMaterial.h"
#include "interface/PrivateKeyOps.h"
#include "tarn/ResultCodes.h"

namespace {

using namespace robustness;

// A row whose code is the token's own (family 0x5A0000xx), whichever it is.
constexpr u32 kAnyTokenCode = 0x5AFFFFFF;

// Declared ahead of its definition because BadInputRow's callable takes a reference to it, while
// the class itself needs ExportCase, and so BadInputRow, as its test parameter.
class BadInputDll;

// One bad call and what must come of it. The callable gets the running fixture, so a row can use
// keys and certificates that exist only after SetUp, although the row itself holds no fixture
// data.
struct BadInputRow {
    // Held as a bare pointer and copied from row to row, so it must point at a string literal;
    // text composed at run time would be gone by the time SCOPED_TRACE prints it.
    const char *pszWhy;
    std::function<int(BadInputDll &)> call;
    // The export's return value: 0 for most failures, 1 for calls that must succeed, and
    // kVerifyImpossible for VerifyKey.
    int iExpected;
    // Compared with the leave message only when the export's bCode is set. kAnyTokenCode accepts
    // the whole token family, and 0 goes with a call that succeeds.
    u32 u4Code;
};

// The rows of one export. pszExport names its leave message; bCode: the
// message carries a result code.
struct ExportCase {
    // Null means that no leave message is looked for, which also requires bCode to be false, since
    // the code is searched for under this name.
    const char *pszExport;
    bool bCode;
    bool bRsa2048;                           // the key also gets an RSA-2048 container (index 3)
    // A function instead of a finished list, so that the rows are built when the test body runs
    // and not while the test cases are being registered.
    std::vector<BadInputRow> (*pfnRows)();
    // CaseNameFromWhy turns this into the test's name, so it must be present even where pszExport
    // is null, and differ between the cases.
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(ExportCase)

// The key every row runs against: container 1 (index 0) RSA-1024 with its
// signing certificate, container 2 (index 1) SM2 and container 3 (index 2)
// RSA-1024 without certificates, and for the envelope rows container 4
// (index 3) RSA-2048.
class BadInputDll : public RobustnessDll, public ::testing::WithParamInterface<ExportCase> {
public:
    // Builds the containers in index order, because the rows address them by fixed index: the
    // first character after the authority identifier is the index and the second the key type.
    // Changing the order or the types here changes the expected code of many rows.
    void SetUp() override
    {
        RobustnessDll::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so it has to be asked for
        // here; otherwise the set-up would go on without a loaded DLL. The same holds after
        // StartWithKey.
        ASSERT_FALSE(HasFatalFailure());
        InitGcrypt();
        StartWithKey();
        ASSERT_FALSE(HasFatalFailure());
        Generate(KeyId("00"), 0, &m_vRsa1);
        m_vCert1 = CertFor(false, m_vRsa1);
        m_strText1 = TextOf(m_vCert1);
        // Container 1 must really hold its certificate: the rows that expect TARN_ERROR_EXISTFLAG
        // on import or on use of the private key, and the good identifier of GetCert, rest on it.
        ASSERT_EQ(1, ImportSign(KeyId("00"), m_strText1));
        Generate(KeyId("14"), 0, &m_vSm2);
        Generate(KeyId("20"), 0, &m_vRsa3);
        // Built but not imported. Container 3 stays without a certificate, so that rows can still
        // reach the checks that come before a first import, and can offer this certificate under
        // wrong identifiers.
        m_vCert3 = CertFor(false, m_vRsa3, 0x33);
        // The other exports name no container at index 3, so they are spared the generation of a
        // larger key.
        if (GetParam().bRsa2048) {
            Generate(KeyId("32"), 0, &m_vRsa4);
        }
    }

    std::vector<u8> m_vRsa1, m_vSm2, m_vRsa3, m_vRsa4; // DER public keys of the containers
    // m_vCert1 is on the key after SetUp; m_vCert3 is only raw material that the import rows send
    // unchanged or with altered length octets.
    std::vector<u8> m_vCert1, m_vCert3;
    // The text form of m_vCert1. It also serves ImportEnc as the certificate argument wherever a
    // row is about something else.
    std::string m_strText1;
};

// Rows that every export with a key identifier and a port shares: call(f,
// pszKeyId, iPort) makes an otherwise good call; pszGoodKeyId is the
// identifier the port rows use.
typedef std::function<int(BadInputDll &, const char *, int)> KeyCall;

// Builds the shared rows around the export's own call, so each export is tried with the same
// identifiers and ports. The lambdas capture call and the strings by value, because they run long
// after this function has returned and its locals are gone. The expected value 0 suits most
// exports; FinishRows and VerifyKeyRows replace it.
std::vector<BadInputRow> IdentifierAndPortRows(const KeyCall &call, const std::string &strGoodKeyId,
                                               bool bOnlyTarnId = false)
{
    // ClearKey reads the authority key identifier alone.
    const std::string strShort = bOnlyTarnId ? std::string(kTarnId, 15) : KeyId("0");
    // A text of full length, so that only the missing terminator is unusual, yet one that must
    // still be refused. KeyId("0Z") fails on its key type character. ClearKey would not look at
    // that character, so it gets another key's authority identifier instead, and the expected code
    // changes with it.
    const std::string strUnterminated =
        bOnlyTarnId ? std::string(kOtherTarnId) : KeyId("0Z");
    const u32 u4UnterminatedCode = bOnlyTarnId ? TARN_ERROR_TARNID : TARN_ERROR_KEYID;
    // Drops the 16 characters of the authority identifier and keeps index and key type: "00" for
    // KeyId("00"). Put behind kOtherTarnId, they leave the authority part as the only thing wrong.
    const std::string strTail = strGoodKeyId.substr(16);
    std::vector<BadInputRow> v = {
        {"null identifier", [call](BadInputDll &f) { return call(f, nullptr, kPort); }, 0, TARN_ERROR_KEYID},
        {"identifier one character short, ending before an inaccessible page",
         [call, strShort](BadInputDll &f) {
             // Created inside the callable so that the guarded page exists for the duration of the
             // call. One read past the terminator faults instead of passing unnoticed.
             GuardedText text(strShort);
             return call(f, text.Get(), kPort);
         },
         0, TARN_ERROR_KEYID},
        {"identifier without terminator before an inaccessible page",
         [call, strUnterminated](BadInputDll &f) {
             // Here the last character itself borders on the inaccessible page, so code that looks
             // for a terminator past the expected length faults.
             GuardedText text(strUnterminated, GuardedText::kNoTerminator);
             return call(f, text.Get(), kPort);
         },
         0, u4UnterminatedCode},
        {"empty identifier",
         [call](BadInputDll &f) {
             GuardedText text("");
             return call(f, text.Get(), kPort);
         },
         0, TARN_ERROR_KEYID},
        {"another key's authority identifier",
         [call, strTail](BadInputDll &f) { return call(f, (kOtherTarnId + strTail).c_str(), kPort); }, 0,
         TARN_ERROR_TARNID},
        {"6000 characters after another key's authority identifier",
         [call, strTail](BadInputDll &f) {
             // The joined string is a temporary that lives until the call returns. The expected
             // code is the same as without the extra characters: the wrong authority identifier
             // decides, not the length.
             return call(f, (kOtherTarnId + strTail + std::string(6000, 'x')).c_str(), kPort);
         },
         0, TARN_ERROR_TARNID},
    };
    // One value on each side close to zero and both ends of int, the latter for index arithmetic
    // that could overflow. The identifier is good in these rows, yet the expected code is the one
    // for a wrong authority identifier.
    for (int iPort : {-1, 16, INT_MAX, INT_MIN}) {
        // The names are picked from literals, not put together from the number, because pszWhy
        // only stores a pointer.
        v.push_back({iPort == -1 ? "port -1" : iPort == 16 ? "port 16" : iPort == INT_MAX ? "port INT_MAX" : "port INT_MIN",
                     [call, strGoodKeyId, iPort](BadInputDll &f) { return call(f, strGoodKeyId.c_str(), iPort); }, 0,
                     TARN_ERROR_TARNID});
    }
    return v;
}

// Takes the added rows by value so that callers can pass a braced list directly.
void Append(std::vector<BadInputRow> *pv, std::vector<BadInputRow> more)
{
    pv->insert(pv->end(), more.begin(), more.end());
}

// Passes true because ClearKey does not read index and key type; with the usual rows, the short
// identifier would still contain a complete authority part and would not be short for this export.
std::vector<BadInputRow> ClearKeyRows()
{
    return IdentifierAndPortRows(
        [](BadInputDll &f, const char *pszKeyId, int iPort) { return f.m_dll.pfnClearKey(pszKeyId, iPort); },
        KeyId("00"), true);
}

// Calls the export with local buffers, any of which a row can replace by null. bTemp drops the
// temporary buffer and its length together. Inside the fixture's SetUp the name Generate means the
// inherited method, not this function.
int Generate(BadInputDll &f, const char *pszKeyId, int iPort, bool bSignOut = true, bool bSignLen = true,
             bool bTemp = true)
{
    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    return f.m_dll.pfnGenerateKeyPairs(pszKeyId, iPort, bSignOut ? au1Sign.data() : nullptr,
                                       bSignLen ? &iSignLen : nullptr, 1024, bTemp ? au1Temp.data() : nullptr,
                                       bTemp ? &iTempLen : nullptr);
}

std::vector<BadInputRow> GenerateKeyPairsRows()
{
    // KeyId("14") names container 2, which SetUp has filled. The shared rows must all be refused
    // before anything is generated, or the content comparison in the test would show a replaced
    // key.
    std::vector<BadInputRow> v = IdentifierAndPortRows(
        [](BadInputDll &f, const char *pszKeyId, int iPort) { return Generate(f, pszKeyId, iPort); }, KeyId("14"));
    // The slash is the character just before '0', so taken as a digit it gives index -1.
    // Generation reports that as TARN_ERROR_CONTAINER_LIMIT, while exports that look for an
    // existing container report TARN_ERROR_NO_CONTAINER. The temporary outputs are left out with
    // type 'E', because only a double key type needs them.
    Append(&v, {
        {"null signature key buffer", [](BadInputDll &f) { return Generate(f, KeyId("14").c_str(), kPort, false); }, 0,
         TARN_ERROR_PARAM},
        {"null signature key length",
         [](BadInputDll &f) { return Generate(f, KeyId("14").c_str(), kPort, true, false); }, 0, TARN_ERROR_PARAM},
        {"double key type without temporary outputs",
         [](BadInputDll &f) { return Generate(f, KeyId("1E").c_str(), kPort, true, true, false); }, 0,
         TARN_ERROR_PARAM},
        {"container index slash is never reached", [](BadInputDll &f) { return Generate(f, KeyId("/4").c_str(), kPort); },
         0, TARN_ERROR_CONTAINER_LIMIT},
        {"key type character outside the table",
         [](BadInputDll &f) { return Generate(f, KeyId("16").c_str(), kPort); }, 0, TARN_ERROR_KEYID},
    });
    return v;
}

// An iLen of -2 stands for the real size of vIn, so -2 cannot itself be tried as a length; the
// rows use -1 and INT_MIN for negative ones. Any other value is passed on as it is and may
// disagree with the buffer. In the rows, iFlag 0 goes with signature blocks and 1 with ciphertext.
int Rsa(BadInputDll &f, const char *pszKeyId, int iPort, const std::vector<u8> &vIn, int iFlag, int iLen = -2,
        bool bIn = true, bool bOut = true, bool bOutLen = true)
{
    std::array<u8, RSA_OUTPUT_CAPACITY> au1Out{};
    int iOutLen = 0;
    return f.m_dll.pfnDoWithRSAPrivateKey(pszKeyId, iPort, bIn ? vIn.data() : nullptr,
                                          iLen == -2 ? static_cast<int>(vIn.size()) : iLen, iFlag,
                                          bOut ? au1Out.data() : nullptr, bOutLen ? &iOutLen : nullptr);
}

// A well-formed block for a 1024-bit modulus: 1024 / 8 = 128 bytes. Rows that send it unchanged
// therefore fail for another reason than their input.
std::vector<u8> Block1024() { return SignatureBlock(HASH_SHA256, Sha256({'b', 'a', 'd'}), 128); }

std::vector<BadInputRow> RsaRows()
{
    // Container 3 is used because it has no certificate. On container 1 an otherwise good call
    // would already end with TARN_ERROR_EXISTFLAG, as one of the rows below checks.
    std::vector<BadInputRow> v = IdentifierAndPortRows(
        [](BadInputDll &f, const char *pszKeyId, int iPort) { return Rsa(f, pszKeyId, iPort, Block1024(), 0); },
        KeyId("20"));
    const std::string strKeyId = KeyId("20");
    // Well-formed padding around content that is no DigestInfo. The separator goes to index 128 -
    // 33 = 95, so indices 2 to 94 are 0xFF padding and the 32 bytes from 96 to 127 are the
    // content, as long as a bare SHA-256 digest.
    std::vector<u8> vNoDigestInfo(128, 0xFF);
    vNoDigestInfo[0] = 0x00;
    vNoDigestInfo[1] = 0x01;
    vNoDigestInfo[128 - 33] = 0x00;
    // The leading 00 01 is followed by 126 bytes of 0xFF and no zero separator, so a search for
    // the end of the padding reaches the end of the block and has to stop there.
    std::vector<u8> vAllPadding(128, 0xFF);
    vAllPadding[0] = 0x00;
    vAllPadding[1] = 0x01;
    // The expected codes show which layer refuses. Bad pointers, negative lengths and malformed
    // signature blocks end with TARN_ERROR_PARAM; ciphertext of a wrong length ends with
    // SOFT_E_BAD_ARGUMENT; ciphertext of the right length but senseless content ends with some
    // code of the token. The later rows send a good block, so identifier and container alone
    // decide. Index '9' means container 10, which SetUp never creates.
    Append(&v, {
        {"null input", [strKeyId](BadInputDll &f) { return Rsa(f, strKeyId.c_str(), kPort, Block1024(), 0, -2, false); },
         0, TARN_ERROR_PARAM},
        {"null output",
         [strKeyId](BadInputDll &f) { return Rsa(f, strKeyId.c_str(), kPort, Block1024(), 0, -2, true, false); }, 0,
         TARN_ERROR_PARAM},
        {"null output length",
         [strKeyId](BadInputDll &f) { return Rsa(f, strKeyId.c_str(), kPort, Block1024(), 0, -2, true, true, false); },
         0, TARN_ERROR_PARAM},
        {"negative input length", [strKeyId](BadInputDll &f) { return Rsa(f, strKeyId.c_str(), kPort, Block1024(), 0, -1); },
         0, TARN_ERROR_PARAM},
        {"INT_MIN input length",
         [strKeyId](BadInputDll &f) { return Rsa(f, strKeyId.c_str(), kPort, Block1024(), 1, INT_MIN); }, 0,
         TARN_ERROR_PARAM},
        {"signature block one byte short",
         [strKeyId](BadInputDll &f) { return Rsa(f, strKeyId.c_str(), kPort, Block1024(), 0, 127); }, 0,
         TARN_ERROR_PARAM},
        {"signature block one byte long",
         [strKeyId](BadInputDll &f) {
             // Makes 129 bytes that are really there, so the length passed is true and only too
             // large for the modulus.
             std::vector<u8> vIn = Block1024();
             vIn.push_back(0);
             return Rsa(f, strKeyId.c_str(), kPort, vIn, 0);
         },
         0, TARN_ERROR_PARAM},
        {"2048-bit block on the 1024-bit key",
         [strKeyId](BadInputDll &f) {
             // A 2048-bit block has 256 bytes, twice what container 3 takes. It is well formed in
             // itself, so its size against the key is the only fault.
             return Rsa(f, strKeyId.c_str(), kPort, SignatureBlock(HASH_SHA256, Sha256({'b'}), 256), 0);
         },
         0, TARN_ERROR_PARAM},
        {"type-1 block without a known DigestInfo",
         [strKeyId, vNoDigestInfo](BadInputDll &f) { return Rsa(f, strKeyId.c_str(), kPort, vNoDigestInfo, 0); }, 0,
         TARN_ERROR_PARAM},
        {"type-1 padding to the block's end",
         [strKeyId, vAllPadding](BadInputDll &f) { return Rsa(f, strKeyId.c_str(), kPort, vAllPadding, 0); }, 0,
         TARN_ERROR_PARAM},
        {"ciphertext one byte short",
         [strKeyId](BadInputDll &f) { return Rsa(f, strKeyId.c_str(), kPort, std::vector<u8>(127, 0x11), 1); }, 0,
         SOFT_E_BAD_ARGUMENT},
        {"ciphertext of 4096 bytes",
         [strKeyId](BadInputDll &f) { return Rsa(f, strKeyId.c_str(), kPort, std::vector<u8>(4096, 0x11), 1); }, 0,
         SOFT_E_BAD_ARGUMENT},
        {"ciphertext of the modulus length that is no ciphertext",
         [strKeyId](BadInputDll &f) { return Rsa(f, strKeyId.c_str(), kPort, std::vector<u8>(128, 0x11), 1); }, 0,
         kAnyTokenCode},
        {"RSA-2048 identifier on the 1024-bit container",
         [](BadInputDll &f) { return Rsa(f, KeyId("22").c_str(), kPort, Block1024(), 0); }, 0, TARN_ERROR_KEYLEN},
        {"SM2 identifier on an RSA container",
         [](BadInputDll &f) { return Rsa(f, KeyId("24").c_str(), kPort, Block1024(), 0); }, 0, TARN_ERROR_KEYTYPE},
        {"RSA identifier on the SM2 container",
         [](BadInputDll &f) { return Rsa(f, KeyId("10").c_str(), kPort, Block1024(), 0); }, 0, TARN_ERROR_KEYTYPE},
        {"container that has its certificate",
         [](BadInputDll &f) { return Rsa(f, KeyId("00").c_str(), kPort, Block1024(), 0); }, 0, TARN_ERROR_EXISTFLAG},
        {"no container 10", [](BadInputDll &f) { return Rsa(f, KeyId("90").c_str(), kPort, Block1024(), 0); }, 0,
         TARN_ERROR_NO_CONTAINER},
        {"container index slash", [](BadInputDll &f) { return Rsa(f, KeyId("/0").c_str(), kPort, Block1024(), 0); },
         0, TARN_ERROR_NO_CONTAINER},
    });
    return v;
}

int Sm2(BadInputDll &f, const char *pszKeyId, int iPort, int iLen = 32, bool bIn = true, bool bOut = true,
        bool bOutLen = true)
{
    // Longer than the 32 bytes of a digest, so that the row claiming 33 bytes still describes
    // memory that exists.
    const std::vector<u8> vDigest(64, 0x5E);
    std::array<u8, SM2_OUTPUT_CAPACITY> au1Out{};
    int iOutLen = 0;
    return f.m_dll.pfnDoWithSM2PrivateKey4Sign(pszKeyId, iPort, bIn ? vDigest.data() : nullptr, iLen,
                                               bOut ? au1Out.data() : nullptr, bOutLen ? &iOutLen : nullptr);
}

std::vector<BadInputRow> Sm2Rows()
{
    std::vector<BadInputRow> v = IdentifierAndPortRows(
        [](BadInputDll &f, const char *pszKeyId, int iPort) { return Sm2(f, pszKeyId, iPort); }, KeyId("14"));
    const std::string strKeyId = KeyId("14");
    // The lengths 31 and 33 enclose the one accepted length, and -32 has the right magnitude with
    // the wrong sign, which a check made after dropping the sign would let through. The last rows
    // use a good digest and vary only key type and index.
    Append(&v, {
        {"null input", [strKeyId](BadInputDll &f) { return Sm2(f, strKeyId.c_str(), kPort, 32, false); }, 0,
         TARN_ERROR_PARAM},
        {"null output", [strKeyId](BadInputDll &f) { return Sm2(f, strKeyId.c_str(), kPort, 32, true, false); }, 0,
         TARN_ERROR_PARAM},
        {"null output length",
         [strKeyId](BadInputDll &f) { return Sm2(f, strKeyId.c_str(), kPort, 32, true, true, false); }, 0,
         TARN_ERROR_PARAM},
        {"digest of 31 bytes", [strKeyId](BadInputDll &f) { return Sm2(f, strKeyId.c_str(), kPort, 31); }, 0,
         TARN_ERROR_PARAM},
        {"digest of 33 bytes", [strKeyId](BadInputDll &f) { return Sm2(f, strKeyId.c_str(), kPort, 33); }, 0,
         TARN_ERROR_PARAM},
        {"digest of 0 bytes", [strKeyId](BadInputDll &f) { return Sm2(f, strKeyId.c_str(), kPort, 0); }, 0,
         TARN_ERROR_PARAM},
        {"negative digest length", [strKeyId](BadInputDll &f) { return Sm2(f, strKeyId.c_str(), kPort, -32); }, 0,
         TARN_ERROR_PARAM},
        {"RSA identifier on the SM2 container", [](BadInputDll &f) { return Sm2(f, KeyId("10").c_str(), kPort); }, 0,
         TARN_ERROR_KEYTYPE},
        {"SM2 identifier on an RSA container", [](BadInputDll &f) { return Sm2(f, KeyId("24").c_str(), kPort); }, 0,
         TARN_ERROR_KEYTYPE},
        {"container index slash", [](BadInputDll &f) { return Sm2(f, KeyId("/4").c_str(), kPort); }, 0,
         TARN_ERROR_NO_CONTAINER},
    });
    return v;
}

// Takes pointer and length apart, so that a row can state a length that does not belong to the
// text, or pass null with a length of 100.
int ImportSignText(BadInputDll &f, const char *pszKeyId, int iPort, const char *pszText, int iLen)
{
    return f.m_dll.pfnImportSignCert(pszKeyId, iPort, pszText, iLen);
}
int ImportSignDer(BadInputDll &f, const std::string &strKeyId, const std::vector<u8> &vDer)
{
    // TextOf produces the form the export expects. The length leaves out the terminator, and the
    // local string keeps the text alive until the export returns.
    const std::string strText = BadInputDll::TextOf(vDer);
    return ImportSignText(f, strKeyId.c_str(), kPort, strText.data(), static_cast<int>(strText.size()));
}

std::vector<BadInputRow> ImportSignCertRows()
{
    // The good text belongs to container 1, so no shared row can fail on a mismatch between
    // certificate and container.
    std::vector<BadInputRow> v = IdentifierAndPortRows(
        [](BadInputDll &f, const char *pszKeyId, int iPort) {
            return ImportSignText(f, pszKeyId, iPort, f.m_strText1.data(), static_cast<int>(f.m_strText1.size()));
        },
        KeyId("00"));
    // The expected codes depend on how far each import gets. Container 1 already has a
    // certificate, so its own certificate ends with TARN_ERROR_EXISTFLAG, while one for another
    // key under index 0 ends with TARN_ERROR_CERT_CONTAINER. Container 3 has none, so there
    // TARN_ERROR_SETUP and the type and length codes can show.
    Append(&v, {
        {"null text", [](BadInputDll &f) { return ImportSignText(f, KeyId("00").c_str(), kPort, nullptr, 100); }, 0,
         TARN_ERROR_PARAM},
        {"text length 0",
         [](BadInputDll &f) { return ImportSignText(f, KeyId("00").c_str(), kPort, f.m_strText1.data(), 0); }, 0,
         TARN_ERROR_PARAM},
        {"negative text length",
         [](BadInputDll &f) { return ImportSignText(f, KeyId("00").c_str(), kPort, f.m_strText1.data(), -1); }, 0,
         TARN_ERROR_PARAM},
        {"text of 5465 characters, one past the work area",
         [](BadInputDll &f) {
             // Unbroken Base64 turns every started group of 3 bytes into 4 characters, so 4096
             // bytes need 1366 * 4 = 5464 characters. One more is the shortest text past that.
             const std::string strText(5465, 'A');
             return ImportSignText(f, KeyId("00").c_str(), kPort, strText.data(), 5465);
         },
         0, TARN_ERROR_TOO_LONG},
        {"certificate of 4096 bytes for the container that has one",
         [](BadInputDll &f) {
             // The largest size allowed. TARN_ERROR_EXISTFLAG instead of TARN_ERROR_TOO_LONG shows
             // that the size was accepted; the certificate already present then keeps the import
             // from changing the key.
             return ImportSignDer(f, KeyId("00"), BuildTestCertificateOfSize(TestKeyAlg::Rsa, f.m_vRsa1, kTarnId, 4096));
         },
         0, TARN_ERROR_EXISTFLAG},
        {"certificate of 4097 bytes",
         [](BadInputDll &f) {
             // In unbroken Base64, 4097 bytes also make 5464 characters, as many as 4096 bytes do.
             // A limit on the text length alone cannot tell them apart, so this row needs the
             // decoded size to be checked.
             return ImportSignDer(f, KeyId("20"), BuildTestCertificateOfSize(TestKeyAlg::Rsa, f.m_vRsa3, kTarnId, 4097));
         },
         0, TARN_ERROR_TOO_LONG},
        {"Base64 of bytes that are no certificate",
         [](BadInputDll &f) { return ImportSignDer(f, KeyId("20"), {0x30, 0x03, 0x02, 0x01, 0x01}); }, 0,
         TARN_ERROR_SETUP},
        {"text that is no Base64",
         [](BadInputDll &f) {
             const std::string strText(200, '*');
             return ImportSignText(f, KeyId("20").c_str(), kPort, strText.data(), 200);
         },
         0, TARN_ERROR_SETUP},
        {"certificate whose outer length claims 16 bytes more than there are",
         [](BadInputDll &f) {
             // Relies on an outer header of the form 30 82 LL LL, so bytes 2 and 3 are the length,
             // high byte first. Both are written back because the addition can carry: 0x01F8 + 16
             // = 0x0208.
             std::vector<u8> vDer = f.m_vCert3;
             const u32 u4Len = (static_cast<u32>(vDer[2]) << 8 | vDer[3]) + 16;
             vDer[2] = static_cast<u8>(u4Len >> 8);
             vDer[3] = static_cast<u8>(u4Len);
             return ImportSignDer(f, KeyId("20"), vDer);
         },
         0, TARN_ERROR_SETUP},
        {"certificate whose outer length claims 16 bytes fewer than there are",
         [](BadInputDll &f) {
             // The opposite case: the certificate now ends inside its own data and 16 bytes are
             // left over behind it. The subtraction can borrow from the high byte, as in 0x0208 -
             // 16 = 0x01F8.
             std::vector<u8> vDer = f.m_vCert3;
             const u32 u4Len = (static_cast<u32>(vDer[2]) << 8 | vDer[3]) - 16;
             vDer[2] = static_cast<u8>(u4Len >> 8);
             vDer[3] = static_cast<u8>(u4Len);
             return ImportSignDer(f, KeyId("20"), vDer);
         },
         0, TARN_ERROR_SETUP},
        {"certificate of a key that is not on the token",
         [](BadInputDll &f) {
             // One flipped bit leaves every DER length intact, so the certificate still parses and
             // fails only because no container holds its key. The position is counted from the
             // end, where the public exponent stands, and reaches back beyond it.
             std::vector<u8> vKey = f.m_vRsa3;
             vKey[vKey.size() - 10] ^= 0x01; // inside the modulus
             return ImportSignDer(f, KeyId("20"), BadInputDll::CertFor(false, vKey));
         },
         0, TARN_ERROR_CERT_CONTAINER},
        {"certificate of container 3 at index 0",
         [](BadInputDll &f) { return ImportSignDer(f, KeyId("00"), f.m_vCert3); }, 0, TARN_ERROR_CERT_CONTAINER},
        {"SM2 identifier for an RSA container's certificate",
         [](BadInputDll &f) { return ImportSignDer(f, KeyId("24"), f.m_vCert3); }, 0, TARN_ERROR_KEYTYPE},
        {"RSA-2048 identifier for an RSA-1024 container's certificate",
         [](BadInputDll &f) { return ImportSignDer(f, KeyId("22"), f.m_vCert3); }, 0, TARN_ERROR_KEYLEN},
        {"certificate text without terminator before an inaccessible page",
         [](BadInputDll &f) {
             // The text ends right at the inaccessible page, so one read past the stated length
             // faults. The expected code is the ordinary one for a container that already has a
             // certificate.
             GuardedText text(f.m_strText1, GuardedText::kNoTerminator);
             return ImportSignText(f, KeyId("00").c_str(), kPort, text.Get(), static_cast<int>(f.m_strText1.size()));
         },
         0, TARN_ERROR_EXISTFLAG},
    });
    return v;
}

// For both lengths -2 means the real size, so a row changes only the argument it is about. The
// certificate is the fixture's m_strText1, whatever container the identifier names.
int ImportEnc(BadInputDll &f, const char *pszKeyId, int iPort, const std::vector<u8> &vMaterial, int iLen = -2,
              bool bCert = true, bool bMaterial = true, int iCertLen = -2)
{
    return f.m_dll.pfnImportEncryptCertAndPrivateKey(
        pszKeyId, iPort, bCert ? f.m_strText1.data() : nullptr,
        iCertLen == -2 ? static_cast<int>(f.m_strText1.size()) : iCertLen, bMaterial ? vMaterial.data() : nullptr,
        iLen == -2 ? static_cast<int>(vMaterial.size()) : iLen);
}
// Joins raw pieces without adding a tag or a length, so rows can put together DER whose header
// does not fit its content.
std::vector<u8> Concat(std::initializer_list<std::vector<u8>> parts)
{
    std::vector<u8> v;
    for (const std::vector<u8> &p : parts) {
        v.insert(v.end(), p.begin(), p.end());
    }
    return v;
}
// SEQUENCE of the envelope's elements with the given content sizes of the
// fourth and fifth.
std::vector<u8> Envelope(size_t uFourth, size_t uFifth, bool bFifth = true)
{
    // With contents of 128 and 600 bytes the elements take 3, 5, 5, 131 and 604 bytes, together
    // 748 or 0x02EC, so the envelope starts 30 82 02 EC. The rows that alter or cut an envelope
    // count on this layout.
    std::vector<u8> vInner = Concat({DerElement(0x02, {0x01}), DerElement(0x30, {0x06, 0x01, 0x00}),
                                     DerElement(0x30, {0x06, 0x01, 0x00}),
                                     DerElement(0x04, std::vector<u8>(uFourth, 0x44))});
    // Without the fifth element the outer length is still computed from what is there, so the
    // missing element is the only fault.
    if (bFifth) {
        vInner = Concat({vInner, DerElement(0x04, std::vector<u8>(uFifth, 0x55))});
    }
    return DerElement(0x30, vInner);
}

std::vector<BadInputRow> ImportEncRows()
{
    // Long enough to get past the length checks, but no key. Rows that send it must therefore fail
    // on something else, or be content with any token code.
    const std::vector<u8> vRsaMaterial(600, 0x30);
    std::vector<BadInputRow> v = IdentifierAndPortRows(
        [vRsaMaterial](BadInputDll &f, const char *pszKeyId, int iPort) {
            return ImportEnc(f, pszKeyId, iPort, vRsaMaterial);
        },
        KeyId("2C"));
    const std::string strRsa = KeyId("2C");
    const std::string strSm2 = KeyId("1E");
    const std::string strRsa2048 = KeyId("3D");
    // With 600 bytes of content the fifth element's header is 04 82 02 58. Going back 600 + 2 from
    // the end reaches the high length octet, so 02 58 becomes 83 58, while the outer length stays
    // correct.
    std::vector<u8> vInnerPastEnd = Envelope(128, 600);
    vInnerPastEnd[vInnerPastEnd.size() - 600 - 2] = 0x83; // the fifth element claims 0x8358 bytes
    // Replacing the high octet turns the length 0x02EC into 0x10EC: the SEQUENCE claims 4332 bytes
    // where 748 follow. The elements inside stay consistent.
    std::vector<u8> vOuterPastEnd = Envelope(128, 600);
    vOuterPastEnd[2] = 0x10; // outer SEQUENCE 0x30 0x82 LL LL: claims 4 KB more
    // The limits are tried from both sides where that is possible: 2047 bytes of RSA-1024 material
    // get as far as the token, 2048 do not. The codes separate material that is too large,
    // TARN_ERROR_TOO_LONG, from material whose structure does not hold, TARN_ERROR_KEY_MATERIAL.
    // With index slash the certificate is what gets refused, not the container.
    Append(&v, {
        {"null certificate text",
         [strRsa, vRsaMaterial](BadInputDll &f) { return ImportEnc(f, strRsa.c_str(), kPort, vRsaMaterial, -2, false); },
         0, TARN_ERROR_PARAM},
        {"null key material",
         [strRsa, vRsaMaterial](BadInputDll &f) {
             return ImportEnc(f, strRsa.c_str(), kPort, vRsaMaterial, -2, true, false);
         },
         0, TARN_ERROR_PARAM},
        {"certificate text length 0",
         [strRsa, vRsaMaterial](BadInputDll &f) {
             return ImportEnc(f, strRsa.c_str(), kPort, vRsaMaterial, -2, true, true, 0);
         },
         0, TARN_ERROR_PARAM},
        {"key material length 0",
         [strRsa, vRsaMaterial](BadInputDll &f) { return ImportEnc(f, strRsa.c_str(), kPort, vRsaMaterial, 0); }, 0,
         TARN_ERROR_PARAM},
        {"negative key material length",
         [strRsa, vRsaMaterial](BadInputDll &f) { return ImportEnc(f, strRsa.c_str(), kPort, vRsaMaterial, -1); }, 0,
         TARN_ERROR_PARAM},
        {"RSA-1024 key material of 2048 bytes, one past its area",
         [strRsa](BadInputDll &f) { return ImportEnc(f, strRsa.c_str(), kPort, std::vector<u8>(2048, 0x30)); }, 0,
         TARN_ERROR_TOO_LONG},
        {"RSA-1024 key material of 2047 bytes that is no key",
         [strRsa](BadInputDll &f) { return ImportEnc(f, strRsa.c_str(), kPort, std::vector<u8>(2047, 0x30)); }, 0,
         kAnyTokenCode},
        {"SM2 material whose length points past its end",
         [strSm2](BadInputDll &f) {
             // The header 04 81 C8 announces 200 bytes, but only 100 follow. A reader that trusts
             // the length would run 100 bytes past the buffer.
             return ImportEnc(f, strSm2.c_str(), kPort, Concat({{0x04, 0x81, 0xC8}, std::vector<u8>(100, 0x11)}));
         },
         0, TARN_ERROR_KEY_MATERIAL},
        {"SM2 ciphertext of 95 bytes",
         [strSm2](BadInputDll &f) { return ImportEnc(f, strSm2.c_str(), kPort, DerElement(0x04, std::vector<u8>(95, 1))); },
         0, TARN_ERROR_KEY_MATERIAL},
        {"SM2 material in the indefinite length form",
         [strSm2](BadInputDll &f) {
             // The length octet 80 leaves the length open until two zero bytes close the element.
             // BER allows this but DER does not, so the material must be refused and 80 must not
             // be taken for a length of 0 or 128.
             return ImportEnc(f, strSm2.c_str(), kPort, Concat({{0x24, 0x80}, std::vector<u8>(100, 0x11), {0, 0}}));
         },
         0, TARN_ERROR_KEY_MATERIAL},
        {"SM2 material whose length octets are cut off",
         [strSm2](BadInputDll &f) { return ImportEnc(f, strSm2.c_str(), kPort, {0x04, 0x82, 0x01}); }, 0,
         TARN_ERROR_KEY_MATERIAL},
        {"SM2 material of one tag byte", [strSm2](BadInputDll &f) { return ImportEnc(f, strSm2.c_str(), kPort, {0x04}); },
         0, TARN_ERROR_KEY_MATERIAL},
        {"SM2 ciphertext of 2049 bytes",
         [strSm2](BadInputDll &f) {
             // Here the header tells the truth and the content is one byte larger than 2048, so
             // the size is refused and not the structure.
             return ImportEnc(f, strSm2.c_str(), kPort, DerElement(0x04, std::vector<u8>(2049, 1)));
         },
         0, TARN_ERROR_TOO_LONG},
        {"RSA-2048 envelope of four elements",
         [strRsa2048](BadInputDll &f) { return ImportEnc(f, strRsa2048.c_str(), kPort, Envelope(128, 0, false)); }, 0,
         TARN_ERROR_KEY_MATERIAL},
        {"RSA-2048 envelope whose fourth content is 257 bytes",
         [strRsa2048](BadInputDll &f) { return ImportEnc(f, strRsa2048.c_str(), kPort, Envelope(257, 600)); }, 0,
         TARN_ERROR_TOO_LONG},
        {"RSA-2048 envelope whose fifth content is 2049 bytes",
         [strRsa2048](BadInputDll &f) { return ImportEnc(f, strRsa2048.c_str(), kPort, Envelope(128, 2049)); }, 0,
         TARN_ERROR_TOO_LONG},
        {"RSA-2048 envelope whose fifth element runs past the material",
         [strRsa2048, vInnerPastEnd](BadInputDll &f) { return ImportEnc(f, strRsa2048.c_str(), kPort, vInnerPastEnd); },
         0, TARN_ERROR_KEY_MATERIAL},
        {"RSA-2048 envelope whose outer length runs past the material",
         [strRsa2048, vOuterPastEnd](BadInputDll &f) { return ImportEnc(f, strRsa2048.c_str(), kPort, vOuterPastEnd); },
         0, TARN_ERROR_KEY_MATERIAL},
        {"RSA-2048 envelope cut after the fourth element's tag",
         [strRsa2048](BadInputDll &f) {
             std::vector<u8> vEnv = Envelope(128, 600);
             // Keeps the outer header (4 bytes), the INTEGER (3), the two inner SEQUENCEs (5 each)
             // and one tag byte, 18 in all. The fourth element then has no length octet to read.
             vEnv.resize(4 + 3 + 5 + 5 + 1);
             return ImportEnc(f, strRsa2048.c_str(), kPort, vEnv);
         },
         0, TARN_ERROR_KEY_MATERIAL},
        {"SM2 identifier on an RSA container",
         [vRsaMaterial](BadInputDll &f) { return ImportEnc(f, KeyId("2E").c_str(), kPort, vRsaMaterial); }, 0,
         TARN_ERROR_KEYTYPE},
        {"RSA-2048 identifier on an RSA-1024 container",
         [vRsaMaterial](BadInputDll &f) { return ImportEnc(f, KeyId("2D").c_str(), kPort, vRsaMaterial); }, 0,
         TARN_ERROR_KEYLEN},
        {"certificate text of 5465 characters",
         [strRsa, vRsaMaterial](BadInputDll &f) {
             // Calls the export directly because ImportEnc sends only the fixture's certificate
             // text. The 600 is the size of vRsaMaterial and has to change with it.
             const std::string strText(5465, 'A');
             return f.m_dll.pfnImportEncryptCertAndPrivateKey(strRsa.c_str(), kPort, strText.data(), 5465,
                                                              vRsaMaterial.data(), 600);
         },
         0, TARN_ERROR_TOO_LONG},
        {"index slash with a certificate of no exchange key",
         [vRsaMaterial](BadInputDll &f) { return ImportEnc(f, KeyId("/C").c_str(), kPort, vRsaMaterial); }, 0,
         TARN_ERROR_CERT_CONTAINER},
    });
    return v;
}

// Like the other callers, gives the export good local outputs except where a row asks for null;
// the returned number is thrown away, since the rows judge only result and code.
int Serial(BadInputDll &f, const char *pszKeyId, int iPort, bool bOut = true, bool bLen = true)
{
    std::array<u8, 64> au1Serial{};
    int iLen = 0;
    return f.m_dll.pfnGetSignCertSerialNumber(pszKeyId, iPort, bOut ? au1Serial.data() : nullptr,
                                              bLen ? &iLen : nullptr);
}

std::vector<BadInputRow> SerialRows()
{
    std::vector<BadInputRow> v = IdentifierAndPortRows(
        [](BadInputDll &f, const char *pszKeyId, int iPort) { return Serial(f, pszKeyId, iPort); }, KeyId("00"));
    // The wrong key types are tried on container 1, which has a certificate, so TARN_ERROR_KEYTYPE
    // and TARN_ERROR_KEYLEN cannot be hidden by a missing one. Container 3 supplies the case
    // without a certificate.
    Append(&v, {
        {"null serial number buffer", [](BadInputDll &f) { return Serial(f, KeyId("00").c_str(), kPort, false); }, 0,
         TARN_ERROR_PARAM},
        {"null serial number length",
         [](BadInputDll &f) { return Serial(f, KeyId("00").c_str(), kPort, true, false); }, 0, TARN_ERROR_PARAM},
        {"container index slash", [](BadInputDll &f) { return Serial(f, KeyId("/0").c_str(), kPort); }, 0,
         TARN_ERROR_NO_CONTAINER},
        {"container without certificate", [](BadInputDll &f) { return Serial(f, KeyId("20").c_str(), kPort); }, 0,
         TARN_ERROR_EXISTFLAG},
        {"SM2 identifier on an RSA container", [](BadInputDll &f) { return Serial(f, KeyId("04").c_str(), kPort); }, 0,
         TARN_ERROR_KEYTYPE},
        {"RSA-2048 identifier on an RSA-1024 container",
         [](BadInputDll &f) { return Serial(f, KeyId("02").c_str(), kPort); }, 0, TARN_ERROR_KEYLEN},
    });
    return v;
}

// bEnc drops the encryption buffer and its length together. The buffers have the full
// CERT_CAPACITY, because the shared good call can really deliver a certificate.
int GetCert(BadInputDll &f, const char *pszKeyId, int iPort, bool bSign = true, bool bSignLen = true,
            bool bEnc = true)
{
    std::vector<u8> vSign(CERT_CAPACITY), vEnc(CERT_CAPACITY);
    int iSignLen = 0, iEncLen = 0;
    return f.m_dll.pfnGetCert(pszKeyId, iPort, bSign ? vSign.data() : nullptr, bSignLen ? &iSignLen : nullptr,
                              bEnc ? vEnc.data() : nullptr, bEnc ? &iEncLen : nullptr);
}

std::vector<BadInputRow> GetCertRows()
{
    std::vector<BadInputRow> v = IdentifierAndPortRows(
        [](BadInputDll &f, const char *pszKeyId, int iPort) { return GetCert(f, pszKeyId, iPort); }, KeyId("00"));
    // Type 'C' asks for the encryption certificate as well, so its outputs may not be null; with
    // all outputs given, the same identifier fails because container 1 has no encryption key pair.
    Append(&v, {
        {"null signing certificate buffer", [](BadInputDll &f) { return GetCert(f, KeyId("00").c_str(), kPort, false); },
         0, TARN_ERROR_PARAM},
        {"null signing certificate length",
         [](BadInputDll &f) { return GetCert(f, KeyId("00").c_str(), kPort, true, false); }, 0, TARN_ERROR_PARAM},
        {"double key type with null encryption certificate outputs",
         [](BadInputDll &f) { return GetCert(f, KeyId("0C").c_str(), kPort, true, true, false); }, 0,
         TARN_ERROR_PARAM},
        // The token gives an absent key pair a type of no algorithm, and the type is checked first.
        {"double key type without encryption key pair",
         [](BadInputDll &f) { return GetCert(f, KeyId("0C").c_str(), kPort); }, 0, TARN_ERROR_KEYTYPE},
        {"container without certificate", [](BadInputDll &f) { return GetCert(f, KeyId("20").c_str(), kPort); }, 0,
         TARN_ERROR_EXISTFLAG},
        {"SM2 identifier on an RSA container", [](BadInputDll &f) { return GetCert(f, KeyId("04").c_str(), kPort); },
         0, TARN_ERROR_KEYTYPE},
        {"no container 10", [](BadInputDll &f) { return GetCert(f, KeyId("90").c_str(), kPort); }, 0,
         TARN_ERROR_NO_CONTAINER},
        {"identifier of the right length without terminator reads no further",
         [](BadInputDll &f) {
             // All characters of a good identifier are present, so this call has to succeed, with
             // return value 1 and code 0. It shows that the export goes by the fixed length and
             // needs no terminator.
             GuardedText text(KeyId("00"), GuardedText::kNoTerminator);
             return GetCert(f, text.Get(), kPort);
         },
         1, 0},
    });
    return v;
}

// Every output is good unless a row turns it into null, and each row does so for a single one, so
// a missing check can be traced to its argument.
int Wait(BadInputDll &f, bool bKeyId, bool bPort, bool bManufacturer, bool bProduct)
{
    char szKeyId[64] = {};
    long lPort = -1;
    char szManufacturer[64] = {}, szProduct[32] = {};
    return f.m_dll.pfnWaitKeyEvent(bKeyId ? szKeyId : nullptr, bPort ? &lPort : nullptr,
                                   bManufacturer ? szManufacturer : nullptr, bProduct ? szProduct : nullptr);
}

std::vector<BadInputRow> WaitKeyEventRows()
{
    return {
        {"null key identifier buffer", [](BadInputDll &f) { return Wait(f, false, true, true, true); }, 0,
         TARN_ERROR_PARAM},
        {"null port", [](BadInputDll &f) { return Wait(f, true, false, true, true); }, 0, TARN_ERROR_PARAM},
        {"null manufacturer buffer", [](BadInputDll &f) { return Wait(f, true, true, false, true); }, 0,
         TARN_ERROR_PARAM},
        {"null product buffer", [](BadInputDll &f) { return Wait(f, true, true, true, false); }, 0, TARN_ERROR_PARAM},
    };
}

int Info(BadInputDll &f, bool bManufacturer, bool bProduct, bool bVersion)
{
    char szManufacturer[64] = {}, szProduct[32] = {}, szVersion[128] = {};
    return f.m_dll.pfnGetDllInfo(bManufacturer ? szManufacturer : nullptr, bProduct ? szProduct : nullptr,
                                 bVersion ? szVersion : nullptr);
}

// Null buffers are no error for this export: each combination must return 1. Its ExportCase has no
// message name, so the code 0 in these rows is not compared with anything.
std::vector<BadInputRow> GetDllInfoRows()
{
    return {
        {"null manufacturer buffer", [](BadInputDll &f) { return Info(f, false, true, true); }, 1, 0},
        {"null product buffer", [](BadInputDll &f) { return Info(f, true, false, true); }, 1, 0},
        {"null version buffer", [](BadInputDll &f) { return Info(f, true, true, false); }, 1, 0},
        {"every buffer null", [](BadInputDll &f) { return Info(f, false, false, false); }, 1, 0},
    };
}

std::vector<BadInputRow> FinishRows()
{
    std::vector<BadInputRow> v;
    // Reuses the shared rows but replaces their result with 1. The code is set to 0 only to fill
    // the field, as the case has bCode false. The loop keeps the returned list alive while its
    // rows are copied.
    for (const BadInputRow &row : IdentifierAndPortRows(
             [](BadInputDll &f, const char *pszKeyId, int iPort) { return f.m_dll.pfnFinish(pszKeyId, iPort); },
             KeyId("00"))) {
        v.push_back({row.pszWhy, row.call, 1, 0}); // Finish touches nothing and always succeeds
    }
    return v;
}

// VerifyKey reports a verification it cannot carry out as 0xFFFFFFFF.
constexpr int kVerifyImpossible = -1;

int Verify(BadInputDll &f, const char *pszKeyId, int iPort)
{
    // The conversion makes 0xFFFFFFFF equal to kVerifyImpossible, so the result fits the int that
    // all rows share.
    return static_cast<int>(f.m_dll.pfnVerifyKey(pszKeyId, iPort));
}

std::vector<BadInputRow> VerifyKeyRows()
{
    std::vector<BadInputRow> v;
    // Keeps the shared codes and replaces only the failure value: this export reports a refused
    // call with all bits set, not with 0.
    for (const BadInputRow &row : IdentifierAndPortRows(Verify, KeyId("00"))) {
        v.push_back({row.pszWhy, row.call, kVerifyImpossible, row.u4Code});
    }
    Append(&v, {
        {"SM2 identifier on an RSA container", [](BadInputDll &f) { return Verify(f, KeyId("04").c_str(), kPort); },
         kVerifyImpossible, TARN_ERROR_KEYTYPE},
        {"RSA-2048 identifier on an RSA-1024 container",
         [](BadInputDll &f) { return Verify(f, KeyId("02").c_str(), kPort); }, kVerifyImpossible, TARN_ERROR_KEYLEN},
        {"container without certificate", [](BadInputDll &f) { return Verify(f, KeyId("20").c_str(), kPort); },
         kVerifyImpossible, TARN_ERROR_EXISTFLAG},
        {"no container 10", [](BadInputDll &f) { return Verify(f, KeyId("90").c_str(), kPort); }, kVerifyImpossible,
         TARN_ERROR_NO_CONTAINER},
    });
    return v;
}

TEST_P(BadInputDll, EachRowFailsWithItsCodeAndLeavesTheKeyAsItWas)
{
    const ExportCase &c = GetParam();
    // All rows of an export run against the same key, one after the other. That works only because
    // each must leave the key unchanged; the checks are EXPECTs, so a failing row does not keep
    // the later ones from running.
    for (const BadInputRow &row : c.pfnRows()) {
        SCOPED_TRACE(row.pszWhy);
        // Taken anew for each row, so a change is reported under the row that caused it and not
        // again under those that follow.
        const KeyContent before = Content();
        // Set before the call, so that a leave message of an earlier row for the same export
        // cannot be taken for this one's.
        const size_t uMark = LogMark();
        EXPECT_EQ(row.iExpected, row.call(*this));
        if (c.bCode) {
            // A start value that no row expects. If no leave message is found, the comparison
            // below fails as well and cannot pass on a leftover 0.
            u32 u4Code = 0xDEADBEEF;
            EXPECT_TRUE(Log().LeaveCode(uMark, c.pszExport, &u4Code));
            if (row.u4Code == kAnyTokenCode) {
                // Drops the low byte, so 0x5A000012, for example, passes and a code of another
                // family does not. kAnyTokenCode itself would not pass, so it cannot be mistaken
                // for a real code.
                EXPECT_EQ(0x5A000000u, u4Code & 0xFFFFFF00u) << DriverLogCollector::Hex(u4Code);
            } else {
                // Compared as hexadecimal text so that a failure prints the codes in the form in
                // which they are defined.
                EXPECT_EQ(DriverLogCollector::Hex(row.u4Code), DriverLogCollector::Hex(u4Code));
            }
        } else if (c.pszExport != nullptr) {
            // Without a code there is still the message to wait for, which shows that the call was
            // logged to its end.
            EXPECT_TRUE(Log().WaitFor(uMark, std::string("Vorel ") + c.pszExport + " leave"));
        }
        // Checked after every row, successful ones included, because an early return is where a
        // lock or a hash object is most easily left behind.
        EXPECT_EQ(0u, LockDepth()) << "the slot's lock";
        EXPECT_EQ(0u, LiveHashes()) << "live hash objects";
        EXPECT_EQ(before, Content());
    }
}

// Each export becomes a test of its own with a fresh fixture. The two flags are bCode and
// bRsa2048; only the import of encryption keys sets the second, for its rows on container 4. A new
// export needs its row function and an entry here.
INSTANTIATE_TEST_SUITE_P(
    Exports, BadInputDll,
    ::testing::Values(ExportCase{"ClearKey", true, false, ClearKeyRows, "ClearKey"},
                      ExportCase{"GenerateKeyPairs", true, false, GenerateKeyPairsRows, "GenerateKeyPairs"},
                      ExportCase{"DoWithRSAPrivateKey", true, false, RsaRows, "DoWithRSAPrivateKey"},
                      ExportCase{"DoWithSM2PrivateKey4Sign", true, false, Sm2Rows, "DoWithSM2PrivateKey4Sign"},
                      ExportCase{"ImportSignCert", true, false, ImportSignCertRows, "ImportSignCert"},
                      ExportCase{"ImportEncryptCertAndPrivateKey", true, true, ImportEncRows,
                                 "ImportEncryptCertAndPrivateKey"},
                      ExportCase{"GetSignCertSerialNumber", true, false, SerialRows, "GetSignCertSerialNumber"},
                      ExportCase{"GetCert", true, false, GetCertRows, "GetCert"},
                      ExportCase{"WaitKeyEvent", true, false, WaitKeyEventRows, "WaitKeyEvent"},
                      ExportCase{"VerifyKey", true, false, VerifyKeyRows, "VerifyKey"},
                      ExportCase{nullptr, false, false, GetDllInfoRows, "GetDllInfo"},
                      ExportCase{"Finish", false, false, FinishRows, "Finish"}),
    CaseNameFromWhy());

} // namespace
