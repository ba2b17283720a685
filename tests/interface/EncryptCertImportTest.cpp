// ImportEncryptCertAndPrivateKey through the core library over a scripted
// slot table: the order of the slot calls, the messages, the envelopes the
// device receives, the SM2 retries, and every refusal with its code.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureLogger.h"
#include "CaseNames.h"
#include "FakeSlotTable.h"
#include "GuardedText.h"
#include "TestCertificate.h"
#include "interface/EncryptCertImport.h"
#include "interface/KeyIdentifier.h"
#include "interface/SignCertImport.h"
#include "interface/TarnVorel.h"
#include "slot/SlotLibrary.h"
#include "tarn/ResultCodes.h"
#include "tests/authority/AuthorityOracle.h"
#include "toolkit/Der.h"
#include "toolkit/Random.h"

namespace {

typedef std::vector<u8> Bytes;

// Sixteen characters that open each identifier made by KeyId and also go into each certificate the
// fixture builds. The "another key" row changes just the last D to E and gets TARN_ERROR_TARNID.
constexpr char kTarnId[] = "AAAABBBBCCCCDDDD";
constexpr u32 kRefusedOnce = 0x5A00E001; // what the scripted device answers a refused import

// What the device received in one SlotImportKeyPair call.
struct Envelope {
    u32 u4CntId = 0;
    u32 u4KeySpec = 0;
    u32 u4Kind = 0;
    u32 u4Flag = 0;
    u32 u4FirstLen = 0;
    Bytes vFirst;   // the first u4FirstLen bytes the pointer gives
    Bytes vSecond;
};

// The scripted device's key pair import: records the envelope; fnAnswer (when
// set) decides the result; a successful import makes blkImported the
// container's exchange key pair, without certificate.
struct ImportScript {
    std::vector<Envelope> vEnvelopes;
    std::function<u32(const Envelope &)> fnAnswer;
    BlkPubKey blkImported{};
    u32 u4ImportedAlg = 0;
    u32 u4ImportedBits = 0;
};
ImportScript *g_pScript = nullptr;
FakeSlotTable *g_pFake = nullptr;

// Records first and answers afterwards, so refused attempts leave an envelope and a call entry
// too. The container changes only when the answer is 0, which lets the tests tell a refused import
// from an accepted one by its state.
u32 SLOTAPI ScriptedImportKeyPair(u32 u4CntId, u32 u4KeySpec, const BlkKeyPairEnvelope *pEnv, u32 u4Reserved)
{
    Envelope env;
    env.u4CntId = u4CntId;
    env.u4KeySpec = u4KeySpec;
    env.u4Kind = pEnv->m_u4Kind;
    env.u4Flag = pEnv->m_u4Flag;
    env.u4FirstLen = pEnv->m_u4FirstLen;
    // Both blocks are copied while the call runs, because the pointers belong to the caller and
    // the tests look at the bytes long after it has returned.
    env.vFirst.assign(pEnv->m_pu1First, pEnv->m_pu1First + pEnv->m_u4FirstLen);
    env.vSecond.assign(pEnv->m_pu1Second, pEnv->m_pu1Second + pEnv->m_u4SecondLen);
    char szCall[128];
    // Only numbers go into the call list, with the flag in hex and the rest in decimal; the block
    // contents are checked through vEnvelopes. An SM2 import reads for example "SlotImportKeyPair
    // 5 2 0 80 700 128 0" for container 5 and a certificate of 700 bytes.
    std::snprintf(szCall, sizeof(szCall), "SlotImportKeyPair %u %u %u %X %u %u %u", u4CntId, u4KeySpec, env.u4Kind,
                  env.u4Flag, env.u4FirstLen, pEnv->m_u4SecondLen, u4Reserved);
    g_pFake->State().vCalls.push_back(szCall);
    g_pScript->vEnvelopes.push_back(env);
    // An empty fnAnswer means the device accepts. Calling an empty std::function would throw,
    // hence the test before it.
    const u32 u4Result = g_pScript->fnAnswer ? g_pScript->fnAnswer(env) : 0;
    if (u4Result != 0) {
        return u4Result;
    }
    for (FakeContainer &cnt : g_pFake->State().vContainers) {
        if (cnt.u4Id == u4CntId) {
            // The algorithm is stored less one, the same form the library compares: the key type
            // row further down shows 0 for an RSA container against 1 for an SM2 type. The leading
            // 3 is the flag value the tests read back as "key pair, no certificate".
            cnt.blkInfo.m_blkAttrExch = {3, g_pScript->u4ImportedAlg - 1, g_pScript->u4ImportedBits, {}};
            cnt.blkExch = g_pScript->blkImported;
            // A certificate left from the previous pair would not belong to the new key. With it
            // gone, a certificate found after the call must have been written after the import.
            cnt.vExchCert.clear();
        }
    }
    return 0;
}

// The tail's first character is the container index, or '/' to find the container by the
// certificate's key. The second is the type letter: the tests use C for RSA 1024, D and G for RSA
// 2048, and E and H for SM2.
std::string KeyId(const char *pszTail)
{
    return std::string(kTarnId) + pszTail;
}

// Gives the form in which the log prints codes, eight upper-case digits with leading zeros: 0x400
// becomes "00000400". The ninth byte of the buffer holds the terminator.
std::string Hex8(u32 u4)
{
    char sz[9];
    std::snprintf(sz, sizeof(sz), "%08X", u4);
    return sz;
}

std::string HexOf(const Bytes &v)
{
    std::string s;
    char sz[3];
    for (u8 u1 : v) {
        std::snprintf(sz, sizeof(sz), "%02X", u1);
        s += sz;
    }
    return s;
}

// Byte i is the seed plus 7 * i, modulo 256, so Pattern(3, 1) is 01 08 0F. As 7 is odd, the values
// repeat only after 256 bytes, and a block that is shifted or has its parts swapped does not
// compare equal.
Bytes Pattern(size_t uLen, u8 u1Seed)
{
    Bytes v(uLen);
    for (size_t i = 0; i < uLen; ++i) {
        v[i] = static_cast<u8>(u1Seed + i * 7);
    }
    return v;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes v;
    for (const Bytes &p : parts) {
        v.insert(v.end(), p.begin(), p.end());
    }
    return v;
}

// The authority's five-element envelope around the given fourth and fifth contents.
struct Rsa2048Material {
    Bytes vElements[5];
    Bytes vWhole;
};
Rsa2048Material MakeRsa2048Material(const Bytes &vFourth, const Bytes &vFifth)
{
    // The first three elements are fixed and take 3 + 9 + 15 = 27 bytes; only the fourth and fifth
    // vary. With contents of 128 and 616 bytes these take 131 and 620, so the sequence holds 778
    // bytes (30 82 03 0A) and the whole is 782 bytes long.
    Rsa2048Material m;
    m.vElements[0] = DerElement(0x02, {0x01});
    m.vElements[1] = DerElement(0x30, {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x11});
    m.vElements[2] = DerElement(0x30, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00});
    m.vElements[3] = DerElement(0x04, vFourth);
    m.vElements[4] = DerElement(0x04, vFifth);
    m.vWhole = DerElement(0x30, Concat({m.vElements[0], m.vElements[1], m.vElements[2], m.vElements[3],
                                        m.vElements[4]}));
    return m;
}

Bytes ReorderedTo(const Bytes &v, bool bToC1C3C2)
{
    // The expected order comes from the library's own ReorderSm2Cipher, so comparing with it shows
    // which form was sent, not that the form is right. The test with all three forms refused
    // checks the actual byte positions separately. The length does not change.
    Bytes vOut(v.size());
    ReorderSm2Cipher(v.data(), static_cast<u32>(v.size()), bToC1C3C2, vOut.data());
    return vOut;
}

class EncryptCertImportFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The globals must be set before any test body runs, as the replaced table entry uses them
        // on its first call.
        g_pScript = &m_script;
        g_pFake = &m_fake;
        SlotFunctionList list = g_SlotFunctionList;
        // Only this entry is replaced; the others stay as they stood when SetUp ran, so their
        // calls and the scripted import land in one ordered list.
        list.SlotImportKeyPair = ScriptedImportKeyPair;
        g_SlotFunctionList = list;
    }
    void TearDown() override
    {
        // The fixture's members end with the test, so the globals must not go on pointing at them.
        g_pScript = nullptr;
        g_pFake = nullptr;
    }

    // Returns a reference, so tests can plant a key or break one in place. An unknown id records a
    // failure and falls back to the first container, which lets the test finish instead of
    // stopping it.
    FakeContainer &Container(u32 u4CntId)
    {
        for (FakeContainer &cnt : m_fake.State().vContainers) {
            if (cnt.u4Id == u4CntId) {
                return cnt;
            }
        }
        ADD_FAILURE() << "no container " << u4CntId;
        return m_fake.State().vContainers.front();
    }
    // The key the scripted device will import, and the certificate for it.
    Bytes PrepareImportedKey(u32 u4Alg, u32 u4Bits)
    {
        // The script and the certificate get the same public key, so after an accepted import the
        // container's exchange key is the one the certificate names, and the certificate can be
        // written. A test that wants a mismatch uses CertFor with another key.
        FakePublicKey(0x999, KEYSPEC_EXCHANGE, u4Alg, u4Bits, &m_script.blkImported);
        m_script.u4ImportedAlg = u4Alg;
        m_script.u4ImportedBits = u4Bits;
        return CertFor(m_script.blkImported);
    }
    static Bytes CertFor(const BlkPubKey &blk)
    {
        return BuildTestCertificate(blk.m_u4AlgId == ALG_RSA ? TestKeyAlg::Rsa : TestKeyAlg::Sm2,
                                    CertPubKeyBits(blk), kTarnId, 0x5678);
    }
    // The library function returns only 1 or 0, so the precise code is taken from its logged leave
    // message and the two are checked against each other. Each call through here also checks that
    // locks and unlocks balance, on failures as much as on success.
    long long Import(const std::string &strKeyId, const Bytes &vCert, const u8 *pu1Key, int iKeyLen)
    {
        const std::string strText = Base64Text(vCert, 64, "\r\n");
        const int iReturned = ImportEncryptCertAndPrivateKey(strKeyId.c_str(), 0, strText.data(),
                                                             static_cast<int>(strText.size()), pu1Key, iKeyLen);
        const long long llResult = m_logger->LastLeaveResult("ImportEncryptCertAndPrivateKey");
        EXPECT_EQ(llResult == 0 ? 1 : 0, iReturned);
        EXPECT_EQ(m_fake.State().u4Locks, m_fake.State().u4Unlocks) << "every lock released";
        return llResult;
    }
    long long Import(const std::string &strKeyId, const Bytes &vCert, const Bytes &vKey)
    {
        return Import(strKeyId, vCert, vKey.data(), static_cast<int>(vKey.size()));
    }
    // Filters by source so that records written under other sources cannot disturb tests that
    // compare the first or last messages in order.
    std::vector<std::string> TarnVorelTexts()
    {
        std::vector<std::string> v;
        for (const CapturedRecord &rec : m_logger->Records()) {
            if (rec.strSource == ".\\TarnVorel") {
                v.push_back(rec.strText);
            }
        }
        return v;
    }
    // A record whose whole text is strText (the leave message does not count).
    bool HasRecord(const std::string &strText)
    {
        // Compares whole texts because "u4Result = 5A00E0DD" is also the end of the leave message.
        // A substring search would find it there and could not show whether a failure had a record
        // of its own.
        for (const std::string &str : m_logger->Texts()) {
            if (str == strText) {
                return true;
            }
        }
        return false;
    }
    // Used mostly with LOG_NOTICE, where the count equals the reorderings begun: 0 for a
    // first-time success or RSA, 1 for a second attempt, 2 for a third.
    size_t CountLevel(u32 u4Level)
    {
        size_t u = 0;
        for (const CapturedRecord &rec : m_logger->Records()) {
            u += rec.u4Level == u4Level ? 1 : 0;
        }
        return u;
    }

    ScopedCaptureLogger m_logger;
    FakeSlotTable m_fake;
    ImportScript m_script;
};

// The container starts with a signature key alone, and the SM2 pair still goes in as the exchange
// key. The full call list pins the order: the PIN is verified just before the import, and the
// certificate is written under the same lock.
TEST_F(EncryptCertImportFake, Sm2MaterialIsImportedAsTheExchangeKeyAndTheCertificateWrittenWithIt)
{
    // Together with the three-character tail this goes with the SlotSetKeyOperation entry in the
    // list below. Tests that use neither find the PIN check or the key export at index 5 of the
    // calls.
    m_fake.State().u1KeyUsageSupport = 1;
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_SM2, 256);
    const Bytes vCert = PrepareImportedKey(ALG_SM2, 256);
    const Bytes vCipher = Pattern(128, 0x31);
    // The element is 04 81 80 and then 128 bytes, 131 in all. The device must receive the 128
    // bytes without the header.
    const Bytes vMaterial = DerElement(0x04, vCipher);

    ASSERT_EQ(0, Import(KeyId("0E1"), vCert, vMaterial));
    const std::string strCnt = std::to_string(u4Cnt);
    const std::string strCertLen = std::to_string(vCert.size());
    // The container is looked up twice, once for the import and again for the certificate, whose
    // public key is then compared with the exported one. The exchange key is 2 in the import call
    // but 1 in SlotWriteCert, and Cert reads that back under KEYSPEC_EXCHANGE.
    const std::vector<std::string> vExpected = {
        "SlotGetTarnId 1", "SlotLock 1", "SlotGetDeviceInfo 1", "SlotSetKeyOperation 1 9 0E1",
        "SlotEnumContainers 1 32", "SlotGetContainerInfo " + strCnt, "SlotVerifyPin 1 1 0",
        "SlotImportKeyPair " + strCnt + " 2 0 80 " + strCertLen + " 128 0",
        "SlotEnumContainers 1 32", "SlotGetContainerInfo " + strCnt, "SlotExportPublicKey " + strCnt + " 1",
        "SlotWriteCert " + strCnt + " 1 " + strCertLen, "SlotUnlock 1"};
    EXPECT_EQ(vExpected, m_fake.State().vCalls);
    EXPECT_EQ(vCert, m_fake.Cert(u4Cnt, KEYSPEC_EXCHANGE));

    ASSERT_EQ(1u, m_script.vEnvelopes.size());
    const Envelope &env = m_script.vEnvelopes[0];
    EXPECT_EQ(vCipher, env.vSecond);
    EXPECT_EQ(Bytes(vCert.size(), 0x00), env.vFirst) << "the first block's length is the certificate's, over zeros";

    const std::vector<std::string> vTexts = TarnVorelTexts();
    ASSERT_GE(vTexts.size(), 4u);
    EXPECT_EQ("Vorel ImportEncryptCertAndPrivateKey enter pszKeyId = AAAABBBBCCCCDDDD0E1 iUsbPort = 00000000",
              vTexts.front());
    EXPECT_EQ("Vorel ImportEncryptCertAndPrivateKey leave u4Result = 00000000", vTexts.back());
    // Only the last four are compared in order, since other messages come before them. The bit
    // count is padded to four columns, so 256 follows two spaces here and 2048 follows one in the
    // RSA test.
    const std::vector<std::string> vTail(vTexts.end() - 4, vTexts.end());
    EXPECT_EQ((std::vector<std::string>{"TarnCntIndex2SlotCntId IN", "Vorel u4ModBits =  256  pszPrivateKey = ",
                                        "TarnCntIndex2SlotCntId IN",
                                        "Vorel ImportEncryptCertAndPrivateKey leave u4Result = 00000000"}),
              vTail);
    EXPECT_TRUE(m_logger->Contains("Vorel u4CertLen = " + Hex8(static_cast<u32>(vCert.size())) + " pu1Cert = "));
    EXPECT_EQ(0u, CountLevel(LOG_NOTICE));
    // Twelve bytes as unbroken hex are enough to notice a dump of the material and too many to
    // turn up by chance.
    EXPECT_FALSE(m_logger->Contains(HexOf(Bytes(vCipher.begin(), vCipher.begin() + 12)))) << "material not logged";
}

// The container's 1024-bit exchange pair is the one the envelope is addressed to, although the
// pair being imported has 2048 bits and replaces it. Compare the next test, where no such pair
// exists.
TEST_F(EncryptCertImportFake, WithAnExchangeKeyPairTheAuthorityWrapIsForIt)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_RSA, 2048, ALG_RSA, 1024);
    const Bytes vCert = PrepareImportedKey(ALG_RSA, 2048);
    // The largest contents the blocks take, with long-form lengths inside and out.
    const Bytes vFourth = Pattern(FIRST_BLOCK_MAX, 0x10);
    const Bytes vFifth = Pattern(SECOND_BLOCK_MAX, 0x20);
    const Rsa2048Material m = MakeRsa2048Material(vFourth, vFifth);
    // The contents of 256 and 2048 bytes take 260 and 2052 with their headers; with the 27 fixed
    // bytes that makes 2339, or 0x0923, so two length octets follow 82.
    ASSERT_EQ(0x82, m.vWhole[1]);

    ASSERT_EQ(0, Import(KeyId("0D"), vCert, m.vWhole));
    ASSERT_EQ(1u, m_script.vEnvelopes.size());
    const Envelope &env = m_script.vEnvelopes[0];
    EXPECT_EQ(u4Cnt, env.u4CntId);
    EXPECT_EQ(KEYSPEC_EXCHANGE, env.u4KeySpec);
    EXPECT_EQ(ENVELOPE_KIND_RSA, env.u4Kind);
    // The two blocks pass through as the authority made them. Only the RSA 1024 type is wrapped on
    // the host and carries the other flag.
    EXPECT_EQ(ENVELOPE_FLAG_AUTHORITY, env.u4Flag);
    EXPECT_EQ(vFourth, env.vFirst);
    EXPECT_EQ(vFifth, env.vSecond);
    EXPECT_EQ(vCert, m_fake.Cert(u4Cnt, KEYSPEC_EXCHANGE));
    EXPECT_TRUE(m_logger->Contains("Vorel u4ModBits = 2048  pszPrivateKey = "));
}

// With just a signature pair in the container, the key specification in the envelope falls back to
// that pair. Sending the exchange specification here would name a key the container does not have.
TEST_F(EncryptCertImportFake, WithoutAnExchangeKeyPairTheAuthorityWrapIsForTheSignatureKey)
{
    m_fake.AddContainer(1, ALG_RSA, 2048);
    const Bytes vCert = PrepareImportedKey(ALG_RSA, 2048);
    // Short-form lengths inside and a one-byte long form outside.
    const Rsa2048Material m = MakeRsa2048Material(Pattern(9, 1), Pattern(120, 2));
    // 27 fixed bytes + 11 + 122 make 160, or 0xA0, which is above 127 and so needs one length
    // octet after 81.
    ASSERT_EQ(0x81, m.vWhole[1]);
    ASSERT_EQ(0, Import(KeyId("0G"), vCert, m.vWhole));
    ASSERT_EQ(1u, m_script.vEnvelopes.size());
    EXPECT_EQ(KEYSPEC_SIGNATURE, m_script.vEnvelopes[0].u4KeySpec);
    EXPECT_EQ(Pattern(9, 1), m_script.vEnvelopes[0].vFirst);
    EXPECT_EQ(Pattern(120, 2), m_script.vEnvelopes[0].vSecond);
}

// A device that takes C1C3C2 only, given C1C2C3 material.
TEST_F(EncryptCertImportFake, Sm2MaterialInTheOtherOrderSucceedsOnTheSecondAttempt)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_SM2, 256, ALG_SM2, 256);
    const Bytes vCert = PrepareImportedKey(ALG_SM2, 256);
    const Bytes vC1C2C3 = Pattern(128, 0x44);
    const Bytes vC1C3C2 = ReorderedTo(vC1C2C3, true);
    // Accepts only the exact reordered bytes. The lambda holds a reference to vC1C3C2, which must
    // therefore outlive the Import call.
    m_script.fnAnswer = [&](const Envelope &env) { return env.vSecond == vC1C3C2 ? 0u : kRefusedOnce; };

    ASSERT_EQ(0, Import(KeyId("0H"), vCert, DerElement(0x04, vC1C2C3)));
    ASSERT_EQ(2u, m_script.vEnvelopes.size());
    // The first attempt sends the material just as it was given; reordering starts only after a
    // refusal.
    EXPECT_EQ(vC1C2C3, m_script.vEnvelopes[0].vSecond);
    EXPECT_EQ(KEYSPEC_EXCHANGE, m_script.vEnvelopes[1].u4KeySpec);
    const std::vector<std::string> vNames = m_fake.CallNames();
    // Indexes 5 to 8 show that the PIN is verified again for the retry and not just once for the
    // whole call.
    const std::vector<std::string> vMiddle(vNames.begin() + 5, vNames.begin() + 9);
    EXPECT_EQ((std::vector<std::string>{"SlotVerifyPin", "SlotImportKeyPair", "SlotVerifyPin", "SlotImportKeyPair"}),
              vMiddle);
    EXPECT_EQ(1u, CountLevel(LOG_NOTICE));
    EXPECT_TRUE(m_logger->Contains("Vorel ImportEncryptCertAndPrivateKey C1C2C3 --> C1C3C2"));
    // A refusal that a retry makes good gets a notice but no result record, so a log with such a
    // record means the call failed for good.
    EXPECT_FALSE(HasRecord("u4Result = " + Hex8(kRefusedOnce)));
    EXPECT_EQ(vCert, m_fake.Cert(u4Cnt, KEYSPEC_EXCHANGE));
}

// The library cannot tell which order it was given. It tries the bytes as they are, then converts
// them as if they were C1C2C3, which scrambles this material, and only the third attempt gives
// what the device takes.
TEST_F(EncryptCertImportFake, Sm2MaterialInTheThirdFormSucceedsOnTheThirdAttempt)
{
    m_fake.AddContainer(1, ALG_SM2, 256, ALG_SM2, 256);
    const Bytes vCert = PrepareImportedKey(ALG_SM2, 256);
    // Given as C1C3C2 to a device that takes C1C2C3.
    const Bytes vC1C3C2 = Pattern(140, 0x55);
    // 140 bytes split into 64 for C1, 32 for C3 and 44 for C2.
    const Bytes vC1C2C3 = ReorderedTo(vC1C3C2, false);
    m_script.fnAnswer = [&](const Envelope &env) { return env.vSecond == vC1C2C3 ? 0u : kRefusedOnce; };
    ASSERT_EQ(0, Import(KeyId("0E"), vCert, DerElement(0x04, vC1C3C2)));
    ASSERT_EQ(3u, m_script.vEnvelopes.size());
    EXPECT_EQ(2u, CountLevel(LOG_NOTICE));
}

// Both conversions start from the original bytes. Were the third made from the second, it would
// undo it and send the first form again.
TEST_F(EncryptCertImportFake, Sm2MaterialRefusedInAllThreeFormsReturnsTheLastResult)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_SM2, 256, ALG_SM2, 256);
    const BlkCntInfo blkBefore = Container(u4Cnt).blkInfo;
    const Bytes vCert = PrepareImportedKey(ALG_SM2, 256);
    // 101 bytes are C1 at 0 to 63, five bytes of C2 at 64 to 68 and C3 at 69 to 100 when read as
    // C1C2C3. Such a short C2 makes an error in an offset visible.
    const Bytes vCipher = Pattern(101, 0x66);
    u32 u4Attempt = 0;
    // Each refusal has its own code, ending in E001, E002 and E003, so the check below can tell
    // the last result from an earlier one.
    m_script.fnAnswer = [&](const Envelope &) { return kRefusedOnce + u4Attempt++; };

    EXPECT_EQ(kRefusedOnce + 2, Import(KeyId("0E"), vCert, DerElement(0x04, vCipher)));
    ASSERT_EQ(3u, m_script.vEnvelopes.size());
    EXPECT_EQ(vCipher, m_script.vEnvelopes[0].vSecond);
    EXPECT_EQ(ReorderedTo(vCipher, true), m_script.vEnvelopes[1].vSecond);
    EXPECT_EQ(ReorderedTo(vCipher, false), m_script.vEnvelopes[2].vSecond);
    // C1 stays; C3 moves from the end to the front of the rest, and back.
    EXPECT_EQ(Bytes(vCipher.begin() + 69, vCipher.end()),
              Bytes(m_script.vEnvelopes[1].vSecond.begin() + 64, m_script.vEnvelopes[1].vSecond.begin() + 96));
    EXPECT_EQ(Bytes(vCipher.begin() + 64, vCipher.begin() + 96),
              Bytes(m_script.vEnvelopes[2].vSecond.end() - 32, m_script.vEnvelopes[2].vSecond.end()));
    // One PIN check for each of the three attempts, and no certificate write, as there is no new
    // pair for it to belong to.
    EXPECT_EQ(3u, m_fake.CountCalls("SlotVerifyPin"));
    EXPECT_EQ(0u, m_fake.CountCalls("SlotWriteCert"));
    const std::vector<std::string> vNotices = [&] {
        std::vector<std::string> v;
        for (const CapturedRecord &rec : m_logger->Records()) {
            if (rec.u4Level == LOG_NOTICE) {
                v.push_back(rec.strText);
            }
        }
        return v;
    }();
    // Compared exactly, spacing included: the second text has no space before its arrow.
    EXPECT_EQ((std::vector<std::string>{"Vorel ImportEncryptCertAndPrivateKey C1C2C3 --> C1C3C2",
                                        "Vorel ImportEncryptCertAndPrivateKey C1C3C2--> C1C2C3"}),
              vNotices);
    EXPECT_TRUE(HasRecord("u4Result = " + Hex8(kRefusedOnce + 2)));
    // The pair that was there before the call must survive three refusals, so the container's
    // information is compared as a whole.
    EXPECT_EQ(0, std::memcmp(&blkBefore, &Container(u4Cnt).blkInfo, sizeof(blkBefore)));
}

TEST_F(EncryptCertImportFake, PinRefusedBeforeARetryEndsTheCall)
{
    m_fake.AddContainer(1, ALG_SM2, 256);
    const Bytes vCert = PrepareImportedKey(ALG_SM2, 256);
    m_script.fnAnswer = [](const Envelope &) { return kRefusedOnce; };
    // The last argument lets one PIN check through. The first attempt therefore reaches the
    // device, and the check before the second is the one refused.
    m_fake.Fail(SLOT_ENTRY_VERIFYPIN, 0x5A00E0FF, 1);
    EXPECT_EQ(0x5A00E0FF, Import(KeyId("0E"), vCert, DerElement(0x04, Pattern(128, 1))));
    EXPECT_EQ(1u, m_script.vEnvelopes.size());
    // The notice is written before the PIN check of the retry, so it appears although no second
    // envelope was sent.
    EXPECT_EQ(1u, CountLevel(LOG_NOTICE));
}

// The reorderings belong to SM2 ciphertext alone. An RSA refusal is final and returns the device's
// own code.
TEST_F(EncryptCertImportFake, RsaImportIsTriedOnce)
{
    m_fake.AddContainer(1, ALG_RSA, 2048, ALG_RSA, 1024);
    const Bytes vCert = PrepareImportedKey(ALG_RSA, 2048);
    m_script.fnAnswer = [](const Envelope &) { return kRefusedOnce; };
    EXPECT_EQ(kRefusedOnce, Import(KeyId("0D"), vCert, MakeRsa2048Material(Pattern(128, 1), Pattern(616, 2)).vWhole));
    EXPECT_EQ(1u, m_script.vEnvelopes.size());
    EXPECT_EQ(0u, CountLevel(LOG_NOTICE));
    EXPECT_TRUE(HasRecord("u4Result = " + Hex8(kRefusedOnce)));
}

// 1024-bit RSA: the envelope is made here, under a signature key whose private
// half the test holds.
class EncryptCertImportRsa1024 : public EncryptCertImportFake {
protected:
    void SetUp() override
    {
        // The base must run first, since it installs the scripted import and the globals.
        EncryptCertImportFake::SetUp();
        ASSERT_TRUE(m_signKey.GenerateRsa(1024));
        m_u4Cnt = m_fake.AddContainer(1, ALG_RSA, 1024);
        // AddContainer gave the container a key of its own. Replacing its public half with
        // m_signKey's makes the library wrap under a key that Open can undo.
        Container(m_u4Cnt).blkSign = m_signKey.blk;
        m_vCert = PrepareImportedKey(ALG_RSA, 1024);
    }
    // Session key and padded private key from one envelope.
    void Open(const Envelope &env, Bytes *pvSessionKey, Bytes *pvPadded)
    {
        // A failed ASSERT leaves only this helper, not the test that called it. The callers go on
        // and compare whatever is in the output vectors.
        ASSERT_TRUE(m_signKey.RsaDecrypt(env.vFirst, pvSessionKey));
        ASSERT_EQ(SESSION_KEY_LEN, pvSessionKey->size());
        for (u8 u1 : *pvSessionKey) {
            ASSERT_NE(0, u1) << "session key bytes are non-zero";
        }
        // The oracle decrypts apart from the library's wrapping code, so an error there cannot
        // cancel itself out. The padding is left on for the caller to check.
        ASSERT_TRUE(oracle::TdeaEcbDecrypt(*pvSessionKey, env.vSecond, pvPadded));
    }

    oracle::TestKey m_signKey;
    u32 m_u4Cnt = 0;
    Bytes m_vCert;
};

// For this type the material is the bare private key and not a DER envelope. The library encrypts
// it under a new session key and wraps that with the container's signature key.
TEST_F(EncryptCertImportRsa1024, TwoImportsOfTheSameKeyGiveDifferentEnvelopesThatOpenToIt)
{
    const Bytes vKey = Pattern(608, 0x30);
    ASSERT_EQ(0, Import(KeyId("0C"), m_vCert, vKey));
    ASSERT_EQ(0, Import(KeyId("0C"), m_vCert, vKey)) << "index '0' again, replacing the key pair";
    ASSERT_EQ(2u, m_script.vEnvelopes.size());
    Bytes vPaddedKey = vKey;
    // 608 is a multiple of 8, so a whole block of eight 08 bytes is added and the second block is
    // 616 bytes long.
    vPaddedKey.insert(vPaddedKey.end(), 8, 0x08);
    for (const Envelope &env : m_script.vEnvelopes) {
        // The second import finds an exchange pair left by the first and still uses the signature
        // key, unlike the 2048-bit types, which would switch to the exchange pair.
        EXPECT_EQ(KEYSPEC_SIGNATURE, env.u4KeySpec);
        EXPECT_EQ(ENVELOPE_KIND_RSA, env.u4Kind);
        EXPECT_EQ(ENVELOPE_FLAG_HOST_WRAPPED, env.u4Flag);
        EXPECT_EQ(128u, env.vFirst.size());
        EXPECT_EQ(616u, env.vSecond.size());
        Bytes vSession, vPadded;
        Open(env, &vSession, &vPadded);
        EXPECT_EQ(vPaddedKey, vPadded);
    }
    // Neither the key, nor a session key, nor an envelope block reaches the log.
    Bytes vSession, vPadded;
    Open(m_script.vEnvelopes[0], &vSession, &vPadded);
    for (const Bytes &v : {Bytes(vKey.begin(), vKey.begin() + 12), vSession,
                           Bytes(m_script.vEnvelopes[0].vSecond.begin(), m_script.vEnvelopes[0].vSecond.begin() + 12)}) {
        EXPECT_FALSE(m_logger->Contains(HexOf(v)));
    }
    EXPECT_NE(m_script.vEnvelopes[0].vFirst, m_script.vEnvelopes[1].vFirst);
    // ECB gives equal output for equal key and input, so different second blocks for the same
    // private key prove that the session key was new.
    EXPECT_NE(m_script.vEnvelopes[0].vSecond, m_script.vEnvelopes[1].vSecond);
    const std::vector<std::string> vNames = m_fake.CallNames();
    // The signature public key is exported before the PIN check, because the envelope has to be
    // ready before the device is asked to accept it.
    const std::vector<std::string> vMiddle(vNames.begin() + 5, vNames.begin() + 8);
    EXPECT_EQ((std::vector<std::string>{"SlotExportPublicKey", "SlotVerifyPin", "SlotImportKeyPair"}), vMiddle);
}

TEST_F(EncryptCertImportRsa1024, SecondBlockIsOneToEightBytesLonger)
{
    // The second length is (uKeyLen / 8 + 1) * 8: 7 gives 8, 8 gives 16, 615 gives 616. The last
    // row is the largest key, 2047 bytes, which fills the 2048 bytes of the padded buffer exactly.
    const struct { size_t uKeyLen; size_t uSecondLen; } rows[] = {
        {1, 8}, {7, 8}, {8, 16}, {609, 616}, {615, 616}, {RSA1024_MATERIAL_MAX, PADDED_KEY_CAPACITY}};
    for (const auto &row : rows) {
        // The script keeps envelopes across calls, so each row starts from an empty list.
        m_script.vEnvelopes.clear();
        ASSERT_EQ(0, Import(KeyId("0C"), m_vCert, Pattern(row.uKeyLen, 3))) << row.uKeyLen;
        ASSERT_EQ(1u, m_script.vEnvelopes.size());
        EXPECT_EQ(row.uSecondLen, m_script.vEnvelopes[0].vSecond.size()) << row.uKeyLen;
        Bytes vSession, vPadded;
        Open(m_script.vEnvelopes[0], &vSession, &vPadded);
        EXPECT_EQ(Pattern(row.uKeyLen, 3), Bytes(vPadded.begin(), vPadded.begin() + row.uKeyLen));
    }
}

long g_lRandomCalls = 0;
// The value is negative as a 32-bit long, and the buffer is left as it was. The counter is a
// global because a plain function pointer cannot carry state, and it proves that the library
// really asked this source.
long FailingRandomSource(u8 *, u32)
{
    ++g_lRandomCalls;
    return static_cast<long>(0xC0000001);
}

TEST_F(EncryptCertImportRsa1024, RefusedWrapOrRandomSourceNeverReachesTheDevice)
{
    const Bytes vKey = Pattern(608, 0x30);
    // A modulus of zeros: the wrap is refused.
    BlkPubKey &blkSign = Container(m_u4Cnt).blkSign;
    // The length still says 1024 bits; only the number itself is unusable, so the failure comes
    // from the wrapping step.
    std::memset(blkSign.m_rsa.m_au1Mod, 0, sizeof(blkSign.m_rsa.m_au1Mod));
    EXPECT_EQ(TARN_E_INVALID_ARG, Import(KeyId("0C"), m_vCert, vKey));
    // A key block of another length than the wrap block.
    blkSign = m_signKey.blk;
    // 256 bytes would suit a 2048-bit key, whereas the first block of this type is 128 bytes long.
    blkSign.m_u4ModLen = 256;
    EXPECT_EQ(TARN_E_MALFORMED, Import(KeyId("0C"), m_vCert, vKey));
    blkSign = m_signKey.blk;

    SetRandomSourceForTest(FailingRandomSource);
    const long long llResult = Import(KeyId("0C"), m_vCert, vKey);
    // Must be undone before the last import below. With the failing source still in place that
    // call would end before the export and never return the export's code.
    SetRandomSourceForTest(nullptr);
    EXPECT_EQ(TARN_E_RANDOM_FAILED, llResult);
    EXPECT_GT(g_lRandomCalls, 0);

    EXPECT_EQ(0u, m_fake.CountCalls("SlotVerifyPin"));
    EXPECT_TRUE(m_script.vEnvelopes.empty());
    // The two broken-modulus imports account for both exports; the one with the failing source
    // adds none.
    EXPECT_EQ(2u, m_fake.CountCalls("SlotExportPublicKey")) << "the random source fails before the export";

    m_fake.Fail(SLOT_ENTRY_EXPORTPUBLICKEY, 0x5A00E0EE);
    EXPECT_EQ(0x5A00E0EE, Import(KeyId("0C"), m_vCert, vKey));
    EXPECT_TRUE(HasRecord("u4Result = 5A00E0EE"));
    EXPECT_TRUE(m_script.vEnvelopes.empty());
}

// Index '/' searches the exchange keys for the one in the certificate. On a first import no
// container can hold it yet, so the call ends before the PIN check and the material is not sent.
TEST_F(EncryptCertImportFake, IndexAnyWithACertificateOfNoExchangeKeyFailsBeforeAnyImport)
{
    m_fake.AddContainer(1, ALG_RSA, 2048, ALG_RSA, 1024);
    const Bytes vCert = PrepareImportedKey(ALG_RSA, 2048);
    EXPECT_EQ(TARN_ERROR_CERT_CONTAINER,
              Import(KeyId("/D"), vCert, MakeRsa2048Material(Pattern(128, 1), Pattern(616, 2)).vWhole));
    EXPECT_TRUE(m_logger->Contains("Cert2SlotCntId IN"));
    EXPECT_TRUE(HasRecord("u4Result = " + Hex8(TARN_ERROR_CERT_CONTAINER)));
    EXPECT_EQ(0u, m_fake.CountCalls("SlotVerifyPin"));
    EXPECT_TRUE(m_script.vEnvelopes.empty());
}

TEST_F(EncryptCertImportFake, IndexAnyRepeatsAnImportIntoTheContainerWhoseExchangeKeyHoldsTheCertificatesKey)
{
    m_fake.AddContainer(1, ALG_SM2, 256, ALG_SM2, 256);
    const u32 u4Second = m_fake.AddContainer(2, ALG_SM2, 256, ALG_SM2, 256);
    const Bytes vCert = PrepareImportedKey(ALG_SM2, 256);
    // Makes the second container already hold the certificate's key. It is placed second so that a
    // search that simply took the first container would fail the test.
    Container(u4Second).blkExch = m_script.blkImported;

    ASSERT_EQ(0, Import(KeyId("/E"), vCert, DerElement(0x04, Pattern(128, 9))));
    ASSERT_EQ(1u, m_script.vEnvelopes.size());
    EXPECT_EQ(u4Second, m_script.vEnvelopes[0].u4CntId);
    EXPECT_EQ(vCert, m_fake.Cert(u4Second, KEYSPEC_EXCHANGE));
    EXPECT_EQ(1u, m_fake.CountCalls("SlotEnumContainers")) << "no second look-up for index '/'";
    EXPECT_FALSE(m_logger->Contains("TarnCntIndex2SlotCntId IN"));
}

// The certificate is matched against the container only after the device has taken the key. The
// call then fails with the new pair in place, so a caller must not read this code as "nothing
// changed".
TEST_F(EncryptCertImportFake, CertificateOfAnotherContainersKeyLeavesTheImportedPairWithoutCertificate)
{
    const u32 u4First = m_fake.AddContainer(1, ALG_SM2, 256, ALG_SM2, 256);
    const u32 u4Second = m_fake.AddContainer(2, ALG_SM2, 256, ALG_SM2, 256);
    // The certificate is for the second container's exchange key, the material
    // for the first's index.
    const Bytes vCert = CertFor(Container(u4Second).blkExch);
    // Called only to set up the script; the certificate it returns is not used.
    PrepareImportedKey(ALG_SM2, 256);
    EXPECT_EQ(TARN_ERROR_CERT_CONTAINER, Import(KeyId("0E"), vCert, DerElement(0x04, Pattern(128, 9))));
    EXPECT_TRUE(m_logger->Contains("_u4CntId = " + Hex8(u4Second) + " CntId = " + Hex8(u4First)));
    // One envelope: a failure in the certificate step does not set off the SM2 retries.
    EXPECT_EQ(1u, m_script.vEnvelopes.size());
    EXPECT_EQ(3u, Container(u4First).blkInfo.m_blkAttrExch.m_u4ExistFlag) << "imported, no certificate";
    EXPECT_EQ(0u, m_fake.CountCalls("SlotWriteCert"));
}

// The import is not rolled back when the certificate write fails. The code reaches the caller
// through the leave message, without the separate result record that a failed import writes.
TEST_F(EncryptCertImportFake, FailedCertificateWriteAfterTheImportIsOnlyInTheLeaveMessage)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_SM2, 256);
    const Bytes vCert = PrepareImportedKey(ALG_SM2, 256);
    m_fake.Fail(SLOT_ENTRY_WRITECERT, 0x5A00E0DD);
    EXPECT_EQ(0x5A00E0DD, Import(KeyId("0E"), vCert, DerElement(0x04, Pattern(128, 9))));
    EXPECT_FALSE(HasRecord("u4Result = 5A00E0DD"));
    // Masked to the low three bits: 3 is the value for a key pair alone, so the bit worth 4 must
    // be clear.
    EXPECT_EQ(3u, Container(u4Cnt).blkInfo.m_blkAttrExch.m_u4ExistFlag & 7) << "key pair without certificate";
    EXPECT_TRUE(m_fake.Cert(u4Cnt, KEYSPEC_EXCHANGE).empty());
}

// Refusals before the envelope: one row each, with how far the call came.
enum class Stage { BeforeLock, BeforeImport };
// A BeforeLock row must show no SlotLock call, and a BeforeImport row exactly one, released again.
// pszMessage has to equal a whole log record, so a row also pins the text and the hex digits in
// it.
struct RefusalCase {
    const char *pszKeyId;
    int iCase; // 0 as is, 1 null text, 2 null key, 3 key length 0, 4 key length -1, 5 text length 0,
               // 6 undecodable certificate, 7 identifier of another key, 8 text past its work area
    u32 u4SignAlg, u4SignBits;
    u32 u4Expected;
    Stage stage;
    const char *pszMessage;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(RefusalCase)

class EncryptCertImportRefusals : public EncryptCertImportFake, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(EncryptCertImportRefusals, GiveTheirCodeAndImportNothing)
{
    // Calls the library directly instead of through Import, because these rows need null pointers
    // and lengths that do not match the data.
    const RefusalCase &c = GetParam();
    const u32 u4Cnt = m_fake.AddContainer(1, c.u4SignAlg, c.u4SignBits);
    const Bytes vCert = PrepareImportedKey(ALG_SM2, 256);
    const Bytes vMaterial = DerElement(0x04, Pattern(128, 9));
    // Case 6 is 300 bytes of 0x30: valid Base64, but what it decodes to is not a certificate.
    std::string strText = Base64Text(c.iCase == 6 ? Bytes(300, 0x30) : vCert, 64, "\r\n");
    if (c.iCase == 8) {
        // The text capacity is 5464 characters, so this is the shortest text that no longer fits.
        strText.assign(CERT_TEXT_CAPACITY + 1, 'A');
    }
    const std::string strKeyId =
        c.pszKeyId == nullptr ? std::string() : c.iCase == 7 ? std::string("AAAABBBBCCCCDDDE0E") : KeyId(c.pszKeyId);
    const int iReturned = ImportEncryptCertAndPrivateKey(
        c.pszKeyId == nullptr ? nullptr : strKeyId.c_str(), 0, c.iCase == 1 ? nullptr : strText.c_str(),
        c.iCase == 5 ? 0 : static_cast<int>(strText.size()), c.iCase == 2 ? nullptr : vMaterial.data(),
        c.iCase == 3 ? 0 : c.iCase == 4 ? -1 : static_cast<int>(vMaterial.size()));
    EXPECT_EQ(0, iReturned);
    EXPECT_EQ(static_cast<long long>(c.u4Expected), m_logger->LastLeaveResult("ImportEncryptCertAndPrivateKey"));
    EXPECT_TRUE(HasRecord(c.pszMessage)) << c.pszMessage;
    EXPECT_EQ(c.stage == Stage::BeforeLock ? 0u : 1u, m_fake.CountCalls("SlotLock"));
    EXPECT_EQ(m_fake.State().u4Locks, m_fake.State().u4Unlocks);
    EXPECT_EQ(0u, m_fake.CountCalls("SlotVerifyPin"));
    EXPECT_TRUE(m_script.vEnvelopes.empty());
    EXPECT_TRUE(m_fake.Cert(u4Cnt, KEYSPEC_EXCHANGE).empty());
}

// The first eight rows are decided from the arguments and the connected key's identifier alone, so
// the device is not locked. The last two print the container's value beside the expected one: type
// 0 (RSA) against 1 (SM2), and 0x400 (1024) against 0x800 (2048) bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncryptCertImportRefusals,
    ::testing::Values(
        RefusalCase{"0X", 0, ALG_SM2, 256, TARN_ERROR_KEYID, Stage::BeforeLock, "ParseKeyId failed!!!", "type X"},
        RefusalCase{nullptr, 0, ALG_SM2, 256, TARN_ERROR_KEYID, Stage::BeforeLock, "ParseKeyId failed!!!",
                    "null identifier"},
        RefusalCase{"0E", 1, ALG_SM2, 256, TARN_ERROR_PARAM, Stage::BeforeLock, "TARN_ERROR_PARAM", "null text"},
        RefusalCase{"0E", 2, ALG_SM2, 256, TARN_ERROR_PARAM, Stage::BeforeLock, "TARN_ERROR_PARAM", "null key"},
        RefusalCase{"0E", 3, ALG_SM2, 256, TARN_ERROR_PARAM, Stage::BeforeLock, "TARN_ERROR_PARAM", "key length 0"},
        RefusalCase{"0E", 4, ALG_SM2, 256, TARN_ERROR_PARAM, Stage::BeforeLock, "TARN_ERROR_PARAM",
                    "negative key length"},
        RefusalCase{"0E", 5, ALG_SM2, 256, TARN_ERROR_PARAM, Stage::BeforeLock, "TARN_ERROR_PARAM", "text length 0"},
        RefusalCase{"0E", 7, ALG_SM2, 256, TARN_ERROR_TARNID, Stage::BeforeLock, "CheckTarnIdWithUsbPort failed!!!",
                    "another key"},
        RefusalCase{"/E", 6, ALG_SM2, 256, TARN_ERROR_SETUP, Stage::BeforeImport, "u4Result = FFFFFFFF",
                    "undecodable certificate with index any"},
        RefusalCase{"0E", 8, ALG_SM2, 256, TARN_ERROR_TOO_LONG, Stage::BeforeImport, "u4Result = E06F0012",
                    "text of 5465 characters"},
        RefusalCase{"1E", 0, ALG_SM2, 256, TARN_ERROR_NO_CONTAINER, Stage::BeforeImport, "u4Result = E06F0006",
                    "no container of the index"},
        RefusalCase{"0E", 0, ALG_RSA, 1024, TARN_ERROR_KEYTYPE, Stage::BeforeImport,
                    "blkCntInfo.m_blkAttrSign.m_u4KeyType = 00000000, (u4AsymAlgId - 0x01) = 00000001",
                    "RSA container for an SM2 type"},
        RefusalCase{"0D", 0, ALG_RSA, 1024, TARN_ERROR_KEYLEN, Stage::BeforeImport,
                    "blkCntInfo.m_blkAttrSign.m_u4ModBits = 00000400, u4ModBits = 00000800",
                    "1024 bit container for a 2048 bit type"}),
    CaseNameFromWhy());

// Key material that does not have the envelope's form. Each lies right before
// an inaccessible page, so a read past iPrivateKeyLen faults.
struct MaterialCase {
    // The second character chooses the container, the certificate and the form the material is
    // read in.
    const char *pszTail;
    Bytes vMaterial;
    u32 u4Expected;
    std::string strWhy;
};
// GoogleTest finds this by argument type and prints the reason instead of the raw members when a
// case fails.
void PrintTo(const MaterialCase &c, std::ostream *pOut)
{
    *pOut << c.strWhy;
}

Bytes Truncated(const Bytes &v, size_t uLen)
{
    // uLen must not exceed the size of v, as the end iterator is not checked.
    return Bytes(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(uLen));
}

std::vector<MaterialCase> MaterialCases()
{
    std::vector<MaterialCase> v;
    const Rsa2048Material m = MakeRsa2048Material(Pattern(128, 1), Pattern(616, 2));
    const Bytes &w = m.vWhole;
    // Moves over the starts of the five elements: 4, 7, 16, 31 and 162. Each start gives two cuts,
    // one with nothing of the element left and one with only its tag, so the reader must check for
    // both the tag and the length octet.
    size_t uBoundary = 4; // 30 82 hh ll
    v.push_back({"0D", Truncated(w, 1), TARN_ERROR_KEY_MATERIAL, "tag only"});
    v.push_back({"0D", Truncated(w, 3), TARN_ERROR_KEY_MATERIAL, "outer length octets cut"});
    for (int i = 0; i < 5; ++i) {
        v.push_back({"0D", Truncated(w, uBoundary), TARN_ERROR_KEY_MATERIAL,
                     "cut before element " + std::to_string(i + 1)});
        v.push_back({"0D", Truncated(w, uBoundary + 1), TARN_ERROR_KEY_MATERIAL,
                     "cut after the tag of element " + std::to_string(i + 1)});
        uBoundary += m.vElements[i].size();
    }
    v.push_back({"0D", Truncated(w, w.size() - 1), TARN_ERROR_KEY_MATERIAL, "last byte missing"});
    Bytes vLong = w;
    // The length goes from 03 0A to 03 0B and claims 779 bytes where 778 are present.
    vLong[3] += 1;
    v.push_back({"0D", vLong, TARN_ERROR_KEY_MATERIAL, "outer length one past the end"});
    Bytes vShortOuter = w;
    // 782 - 4 - 620 leaves 158, written as 00 9E. The fifth element's bytes are still in the
    // buffer but outside the sequence, so it must be counted as absent.
    const size_t uFourElements = w.size() - 4 - m.vElements[4].size();
    vShortOuter[2] = static_cast<u8>(uFourElements >> 8);
    vShortOuter[3] = static_cast<u8>(uFourElements & 0xFF);
    v.push_back({"0D", vShortOuter, TARN_ERROR_KEY_MATERIAL, "outer length ends before the fifth element"});
    // Inner lengths that lie while the outer one tells the truth.
    v.push_back({"0D", {0x30, 0x03, 0x02, 0x7F, 0x01}, TARN_ERROR_KEY_MATERIAL, "first inner length past the end"});
    const Rsa2048Material s = MakeRsa2048Material(Pattern(4, 1), Pattern(8, 2));
    // The small material holds 27 + 6 + 10 = 43 bytes, so its outer header is two bytes long and
    // the fourth element starts at 29 and not at 31.
    const size_t uSmallFourth = 2 + s.vElements[0].size() + s.vElements[1].size() + s.vElements[2].size();
    Bytes vFourthLies = s.vWhole;
    vFourthLies[uSmallFourth + 1] = 0x7F;
    v.push_back({"0D", vFourthLies, TARN_ERROR_KEY_MATERIAL, "fourth length past the outer element"});
    Bytes vIntoTrailing = s.vWhole;
    // The fifth element starts at 35; its length byte goes from 8 to 9, and the byte added below
    // makes nine bytes available in the buffer. Only a check against the end of the outer element,
    // not of the buffer, refuses this.
    vIntoTrailing[uSmallFourth + s.vElements[3].size() + 1] += 1;
    vIntoTrailing.push_back(0x00);
    v.push_back({"0D", vIntoTrailing, TARN_ERROR_KEY_MATERIAL, "fifth reaches past the outer element"});
    const size_t uFourth = 4 + m.vElements[0].size() + m.vElements[1].size() + m.vElements[2].size();
    Bytes vFifthLies = w;
    const size_t uFifth = uFourth + m.vElements[3].size();
    vFifthLies[uFifth + 3] += 1; // 04 82 02 68 -> 02 69
    v.push_back({"0D", vFifthLies, TARN_ERROR_KEY_MATERIAL, "fifth length one past the end"});
    Bytes vIndefinite = w;
    // 80 announces a long form with zero length octets, the indefinite form of BER, which DER does
    // not allow.
    vIndefinite[1] = 0x80;
    v.push_back({"0D", vIndefinite, TARN_ERROR_KEY_MATERIAL, "outer long form with no length octets"});
    Bytes vInnerIndefinite = w;
    vInnerIndefinite[uFourth + 1] = 0x80;
    v.push_back({"0D", vInnerIndefinite, TARN_ERROR_KEY_MATERIAL, "fourth long form with no length octets"});
    Bytes vFive = w;
    // Five octets do not fit a 32-bit length, so the count itself must be refused before the value
    // is built up.
    vFive[1] = 0x85;
    v.push_back({"0D", vFive, TARN_ERROR_KEY_MATERIAL, "outer long form with five length octets"});
    Bytes vFour = w;
    // Four octets do fit, but they take in the first bytes of the contents: 03 0A 02 01 is a
    // length of about 51 million, far past the 782 bytes given.
    vFour[1] = 0x84;
    v.push_back({"0D", vFour, TARN_ERROR_KEY_MATERIAL, "outer long form with four length octets"});
    Bytes vInnerFive = w;
    vInnerFive[uFifth + 1] = 0x85;
    v.push_back({"0D", vInnerFive, TARN_ERROR_KEY_MATERIAL, "fifth long form with five length octets"});
    // The outer length is correct here, so the refusal comes from the missing fifth element and
    // not from a bad length.
    v.push_back({"0D",
                 DerElement(0x30, Concat({m.vElements[0], m.vElements[1], m.vElements[2], m.vElements[3]})),
                 TARN_ERROR_KEY_MATERIAL, "four elements"});
    v.push_back({"0D", DerElement(0x30, {}), TARN_ERROR_KEY_MATERIAL, "empty sequence"});
    // This and the next case are well formed but larger than the envelope's blocks of 256 and 2048
    // bytes, hence the different code.
    v.push_back({"0D", MakeRsa2048Material(Pattern(FIRST_BLOCK_MAX + 1, 1), Pattern(616, 2)).vWhole,
                 TARN_ERROR_TOO_LONG, "fourth content of 257 bytes"});
    v.push_back({"0D", MakeRsa2048Material(Pattern(128, 1), Pattern(SECOND_BLOCK_MAX + 1, 2)).vWhole,
                 TARN_ERROR_TOO_LONG, "fifth content of 2049 bytes"});

    const Bytes vSm2 = DerElement(0x04, Pattern(128, 5));
    // The minimum is 96 bytes, 64 for C1 and 32 for C3; below that there is no room for both
    // parts, and reordering could not split the block.
    v.push_back({"0E", DerElement(0x04, Pattern(SM2_CIPHER_MIN - 1, 5)), TARN_ERROR_KEY_MATERIAL,
                 "SM2 block of 95 bytes"});
    v.push_back({"0E", DerElement(0x04, Pattern(SECOND_BLOCK_MAX + 1, 5)), TARN_ERROR_TOO_LONG,
                 "SM2 block of 2049 bytes"});
    v.push_back({"0E", Truncated(vSm2, vSm2.size() - 1), TARN_ERROR_KEY_MATERIAL, "SM2 last byte missing"});
    // The two bytes are 04 81: the long form is announced, but its one length octet is cut off.
    v.push_back({"0E", Truncated(vSm2, 2), TARN_ERROR_KEY_MATERIAL, "SM2 header only"});
    v.push_back({"0E", Truncated(vSm2, 1), TARN_ERROR_KEY_MATERIAL, "SM2 tag only"});
    Bytes vSm2Five = vSm2;
    vSm2Five[1] = 0x85;
    v.push_back({"0E", vSm2Five, TARN_ERROR_KEY_MATERIAL, "SM2 long form with five length octets"});
    Bytes vSm2None = vSm2;
    vSm2None[1] = 0x80;
    v.push_back({"0E", vSm2None, TARN_ERROR_KEY_MATERIAL, "SM2 long form with no length octets"});

    // This type has no DER form to break, so its length is the one thing checked here. 2048 bytes
    // would pad to 2056 and overrun the buffer of 2048.
    v.push_back({"0C", Pattern(RSA1024_MATERIAL_MAX + 1, 5), TARN_ERROR_TOO_LONG, "RSA-1024 key of 2048 bytes"});
    return v;
}

class EncryptCertImportMaterial : public EncryptCertImportFake, public ::testing::WithParamInterface<MaterialCase> {};

TEST_P(EncryptCertImportMaterial, FailsWithItsCodeReadsNothingPastItsEndAndLeavesTheContainer)
{
    const MaterialCase &c = GetParam();
    const bool bSm2 = c.pszTail[1] == 'E';
    const u32 u4Bits = c.pszTail[1] == 'C' ? 1024 : 2048;
    // Each container gets an exchange pair as well, so the comparisons at the end can show that an
    // existing pair was left alone.
    const u32 u4Cnt = bSm2 ? m_fake.AddContainer(1, ALG_SM2, 256, ALG_SM2, 256)
                           : m_fake.AddContainer(1, ALG_RSA, u4Bits, ALG_RSA, 1024);
    const BlkCntInfo blkBefore = Container(u4Cnt).blkInfo;
    const BlkPubKey blkExchBefore = Container(u4Cnt).blkExch;
    const Bytes vCert = PrepareImportedKey(bSm2 ? ALG_SM2 : ALG_RSA, bSm2 ? 256 : u4Bits);

    // Without a terminator the last byte of the material is the last readable one, so reading a
    // single byte too far faults and does not pass unnoticed.
    GuardedText material(std::string(c.vMaterial.begin(), c.vMaterial.end()), GuardedText::kNoTerminator);
    EXPECT_EQ(c.u4Expected, Import(KeyId(c.pszTail), vCert, reinterpret_cast<const u8 *>(material.Get()),
                                   static_cast<int>(c.vMaterial.size())));
    EXPECT_TRUE(HasRecord("u4Result = " + Hex8(c.u4Expected)));
    // Bad material has to be found before the PIN check and before the device call, so neither may
    // have taken place.
    EXPECT_TRUE(m_script.vEnvelopes.empty());
    EXPECT_EQ(0u, m_fake.CountCalls("SlotVerifyPin"));
    EXPECT_EQ(0u, m_fake.CountCalls("SlotWriteCert"));
    EXPECT_EQ(0, std::memcmp(&blkBefore, &Container(u4Cnt).blkInfo, sizeof(blkBefore)));
    EXPECT_EQ(0, std::memcmp(&blkExchBefore, &Container(u4Cnt).blkExch, sizeof(blkExchBefore)));
}

INSTANTIATE_TEST_SUITE_P(Cases, EncryptCertImportMaterial, ::testing::ValuesIn(MaterialCases()),
                         [](const ::testing::TestParamInfo<MaterialCase> &info) {
                             // GoogleTest takes only letters, digits and underscores in case
                             // names, so the rest become underscores. The index is added because
                             // two reasons could turn into the same name.
                             std::string strName;
                             for (char ch : info.param.strWhy) {
                                 strName += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return strName + "_" + std::to_string(info.index);
                         });

// The walker alone: material that ends exactly where the fifth element ends is
// taken whatever follows it.
TEST(LocateEnvelopeContents, TrailingBytesAfterTheOuterElementAreNotRead)
{
    const Rsa2048Material m = MakeRsa2048Material(Pattern(3, 1), Pattern(8, 2));
    Bytes vPadded = m.vWhole;
    // The sequence ends at byte 44 of 46. Spare bytes after it are accepted, while an element that
    // needs them is refused, as in the case where the fifth reaches past the outer element.
    vPadded.insert(vPadded.end(), {0x00, 0x00});
    DerContent first, second;
    ASSERT_EQ(0u, LocateEnvelopeContents(vPadded.data(), static_cast<u32>(vPadded.size()), 2048, &first, &second));
    EXPECT_EQ(Pattern(3, 1), Bytes(first.pu1Data, first.pu1Data + first.u4Len));
    EXPECT_EQ(Pattern(8, 2), Bytes(second.pu1Data, second.pu1Data + second.u4Len));
}

} // namespace
