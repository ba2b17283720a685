// Key pair generation, the exported public key record, usage attribute,
// certificates, the PIN rule for private-key work, and forced leading zeros.
#include "SoftTokenCryptoOracle.h"
#include "SoftTokenFixture.h"

namespace {

class SoftTokenKeyPairTest : public SoftTokenTest {
protected:
    // The record is filled with 0xAB before the call, so bytes the export should clear but leaves
    // alone show up as 0xAB in the layout tests. If the export fails, the expectation is reported
    // and the filler is what comes back.
    static BlkPubKey Export(u32 u4CntId, u32 u4KeySpec)
    {
        BlkPubKey pub;
        std::memset(&pub, 0xAB, sizeof(pub));
        EXPECT_EQ(T().SlotExportPublicKey(u4CntId, u4KeySpec, &pub), SOFT_OK);
        return pub;
    }
    // Signs a finished SM3 digest through a hash object; returns the entry's result.
    static u32 SignDigest(u32 u4SlotId, u32 u4CntId, u32 u4KeySpec, u32 u4HashId, const Bytes &digest, Bytes *pSig)
    {
        u32 u4Hash = 0;
        EXPECT_EQ(T().SlotCreateHash(u4SlotId, u4HashId, &u4Hash), SOFT_OK);
        // No length is passed, so the digest must be as long as u4HashId requires: 32 bytes for
        // SM3, 20 for SHA-1.
        EXPECT_EQ(T().SlotSetHashValue(u4Hash, digest.data()), SOFT_OK);
        pSig->assign(256, 0);
        u32 u4Len = 256;
        u32 u4Result = T().SlotSignHash(u4CntId, u4KeySpec, u4Hash, pSig->data(), &u4Len);
        // On failure the signature is emptied, so no caller can go on to verify the zero filler.
        pSig->resize(u4Result == SOFT_OK ? u4Len : 0);
        EXPECT_EQ(T().SlotDestroyHash(u4Hash), SOFT_OK);
        return u4Result;
    }
};

TEST_F(SoftTokenKeyPairTest, RsaPublicKeyRecordLayout)
{
    Insert(1);
    u32 u4Cnt = NewContainer(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_RSA, 1024, 5), SOFT_OK);
    BlkPubKey pub = Export(u4Cnt, KEYSPEC_SIGNATURE);
    // The record is read as raw bytes, which pins the offsets themselves; checks through the field
    // names would still pass if the layout moved.
    const u8 *pu1 = reinterpret_cast<const u8 *>(&pub);
    u32 u4Word;
    // Each word is copied out with memcpy, which avoids reading a u32 through a byte pointer.
    std::memcpy(&u4Word, pu1 + 0, 4);
    EXPECT_EQ(u4Word, ALG_RSA);
    std::memcpy(&u4Word, pu1 + 4, 4);
    // 1024 bits divided by 8 give 128 bytes.
    EXPECT_EQ(u4Word, 128u) << "modulus bytes";
    std::memcpy(&u4Word, pu1 + 8, 4);
    // 65537 is 0x010001, which takes three bytes: 01 00 01.
    EXPECT_EQ(u4Word, 3u) << "exponent bytes";
    EXPECT_EQ(pu1[12], 0x01);
    EXPECT_EQ(pu1[13], 0x00);
    EXPECT_EQ(pu1[14], 0x01) << "65537 from the first byte of the field";
    // The first byte after the three exponent bytes is already padding and must be zero.
    EXPECT_EQ(pu1[15], 0x00);
    // The modulus is stored with its highest byte first. A full 1024-bit number has its top bit
    // set, so that byte is at least 0x80.
    EXPECT_GE(pu1[268], 0x80) << "the modulus fills all 1024 bits from byte 268";
    // An RSA modulus is the product of two odd primes, so its lowest bit is 1. With 128 bytes from
    // 268 on, the last one is at 268 + 127 = 395.
    EXPECT_EQ(pu1[268 + 127] & 1, 1) << "an odd modulus ends at byte 395";
    // The rest of the record, from byte 396 on, must have been cleared by the export, as Export
    // filled it with 0xAB.
    for (u32 i = 268 + 128; i < sizeof(pub); ++i)
        ASSERT_EQ(pu1[i], 0) << "byte " << i << " is cleared";

    BlkCntInfo info = Info(u4Cnt);
    EXPECT_EQ(info.m_blkAttrSign.m_u4ExistFlag, EXIST_KEYPAIR_LOW | EXIST_KEYPAIR);
    EXPECT_EQ(info.m_blkAttrSign.m_u4KeyType, 0u);
    EXPECT_EQ(info.m_blkAttrSign.m_u4ModBits, 1024u);
    EXPECT_EQ(info.m_blkAttrExch.m_u4ExistFlag, 0u) << "the other key is untouched";
}

TEST_F(SoftTokenKeyPairTest, Sm2PublicKeyRecordLayoutAndContainerInfo)
{
    Insert(1);
    u32 u4Cnt = NewContainer(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_EXCHANGE, ALG_SM2, 256, 0), SOFT_OK);
    BlkPubKey pub = Export(u4Cnt, KEYSPEC_EXCHANGE);
    EXPECT_EQ(pub.m_u4AlgId, ALG_SM2);
    EXPECT_EQ(pub.m_u4ModLen, 32u);
    const u8 *pu1 = reinterpret_cast<const u8 *>(&pub);
    // Each coordinate has 32 bytes: X runs from 8 to 39 and Y from 40 to 71, so the cleared part
    // starts at 72.
    for (u32 i = 72; i < sizeof(pub); ++i)
        ASSERT_EQ(pu1[i], 0) << "byte " << i << " after X (8) and Y (40) is cleared";
    BlkCntInfo info = Info(u4Cnt);
    // The mask keeps the two key pair bits and the certificate bit; 3 means a pair without a
    // certificate.
    EXPECT_EQ(info.m_blkAttrExch.m_u4ExistFlag & 7, 3u);
    EXPECT_EQ(info.m_blkAttrExch.m_u4KeyType, 1u);
    EXPECT_EQ(info.m_blkAttrExch.m_u4ModBits, 256u);
    BlkPubKey none;
    // Only the exchange pair was generated, so the signature half of the same container has
    // nothing to export.
    EXPECT_EQ(T().SlotExportPublicKey(u4Cnt, KEYSPEC_SIGNATURE, &none), SOFT_E_NO_KEYPAIR);
}

TEST_F(SoftTokenKeyPairTest, GenerationNeedsPinSinceInsertion)
{
    Insert(1);
    u32 u4Cnt = NewContainer(1);
    // Creating the container worked without a login; generating a key pair in it does not.
    EXPECT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_E_NOT_LOGGED_IN);
    EXPECT_EQ(Login(1, "wrong"), SOFT_E_PIN_INCORRECT);
    EXPECT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_E_NOT_LOGGED_IN);
    ASSERT_EQ(Login(1), SOFT_OK);
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_OK);

    // Pulled out and put back: the key pair stays, the login does not.
    ASSERT_EQ(C().RemoveKey(1), SOFT_OK);
    // The container handle from before the removal is used again below, so it has to stay valid
    // over the reinsertion.
    ASSERT_EQ(C().ReinsertKey(1), SOFT_OK);
    EXPECT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_E_NOT_LOGGED_IN);
    Bytes sig;
    // SignDigest expects creating the hash and setting its value to succeed, so of its steps only
    // the signing itself needs the PIN.
    EXPECT_EQ(SignDigest(1, u4Cnt, KEYSPEC_SIGNATURE, HASH_SM3, Bytes(32, 7), &sig), SOFT_E_NOT_LOGGED_IN);
    Export(u4Cnt, KEYSPEC_SIGNATURE);  // public key work needs no PIN
}

TEST_F(SoftTokenKeyPairTest, RejectsUnsupportedAlgorithmsAndLengths)
{
    Insert(1);
    u32 u4Cnt = NewContainer(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    struct Row { u32 u4Spec; u32 u4Alg; u32 u4Bits; u32 u4Expected; const char *pszWhy; };
    const Row rows[] = {
        {KEYSPEC_SIGNATURE, ALG_RSA, 512, SOFT_E_BAD_ARGUMENT, "RSA 512"},
        {KEYSPEC_SIGNATURE, ALG_RSA, 4096, SOFT_E_BAD_ARGUMENT, "RSA 4096"},
        {KEYSPEC_SIGNATURE, ALG_SM2, 1024, SOFT_E_BAD_ARGUMENT, "SM2 with RSA length"},
        {KEYSPEC_SIGNATURE, 3, 256, SOFT_E_BAD_ARGUMENT, "unknown algorithm"},
        {3, ALG_SM2, 256, SOFT_E_BAD_ARGUMENT, "unknown keySpec"},
    };
    // The login is in place and the container exists, so each refusal is caused by the one bad
    // value in its row.
    for (const Row &row : rows)
        EXPECT_EQ(T().SlotGenKeyPair(u4Cnt, row.u4Spec, row.u4Alg, row.u4Bits, 0), row.u4Expected) << row.pszWhy;
    // Here the key arguments are all valid and only the container handle is unknown, which gives a
    // different error from a bad argument.
    EXPECT_EQ(T().SlotGenKeyPair(0x7FFFFFFF, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_E_NO_CONTAINER);
}

TEST_F(SoftTokenKeyPairTest, RegenerationReplacesKeyAndDropsCertificate)
{
    Insert(1);
    u32 u4Cnt = NewContainer(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    const u8 au1Cert[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(T().SlotWriteCert(u4Cnt, KEYSPEC_SIGNATURE, au1Cert, sizeof(au1Cert)), SOFT_E_NO_KEYPAIR)
        << "no certificate without a key pair";
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 2), SOFT_OK);
    BlkPubKey first = Export(u4Cnt, KEYSPEC_SIGNATURE);
    ASSERT_EQ(T().SlotWriteCert(u4Cnt, KEYSPEC_SIGNATURE, au1Cert, sizeof(au1Cert)), SOFT_OK);
    // The two key pair bits make 3 and the certificate adds 4, which gives 7.
    EXPECT_EQ(Info(u4Cnt).m_blkAttrSign.m_u4ExistFlag & 7, 7u);

    u8 au1Read[CERT_CAPACITY];
    // A capacity of 4 is one byte short of the 5-byte certificate. The call fails but still
    // reports the length needed, so a caller can size its buffer from it.
    u32 u4Len = 4;
    EXPECT_EQ(T().SlotReadCert(u4Cnt, KEYSPEC_SIGNATURE, au1Read, &u4Len), SOFT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(u4Len, sizeof(au1Cert));
    // The length is both input and output, so it has to be set back to the full capacity before
    // each new read.
    u4Len = CERT_CAPACITY;
    ASSERT_EQ(T().SlotReadCert(u4Cnt, KEYSPEC_SIGNATURE, au1Read, &u4Len), SOFT_OK);
    ASSERT_EQ(u4Len, sizeof(au1Cert));
    EXPECT_EQ(std::memcmp(au1Read, au1Cert, sizeof(au1Cert)), 0);
    // The exchange half has no key pair either, yet a read reports the absent certificate, while a
    // write would report the absent key pair.
    EXPECT_EQ(T().SlotReadCert(u4Cnt, KEYSPEC_EXCHANGE, au1Read, &u4Len), SOFT_E_NO_CERT);

    // The new pair has another algorithm, size and usage, so generation has to replace the whole
    // record and not just the key value.
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_RSA, 1024, 5), SOFT_OK);
    BlkCntInfo info = Info(u4Cnt);
    EXPECT_EQ(info.m_blkAttrSign.m_u4ExistFlag & 7, 3u) << "the certificate went with the old key";
    EXPECT_EQ(info.m_blkAttrSign.m_u4KeyType, 0u);
    u4Len = CERT_CAPACITY;
    EXPECT_EQ(T().SlotReadCert(u4Cnt, KEYSPEC_SIGNATURE, au1Read, &u4Len), SOFT_E_NO_CERT);
    BlkPubKey second = Export(u4Cnt, KEYSPEC_SIGNATURE);
    // 72 bytes cover all the content of the first record, an SM2 key: the 8-byte head and both
    // coordinates.
    EXPECT_NE(std::memcmp(&first, &second, 72), 0);

    // One byte above the capacity is the smallest length that must be refused.
    std::vector<u8> big(CERT_CAPACITY + 1, 0x30);
    EXPECT_EQ(T().SlotWriteCert(u4Cnt, KEYSPEC_SIGNATURE, big.data(), static_cast<u32>(big.size())), SOFT_E_BAD_ARGUMENT)
        << "a certificate that could never be read back is refused";
}

TEST_F(SoftTokenKeyPairTest, KeyAttributeGivesStoredUsage)
{
    Insert(1);
    // This container takes number 1 and stays without keys, so the next one gets number 2 and a
    // selector that ignored the number would be noticed.
    NewContainer(1);
    u32 u4Cnt = NewContainer(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 5), SOFT_OK);
    // The two keys get different usages, 5 and 2, so mixing up the key specs would return the
    // wrong one.
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_EXCHANGE, ALG_SM2, 256, 2), SOFT_OK);
    const u32 au4Sel2[2] = {1, 0};
    struct Row { u32 u4Number; u32 u4Spec; u32 u4Expected; u8 u1Usage; const char *pszWhy; };
    const Row rows[] = {
        {2, KEYSPEC_SIGNATURE, SOFT_OK, 5, "signature usage"},
        {2, KEYSPEC_EXCHANGE, SOFT_OK, 2, "exchange usage"},
        {1, KEYSPEC_SIGNATURE, SOFT_E_NO_KEYPAIR, 0, "container 1 has no key"},
        {3, KEYSPEC_SIGNATURE, SOFT_E_NO_CONTAINER, 0, "no container 3"},
    };
    for (const Row &row : rows) {
        const u32 au4Sel[3] = {1, row.u4Number, row.u4Spec};
        // Byte 0 starts as zero, which is none of the usages expected on success, so a call that
        // left it alone would fail the check.
        u8 au1Out[4] = {0, 0xEE, 0xEE, 0xEE};
        u32 u4Len = 4;
        ASSERT_EQ(T().SlotGetKeyAttribute(1, au4Sel, au4Sel2, au1Out, &u4Len), row.u4Expected) << row.pszWhy;
        if (row.u4Expected == SOFT_OK) {
            EXPECT_EQ(au1Out[0], row.u1Usage) << row.pszWhy;
            // The attribute is reported as four bytes long, although the usage itself is read from
            // the first byte only.
            EXPECT_EQ(u4Len, 4u);
        }
    }
    const u32 au4Sel[3] = {1, 2, KEYSPEC_SIGNATURE};
    // The second selector is checked as well: {1, 0} is accepted above and {1, 1} is refused.
    const u32 au4BadSel2[2] = {1, 1};
    u8 au1Out[4] = {};
    u32 u4Len = 4;
    EXPECT_EQ(T().SlotGetKeyAttribute(1, au4Sel, au4BadSel2, au1Out, &u4Len), SOFT_E_BAD_ARGUMENT);
    // Two bytes are too few for the four-byte attribute; the call fails and puts the needed length
    // into u4Len.
    u4Len = 2;
    EXPECT_EQ(T().SlotGetKeyAttribute(1, au4Sel, au4Sel2, au1Out, &u4Len), SOFT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(u4Len, 4u);
}

TEST_F(SoftTokenKeyPairTest, ForcedLeadingZeroGivesValidPairsThenStops)
{
    Insert(1);
    u32 u4Cnt = NewContainer(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    for (u32 u4Coord = 0; u4Coord < 2; ++u4Coord) {
        // Coordinate 0 is X and 1 is Y. The count of 2 matches the two generations in the inner
        // loop, so each request is used up before the next one is made.
        ASSERT_EQ(C().ForceSm2LeadingZero(1, u4Coord, 2), SOFT_OK);
        for (u32 i = 0; i < 2; ++i) {
            ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_OK);
            BlkPubKey pub = Export(u4Cnt, KEYSPEC_SIGNATURE);
            EXPECT_EQ(u4Coord == 0 ? pub.m_sm2.m_au1X[0] : pub.m_sm2.m_au1Y[0], 0) << "coordinate " << u4Coord;
            Bytes digest = OracleDigest(HASH_SM3, Bytes(5, 'a'));
            Bytes sig;
            ASSERT_EQ(SignDigest(1, u4Cnt, KEYSPEC_SIGNATURE, HASH_SM3, digest, &sig), SOFT_OK);
            // The check goes through the oracle and the exported key, not through the token's own
            // verify call, so it also shows that the exported point belongs to the private key
            // that signed.
            EXPECT_TRUE(OracleSm2Verify(pub, digest, sig)) << "the forced pair is a real key pair";
        }
    }
    // The count is used up: three more pairs do not all start with zero (chance 2^-24).
    u32 u4Zero = 0;
    // Y was the last coordinate forced, so Y is the one that would still start with zero if the
    // count had not run out. By chance one key does so once in 256 times.
    for (u32 i = 0; i < 3; ++i) {
        ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_OK);
        u4Zero += Export(u4Cnt, KEYSPEC_SIGNATURE).m_sm2.m_au1Y[0] == 0 ? 1 : 0;
    }
    EXPECT_LT(u4Zero, 3u);
    // Coordinates other than 0 and 1 are refused, and so is a slot that holds no key.
    EXPECT_EQ(C().ForceSm2LeadingZero(1, 2, 1), SOFT_E_BAD_ARGUMENT);
    EXPECT_EQ(C().ForceSm2LeadingZero(2, 0, 1), SOFT_E_NO_KEY);
}

TEST_F(SoftTokenKeyPairTest, SelfTestOnlyWithCapability)
{
    SoftKeyConfig cfg = Config(1);
    cfg.u4Capability = TOKEN_CAP_TEST_KEYPAIR;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    // The second key keeps the fixture's default settings, which do not include the self-test
    // capability.
    Insert(2);
    u32 u4Cnt1 = NewContainer(1);
    u32 u4Cnt2 = NewContainer(2);
    ASSERT_EQ(Login(1), SOFT_OK);
    ASSERT_EQ(Login(2), SOFT_OK);
    u32 u4Ok = 7;
    // With the capability present, an empty container is reported as having no key pair; the
    // answer is an error and not a verdict of 0.
    EXPECT_EQ(T().SlotTestKeyPair(u4Cnt1, KEYSPEC_SIGNATURE, &u4Ok), SOFT_E_NO_KEYPAIR);
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt1, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_OK);
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt2, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_OK);
    ASSERT_EQ(T().SlotTestKeyPair(u4Cnt1, KEYSPEC_SIGNATURE, &u4Ok), SOFT_OK);
    EXPECT_EQ(u4Ok, 1u);
    // This container does hold a good key pair, so the refusal comes from the capability alone.
    EXPECT_EQ(T().SlotTestKeyPair(u4Cnt2, KEYSPEC_SIGNATURE, &u4Ok), SOFT_E_NOT_SUPPORTED) << "capability bit 25 clear";
}

// Key verification asks for the device's self-test before it presents any
// PIN: the self-test uses the private key without a login, signing does not.
TEST_F(SoftTokenKeyPairTest, SelfTestNeedsNoLoginWhereSigningDoes)
{
    SoftKeyConfig cfg = Config(1);
    cfg.u4Capability = TOKEN_CAP_TEST_KEYPAIR;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    u32 u4Rsa = NewContainer(1, "rsa");
    u32 u4Sm2 = NewContainer(1, "sm2");
    ASSERT_EQ(Login(1), SOFT_OK);
    ASSERT_EQ(T().SlotGenKeyPair(u4Rsa, KEYSPEC_SIGNATURE, ALG_RSA, 1024, 0), SOFT_OK);
    ASSERT_EQ(T().SlotGenKeyPair(u4Sm2, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_OK);
    // Generation needed the login, so the key is pulled and put back to end it while both pairs
    // stay.
    ASSERT_EQ(C().RemoveKey(1), SOFT_OK);
    ASSERT_EQ(C().ReinsertKey(1), SOFT_OK);
    for (u32 u4Cnt : {u4Rsa, u4Sm2}) {
        u32 u4Ok = 7;
        ASSERT_EQ(T().SlotTestKeyPair(u4Cnt, KEYSPEC_SIGNATURE, &u4Ok), SOFT_OK) << "container " << u4Cnt;
        EXPECT_EQ(u4Ok, 1u) << "container " << u4Cnt;
        Bytes sig;
        // The same container and key are used right after the successful self-test, so the
        // self-test must not leave a login behind it.
        EXPECT_EQ(SignDigest(1, u4Cnt, KEYSPEC_SIGNATURE, HASH_SHA1, Bytes(20, 3), &sig), SOFT_E_NOT_LOGGED_IN)
            << "container " << u4Cnt;
    }
    EXPECT_EQ(C().PinRetries(1), 10u) << "no PIN was presented";
}

TEST_F(SoftTokenKeyPairTest, KeyOperationIsRecordedBounded)
{
    Insert(1);
    // The text has 3 + 100 = 103 characters, so the 64 that are kept are "0E1" and 61 times 'x'.
    std::string tail = "0E1" + std::string(100, 'x');
    ASSERT_EQ(T().SlotSetKeyOperation(1, KEYOP_GENERATE, tail.c_str()), SOFT_OK);
    u32 u4Code = 0;
    // 128 bytes hold the 64 kept characters and the terminating zero with room to spare.
    char szTail[128];
    ASSERT_EQ(C().LastKeyOperation(1, &u4Code, szTail, sizeof(szTail)), SOFT_OK);
    EXPECT_EQ(u4Code, KEYOP_GENERATE);
    EXPECT_EQ(std::string(szTail), tail.substr(0, 64)) << "at most 64 characters are kept";
    EXPECT_EQ(T().SlotSetKeyOperation(1, 6, "x"), SOFT_E_BAD_ARGUMENT);
    // Ten bytes are too few for the 64 characters recorded first. Had the refused call above been
    // stored, its "x" would have fitted, so this also shows that a refused operation leaves the
    // record alone.
    EXPECT_EQ(C().LastKeyOperation(1, &u4Code, szTail, 10), SOFT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(T().SlotSetKeyOperation(3, KEYOP_VERIFY, "x"), SOFT_E_NO_KEY);
}

} // namespace
