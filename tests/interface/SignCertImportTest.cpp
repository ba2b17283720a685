// ImportSignCert through the core library over a scripted slot table: the
// order of the slot calls, the messages, every refusal and its code.
#include <windows.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureLogger.h"
#include "CaseNames.h"
#include "FakeSlotTable.h"
#include "GuardedText.h"
#include "TestCertificate.h"
#include "interface/KeyIdentifier.h"
#include "interface/SlotGuards.h"
#include "interface/TarnVorel.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Der.h"

namespace {

// Feeds ImportSignCert certificates built for keys held by the fake slot table and judges each
// call by the slot calls recorded, the log records and the number of certificate contexts freed. A
// test adds a container, builds a fitting or deliberately wrong certificate, turns it into Base64
// text and hands it to the fixture's Import, which takes the result code from the log. Identifiers
// are this 16-character id plus a tail of container index and key type, so "02" means index 0 and
// RSA 2048. The free counter is global, so the fixture zeroes it before each test.
constexpr char kTarnId[] = "AAAABBBBCCCCDDDD";

int g_iCertFrees = 0;
// Still calls the real CertFreeCertificateContext, so counting does not leak the context.
BOOL WINAPI CountingCertFree(PCCERT_CONTEXT pContext)
{
    ++g_iCertFrees;
    return CertFreeCertificateContext(pContext);
}

// A record whose whole text is strText (a leave message that merely contains
// "u4Result = ..." does not count).
bool HasRecord(CaptureLogger &logger, const std::string &strText)
{
    for (const std::string &str : logger.Texts()) {
        if (str == strText) {
            return true;
        }
    }
    return false;
}

std::string KeyId(const char *pszTail)
{
    return std::string(kTarnId) + pszTail;
}

// Two upper-case digits per byte without separators, the form in which the log shows the decoded
// certificate. The buffer holds the two digits and the terminator.
std::string Hex(const std::vector<u8> &v)
{
    std::string s;
    char sz[3];
    for (u8 u1 : v) {
        std::snprintf(sz, sizeof(sz), "%02X", u1);
        s += sz;
    }
    return s;
}

// Zero-padded to eight digits as the log prints numbers: 1024 becomes "00000400".
std::string Hex8(u32 u4)
{
    char sz[9];
    std::snprintf(sz, sizeof(sz), "%08X", u4);
    return sz;
}

// Base64 in 64-character lines joined by CR LF, as the enrolment client sends it.
std::string CrLfText(const std::vector<u8> &vCert)
{
    return Base64Text(vCert, 64, "\r\n");
}

class SignCertImportFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The saved pointer must be taken before the hook is replaced. TearDown puts it back, so
        // later tests in the program do not go through this counter.
        m_pfnSaved = g_pfnCertFreeContext;
        g_pfnCertFreeContext = CountingCertFree;
        g_iCertFrees = 0;
    }
    void TearDown() override { g_pfnCertFreeContext = m_pfnSaved; }

    const FakeContainer &Container(u32 u4CntId)
    {
        for (const FakeContainer &cnt : m_fake.State().vContainers) {
            if (cnt.u4Id == u4CntId) {
                return cnt;
            }
        }
        // ADD_FAILURE marks the test as failed but does not leave the function, so a reference
        // still has to be returned. The first container serves for that, which requires the table
        // to hold at least one.
        ADD_FAILURE() << "no container " << u4CntId;
        return m_fake.State().vContainers.front();
    }
    // A certificate for the key of the container and keySpec.
    std::vector<u8> CertFor(u32 u4CntId, u32 u4KeySpec = KEYSPEC_SIGNATURE, u32 u4Serial = 0x1234)
    {
        // The certificate carries the container's own public key, which is how the import can find
        // the container again. Asking for the exchange key gives a certificate that does not fit
        // the signature slot.
        const BlkPubKey &blk = u4KeySpec == KEYSPEC_SIGNATURE ? Container(u4CntId).blkSign : Container(u4CntId).blkExch;
        return BuildTestCertificate(AlgOf(blk), CertPubKeyBits(blk), kTarnId, u4Serial);
    }
    std::vector<u8> CertOfSize(u32 u4CntId, u32 u4Size)
    {
        const BlkPubKey &blk = Container(u4CntId).blkSign;
        return BuildTestCertificateOfSize(AlgOf(blk), CertPubKeyBits(blk), kTarnId, u4Size);
    }
    // ImportSignCert itself returns only 1 or 0, so the detailed code is read from its leave
    // message, and the two must agree: 1 exactly when the logged code is 0. The lock count is
    // compared here so that the refusal paths are checked for a missing unlock as well as the
    // successful ones.
    long long Import(const std::string &strKeyId, const char *pszCert, int iCertLen)
    {
        // USB port 0 shows up in the recorded calls as slot 1.
        const int iReturned = ImportSignCert(strKeyId.c_str(), 0, pszCert, iCertLen);
        const long long llResult = m_logger->LastLeaveResult("ImportSignCert");
        EXPECT_EQ(llResult == 0 ? 1 : 0, iReturned);
        EXPECT_EQ(m_fake.State().u4Locks, m_fake.State().u4Unlocks) << "every lock released";
        return llResult;
    }
    long long Import(const std::string &strKeyId, const std::string &strText)
    {
        // Passes data() with an explicit length, so the import has to go by the length and not by
        // a terminator.
        return Import(strKeyId, strText.data(), static_cast<int>(strText.size()));
    }

    // Declared before the fake, so it is constructed first and destroyed last.
    ScopedCaptureLogger m_logger;
    FakeSlotTable m_fake;
    PFN_CertFreeContext m_pfnSaved = nullptr;
};

TEST_F(SignCertImportFake, CertificateInCrLfLinesIsWrittenForTheSignatureKeyOfTheIndexedContainer)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_RSA, 1024);
    const std::vector<u8> vCert = CertFor(u4Cnt);
    const std::string strText = CrLfText(vCert);
    ASSERT_NE(std::string::npos, strText.find("\r\n"));

    ASSERT_EQ(0, Import(KeyId("00"), strText));
    const std::string strCnt = std::to_string(u4Cnt);
    // The containers are walked twice: first, exporting public keys, to find the one whose key is
    // in the certificate, then to resolve the index from the identifier. Only when both are done
    // is the certificate written, and the whole sequence sits between lock and unlock. Comparing
    // the full list makes an extra, missing or reordered call fail.
    const std::vector<std::string> vExpected = {
        "SlotGetTarnId 1", "SlotLock 1", "SlotEnumContainers 1 32", "SlotGetContainerInfo " + strCnt,
        "SlotExportPublicKey " + strCnt + " 2", "SlotEnumContainers 1 32", "SlotGetContainerInfo " + strCnt,
        "SlotWriteCert " + strCnt + " 2 " + std::to_string(vCert.size()), "SlotUnlock 1"};
    EXPECT_EQ(vExpected, m_fake.State().vCalls);
    EXPECT_EQ(vCert, m_fake.Cert(u4Cnt, KEYSPEC_SIGNATURE));
    EXPECT_EQ(1, g_iCertFrees);

    const std::string strFlat = Base64Text(vCert, 0, "");
    // iCertLen is logged twice with different values: first the length as passed in, then the
    // length once the line separators are gone. The certificate's hex digits form a record of
    // their own after the length record.
    const std::vector<std::string> vMessages = {
        "Vorel ImportSignCert enter pszKeyId = AAAABBBBCCCCDDDD00 iUsbPort = 00000000",
        "Vorel pszCert = " + strText,
        "Vorel iCertLen = " + Hex8(static_cast<u32>(strText.size())),
        "Vorel pszCertNo0D0A = " + strFlat,
        "Vorel iCertLen = " + Hex8(static_cast<u32>(strFlat.size())),
        "Vorel u4CertLen = " + Hex8(static_cast<u32>(vCert.size())) + " pu1Cert = ",
        Hex(vCert),
        "TarnCntIndex2SlotCntId IN",
        "Vorel ImportSignCert leave u4Result = 00000000"};
    std::vector<std::string> vTexts;
    for (const CapturedRecord &rec : m_logger->Records()) {
        // Records from other sources are left out, so only the driver's own messages and their
        // order are compared.
        if (rec.strSource == ".\\TarnVorel") {
            vTexts.push_back(rec.strText);
        }
    }
    EXPECT_EQ(vMessages, vTexts);
}

TEST_F(SignCertImportFake, SeparatorsOfSixtyFourCharacterLinesAllImport)
{
    const struct { const char *pszSeparator; const char *pszWhy; } rows[] = {
        {"\r\n", "CR LF"}, {"\n", "LF"}, {"\r\n,", "CR LF and a comma before the line"}, {",", "comma alone"}};
    for (const auto &row : rows) {
        // Each row gets its own table, because a container that already holds a signature
        // certificate refuses another.
        FakeSlotTable fake;
        const u32 u4Cnt = fake.AddContainer(1, ALG_SM2, 256);
        const std::vector<u8> vCert = CertFor(u4Cnt);
        EXPECT_EQ(0, Import(KeyId("04"), Base64Text(vCert, 64, row.pszSeparator))) << row.pszWhy;
        EXPECT_EQ(vCert, fake.Cert(u4Cnt, KEYSPEC_SIGNATURE)) << row.pszWhy;
    }
}

TEST_F(SignCertImportFake, IndexAnyTakesTheCertificatesContainerWithoutIndexLookup)
{
    m_fake.AddContainer(1, ALG_RSA, 1024);
    const u32 u4Second = m_fake.AddContainer(2, ALG_RSA, 1024);
    // The index character '/' lies just before '0' and means any index. The certificate's key
    // alone then selects the second container, so one enumeration is enough and the index lookup
    // is not entered.
    ASSERT_EQ(0, Import(KeyId("/0"), CrLfText(CertFor(u4Second))));
    EXPECT_EQ(CertFor(u4Second), m_fake.Cert(u4Second, KEYSPEC_SIGNATURE));
    EXPECT_EQ(1u, m_fake.CountCalls("SlotEnumContainers"));
    EXPECT_FALSE(m_logger->Contains("TarnCntIndex2SlotCntId IN"));
}

TEST_F(SignCertImportFake, SecondImportIntoTheContainerIsRefusedAndKeepsTheFirstCertificate)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_RSA, 2048);
    // The two certificates hold the same key but different serial numbers, so an overwrite would
    // show in the final comparison.
    const std::vector<u8> vFirst = CertFor(u4Cnt, KEYSPEC_SIGNATURE, 0x1111);
    ASSERT_EQ(0, Import(KeyId("02"), CrLfText(vFirst)));
    EXPECT_EQ(TARN_ERROR_EXISTFLAG, Import(KeyId("02"), CrLfText(CertFor(u4Cnt, KEYSPEC_SIGNATURE, 0x2222))));
    // The first import has left the low three presence bits set (7 is binary 111), and that value
    // makes the second one stop before its write. The write count of 1 covers both imports.
    EXPECT_TRUE(m_logger->Contains("blkCntInfo.m_blkAttrSign.m_u4ExistFlag = 00000007"));
    EXPECT_EQ(1u, m_fake.CountCalls("SlotWriteCert"));
    EXPECT_EQ(vFirst, m_fake.Cert(u4Cnt, KEYSPEC_SIGNATURE));
}

// Token contents to prepare before the import. The number of containers added bounds u4CertCnt:
// only TwoRsa1024 allows 1.
enum class Setup { OneRsa1024, TwoRsa1024, RsaWithExchangeKey, ExistFlag0B };

// One import with its expected outcome. u4Expected may be 0 for a near miss that has to succeed,
// and the expected number of writes follows from it.
struct RefusalCase {
    Setup setup;
    const char *pszTail;
    u32 u4CertCnt;      // 0-based container whose key the certificate holds
    u32 u4CertKeySpec;
    u32 u4Expected;
    const char *pszMessage; // "%1" and "%2": ids of the first and second container
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(RefusalCase)

class SignCertImportRefusals : public SignCertImportFake, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SignCertImportRefusals, GiveTheirCodeAndMessageAndWriteNothing)
{
    const RefusalCase &c = GetParam();
    std::vector<u32> vIds;
    switch (c.setup) {
    case Setup::OneRsa1024:
        vIds.push_back(m_fake.AddContainer(1, ALG_RSA, 1024));
        break;
    case Setup::TwoRsa1024:
        vIds.push_back(m_fake.AddContainer(1, ALG_RSA, 1024));
        vIds.push_back(m_fake.AddContainer(2, ALG_RSA, 1024));
        break;
    case Setup::RsaWithExchangeKey:
        vIds.push_back(m_fake.AddContainer(1, ALG_RSA, 1024, ALG_RSA, 1024));
        break;
    case Setup::ExistFlag0B:
        vIds.push_back(m_fake.AddContainer(1, ALG_RSA, 1024));
        // 0x0B is binary 1011. Its low three bits are 011, so no signature certificate counts as
        // present and the import goes ahead, although the value as a whole is greater than 7.
        m_fake.State().vContainers[0].blkInfo.m_blkAttrSign.m_u4ExistFlag = 0x0B;
        break;
    }
    const std::vector<u8> vCert = CertFor(vIds[c.u4CertCnt], c.u4CertKeySpec);
    EXPECT_EQ(c.u4Expected, Import(KeyId(c.pszTail), CrLfText(vCert)));
    std::string strMessage = c.pszMessage;
    // Container ids are known only at run time, so the table's "%1" and "%2" are replaced here by
    // the ids in eight hex digits. A message without a mark stays as it is.
    for (size_t i = 0; i < vIds.size(); ++i) {
        const std::string strMark = "%" + std::to_string(i + 1);
        const size_t uPos = strMessage.find(strMark);
        if (uPos != std::string::npos) {
            strMessage.replace(uPos, strMark.size(), Hex8(vIds[i]));
        }
    }
    EXPECT_TRUE(HasRecord(*m_logger, strMessage)) << strMessage;
    const size_t uWrites = m_fake.CountCalls("SlotWriteCert");
    EXPECT_EQ(c.u4Expected == 0 ? 1u : 0u, uWrites);
    // A recorded lock tells how far the import got. Rows refused while parsing the identifier
    // never lock and have no decoded certificate to free. Past the lock, exactly one free is
    // expected, whether the import succeeds or is refused.
    if (m_fake.CountCalls("SlotLock") != 0) {
        EXPECT_EQ(1, g_iCertFrees) << "the decoded certificate is freed";
    }
}

// The tails select the refusal. "30" asks for index 3 on a token with one container, "04" claims
// SM2 for an RSA key, and "02" claims 2048 bits (0x800) for a 1024-bit key (0x400). Test names are
// made from pszWhy, and googletest needs them to be unique, so a new row needs its own wording.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignCertImportRefusals,
    ::testing::Values(
        RefusalCase{Setup::RsaWithExchangeKey, "00", 0, KEYSPEC_EXCHANGE, TARN_ERROR_CERT_CONTAINER,
                    "u4Result = E06F0008", "certificate of the exchange key"},
        RefusalCase{Setup::TwoRsa1024, "00", 1, KEYSPEC_SIGNATURE, TARN_ERROR_CERT_CONTAINER,
                    "_u4CntId = %1 CntId = %2", "certificate of another container than the indexed one"},
        RefusalCase{Setup::OneRsa1024, "30", 0, KEYSPEC_SIGNATURE, TARN_ERROR_NO_CONTAINER, "u4Result = E06F0006",
                    "no container with the index"},
        RefusalCase{Setup::OneRsa1024, "04", 0, KEYSPEC_SIGNATURE, TARN_ERROR_KEYTYPE,
                    "blkCntInfo.m_blkAttrSign.m_u4KeyType = 00000000, (u4AsymAlgId - 0x01) = 00000001",
                    "identifier of an SM2 key type"},
        RefusalCase{Setup::OneRsa1024, "02", 0, KEYSPEC_SIGNATURE, TARN_ERROR_KEYLEN,
                    "blkCntInfo.m_blkAttrSign.m_u4ModBits = 00000400, u4ModBits = 00000800",
                    "identifier of a 2048 bit key type"},
        RefusalCase{Setup::ExistFlag0B, "00", 0, KEYSPEC_SIGNATURE, 0, "Vorel ImportSignCert leave u4Result = 00000000",
                    "presence bits above the low three do not matter"},
        RefusalCase{Setup::OneRsa1024, "06", 0, KEYSPEC_SIGNATURE, TARN_ERROR_KEYID, "ParseKeyId failed!!!",
                    "key type character outside the table"},
        RefusalCase{Setup::OneRsa1024, "0", 0, KEYSPEC_SIGNATURE, TARN_ERROR_KEYID, "ParseKeyId failed!!!",
                    "identifier without key type character"}),
    CaseNameFromWhy());

TEST_F(SignCertImportFake, AnotherKeysIdentifierFailsBeforeTheLock)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_RSA, 1024);
    // The id differs from the token's only in its last character. Reading the token's id is the
    // sole slot call, so there is no lock to release.
    EXPECT_EQ(TARN_ERROR_TARNID, Import("AAAABBBBCCCCDDDE00", CrLfText(CertFor(u4Cnt))));
    EXPECT_TRUE(m_logger->Contains("CheckTarnIdWithUsbPort failed!!!"));
    EXPECT_EQ(std::vector<std::string>{"SlotGetTarnId 1"}, m_fake.State().vCalls);
}

TEST_F(SignCertImportFake, MissingTextOrLengthIsRefusedBeforeTheDevice)
{
    m_fake.AddContainer(1, ALG_RSA, 1024);
    // "TWFu" is well-formed Base64, so those rows can be refused only for their length. INT_MIN is
    // included because it cannot be negated in an int.
    const struct { const char *pszCert; int iCertLen; const char *pszWhy; } rows[] = {
        {nullptr, 100, "null text"}, {"TWFu", 0, "length 0"}, {"TWFu", -1, "negative length"},
        {"TWFu", INT_MIN, "most negative length"}};
    for (const auto &row : rows) {
        EXPECT_EQ(TARN_ERROR_PARAM, Import(KeyId("00"), row.pszCert, row.iCertLen)) << row.pszWhy;
    }
    // The arguments are checked before even the token's id is read.
    EXPECT_TRUE(m_fake.State().vCalls.empty());
    EXPECT_TRUE(m_logger->Contains("TARN_ERROR_PARAM"));
    // An unparsable identifier is reported first.
    EXPECT_EQ(TARN_ERROR_KEYID, Import(KeyId("0"), nullptr, 0));
}

TEST_F(SignCertImportFake, TextsTheDecoderRefusesGiveMinusOne)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_RSA, 1024);
    const std::vector<u8> vCert = CertFor(u4Cnt);
    // The rows fail at different stages: separators away from the 64-character boundaries, bytes
    // that are no certificate, too few characters for a Base64 group, nothing left after cleaning,
    // and DER whose stated length runs one byte past its data. One container can serve them all
    // because none of them writes.
    const struct { std::string strText; const char *pszWhy; } rows[] = {
        {Base64Text(vCert, 76, "\r\n"), "76 character lines keep separators inside runs"},
        {"VGhpcyBpcyBubyBjZXJ0aWZpY2F0ZQ==", "Base64 of a text"},
        {"MII", "three characters decode to nothing"},
        {"\r\n\r\n", "separators only"},
        {Base64Text(std::vector<u8>(vCert.begin(), vCert.end() - 1), 64, "\r\n"), "certificate cut by a byte"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(TARN_ERROR_SETUP, Import(KeyId("00"), row.strText)) << row.pszWhy;
    }
    // TARN_ERROR_SETUP is -1, which the log prints as an unsigned 32-bit value.
    EXPECT_TRUE(HasRecord(*m_logger, "u4Result = FFFFFFFF"));
    EXPECT_EQ(0u, m_fake.CountCalls("SlotWriteCert"));
    EXPECT_EQ(0u, m_fake.CountCalls("SlotEnumContainers")) << "nothing looked up for an undecodable text";
    EXPECT_TRUE(m_fake.Cert(u4Cnt, KEYSPEC_SIGNATURE).empty());
}

// Describes a text in one of two ways: a real certificate of an exact DER size, or one character
// repeated to reach a length that no certificate has to match.
struct LengthCase {
    u32 u4DerLen;          // a certificate of this size, or 0: u4Repeat times chText
    char chText;
    u32 u4Repeat;
    const char *pszSeparator; // between 64-character lines ("" one line)
    u32 u4Expected;
    bool bCleanedLogged;   // the cleaned text was copied and logged
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(LengthCase)

class SignCertImportLengths : public SignCertImportFake, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(SignCertImportLengths, AtAndPastEachLimit)
{
    const LengthCase &c = GetParam();
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_RSA, 2048);
    std::string strText;
    if (c.u4DerLen != 0) {
        const std::vector<u8> vCert = CertOfSize(u4Cnt, c.u4DerLen);
        // Confirms that the builder hit the requested size, since one byte more or less would put
        // the row on the other side of a limit.
        ASSERT_EQ(c.u4DerLen, vCert.size());
        strText = Base64Text(vCert, 64, c.pszSeparator);
    } else {
        const std::string strFlat(c.u4Repeat, c.chText);
        for (size_t i = 0; i < strFlat.size(); i += 64) {
            // The separator goes before each line but the first, so the text does not end in one.
            // 5465 characters give 85 full lines and a last one of 25.
            strText += (i != 0 ? c.pszSeparator : "") + strFlat.substr(i, 64);
        }
    }
    EXPECT_EQ(c.u4Expected, Import(KeyId("02"), strText));
    // The cleaned text is logged only if it passes the limit on its length. This separates a
    // refusal for too many characters from a later one for too many decoded bytes, as both return
    // TARN_ERROR_TOO_LONG.
    EXPECT_EQ(c.bCleanedLogged, m_logger->Contains("Vorel pszCertNo0D0A = "));
    if (c.u4Expected == TARN_ERROR_TOO_LONG) {
        EXPECT_TRUE(HasRecord(*m_logger, "u4Result = E06F0012"));
        EXPECT_FALSE(m_logger->Contains("Vorel u4CertLen = ")) << "nothing decoded";
        EXPECT_EQ(0u, m_fake.CountCalls("SlotEnumContainers"));
    }
    if (c.u4Expected == 0) {
        EXPECT_EQ(c.u4DerLen, m_fake.Cert(u4Cnt, KEYSPEC_SIGNATURE).size());
    }
}

// Two limits are probed: 5464 characters after cleaning and 4096 decoded bytes. Base64 takes four
// characters per started group of three bytes, so 4096 bytes need 1366 groups, or 5464 characters
// with two pads. 4097 bytes need the same 5464 with one pad, pass the first limit and fail the
// second. 4099 bytes need 5468 and fail the first. Separators do not count: in CR LF lines the
// 4096-byte certificate is 5634 characters long and still imports.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignCertImportLengths,
    ::testing::Values(
        LengthCase{4096, 0, 0, "\r\n", 0, true, "4096 byte certificate in CR LF lines longer than 5464 characters"},
        LengthCase{4096, 0, 0, "\r\n,", 0, true, "4096 byte certificate with CR LF and comma"},
        LengthCase{4095, 0, 0, "\n", 0, true, "4095 byte certificate"},
        LengthCase{4097, 0, 0, "\r\n", TARN_ERROR_TOO_LONG, true,
                   "4097 byte certificate is 5464 characters with one pad"},
        LengthCase{4099, 0, 0, "\r\n", TARN_ERROR_TOO_LONG, false, "4099 byte certificate is 5468 characters"},
        LengthCase{0, 'A', 5464, "\r\n", TARN_ERROR_TOO_LONG, true, "5464 characters without pad decode to 4098"},
        LengthCase{0, 'A', 5460, "\r\n", TARN_ERROR_SETUP, true, "5460 characters decode to 4095 other bytes"},
        LengthCase{0, 'A', 5465, "\r\n", TARN_ERROR_TOO_LONG, false, "5465 characters after cleaning"},
        LengthCase{0, 'A', 100000, "", TARN_ERROR_TOO_LONG, false, "100000 characters"},
        LengthCase{0, '\n', 80000, "", TARN_ERROR_SETUP, true, "80000 separators clean to nothing"}),
    CaseNameFromWhy());

TEST_F(SignCertImportFake, TextWithoutTerminatorIsReadOnlyWithinItsLength)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_SM2, 256);
    const std::vector<u8> vCert = CertFor(u4Cnt);
    const std::string strText = CrLfText(vCert);
    // The text's last character is the last readable byte: one more read faults.
    GuardedText text(strText, GuardedText::kNoTerminator);
    ASSERT_EQ(0, Import(KeyId("04"), text.Get(), static_cast<int>(strText.size())));
    EXPECT_TRUE(m_logger->Contains("Vorel pszCert = " + strText));
    EXPECT_EQ(vCert, m_fake.Cert(u4Cnt, KEYSPEC_SIGNATURE));

    // A length shorter than the text: the log shows that much and no more.
    m_logger->Clear();
    GuardedText shortText("MIIBxyz", GuardedText::kNoTerminator);
    // Length 5 covers "MIIBx" of the seven characters. Finding "MIIBxy" in the log would mean a
    // read past the given length.
    EXPECT_EQ(TARN_ERROR_SETUP, Import(KeyId("04"), shortText.Get(), 5));
    EXPECT_TRUE(m_logger->Contains("Vorel pszCert = MIIBx"));
    EXPECT_FALSE(m_logger->Contains("MIIBxy"));
}

TEST_F(SignCertImportFake, SlotFailuresPassThroughAndReleaseLockAndCertificate)
{
    // u4Skip lets that many calls of the entry succeed before one fails. The import enumerates
    // twice, so skip 0 hits the search for the certificate's key and skip 1 the index lookup.
    // bLogged tells whether the code also gets a record of its own besides the leave message.
    const struct { u32 u4Entry; u32 u4Skip; bool bLogged; const char *pszWhy; } rows[] = {
        {SLOT_ENTRY_ENUMCONTAINERS, 0, true, "enumeration for the certificate"},
        {SLOT_ENTRY_EXPORTPUBLICKEY, 0, true, "public key export"},
        {SLOT_ENTRY_ENUMCONTAINERS, 1, true, "enumeration for the index"},
        {SLOT_ENTRY_WRITECERT, 0, false, "certificate write: only the leave message"},
    };
    for (const auto &row : rows) {
        FakeSlotTable fake;
        const u32 u4Cnt = fake.AddContainer(1, ALG_RSA, 1024);
        fake.Fail(row.u4Entry, 0x5A0000F1, row.u4Skip);
        const std::vector<u8> vCert = CertFor(u4Cnt);
        m_logger->Clear();
        // SetUp runs once for the whole loop, so the counter and the log are reset for each row.
        g_iCertFrees = 0;
        // The slot's code must come back unchanged and not be mapped to a driver code.
        EXPECT_EQ(0x5A0000F1, Import(KeyId("00"), CrLfText(vCert))) << row.pszWhy;
        EXPECT_EQ(row.bLogged, HasRecord(*m_logger, "u4Result = 5A0000F1")) << row.pszWhy;
        EXPECT_EQ(1, g_iCertFrees) << row.pszWhy;
        EXPECT_TRUE(fake.Cert(u4Cnt, KEYSPEC_SIGNATURE).empty()) << row.pszWhy;
    }
}

} // namespace
