// GenerateKeyPairs through the core library over a scripted slot table: the
// slot calls in order, placeholder containers, temporary key rules, SM2
// regeneration and every failure.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureLogger.h"
#include "CaseNames.h"
#include "FakeSlotTable.h"
#include "GuardedText.h"
#include "interface/KeyGeneration.h"
#include "interface/TarnVorel.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Der.h"

namespace {

// Drives GenerateKeyPairs against a fake slot whose state each test sets up first: containers,
// usage support, faults to inject or a false public key. Run makes the call and gathers what the
// caller would see, plus the result code from the captured log, since the function itself returns
// only 1 or 0. The tests then compare that outcome with the fake's record of slot calls and with
// the keys stored in its containers. The parameterised suites reuse the same fixture and feed it
// rows from tables.
constexpr char kTarnId[] = "AAAABBBBCCCCDDDD";

std::string KeyId(const char *pszTail)
{
    return std::string(kTarnId) + pszTail;
}

// Encodes a key block held by the fake, so a test can compare the caller's bytes with the key that
// really sits in the container. The buffer starts at 1024 bytes and is cut to the length the
// encoder reports.
std::vector<u8> DerOf(const BlkPubKey &blk)
{
    std::vector<u8> v(1024);
    u32 u4Len = 0;
    BlkPubKey2Der(&blk, v.data(), &u4Len);
    v.resize(u4Len);
    return v;
}

// What one call gave back. Both numbers start at -1, which is neither of the return values 0 and
// 1, so a field that was never filled cannot pass for a result.
struct Outcome {
    int iReturned = -1;
    long long llResult = -1;
    std::vector<u8> vSign, vTemp;
};

class GenerateKeyPairsFake : public ::testing::Test {
protected:
    // With bTempOut false both temporary outputs are passed as null, as a caller of a single key
    // type may do. The default iUsbPort of 0 shows up as slot 1 in the recorded calls.
    Outcome Run(const char *pszKeyId, int iTempBits = 1024, bool bTempOut = true, int iUsbPort = 0)
    {
        std::array<u8, 600> au1Sign{}, au1Temp{};
        // A length still at -1 afterwards means the call never wrote it; the vector then stays
        // empty, and no negative length is used as an iterator offset.
        int iSignLen = -1, iTempLen = -1;
        Outcome out;
        out.iReturned = GenerateKeyPairs(pszKeyId, iUsbPort, au1Sign.data(), &iSignLen, iTempBits,
                                         bTempOut ? au1Temp.data() : nullptr, bTempOut ? &iTempLen : nullptr);
        // The numeric code is visible only in the log line written when GenerateKeyPairs is left.
        out.llResult = m_logger->LastLeaveResult("GenerateKeyPairs");
        if (iSignLen >= 0) {
            out.vSign.assign(au1Sign.begin(), au1Sign.begin() + iSignLen);
        }
        if (iTempLen >= 0) {
            out.vTemp.assign(au1Temp.begin(), au1Temp.begin() + iTempLen);
        }
        return out;
    }
    // Uses at(), so a test that expects more containers than were created gets an exception and
    // not a read past the end.
    const FakeContainer &Container(size_t uIndex) { return m_fake.State().vContainers.at(uIndex); }

    // Declared before m_fake, so capturing is set up before the fake exists and is taken down
    // after it is gone.
    ScopedCaptureLogger m_logger;
    FakeSlotTable m_fake;
};

// Pins the whole call sequence for one RSA-2048 key. USB port 2 is addressed as slot 3 in each
// slot call, and the existing container is found by enumeration, so nothing is created. The
// arguments of SlotGenKeyPair after the container are key spec 2 (signature), algorithm 1 (RSA),
// 2048 bits and usage 0.
TEST_F(GenerateKeyPairsFake, SingleKeyTypeInAnExistingContainerCallsTheSlotInOrder)
{
    const u32 u4Cnt = m_fake.AddContainer(1, 0, 0);
    Outcome out = Run(KeyId("02").c_str(), 1024, false, 2);
    ASSERT_EQ(1, out.iReturned);
    EXPECT_EQ(0, out.llResult);
    const std::vector<std::string> vExpected = {
        "SlotGetDeviceInfo 3", "SlotGetTarnId 3", "SlotLock 3", "SlotEnumContainers 3 32",
        "SlotGetContainerInfo " + std::to_string(u4Cnt), "SlotVerifyPin 3 1 0",
        "SlotGenKeyPair " + std::to_string(u4Cnt) + " 2 1 2048 0",
        "SlotExportPublicKey " + std::to_string(u4Cnt) + " 2", "SlotUnlock 3"};
    EXPECT_EQ(vExpected, m_fake.State().vCalls);
    EXPECT_EQ(DerOf(Container(0).blkSign), out.vSign);
    // Numbers are logged as eight hex digits: port 2 is 00000002 and 1024 bits are 00000400.
    EXPECT_TRUE(m_logger->Contains("Vorel GenerateKeyPairs enter pszKeyId = AAAABBBBCCCCDDDD02 iUsbPort = 00000002 "
                                   "iTempKeyPairBitLength = 00000400"));
    EXPECT_TRUE(m_logger->Contains("Vorel GenerateKeypairNotSetUsage leave u4Result = 00000000"));
    EXPECT_TRUE(m_logger->Contains("Vorel pszSignPublicKey = "));
}

// On a device whose usage byte is 1 the third tail character selects the usage passed to key
// generation: '0' gives 5 and '1' gives 2. The complete tail goes to SlotSetKeyOperation, which
// must come directly after the device info and before the identifier of the key is read.
TEST_F(GenerateKeyPairsFake, UsageDeviceGetsTheKeyOperationAndTheUsageOfTheIdentifier)
{
    const struct { const char *pszTail; u32 u4Usage; } rows[] = {{"040", 5}, {"041", 2}};
    for (const auto &row : rows) {
        // A fresh state per row drops the calls and containers of the row before. It also drops
        // the identifier, which has to be put back or the check against kTarnId would have nothing
        // to match.
        m_fake.State() = FakeSlotState();
        m_fake.State().vTarnId.assign(kTarnId, kTarnId + 16);
        m_fake.State().u1KeyUsageSupport = 1;
        const u32 u4Cnt = m_fake.AddContainer(1, 0, 0);
        Outcome out = Run(KeyId(row.pszTail).c_str());
        ASSERT_EQ(1, out.iReturned) << row.pszTail;
        const std::vector<std::string> &vCalls = m_fake.State().vCalls;
        ASSERT_GE(vCalls.size(), 3u);
        EXPECT_EQ("SlotSetKeyOperation 1 5 " + std::string(row.pszTail), vCalls[1]);
        EXPECT_EQ("SlotGetTarnId 1", vCalls[2]);
        EXPECT_EQ(1u, m_fake.CountCalls("SlotGenKeyPair"));
        EXPECT_NE(vCalls.end(), std::find(vCalls.begin(), vCalls.end(),
                                          "SlotGenKeyPair " + std::to_string(u4Cnt) + " 2 2 256 " +
                                              std::to_string(row.u4Usage)));
        EXPECT_TRUE(m_logger->Contains("Vorel GenerateKeypairSetUsage leave u4Result = 00000000"));
    }
}

// "04" is complete for a device without usage but lacks the third character needed here. The other
// texts end even earlier, the last one inside the 16-character identifier itself.
TEST_F(GenerateKeyPairsFake, ShortIdentifierOnUsageDeviceIsRefusedAndNoTailReachesTheSlot)
{
    m_fake.State().u1KeyUsageSupport = 1;
    for (const std::string &strKeyId : {KeyId("04"), KeyId("0"), std::string(kTarnId), std::string("AAAA")}) {
        m_fake.State().vCalls.clear();
        // The byte after the terminator is not readable, so a parser that looks for the missing
        // characters beyond the end faults here and does not pass by luck.
        GuardedText text(strKeyId);
        Outcome out = Run(text.Get());
        EXPECT_EQ(0, out.iReturned) << strKeyId;
        EXPECT_EQ(TARN_ERROR_KEYID, out.llResult) << strKeyId;
        EXPECT_EQ(0u, m_fake.CountCalls("SlotSetKeyOperation")) << strKeyId;
        EXPECT_EQ(0u, m_fake.CountCalls("SlotLock")) << strKeyId;
    }
    // The log is not cleared between the rounds, so these two messages may come from different
    // identifiers of the loop.
    EXPECT_TRUE(m_logger->Contains("ParseKeyIdUsage failed!!!"));
    EXPECT_TRUE(m_logger->Contains("ParseKeyId failed!!!"));
}

// Only a usage byte of 1 selects the variant with usage. A failing device info query does not fail
// the call: its code is logged and generation goes on without usage, where the third character of
// "040" does no harm.
TEST_F(GenerateKeyPairsFake, DeviceWithoutUsageAnswerOrWithByteTwoUsesTheVariantWithoutUsage)
{
    m_fake.AddContainer(1, 0, 0);
    m_fake.Fail(SLOT_ENTRY_GETDEVICEINFO, 0x5A000013, 0);
    Outcome out = Run(KeyId("040").c_str());
    EXPECT_EQ(1, out.iReturned);
    EXPECT_TRUE(m_logger->Contains("u4Result = 5A000013"));
    EXPECT_TRUE(m_logger->Contains("Vorel GenerateKeypairNotSetUsage enter"));

    // The fault has to go first, otherwise the usage byte of 2 would never be read.
    m_fake.State().mFaults.clear();
    m_fake.State().u1KeyUsageSupport = 2;
    m_logger->Clear();
    out = Run(KeyId("04").c_str()); // no usage character needed
    EXPECT_EQ(1, out.iReturned);
    EXPECT_EQ(0u, m_fake.CountCalls("SlotSetKeyOperation"));
    EXPECT_FALSE(m_logger->Contains("Vorel GenerateKeypairSetUsage"));
}

// The index counts from 0 while container numbers count from 1, so index 2 means container number
// 3. On an empty key two placeholders have to be created before it; they get flag 33, and the
// target container gets no flag but the key. All three share one 36-character name.
TEST_F(GenerateKeyPairsFake, IndexTwoOnAnEmptyKeyCreatesThreeContainersAndMarksTheFirstTwo)
{
    Outcome out = Run(KeyId("24").c_str());
    ASSERT_EQ(1, out.iReturned);
    ASSERT_EQ(3u, m_fake.State().vContainers.size());
    const std::string strName = Container(0).strName;
    EXPECT_EQ(36u, strName.size()) << strName;
    EXPECT_EQ(strName, Container(1).strName);
    EXPECT_EQ(strName, Container(2).strName);
    std::vector<std::string> vFlags, vGen;
    for (const std::string &strCall : m_fake.State().vCalls) {
        if (strCall.rfind("SlotSetContainerFlag", 0) == 0) vFlags.push_back(strCall);
        if (strCall.rfind("SlotGenKeyPair", 0) == 0) vGen.push_back(strCall);
    }
    const std::vector<std::string> vExpectedFlags = {
        "SlotSetContainerFlag " + std::to_string(Container(0).u4Id) + " 33",
        "SlotSetContainerFlag " + std::to_string(Container(1).u4Id) + " 33"};
    EXPECT_EQ(vExpectedFlags, vFlags);
    ASSERT_EQ(1u, vGen.size());
    EXPECT_EQ("SlotGenKeyPair " + std::to_string(Container(2).u4Id) + " 2 2 256 0", vGen[0]);
    EXPECT_EQ(3, Container(2).blkInfo.m_u1CntNumber);
    // Flags come after the last creation and before the PIN.
    const std::vector<std::string> vNames = m_fake.CallNames();
    // Searching backwards finds the last creation. Below, rend - it - 1 turns the reverse position
    // into a forward index: with 10 calls and the last creation at index 5, rend - it is 6, and 6
    // - 1 gives 5.
    const auto itLastCreate = std::find(vNames.rbegin(), vNames.rend(), "SlotCreateContainer");
    const auto itFirstFlag = std::find(vNames.begin(), vNames.end(), "SlotSetContainerFlag");
    const auto itPin = std::find(vNames.begin(), vNames.end(), "SlotVerifyPin");
    EXPECT_LT(vNames.rend() - itLastCreate - 1, itFirstFlag - vNames.begin());
    EXPECT_LT(itFirstFlag, itPin);
}

// Index 9 would need a tenth container, but one call creates at most CREATED_CONTAINER_MAX. The
// limit is noticed only while creating, so the lock has already been taken and must be released,
// and the eight containers stay on the key.
TEST_F(GenerateKeyPairsFake, IndexNeverReachedStopsAfterEightContainersWithTheLimitCode)
{
    Outcome out = Run(KeyId("94").c_str());
    EXPECT_EQ(0, out.iReturned);
    EXPECT_EQ(TARN_ERROR_CONTAINER_LIMIT, out.llResult);
    EXPECT_EQ(CREATED_CONTAINER_MAX, m_fake.State().vContainers.size());
    EXPECT_EQ(1u, m_fake.State().u4Unlocks);
    EXPECT_EQ(0u, m_fake.CountCalls("SlotGenKeyPair"));
}

// '/' stands directly before '0' in ASCII, so '/' - '0' in one byte is FF, the index the log
// reports. No container could match it, and creating placeholders would fill the key with every
// call, which is why the refusal must come before the lock. The repeated calls share one state, so
// any container left by an earlier round would show at the end.
TEST_F(GenerateKeyPairsFake, IndexAnyIsRefusedBeforeTheLockAndUsesUpNoContainer)
{
    for (u8 u1Usage : {0, 1}) {
        m_fake.State().u1KeyUsageSupport = u1Usage;
        for (int iCall = 0; iCall < 3; ++iCall) {
            m_fake.State().vCalls.clear();
            m_logger->Clear();
            Outcome out = Run(KeyId("/40").c_str());
            EXPECT_EQ(0, out.iReturned);
            EXPECT_EQ(TARN_ERROR_CONTAINER_LIMIT, out.llResult);
            EXPECT_EQ(0u, m_fake.CountCalls("SlotLock"));
            EXPECT_EQ(0u, m_fake.CountCalls("SlotCreateContainer"));
            EXPECT_TRUE(m_logger->Contains("Vorel u1CntIndex = FF never reached!!!"));
        }
    }
    EXPECT_TRUE(m_fake.State().vContainers.empty());
}

// A public key block whose length fields do not fit its content or the documented output size.
// u4ExpLen is used only for RSA rows.
struct LyingKeyCase {
    u32 u4AlgId, u4ModLen, u4ExpLen;
    const char *pszTail;
    u32 u4Expected;
    const char *pszWhy;
};

TARN_PRINT_CASE_AS_WHY(LyingKeyCase)

class GenerateLyingPublicKey : public GenerateKeyPairsFake, public ::testing::WithParamInterface<LyingKeyCase> {};

// The encoding must be checked in full before anything is copied out: the caller does not pass a
// buffer size, so an overlong key would run past its buffer. The refusal happens after the lock,
// hence the one unlock.
TEST_P(GenerateLyingPublicKey, IsRefusedWithoutWritingTheCallersBuffer)
{
    const LyingKeyCase &c = GetParam();
    m_fake.AddContainer(1, 0, 0);
    BlkPubKey &blk = m_fake.State().blkExportLie;
    // Starts from a well-formed key and then falsifies only the lengths, so the refusal can be put
    // down to them.
    FakePublicKey(0x100, KEYSPEC_SIGNATURE, c.u4AlgId, 2048, &blk);
    blk.m_u4ModLen = c.u4ModLen;
    if (c.u4AlgId == ALG_RSA) {
        blk.m_rsa.m_u4ExpLen = c.u4ExpLen;
        // Non-zero bytes throughout, so a longer exponent has no leading zeros that an encoder
        // could strip to make it fit again.
        std::fill(blk.m_rsa.m_au1Exp, blk.m_rsa.m_au1Exp + BLK_PUBKEY_FIELD, 0x5B);
    }
    m_fake.State().bExportLie = true;
    std::array<u8, 600> au1Sign;
    // A known pattern and a length of -1 make even a partial write visible.
    au1Sign.fill(0xEE);
    int iSignLen = -1;
    EXPECT_EQ(0, GenerateKeyPairs(KeyId(c.pszTail).c_str(), 0, au1Sign.data(), &iSignLen, 1024, nullptr, nullptr))
        << c.pszWhy;
    EXPECT_EQ(c.u4Expected, m_logger->LastLeaveResult("GenerateKeyPairs")) << c.pszWhy;
    EXPECT_EQ(-1, iSignLen) << c.pszWhy;
    EXPECT_TRUE(std::all_of(au1Sign.begin(), au1Sign.end(), [](u8 u1) { return u1 == 0xEE; })) << c.pszWhy;
    EXPECT_EQ(1u, m_fake.State().u4Unlocks) << c.pszWhy;
}

// The limits follow from DER. A 2048-bit modulus with its top bit set takes 4 + 257 bytes, an
// exponent of 3 bytes takes 5, and the sequence header 4, together 270; an exponent of 16 bytes
// takes 18 and gives 283. For SM2 two padded 32-byte coordinates take 2 * 35 + 2 = 72, which
// coordinates of 64 bytes exceed. Lengths of 0 or beyond the field are malformed before size
// matters.
INSTANTIATE_TEST_SUITE_P(Table, GenerateLyingPublicKey, ::testing::Values(
    LyingKeyCase{ALG_RSA, 300, 3, "02", TARN_E_MALFORMED, "RSA modulus longer than its field"},
    LyingKeyCase{ALG_RSA, 256, 300, "02", TARN_E_MALFORMED, "RSA exponent longer than its field"},
    LyingKeyCase{ALG_RSA, 0, 3, "02", TARN_E_MALFORMED, "RSA modulus of length 0"},
    LyingKeyCase{ALG_RSA, 256, 16, "02", TARN_ERROR_TOO_LONG, "RSA key past the 270 bytes documented"},
    LyingKeyCase{ALG_SM2, 64, 0, "04", TARN_ERROR_TOO_LONG, "SM2 coordinates of 64 bytes past the 72 bytes documented"},
    LyingKeyCase{ALG_SM2, 300, 0, "04", TARN_E_MALFORMED, "SM2 length past the block"},
    LyingKeyCase{ALG_SM2, 0, 0, "04", TARN_E_MALFORMED, "SM2 key of length 0"}),
    CaseNameFromWhy());

// The fake spoils the first two keys, so the third is the one returned. Each new attempt starts
// with the PIN again, which gives three PIN checks for three generations, and the container must
// end up holding the same key the caller received.
TEST_F(GenerateKeyPairsFake, Sm2KeyWithLeadingZeroIsGeneratedAgainFromThePin)
{
    m_fake.AddContainer(1, 0, 0);
    m_fake.State().u4Sm2LeadingZeroRounds = 2;
    Outcome out = Run(KeyId("04").c_str());
    ASSERT_EQ(1, out.iReturned);
    EXPECT_EQ(3u, m_fake.CountCalls("SlotVerifyPin"));
    EXPECT_EQ(3u, m_fake.CountCalls("SlotGenKeyPair"));
    EXPECT_EQ(2u, m_logger->Count("Vorel GenerateKeyPairs goto GenSm2Again0!!!"));
    EXPECT_NE(0, Container(0).blkSign.m_sm2.m_au1X[0]);
    EXPECT_EQ(DerOf(Container(0).blkSign), out.vSign);
    EXPECT_LE(out.vSign.size(), DER_PUBKEY_CAPACITY_SM2);
}

// A refusal in a regeneration round ends the call; the next call, whose
// rounds would each present the PIN again, presents it to this key no more.
TEST_F(GenerateKeyPairsFake, PinRefusedInARegenerationRoundIsNotPresentedAgain)
{
    m_fake.AddContainer(1, 0, 0);
    m_fake.State().u4Sm2LeadingZeroRounds = 1;
    m_fake.Fail(SLOT_ENTRY_VERIFYPIN, 0x5A00C0DE, 1);
    Outcome out = Run(KeyId("04").c_str());
    EXPECT_EQ(0, out.iReturned);
    EXPECT_EQ(0x5A00C0DE, out.llResult);
    EXPECT_EQ(2u, m_fake.CountCalls("SlotVerifyPin")) << "the first round's and the second's";
    EXPECT_EQ(1u, m_fake.CountCalls("SlotGenKeyPair"));

    m_fake.State().u4Sm2LeadingZeroRounds = 1;
    out = Run(KeyId("04").c_str());
    EXPECT_EQ(0, out.iReturned);
    EXPECT_EQ(0x5A00C0DE, out.llResult) << "the key's code";
    EXPECT_EQ(2u, m_fake.CountCalls("SlotVerifyPin")) << "held back";
    EXPECT_EQ(1u, m_fake.CountCalls("SlotGenKeyPair")) << "nothing generated without the PIN";
    EXPECT_EQ(1u, m_logger->Count("UserPin held back"));
    EXPECT_EQ(2u, m_fake.State().u4Unlocks);
}

// One double key type with a requested temporary length. pszExchGen lists key spec, algorithm,
// bits and usage, so "1 1 1024 5" is an exchange key, RSA, 1024 bits, usage 5; it is empty where
// no second key is expected.
struct TempCase {
    const char *pszTail;
    int iTempBits;
    bool bUsage;
    bool bExchangeGenerated;
    const char *pszExchGen; // expected second SlotGenKeyPair after "<cnt> "
    const char *pszWhy;
};

TARN_PRINT_CASE_AS_WHY(TempCase)

class TemporaryKeyRule : public GenerateKeyPairsFake, public ::testing::WithParamInterface<TempCase> {};

// The signature key doubles as the temporary key when the requested length equals its own.
// RSA-2048 with 1024 differs, so an exchange key is generated in the same container after a second
// PIN check. For SM2 the requested length is replaced by 256 and therefore matches whatever the
// caller asked for.
TEST_P(TemporaryKeyRule, TemporaryKeyIsTheSignatureKeyOrAFreshExchangeKey)
{
    const TempCase &c = GetParam();
    m_fake.State().u1KeyUsageSupport = c.bUsage ? 1 : 0;
    const u32 u4Cnt = m_fake.AddContainer(1, 0, 0);
    Outcome out = Run(KeyId(c.pszTail).c_str(), c.iTempBits);
    ASSERT_EQ(1, out.iReturned) << c.pszWhy;
    EXPECT_EQ(DerOf(Container(0).blkSign), out.vSign);
    if (c.bExchangeGenerated) {
        EXPECT_EQ(2u, m_fake.CountCalls("SlotGenKeyPair")) << c.pszWhy;
        EXPECT_EQ(2u, m_fake.CountCalls("SlotVerifyPin")) << c.pszWhy;
        EXPECT_NE(m_fake.State().vCalls.end(),
                  std::find(m_fake.State().vCalls.begin(), m_fake.State().vCalls.end(),
                            "SlotGenKeyPair " + std::to_string(u4Cnt) + " " + c.pszExchGen))
            << c.pszWhy;
        EXPECT_EQ(DerOf(Container(0).blkExch), out.vTemp) << c.pszWhy;
        EXPECT_NE(out.vSign, out.vTemp) << c.pszWhy;
    } else {
        EXPECT_EQ(1u, m_fake.CountCalls("SlotGenKeyPair")) << c.pszWhy;
        EXPECT_EQ(out.vSign, out.vTemp) << c.pszWhy;
    }
    EXPECT_TRUE(m_logger->Contains("Vorel pszTempPublicKey = ")) << c.pszWhy;
}

INSTANTIATE_TEST_SUITE_P(Table, TemporaryKeyRule, ::testing::Values(
    TempCase{"0E", 1024, false, false, "", "SM2 double: 1024 becomes 256, the signature key serves"},
    TempCase{"0E0", 2048, true, false, "", "SM2 double on a usage device"},
    TempCase{"0D", 1024, false, true, "1 1 1024 0", "RSA-2048 double with 1024: fresh exchange key"},
    TempCase{"0D0", 1024, true, true, "1 1 1024 5", "RSA-2048 double with 1024 on a usage device: usage 5"},
    TempCase{"0C", 1024, false, false, "", "RSA-1024 double with 1024: the signature key serves"},
    TempCase{"0G", 2048, false, false, "", "RSA-2048 double with 2048"}),
    CaseNameFromWhy());

// The replacement of the caller's length is logged once per call, here for another of the SM2
// double types.
TEST_F(GenerateKeyPairsFake, Sm2DoubleKeyLogsTheLengthChange)
{
    m_fake.AddContainer(1, 0, 0);
    ASSERT_EQ(1, Run(KeyId("0H").c_str(), 1024).iReturned);
    EXPECT_EQ(1u, m_logger->Count("Vorel SM2-doubleCert iTempKeyPairBitLength 1024 -> 256"));
}

// The signature outputs are needed for every type in the table, the temporary ones only for the
// double types "0E" and "0D". An expected code of 0 marks the row that must succeed and therefore
// take the lock once.
TEST_F(GenerateKeyPairsFake, MissingOutputPointersFailWithParamBeforeTheLock)
{
    m_fake.AddContainer(1, 0, 0);
    std::array<u8, 300> au1Buf{};
    int iLen = 0;
    const struct { u8 *pSign; int *piSign; u8 *pTemp; int *piTemp; const char *pszTail; u32 u4Expected; } rows[] = {
        {nullptr, &iLen, au1Buf.data(), &iLen, "04", TARN_ERROR_PARAM},
        {au1Buf.data(), nullptr, au1Buf.data(), &iLen, "04", TARN_ERROR_PARAM},
        {au1Buf.data(), &iLen, nullptr, &iLen, "0E", TARN_ERROR_PARAM},
        {au1Buf.data(), &iLen, au1Buf.data(), nullptr, "0D", TARN_ERROR_PARAM},
        {au1Buf.data(), &iLen, nullptr, nullptr, "04", 0}, // single type: temporary outputs unused
    };
    for (const auto &row : rows) {
        m_fake.State().vCalls.clear();
        const int iReturned = GenerateKeyPairs(KeyId(row.pszTail).c_str(), 0, row.pSign, row.piSign, 1024, row.pTemp,
                                               row.piTemp);
        EXPECT_EQ(row.u4Expected == 0 ? 1 : 0, iReturned) << row.pszTail;
        EXPECT_EQ(row.u4Expected, m_logger->LastLeaveResult("GenerateKeyPairs")) << row.pszTail;
        EXPECT_EQ(row.u4Expected == 0 ? 1u : 0u, m_fake.CountCalls("SlotLock")) << row.pszTail;
    }
}

// A wrong type, a wrong usage character and a foreign identifier are each refused before the lock.
// Only the variant with usage names the step that failed; without usage pszMessage is null and no
// "failed!!!" text may appear.
TEST_F(GenerateKeyPairsFake, IdentifierFailuresComeBeforeTheLockAndLogByVariant)
{
    const struct { std::string strKeyId; u8 u1Usage; u32 u4Expected; const char *pszMessage; } rows[] = {
        {KeyId("06"), 0, TARN_ERROR_KEYID, nullptr},
        {KeyId("060"), 1, TARN_ERROR_KEYID, "ParseKeyId failed!!!"},
        {KeyId("042"), 1, TARN_ERROR_KEYID, "ParseKeyIdUsage failed!!!"},
        {"AAAABBBBCCCCDDDX04", 0, TARN_ERROR_TARNID, nullptr},
        {"AAAABBBBCCCCDDDX040", 1, TARN_ERROR_TARNID, "CheckTarnIdWithUsbPort failed!!!"},
    };
    for (const auto &row : rows) {
        m_fake.State().vCalls.clear();
        m_fake.State().u1KeyUsageSupport = row.u1Usage;
        // Without this a message from an earlier row could satisfy the check or break the one for
        // its absence.
        m_logger->Clear();
        Outcome out = Run(row.strKeyId.c_str());
        EXPECT_EQ(row.u4Expected, out.llResult) << row.strKeyId;
        EXPECT_EQ(0u, m_fake.CountCalls("SlotLock")) << row.strKeyId;
        if (row.pszMessage != nullptr) {
            EXPECT_TRUE(m_logger->Contains(row.pszMessage)) << row.strKeyId;
        } else {
            EXPECT_FALSE(m_logger->Contains("failed!!!")) << row.strKeyId;
        }
    }
}

// u4Skip calls of the entry succeed before the fault strikes: skip 2 on SlotCreateContainer with
// tail "24" hits the third creation.
struct FailureCase {
    u32 u4Entry;
    u32 u4Skip;
    const char *pszTail;
    const char *pszWhy;
};

TARN_PRINT_CASE_AS_WHY(FailureCase)

class GenerateSlotFailure : public GenerateKeyPairsFake, public ::testing::WithParamInterface<FailureCase> {};

// Whichever step fails, the slot's own code must come through unchanged and the unlock must be the
// very last call. The key starts empty, so each row also passes through container creation. The
// 1024 bits matter for "0D": they force a second key, without which the rows with skip 1 would
// never meet their fault.
TEST_P(GenerateSlotFailure, IsReturnedWithItsCodeAndTheLockReleased)
{
    const FailureCase &c = GetParam();
    m_fake.Fail(c.u4Entry, 0x5A00C0DE, c.u4Skip);
    Outcome out = Run(KeyId(c.pszTail).c_str(), 1024);
    EXPECT_EQ(0, out.iReturned) << c.pszWhy;
    EXPECT_EQ(0x5A00C0DE, out.llResult) << c.pszWhy;
    EXPECT_EQ(1u, m_fake.State().u4Locks) << c.pszWhy;
    EXPECT_EQ(1u, m_fake.State().u4Unlocks) << c.pszWhy;
    EXPECT_EQ("SlotUnlock", m_fake.CallNames().back()) << c.pszWhy;
    EXPECT_TRUE(m_logger->Contains("u4Result = 5A00C0DE")) << c.pszWhy;
}

INSTANTIATE_TEST_SUITE_P(Table, GenerateSlotFailure, ::testing::Values(
    FailureCase{SLOT_ENTRY_CREATECONTAINER, 0, "04", "first creation"},
    FailureCase{SLOT_ENTRY_CREATECONTAINER, 2, "24", "third creation"},
    FailureCase{SLOT_ENTRY_SETCONTAINERFLAG, 1, "24", "second placeholder flag"},
    FailureCase{SLOT_ENTRY_VERIFYPIN, 0, "0D", "PIN before the signature key"},
    FailureCase{SLOT_ENTRY_GENKEYPAIR, 0, "0D", "signature key generation"},
    FailureCase{SLOT_ENTRY_EXPORTPUBLICKEY, 0, "0D", "signature public key"},
    FailureCase{SLOT_ENTRY_VERIFYPIN, 1, "0D", "PIN before the temporary key"},
    FailureCase{SLOT_ENTRY_GENKEYPAIR, 1, "0D", "temporary key generation"},
    FailureCase{SLOT_ENTRY_EXPORTPUBLICKEY, 1, "0D", "temporary public key"}),
    CaseNameFromWhy());

// The signature key is written to the caller before the temporary key is made, so a return of 0
// does not mean that the outputs are untouched. The skip of 1 lets the signature key through and
// fails the exchange key.
TEST_F(GenerateKeyPairsFake, FailureAfterTheSignatureKeyLeavesItsPublicKeyWritten)
{
    m_fake.AddContainer(1, 0, 0);
    m_fake.Fail(SLOT_ENTRY_GENKEYPAIR, 0x5A00C0DE, 1);
    Outcome out = Run(KeyId("0D").c_str(), 1024);
    EXPECT_EQ(0, out.iReturned);
    EXPECT_EQ(DerOf(Container(0).blkSign), out.vSign);
    EXPECT_TRUE(out.vTemp.empty());
}

} // namespace
