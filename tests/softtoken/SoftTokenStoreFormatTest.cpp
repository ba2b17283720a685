// The key file's encoder and reader on their own, over byte buffers: what
// one writes the other takes back, and each rule of the reader refuses its
// file with its own words (the damage a disk does is in the token's tests).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "softtoken/SoftTokenStoreFormat.h"
#include "support/CaseNames.h"

using namespace softtoken;

namespace {

// Each field gets its own byte value, so a reader that mixes up two fields is caught. With seed
// 0x10, X is all 0x10, Y 0x11, the certificate 0x12 and the sealed half 0x13. SampleKey uses seeds
// 0x10 and 0x20, which keeps its two SM2 pairs apart as well.
StoredPair Sm2Pair(u8 u1Seed)
{
    StoredPair pair;
    pair.bPresent = true;
    pair.u4AlgId = ALG_SM2;
    pair.u4Bits = 256;
    pair.u1Usage = 5;
    pair.pubA.assign(32, u1Seed);
    pair.pubB.assign(32, static_cast<u8>(u1Seed + 1));
    pair.cert.assign(300, static_cast<u8>(u1Seed + 2));
    pair.sealed.assign(170, static_cast<u8>(u1Seed + 3));
    return pair;
}

// The modulus is 256 bytes to match 2048 bits, and the exponent is the three bytes of 65537.
// Certificate and usage stay at their defaults, so the round trip also covers a pair that has no
// certificate yet.
StoredPair RsaPair()
{
    StoredPair pair;
    pair.bPresent = true;
    pair.u4AlgId = ALG_RSA;
    pair.u4Bits = 2048;
    pair.pubA.assign(256, 0xC3);
    pair.pubB = {0x01, 0x00, 0x01};
    pair.sealed.assign(700, 0x5A);
    return pair;
}

StoredKey SampleKey()
{
    StoredKey key;
    key.u4SlotId = 7;
    key.u4TarnIdLen = 20;
    for (u32 i = 0; i < 20; ++i)
        key.au1TarnId[i] = static_cast<u8>('A' + i);
    key.u4DeviceNumber = 0x20260008;
    key.u1KeyUsageSupport = 1;
    for (u32 i = 0; i < STORE_HASHSUP_COUNT; ++i)
        key.au1HashSup[i] = i % 2;
    key.u4Capability = 0x03000000;
    key.u4MaxPinRetries = 5;
    key.u4PinRetries = 4;
    key.u4MaxContainers = 4;
    key.pin.bSet = true;
    key.pin.u4Iterations = 200000;
    std::memset(key.pin.au1Salt, 0x71, PIN_SALT_LEN);
    std::memset(key.pin.au1Hash, 0x72, PIN_HASH_LEN);
    key.bHasDevAuth = true;
    key.devAuthSealed.assign(150, 0x6D);
    StoredContainer a;
    a.u4Number = 1;
    a.u4Flag = 0x33;
    a.name = "first";
    a.sign = RsaPair();
    StoredContainer b;
    b.u4Number = 3;
    b.name = "third";
    b.sign = Sm2Pair(0x10);
    b.exch = Sm2Pair(0x20);
    key.containers = {a, b};
    return key;
}

// Compares the presence flag and every content field, also for two absent pairs, whose defaults
// must then agree. A field added to StoredPair has to be added here, or the round trip will not
// compare it directly.
bool SamePair(const StoredPair &x, const StoredPair &y)
{
    return x.bPresent == y.bPresent && x.u4AlgId == y.u4AlgId && x.u4Bits == y.u4Bits && x.u1Usage == y.u1Usage
           && x.pubA == y.pubA && x.pubB == y.pubB && x.cert == y.cert && x.sealed == y.sealed;
}

TEST(SoftTokenStoreFormatTest, WhatTheEncoderWritesTheReaderTakesBack)
{
    StoredKey key = SampleKey();
    Bytes file = EncodeKeyFile(key);
    StoredKey back;
    std::string strWhy;
    ASSERT_EQ(ParseKeyFile(file.data(), file.size(), &back, &strWhy), STORE_PARSE_OK) << strWhy;
    EXPECT_EQ(back.u4SlotId, 7u);
    EXPECT_EQ(back.u4TarnIdLen, 20u);
    EXPECT_EQ(std::memcmp(back.au1TarnId, key.au1TarnId, sizeof(key.au1TarnId)), 0);
    EXPECT_EQ(back.u4DeviceNumber, key.u4DeviceNumber);
    EXPECT_EQ(back.u1KeyUsageSupport, 1u);
    EXPECT_EQ(std::memcmp(back.au1HashSup, key.au1HashSup, STORE_HASHSUP_COUNT), 0);
    EXPECT_EQ(back.u4Capability, key.u4Capability);
    EXPECT_EQ(back.u4MaxPinRetries, 5u);
    EXPECT_EQ(back.u4PinRetries, 4u);
    EXPECT_EQ(back.u4MaxContainers, 4u);
    EXPECT_TRUE(back.pin.bSet);
    EXPECT_EQ(back.pin.u4Iterations, 200000u);
    EXPECT_EQ(std::memcmp(back.pin.au1Salt, key.pin.au1Salt, PIN_SALT_LEN), 0);
    EXPECT_EQ(std::memcmp(back.pin.au1Hash, key.pin.au1Hash, PIN_HASH_LEN), 0);
    EXPECT_TRUE(back.bHasDevAuth);
    EXPECT_EQ(back.devAuthSealed, key.devAuthSealed);
    ASSERT_EQ(back.containers.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back.containers[i].u4Number, key.containers[i].u4Number);
        EXPECT_EQ(back.containers[i].u4Flag, key.containers[i].u4Flag);
        EXPECT_EQ(back.containers[i].name, key.containers[i].name);
        EXPECT_TRUE(SamePair(back.containers[i].sign, key.containers[i].sign));
        EXPECT_TRUE(SamePair(back.containers[i].exch, key.containers[i].exch));
    }
    EXPECT_EQ(EncodeKeyFile(back), file);
}

// A container may have an empty name; the reader's check for a NUL inside
// the name must then not look into a buffer the name does not have.
TEST(SoftTokenStoreFormatTest, ContainerWithAnEmptyNameIsReadBack)
{
    StoredKey key = SampleKey();
    key.containers[0].name.clear();
    key.containers[1].name.clear();
    const Bytes file = EncodeKeyFile(key);
    StoredKey back;
    std::string strWhy;
    ASSERT_EQ(ParseKeyFile(file.data(), file.size(), &back, &strWhy), STORE_PARSE_OK) << strWhy;
    ASSERT_EQ(back.containers.size(), 2u);
    EXPECT_TRUE(back.containers[0].name.empty());
    EXPECT_TRUE(back.containers[1].name.empty());
    EXPECT_EQ(EncodeKeyFile(back), file);
}

// Offset of the section after the PIN's (the personalisation's, when there is one).
size_t ThirdSection(const Bytes &b)
{
    auto le32 = [&b](size_t u) { return b[u] | (b[u + 1] << 8) | (b[u + 2] << 16) | (static_cast<u32>(b[u + 3]) << 24); };
    const size_t uPin = STORE_HEADER_LEN + 5 + le32(STORE_HEADER_LEN + 1);
    return uPin + 5 + le32(uPin + 1);
}

// Files of version 1 have no personalisation section; they are read, and
// written again as the current version.
TEST(SoftTokenStoreFormatTest, VersionOneFileWithoutPersonalisationIsRead)
{
    StoredKey key = SampleKey();
    key.bHasDevAuth = false;
    key.devAuthSealed.clear();
    Bytes file = EncodeKeyFile(key);
    ASSERT_EQ(file[ThirdSection(file)], 3u) << "a container follows the PIN section";
    file[4] = 1;
    ASSERT_TRUE(StoreReseal(&file));
    StoredKey back;
    std::string strWhy;
    ASSERT_EQ(ParseKeyFile(file.data(), file.size(), &back, &strWhy), STORE_PARSE_OK) << strWhy;
    EXPECT_FALSE(back.bHasDevAuth);
    EXPECT_EQ(back.containers.size(), 2u);
    const Bytes again = EncodeKeyFile(back);
    EXPECT_EQ(again[4], STORE_FORMAT_VERSION);
}

// One broken rule. Either change may be null and is then skipped. pszWords is a piece of the
// reader's message, and pszWhy becomes the test's name, so it must be unique and made of letters
// and digits as gtest demands.
struct FormatCase {
    std::function<void(StoredKey &)> changeKey;     // before encoding
    std::function<void(Bytes &)> changeFile;        // after encoding (then resealed)
    StoreParseResult eExpected;
    const char *pszWords;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(FormatCase)

class SoftTokenStoreFormatCaseTest : public ::testing::TestWithParam<FormatCase> {};

// Takes the sample key through change, encoding, change of the bytes and reading. Changes to the
// key work because the encoder writes what it is given without applying the reader's rules.
TEST_P(SoftTokenStoreFormatCaseTest, RuleRefusesItsFileWithItsWords)
{
    const FormatCase &fc = GetParam();
    StoredKey key = SampleKey();
    if (fc.changeKey)
        fc.changeKey(key);
    Bytes file = EncodeKeyFile(key);
    if (fc.changeFile) {
        fc.changeFile(file);
        // Sealed again after the edit, so that the rule under test refuses the file and not the
        // check for damage.
        StoreReseal(&file);
    }
    StoredKey back;
    std::string strWhy;
    EXPECT_EQ(ParseKeyFile(file.data(), file.size(), &back, &strWhy), fc.eExpected) << strWhy;
    // Many cases share STORE_PARSE_BAD_VALUE, so the result alone does not tell which rule spoke.
    // The words do.
    EXPECT_NE(strWhy.find(fc.pszWords), std::string::npos) << strWhy;
}

// The first section starts right behind the header with its tag byte.
constexpr size_t KEY_TAG = STORE_HEADER_LEN;
// A tag of one byte and a length of four, low byte first, stand before a section's content.
constexpr size_t KEY_CONTENT = STORE_HEADER_LEN + 5;

INSTANTIATE_TEST_SUITE_P(
    Rules, SoftTokenStoreFormatCaseTest,
    ::testing::Values(
        FormatCase{[](StoredKey &k) { std::swap(k.containers[0], k.containers[1]); }, nullptr, STORE_PARSE_BAD_VALUE,
                   "numbers not ascending", "ContainersOutOfOrder"},
        FormatCase{[](StoredKey &k) { k.containers[1].u4Number = 1; }, nullptr, STORE_PARSE_BAD_VALUE,
                   "numbers not ascending", "ContainerNumberTwice"},
        FormatCase{[](StoredKey &k) { k.containers[0].u4Number = 0; }, nullptr, STORE_PARSE_BAD_VALUE,
                   "number outside 1..limit", "ContainerNumberZero"},
        FormatCase{[](StoredKey &k) { k.containers[1].u4Number = 5; }, nullptr, STORE_PARSE_BAD_VALUE,
                   "number outside 1..limit", "ContainerNumberAboveLimit"},
        FormatCase{[](StoredKey &k) { k.u4MaxContainers = 1; k.containers[0].u4Number = 1; k.containers[1].u4Number = 1; },
                   nullptr, STORE_PARSE_BAD_VALUE, "more containers than the key allows", "MoreContainersThanAllowed"},
        FormatCase{[](StoredKey &k) { k.containers[0].name = std::string("a\0b", 3); }, nullptr, STORE_PARSE_BAD_VALUE,
                   "name holds a NUL", "NameWithNul"},
        FormatCase{[](StoredKey &k) { k.containers[0].sign.pubA.resize(128); }, nullptr, STORE_PARSE_BAD_VALUE,
                   "public key out of range", "ModulusShorterThanBits"},
        FormatCase{[](StoredKey &k) { k.containers[0].sign.pubB.assign(9, 1); }, nullptr, STORE_PARSE_BAD_VALUE,
                   "public key out of range", "ExponentTooLong"},
        FormatCase{[](StoredKey &k) { k.containers[0].sign.u4Bits = 1536; }, nullptr, STORE_PARSE_BAD_VALUE,
                   "out of range", "RsaBitsUnknown"},
        FormatCase{[](StoredKey &k) { k.containers[1].sign.u4AlgId = 3; }, nullptr, STORE_PARSE_BAD_VALUE,
                   "out of range", "AlgorithmUnknown"},
        FormatCase{[](StoredKey &k) { k.containers[1].exch.pubB.resize(31); }, nullptr, STORE_PARSE_BAD_VALUE,
                   "exchange pair", "Sm2CoordinateShort"},
        FormatCase{[](StoredKey &k) { k.containers[1].exch.sealed.clear(); }, nullptr, STORE_PARSE_BAD_VALUE,
                   "no private half", "PairWithoutPrivateHalf"},
        FormatCase{[](StoredKey &k) { k.containers[1].sign.sealed.assign(STORE_SEALED_MAX + 1, 1); }, nullptr,
                   STORE_PARSE_BAD_VALUE, "beyond its bound", "SealedHalfBeyondBound"},
        FormatCase{[](StoredKey &k) { k.containers[1].sign.cert.assign(CERT_CAPACITY + 1, 1); }, nullptr,
                   STORE_PARSE_BAD_VALUE, "beyond its bound", "CertificateBeyondCapacity"},
        FormatCase{[](StoredKey &k) { k.u4SlotId = 17; }, nullptr, STORE_PARSE_BAD_VALUE, "slot outside 1..16",
                   "SlotOutOfRange"},
        FormatCase{[](StoredKey &k) { k.u4MaxPinRetries = 0; k.u4PinRetries = 0; }, nullptr, STORE_PARSE_BAD_VALUE,
                   "retry counter", "RetryLimitZero"},
        FormatCase{[](StoredKey &k) { k.u4MaxContainers = 256; }, nullptr, STORE_PARSE_BAD_VALUE, "container limit",
                   "ContainerLimitAbove255"},
        FormatCase{[](StoredKey &k) { k.au1HashSup[3] = 2; }, nullptr, STORE_PARSE_BAD_VALUE, "hash support flag",
                   "HashFlagNotBoolean"},
        FormatCase{[](StoredKey &k) { k.pin.u4Kdf = 2; }, nullptr, STORE_PARSE_BAD_VALUE, "unknown key derivation",
                   "UnknownKdf"},
        FormatCase{[](StoredKey &k) { k.pin.u4Iterations = PIN_ITERATIONS_MAX + 1; }, nullptr, STORE_PARSE_BAD_VALUE,
                   "iteration count", "IterationsTooMany"},
        FormatCase{nullptr, [](Bytes &b) { b[KEY_CONTENT + 4] = 33; }, STORE_PARSE_BAD_VALUE,
                   "identifier longer than 32", "IdentifierLengthAbove32"},
        FormatCase{nullptr, [](Bytes &b) { b[KEY_TAG] = 2; }, STORE_PARSE_BAD_SECTION, "does not come first",
                   "KeySectionNotFirst"},
        FormatCase{nullptr, [](Bytes &b) {
                       size_t uPinTag = KEY_CONTENT + (b[KEY_TAG + 1] | (b[KEY_TAG + 2] << 8));
                       b[uPinTag] = 3;
                   },
                   STORE_PARSE_BAD_SECTION, "does not come second", "PinSectionNotSecond"},
        FormatCase{nullptr, [](Bytes &b) {
                       size_t uPinTag = KEY_CONTENT + (b[KEY_TAG + 1] | (b[KEY_TAG + 2] << 8));
                       b.resize(uPinTag);
                       u32 u4Body = static_cast<u32>(b.size() - STORE_HEADER_LEN);
                       std::memcpy(&b[8], &u4Body, 4);
                   },
                   STORE_PARSE_BAD_SECTION, "key or PIN section missing", "PinSectionMissing"},
        FormatCase{nullptr, [](Bytes &b) {
                       size_t uPinTag = KEY_CONTENT + (b[KEY_TAG + 1] | (b[KEY_TAG + 2] << 8));
                       b[uPinTag + 5 + 8] = 15;
                   },
                   STORE_PARSE_BAD_VALUE, "salt is not 16 bytes", "SaltLengthLies"},
        FormatCase{nullptr, [](Bytes &b) { b[4] = 1; }, STORE_PARSE_BAD_SECTION, "unknown or repeated tag 4",
                   "PersonalisationInVersionOne"},
        FormatCase{nullptr, [](Bytes &b) { b[4] = 3; }, STORE_PARSE_BAD_VERSION, "format version 3, this token reads 1 to 2",
                   "VersionAfterThisOne"},
        FormatCase{nullptr, [](Bytes &b) { b[4] = 0; }, STORE_PARSE_BAD_VERSION, "format version 0", "VersionZero"},
        FormatCase{[](StoredKey &k) { k.devAuthSealed.clear(); }, nullptr, STORE_PARSE_BAD_VALUE,
                   "device authentication section: empty", "PersonalisationEmpty"},
        FormatCase{[](StoredKey &k) { k.devAuthSealed.assign(STORE_SEALED_MAX + 1, 1); }, nullptr,
                   STORE_PARSE_TRUNCATED, "device authentication section", "PersonalisationBeyondBound"},
        FormatCase{nullptr, [](Bytes &b) {
                       // The personalisation's section moved behind the containers.
                       const size_t uAt = ThirdSection(b);
                       const size_t uLen = 5 + (b[uAt + 1] | (b[uAt + 2] << 8));
                       Bytes section(b.begin() + static_cast<std::ptrdiff_t>(uAt),
                                     b.begin() + static_cast<std::ptrdiff_t>(uAt + uLen));
                       b.erase(b.begin() + static_cast<std::ptrdiff_t>(uAt), b.begin() + static_cast<std::ptrdiff_t>(uAt + uLen));
                       b.insert(b.end(), section.begin(), section.end());
                   },
                   STORE_PARSE_BAD_SECTION, "unknown or repeated tag 4", "PersonalisationAfterContainers"}),
    CaseNameFromWhy());

TEST(SoftTokenStoreFormatTest, FileBeyondAnyKeyIsRefusedBeforeItIsRead)
{
    Bytes file = EncodeKeyFile(SampleKey());
    // The added bytes are zeros and the file is not sealed again: its length alone must refuse it,
    // one byte past the limit.
    file.resize(STORE_FILE_MAX + 1);
    StoredKey back;
    std::string strWhy;
    EXPECT_EQ(ParseKeyFile(file.data(), file.size(), &back, &strWhy), STORE_PARSE_TOO_LONG) << strWhy;
    // No bytes at all is a short file. The reader has to look at the length before it touches the
    // pointer, which is null here.
    EXPECT_EQ(ParseKeyFile(nullptr, 0, &back, &strWhy), STORE_PARSE_TOO_SHORT);
}

TEST(SoftTokenStoreFormatTest, PrivateRecordRoundTripsAndRefusesOtherShapes)
{
    StoredPrivate rsa;
    rsa.u4AlgId = ALG_RSA;
    // Sizes as for RSA-2048: d is as long as the modulus, and each prime half of that.
    rsa.d.assign(256, 0x11);
    rsa.p.assign(128, 0x22);
    rsa.q.assign(128, 0x33);
    Bytes enc = EncodePrivate(rsa);
    StoredPrivate back;
    ASSERT_TRUE(ParsePrivate(enc.data(), enc.size(), &back));
    EXPECT_EQ(back.d, rsa.d);
    EXPECT_EQ(back.p, rsa.p);
    EXPECT_EQ(back.q, rsa.q);
    // The record must end exactly where its last field ends, so one byte more is refused just as
    // one byte less is.
    Bytes longer = enc;
    longer.push_back(0);
    EXPECT_FALSE(ParsePrivate(longer.data(), longer.size(), &back)) << "a trailing byte";
    EXPECT_FALSE(ParsePrivate(enc.data(), enc.size() - 1, &back)) << "one byte short";
    Bytes version = enc;
    // The first byte of the record is its version.
    version[0] = 2;
    EXPECT_FALSE(ParsePrivate(version.data(), version.size(), &back)) << "another version";

    StoredPrivate sm2;
    sm2.u4AlgId = ALG_SM2;
    sm2.d.assign(32, 0x44);
    enc = EncodePrivate(sm2);
    ASSERT_TRUE(ParsePrivate(enc.data(), enc.size(), &back));
    EXPECT_EQ(back.d, sm2.d);
    // The encoder writes the short scalar without complaint; it is the reader that insists on 32
    // bytes for SM2.
    sm2.d.resize(31);
    enc = EncodePrivate(sm2);
    EXPECT_FALSE(ParsePrivate(enc.data(), enc.size(), &back)) << "a 31-byte scalar";
}

} // namespace
