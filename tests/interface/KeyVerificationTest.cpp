// VerifyKey through the core library over a scripted slot table: the bits of
// its result, the cases it cannot carry out, the order of the slot calls, the
// hash of the sign test, the SM2 reordering and the expected key usages.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureLogger.h"
#include "CaseNames.h"
#include "FakeSlotTable.h"
#include "GuardedText.h"
#include "TestCertificate.h"
#include "interface/KeyVerification.h"
#include "interface/ModuleState.h"
#include "interface/SelfTests.h"
#include "interface/TarnVorel.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Der.h"

namespace {

// Sixteen characters that open a key identifier. The container index follows as character 16, the
// key type as character 17 and, where given, the usage as character 18, so "AAAABBBBCCCCDDDD0D0"
// asks for index 0, type D, usage character 0. The fixture's certificates carry the same text as
// their name.
constexpr char kTarnId[] = "AAAABBBBCCCCDDDD";
// An error code handed to the fake and expected back unchanged, either as VerifyKey's own code or
// in the logged text "u4Result = 5A00F0AB".
constexpr u32 kInjected = 0x5A00F0AB;

// Eight upper case digits padded with zeros, as the log messages print a u32: 0x400 becomes
// "00000400". The buffer holds the eight digits and the terminator.
std::string Hex8(u32 u4)
{
    char sz[9];
    std::snprintf(sz, sizeof(sz), "%08X", u4);
    return sz;
}

// The key a key type character names.
struct KeyShape {
    u32 u4Alg;
    u32 u4Bits;
    u32 u4ExchBits; // 0: single-certificate key type
};

// The default branch serves type 'E', but it also takes an unlisted character, so a mistyped case
// silently becomes a double SM2 key instead of failing here.
KeyShape ShapeOf(char cType)
{
    switch (cType) {
    case '0': return {ALG_RSA, 1024, 0};
    case '2': return {ALG_RSA, 2048, 0};
    case '4': return {ALG_SM2, 256, 0};
    case 'C': return {ALG_RSA, 1024, 1024};
    case 'D': return {ALG_RSA, 2048, 1024};
    default: return {ALG_SM2, 256, 256};
    }
}

// The members are public because the lambdas in the case tables are not part of the class and
// reach the fake through a VerifyKeyFake reference.
class VerifyKeyFake : public ::testing::Test {
public:
    // The key-event lock VerifyKey's hand-out mark takes, as the DLL's entry point makes it.
    static void SetUpTestSuite()
    {
        // Each suite derived from this fixture runs SetUpTestSuite again. The static initializer
        // keeps the attach to one run per process however many suites are selected.
        static const bool s_bAttached = [] {
            ModuleProcessAttach(GetModuleHandleA(nullptr));
            return true;
        }();
        (void)s_bAttached;
    }
    // The reference points into the fake's own state, so a test can alter presence bits or
    // certificates after the container was added. An unknown id records a test failure and then
    // yields the first container only because something must be returned; at least one container
    // must therefore exist.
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
    // Builds the certificate over the public key the container really holds for u4KeySpec, so it
    // passes the key comparison and only strName decides the name check. Storing the result under
    // the other key spec gives a certificate for the wrong key.
    std::vector<u8> CertFor(u32 u4CntId, u32 u4KeySpec, const std::string &strName)
    {
        const FakeContainer &cnt = Container(u4CntId);
        const BlkPubKey &blk = u4KeySpec == KEYSPEC_SIGNATURE ? cnt.blkSign : cnt.blkExch;
        return BuildTestCertificate(AlgOf(blk), CertPubKeyBits(blk), strName);
    }
    // A complete key of the type in container number 1: key pairs as the type
    // requires, each with its certificate; the device decrypts the test data.
    u32 AddCompleteKey(char cType)
    {
        // Container number 1 is the one that index character 0 selects; the case "10" below relies
        // on index 1 finding nothing here. An exchange algorithm of 0 goes with the single types.
        const KeyShape shape = ShapeOf(cType);
        const u32 u4Cnt = m_fake.AddContainer(1, shape.u4Alg, shape.u4Bits, shape.u4ExchBits != 0 ? shape.u4Alg : 0,
                                              shape.u4ExchBits);
        m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, CertFor(u4Cnt, KEYSPEC_SIGNATURE, kTarnId));
        if (shape.u4ExchBits != 0) {
            m_fake.SetCert(u4Cnt, KEYSPEC_EXCHANGE, CertFor(u4Cnt, KEYSPEC_EXCHANGE, kTarnId));
            // The encryption test uses eleven bytes less than the modulus: a 1024 bit exchange key
            // gives 128 - 11 = 117 bytes and SM2 gives 32 - 11 = 21. The scripted plaintext must
            // have exactly this length and be filled with the character '1', or the comparison
            // after decryption fails.
            const u32 u4ModLen = shape.u4Alg == ALG_SM2 ? 32 : shape.u4ExchBits / 8;
            m_fake.State().vPlaintext.assign(u4ModLen - 11, '1');
            if (shape.u4Alg == ALG_SM2) {
                // C1, C2, C3 as a device returns them: room to reorder.
                m_fake.State().vCiphertext.assign(64 + 21 + 32, 0x5C);
            }
        }
        // Usages as GenerateKeyPairs and the encryption import leave them for usage character '0'.
        m_fake.State().au1Usage[KEYSPEC_SIGNATURE] = 5;
        // These values matter only when the test also sets u1KeyUsageSupport. Without it VerifyKey
        // does not ask for the key attributes.
        m_fake.State().au1Usage[KEYSPEC_EXCHANGE] = 4;
        return u4Cnt;
    }
    // VerifyKey's result; the leave message must show the same and every lock be released.
    u32 Verify(const std::string &strKeyId, u32 *pu4Result = nullptr)
    {
        // Port 0 is addressed as slot 1 in the recorded calls, for example "SlotGetTarnId 1".
        const u32 u4Ret = VerifyKey(strKeyId.c_str(), 0);
        const long long llResult = m_logger->LastLeaveResult("VerifyKey");
        EXPECT_TRUE(m_logger->Contains(" lRet = " + Hex8(u4Ret))) << "the leave message shows lRet";
        // A failed check sets a bit in the return value but leaves the code at 0. A nonzero code
        // belongs solely to VERIFY_NOT_CARRIED_OUT, and this line tests both directions of that
        // rule.
        EXPECT_EQ(llResult != 0, u4Ret == VERIFY_NOT_CARRIED_OUT) << "a code exactly when it could not be carried out";
        // Compares the totals since the fixture was built, so it also holds for a test that calls
        // Verify twice and for runs that end before the lock, where both counts are 0.
        EXPECT_EQ(m_fake.State().u4Locks, m_fake.State().u4Unlocks) << "every lock released";
        if (pu4Result != nullptr) {
            *pu4Result = static_cast<u32>(llResult);
        }
        return u4Ret;
    }
    // The tail is the index character, the type character and optionally the usage character.
    std::string KeyId(const char *pszTail) const { return std::string(kTarnId) + pszTail; }
    // Changes what the device reports, not what the caller asks for. A test with its own
    // identifier must use the same text in the key identifier and the certificates, or the port
    // check or the name check fails first.
    void SetTarnId(const std::string &strId) { m_fake.State().vTarnId.assign(strId.begin(), strId.end()); }

    // Declaration order counts: the logger is constructed before the fake and destroyed after it,
    // so it is in place for the fake's whole life.
    ScopedCaptureLogger m_logger;
    FakeSlotTable m_fake;
};

// ---- complete keys ----

struct CompleteCase {
    char cType;
    bool bUsage;
    u32 u4Capability;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(CompleteCase)

class VerifyKeyComplete : public VerifyKeyFake, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P(VerifyKeyComplete, PassesEveryCheck)
{
    const CompleteCase &c = GetParam();
    m_fake.State().u1KeyUsageSupport = c.bUsage ? 1 : 0;
    m_fake.State().u4Capability = c.u4Capability;
    AddCompleteKey(c.cType);
    // The usage character is present for devices without usage support too, where the checks pass
    // just the same.
    const std::string strKeyId = KeyId("0") + c.cType + "0";
    // Starts at 1 so that the comparison with 0 below proves Verify wrote the value.
    u32 u4Result = 1;
    EXPECT_EQ(0u, Verify(strKeyId, &u4Result));
    EXPECT_EQ(0u, u4Result);
    EXPECT_EQ(c.bUsage ? 1u : 0u, m_fake.CountCalls("SlotSetKeyOperation"));
    if (c.bUsage) {
        // The tail of the recorded call repeats the last three characters of the identifier, "0D0"
        // for type D.
        EXPECT_NE(m_fake.State().vCalls.end(), std::find(m_fake.State().vCalls.begin(), m_fake.State().vCalls.end(),
                                                         std::string("SlotSetKeyOperation 1 10 0") + c.cType + "0"));
    }
    // A double type has two key pairs, hence two certificates and, on a usage device, two
    // attribute queries. A single type has one of each.
    const bool bDouble = ShapeOf(c.cType).u4ExchBits != 0;
    EXPECT_EQ(c.bUsage ? (bDouble ? 2u : 1u) : 0u, m_fake.CountCalls("SlotGetKeyAttribute"));
    EXPECT_EQ(bDouble ? 2u : 1u, m_fake.CountCalls("SlotReadCert"));
    // The device's self test takes the place of hashing and signing, so exactly one of the two
    // calls appears. It does not replace the encryption test, which runs for double types whatever
    // this bit says.
    const bool bSelfTest = (c.u4Capability & TOKEN_CAP_TEST_KEYPAIR) != 0;
    EXPECT_EQ(bSelfTest ? 1u : 0u, m_fake.CountCalls("SlotTestKeyPair"));
    EXPECT_EQ(bSelfTest ? 0u : 1u, m_fake.CountCalls("SlotSignHash"));
    EXPECT_EQ(bDouble ? 1u : 0u, m_fake.CountCalls("SlotAsymDecrypt"));
    EXPECT_TRUE(m_logger->Contains("Vorel VerifyKey leave u4Result = 00000000 lRet = 00000000"));
}

// CaseNameFromWhy supplies the test names here and in the other tables. Googletest requires
// distinct names within one instantiation, so a new entry needs a pszWhy text of its own.
INSTANTIATE_TEST_SUITE_P(
    Keys, VerifyKeyComplete,
    ::testing::Values(CompleteCase{'0', false, 0, "RSA 1024 single"},
                      CompleteCase{'2', false, 0, "RSA 2048 single"},
                      CompleteCase{'4', false, 0, "SM2 single"},
                      CompleteCase{'0', true, 0, "RSA 1024 single on a usage device"},
                      CompleteCase{'4', true, TOKEN_CAP_TEST_KEYPAIR, "SM2 single usage device with self test"},
                      CompleteCase{'C', false, 0, "RSA 1024 double"},
                      CompleteCase{'D', true, 0, "RSA 2048 double on a usage device"},
                      CompleteCase{'E', false, 0, "SM2 double"},
                      CompleteCase{'E', true, TOKEN_CAP_TEST_KEYPAIR, "SM2 double usage device with self test"},
                      CompleteCase{'E', false, TOKEN_CAP_SM2_C1C3C2 | TOKEN_CAP_TEST_KEYPAIR,
                                   "SM2 double with both capability bits"}),
    CaseNameFromWhy());

TEST_F(VerifyKeyFake, CallsAndMessagesOfACompleteSingleKey)
{
    const u32 u4Cnt = AddCompleteKey('0');
    ASSERT_EQ(0u, Verify(KeyId("00")));
    const std::string strCnt = std::to_string(u4Cnt);
    // The exact order is the point. The identifier is read before the lock, so a wrong key is
    // turned away without locking. It is read again before the hash is created because the device
    // offers none and the identifier must decide. The hash is destroyed before the unlock. For the
    // 1024 bit key the signature is 128 bytes long.
    const std::vector<std::string> vExpected = {
        "SlotGetTarnId 1", "SlotLock 1", "SlotGetDeviceInfo 1", "SlotEnumContainers 1 32",
        "SlotGetContainerInfo " + strCnt, "SlotReadCert " + strCnt + " 2 4096",
        "SlotExportPublicKey " + strCnt + " 2", "SlotGetTokenInfo 1", "SlotGetDeviceInfo 1",
        "SlotExportPublicKey " + strCnt + " 2", "SlotGetTarnId 1", "SlotCreateHash 1 80000002", "SlotHashData 77 5 1",
        "SlotVerifyPin 1 1 0", "SlotSignHash " + strCnt + " 2 77 256", "SlotVerifySignature 1 128 77 128",
        "SlotDestroyHash 77", "SlotUnlock 1"};
    EXPECT_EQ(vExpected, m_fake.State().vCalls);
    // The sign test hashes "abcd" together with its terminating zero, which makes the length 5 in
    // the SlotHashData call above.
    EXPECT_EQ((std::vector<u8>{'a', 'b', 'c', 'd', 0x00}), m_fake.State().vLastHashData);
    const std::vector<std::string> vMessages = {
        "Vorel VerifyKey enter pszKeyId = AAAABBBBCCCCDDDD00 iUsbPort = 00000000", "TarnCntIndex2SlotCntId IN",
        "Vorel blkPubKey.m_u4ModLen = 00000080",
        "Vorel pblkSign1GHashSup md5 = 00 sha1 = 00 sha256 = 00 sha384 = 00 sha512 = 00 sm3 = 00",
        "Vorel pblkSign1GHashSup ALL FALSE!!! NO Q41T???",
        "Vorel VerifyKey leave u4Result = 00000000 lRet = 00000000"};
    EXPECT_EQ(vMessages, m_logger->Texts());
}

TEST_F(VerifyKeyFake, IndexAnyFindsTheContainerByAlgorithm)
{
    // The SM2 container comes first so that taking simply the first one would fail. Type 2 must
    // pass over it and settle on the RSA container. The index character '/' lies one below '0', so
    // as a byte the index becomes 0xFF.
    m_fake.AddContainer(1, ALG_SM2, 256);
    const u32 u4Cnt = m_fake.AddContainer(2, ALG_RSA, 2048);
    m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, CertFor(u4Cnt, KEYSPEC_SIGNATURE, kTarnId));
    EXPECT_EQ(0u, Verify(KeyId("/2")));
    EXPECT_TRUE(m_logger->Contains("IndexAny2SlotCntId IN"));
    EXPECT_FALSE(m_logger->Contains("TarnCntIndex2SlotCntId IN"));
}

// ---- each bit alone ----

// A certificate for a key that is not in the container.
std::vector<u8> ForeignCert(u32 u4Alg, u32 u4Bits)
{
    BlkPubKey blk;
    FakePublicKey(0x999, KEYSPEC_SIGNATURE, u4Alg, u4Bits, &blk);
    return BuildTestCertificate(AlgOf(blk), CertPubKeyBits(blk), kTarnId);
}

// fnBreak receives a key that would pass every check and spoils one thing about it. pszMessage is
// text the log must contain, which shows that the bit came from the intended check.
struct BitCase {
    char cType;
    bool bUsage;
    std::function<void(VerifyKeyFake &, u32 u4Cnt)> fnBreak;
    u32 u4Expected;
    const char *pszMessage;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(BitCase)

class VerifyKeyBits : public VerifyKeyFake, public ::testing::WithParamInterface<BitCase> {};

TEST_P(VerifyKeyBits, AKeyBuiltToFailOneCheckSetsOnlyItsBit)
{
    const BitCase &c = GetParam();
    m_fake.State().u1KeyUsageSupport = c.bUsage ? 1 : 0;
    const u32 u4Cnt = AddCompleteKey(c.cType);
    // Runs after AddCompleteKey, since it edits the container and overwrites scripted values which
    // that method sets.
    c.fnBreak(*this, u4Cnt);
    u32 u4Result = 1;
    EXPECT_EQ(c.u4Expected, Verify(KeyId("0") + c.cType + "0", &u4Result));
    EXPECT_EQ(0u, u4Result) << "every check was carried out";
    EXPECT_TRUE(m_logger->Contains(c.pszMessage)) << c.pszMessage;
}

// Gives access to the exchange attributes that the container reports, apart from the certificate
// it stores. Changing the presence bits therefore makes a device that claims one thing and still
// delivers another.
BlkKeyAttr &Exch(VerifyKeyFake &t, u32 u4Cnt)
{
    return t.Container(u4Cnt).blkInfo.m_blkAttrExch;
}

// Presence value 4 is the certificate and 3 is the key pair without it; 5 lacks one half of the
// pair. A single type must show none of these for the exchange key and a double type needs them
// all. Refusals while signing, self testing or encrypting belong here as well: they count as a
// failed check with a bit of its own and do not abort the run.
INSTANTIATE_TEST_SUITE_P(
    Bits, VerifyKeyBits,
    ::testing::Values(
        BitCase{'0', false,
                [](VerifyKeyFake &t, u32 u4Cnt) {
                    // Same length as kTarnId with only the last character changed, so a comparison
                    // that stops early would miss it.
                    t.m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, t.CertFor(u4Cnt, KEYSPEC_SIGNATURE, "AAAABBBBCCCCDDDX"));
                },
                VERIFY_CERT_NAME, "CheckCertCnWithTarnId failed!!!", "signing certificate of another name"},
        BitCase{'4', false,
                [](VerifyKeyFake &t, u32 u4Cnt) {
                    // Fifteen characters, a prefix of kTarnId. With the seventeen character name
                    // in the next case it shows that the lengths must agree too, in both
                    // directions.
                    t.m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, t.CertFor(u4Cnt, KEYSPEC_SIGNATURE, "AAAABBBBCCCCDDD"));
                },
                VERIFY_CERT_NAME, "CheckCertCnWithTarnId failed!!!", "signing certificate name one short"},
        BitCase{'E', false,
                [](VerifyKeyFake &t, u32 u4Cnt) {
                    t.m_fake.SetCert(u4Cnt, KEYSPEC_EXCHANGE,
                                     t.CertFor(u4Cnt, KEYSPEC_EXCHANGE, "AAAABBBBCCCCDDDDE"));
                },
                VERIFY_CERT_NAME, "CheckCertCnWithTarnId failed!!!", "encryption certificate name one longer"},
        BitCase{'0', false,
                [](VerifyKeyFake &t, u32 u4Cnt) {
                    t.m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, ForeignCert(ALG_RSA, 1024));
                },
                VERIFY_CERT_PUBKEY, "Vorel VerifyKey CheckCertPubKeyWithKeyPubKey KEYSPEC_SIGNATURE failed!!!",
                "signing certificate for another key"},
        BitCase{'C', false,
                [](VerifyKeyFake &t, u32 u4Cnt) {
                    // Both keys of type C are RSA 1024, so algorithm and size agree and only the
                    // key value gives the exchanged certificate away.
                    t.m_fake.SetCert(u4Cnt, KEYSPEC_EXCHANGE, t.CertFor(u4Cnt, KEYSPEC_SIGNATURE, kTarnId));
                },
                VERIFY_CERT_PUBKEY, "Vorel VerifyKey CheckCertPubKeyWithKeyPubKey KEYSPEC_KEYEXCHANGE failed!!!",
                "encryption certificate for the signature key"},
        BitCase{'0', false, [](VerifyKeyFake &t, u32 u4Cnt) { Exch(t, u4Cnt).m_u4ExistFlag = EXIST_CERT; },
                VERIFY_EXCH_CERT, "blkCntInfo.m_blkAttrExch.m_u4ExistFlag = 00000004",
                "single key with an exchange certificate alone"},
        BitCase{'D', false, [](VerifyKeyFake &t, u32 u4Cnt) { Exch(t, u4Cnt).m_u4ExistFlag = 3; },
                VERIFY_EXCH_CERT, "blkCntInfo.m_blkAttrExch.m_u4ExistFlag = 00000003",
                "double key whose presence bits lack the certificate that still reads"},
        BitCase{'2', false,
                [](VerifyKeyFake &t, u32 u4Cnt) { Exch(t, u4Cnt) = {3, ALG_RSA - 1, 1024, {}}; },
                VERIFY_EXCH_KEYPAIR, "blkCntInfo.m_blkAttrExch.m_u4ExistFlag = 00000003",
                "single key with an exchange key pair"},
        BitCase{'E', false, [](VerifyKeyFake &t, u32 u4Cnt) { Exch(t, u4Cnt).m_u4ExistFlag = 5; },
                VERIFY_EXCH_KEYPAIR, "blkCntInfo.m_blkAttrExch.m_u4ExistFlag = 00000005",
                "double key whose presence bits lack the key pair"},
        BitCase{'0', false, [](VerifyKeyFake &t, u32) { t.m_fake.State().u4VerifySignatureResult = kInjected; },
                VERIFY_SIGN_TEST, "TestSignVerify failed!!!", "signature does not verify"},
        BitCase{'4', false, [](VerifyKeyFake &t, u32) { t.m_fake.Fail(SLOT_ENTRY_SIGNHASH, kInjected); },
                VERIFY_SIGN_TEST, "u4Result = 5A00F0AB", "device refuses to sign"},
        BitCase{'2', false,
                [](VerifyKeyFake &t, u32) {
                    // Here the self test call succeeds and its answer is not ok. In the case after
                    // this one the call itself fails. Both end in the same bit but with different
                    // log texts.
                    t.m_fake.State().u4Capability = TOKEN_CAP_TEST_KEYPAIR;
                    t.m_fake.State().u4TestKeyPairOk = 0;
                },
                VERIFY_SIGN_TEST, "TestSignVerify failed!!!", "device self test answers not ok"},
        BitCase{'0', false,
                [](VerifyKeyFake &t, u32) {
                    t.m_fake.State().u4Capability = TOKEN_CAP_TEST_KEYPAIR;
                    t.m_fake.Fail(SLOT_ENTRY_TESTKEYPAIR, kInjected);
                },
                VERIFY_SIGN_TEST, "u4Result = 5A00F0AB", "device self test fails"},
        BitCase{'C', false, [](VerifyKeyFake &t, u32) { t.m_fake.State().vPlaintext.back() = '2'; },
                VERIFY_ENC_TEST, "TestEncDec failed!!!", "decryption gives other bytes"},
        BitCase{'D', false, [](VerifyKeyFake &t, u32) { t.m_fake.State().vPlaintext.pop_back(); },
                VERIFY_ENC_TEST, "TestEncDec failed!!!", "decryption one byte short"},
        BitCase{'E', false, [](VerifyKeyFake &t, u32) { t.m_fake.Fail(SLOT_ENTRY_ASYMENCRYPT, kInjected); },
                VERIFY_ENC_TEST, "u4Result = 5A00F0AB", "device refuses to encrypt"},
        BitCase{'0', true, [](VerifyKeyFake &t, u32) { t.m_fake.State().au1Usage[KEYSPEC_SIGNATURE] = 2; },
                VERIFY_KEY_USAGE, "KeyUsage err !!! should be 05", "signature key of usage 2 where 5 is expected"},
        BitCase{'D', true, [](VerifyKeyFake &t, u32) { t.m_fake.State().au1Usage[KEYSPEC_EXCHANGE] = 5; },
                VERIFY_KEY_USAGE, "KeyUsage err !!! should be 04", "exchange key of usage 5"},
        BitCase{'E', true, [](VerifyKeyFake &t, u32) { t.m_fake.State().au1Usage[KEYSPEC_SIGNATURE] = 4; },
                VERIFY_KEY_USAGE, "KeyUsage err !!! should be 05", "double key signature usage wrong"}),
    CaseNameFromWhy());

TEST_F(VerifyKeyFake, FailedChecksAddUpAndTheLaterOnesStillRun)
{
    m_fake.State().u1KeyUsageSupport = 1;
    const u32 u4Cnt = AddCompleteKey('E');
    // The foreign certificate carries the right name, so VERIFY_CERT_NAME stays clear in the sum
    // expected below.
    m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, ForeignCert(ALG_SM2, 256));
    m_fake.State().u4VerifySignatureResult = kInjected;
    // An empty decryption result differs from the 21 bytes expected for SM2.
    m_fake.State().vPlaintext.clear();
    m_fake.State().au1Usage[KEYSPEC_SIGNATURE] = 2;
    m_fake.State().au1Usage[KEYSPEC_EXCHANGE] = 2;
    // Four separate failures give four bits in one result. That the last of them is present shows
    // that no earlier failure ended the run.
    EXPECT_EQ(VERIFY_CERT_PUBKEY | VERIFY_SIGN_TEST | VERIFY_ENC_TEST | VERIFY_KEY_USAGE, Verify(KeyId("0E0")));
    // Signature and exchange usage share one bit, so only the number of messages tells that both
    // were examined: 2 was found where 5 and 4 are expected.
    EXPECT_EQ(2u, m_logger->Count("KeyUsage err !!! should be "));
}

// ---- cannot be carried out ----

struct NotCarriedOutCase {
    const char *pszTail;
    bool bUsage;
    std::function<void(VerifyKeyFake &)> fnSetUp;
    u32 u4Code;
    bool bLocked;
    const char *pszMessage;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(NotCarriedOutCase)

class VerifyKeyNotCarriedOut : public VerifyKeyFake, public ::testing::WithParamInterface<NotCarriedOutCase> {};

TEST_P(VerifyKeyNotCarriedOut, ReturnsAllBitsWithTheCodeInTheLeaveMessage)
{
    const NotCarriedOutCase &c = GetParam();
    m_fake.State().u1KeyUsageSupport = c.bUsage ? 1 : 0;
    c.fnSetUp(*this);
    u32 u4Result = 0;
    EXPECT_EQ(VERIFY_NOT_CARRIED_OUT, Verify(KeyId(c.pszTail), &u4Result));
    EXPECT_EQ(c.u4Code, u4Result);
    // VERIFY_NOT_CARRIED_OUT has all 32 bits set and so cannot be mistaken for a combination of
    // check bits; the reason is found only in the code.
    EXPECT_TRUE(m_logger->Contains("Vorel VerifyKey leave u4Result = " + Hex8(c.u4Code) + " lRet = FFFFFFFF"));
    EXPECT_EQ(c.bLocked ? 1u : 0u, m_fake.State().u4Locks);
    EXPECT_TRUE(m_logger->Contains(c.pszMessage)) << c.pszMessage;
}

// Leaves the device without a container, which suits identifiers that are rejected before the
// device is looked at.
void NoSetUp(VerifyKeyFake &) {}

// The entries follow the run. Parsing and the port check fail before the lock; everything after
// that fails under it. The usage character is judged only on a usage device, hence after the lock.
// The reported key type is the algorithm number less one, so RSA shows 0 where SM2 needs 1. Sizes
// appear in hexadecimal: 00000400 is 1024 and 00000800 is 2048.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyKeyNotCarriedOut,
    ::testing::Values(
        NotCarriedOutCase{"06", false, NoSetUp, TARN_ERROR_KEYID, false, "ParseKeyId failed!!!", "key type 6"},
        NotCarriedOutCase{"0", false, NoSetUp, TARN_ERROR_KEYID, false, "ParseKeyId failed!!!", "no key type"},
        NotCarriedOutCase{"00", false, [](VerifyKeyFake &t) { t.SetTarnId("AAAABBBBCCCCDDDE"); }, TARN_ERROR_TARNID,
                          false, "CheckTarnIdWithUsbPort failed!!!", "other key on the port"},
        NotCarriedOutCase{"007", true, [](VerifyKeyFake &t) { t.AddCompleteKey('0'); }, TARN_ERROR_KEYID, true,
                          "ParseKeyIdUsage failed!!!", "usage character 7 on a usage device"},
        NotCarriedOutCase{"00", true, [](VerifyKeyFake &t) { t.AddCompleteKey('0'); }, TARN_ERROR_KEYID, true,
                          "ParseKeyIdUsage failed!!!", "no usage character on a usage device"},
        NotCarriedOutCase{"10", false, [](VerifyKeyFake &t) { t.AddCompleteKey('0'); }, TARN_ERROR_NO_CONTAINER, true,
                          "Vorel u1CntIndex = 01 xxx2SlotCntId failed!!!", "no container of index 1"},
        NotCarriedOutCase{"/4", false, [](VerifyKeyFake &t) { t.AddCompleteKey('0'); }, TARN_ERROR_NO_CONTAINER, true,
                          "Vorel u1CntIndex = FF xxx2SlotCntId failed!!!", "no SM2 container for any index"},
        NotCarriedOutCase{"00", false,
                          [](VerifyKeyFake &t) {
                              t.AddCompleteKey('0');
                              // A failure to list the containers passes its own code on, whereas a
                              // list without a match gives TARN_ERROR_NO_CONTAINER.
                              t.m_fake.Fail(SLOT_ENTRY_ENUMCONTAINERS, kInjected);
                          },
                          kInjected, true, "Vorel u1CntIndex = 00 xxx2SlotCntId failed!!!", "containers not listed"},
        NotCarriedOutCase{"04", false, [](VerifyKeyFake &t) { t.AddCompleteKey('0'); }, TARN_ERROR_KEYTYPE, true,
                          "blkCntInfo.m_blkAttrSign.m_u4KeyType = 00000000, (u4AsymAlgId - 0x01) = 00000001",
                          "RSA container for an SM2 identifier"},
        NotCarriedOutCase{"02", false, [](VerifyKeyFake &t) { t.AddCompleteKey('0'); }, TARN_ERROR_KEYLEN, true,
                          "blkCntInfo.m_blkAttrSign.m_u4ModBits = 00000400, u4ModBits = 00000800",
                          "1024 bit container for a 2048 bit identifier"},
        NotCarriedOutCase{"00", false, [](VerifyKeyFake &t) { t.m_fake.AddContainer(1, ALG_RSA, 1024); },
                          TARN_ERROR_EXISTFLAG, true, "blkCntInfo.m_blkAttrSign.m_u4ExistFlag = 00000003",
                          "signature key without certificate"},
        NotCarriedOutCase{"00", false,
                          [](VerifyKeyFake &t) {
                              t.AddCompleteKey('0');
                              // Without the certificate there is nothing to compare, so a failed
                              // read ends the run instead of setting one of the certificate bits.
                              t.m_fake.Fail(SLOT_ENTRY_READCERT, kInjected);
                          },
                          kInjected, true, "u4Result = 5A00F0AB", "signing certificate not read"},
        NotCarriedOutCase{"00", false,
                          [](VerifyKeyFake &t) {
                              t.AddCompleteKey('0');
                              // One byte more than the buffer holds, the smallest length that must
                              // be refused.
                              t.m_fake.State().u4ReadCertLenOverride = CERT_CAPACITY + 1;
                          },
                          TARN_ERROR_TOO_LONG, true, "u4Result = E06F0012", "certificate length beyond the buffer"},
        NotCarriedOutCase{"0D", false,
                          [](VerifyKeyFake &t) {
                              const u32 u4Cnt = t.AddCompleteKey('D');
                              // Removing the stored certificate as well as its presence bit is
                              // what ends the run. With the bit alone removed the certificate
                              // still reads, and the result is merely VERIFY_EXCH_CERT, as the
                              // type D case in the table of bits shows.
                              t.Container(u4Cnt).vExchCert.clear();
                              t.Container(u4Cnt).blkInfo.m_blkAttrExch.m_u4ExistFlag = 3;
                          },
                          0x5A00F00C, true, "blkCntInfo.m_blkAttrExch.m_u4ExistFlag = 00000003",
                          "double key without encryption certificate"}),
    CaseNameFromWhy());

class VerifyKeyAttributeFailure : public VerifyKeyFake, public ::testing::WithParamInterface<char> {};

// An attribute query that fails is not a wrong usage: it yields a code and no VERIFY_KEY_USAGE
// bit. Type E has two keys to query, so it also shows that the second is not tried after the first
// failed.
TEST_P(VerifyKeyAttributeFailure, OnAUsageDeviceStandsTwiceInTheLogBeforeTheLeaveMessage)
{
    const char cType = GetParam();
    m_fake.State().u1KeyUsageSupport = 1;
    AddCompleteKey(cType);
    m_fake.Fail(SLOT_ENTRY_GETKEYATTRIBUTE, kInjected);
    u32 u4Result = 0;
    EXPECT_EQ(VERIFY_NOT_CARRIED_OUT, Verify(KeyId("0") + cType + "0", &u4Result));
    EXPECT_EQ(kInjected, u4Result);
    const std::vector<std::string> vTexts = m_logger->Texts();
    // Has to be an ASSERT, because the indexes below subtract up to 3 from an unsigned size and
    // would wrap around on a shorter log.
    ASSERT_GE(vTexts.size(), 3u);
    EXPECT_EQ("u4Result = 5A00F0AB", vTexts[vTexts.size() - 3]) << "from CheckKeyUsage";
    EXPECT_EQ("u4Result = 5A00F0AB", vTexts[vTexts.size() - 2]) << "from VerifyKey";
    EXPECT_EQ("Vorel VerifyKey leave u4Result = 5A00F0AB lRet = FFFFFFFF", vTexts.back());
    EXPECT_EQ(1u, m_fake.CountCalls("SlotGetKeyAttribute")) << "the first failure ends the call";
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, VerifyKeyAttributeFailure, ::testing::Values('0', 'E'));

// ---- the issuer tag and the expected usages ----

struct IssuerTagCase {
    const char *pszKeyId;
    bool bTagged;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(IssuerTagCase)

class IssuerTag : public ::testing::TestWithParam<IssuerTagCase> {};

// The tag is "73184" at positions 0 to 4, any one character at position 5 and an upper case M or N
// at position 6. "73184AM..." qualifies; "73184M" does not, because its M stands at position 5 and
// the text ends before position 6. The short texts also require the check to stop at the
// terminator.
TEST_P(IssuerTag, IsFiveDigitsAnyCharacterAndMOrN)
{
    const IssuerTagCase &c = GetParam();
    GuardedText text(c.pszKeyId);
    EXPECT_EQ(c.bTagged, CheckIssuerTag(text.Get()));
}

INSTANTIATE_TEST_SUITE_P(
    Identifiers, IssuerTag,
    ::testing::Values(IssuerTagCase{"73184AM000000001", true, "M after any character"},
                      IssuerTagCase{"731849N000000001", true, "N after a digit"},
                      IssuerTagCase{"73184 M", true, "seven characters suffice"},
                      IssuerTagCase{"73184AMX0000001", true, "what follows does not matter"},
                      IssuerTagCase{"73184Am000000001", false, "lower case m"},
                      IssuerTagCase{"73184AX000000001", false, "another seventh character"},
                      IssuerTagCase{"7318AAM000000001", false, "four digits of the tag"},
                      IssuerTagCase{"73185AM000000001", false, "another tag"},
                      IssuerTagCase{"73184AMN", true, "M at position six, N after it"},
                      IssuerTagCase{"73184M", false, "M at position five, too short"},
                      IssuerTagCase{"", false, "empty"}),
    CaseNameFromWhy());

// Null is passed straight to CheckIssuerTag, without the GuardedText that holds the table's
// entries.
TEST(IssuerTagNull, IsNotTagged)
{
    EXPECT_FALSE(CheckIssuerTag(nullptr));
}

// cUsage is what the caller asks for and u1SignUsage what the device reports. Usage character 0
// calls for a signature key of usage 5 and character 1 for usage 2, unless the issuer tag
// overrides it.
struct UsageRuleCase {
    const char *pszTarnId;
    char cType;
    char cUsage;     // character 18 at verification
    u8 u1SignUsage;  // what the device holds for the signature key
    u32 u4Expected;
    const char *pszShould; // the message, or "" for none
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(UsageRuleCase)

class VerifyKeyUsageRule : public VerifyKeyFake, public ::testing::WithParamInterface<UsageRuleCase> {};

// With the tag a single type must have signature usage 5 and a double type 2, and character 18 is
// ignored. Without it character 18 decides. The exchange key is expected to have usage 4
// throughout.
TEST_P(VerifyKeyUsageRule, IssuerTagFixesTheSignatureUsageWhateverCharacter18Says)
{
    const UsageRuleCase &c = GetParam();
    SetTarnId(c.pszTarnId);
    m_fake.State().u1KeyUsageSupport = 1;
    // AddCompleteKey does not fit here: it names the certificates after kTarnId, which would set
    // VERIFY_CERT_NAME for these identifiers.
    const u32 u4Cnt = m_fake.AddContainer(1, ShapeOf(c.cType).u4Alg, ShapeOf(c.cType).u4Bits,
                                          ShapeOf(c.cType).u4ExchBits != 0 ? ShapeOf(c.cType).u4Alg : 0,
                                          ShapeOf(c.cType).u4ExchBits);
    m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, CertFor(u4Cnt, KEYSPEC_SIGNATURE, c.pszTarnId));
    if (ShapeOf(c.cType).u4ExchBits != 0) {
        m_fake.SetCert(u4Cnt, KEYSPEC_EXCHANGE, CertFor(u4Cnt, KEYSPEC_EXCHANGE, c.pszTarnId));
        // 117 covers the RSA double types because their exchange key has 1024 bits in either case:
        // 1024 / 8 - 11. SM2 needs 32 - 11 = 21.
        m_fake.State().vPlaintext.assign(ShapeOf(c.cType).u4Alg == ALG_SM2 ? 21 : 117, '1');
    }
    m_fake.State().au1Usage[KEYSPEC_SIGNATURE] = c.u1SignUsage;
    m_fake.State().au1Usage[KEYSPEC_EXCHANGE] = 4;
    const std::string strKeyId = std::string(c.pszTarnId) + "0" + c.cType + c.cUsage;
    EXPECT_EQ(c.u4Expected, Verify(strKeyId));
    if (*c.pszShould != '\0') {
        EXPECT_TRUE(m_logger->Contains(c.pszShould)) << c.pszShould;
    } else {
        // Looks for the common beginning of the message, so a complaint about either key would be
        // noticed.
        EXPECT_FALSE(m_logger->Contains("KeyUsage err"));
    }
}

// In the first entry character 1 alone would demand usage 2, yet the device's 5 passes because the
// tag on a single type fixes 5. The untagged entry with the same type, character and usage fails
// with "should be 02". The two differ in nothing but the seventh character of the identifier, M
// against X.
INSTANTIATE_TEST_SUITE_P(
    Rule, VerifyKeyUsageRule,
    ::testing::Values(
        UsageRuleCase{"73184AM000000001", '0', '1', 5, 0, "", "tagged single expects 5 though character 18 says 2"},
        UsageRuleCase{"73184AN000000001", '4', '0', 5, 0, "", "tagged single SM2 expects 5"},
        UsageRuleCase{"73184AM000000001", '0', '1', 2, VERIFY_KEY_USAGE, "KeyUsage err !!! should be 05",
                      "tagged single of usage 2"},
        UsageRuleCase{"731849N000000001", 'C', '0', 2, 0, "", "tagged double expects 2 though character 18 says 5"},
        UsageRuleCase{"73184AM000000001", 'E', '1', 2, 0, "", "tagged double SM2 expects 2"},
        UsageRuleCase{"73184AM000000001", 'E', '0', 5, VERIFY_KEY_USAGE, "KeyUsage err !!! should be 02",
                      "tagged double of usage 5"},
        UsageRuleCase{"73184AX000000001", '0', '1', 5, VERIFY_KEY_USAGE, "KeyUsage err !!! should be 02",
                      "untagged single follows character 18"},
        UsageRuleCase{"73184AX000000001", 'C', '1', 2, 0, "", "untagged double follows character 18"}),
    CaseNameFromWhy());

// ---- the hash of the sign test ----

struct HashCase {
    const char *pszTarnId;
    char cType;
    int iFlagClass;   // -1: no flags; else the BlkDevInfo block (0, 1, 2) given flags
    u32 au4Flags[6];
    u32 u4HashId;
    bool bAllFalse;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(HashCase)

class VerifyKeyHash : public VerifyKeyFake, public ::testing::WithParamInterface<HashCase> {};

TEST_P(VerifyKeyHash, SignTestUsesTheFirstOfferedHashOrTheIdentifiersRule)
{
    const HashCase &c = GetParam();
    SetTarnId(c.pszTarnId);
    if (c.iFlagClass >= 0) {
        // Block 0 serves RSA 1024, block 1 RSA 2048 and block 2 SM2. Only the chosen block is
        // filled, so an entry can also give flags to a block the key does not use.
        BlkHashSup &blk = m_fake.State().ablkHashSup[c.iFlagClass];
        blk.m_u4Md5 = c.au4Flags[0], blk.m_u4Sha1 = c.au4Flags[1], blk.m_u4Sha256 = c.au4Flags[2];
        blk.m_u4Sha384 = c.au4Flags[3], blk.m_u4Sha512 = c.au4Flags[4], blk.m_u4Sm3 = c.au4Flags[5];
    }
    const KeyShape shape = ShapeOf(c.cType);
    const u32 u4Cnt = m_fake.AddContainer(1, shape.u4Alg, shape.u4Bits);
    m_fake.SetCert(u4Cnt, KEYSPEC_SIGNATURE, CertFor(u4Cnt, KEYSPEC_SIGNATURE, c.pszTarnId));
    EXPECT_EQ(0u, Verify(std::string(c.pszTarnId) + "0" + c.cType));
    EXPECT_EQ(c.u4HashId, m_fake.State().u4LastHashId);
    EXPECT_EQ(c.bAllFalse, m_logger->Contains("Vorel pblkSign1GHashSup ALL FALSE!!! NO Q41T???"));
    // The first reading is the port check. The second happens only when no hash is offered and the
    // beginning of the identifier has to be examined.
    EXPECT_EQ(c.bAllFalse ? 2u : 1u, m_fake.CountCalls("SlotGetTarnId")) << "the identifier asked again only then";
    // The hash object must be released exactly once whichever way it was chosen.
    EXPECT_EQ(1u, m_fake.State().u4HashesDestroyed);
}

// Flags come first: {0, 0, 1, 0, 1, 1} selects SHA 256 as the first nonzero entry, and any nonzero
// value counts, as the 7 shows. With no flags SM2 keys take SM3; RSA keys take MD5 if the
// identifier begins with BANKQX and SHA 1 otherwise. An offered hash also wins for SM2, where {0,
// 1, 0, 0, 0, 1} gives SHA 1.
INSTANTIATE_TEST_SUITE_P(
    Hashes, VerifyKeyHash,
    ::testing::Values(
        HashCase{"BANKQX0000000001", '0', -1, {}, HASH_MD5, true, "BANKQX RSA 1024 MD5"},
        HashCase{"BANKQX0000000001", '2', -1, {}, HASH_MD5, true, "BANKQX RSA 2048 MD5"},
        HashCase{"BANKQX0000000001", '4', -1, {}, HASH_SM3, true, "BANKQX SM2 SM3"},
        HashCase{"BANKAB0000000001", '0', -1, {}, HASH_SHA1, true, "BANKAB RSA SHA 1"},
        HashCase{"BANKAB0000000001", '4', -1, {}, HASH_SM3, true, "BANKAB SM2 SM3"},
        HashCase{"BANKQY0000000001", '2', -1, {}, HASH_SHA1, true, "BANKQY RSA SHA 1"},
        HashCase{"XBANKQX000000001", '0', -1, {}, HASH_SHA1, true, "BANKQX not at the start"},
        HashCase{"BANKQX0000000001", '0', 1, {1, 1, 1, 1, 1, 1}, HASH_MD5, true,
                 "flags of the 2048 block do not serve a 1024 key"},
        HashCase{"BANKAB0000000001", '0', 0, {0, 0, 1, 0, 1, 1}, HASH_SHA256, false, "first offered of the 1024 block"},
        HashCase{"BANKQX0000000001", '2', 1, {0, 0, 0, 1, 0, 0}, HASH_SHA384, false, "flags win over BANKQX"},
        HashCase{"BANKAB0000000001", '4', 2, {0, 0, 0, 0, 0, 7}, HASH_SM3, false, "SM2 block offers SM3"},
        HashCase{"BANKAB0000000001", '4', 2, {0, 1, 0, 0, 0, 1}, HASH_SHA1, false, "first of the SM2 block"}),
    CaseNameFromWhy());

// ---- the encryption test ----

struct ReorderCase {
    u32 u4Capability;
    bool bReordered;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(ReorderCase)

class VerifyKeyReorder : public VerifyKeyFake, public ::testing::WithParamInterface<ReorderCase> {};

// The encryption result is always scripted as C1, C2, C3. With TOKEN_CAP_SM2_C1C3C2 set, VerifyKey
// must swap the last two parts before decrypting; otherwise it must pass the bytes on untouched.
TEST_P(VerifyKeyReorder, Sm2CiphertextGoesToTheDeviceInTheOrderItsCapabilityNames)
{
    const ReorderCase &c = GetParam();
    m_fake.State().u4Capability = c.u4Capability;
    AddCompleteKey('E');
    // Each part gets its own byte value so that the order can be seen, which the uniform filling
    // from AddCompleteKey would hide. C2 is as long as the 21 byte plaintext. In the given order
    // C3 begins at offset 64 + 21 = 85; after reordering it begins at 64 and C2 at 96.
    std::vector<u8> vC1(64, 0xC1), vC2(21, 0x22), vC3(32, 0xC3);
    std::vector<u8> vCipher = vC1;
    vCipher.insert(vCipher.end(), vC2.begin(), vC2.end());
    vCipher.insert(vCipher.end(), vC3.begin(), vC3.end());
    m_fake.State().vCiphertext = vCipher;
    // Passes in either order because the fake's plaintext is scripted and does not depend on the
    // ciphertext, so the order has to be checked on the recorded input below.
    EXPECT_EQ(0u, Verify(KeyId("0E")));
    std::vector<u8> vExpected = vC1;
    if (c.bReordered) {
        vExpected.insert(vExpected.end(), vC3.begin(), vC3.end());
        vExpected.insert(vExpected.end(), vC2.begin(), vC2.end());
    } else {
        vExpected.insert(vExpected.end(), vC2.begin(), vC2.end());
        vExpected.insert(vExpected.end(), vC3.begin(), vC3.end());
    }
    EXPECT_EQ(vExpected, m_fake.State().vLastDecryptInput);
    EXPECT_EQ(c.bReordered, m_logger->Contains("Vorel TestEncDec C1C2C3 --> C1C3C2"));
}

// The last entry sets only the neighbouring capability bit, to show that the reordering looks at
// its own bit and not at any nonzero capability.
INSTANTIATE_TEST_SUITE_P(Capabilities, VerifyKeyReorder,
                         ::testing::Values(ReorderCase{0, false, "bit 24 clear"},
                                           ReorderCase{TOKEN_CAP_SM2_C1C3C2, true, "bit 24 set"},
                                           ReorderCase{TOKEN_CAP_TEST_KEYPAIR, false, "bit 25 alone"}),
                         CaseNameFromWhy());

TEST_F(VerifyKeyFake, EncryptionTestOfRsaEncryptsModulusLessElevenBytesOfOnes)
{
    const u32 u4Cnt = AddCompleteKey('D');
    // Set on purpose for an RSA key: the capability concerns SM2 ciphertext and must have no
    // effect here.
    m_fake.State().u4Capability = TOKEN_CAP_SM2_C1C3C2;
    EXPECT_EQ(0u, Verify(KeyId("0D")));
    const std::string strCnt = std::to_string(u4Cnt);
    EXPECT_EQ(1u, m_fake.CountCalls("SlotAsymEncrypt"));
    const std::vector<std::string> &vCalls = m_fake.State().vCalls;
    // The length 117 comes from the 1024 bit exchange key, 128 - 11. Taken from the 2048 bit
    // signature key of type D it would be 256 - 11 = 245.
    EXPECT_NE(vCalls.end(), std::find(vCalls.begin(), vCalls.end(), "SlotAsymEncrypt " + strCnt + " 1 1 117 512"));
    EXPECT_NE(vCalls.end(), std::find(vCalls.begin(), vCalls.end(), "SlotAsymDecrypt " + strCnt + " 1 1 117 512"));
    EXPECT_EQ(std::vector<u8>(117, '1'), m_fake.State().vLastDecryptInput);
    EXPECT_FALSE(m_logger->Contains("C1C2C3 --> C1C3C2")) << "only SM2 is reordered";
}

TEST_F(VerifyKeyFake, ShortSm2CiphertextOnAReorderingDeviceFailsTheTestWithoutReadingPastIt)
{
    AddCompleteKey('E');
    m_fake.State().u4Capability = TOKEN_CAP_SM2_C1C3C2;
    // C1 and C3 alone take 64 + 32 = 96 bytes, so 95 is the longest ciphertext that cannot be
    // split. Computing the length of C2 from it would go below zero.
    m_fake.State().vCiphertext.assign(95, 0xEE);
    EXPECT_EQ(VERIFY_ENC_TEST, Verify(KeyId("0E")));
    // The test fails before anything is sent for decryption, and the run still counts as carried
    // out, with only VERIFY_ENC_TEST set.
    EXPECT_EQ(0u, m_fake.CountCalls("SlotAsymDecrypt"));
}

TEST_F(VerifyKeyFake, SelfTestOnTheDeviceNeedsNoPinAndNoHash)
{
    m_fake.State().u4Capability = TOKEN_CAP_TEST_KEYPAIR;
    const u32 u4Cnt = AddCompleteKey('4');
    EXPECT_EQ(0u, Verify(KeyId("04")));
    const std::vector<std::string> &vCalls = m_fake.State().vCalls;
    EXPECT_NE(vCalls.end(), std::find(vCalls.begin(), vCalls.end(), "SlotTestKeyPair " + std::to_string(u4Cnt) + " 2"));
    // The PIN belongs to the signing path, where it is verified just before SlotSignHash. A device
    // that tests the key pair itself skips that path entirely.
    EXPECT_EQ(0u, m_fake.CountCalls("SlotVerifyPin"));
    EXPECT_EQ(0u, m_fake.CountCalls("SlotCreateHash"));
}

// ---- the hand-out mark ----

TEST_F(VerifyKeyFake, MarksTheHandedOutKeyFinishedOnlyWhenTheIdentifierMatches)
{
    // These states are global and outlive the fixture, so the test sets both entries itself
    // instead of relying on what an earlier test left behind.
    g_au4SlotState[0].store(1);
    g_au4SlotState[1].store(0);
    SetTarnId("AAAABBBBCCCCDDDE");
    EXPECT_EQ(VERIFY_NOT_CARRIED_OUT, Verify(KeyId("00")));
    EXPECT_EQ(0u, g_au4SlotState[1].load()) << "a wrong key on the port is not marked";
    SetTarnId(kTarnId);
    EXPECT_EQ(VERIFY_NOT_CARRIED_OUT, Verify(KeyId("00"))) << "no container";
    // Both runs return VERIFY_NOT_CARRIED_OUT, but the second got past the identifier comparison.
    // The mark is therefore set after that comparison and does not depend on finding a container.
    EXPECT_EQ(1u, g_au4SlotState[1].load()) << "marked although the later checks failed";
    // Restores the global states for the tests that follow. The checks above are EXPECT and not
    // ASSERT, so these lines are reached even when one of them fails.
    g_au4SlotState[0].store(0);
    g_au4SlotState[1].store(0);
}

} // namespace
