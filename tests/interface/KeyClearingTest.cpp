// ClearKey and DeviceExternalAuth through the core library over a scripted slot
// table: the response against a fixed vector and against libgcrypt, the slot
// calls in order, the refusals of short identifiers, and where each failure
// is logged.
#include <gcrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureLogger.h"
#include "CaseNames.h"
#include "FakeSlotTable.h"
#include "GuardedText.h"
#include "TarnBuildSettings.h"
#include "interface/KeyClearing.h"
#include "interface/TarnVorel.h"
#include "logging/WriteLog.h"
#include "tarn/ResultCodes.h"

namespace {

// Runs ClearKey and DeviceExternalAuth on a fake slot table whose device number, challenge,
// containers and failing entry the tests set, and which records the calls and the last PIN
// presented. The expected response is worked out separately: the root key turns the device number
// into a device key, and that key encrypts the challenge. ClearKey itself returns 0 or 1, so Clear
// keeps that in m_iReturned and hands back the code from the leave record. Whether the fake still
// holds its container shows if the key was cleared.
constexpr char kTarnId[] = "AAAABBBBCCCCDDDD";
// Exactly the eight bytes that enter the response; the tests also use it as the head of a longer
// challenge.
const std::vector<u8> kChallenge = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// Two upper-case digits per byte, high half first, so 0x1D gives "1D". Comparing text keeps a
// mismatch readable in the test output.
std::string Hex(const std::vector<u8> &v)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (u8 b : v) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

// Two-key TDEA in ECB by libgcrypt (K3 = K1).
std::vector<u8> Tdea2(const u8 *pu1Key16, const std::vector<u8> &vIn)
{
    // A function-local static runs its initialiser once, at the first call. libgcrypt wants the
    // version check before other calls and the finished mark before ciphers are used.
    static const bool s_bReady = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)s_bReady;
    u8 au1Key[24];
    std::memcpy(au1Key, pu1Key16, 16);
    // libgcrypt's 3DES takes 24 bytes, so the first 8 are repeated to give K1, K2, K1.
    std::memcpy(au1Key + 16, pu1Key16, 8);
    std::vector<u8> vOut(vIn.size());
    gcry_cipher_hd_t h = nullptr;
    // EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_EQ(0u, gcry_cipher_open(&h, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, 0));
    // libgcrypt reports weak DES keys as an error in setkey. The device key is computed and could
    // be one, so they are allowed.
    gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
    EXPECT_EQ(0u, gcry_cipher_setkey(h, au1Key, sizeof(au1Key)));
    // ECB adds no padding, so the input must be a multiple of 8 bytes; both calls in
    // OracleResponse pass 16.
    EXPECT_EQ(0u, gcry_cipher_encrypt(h, vOut.data(), vOut.size(), vIn.data(), vIn.size()));
    gcry_cipher_close(h);
    return vOut;
}

// The response a key of this number and the build's personalisation expects.
std::vector<u8> OracleResponse(u32 u4DeviceNumber, const std::vector<u8> &vChallenge)
{
    const u8 au1Root[16] = TARN_DEVAUTH_ROOT_KEY_BYTES;
    const u8 au1Filler[4] = TARN_DEVAUTH_FILLER_BYTES;
    const u8 au1Mask[8] = TARN_DEVAUTH_MASK_BYTES;
    // The number goes in high byte first: 0x12345678 becomes 12 34 56 78.
    const u8 au1N[4] = {static_cast<u8>(u4DeviceNumber >> 24), static_cast<u8>(u4DeviceNumber >> 16),
                        static_cast<u8>(u4DeviceNumber >> 8), static_cast<u8>(u4DeviceNumber)};
    std::vector<u8> vD, vC;
    // Builds two 16-byte inputs, each of two equal halves: filler and number in vD, the challenge
    // in vC. The challenge must hold at least 8 bytes.
    for (int i = 0; i < 2; ++i) {
        vD.insert(vD.end(), au1Filler, au1Filler + 4);
        vD.insert(vD.end(), au1N, au1N + 4);
        vC.insert(vC.end(), vChallenge.begin(), vChallenge.begin() + 8);
    }
    // Masks the second half only. Without this, ECB would give two equal halves of output. With a
    // mask of eight FF, the challenge 01 .. 08 becomes FE .. F7, and "TSTF" with 12345678 becomes
    // AB AC AB B9 ED CB A9 87.
    for (int i = 0; i < 8; ++i) {
        vD[8 + i] ^= au1Mask[i];
        vC[8 + i] ^= au1Mask[i];
    }
    // The first pass yields the 16-byte device key, which the second pass uses to encrypt the
    // challenge blocks.
    const std::vector<u8> vK = Tdea2(au1Root, vD);
    return Tdea2(vK.data(), vC);
}

class KeyClearingFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_fake.State().u4DeviceNumber = 0x12345678;
        m_fake.State().vChallenge = kChallenge;
        // One container to start with, so that an empty list later proves the clearing and a list
        // of one proves that nothing was cleared.
        m_fake.AddContainer(1, ALG_RSA, 1024);
    }
    long long Clear(const char *pszKeyId, int iUsbPort = 0)
    {
        m_iReturned = ClearKey(pszKeyId, iUsbPort);
        return m_logger->LastLeaveResult("ClearKey");
    }
    // Records whose text is exactly "u4Result = <code>", by source.
    std::vector<std::string> ResultRecordSources(u32 u4Code)
    {
        // The text takes 11 characters, 8 digits and the NUL, 20 bytes in all.
        char szText[32];
        std::snprintf(szText, sizeof(szText), "u4Result = %08X", u4Code);
        std::vector<std::string> v;
        for (const CapturedRecord &rec : m_logger->Records()) {
            // The whole text is compared, because the leave record of ClearKey ends in the same
            // words and must not be counted.
            if (rec.strText == szText) {
                EXPECT_EQ(1u, rec.u4Level);
                v.push_back(rec.strSource);
            }
        }
        return v;
    }

    ScopedCaptureLogger m_logger;
    FakeSlotTable m_fake;
    int m_iReturned = -1;
};

// Response bytes computed apart from the driver, with the test personalisation
// (root key "TESTROOTKEY-0001", filler "TSTF", mask eight 0xFF), device number
// 0x12345678 and challenge 01 .. 08.
TEST_F(KeyClearingFake, ResponseMatchesTheKnownAnswerOfTheTestPersonalisation)
{
    // The fixed bytes hold for the test personalisation alone. The tests that use OracleResponse
    // run in every build, since it reads the build's own values.
    if (!IsTestDevAuthPersonalisation()) {
        GTEST_SKIP() << "the build carries a deployment's personalisation";
    }
    const std::vector<u8> vExpected = {0x14, 0xCE, 0x4D, 0x33, 0x1D, 0x43, 0x7E, 0x4E,
                                       0x9C, 0x87, 0xD5, 0xED, 0x6A, 0x63, 0x49, 0xA3};
    EXPECT_EQ(0u, DeviceExternalAuth(1));
    // The response is presented through SlotVerifyPin, so the fake keeps it as the last PIN.
    EXPECT_EQ(Hex(vExpected), Hex(m_fake.State().vLastPin));
    // Ties the oracle to the fixed vector, as other tests rely on the oracle alone.
    EXPECT_EQ(Hex(vExpected), Hex(OracleResponse(0x12345678, kChallenge))) << "the oracle agrees";
}

TEST_F(KeyClearingFake, ResponseFollowsDeviceNumberAndFirstEightChallengeBytes)
{
    EXPECT_EQ(0u, DeviceExternalAuth(1));
    const std::vector<u8> vFirst = m_fake.State().vLastPin;
    EXPECT_EQ(Hex(OracleResponse(0x12345678, kChallenge)), Hex(vFirst));

    m_fake.State().u4DeviceNumber = 0x12345679;
    EXPECT_EQ(0u, DeviceExternalAuth(1));
    EXPECT_NE(Hex(vFirst), Hex(m_fake.State().vLastPin)) << "another device number, another response";
    EXPECT_EQ(Hex(OracleResponse(0x12345679, kChallenge)), Hex(m_fake.State().vLastPin));

    // A device that returns its whole 32-byte challenge: only the first 8 count.
    m_fake.State().u4DeviceNumber = 0x12345678;
    m_fake.State().vChallenge = kChallenge;
    // Keeps the first eight bytes and appends 24 of EE; if any of those were used, the response
    // would differ from vFirst.
    m_fake.State().vChallenge.resize(32, 0xEE);
    EXPECT_EQ(0u, DeviceExternalAuth(1));
    EXPECT_EQ(Hex(vFirst), Hex(m_fake.State().vLastPin));
}

TEST_F(KeyClearingFake, ClearsInTheOrderOfTheRoutineAndLogsNoKeyValue)
{
    // The identifier has 19 characters, of which the first 16 must match the key's. Port 0 means
    // slot id 1.
    EXPECT_EQ(0, Clear((std::string(kTarnId) + "0D0").c_str()));
    EXPECT_EQ(1, m_iReturned);
    // The identifier is compared before the lock is taken. 32 challenge bytes are asked for, the
    // 16-byte response is then verified, and only after that is the token initialised.
    const std::vector<std::string> vExpected = {"SlotGetTarnId 1", "SlotLock 1",       "SlotGetDeviceInfo 1",
                                                "SlotGetChallenge 1 32", "SlotVerifyPin 1 3 16",
                                                "SlotInitToken 1 zero", "SlotUnlock 1"};
    EXPECT_EQ(vExpected, m_fake.State().vCalls);
    EXPECT_TRUE(m_fake.State().vContainers.empty());

    const std::vector<CapturedRecord> vRecords = m_logger->Records();
    ASSERT_EQ(2u, vRecords.size()) << "the enter and the leave message only";
    EXPECT_EQ("Vorel ClearKey enter pszKeyId = AAAABBBBCCCCDDDD0D0 iUsbPort = 00000000", vRecords[0].strText);
    EXPECT_EQ("Vorel ClearKey leave u4Result = 00000000", vRecords[1].strText);
    for (const CapturedRecord &rec : vRecords) {
        EXPECT_EQ(1u, rec.u4Level);
        EXPECT_EQ(LOG_SRC_TARNVOREL, rec.strSource);
    }
}

struct FailureCase {
    u32 u4Entry;
    u32 u4Code;
    std::vector<std::string> vLoggedBy; // sources of the "u4Result = code" records, in order
    std::vector<std::string> vCalls;    // the slot calls made
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(FailureCase)

class KeyClearingFailure : public KeyClearingFake, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(KeyClearingFailure, GivesTheSlotCodeLoggedWhereItArises)
{
    const FailureCase &c = GetParam();
    m_fake.Fail(c.u4Entry, c.u4Code);
    EXPECT_EQ(static_cast<long long>(c.u4Code), Clear(kTarnId));
    EXPECT_EQ(0, m_iReturned);
    // Compares the order as well: where two sources log the code, the utility's record comes
    // before the driver's.
    EXPECT_EQ(c.vLoggedBy, ResultRecordSources(c.u4Code));
    EXPECT_EQ(c.vCalls, m_fake.CallNames());
    // Every failure after the lock must still release it, or the counts differ.
    EXPECT_EQ(m_fake.State().u4Locks, m_fake.State().u4Unlocks);
    EXPECT_EQ(1u, m_fake.State().vContainers.size()) << "nothing cleared";
}

const std::string kUtil = LOG_SRC_UTIL;
const std::string kDriver = LOG_SRC_TARNVOREL;

// Each row fails one call later than the row before, so its list grows by one call and still ends
// in SlotUnlock. Device information and challenge failures are logged twice, a refused response
// once, by the driver, and a refused initialisation has no record of its own: its code appears in
// the leave message alone.
INSTANTIATE_TEST_SUITE_P(
    Slot, KeyClearingFailure,
    ::testing::Values(
        FailureCase{SLOT_ENTRY_GETDEVICEINFO, 0x5A00E065, {kUtil, kDriver},
                    {"SlotGetTarnId", "SlotLock", "SlotGetDeviceInfo", "SlotUnlock"}, "device information"},
        FailureCase{SLOT_ENTRY_GETCHALLENGE, 0x5A00E059, {kUtil, kDriver},
                    {"SlotGetTarnId", "SlotLock", "SlotGetDeviceInfo", "SlotGetChallenge", "SlotUnlock"},
                    "challenge"},
        FailureCase{SLOT_ENTRY_VERIFYPIN, 0x5A00E035, {kDriver},
                    {"SlotGetTarnId", "SlotLock", "SlotGetDeviceInfo", "SlotGetChallenge", "SlotVerifyPin",
                     "SlotUnlock"},
                    "response refused"},
        FailureCase{SLOT_ENTRY_INITTOKEN, 0x5A00E005, {},
                    {"SlotGetTarnId", "SlotLock", "SlotGetDeviceInfo", "SlotGetChallenge", "SlotVerifyPin",
                     "SlotInitToken", "SlotUnlock"},
                    "initialisation refused"}),
    CaseNameFromWhy());

TEST_F(KeyClearingFake, IdentifierOfAnotherKeyStopsBeforeTheLock)
{
    // Only the sixteenth character differs, E in place of D.
    EXPECT_EQ(static_cast<long long>(TARN_ERROR_TARNID), Clear("AAAABBBBCCCCDDDE"));
    EXPECT_EQ((std::vector<std::string>{"SlotGetTarnId"}), m_fake.CallNames());
    EXPECT_EQ(2u, m_logger->Records().size()) << "no further message";

    // The key's identifier is longer than the 16 characters compared.
    m_fake.State().vCalls.clear();
    m_fake.State().vTarnId.push_back('X');
    // The two texts now agree over all 17 characters and are refused all the same: an identifier
    // longer than 16 on the key's side never matches.
    EXPECT_EQ(static_cast<long long>(TARN_ERROR_TARNID), Clear("AAAABBBBCCCCDDDDX"));
    EXPECT_EQ((std::vector<std::string>{"SlotGetTarnId"}), m_fake.CallNames());

    // The key cannot tell its identifier: logged where it is read.
    m_fake.State().vCalls.clear();
    m_fake.Fail(SLOT_ENTRY_GETTARNID, 0x5A00E058);
    // Port 3 asks slot id 4. The slot's code goes to the log only; the caller's leave record
    // carries TARN_ERROR_TARNID.
    EXPECT_EQ(static_cast<long long>(TARN_ERROR_TARNID), Clear(kTarnId, 3));
    EXPECT_EQ((std::vector<std::string>{"SlotGetTarnId 4"}), m_fake.State().vCalls);
    EXPECT_EQ((std::vector<std::string>{kUtil}), ResultRecordSources(0x5A00E058));
}

struct ShortIdCase {
    const char *pszKeyId; // nullptr: a null identifier
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(ShortIdCase)

class KeyClearingShortId : public KeyClearingFake, public ::testing::WithParamInterface<ShortIdCase> {};

// The text ends right before an inaccessible page: reading past it faults.
TEST_P(KeyClearingShortId, IsRefusedBeforeAnySlotCallWithoutReadingPastItsEnd)
{
    const ShortIdCase &c = GetParam();
    if (c.pszKeyId == nullptr) {
        // Null cannot be placed before a guard page, so it is passed directly, and the enter
        // message must cope with it.
        EXPECT_EQ(static_cast<long long>(TARN_ERROR_KEYID), Clear(nullptr));
        EXPECT_TRUE(m_logger->Contains("Vorel ClearKey enter pszKeyId = (null)"));
    } else {
        GuardedText text(c.pszKeyId);
        EXPECT_EQ(static_cast<long long>(TARN_ERROR_KEYID), Clear(text.Get()));
    }
    EXPECT_EQ(0, m_iReturned);
    EXPECT_TRUE(m_fake.State().vCalls.empty());
}

// Fifteen characters is the longest length that is refused, one short of the 16 compared.
INSTANTIATE_TEST_SUITE_P(Identifier, KeyClearingShortId,
                         ::testing::Values(ShortIdCase{nullptr, "null"}, ShortIdCase{"", "empty"},
                                           ShortIdCase{"AAAABBBBCCCCDDD", "fifteen characters"},
                                           ShortIdCase{"A", "one character"}),
                         CaseNameFromWhy());

TEST_F(KeyClearingFake, SixteenCharactersEndingAtTheGuardPageClear)
{
    // The least length accepted: all 16 characters are needed, and nothing behind the text may be
    // touched.
    GuardedText text(kTarnId);
    EXPECT_EQ(0, Clear(text.Get()));
    EXPECT_EQ(1, m_iReturned);
}

TEST_F(KeyClearingFake, TestPersonalisationIsAnnouncedWithoutKeyValues)
{
    LogTestDevAuthPersonalisation();
    const std::vector<CapturedRecord> vRecords = m_logger->Records();
    if (!IsTestDevAuthPersonalisation()) {
        // A build with other values must log nothing at all here.
        EXPECT_TRUE(vRecords.empty());
        return;
    }
    ASSERT_EQ(1u, vRecords.size());
    // Level 2 sets this notice apart from the enter and leave records, which use level 1.
    EXPECT_EQ(2u, vRecords[0].u4Level);
    EXPECT_EQ(LOG_SRC_TARNVOREL, vRecords[0].strSource);
    EXPECT_NE(std::string::npos, vRecords[0].strText.find("TEST personalisation"));
    const u8 au1Root[16] = TARN_DEVAUTH_ROOT_KEY_BYTES;
    const std::vector<u8> vRoot(au1Root, au1Root + 16);
    EXPECT_EQ(std::string::npos, vRecords[0].strText.find(Hex(vRoot)));
    // Looks for the key as plain characters as well as in hex, because the test root key is
    // readable text.
    EXPECT_EQ(std::string::npos, vRecords[0].strText.find(std::string(vRoot.begin(), vRoot.end())));
}

} // namespace
