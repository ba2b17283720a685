// DoWithRSAPrivateKey, DoWithSM2PrivateKey4Sign and GetHashInfo through the
// core library over a scripted slot table.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureLogger.h"
#include "CaseNames.h"
#include "FakeSlotTable.h"
#include "interface/PrivateKeyOps.h"
#include "interface/TarnVorel.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Der.h"
#include "toolkit/Padding.h"

namespace {

// Calls the library functions directly while a fake slot table records each device call and a
// capturing logger keeps the log. The GetHashInfo tests build padded blocks and take them apart
// again without a device. The others add a container to the fake, run an operation through Rsa or
// Sm2, or directly where the raw buffer matters, and compare the output, the logged result code
// and the recorded calls. The fake's state lasts for a whole test, so loops over several cases
// clear the containers, calls or log that their checks depend on.
constexpr char kTarnId[] = "AAAABBBBCCCCDDDD";

// The tail must fit the container a test adds: "00" is used for RSA-1024, "02" for RSA-2048, "04"
// for SM2 and "0D" for RSA-2048 with an optional exchange key. "06" is a tail that does not parse.
std::string KeyId(const char *pszTail)
{
    return std::string(kTarnId) + pszTail;
}

// A rising pattern that makes misplaced or missing bytes visible: seed 0x40 gives 40 43 46 and so
// on. The cast lets values wrap past 0xFF.
std::vector<u8> DigestOf(u32 u4Len, u8 u1Seed)
{
    std::vector<u8> v(u4Len);
    for (u32 i = 0; i < u4Len; ++i) {
        v[i] = static_cast<u8>(u1Seed + 3 * i);
    }
    return v;
}

// 00 01 FF.. 00 prefix digest, u4BlockLen bytes.
std::vector<u8> Type1Block(const std::vector<u8> &vPrefix, const std::vector<u8> &vDigest, u32 u4BlockLen)
{
    // Prefix and digest are padded as one piece of data. For SHA-256 that is 19 + 32 = 51 bytes,
    // which leaves 128 - 3 - 51 = 74 bytes of FF in a 1024-bit block.
    std::vector<u8> vData = vPrefix;
    vData.insert(vData.end(), vDigest.begin(), vDigest.end());
    std::vector<u8> vBlock(u4BlockLen);
    u32 u4Len = 0;
    // EXPECT and not ASSERT, since this function returns a value. A failed padding is reported,
    // but the block is still returned.
    EXPECT_EQ(0u, AddPadding(vData.data(), static_cast<u32>(vData.size()), PAD_PKCS1_T1, u4BlockLen, vBlock.data(),
                             &u4Len));
    return vBlock;
}

// The prefix length is known only after the call, so the buffer starts at the maximum and is then
// cut to the length returned.
std::vector<u8> PrefixOf(u32 u4HashId)
{
    std::vector<u8> v(DIGEST_INFO_PREFIX_MAX);
    v.resize(GetDigestInfoPrefix(u4HashId, v.data()));
    return v;
}

// DigestInfo prefix of SM3 (OID 1.2.156.10197.1.401), which the driver does not know.
const std::vector<u8> kSm3Prefix = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF,
                                    0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};

TEST(GetHashInfo, FindsEachKnownHashAndItsDigest)
{
    const struct { u32 u4HashId; u32 u4DigestLen; } rows[] = {
        {HASH_MD5, 16}, {HASH_SHA1, 20}, {HASH_SHA256, 32}, {HASH_SHA384, 48}, {HASH_SHA512, 64}};
    for (u32 u4BlockLen : {128u, 256u}) {
        for (const auto &row : rows) {
            // Seeding with the low byte of the hash identifier ties the digest to its row.
            const std::vector<u8> vDigest = DigestOf(row.u4DigestLen, static_cast<u8>(row.u4HashId));
            const std::vector<u8> vBlock = Type1Block(PrefixOf(row.u4HashId), vDigest, u4BlockLen);
            u32 u4HashId = 0, u4DigestLen = 0;
            std::array<u8, RSA_BLOCK_MAX> au1Digest{};
            ASSERT_TRUE(GetHashInfo(vBlock.data(), u4BlockLen, &u4HashId, au1Digest.data(), &u4DigestLen))
                << std::hex << row.u4HashId;
            EXPECT_EQ(row.u4HashId, u4HashId);
            ASSERT_EQ(row.u4DigestLen, u4DigestLen);
            EXPECT_TRUE(std::equal(vDigest.begin(), vDigest.end(), au1Digest.begin()));
        }
    }
}

TEST(GetHashInfo, RefusesWhatIsNoKnownDigestInfoInATypeOneBlock)
{
    // Starts as a valid SHA-256 block and has only its type byte changed, so nothing but the block
    // type can be the cause of the refusal.
    std::vector<u8> vType2 = Type1Block(PrefixOf(HASH_SHA256), DigestOf(32, 1), 128);
    vType2[1] = 0x02;
    const struct { std::vector<u8> vBlock; const char *pszWhy; } rows[] = {
        {Type1Block(kSm3Prefix, DigestOf(32, 1), 128), "SM3 DigestInfo"},
        {Type1Block({0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1B}, DigestOf(20, 1), 128),
         "unknown DigestInfo"},
        {Type1Block(PrefixOf(HASH_SHA1), {}, 128), "prefix without a digest"},
        {vType2, "block type 2"},
        {std::vector<u8>(300, 0xFF), "longer than a 2048-bit block"},
    };
    for (const auto &row : rows) {
        u32 u4HashId = 0, u4DigestLen = 0;
        std::array<u8, RSA_BLOCK_MAX> au1Digest{};
        EXPECT_FALSE(GetHashInfo(row.vBlock.data(), static_cast<u32>(row.vBlock.size()), &u4HashId, au1Digest.data(),
                                 &u4DigestLen))
            << row.pszWhy;
    }
}

TEST(GetHashInfo, DigestLengthIsNotComparedWithTheHashSize)
{
    // Ten bytes follow a SHA-256 prefix, where the hash has 32. The reported length is simply what
    // remains behind the prefix, so a caller that needs a full digest has to compare it itself.
    const std::vector<u8> vBlock = Type1Block(PrefixOf(HASH_SHA256), DigestOf(10, 9), 128);
    u32 u4HashId = 0, u4DigestLen = 0;
    std::array<u8, RSA_BLOCK_MAX> au1Digest{};
    ASSERT_TRUE(GetHashInfo(vBlock.data(), 128, &u4HashId, au1Digest.data(), &u4DigestLen));
    EXPECT_EQ(HASH_SHA256, u4HashId);
    EXPECT_EQ(10u, u4DigestLen);
}

// What one call left behind. The starting values are ones the functions do not produce, so a test
// can tell an untouched field from a written one.
struct CallResult {
    int iReturned = -1;
    // Wider than the 32-bit codes, so that E0600007 stays positive and cannot be confused with the
    // -1 of a missing value.
    long long llResult = -1;
    std::vector<u8> vOut;
    int iOutLen = -7;
};

class PrivateKeyOpsFake : public ::testing::Test {
protected:
    // Uses port 0, which the library turns into slot 1; containers for these calls must be added
    // to slot 1.
    CallResult Rsa(const std::string &strKeyId, const std::vector<u8> &vInput, int iFlag)
    {
        CallResult r;
        std::array<u8, RSA_OUTPUT_CAPACITY> au1Out;
        // The filler shows which output bytes were written: after a failure all of them must still
        // be 0xEE.
        au1Out.fill(0xEE);
        r.iReturned = DoWithRSAPrivateKey(strKeyId.c_str(), 0, vInput.data(), static_cast<int>(vInput.size()), iFlag,
                                          au1Out.data(), &r.iOutLen);
        // The function itself returns only 1 or 0; the exact code is found in the record it logs
        // on leaving.
        r.llResult = m_logger->LastLeaveResult("DoWithRSAPrivateKey");
        r.vOut.assign(au1Out.begin(), au1Out.end());
        // Cut only to a length that fits the buffer. After a failure iOutLen is still -7, so the
        // whole buffer is kept and can be searched for stray writes.
        if (r.iOutLen >= 0 && r.iOutLen <= static_cast<int>(au1Out.size())) {
            r.vOut.resize(r.iOutLen);
        }
        return r;
    }
    CallResult Sm2(const std::string &strKeyId, const std::vector<u8> &vInput)
    {
        CallResult r;
        std::array<u8, SM2_OUTPUT_CAPACITY> au1Out;
        au1Out.fill(0xEE);
        r.iReturned = DoWithSM2PrivateKey4Sign(strKeyId.c_str(), 0, vInput.data(), static_cast<int>(vInput.size()),
                                               au1Out.data(), &r.iOutLen);
        r.llResult = m_logger->LastLeaveResult("DoWithSM2PrivateKey4Sign");
        r.vOut.assign(au1Out.begin(), au1Out.end());
        if (r.iOutLen >= 0 && r.iOutLen <= static_cast<int>(au1Out.size())) {
            r.vOut.resize(r.iOutLen);
        }
        return r;
    }
    // Upper-case digits without separators, the form in which the log dumps data, so the result
    // can be searched for in the captured records.
    static std::string Hex(const std::vector<u8> &v)
    {
        std::string s;
        char sz[3];
        for (u8 u1 : v) {
            std::snprintf(sz, sizeof(sz), "%02X", u1);
            s += sz;
        }
        return s;
    }
    // These totals are not reset when a test clears vCalls, so in a loop an imbalance from one row
    // also fails the rows after it.
    void ExpectBalanced(const char *pszWhy)
    {
        EXPECT_EQ(m_fake.State().u4Locks, m_fake.State().u4Unlocks) << pszWhy;
        EXPECT_EQ(m_fake.State().u4HashesCreated, m_fake.State().u4HashesDestroyed) << pszWhy;
    }

    // Members are built in this order and destroyed in reverse, so the logger is there for the
    // fake's whole lifetime.
    ScopedCaptureLogger m_logger;
    FakeSlotTable m_fake;
};

TEST_F(PrivateKeyOpsFake, Sha256BlockOnRsa2048IsSignedAsItsDigest)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_RSA, 2048);
    const std::vector<u8> vDigest = DigestOf(32, 0x40);
    const std::vector<u8> vBlock = Type1Block(PrefixOf(HASH_SHA256), vDigest, 256);
    CallResult r = Rsa(KeyId("02"), vBlock, 0);
    ASSERT_EQ(1, r.iReturned);
    EXPECT_EQ(0, r.llResult);
    const std::string strCnt = std::to_string(u4Cnt);
    // The full list fixes the order as well as the calls. The PIN is verified directly before
    // signing, and the hash object 77 is destroyed while the slot is still locked. In
    // SlotSignHash, 2 selects the signature key and 256 is the room for the answer.
    const std::vector<std::string> vExpected = {
        "SlotGetTarnId 1", "SlotLock 1", "SlotEnumContainers 1 32", "SlotGetContainerInfo " + strCnt,
        "SlotCreateHash 1 80000003", "SlotSetHashValue 77", "SlotVerifyPin 1 1 0",
        "SlotSignHash " + strCnt + " 2 77 256", "SlotDestroyHash 77", "SlotUnlock 1"};
    EXPECT_EQ(vExpected, m_fake.State().vCalls);
    // The device gets the bare 32-byte digest; padding and prefix have been removed.
    EXPECT_EQ(vDigest, m_fake.State().vLastDigest);
    ASSERT_EQ(256u, r.vOut.size());
    EXPECT_EQ(0xA0, r.vOut[0]);
    // The input is dumped before the identifier is parsed, the signature at the end.
    EXPECT_TRUE(m_logger->Contains(Hex(vBlock)));
    EXPECT_TRUE(m_logger->Contains(Hex(r.vOut)));
    EXPECT_TRUE(m_logger->Contains("Vorel DoWithRSAPrivateKey enter pszKeyId = AAAABBBBCCCCDDDD02 iUsbPort = 00000000 "
                                   "iInputLen = 00000100 iPrivateKeyFlag = 00000000"));
}

TEST_F(PrivateKeyOpsFake, RsaSignatureRequestsThatFailBeforeTheDevice)
{
    const std::vector<u8> vSha256Block = Type1Block(PrefixOf(HASH_SHA256), DigestOf(32, 0x40), 256);
    // Each row fails at a different check. In the first the identifier and container agree on 1024
    // bits but the block has 256 bytes; in the fourth the block fits the identifier's 2048 bits
    // (0x800) but the container holds 1024 (0x400). Tail "12" names a container that is not there.
    const struct {
        const char *pszTail; u32 u4Alg, u4Bits, u4Exist; std::vector<u8> vInput; u32 u4Expected; const char *pszMessage;
    } rows[] = {
        {"00", ALG_RSA, 1024, 3, vSha256Block, TARN_ERROR_PARAM, "blkCntInfo.m_blkAttrSign.m_u4ModBits = 00000400"},
        {"02", ALG_RSA, 2048, 3, Type1Block(kSm3Prefix, DigestOf(32, 1), 256), TARN_ERROR_PARAM,
         "Vorel GetHashInfo failed!!!"},
        {"02", ALG_SM2, 256, 3, vSha256Block, TARN_ERROR_KEYTYPE,
         "blkCntInfo.m_blkAttrSign.m_u4KeyType = 00000001, (u4AsymAlgId - 0x01) = 00000000"},
        {"02", ALG_RSA, 1024, 3, vSha256Block, TARN_ERROR_KEYLEN,
         "blkCntInfo.m_blkAttrSign.m_u4ModBits = 00000400, u4ModBits = 00000800"},
        {"02", ALG_RSA, 2048, 7, vSha256Block, TARN_ERROR_EXISTFLAG, "blkCntInfo.m_blkAttrSign.m_u4ExistFlag = 00000007"},
        {"12", ALG_RSA, 2048, 3, vSha256Block, TARN_ERROR_NO_CONTAINER, "u4Result = E06F0006"},
        {"06", ALG_RSA, 2048, 3, vSha256Block, TARN_ERROR_KEYID, "ParseKeyId failed!!!"},
    };
    for (const auto &row : rows) {
        m_fake.State().vContainers.clear();
        m_fake.State().vCalls.clear();
        m_logger->Clear();
        const u32 u4Cnt = m_fake.AddContainer(1, row.u4Alg, row.u4Bits);
        // Replaces the presence flag that AddContainer set; 3 is the value that lets a row get as
        // far as its own error.
        m_fake.State().vContainers.back().blkInfo.m_blkAttrSign.m_u4ExistFlag = row.u4Exist;
        (void)u4Cnt;
        CallResult r = Rsa(KeyId(row.pszTail), row.vInput, 0);
        EXPECT_EQ(0, r.iReturned) << row.pszMessage;
        EXPECT_EQ(row.u4Expected, r.llResult) << row.pszMessage;
        EXPECT_TRUE(m_logger->Contains(row.pszMessage)) << row.pszMessage;
        // Signing needs a hash object, so no creation means that the request was stopped before
        // any signature could be made.
        EXPECT_EQ(0u, m_fake.CountCalls("SlotCreateHash")) << row.pszMessage;
        EXPECT_EQ(-7, r.iOutLen) << row.pszMessage;
        EXPECT_TRUE(std::all_of(r.vOut.begin(), r.vOut.end(), [](u8 u1) { return u1 == 0xEE; })) << row.pszMessage;
        ExpectBalanced(row.pszMessage);
    }
}

TEST_F(PrivateKeyOpsFake, PresenceBitsAboveTheLowThreeDoNotMatter)
{
    m_fake.AddContainer(1, ALG_RSA, 1024);
    // 0x0B is binary 1011, whose low three bits are 3 and therefore accepted. The value 7 in the
    // test above differs within those three bits and is refused.
    m_fake.State().vContainers.back().blkInfo.m_blkAttrSign.m_u4ExistFlag = 0x0B;
    EXPECT_EQ(1, Rsa(KeyId("00"), Type1Block(PrefixOf(HASH_SHA1), DigestOf(20, 1), 128), 0).iReturned);
}

TEST_F(PrivateKeyOpsFake, DecryptionUsesTheExchangeKeyWhereThereIsOneAndPadsFreshly)
{
    // An exchange algorithm of 0 makes a container without an exchange key. The expected key
    // choice is then 2, the signature key, instead of 1.
    const struct { u32 u4ExchAlg; u32 u4ExpectedSpec; } rows[] = {{ALG_RSA, 1}, {0, 2}};
    const std::vector<u8> vCipher(128, 0x42);
    for (const auto &row : rows) {
        m_fake.State().vContainers.clear();
        m_fake.State().vCalls.clear();
        m_logger->Clear();
        const u32 u4Cnt = m_fake.AddContainer(1, ALG_RSA, 2048, row.u4ExchAlg, 1024);
        CallResult r1 = Rsa(KeyId("0D"), vCipher, 1);
        // The same request with flag 7: decryption is not tied to the value 1.
        CallResult r2 = Rsa(KeyId("0D"), vCipher, 7);
        ASSERT_EQ(1, r1.iReturned);
        ASSERT_EQ(1, r2.iReturned);
        const std::string strDecrypt = "SlotAsymDecrypt " + std::to_string(u4Cnt) + " " +
                                       std::to_string(row.u4ExpectedSpec) + " 1 128 256";
        EXPECT_EQ(2, std::count(m_fake.State().vCalls.begin(), m_fake.State().vCalls.end(), strDecrypt));
        // The PIN comes right before the decryption.
        const std::vector<std::string> vNames = m_fake.CallNames();
        auto it = std::find(vNames.begin(), vNames.end(), "SlotAsymDecrypt");
        // Makes sure that something precedes the decryption, so that it - 1 below is a valid
        // position.
        ASSERT_NE(vNames.begin(), it);
        EXPECT_EQ("SlotVerifyPin", *(it - 1));
        // A block of the identifier's modulus length, the plaintext at its end.
        const std::vector<u8> &vPlain = m_fake.State().vPlaintext;
        for (const CallResult *pr : {&r1, &r2}) {
            ASSERT_EQ(256u, pr->vOut.size());
            EXPECT_EQ(0x00, pr->vOut[0]);
            EXPECT_EQ(0x02, pr->vOut[1]);
            EXPECT_EQ(0x00, pr->vOut[256 - vPlain.size() - 1]);
            EXPECT_TRUE(std::equal(vPlain.begin(), vPlain.end(), pr->vOut.end() - vPlain.size()));
            // A zero inside the padding would be taken for the separator, and the reader would get
            // a plaintext that starts too early.
            EXPECT_TRUE(std::none_of(pr->vOut.begin() + 2, pr->vOut.end() - vPlain.size() - 1,
                                     [](u8 u1) { return u1 == 0; }));
        }
        // Ciphertext and plaintext are the same in both calls, so only new random padding can make
        // the blocks differ.
        EXPECT_NE(r1.vOut, r2.vOut);
        // Neither the plaintext nor the block reaches the log.
        EXPECT_FALSE(m_logger->Contains(Hex(vPlain)));
        EXPECT_FALSE(m_logger->Contains(Hex(r1.vOut)));
        EXPECT_EQ(0, r1.llResult);
    }
}

TEST_F(PrivateKeyOpsFake, DecryptionResultTooLongToPadFailsWithInvalidArgument)
{
    m_fake.AddContainer(1, ALG_RSA, 1024);
    // Type 2 padding needs 11 bytes, so a 128-byte block carries at most 117. The decryption
    // itself succeeds with 126 bytes, and the error arises when they are padded again.
    m_fake.State().vPlaintext.assign(126, 0x61);
    CallResult r = Rsa(KeyId("00"), std::vector<u8>(128, 1), 1);
    EXPECT_EQ(0, r.iReturned);
    EXPECT_EQ(TARN_E_INVALID_ARG, r.llResult);
    EXPECT_TRUE(m_logger->Contains("u4Result = E0600007"));
    ExpectBalanced("too long");
}

TEST_F(PrivateKeyOpsFake, NullPointersFailWithParamAndDumpNothing)
{
    m_fake.AddContainer(1, ALG_RSA, 1024);
    const std::vector<u8> vIn(128, 1);
    std::array<u8, 256> au1Out{};
    int iLen = 0;
    // One bad argument per row, with the others valid, so that each check is tested alone.
    const struct { const u8 *pIn; int iInLen; u8 *pOut; int *piLen; const char *pszWhy; } rows[] = {
        {nullptr, 128, au1Out.data(), &iLen, "input"},
        {vIn.data(), 128, nullptr, &iLen, "output"},
        {vIn.data(), 128, au1Out.data(), nullptr, "output length"},
        {vIn.data(), -1, au1Out.data(), &iLen, "negative input length"},
    };
    for (const auto &row : rows) {
        // Values 0 and 1 are passed on as the RSA flag, for signing and decryption; 2 selects the
        // SM2 function.
        for (int iOp = 0; iOp < 3; ++iOp) {
            m_logger->Clear();
            m_fake.State().vCalls.clear();
            int iReturned = iOp == 2 ? DoWithSM2PrivateKey4Sign(KeyId("04").c_str(), 0, row.pIn, row.iInLen, row.pOut,
                                                                row.piLen)
                                     : DoWithRSAPrivateKey(KeyId("00").c_str(), 0, row.pIn, row.iInLen, iOp, row.pOut,
                                                           row.piLen);
            EXPECT_EQ(0, iReturned) << row.pszWhy << iOp;
            EXPECT_EQ(TARN_ERROR_PARAM, m_logger->LastLeaveResult(iOp == 2 ? "DoWithSM2PrivateKey4Sign"
                                                                            : "DoWithRSAPrivateKey"))
                << row.pszWhy;
            EXPECT_TRUE(m_fake.State().vCalls.empty()) << row.pszWhy;
            // enter, TARN_ERROR_PARAM, leave
            EXPECT_EQ(3u, m_logger->Records().size()) << row.pszWhy;
        }
    }
}

struct OpFailure {
    int iOp; // 0 RSA sign, 1 RSA decrypt, 2 SM2 sign
    u32 u4Entry;
    const char *pszWhy;
};

TARN_PRINT_CASE_AS_WHY(OpFailure)

class PrivateKeySlotFailure : public PrivateKeyOpsFake, public ::testing::WithParamInterface<OpFailure> {};

TEST_P(PrivateKeySlotFailure, IsReturnedWithItsCodeHashDestroyedAndLockReleased)
{
    const OpFailure &c = GetParam();
    m_fake.AddContainer(1, c.iOp == 2 ? ALG_SM2 : ALG_RSA, c.iOp == 2 ? 256 : 1024);
    m_fake.Fail(c.u4Entry, 0x5A00BEEF);
    // iOp also serves as the private key flag. When decrypting, the padded block merely stands in
    // as 128 bytes of ciphertext, since the fake supplies its own plaintext.
    CallResult r = c.iOp == 2 ? Sm2(KeyId("04"), DigestOf(32, 5))
                              : Rsa(KeyId("00"), Type1Block(PrefixOf(HASH_SHA1), DigestOf(20, 1), 128), c.iOp);
    EXPECT_EQ(0, r.iReturned) << c.pszWhy;
    // The device's code reaches the log unchanged, while the caller sees only 0.
    EXPECT_EQ(0x5A00BEEF, r.llResult) << c.pszWhy;
    EXPECT_TRUE(m_logger->Contains("u4Result = 5A00BEEF")) << c.pszWhy;
    // Exactly one unlock, even when enumeration fails, because the slot is locked before the
    // containers are listed.
    EXPECT_EQ(1u, m_fake.State().u4Unlocks) << c.pszWhy;
    EXPECT_EQ("SlotUnlock", m_fake.CallNames().back()) << c.pszWhy;
    EXPECT_EQ(-7, r.iOutLen) << c.pszWhy;
    ExpectBalanced(c.pszWhy);
}

// The signing rows follow the order of the device calls. Up to the creation of the hash object a
// failure has only the lock to release; from the digest onwards the hash object must be destroyed
// too.
INSTANTIATE_TEST_SUITE_P(Table, PrivateKeySlotFailure, ::testing::Values(
    OpFailure{0, SLOT_ENTRY_ENUMCONTAINERS, "RSA sign: enumeration"},
    OpFailure{0, SLOT_ENTRY_GETCONTAINERINFO, "RSA sign: container information"},
    OpFailure{0, SLOT_ENTRY_CREATEHASH, "RSA sign: hash object"},
    OpFailure{0, SLOT_ENTRY_SETHASHVALUE, "RSA sign: digest"},
    OpFailure{0, SLOT_ENTRY_VERIFYPIN, "RSA sign: PIN"},
    OpFailure{0, SLOT_ENTRY_SIGNHASH, "RSA sign: signature"},
    OpFailure{1, SLOT_ENTRY_VERIFYPIN, "RSA decrypt: PIN"},
    OpFailure{1, SLOT_ENTRY_ASYMDECRYPT, "RSA decrypt: decryption"},
    OpFailure{2, SLOT_ENTRY_ENUMCONTAINERS, "SM2: enumeration"},
    OpFailure{2, SLOT_ENTRY_CREATEHASH, "SM2: hash object"},
    OpFailure{2, SLOT_ENTRY_SETHASHVALUE, "SM2: digest"},
    OpFailure{2, SLOT_ENTRY_VERIFYPIN, "SM2: PIN"},
    OpFailure{2, SLOT_ENTRY_SIGNHASH, "SM2: signature"}),
    CaseNameFromWhy());

// Written and reported lengths are separate, so the device can claim more or less than it
// delivered. The expected length counts only where the expected code is 0.
struct LyingDeviceCase {
    int iOp;           // 0 RSA sign, 1 RSA decrypt, 2 SM2 sign
    u32 u4Bits;        // the key's length
    u32 u4Written;     // bytes the device writes (signature or plaintext)
    u32 u4Reported;    // the length it reports
    u32 u4Expected;    // result code
    int iExpectedLen;  // output length on success
    const char *pszWhy;
};

TARN_PRINT_CASE_AS_WHY(LyingDeviceCase)

class PrivateKeyLyingDevice : public PrivateKeyOpsFake, public ::testing::WithParamInterface<LyingDeviceCase> {};

TEST_P(PrivateKeyLyingDevice, LengthsFromTheDeviceAreBoundedByTheWorkArea)
{
    const LyingDeviceCase &c = GetParam();
    const bool bSm2 = c.iOp == 2;
    m_fake.AddContainer(1, bSm2 ? ALG_SM2 : ALG_RSA, c.u4Bits);
    // Signature and plaintext are both set, whatever the operation; each operation reads just the
    // one it needs.
    m_fake.State().u4SignatureLen = c.u4Written;
    m_fake.State().vPlaintext.assign(c.u4Written, 0x61);
    m_fake.State().u4ReportedLenLie = c.u4Reported;
    // The identifier must match the container's key length, or the call would fail on that before
    // it reached the device's answer.
    const std::string strKeyId = KeyId(bSm2 ? "04" : (c.u4Bits == 2048 ? "02" : "00"));
    CallResult r;
    if (bSm2) {
        r = Sm2(strKeyId, DigestOf(32, 5));
    } else if (c.iOp == 0) {
        r = Rsa(strKeyId, Type1Block(PrefixOf(HASH_SHA1), DigestOf(20, 1), c.u4Bits / 8), 0);
    } else {
        r = Rsa(strKeyId, std::vector<u8>(c.u4Bits / 8, 0x42), 1);
    }
    EXPECT_EQ(c.u4Expected, r.llResult) << c.pszWhy;
    EXPECT_EQ(c.u4Expected == 0 ? 1 : 0, r.iReturned) << c.pszWhy;
    if (c.u4Expected == 0) {
        EXPECT_EQ(c.iExpectedLen, r.iOutLen) << c.pszWhy;
    } else {
        EXPECT_EQ(-7, r.iOutLen) << c.pszWhy;
        EXPECT_TRUE(std::all_of(r.vOut.begin(), r.vOut.end(), [](u8 u1) { return u1 == 0xEE; })) << c.pszWhy;
    }
    ExpectBalanced(c.pszWhy);
}

// The RSA work area holds 256 bytes, so a reported 257 is already too long. SM2 takes 32 bytes
// each for r and s whatever length is reported, so both 500 and 10 give the same 72 bytes of DER.
INSTANTIATE_TEST_SUITE_P(Table, PrivateKeyLyingDevice, ::testing::Values(
    LyingDeviceCase{0, 2048, 256, 257, TARN_ERROR_TOO_LONG, 0, "RSA signature reported one byte past the work area"},
    LyingDeviceCase{0, 2048, 256, 0xFFFFFFFF, TARN_ERROR_TOO_LONG, 0, "RSA signature of a huge reported length"},
    LyingDeviceCase{1, 2048, 100, 300, TARN_ERROR_TOO_LONG, 0, "RSA plaintext reported past the work area"},
    LyingDeviceCase{2, 256, 64, 500, 0, 72, "SM2 length past the area: r and s read from the 64 bytes only"},
    LyingDeviceCase{2, 256, 64, 10, 0, 72, "SM2 length short of r and s is not examined"}),
    CaseNameFromWhy());

TEST_F(PrivateKeyOpsFake, RsaSignatureShorterThanTheModulusIsReturnedAsItCameAndNothingPastIt)
{
    m_fake.AddContainer(1, ALG_RSA, 1024);
    m_fake.State().u4SignatureLen = 100;
    std::array<u8, RSA_OUTPUT_CAPACITY> au1Out;
    au1Out.fill(0xEE);
    int iLen = 0;
    const std::vector<u8> vBlock = Type1Block(PrefixOf(HASH_SHA1), DigestOf(20, 1), 128);
    // Called directly because the Rsa helper cuts its copy to the returned length and would hide
    // anything written after it.
    ASSERT_EQ(1, DoWithRSAPrivateKey(KeyId("00").c_str(), 0, vBlock.data(), 128, 0, au1Out.data(), &iLen));
    EXPECT_EQ(100, iLen) << "as many bytes as the device returned";
    // The fake's signature counts up from 0xA0, so byte 99 wraps around to 0x03.
    EXPECT_EQ(static_cast<u8>(0xA0 + 99), au1Out[99]);
    EXPECT_TRUE(std::all_of(au1Out.begin() + 100, au1Out.end(), [](u8 u1) { return u1 == 0xEE; }));
}

TEST_F(PrivateKeyOpsFake, Sm2DigestIsSignedAndReturnedAsDerDumpedTwice)
{
    const u32 u4Cnt = m_fake.AddContainer(1, ALG_SM2, 256);
    const std::vector<u8> vDigest = DigestOf(32, 0x99);
    CallResult r = Sm2(KeyId("04"), vDigest);
    ASSERT_EQ(1, r.iReturned);
    const std::string strCnt = std::to_string(u4Cnt);
    // The same sequence as for RSA, with another hash algorithm and room for 64 bytes, the raw r
    // and s.
    const std::vector<std::string> vExpected = {
        "SlotGetTarnId 1", "SlotLock 1", "SlotEnumContainers 1 32", "SlotGetContainerInfo " + strCnt,
        "SlotCreateHash 1 80000006", "SlotSetHashValue 77", "SlotVerifyPin 1 1 0",
        "SlotSignHash " + strCnt + " 2 77 64", "SlotDestroyHash 77", "SlotUnlock 1"};
    EXPECT_EQ(vExpected, m_fake.State().vCalls);
    EXPECT_EQ(vDigest, m_fake.State().vLastDigest);
    std::array<u8, 64> au1Raw;
    // Rebuilds the fake's answer, A0 to DF: r is the first 32 bytes and s, starting with C0, the
    // rest.
    for (u32 i = 0; i < 64; ++i) {
        au1Raw[i] = static_cast<u8>(0xA0 + i);
    }
    std::vector<u8> vDer(80);
    u32 u4DerLen = 0;
    // Both halves have their top bit set and get a leading 0x00: 33 content bytes and 2 of header
    // make 35 each, and the outer header brings 70 to 72. The 80 bytes above are enough for that.
    SM2Sign2Der(au1Raw.data(), au1Raw.data() + 32, 32, vDer.data(), &u4DerLen);
    vDer.resize(u4DerLen);
    EXPECT_EQ(vDer, r.vOut);
    EXPECT_EQ(0x30, r.vOut[0]);
    EXPECT_EQ(72u, r.vOut.size()); // both halves start with a set top bit
    EXPECT_EQ(2u, m_logger->Count(Hex(r.vOut)));
    EXPECT_TRUE(m_logger->Contains("Vorel pszOutput = "));
    EXPECT_TRUE(m_logger->Contains("Vorel pszInput = "));
    EXPECT_TRUE(m_logger->Contains(Hex(vDigest)));
}

TEST_F(PrivateKeyOpsFake, Sm2InputOtherThan32BytesOrAnRsaKeyIsAParamError)
{
    m_fake.AddContainer(1, ALG_SM2, 256);
    // The lengths on either side of 32, an empty input and double the size. The recorded calls are
    // not cleared between rounds, so the zero count covers all rounds so far.
    for (u32 u4Len : {0u, 31u, 33u, 64u}) {
        CallResult r = Sm2(KeyId("04"), DigestOf(u4Len, 1));
        EXPECT_EQ(TARN_ERROR_PARAM, r.llResult) << u4Len;
        EXPECT_EQ(0u, m_fake.CountCalls("SlotCreateHash")) << u4Len;
    }
    // An RSA identifier on an RSA container: r and s would not fit the 64-byte answer.
    m_fake.State().vContainers.clear();
    m_fake.AddContainer(1, ALG_RSA, 1024);
    // 128 bytes is the modulus length of this 1024-bit key, so identifier, container and input
    // suit each other, and the SM2 function still refuses them.
    CallResult r = Sm2(KeyId("00"), DigestOf(128, 1));
    EXPECT_EQ(TARN_ERROR_PARAM, r.llResult);
    EXPECT_EQ(0u, m_fake.CountCalls("SlotCreateHash"));
    ExpectBalanced("sm2 param");
}

} // namespace
