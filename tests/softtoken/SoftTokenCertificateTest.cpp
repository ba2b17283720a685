// Certificates of the software token: one per key of a container, written over
// by the next write, shown in the key's presence bits, kept while the key is
// out of its port.
#include "SoftTokenFixture.h"

namespace {

// Static helpers shared by the certificate tests. They address a key by container and key spec,
// and hand back result codes or bytes, so that each test can state its own expectation.
class SoftTokenCertificateTest : public SoftTokenTest {
protected:
    // A container with a signature and an exchange key pair.
    static u32 ContainerWithTwoKeys(u32 u4SlotId)
    {
        u32 u4Cnt = NewContainer(u4SlotId);
        // Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
        // function that returns one. After a failure here the container number is still returned,
        // and the caller's later checks fail as well.
        EXPECT_EQ(Login(u4SlotId), SOFT_OK);
        EXPECT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_OK);
        EXPECT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_EXCHANGE, ALG_SM2, 256, 0), SOFT_OK);
        return u4Cnt;
    }
    // Makes recognisable bytes, not a real certificate: Cert(0x51, 500) is 0x30 followed by 499
    // bytes of 0x51. The length must be at least 1, as the first byte is set unconditionally.
    static std::vector<u8> Cert(u8 u1Fill, size_t uLen)
    {
        std::vector<u8> v(uLen, u1Fill);
        v[0] = 0x30;
        return v;
    }
    static u32 Write(u32 u4Cnt, u32 u4KeySpec, const std::vector<u8> &v)
    {
        return T().SlotWriteCert(u4Cnt, u4KeySpec, v.data(), static_cast<u32>(v.size()));
    }
    // The stored certificate, read with the capacity the driver passes.
    static std::vector<u8> Read(u32 u4Cnt, u32 u4KeySpec, u32 *pu4Result = nullptr)
    {
        std::vector<u8> v(CERT_CAPACITY);
        // Goes in as the buffer's capacity and comes back as the certificate's length.
        u32 u4Len = CERT_CAPACITY;
        const u32 u4Result = T().SlotReadCert(u4Cnt, u4KeySpec, v.data(), &u4Len);
        if (pu4Result != nullptr) {
            *pu4Result = u4Result;
        }
        // A failed read gives an empty vector, so the zero-filled buffer is never mistaken for
        // stored data. Callers that need the reason pass pu4Result.
        v.resize(u4Result == SOFT_OK ? u4Len : 0);
        return v;
    }
    // Any key spec other than the signature one selects the exchange key's flags, so pass just
    // these two.
    static u32 Flags(u32 u4Cnt, u32 u4KeySpec)
    {
        const BlkCntInfo info = Info(u4Cnt);
        return (u4KeySpec == KEYSPEC_SIGNATURE ? info.m_blkAttrSign : info.m_blkAttrExch).m_u4ExistFlag;
    }
};

TEST_F(SoftTokenCertificateTest, EachKeyHasItsOwnCertificateAndPresenceBit)
{
    Insert(1);
    const u32 u4Cnt = ContainerWithTwoKeys(1);
    // A generated key pair without a certificate shows 3; a stored certificate adds the bit of
    // value 4, which makes 7.
    EXPECT_EQ(3u, Flags(u4Cnt, KEYSPEC_SIGNATURE));
    EXPECT_EQ(3u, Flags(u4Cnt, KEYSPEC_EXCHANGE));

    // Fill and length differ between the two keys (0xE1 with 300 bytes, 0x51 with 500), so a
    // mix-up of their storage would show in the reads below.
    ASSERT_EQ(SOFT_OK, Write(u4Cnt, KEYSPEC_EXCHANGE, Cert(0xE1, 300)));
    EXPECT_EQ(3u, Flags(u4Cnt, KEYSPEC_SIGNATURE)) << "the other key's bit stays clear";
    EXPECT_EQ(7u, Flags(u4Cnt, KEYSPEC_EXCHANGE));
    u32 u4Result = 0;
    EXPECT_TRUE(Read(u4Cnt, KEYSPEC_SIGNATURE, &u4Result).empty());
    EXPECT_EQ(SOFT_E_NO_CERT, u4Result);

    ASSERT_EQ(SOFT_OK, Write(u4Cnt, KEYSPEC_SIGNATURE, Cert(0x51, 500)));
    EXPECT_EQ(7u, Flags(u4Cnt, KEYSPEC_SIGNATURE));
    EXPECT_EQ(Cert(0x51, 500), Read(u4Cnt, KEYSPEC_SIGNATURE));
    EXPECT_EQ(Cert(0xE1, 300), Read(u4Cnt, KEYSPEC_EXCHANGE));

    // The values on either side of the valid key specs; both the write and the read must refuse
    // them.
    for (u32 u4KeySpec : {0u, 3u}) {
        EXPECT_EQ(SOFT_E_BAD_ARGUMENT, Write(u4Cnt, u4KeySpec, Cert(0x01, 10))) << u4KeySpec;
        Read(u4Cnt, u4KeySpec, &u4Result);
        EXPECT_EQ(SOFT_E_BAD_ARGUMENT, u4Result) << u4KeySpec;
    }
}

TEST_F(SoftTokenCertificateTest, AWriteReplacesTheStoredCertificate)
{
    Insert(1);
    const u32 u4Cnt = ContainerWithTwoKeys(1);
    ASSERT_EQ(SOFT_OK, Write(u4Cnt, KEYSPEC_SIGNATURE, Cert(0x51, 900)));
    // Refusing a second certificate is the driver's decision, from the presence bits.
    ASSERT_EQ(SOFT_OK, Write(u4Cnt, KEYSPEC_SIGNATURE, Cert(0x52, 200)));
    // The comparison covers the length too: 200 bytes must come back, not 200 new ones followed by
    // 700 of the former 900.
    EXPECT_EQ(Cert(0x52, 200), Read(u4Cnt, KEYSPEC_SIGNATURE)) << "shorter certificate, nothing of the old left";
    EXPECT_EQ(7u, Flags(u4Cnt, KEYSPEC_SIGNATURE));

    ASSERT_EQ(SOFT_OK, Write(u4Cnt, KEYSPEC_SIGNATURE, Cert(0x53, CERT_CAPACITY)));
    EXPECT_EQ(Cert(0x53, CERT_CAPACITY), Read(u4Cnt, KEYSPEC_SIGNATURE)) << "the full capacity";
    // A valid pointer with length 0, then a null pointer with length 10: each call has a single
    // defect, so each check is tested by itself.
    const u8 u1Byte = 0x30;
    EXPECT_EQ(SOFT_E_BAD_ARGUMENT, T().SlotWriteCert(u4Cnt, KEYSPEC_SIGNATURE, &u1Byte, 0));
    EXPECT_EQ(SOFT_E_BAD_ARGUMENT, T().SlotWriteCert(u4Cnt, KEYSPEC_SIGNATURE, nullptr, 10));
    EXPECT_EQ(Cert(0x53, CERT_CAPACITY), Read(u4Cnt, KEYSPEC_SIGNATURE)) << "a refused write changes nothing";
}

TEST_F(SoftTokenCertificateTest, CertificatesStayWithTheKeyWhileItIsOutOfThePort)
{
    Insert(2);
    const u32 u4Cnt = ContainerWithTwoKeys(2);
    ASSERT_EQ(SOFT_OK, Write(u4Cnt, KEYSPEC_SIGNATURE, Cert(0x51, 700)));
    ASSERT_EQ(SOFT_OK, Write(u4Cnt, KEYSPEC_EXCHANGE, Cert(0xE1, 800)));

    ASSERT_EQ(SOFT_OK, C().RemoveKey(2));
    u32 u4Result = SOFT_OK;
    Read(u4Cnt, KEYSPEC_SIGNATURE, &u4Result);
    // Asks only for some failure; which code an absent key gives is left open here.
    EXPECT_NE(SOFT_OK, u4Result) << "nothing is read from a key that is not there";

    ASSERT_EQ(SOFT_OK, C().ReinsertKey(2));
    // The container number from before the removal still names the same container, and the test
    // makes no new login before reading the flags and certificates.
    EXPECT_EQ(7u, Flags(u4Cnt, KEYSPEC_SIGNATURE));
    EXPECT_EQ(7u, Flags(u4Cnt, KEYSPEC_EXCHANGE));
    EXPECT_EQ(Cert(0x51, 700), Read(u4Cnt, KEYSPEC_SIGNATURE));
    EXPECT_EQ(Cert(0xE1, 800), Read(u4Cnt, KEYSPEC_EXCHANGE));
}

} // namespace
