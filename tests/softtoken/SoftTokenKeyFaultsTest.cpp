// Keys in states no enrolment makes, set up through the control exports for
// the driver's key verification: a certificate placed without its key pair,
// a key usage set, a private half broken; and the device that reports no
// hash for a key class.
#include "SoftTokenCryptoOracle.h"
#include "SoftTokenFixture.h"

namespace {

class SoftTokenKeyFaultsTest : public SoftTokenTest {
protected:
    // Hashes five bytes, "abcd" with its terminating zero, and signs with the signature key. The
    // hash object is left alive in *pu4Hash, whatever the result, because a verification needs the
    // same object. The caller must destroy it.
    static u32 Sign(u32 u4SlotId, u32 u4CntId, u32 u4HashId, Bytes *pSig, u32 *pu4Hash)
    {
        const u8 au1Data[] = {'a', 'b', 'c', 'd', 0};
        EXPECT_EQ(T().SlotCreateHash(u4SlotId, u4HashId, pu4Hash), SOFT_OK);
        EXPECT_EQ(T().SlotHashData(*pu4Hash, au1Data, sizeof(au1Data), 1), SOFT_OK);
        // A 1024-bit RSA signature takes 128 bytes, so 256 leaves room. The length goes in as
        // capacity and comes back as the size used.
        pSig->assign(256, 0);
        u32 u4Len = 256;
        const u32 u4Result = T().SlotSignHash(u4CntId, KEYSPEC_SIGNATURE, *pu4Hash, pSig->data(), &u4Len);
        // A failed signing leaves an empty vector, so the zero filler cannot pass for a signature.
        pSig->resize(u4Result == SOFT_OK ? u4Len : 0);
        return u4Result;
    }
    // A refusal to sign is returned as it is and verification is skipped. After a good signing the
    // result is that of the verification, which uses the exported public key. The hash object is
    // destroyed on both paths.
    static u32 SignAndVerify(u32 u4SlotId, u32 u4CntId, u32 u4HashId)
    {
        Bytes sig;
        u32 u4Hash = 0;
        u32 u4Result = Sign(u4SlotId, u4CntId, u4HashId, &sig, &u4Hash);
        if (u4Result == SOFT_OK) {
            BlkPubKey pub;
            EXPECT_EQ(T().SlotExportPublicKey(u4CntId, KEYSPEC_SIGNATURE, &pub), SOFT_OK);
            u4Result = T().SlotVerifySignature(u4SlotId, &pub, u4Hash, sig.data(), static_cast<u32>(sig.size()));
        }
        EXPECT_EQ(T().SlotDestroyHash(u4Hash), SOFT_OK);
        return u4Result;
    }
};

TEST_F(SoftTokenKeyFaultsTest, PlacedCertificateWithoutKeyPairShowsAsPresenceValueFourAlone)
{
    Insert(1);
    const u32 u4Cnt = NewContainer(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_RSA, 1024, 0), SOFT_OK);
    const Bytes cert(300, 0x30);
    // Only the signature pair exists here, so the exchange half of the container is still empty
    // and the ordinary write has nothing to attach to.
    EXPECT_EQ(T().SlotWriteCert(u4Cnt, KEYSPEC_EXCHANGE, cert.data(), 300), SOFT_E_NO_KEYPAIR) << "the table's write refuses";
    ASSERT_EQ(C().pfnPlaceCert(u4Cnt, KEYSPEC_EXCHANGE, cert.data(), 300), SOFT_OK);
    const BlkCntInfo info = Info(u4Cnt);
    EXPECT_EQ(info.m_blkAttrExch.m_u4ExistFlag, EXIST_CERT);
    EXPECT_EQ(info.m_blkAttrSign.m_u4ExistFlag, 3u);
    // A key pair generated there later drops the placed certificate, as any generation does.
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_EXCHANGE, ALG_RSA, 1024, 0), SOFT_OK);
    EXPECT_EQ(Info(u4Cnt).m_blkAttrExch.m_u4ExistFlag, 3u);

    // Both length limits are tested. The second call claims more bytes than the 300 the vector
    // holds, so the length has to be refused before anything is copied.
    EXPECT_EQ(C().pfnPlaceCert(u4Cnt, KEYSPEC_EXCHANGE, cert.data(), 0), SOFT_E_BAD_ARGUMENT);
    EXPECT_EQ(C().pfnPlaceCert(u4Cnt, KEYSPEC_EXCHANGE, cert.data(), CERT_CAPACITY + 1), SOFT_E_BAD_ARGUMENT);
    EXPECT_EQ(C().pfnPlaceCert(u4Cnt, 3, cert.data(), 300), SOFT_E_BAD_ARGUMENT);
    EXPECT_EQ(C().pfnPlaceCert(0x7777, KEYSPEC_SIGNATURE, cert.data(), 300), SOFT_E_NO_CONTAINER);
}

TEST_F(SoftTokenKeyFaultsTest, KeyUsageSetIsWhatTheAttributeReports)
{
    Insert(1);
    const u32 u4Cnt = NewContainer(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    // The login is already done, so this refusal is about the absent key pair and not about the
    // PIN.
    EXPECT_EQ(C().pfnSetKeyUsage(u4Cnt, KEYSPEC_SIGNATURE, 2), SOFT_E_NO_KEYPAIR);
    // Generation stores usage 5 and the export then sets 2, so a 2 read back can only come from
    // the export.
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 5), SOFT_OK);
    ASSERT_EQ(C().pfnSetKeyUsage(u4Cnt, KEYSPEC_SIGNATURE, 2), SOFT_OK);
    // The selector names the container by its number on the key, not by the handle that the other
    // calls take.
    const u32 au4Select[3] = {1, Info(u4Cnt).m_u1CntNumber, KEYSPEC_SIGNATURE};
    const u32 au4Select2[2] = {1, 0};
    // The filler differs from the expected usage, so a call that wrote nothing would be noticed.
    u8 au1Out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    u32 u4Len = 4;
    ASSERT_EQ(T().SlotGetKeyAttribute(1, au4Select, au4Select2, au1Out, &u4Len), SOFT_OK);
    EXPECT_EQ(au1Out[0], 2u);
    // The usage is read back as a single byte; 0x100 is the first value that does not fit, and it
    // is refused rather than cut down to 0.
    EXPECT_EQ(C().pfnSetKeyUsage(u4Cnt, KEYSPEC_SIGNATURE, 0x100), SOFT_E_BAD_ARGUMENT);
}

TEST_F(SoftTokenKeyFaultsTest, BrokenKeyPairSignsWhatDoesNotVerifyAndDecryptsNothing)
{
    SoftKeyConfig cfg = Config(1);
    // Without this capability SlotTestKeyPair answers SOFT_E_NOT_SUPPORTED and the self-test step
    // below could not run.
    cfg.u4Capability = TOKEN_CAP_TEST_KEYPAIR;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    for (u32 u4Alg : {ALG_RSA, ALG_SM2}) {
        const u32 u4Cnt = NewContainer(1);
        const u32 u4Bits = u4Alg == ALG_RSA ? 1024 : 256;
        ASSERT_EQ(Login(1), SOFT_OK);
        ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, u4Alg, u4Bits, 0), SOFT_OK);
        ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_EXCHANGE, u4Alg, u4Bits, 0), SOFT_OK);
        const u32 u4Hash = u4Alg == ALG_RSA ? HASH_SHA1 : HASH_SM3;
        // The same round trip must succeed before the break, so that the later failure can be put
        // down to the break alone.
        EXPECT_EQ(SignAndVerify(1, u4Cnt, u4Hash), SOFT_OK) << u4Alg;

        ASSERT_EQ(C().pfnBreakKeyPair(u4Cnt, KEYSPEC_SIGNATURE), SOFT_OK);
        ASSERT_EQ(C().pfnBreakKeyPair(u4Cnt, KEYSPEC_EXCHANGE), SOFT_OK);
        EXPECT_EQ(SignAndVerify(1, u4Cnt, u4Hash), SOFT_E_CRYPTO) << u4Alg;
        // The start value 7 is neither of the answers 0 and 1, so the call has to write its
        // verdict.
        u32 u4Ok = 7;
        ASSERT_EQ(T().SlotTestKeyPair(u4Cnt, KEYSPEC_SIGNATURE, &u4Ok), SOFT_OK);
        EXPECT_EQ(u4Ok, 0u) << "the device's own test finds it";
        // 21 bytes fit in one RSA block, as a 1024-bit modulus has 128 bytes.
        const Bytes plain(21, '1');
        Bytes cipher(512);
        u32 u4Len = 512;
        ASSERT_EQ(T().SlotAsymEncrypt(u4Cnt, KEYSPEC_EXCHANGE, 1, plain.data(), 21, cipher.data(), &u4Len), SOFT_OK)
            << "the public half still encrypts";
        Bytes back(512);
        u32 u4Back = 512;
        // u4Len now holds the real cipher length, not the 512 of the buffer, so decryption gets
        // exactly what encryption produced.
        EXPECT_EQ(T().SlotAsymDecrypt(u4Cnt, KEYSPEC_EXCHANGE, 1, cipher.data(), u4Len, back.data(), &u4Back),
                  SOFT_E_CRYPTO);

        // A new key pair is whole again.
        ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, u4Alg, u4Bits, 0), SOFT_OK);
        // Only the signature pair was generated again; the exchange pair of this container stays
        // broken.
        EXPECT_EQ(SignAndVerify(1, u4Cnt, u4Hash), SOFT_OK) << u4Alg;
    }
    EXPECT_EQ(C().pfnBreakKeyPair(0x7777, KEYSPEC_SIGNATURE), SOFT_E_NO_CONTAINER);
}

TEST_F(SoftTokenKeyFaultsTest, ClassWithoutAnyHashFlagSignsWithEveryHashAndOneFlagLimitsIt)
{
    SoftKeyConfig cfg = Config(1);
    std::memset(cfg.au4HashSup[SOFT_HASHSUP_RSA1024], 0, sizeof(cfg.au4HashSup[SOFT_HASHSUP_RSA1024]));
    std::memset(cfg.au4HashSup[SOFT_HASHSUP_SM2], 0, sizeof(cfg.au4HashSup[SOFT_HASHSUP_SM2]));
    cfg.au4HashSup[SOFT_HASHSUP_SM2][5] = 1; // SM3 only
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    const u32 u4Rsa = NewContainer(1);
    const u32 u4Sm2 = NewContainer(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    ASSERT_EQ(T().SlotGenKeyPair(u4Rsa, KEYSPEC_SIGNATURE, ALG_RSA, 1024, 0), SOFT_OK);
    ASSERT_EQ(T().SlotGenKeyPair(u4Sm2, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_OK);
    // The RSA 1024 row is all zero, which means no restriction and not that nothing is allowed.
    for (u32 u4Hash : {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_SM3}) {
        EXPECT_EQ(SignAndVerify(1, u4Rsa, u4Hash), SOFT_OK) << std::hex << u4Hash;
    }
    EXPECT_EQ(SignAndVerify(1, u4Sm2, HASH_SM3), SOFT_OK);
    Bytes sig;
    u32 u4Hash = 0;
    // Sign checks that creating and feeding the SHA-1 object succeeds, so the refusal comes from
    // the signing call, where the key class is known.
    EXPECT_EQ(Sign(1, u4Sm2, HASH_SHA1, &sig, &u4Hash), SOFT_E_BAD_HASH) << "a class with flags keeps to them";
    // Sign hands back a live hash object even when signing is refused, so it is released here.
    EXPECT_EQ(T().SlotDestroyHash(u4Hash), SOFT_OK);
}

} // namespace
