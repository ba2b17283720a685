// Key identifiers and the container finders, over a scripted slot table.
#include <windows.h>

#include <cctype>
#include <cstring>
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
#include "tarn/ResultCodes.h"
#include "toolkit/Der.h"

namespace {

// Sixteen characters, which KeyId relies on: whatever it appends first lands at offset 16. The
// parsing tests compare this text with the TARN_ID_LEN bytes that come out.
constexpr char kTarnId[] = "AAAABBBBCCCCDDDD";

// Lays out an identifier as 16 id characters, the container index at offset 16, the type at 17 and
// the optional tail from 18. KeyId('0', 'E', "1") gives "AAAABBBBCCCCDDDD0E1"; without a tail the
// result is 18 characters long.
std::string KeyId(char chIndex, char chType, const char *pszTail = "")
{
    return std::string(kTarnId) + chIndex + chType + pszTail;
}

// One row per type character. Rows with bParses false leave out the four numbers, which aggregate
// initialisation sets to 0; the test returns before it would compare them.
struct KeyTypeCase {
    char chType;
    bool bParses;
    u32 u4KeyType, u4AsymAlgId, u4ModBits, u4SingleFlag;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it
// the struct would be printed as raw bytes.
inline void PrintTo(const KeyTypeCase &c, std::ostream *pOut)
{
    *pOut << "type character '" << c.chType << "'";
}

// Test names may hold only letters, digits and underscores and must be unique in the suite, so '/'
// is spelled out: 'C' gives "C_parses", 'c' gives "c_fails" and '/' gives "slash_fails".
std::string KeyTypeCaseName(const ::testing::TestParamInfo<KeyTypeCase> &info)
{
    const char ch = info.param.chType;
    // The cast to unsigned char matters because std::isalnum is undefined for negative values
    // other than EOF, and plain char may be signed.
    return std::string(std::isalnum(static_cast<unsigned char>(ch)) ? std::string(1, ch) : "slash") +
           (info.param.bParses ? "_parses" : "_fails");
}

class KeyTypeCharacter : public ::testing::TestWithParam<KeyTypeCase> {};

TEST_P(KeyTypeCharacter, MapsToKeyTypeAlgorithmLengthAndCertificateCount)
{
    const KeyTypeCase &c = GetParam();
    u8 au1TarnId[TARN_ID_LEN] = {};
    // Start values that no row expects: 0xDEAD must survive a refused type character, and 0x55
    // cannot be mistaken for the parsed index 3.
    u32 u4KeyType = 0xDEAD, u4TarnIdLen = 0;
    u8 u1CntIndex = 0x55;
    ASSERT_EQ(c.bParses, ParseKeyId(KeyId('3', c.chType).c_str(), au1TarnId, &u4KeyType, &u4TarnIdLen, &u1CntIndex));
    // The other outputs are written also when the type character fails.
    EXPECT_EQ(0, std::memcmp(au1TarnId, kTarnId, TARN_ID_LEN));
    EXPECT_EQ(TARN_ID_LEN, u4TarnIdLen);
    EXPECT_EQ(3, u1CntIndex);
    if (!c.bParses) {
        EXPECT_EQ(0xDEADu, u4KeyType);
        return;
    }
    EXPECT_EQ(c.u4KeyType, u4KeyType);
    // The flag starts at 9 because 0 and 1 are both valid results; a flag that was never written
    // then fails in each parsing row.
    u32 u4AsymAlgId = 0, u4ModBits = 0, u4SingleFlag = 9;
    KeyType2AsymAlg(u4KeyType, &u4AsymAlgId, &u4ModBits, &u4SingleFlag);
    EXPECT_EQ(c.u4AsymAlgId, u4AsymAlgId);
    EXPECT_EQ(c.u4ModBits, u4ModBits);
    EXPECT_EQ(c.u4SingleFlag, u4SingleFlag);
}

INSTANTIATE_TEST_SUITE_P(Table, KeyTypeCharacter, ::testing::Values(
    KeyTypeCase{'0', true, 1, 1, 1024, 1}, KeyTypeCase{'1', true, 1, 1, 1024, 1},
    KeyTypeCase{'9', true, 1, 1, 1024, 1}, // '9' like '0'
    KeyTypeCase{'2', true, 2, 1, 2048, 1}, KeyTypeCase{'3', true, 2, 1, 2048, 1}, KeyTypeCase{'A', true, 2, 1, 2048, 1},
    KeyTypeCase{'4', true, 3, 2, 256, 1}, KeyTypeCase{'5', true, 3, 2, 256, 1}, KeyTypeCase{'B', true, 3, 2, 256, 1},
    KeyTypeCase{'C', true, 4, 1, 1024, 0}, KeyTypeCase{'F', true, 4, 1, 1024, 0}, // 'F' like 'C'
    KeyTypeCase{'D', true, 5, 1, 2048, 0}, KeyTypeCase{'G', true, 5, 1, 2048, 0}, // 'G' like 'D'
    KeyTypeCase{'E', true, 6, 2, 256, 0}, KeyTypeCase{'H', true, 6, 2, 256, 0},   // 'H' like 'E'
    KeyTypeCase{'6', false, 0, 0, 0, 0}, KeyTypeCase{'7', false, 0, 0, 0, 0}, KeyTypeCase{'8', false, 0, 0, 0, 0}, KeyTypeCase{'c', false, 0, 0, 0, 0},
    KeyTypeCase{'e', false, 0, 0, 0, 0}, KeyTypeCase{'I', false, 0, 0, 0, 0}, KeyTypeCase{'Z', false, 0, 0, 0, 0}, KeyTypeCase{'/', false, 0, 0, 0, 0}),
    KeyTypeCaseName);

TEST(ParseKeyId, IndexCharacterIsItsDistanceFromZeroAndSlashMeansAny)
{
    // '/' stands directly before '0' in ASCII, so its plain distance would be -1; the row asks for
    // CNT_INDEX_ANY instead.
    const struct { char chIndex; u8 u1Expected; } rows[] = {{'0', 0}, {'2', 2}, {'9', 9}, {'/', CNT_INDEX_ANY}};
    for (const auto &row : rows) {
        u8 au1TarnId[TARN_ID_LEN];
        u32 u4KeyType = 0, u4TarnIdLen = 0;
        u8 u1CntIndex = 0;
        ASSERT_TRUE(ParseKeyId(KeyId(row.chIndex, 'E').c_str(), au1TarnId, &u4KeyType, &u4TarnIdLen, &u1CntIndex));
        EXPECT_EQ(row.u1Expected, u1CntIndex) << row.chIndex;
    }
}

TEST(ParseKeyId, ShortIdentifierIsRefusedWithoutReadingPastItsEnd)
{
    // Tries each length below the minimum, the empty string included, so a parser that looks at
    // the index or type character before it knows the length is caught by the guard.
    for (size_t uLen = 0; uLen < KEYID_MIN_LEN; ++uLen) {
        // The terminator is the last readable byte: one more read faults.
        GuardedText text(KeyId('0', 'E').substr(0, uLen));
        u8 au1TarnId[TARN_ID_LEN] = {};
        u32 u4KeyType = 0, u4TarnIdLen = 0;
        u8 u1CntIndex = 0;
        EXPECT_FALSE(ParseKeyId(text.Get(), au1TarnId, &u4KeyType, &u4TarnIdLen, &u1CntIndex)) << uLen;
    }
    // The boundary from the other side: 18 characters, ending with the type character, are enough,
    // and parsing them must not read beyond the terminator either. A null pointer is refused like
    // a short text.
    GuardedText exact(KeyId('0', 'E'));
    u8 au1TarnId[TARN_ID_LEN] = {};
    u32 u4KeyType = 0, u4TarnIdLen = 0;
    u8 u1CntIndex = 0;
    EXPECT_TRUE(ParseKeyId(exact.Get(), au1TarnId, &u4KeyType, &u4TarnIdLen, &u1CntIndex));
    EXPECT_FALSE(ParseKeyId(nullptr, au1TarnId, &u4KeyType, &u4TarnIdLen, &u1CntIndex));
}

// The usage character stands at offset 18, so a text that ParseKeyId accepts with 18 characters is
// still too short here. Refused rows expect 0, the value the output held before the call.
TEST(ParseKeyIdUsage, ZeroGivesFiveOneGivesTwoOthersAndShortIdentifiersFail)
{
    const struct { std::string strKeyId; bool bOk; u32 u4Usage; } rows[] = {
        {KeyId('0', 'E', "0"), true, 5},
        {KeyId('0', 'E', "1"), true, 2},
        {KeyId('0', 'E', "2"), false, 0},
        {KeyId('0', 'E', "x"), false, 0},
        {KeyId('0', 'E'), false, 0}, // 18 characters: no usage character
    };
    for (const auto &row : rows) {
        GuardedText text(row.strKeyId);
        u32 u4Usage = 0;
        EXPECT_EQ(row.bOk, ParseKeyIdUsage(text.Get(), &u4Usage)) << row.strKeyId;
        EXPECT_EQ(row.u4Usage, u4Usage) << row.strKeyId;
    }
}

TEST(KeyType2AsymAlg, KeyTypeOutsideTheTableLeavesOutputsUnchanged)
{
    // Key types run from 1 to 6, so 0 and 7 are the nearest values outside. Three different start
    // values also show which output was touched if one changes.
    for (u32 u4KeyType : {0u, 7u, 0xFFFFFFFFu}) {
        u32 u4AsymAlgId = 11, u4ModBits = 12, u4SingleFlag = 13;
        KeyType2AsymAlg(u4KeyType, &u4AsymAlgId, &u4ModBits, &u4SingleFlag);
        EXPECT_EQ(11u, u4AsymAlgId);
        EXPECT_EQ(12u, u4ModBits);
        EXPECT_EQ(13u, u4SingleFlag);
    }
}

TEST(CheckTarnIdWithUsbPort, AcceptsOnlyTheExactIdentifierOfTheKeyOnThePort)
{
    // The row with 20 bytes would pass if only the first 16 were compared, and the one with 15
    // bytes if the key's own length set the number of bytes compared. Both must fail, so length
    // and content have to agree.
    const std::vector<u8> vId(kTarnId, kTarnId + 16);
    std::vector<u8> vLonger = vId;
    vLonger.insert(vLonger.end(), {'E', 'E', 'E', 'E'});
    std::vector<u8> vOther = vId;
    vOther[15] = 'X';
    const struct { std::vector<u8> vKeyId; bool bOk; const char *pszWhy; } rows[] = {
        {vId, true, "same 16 bytes"},
        {vLonger, false, "20-byte identifier with the same first 16"},
        {vOther, false, "last byte differs"},
        {std::vector<u8>(vId.begin(), vId.begin() + 15), false, "15 bytes"},
    };
    for (const auto &row : rows) {
        FakeSlotTable fake;
        fake.State().vTarnId = row.vKeyId;
        u32 u4SlotId = 0;
        // Port 4 means slot 5, as slot ids are the port number plus one. The slot output is
        // expected in the mismatching rows too, so callers may not take a filled slot id as a sign
        // of success.
        EXPECT_EQ(row.bOk, CheckTarnIdWithUsbPort(vId.data(), 16, 4, &u4SlotId)) << row.pszWhy;
        EXPECT_EQ(5u, u4SlotId) << row.pszWhy;
        EXPECT_EQ("SlotGetTarnId 5", fake.State().vCalls.at(0));
    }
}

TEST(CheckTarnIdWithUsbPort, SlotFailureIsLoggedAndFailsAfterSettingTheSlot)
{
    ScopedCaptureLogger logger;
    FakeSlotTable fake;
    // The scripted code must not reach the caller, who sees only false; the log line is the one
    // place where it shows. Port 0 still gives slot 1.
    fake.Fail(SLOT_ENTRY_GETTARNID, 0x5A000004);
    u32 u4SlotId = 0;
    EXPECT_FALSE(CheckTarnIdWithUsbPort(reinterpret_cast<const u8 *>(kTarnId), 16, 0, &u4SlotId));
    EXPECT_EQ(1u, u4SlotId);
    EXPECT_TRUE(logger->Contains("u4Result = 5A000004"));
}

// Index 1 stands for container number 2. The containers are listed as 3, 2, 1, so the match comes
// second and the third is not asked for, hence two info calls.
TEST(TarnCntIndex2SlotCntId, FindsTheContainerNumberedIndexPlusOne)
{
    FakeSlotTable fake;
    fake.AddContainer(3, ALG_RSA, 1024);
    const u32 u4Second = fake.AddContainer(2, ALG_SM2, 256);
    fake.AddContainer(1, ALG_RSA, 2048);
    u32 u4CntId = 0;
    BlkCntInfo info{};
    EXPECT_EQ(0u, TarnCntIndex2SlotCntId(1, 1, &u4CntId, &info));
    EXPECT_EQ(u4Second, u4CntId);
    EXPECT_EQ(2, info.m_u1CntNumber);
    EXPECT_EQ(1u, info.m_blkAttrSign.m_u4KeyType);
    // Enumeration asks for 32 ids; the search stops at the match.
    EXPECT_EQ("SlotEnumContainers 1 32", fake.State().vCalls.at(0));
    EXPECT_EQ(2u, fake.CountCalls("SlotGetContainerInfo"));
}

TEST(TarnCntIndex2SlotCntId, NotFoundCases)
{
    // Index 5 would need number 6. The last row is about overflow: 0xFF + 1 is 256, but cut to a
    // byte it would become 0 and wrongly match the container numbered 0.
    const struct { std::vector<u8> vNumbers; u8 u1Index; const char *pszWhy; } rows[] = {
        {{}, 0, "no container"},
        {{1, 2}, 5, "index beyond the numbers"},
        {{1, 2, 0}, CNT_INDEX_ANY, "'/' matches nothing, not even number 0"},
        {{0}, 0xFF, "a number byte 0 matches no index"},
    };
    for (const auto &row : rows) {
        FakeSlotTable fake;
        for (u8 u1Number : row.vNumbers) {
            fake.AddContainer(u1Number, ALG_RSA, 1024);
        }
        // A value that is no expected id shows that a failed search leaves the id output alone.
        u32 u4CntId = 0xABCD;
        BlkCntInfo info{};
        EXPECT_EQ(TARN_ERROR_NO_CONTAINER, TarnCntIndex2SlotCntId(1, row.u1Index, &u4CntId, &info)) << row.pszWhy;
        EXPECT_EQ(0xABCDu, u4CntId) << row.pszWhy;
        // Each listed container is asked for its info once before the search gives up; an empty
        // slot causes no info call.
        EXPECT_EQ(row.vNumbers.size(), fake.CountCalls("SlotGetContainerInfo")) << row.pszWhy;
    }
}

// Forty containers exist and the slot claims 1000, while the list has room for 32. Index 35 means
// number 36, which exists but lies behind the first 32, so it is not found. Trusting the claimed
// count would read beyond the id array.
TEST(TarnCntIndex2SlotCntId, OverstatedContainerCountIsCutToTheListSize)
{
    FakeSlotTable fake;
    for (u8 i = 1; i <= 40; ++i) {
        fake.AddContainer(i, ALG_RSA, 1024);
    }
    fake.State().u4EnumCountOverride = 1000;
    u32 u4CntId = 0;
    BlkCntInfo info{};
    EXPECT_EQ(TARN_ERROR_NO_CONTAINER, TarnCntIndex2SlotCntId(1, 35, &u4CntId, &info));
    EXPECT_EQ(CONTAINER_LIST_CAPACITY, fake.CountCalls("SlotGetContainerInfo"));
}

// Every finder hands a slot-library failure back with its code.
TEST(ContainerFinders, SlotFailuresAreReturnedWithTheirCode)
{
    for (u32 u4Entry : {static_cast<u32>(SLOT_ENTRY_ENUMCONTAINERS), static_cast<u32>(SLOT_ENTRY_GETCONTAINERINFO)}) {
        ScopedCaptureLogger logger;
        FakeSlotTable fake;
        // One container is needed so that the search gets as far as SlotGetContainerInfo; with an
        // empty list that entry's failure would never show.
        fake.AddContainer(1, ALG_RSA, 1024);
        fake.Fail(u4Entry, 0x5A0000F1);
        u32 u4CntId = 0;
        BlkCntInfo info{};
        EXPECT_EQ(0x5A0000F1u, TarnCntIndex2SlotCntId(1, 0, &u4CntId, &info)) << u4Entry;
        EXPECT_EQ(0x5A0000F1u, IndexAny2SlotCntId(1, ALG_RSA, &u4CntId, &info)) << u4Entry;
        // Two log lines, one from each finder call.
        EXPECT_EQ(2u, logger->Count("u4Result = 5A0000F1")) << u4Entry;
    }
}

TEST(IndexAny2SlotCntId, TakesTheFirstContainerWithASignatureOrExchangeKeyOfTheAlgorithm)
{
    FakeSlotTable fake;
    const u32 u4Sm2 = fake.AddContainer(1, ALG_SM2, 256);
    // Zeros for the signature algorithm and length make a container with only an exchange key. It
    // comes before container 3, whose signature key is RSA too, so a search that looked at
    // signature keys alone would return the wrong id.
    const u32 u4RsaExch = fake.AddContainer(2, 0, 0, ALG_RSA, 1024);
    fake.AddContainer(3, ALG_RSA, 2048);
    u32 u4CntId = 0;
    BlkCntInfo info{};
    EXPECT_EQ(0u, IndexAny2SlotCntId(1, ALG_RSA, &u4CntId, &info));
    EXPECT_EQ(u4RsaExch, u4CntId);
    EXPECT_EQ(0u, IndexAny2SlotCntId(1, ALG_SM2, &u4CntId, &info));
    EXPECT_EQ(u4Sm2, u4CntId);

    // The result rests on calls reaching this newer table: the first one, still in scope, does
    // hold an SM2 container.
    FakeSlotTable noneFits;
    noneFits.AddContainer(1, ALG_RSA, 1024);
    EXPECT_EQ(TARN_ERROR_NO_CONTAINER, IndexAny2SlotCntId(1, ALG_SM2, &u4CntId, &info));
}

// Counts the contexts Cert2SlotCntId frees, and frees them for real.
int g_iCertFrees = 0;
BOOL WINAPI CountingCertFree(PCCERT_CONTEXT pContext)
{
    ++g_iCertFrees;
    return CertFreeCertificateContext(pContext);
}

// Swaps the global free function for the counting one around each test. The old pointer is saved
// before it is replaced and put back in TearDown, so other tests do not count; the counter is
// global and therefore starts again at 0.
class Cert2SlotCntIdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pfnSaved = g_pfnCertFreeContext;
        g_pfnCertFreeContext = CountingCertFree;
        g_iCertFrees = 0;
    }
    void TearDown() override { g_pfnCertFreeContext = m_pfnSaved; }

    // Turns a container's public key into a certificate that carries it. The context passes to
    // Cert2SlotCntId, which must free it through g_pfnCertFreeContext; the tests never free it
    // themselves.
    static PCCERT_CONTEXT CertFor(const BlkPubKey &blkPubKey)
    {
        std::vector<u8> vBits(1024);
        // An output only: the buffer size is not passed on, so the 1024 bytes must hold the
        // longest encoded key. The vector is then cut to the length written.
        u32 u4Len = 0;
        BlkPubKey2CertPubKey(&blkPubKey, vBits.data(), &u4Len);
        vBits.resize(u4Len);
        PCCERT_CONTEXT pContext = CreateTestCertContext(BuildTestCertificate(
            blkPubKey.m_u4AlgId == ALG_RSA ? TestKeyAlg::Rsa : TestKeyAlg::Sm2, vBits, kTarnId));
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and so need a
        // void function.
        EXPECT_NE(nullptr, pContext);
        return pContext;
    }

    PFN_CertFreeContext m_pfnSaved = nullptr;
};

TEST_F(Cert2SlotCntIdTest, FindsTheContainerWhoseKeyOfTheKeySpecIsTheCertificates)
{
    FakeSlotTable fake;
    fake.AddContainer(1, ALG_RSA, 1024);
    const u32 u4Sm2 = fake.AddContainer(2, ALG_SM2, 256, ALG_SM2, 256);
    const u32 u4Exch = fake.AddContainer(3, ALG_RSA, 2048, ALG_RSA, 1024);
    const FakeContainer sm2 = fake.State().vContainers[1];
    const FakeContainer exch = fake.State().vContainers[2];

    u32 u4CntId = 0;
    BlkCntInfo info{};
    EXPECT_EQ(0u, Cert2SlotCntId(1, KEYSPEC_SIGNATURE, CertFor(sm2.blkSign), &u4CntId, &info));
    EXPECT_EQ(u4Sm2, u4CntId);
    // Container 3 has a 2048-bit signature key and a different 1024-bit exchange key; the
    // certificate holds the latter, so only a search by the given key spec finds it.
    EXPECT_EQ(0u, Cert2SlotCntId(1, KEYSPEC_EXCHANGE, CertFor(exch.blkExch), &u4CntId, &info));
    EXPECT_EQ(u4Exch, u4CntId);
    EXPECT_EQ(2, g_iCertFrees);
}

TEST_F(Cert2SlotCntIdTest, NoMatchCasesGiveCertContainerErrorAndFreeTheContext)
{
    FakeSlotTable fake;
    // Container 1 has only a signature key and container 2 only an exchange key. The first two
    // rows ask for a key that is present, but under the other key spec.
    fake.AddContainer(1, ALG_RSA, 1024);
    fake.AddContainer(2, 0, 0, ALG_RSA, 1024);
    const FakeContainer first = fake.State().vContainers[0];
    const FakeContainer second = fake.State().vContainers[1];
    BlkPubKey blkStranger;
    FakePublicKey(0x999, KEYSPEC_SIGNATURE, ALG_SM2, 256, &blkStranger);
    const struct { u32 u4KeySpec; BlkPubKey blk; const char *pszWhy; } rows[] = {
        {KEYSPEC_SIGNATURE, second.blkExch, "exchange key asked as signature key"},
        {KEYSPEC_EXCHANGE, first.blkSign, "signature key asked as exchange key"},
        {3, first.blkSign, "keySpec other than 1 or 2"},
        {KEYSPEC_SIGNATURE, blkStranger, "key of no container"},
    };
    int iExpectedFrees = 0;
    for (const auto &row : rows) {
        u32 u4CntId = 0xABCD;
        BlkCntInfo info{};
        EXPECT_EQ(TARN_ERROR_CERT_CONTAINER, Cert2SlotCntId(1, row.u4KeySpec, CertFor(row.blk), &u4CntId, &info))
            << row.pszWhy;
        EXPECT_EQ(0xABCDu, u4CntId) << row.pszWhy;
        EXPECT_EQ(++iExpectedFrees, g_iCertFrees) << row.pszWhy;
    }
    // Containers without the asked key are skipped without reading a public key.
    fake.State().vCalls.clear();
    u32 u4CntId = 0;
    BlkCntInfo info{};
    Cert2SlotCntId(1, KEYSPEC_EXCHANGE, CertFor(blkStranger), &u4CntId, &info);
    // Only container 2 has an exchange key, so exactly one key is exported; the call list was
    // cleared to leave the rows above out of the count.
    EXPECT_EQ(1u, fake.CountCalls("SlotExportPublicKey"));

    FakeSlotTable empty;
    EXPECT_EQ(TARN_ERROR_CERT_CONTAINER, Cert2SlotCntId(1, KEYSPEC_SIGNATURE, CertFor(first.blkSign), &u4CntId, &info));
    // Two more frees: one for the exchange search just above and one for the search in the empty
    // slot, which also reports the certificate error and not TARN_ERROR_NO_CONTAINER.
    EXPECT_EQ(iExpectedFrees + 2, g_iCertFrees);
}

TEST_F(Cert2SlotCntIdTest, SlotFailuresAreReturnedAndTheContextIsFreed)
{
    // In the order the search reaches them: list, info, key. The certificate is made from the
    // container's own signature key, so without the scripted failure it would match.
    const u32 au4Entries[] = {SLOT_ENTRY_ENUMCONTAINERS, SLOT_ENTRY_GETCONTAINERINFO, SLOT_ENTRY_EXPORTPUBLICKEY};
    int iExpectedFrees = 0;
    for (u32 u4Entry : au4Entries) {
        ScopedCaptureLogger logger;
        FakeSlotTable fake;
        fake.AddContainer(1, ALG_RSA, 1024);
        const BlkPubKey blk = fake.State().vContainers[0].blkSign;
        fake.Fail(u4Entry, 0x5A0000E7);
        u32 u4CntId = 0;
        BlkCntInfo info{};
        EXPECT_EQ(0x5A0000E7u, Cert2SlotCntId(1, KEYSPEC_SIGNATURE, CertFor(blk), &u4CntId, &info)) << u4Entry;
        EXPECT_EQ(++iExpectedFrees, g_iCertFrees) << u4Entry;
        EXPECT_TRUE(logger->Contains("u4Result = 5A0000E7")) << u4Entry;
    }
    // A null context is no certificate: nothing to match, nothing to free.
    u32 u4CntId = 0;
    BlkCntInfo info{};
    FakeSlotTable fake;
    // The count stays at the three frees of the loop; the null context must not reach the free
    // function.
    EXPECT_EQ(TARN_ERROR_CERT_CONTAINER, Cert2SlotCntId(1, KEYSPEC_SIGNATURE, nullptr, &u4CntId, &info));
    EXPECT_EQ(iExpectedFrees, g_iCertFrees);
}

} // namespace
