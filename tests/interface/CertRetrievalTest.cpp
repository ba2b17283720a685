// GetCert and GetSignCertSerialNumber through the core library over a
// scripted slot table.
#include <windows.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureLogger.h"
#include "CaseNames.h"
#include "ClientLibrary.h"
#include "FakeSlotTable.h"
#include "TestCertificate.h"
#include "interface/CertRetrieval.h"
#include "interface/TarnVorel.h"
#include "tarn/ResultCodes.h"

namespace {

// Scripts a slot table with containers and certificates, calls the two read functions on port 0
// and compares return value, output buffers, captured log and the recorded slot calls. Get and
// Serial are the common path: they prefill the buffers with EE, make the call, fetch the detailed
// code from the log and check that 1 is returned exactly when that code is 0. Both also require as
// many unlocks as locks, so failing calls are held to the same rule. The fake accumulates its
// calls within a test, so exact call lists depend on what ran before or on clearing the list
// first.
constexpr char kTarnId[] = "AAAABBBBCCCCDDDD";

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
    // The first tail character selects the container index, with '/' standing for any index, and
    // the second selects the key type. For example, "0E" gives AAAABBBBCCCCDDDD0E: index 0, type
    // E.
    return std::string(kTarnId) + pszTail;
}

// Certificates the scripted slot hands back; their keys do not matter here.
std::vector<u8> CertWithSerial(const std::vector<u8> &vSerialContent)
{
    // The filler has the length and the leading 04 of an uncompressed SM2 point. The same filler
    // serves RSA containers too, so these certificates never match the container's key.
    return BuildTestCertificateWith(TestKeyAlg::Sm2, std::vector<u8>(65, 0x04), kTarnId, vSerialContent, 72);
}

std::vector<u8> Bytes(u8 u1First, size_t uLen)
{
    std::vector<u8> v(uLen);
    for (size_t i = 0; i < uLen; ++i) {
        // The cast wraps beyond FF. Bytes(0x7F, 16) runs from 7F to 8E.
        v[i] = static_cast<u8>(u1First + i);
    }
    return v;
}

// The starting values are ones a completed call does not produce: -1 is neither 1 nor 0, and a
// length still at -7 shows that the call did not write it. vEncBuffer keeps the whole buffer, so
// that untouched bytes can be checked as well.
struct GetCertResult {
    int iReturned = -1;
    long long llResult = -1;
    std::vector<u8> vSign, vEnc;
    int iSignLen = -7, iEncLen = -7;
    std::vector<u8> vEncBuffer;
};

class CertRetrievalFake : public ::testing::Test {
protected:
    GetCertResult Get(const std::string &strKeyId)
    {
        GetCertResult r;
        std::vector<u8> vSign(CERT_CAPACITY, 0xEE), vEnc(CERT_CAPACITY, 0xEE);
        r.iReturned = GetCert(strKeyId.c_str(), 0, vSign.data(), &r.iSignLen, vEnc.data(), &r.iEncLen);
        r.llResult = m_logger->LastLeaveResult("GetCert");
        // The client sees only 1 or 0; the detailed code has to agree with it on each call.
        EXPECT_EQ(r.llResult == 0 ? 1 : 0, r.iReturned);
        EXPECT_EQ(m_fake.State().u4Locks, m_fake.State().u4Unlocks);
        // A length still at -7, or one beyond the buffer, would form an invalid iterator range, so
        // the copy is skipped and the vector stays empty.
        if (r.iSignLen >= 0 && r.iSignLen <= static_cast<int>(CERT_CAPACITY)) {
            r.vSign.assign(vSign.begin(), vSign.begin() + r.iSignLen);
        }
        if (r.iEncLen >= 0 && r.iEncLen <= static_cast<int>(CERT_CAPACITY)) {
            r.vEnc.assign(vEnc.begin(), vEnc.begin() + r.iEncLen);
        }
        r.vEncBuffer = vEnc;
        return r;
    }
    long long Serial(const std::string &strKeyId, std::vector<u8> *pSerial, int *piLen)
    {
        // Larger than the 21 bytes a serial number may take, and copied out whole, so that callers
        // can see whether anything was written behind the reported length.
        std::array<u8, 64> au1Serial;
        au1Serial.fill(0xEE);
        const int iReturned = GetSignCertSerialNumber(strKeyId.c_str(), 0, au1Serial.data(), piLen);
        const long long llResult = m_logger->LastLeaveResult("GetSignCertSerialNumber");
        EXPECT_EQ(llResult == 0 ? 1 : 0, iReturned);
        EXPECT_EQ(m_fake.State().u4Locks, m_fake.State().u4Unlocks);
        pSerial->assign(au1Serial.begin(), au1Serial.end());
        return llResult;
    }

    // GoogleTest builds a new fixture for each test, parameterised cases included, so scripted
    // containers, faults and captured records do not carry over.
    ScopedCaptureLogger m_logger;
    FakeSlotTable m_fake;
};

TEST_F(CertRetrievalFake, SingleKeyTypeGivesTheSigningCertificateAndNoEncryptionCertificate)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_RSA, 1024);
    const std::vector<u8> vCert = CertWithSerial({0x01, 0x02});
    m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, vCert);
    GetCertResult r = Get(KeyId("00"));
    ASSERT_EQ(0, r.llResult);
    EXPECT_EQ(vCert, r.vSign);
    EXPECT_EQ(0, r.iEncLen);
    EXPECT_TRUE(std::all_of(r.vEncBuffer.begin(), r.vEncBuffer.end(), [](u8 u1) { return u1 == 0xEE; }))
        << "the encryption buffer is not written";
    const std::string strCnt = std::to_string(u4Cnt);
    // The exact order matters: the key's identifier is compared before the lock is taken, and the
    // containers are searched and read inside the lock. Port 0 maps to slot 1. In the read call, 2
    // is the signature key specification and 4096 the buffer size.
    const std::vector<std::string> vExpected = {"SlotGetTarnId 1", "SlotLock 1", "SlotEnumContainers 1 32",
                                                "SlotGetContainerInfo " + strCnt, "SlotReadCert " + strCnt + " 2 4096",
                                                "SlotUnlock 1"};
    EXPECT_EQ(vExpected, m_fake.State().vCalls);
    EXPECT_TRUE(m_logger->Contains("Vorel GetCert enter pszKeyId = AAAABBBBCCCCDDDD00 iUsbPort = 00000000"));
    // The certificate's bytes go to the log once, not once per layer.
    EXPECT_EQ(1u, m_logger->Count(Hex(vCert.data(), vCert.size())));

    // Null encryption outputs are accepted for a single-certificate key type.
    std::vector<u8> vSign(CERT_CAPACITY);
    int iSignLen = 0;
    EXPECT_EQ(1, GetCert(KeyId("00").c_str(), 0, vSign.data(), &iSignLen, nullptr, nullptr));
    EXPECT_EQ(static_cast<int>(vCert.size()), iSignLen);
}

TEST_F(CertRetrievalFake, DoubleKeyTypeGivesBothCertificatesOrStopsAfterTheSigningOne)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_SM2, 256, ALG_SM2, 256);
    const std::vector<u8> vSignCert = CertWithSerial({0x11}), vEncCert = CertWithSerial({0x22, 0x33});
    m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, vSignCert);

    GetCertResult r = Get(KeyId("0E"));
    // The signing certificate is delivered before the exchange key is checked, so a return of 0
    // does not mean that the outputs are untouched.
    EXPECT_EQ(TARN_ERROR_EXISTFLAG, r.llResult) << "no encryption certificate yet";
    EXPECT_EQ(vSignCert, r.vSign) << "the signing certificate was written first";
    EXPECT_EQ(1u, m_fake.CountCalls("SlotReadCert"));

    m_fake.SetCert(u4Cnt, KEYSPEC_EXCHANGE, vEncCert);
    r = Get(KeyId("0E"));
    ASSERT_EQ(0, r.llResult);
    EXPECT_EQ(vSignCert, r.vSign);
    EXPECT_EQ(vEncCert, r.vEnc);
    // The last recorded call is the unlock, so the one before it is the second read, made with 1,
    // the exchange key specification.
    EXPECT_EQ("SlotReadCert " + std::to_string(u4Cnt) + " 1 4096", m_fake.State().vCalls.end()[-2]);
}

TEST_F(CertRetrievalFake, IndexAnyTakesTheFirstContainerOfTheAlgorithm)
{
    // The SM2 container is added first on purpose: a search that ignored the algorithm would
    // return the certificate with serial 01 instead of 02.
    const u32 u4Sm2 = m_fake.AddContainer(1, ALG_SM2, 256);
    const u32 u4Rsa = m_fake.AddContainer(2, ALG_RSA, 2048);
    m_fake.SetCert(u4Sm2, KEYSPEC_SIGNATURE, CertWithSerial({0x01}));
    m_fake.SetCert(u4Rsa, KEYSPEC_SIGNATURE, CertWithSerial({0x02}));
    GetCertResult r = Get(KeyId("/2"));
    ASSERT_EQ(0, r.llResult);
    EXPECT_EQ(CertWithSerial({0x02}), r.vSign);
}

// One container and one identifier that must be refused. An exchange algorithm of 0 means that the
// container has no exchange key; u4SignExist is the exist flag of the signature key, where 7
// passes the check and 3 does not.
struct GetCertRefusal {
    u32 u4Alg, u4Bits, u4ExchAlg;
    u32 u4SignExist;
    const char *pszTail;
    u32 u4Expected;
    size_t uReads;         // SlotReadCert calls before the refusal
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(GetCertRefusal)

class GetCertRefusals : public CertRetrievalFake, public ::testing::WithParamInterface<GetCertRefusal> {};

TEST_P(GetCertRefusals, GiveTheirCodeWithoutMessageOrRead)
{
    const GetCertRefusal &c = GetParam();
    const u32 u4Cnt = m_fake.AddContainer(1, c.u4Alg, c.u4Bits, c.u4ExchAlg, c.u4ExchAlg != 0 ? c.u4Bits : 0);
    m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, CertWithSerial({0x01}));
    // Set after SetCert, so that the row's flag is the one GetCert sees even though a certificate
    // is stored.
    m_fake.State().vContainers[0].blkInfo.m_blkAttrSign.m_u4ExistFlag = c.u4SignExist;
    EXPECT_EQ(c.u4Expected, Get(KeyId(c.pszTail)).llResult);
    EXPECT_FALSE(m_logger->Contains("blkCntInfo")) << "these checks log nothing";
    EXPECT_EQ(c.uReads, m_fake.CountCalls("SlotReadCert"));
}

// The rows also fix the order of checks. "04" differs from the RSA container in algorithm and in
// length, yet gives the key type error, so the algorithm is compared first. Only the two "0C" rows
// count one read: their signing half passes and the exchange half fails afterwards. "/4" gives no
// container rather than a wrong type, because a search by any index skips containers of other
// algorithms.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetCertRefusals,
    ::testing::Values(GetCertRefusal{ALG_RSA, 1024, 0, 7, "04", TARN_ERROR_KEYTYPE, 0, "identifier says SM2"},
                      GetCertRefusal{ALG_RSA, 1024, 0, 7, "02", TARN_ERROR_KEYLEN, 0, "identifier says 2048"},
                      GetCertRefusal{ALG_RSA, 1024, 0, 3, "00", TARN_ERROR_EXISTFLAG, 0, "no certificate stored"},
                      GetCertRefusal{ALG_RSA, 1024, ALG_SM2, 7, "0C", TARN_ERROR_KEYTYPE, 1,
                                     "exchange key of another algorithm"},
                      GetCertRefusal{ALG_RSA, 1024, ALG_RSA, 7, "0C", TARN_ERROR_EXISTFLAG, 1,
                                     "exchange key without certificate"},
                      GetCertRefusal{ALG_RSA, 1024, 0, 7, "10", TARN_ERROR_NO_CONTAINER, 0, "no container with index 1"},
                      GetCertRefusal{ALG_RSA, 1024, 0, 7, "/4", TARN_ERROR_NO_CONTAINER, 0, "no SM2 container"}),
    CaseNameFromWhy());

TEST_F(CertRetrievalFake, NullOutputsFailWithParamAfterTheIdentifierIsParsed)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_RSA, 1024, ALG_RSA, 1024);
    m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, CertWithSerial({0x01}));
    std::vector<u8> vBuf(CERT_CAPACITY);
    int iLen = 0;
    // Encryption outputs matter only for the double type "0C". In the last row all outputs are
    // null and the identifier is bad; the identifier error wins, which shows that parsing comes
    // before the pointer checks.
    const struct { const char *pszTail; u8 *pu1Sign; int *piSign; u8 *pu1Enc; int *piEnc; u32 u4Expected;
                   const char *pszWhy; } rows[] = {
        {"00", nullptr, &iLen, nullptr, nullptr, TARN_ERROR_PARAM, "null signing buffer"},
        {"00", vBuf.data(), nullptr, vBuf.data(), &iLen, TARN_ERROR_PARAM, "null signing length"},
        {"0C", vBuf.data(), &iLen, nullptr, &iLen, TARN_ERROR_PARAM, "double type, null encryption buffer"},
        {"0C", vBuf.data(), &iLen, vBuf.data(), nullptr, TARN_ERROR_PARAM, "double type, null encryption length"},
        {"06", nullptr, nullptr, nullptr, nullptr, TARN_ERROR_KEYID, "unparsable identifier comes first"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(0, GetCert(KeyId(row.pszTail).c_str(), 0, row.pu1Sign, row.piSign, row.pu1Enc, row.piEnc))
            << row.pszWhy;
        EXPECT_EQ(row.u4Expected, m_logger->LastLeaveResult("GetCert")) << row.pszWhy;
    }
    // Has to stand before the call with the foreign identifier below, since comparing identifiers
    // needs a slot call.
    EXPECT_TRUE(m_fake.State().vCalls.empty());
    EXPECT_TRUE(m_logger->Contains("TARN_ERROR_PARAM"));
    EXPECT_TRUE(m_logger->Contains("ParseKeyId"));
    EXPECT_FALSE(m_logger->Contains("ParseKeyId failed!!!")) << "GetCert's own message";

    // Differs from the scripted key's identifier only in the sixteenth character, E instead of D,
    // so it parses and fails in the comparison.
    EXPECT_EQ(0, GetCert("AAAABBBBCCCCDDDE00", 0, vBuf.data(), &iLen, nullptr, nullptr));
    EXPECT_TRUE(m_logger->Contains("CheckTarnIdWithUsbPort"));
    EXPECT_FALSE(m_logger->Contains("CheckTarnIdWithUsbPort failed!!!"));
}

TEST_F(CertRetrievalFake, ReadFailuresAndOverlongLengthsOfTheSlotLibrary)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_RSA, 1024);
    m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, CertWithSerial({0x01}));
    m_fake.Fail(SLOT_ENTRY_READCERT, 0x5A0000F4);
    // The slot library's code is passed through unchanged, not turned into one of the TARN codes.
    EXPECT_EQ(0x5A0000F4, Get(KeyId("00")).llResult);
    EXPECT_TRUE(HasRecord(*m_logger, "u4Result = 5A0000F4"));

    // A length beyond the 4096 bytes given is never handed on.
    m_fake.State().mFaults.clear();
    m_fake.State().u4ReadCertLenOverride = CERT_CAPACITY + 1;
    EXPECT_EQ(TARN_ERROR_TOO_LONG, Get(KeyId("00")).llResult);
    std::vector<u8> vSerial;
    int iLen = -3;
    EXPECT_EQ(TARN_ERROR_TOO_LONG, Serial(KeyId("00"), &vSerial, &iLen));
    EXPECT_EQ(-3, iLen);
}

struct SerialCase {
    std::vector<u8> vContent; // DER content octets of the serial number
    std::vector<u8> vExpected;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(SerialCase)

std::vector<u8> Reversed(std::vector<u8> v)
{
    // Works on the parameter's own copy, so the caller's bytes keep their order.
    std::reverse(v.begin(), v.end());
    return v;
}

class SerialNumbers : public CertRetrievalFake, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialNumbers, ComeLeastSignificantByteFirst)
{
    const SerialCase &c = GetParam();
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_SM2, 256);
    m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, CertWithSerial(c.vContent));
    std::vector<u8> vSerial;
    int iLen = -3;
    ASSERT_EQ(0, Serial(KeyId("04"), &vSerial, &iLen));
    // A fatal check, because iLen is used below as a range end and as an index.
    ASSERT_EQ(static_cast<int>(c.vExpected.size()), iLen);
    EXPECT_EQ(c.vExpected, std::vector<u8>(vSerial.begin(), vSerial.begin() + iLen));
    EXPECT_EQ(0xEE, vSerial[iLen]) << "nothing written past the serial number";
    EXPECT_TRUE(m_logger->Contains(Hex(c.vExpected.data(), c.vExpected.size())));
}

// DER puts a 00 octet before a positive integer whose top bit is set, and that octet counts as
// part of the serial. 00 80 01 therefore comes out as 01 80 00. The longest case is 00 followed by
// 90 to A3, 21 bytes, handed back from A3 down to 90 with 00 last.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialNumbers,
    ::testing::Values(SerialCase{{0x01, 0x02, 0x03}, {0x03, 0x02, 0x01}, "three bytes reversed"},
                      SerialCase{Bytes(0x7F, 16), Reversed(Bytes(0x7F, 16)), "16 bytes first 7F ends in 7F"},
                      SerialCase{{0x00, 0x80, 0x01}, {0x01, 0x80, 0x00}, "sign octet kept as last byte"},
                      SerialCase{Bytes(0x01, 20), Reversed(Bytes(0x01, 20)), "20 octets"},
                      SerialCase{[] { std::vector<u8> v = Bytes(0x90, 20); v.insert(v.begin(), 0x00); return v; }(),
                                 [] { std::vector<u8> v = Bytes(0x90, 20); v.insert(v.begin(), 0x00);
                                      return Reversed(v); }(),
                                 "20 octets and the sign octet fill the 21 bytes"}),
    CaseNameFromWhy());

TEST_F(CertRetrievalFake, SerialNumberRefusals)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_RSA, 1024);
    std::vector<u8> vSerial;
    int iLen = -3;

    m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, CertWithSerial(Bytes(0x01, 22)));
    EXPECT_EQ(TARN_ERROR_TOO_LONG, Serial(KeyId("00"), &vSerial, &iLen)) << "22 bytes do not fit 21";
    // A refused call leaves the length alone as well as the buffer, so the starting -3 survives.
    EXPECT_EQ(-3, iLen);
    EXPECT_TRUE(std::all_of(vSerial.begin(), vSerial.end(), [](u8 u1) { return u1 == 0xEE; }));

    // GetCert accepts '/' and searches, while the serial number call needs a definite index and
    // refuses even though an RSA container exists.
    EXPECT_EQ(TARN_ERROR_NO_CONTAINER, Serial(KeyId("/0"), &vSerial, &iLen)) << "index '/' names no container";
    EXPECT_TRUE(HasRecord(*m_logger, "u4Result = E06F0006"));

    // The read itself succeeds here; the failure arises when the serial number is taken from the
    // bytes, hence its own message.
    m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, {0x30, 0x03, 0x02, 0x01, 0x05});
    EXPECT_EQ(TARN_ERROR_SETUP, Serial(KeyId("00"), &vSerial, &iLen)) << "stored bytes are no certificate";
    EXPECT_TRUE(m_logger->Contains("Vorel CertGetSerialNumber failed!!!"));

    m_fake.State().vContainers[0].blkInfo.m_blkAttrSign.m_u4ExistFlag = 3;
    // The stored bytes are still no certificate, but the exist flag is checked before they are
    // read, so the setup error does not appear.
    EXPECT_EQ(TARN_ERROR_EXISTFLAG, Serial(KeyId("00"), &vSerial, &iLen));
    // The flag is still 3, so the length error shows that the key length is compared before the
    // exist flag.
    EXPECT_EQ(TARN_ERROR_KEYLEN, Serial(KeyId("02"), &vSerial, &iLen));
    EXPECT_EQ(-3, iLen);

    // Cleared so that the empty list at the end speaks for the three calls below alone.
    m_fake.State().vCalls.clear();
    EXPECT_EQ(0, GetSignCertSerialNumber(KeyId("00").c_str(), 0, nullptr, &iLen));
    EXPECT_EQ(TARN_ERROR_PARAM, m_logger->LastLeaveResult("GetSignCertSerialNumber"));
    EXPECT_EQ(0, GetSignCertSerialNumber(KeyId("00").c_str(), 0, vSerial.data(), nullptr));
    EXPECT_EQ(TARN_ERROR_PARAM, m_logger->LastLeaveResult("GetSignCertSerialNumber"));
    // The tail lacks its key type character. Both outputs are null too, yet the identifier error
    // is the one reported.
    EXPECT_EQ(0, GetSignCertSerialNumber(KeyId("0").c_str(), 0, nullptr, nullptr));
    EXPECT_EQ(TARN_ERROR_KEYID, m_logger->LastLeaveResult("GetSignCertSerialNumber"));
    EXPECT_TRUE(m_logger->Contains("ParseKeyId failed!!!"));
    EXPECT_TRUE(m_fake.State().vCalls.empty());
}

} // namespace
