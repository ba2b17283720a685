// The store across processes: a client enrols a key and ends, and the next
// one finds it; a store in use by one process is refused to another.
#include "ChildProgram.h"
#include "SoftTokenStoreFixture.h"

namespace {

// Runs the child with the store variable set to strStore (empty: unset);
// gives its exit code, its standard output in *pOut.
DWORD RunChild(const std::string &strArgs, const std::string &strStore, std::string *pOut)
{
    return RunChildProgram("softtoken_store_child.exe", strArgs, {{SOFTTOKEN_STORE_ENV, strStore}}, pOut);
}

std::string Hex(const u8 *pu1, size_t uLen)
{
    std::string s;
    char sz[3];
    for (size_t i = 0; i < uLen; ++i) {
        snprintf(sz, sizeof(sz), "%02x", pu1[i]);
        s += sz;
    }
    return s;
}

class SoftTokenStoreProcessTest : public SoftTokenTest {
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        m_strFolder = FreshStoreFolder();
    }
    void TearDown() override
    {
        // The store is closed before its folder is removed, since an open store keeps files in
        // use. Without a loaded module there is nothing to call.
        if (Api().hModule != nullptr)
            C().CloseStore();
        RemoveStoreFolder(m_strFolder);
        SoftTokenTest::TearDown();
    }
    std::string m_strFolder;
};

TEST_F(SoftTokenStoreProcessTest, KeyEnrolledByOneClientIsThereForTheNext)
{
    std::string strOut;
    ASSERT_EQ(RunChild("enrol", m_strFolder, &strOut), 0u) << "the child's exit code says where it stopped";
    // X and Y of the public key, 32 bytes each and two hex digits a byte: 64 * 2 = 128.
    ASSERT_EQ(strOut.size(), 128u) << strOut;

    ASSERT_EQ(C().OpenStore(m_strFolder.c_str()), SOFT_OK);
    EXPECT_EQ(C().PinRetries(3), 9u) << "the child's wrong PIN";
    u32 au4Ids[4];
    u32 u4Count = 4;
    ASSERT_EQ(T().SlotEnumContainers(3, au4Ids, &u4Count), SOFT_OK);
    ASSERT_EQ(u4Count, 1u);
    BlkCntInfo info = Info(au4Ids[0]);
    EXPECT_STREQ(reinterpret_cast<const char *>(info.m_au1Opaque0), "child");
    BlkPubKey pub;
    ASSERT_EQ(T().SlotExportPublicKey(au4Ids[0], KEYSPEC_SIGNATURE, &pub), SOFT_OK);
    EXPECT_EQ(Hex(pub.m_sm2.m_au1X, 32) + Hex(pub.m_sm2.m_au1Y, 32), strOut);
    u8 au1Cert[CERT_CAPACITY];
    u32 u4Len = sizeof(au1Cert);
    ASSERT_EQ(T().SlotReadCert(au4Ids[0], KEYSPEC_SIGNATURE, au1Cert, &u4Len), SOFT_OK);
    ASSERT_EQ(u4Len, 500u);
    // The child's certificate pattern, which wraps at 256: byte 30 is 51 + 210 = 261, stored as 5.
    for (u32 i = 0; i < 500; ++i)
        ASSERT_EQ(au1Cert[i], static_cast<u8>(0x33 + i * 7)) << "certificate byte " << i;
    EXPECT_EQ(Login(3, "12345678"), SOFT_E_PIN_INCORRECT) << "the PIN is the one the insertion gave";
    ASSERT_EQ(Login(3, "24681357"), SOFT_OK);
    u32 u4Hash = 0;
    ASSERT_EQ(T().SlotCreateHash(3, HASH_SM3, &u4Hash), SOFT_OK);
    u8 au1Digest[32] = {1, 2, 3};
    ASSERT_EQ(T().SlotSetHashValue(u4Hash, au1Digest), SOFT_OK);
    u8 au1Sig[64];
    u32 u4SigLen = sizeof(au1Sig);
    ASSERT_EQ(T().SlotSignHash(au4Ids[0], KEYSPEC_SIGNATURE, u4Hash, au1Sig, &u4SigLen), SOFT_OK);
    // The signature made here with the stored private half must fit the public key exported above,
    // which equals the one the child printed.
    EXPECT_EQ(T().SlotVerifySignature(3, &pub, u4Hash, au1Sig, u4SigLen), SOFT_OK);
}

TEST_F(SoftTokenStoreProcessTest, StoreInUseIsRefusedToAnotherProcess)
{
    ASSERT_EQ(C().OpenStore(m_strFolder.c_str()), SOFT_OK);
    std::string strOut;
    // The child's "open" answers 0 when the store is refused as busy and 1 when it opened. The
    // folder goes in as an argument, with the variable unset.
    EXPECT_EQ(RunChild("open \"" + m_strFolder + "\"", "", &strOut), 0u) << "not refused as busy";
    C().CloseStore();
    EXPECT_EQ(RunChild("open \"" + m_strFolder + "\"", "", &strOut), 1u) << "not opened once free";
}

TEST_F(SoftTokenStoreProcessTest, StoreIsOffUnlessConfigured)
{
    std::string strOut;
    // Here 6 is the expected end, and not the 0 of a full enrolment: without the variable the
    // child must find no store.
    EXPECT_EQ(RunChild("enrol", "", &strOut), 6u) << "a store opened without configuration";
}

} // namespace
