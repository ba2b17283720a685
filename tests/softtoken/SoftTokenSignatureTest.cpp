// Hash objects and signatures: per key class and hash, checked against
// libgcrypt in the test program and against the token's own verification.
#include "SoftTokenCryptoOracle.h"
#include "SoftTokenFixture.h"

#include <algorithm>

namespace {

struct KeyClass {
    u32 u4Alg;
    u32 u4Bits;
    // Becomes the test name suffix once the dashes are erased, so two names must still differ
    // without them: "RSA-1024" turns into "RSA1024".
    const char *pszName;
};

// The order matters: besides feeding the parameterized suite, rows are picked by index,
// kClasses[0] for RSA-1024 and kClasses[2] for SM2. Append new classes at the end.
const KeyClass kClasses[] = {
    {ALG_RSA, 1024, "RSA-1024"},
    {ALG_RSA, 2048, "RSA-2048"},
    {ALG_SM2, 256, "SM2"},
};

const u32 kHashes[] = {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_SHA384, HASH_SHA512, HASH_SM3};

// SM3 falls to nullptr, which makes the RSA test skip the libgcrypt verification for it; the
// comparison of the whole signature block still covers that hash.
const char *GcryHashName(u32 u4HashId)
{
    switch (u4HashId) {
    case HASH_MD5: return "md5";
    case HASH_SHA1: return "sha1";
    case HASH_SHA256: return "sha256";
    case HASH_SHA384: return "sha384";
    case HASH_SHA512: return "sha512";
    default: return nullptr;
    }
}

class SoftTokenSignatureTest : public SoftTokenTest {
protected:
    // Filled by MakeKey, or by hand in the test that needs its own key settings; Sign uses this
    // container, so it must be set before the first Sign.
    u32 m_u4Cnt = 0;
    BlkPubKey m_pub{};

    // Leaves slot 1 logged in with a fresh signature pair and its public half in m_pub. The login
    // comes before the key generation, and the export comes last because it reads the generated
    // pair.
    void MakeKey(const KeyClass &cls)
    {
        Insert(1);
        m_u4Cnt = NewContainer(1);
        ASSERT_EQ(Login(1), SOFT_OK);
        ASSERT_EQ(T().SlotGenKeyPair(m_u4Cnt, KEYSPEC_SIGNATURE, cls.u4Alg, cls.u4Bits, 0), SOFT_OK);
        ASSERT_EQ(T().SlotExportPublicKey(m_u4Cnt, KEYSPEC_SIGNATURE, &m_pub), SOFT_OK);
    }
    // The default capacity of 256 holds the largest signature used here, RSA-2048 with 2048 / 8 =
    // 256 bytes. On failure the buffer comes back empty, so no stale bytes can pass for a
    // signature.
    u32 Sign(u32 u4Hash, Bytes *pSig, u32 u4Capacity = 256)
    {
        pSig->assign(u4Capacity, 0);
        // Goes in as the capacity and comes back as the length written, to which the buffer is
        // then cut.
        u32 u4Len = u4Capacity;
        u32 u4Result = T().SlotSignHash(m_u4Cnt, KEYSPEC_SIGNATURE, u4Hash, pSig->data(), &u4Len);
        pSig->resize(u4Result == SOFT_OK ? u4Len : 0);
        return u4Result;
    }
};

class SoftTokenSignatureClassTest : public SoftTokenSignatureTest,
                                    public ::testing::WithParamInterface<KeyClass> {};

// Every hash with the class's key, the data hashed by the token in two pieces.
TEST_P(SoftTokenSignatureClassTest, SignedHashesVerifyWithLibgcryptAndToken)
{
    {
        const KeyClass &cls = GetParam();
        MakeKey(cls);
        for (u32 u4HashId : kHashes) {
            SCOPED_TRACE(std::string("hash ") + std::to_string(u4HashId - HASH_MD5));
            const Bytes data = {'T', 'e', 's', 't', ' ', 'd', 'a', 't', 'a'};
            u32 u4Hash = 0;
            ASSERT_EQ(T().SlotCreateHash(1, u4HashId, &u4Hash), SOFT_OK);
            // The first piece is "Test" (4 bytes) and the second " data" (5 bytes); the last
            // argument is 0 while more data follows and 1 on the final piece, which finishes the
            // hash.
            ASSERT_EQ(T().SlotHashData(u4Hash, data.data(), 4, 0), SOFT_OK);
            ASSERT_EQ(T().SlotHashData(u4Hash, data.data() + 4, 5, 1), SOFT_OK);
            Bytes sig;
            Bytes digest = OracleDigest(u4HashId, data);
            // SHA-384 (48 bytes) and SHA-512 (64 bytes) take this branch with SM2. The shorter MD5
            // and SHA-1 digests do not: they must sign like the 32-byte ones.
            if (cls.u4Alg == ALG_SM2 && digest.size() > 32) {
                EXPECT_EQ(Sign(u4Hash, &sig), SOFT_E_BAD_HASH) << "a digest longer than the SM2 order";
                ASSERT_EQ(T().SlotDestroyHash(u4Hash), SOFT_OK);
                continue;
            }
            ASSERT_EQ(Sign(u4Hash, &sig), SOFT_OK);
            if (cls.u4Alg == ALG_RSA) {
                ASSERT_EQ(sig.size(), cls.u4Bits / 8);
                // Applying the public key to the signature gives back the padded block, so
                // padding, DigestInfo and digest are compared byte for byte, not just judged valid
                // or invalid.
                EXPECT_EQ(OracleRsaPublic(m_pub, sig), OracleExpectedSignatureBlock(u4HashId, digest, cls.u4Bits / 8))
                    << "PKCS #1 v1.5 block over the DigestInfo";
                if (GcryHashName(u4HashId) != nullptr) {
                    EXPECT_TRUE(OracleRsaVerifyPk(m_pub, GcryHashName(u4HashId), digest, sig));
                }
            } else {
                ASSERT_EQ(sig.size(), 64u);
                EXPECT_TRUE(OracleSm2Verify(m_pub, digest, sig));
            }
            // The same object serves the verification, as in the driver's self-test.
            EXPECT_EQ(T().SlotVerifySignature(1, &m_pub, u4Hash, sig.data(), static_cast<u32>(sig.size())), SOFT_OK);
            // One flipped bit in the middle, byte 64 of 128 for RSA-1024 or byte 32 of 64 for SM2,
            // while key and hash stay the same: only the signature can cause the refusal.
            sig[sig.size() / 2] ^= 0x01;
            EXPECT_EQ(T().SlotVerifySignature(1, &m_pub, u4Hash, sig.data(), static_cast<u32>(sig.size())), SOFT_E_CRYPTO);
            ASSERT_EQ(T().SlotDestroyHash(u4Hash), SOFT_OK);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(KeyClasses, SoftTokenSignatureClassTest, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<KeyClass> &info) {
                             std::string name = info.param.pszName;
                             // GoogleTest allows only letters, digits and underscores in the
                             // generated names, so the dashes have to go.
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST_F(SoftTokenSignatureTest, Sm2SignsTheDigestAsGiven)
{
    MakeKey(kClasses[2]);
    // The bytes 0xA0 to 0xBF are set directly as the digest. If the token hashed them again before
    // signing, the check against this same digest would fail.
    Bytes digest(32);
    for (u32 i = 0; i < 32; ++i)
        digest[i] = static_cast<u8>(0xA0 + i);
    u32 u4Hash = 0;
    ASSERT_EQ(T().SlotCreateHash(1, HASH_SM3, &u4Hash), SOFT_OK);
    ASSERT_EQ(T().SlotSetHashValue(u4Hash, digest.data()), SOFT_OK);
    Bytes sig;
    ASSERT_EQ(Sign(u4Hash, &sig, 64), SOFT_OK);
    EXPECT_TRUE(OracleSm2Verify(m_pub, digest, sig));
    Bytes other = digest;
    other[0] ^= 1;
    EXPECT_FALSE(OracleSm2Verify(m_pub, other, sig)) << "the oracle is not blind";
    // Signing again with the same object also shows that a signature does not use the hash up.
    Bytes sig2;
    ASSERT_EQ(Sign(u4Hash, &sig2, 64), SOFT_OK);
    EXPECT_NE(sig, sig2) << "a fresh k per signature";
    ASSERT_EQ(T().SlotDestroyHash(u4Hash), SOFT_OK);
}

TEST_F(SoftTokenSignatureTest, RsaSignatureOfSetDigestAndCapacity)
{
    // A 1024-bit key gives signatures of 128 bytes, the figure behind the lengths below.
    MakeKey(kClasses[0]);
    Bytes digest = OracleDigest(HASH_SHA256, Bytes(3, 'x'));
    u32 u4Hash = 0;
    ASSERT_EQ(T().SlotCreateHash(1, HASH_SHA256, &u4Hash), SOFT_OK);
    ASSERT_EQ(T().SlotSetHashValue(u4Hash, digest.data()), SOFT_OK);
    EXPECT_EQ(T().SlotSetHashValue(u4Hash, digest.data()), SOFT_E_BAD_ARGUMENT) << "a digest is set once";
    EXPECT_EQ(T().SlotHashData(u4Hash, digest.data(), 1, 1), SOFT_E_BAD_ARGUMENT) << "no data after the digest";
    Bytes sig(256);
    // One byte short of 128, the closest capacity that must still be refused.
    u32 u4Len = 127;
    EXPECT_EQ(T().SlotSignHash(m_u4Cnt, KEYSPEC_SIGNATURE, u4Hash, sig.data(), &u4Len), SOFT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(u4Len, 128u) << "the needed length comes back";
    // The refused call changed the length to 128, so it is set again; the larger capacity then
    // shows that the length returned is that of the signature, not of the buffer.
    u4Len = 256;
    ASSERT_EQ(T().SlotSignHash(m_u4Cnt, KEYSPEC_SIGNATURE, u4Hash, sig.data(), &u4Len), SOFT_OK);
    EXPECT_EQ(u4Len, 128u);
    sig.resize(u4Len);
    EXPECT_TRUE(OracleRsaVerifyPk(m_pub, "sha256", digest, sig));
    ASSERT_EQ(T().SlotDestroyHash(u4Hash), SOFT_OK);
    // The handle is dead after the first destroy, so a second one is reported as an unknown hash.
    EXPECT_EQ(T().SlotDestroyHash(u4Hash), SOFT_E_BAD_HASH);
}

TEST_F(SoftTokenSignatureTest, HashObjectErrors)
{
    MakeKey(kClasses[2]);
    // Slot 2 gets a key so that a hash object can exist outside the slot of the signing key; slot
    // 3 stays empty for the missing-key case.
    Insert(2);
    u32 u4Hash = 0;
    EXPECT_EQ(T().SlotCreateHash(1, 0x80000007, &u4Hash), SOFT_E_BAD_HASH);
    EXPECT_EQ(T().SlotCreateHash(3, HASH_SM3, &u4Hash), SOFT_E_NO_KEY);
    EXPECT_EQ(T().SlotCreateHash(1, HASH_SM3, nullptr), SOFT_E_BAD_ARGUMENT);

    Bytes sig;
    ASSERT_EQ(T().SlotCreateHash(1, HASH_SM3, &u4Hash), SOFT_OK);
    EXPECT_EQ(Sign(u4Hash, &sig), SOFT_E_BAD_HASH) << "an unfinished hash cannot be signed";
    EXPECT_EQ(Sign(0xDEAD, &sig), SOFT_E_BAD_HASH) << "unknown handle";
    u32 u4Other = 0;
    ASSERT_EQ(T().SlotCreateHash(2, HASH_SM3, &u4Other), SOFT_OK);
    // Finished on purpose: were it still open, the refusal below could come from the unfinished
    // state instead of the foreign slot.
    ASSERT_EQ(T().SlotHashData(u4Other, reinterpret_cast<const u8 *>("abc"), 3, 1), SOFT_OK);
    EXPECT_EQ(Sign(u4Other, &sig), SOFT_E_BAD_HASH) << "a hash of another slot";

    // A 64-byte digest does not fit an SM2 key.
    u32 u4Long = 0;
    ASSERT_EQ(T().SlotCreateHash(1, HASH_SHA512, &u4Long), SOFT_OK);
    ASSERT_EQ(T().SlotHashData(u4Long, reinterpret_cast<const u8 *>("abc"), 3, 1), SOFT_OK);
    EXPECT_EQ(Sign(u4Long, &sig), SOFT_E_BAD_HASH);

    // Hash objects die with their key.
    ASSERT_EQ(C().RemoveKey(2), SOFT_OK);
    EXPECT_EQ(T().SlotDestroyHash(u4Other), SOFT_E_BAD_HASH);
}

TEST_F(SoftTokenSignatureTest, HashesTheKeyClassDoesNotOfferAreRefused)
{
    // MakeKey is not used here because it inserts a key with the usual settings; the hash table
    // has to be changed before the key goes in.
    SoftKeyConfig cfg = Config(1);
    cfg.au4HashSup[SOFT_HASHSUP_RSA1024][0] = 0;  // no MD5 for RSA-1024
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    m_u4Cnt = NewContainer(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    ASSERT_EQ(T().SlotGenKeyPair(m_u4Cnt, KEYSPEC_SIGNATURE, ALG_RSA, 1024, 0), SOFT_OK);
    u32 u4Hash = 0;
    // Creating and filling the MD5 object still succeeds, so the restriction shows only when the
    // RSA-1024 key is asked to sign.
    ASSERT_EQ(T().SlotCreateHash(1, HASH_MD5, &u4Hash), SOFT_OK);
    ASSERT_EQ(T().SlotHashData(u4Hash, reinterpret_cast<const u8 *>("abc"), 3, 1), SOFT_OK);
    Bytes sig;
    EXPECT_EQ(Sign(u4Hash, &sig), SOFT_E_BAD_HASH);
}

TEST_F(SoftTokenSignatureTest, VerificationRejectsMalformedPublicKeyRecords)
{
    MakeKey(kClasses[0]);
    u32 u4Hash = 0;
    ASSERT_EQ(T().SlotCreateHash(1, HASH_SHA1, &u4Hash), SOFT_OK);
    ASSERT_EQ(T().SlotHashData(u4Hash, reinterpret_cast<const u8 *>("abc"), 3, 1), SOFT_OK);
    Bytes sig;
    ASSERT_EQ(Sign(u4Hash, &sig), SOFT_OK);
    // u4Field is an index into pu4Fields below: 0 for the algorithm, 1 for the modulus length, 2
    // for the exponent length.
    struct Row { u32 u4Field; u32 u4Value; const char *pszWhy; };
    const Row rows[] = {
        {0, 3, "unknown algorithm"},
        {1, 0, "zero modulus length"},
        {1, 257, "modulus longer than its field"},
        {2, 300, "exponent longer than its field"},
    };
    for (const Row &row : rows) {
        // A fresh copy for each row, so that just one field is wrong at a time and m_pub stays
        // intact for the checks after the loop.
        BlkPubKey bad = m_pub;
        // Must be built inside the loop, since the pointers refer to this pass's copy. The order
        // has to match the u4Field numbers in rows.
        u32 *pu4Fields[] = {&bad.m_u4AlgId, &bad.m_u4ModLen, &bad.m_rsa.m_u4ExpLen};
        *pu4Fields[row.u4Field] = row.u4Value;
        EXPECT_EQ(T().SlotVerifySignature(1, &bad, u4Hash, sig.data(), static_cast<u32>(sig.size())), SOFT_E_BAD_ARGUMENT)
            << row.pszWhy;
    }
    EXPECT_EQ(T().SlotVerifySignature(1, &m_pub, u4Hash, sig.data(), 64), SOFT_E_CRYPTO) << "short signature";
    // The buffer holds only 128 bytes, so a token that read the claimed length before checking it
    // would run far past the end.
    EXPECT_EQ(T().SlotVerifySignature(1, &m_pub, u4Hash, sig.data(), 0x7FFFFFFF), SOFT_E_CRYPTO)
        << "a length past the modulus is refused before the signature is read";
}

} // namespace
