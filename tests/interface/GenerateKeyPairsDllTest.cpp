// GenerateKeyPairs through the real DLL and the software token: the DER
// outputs, the containers left on the key, SM2 regeneration and refusals.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DllFixture.h"
#include "TestKeyMaterial.h"
#include "interface/KeyGeneration.h"

namespace {

constexpr char kTarnId[] = "QUILLONKEY000077";
constexpr u32 kSlot = 6; // USB port 5
constexpr int kPort = 5;

struct Generated {
    int iReturned = -1;
    std::vector<u8> vSign, vTemp;
};

class GenerateKeyPairsDll : public DllFixture {
protected:
    void SetUp() override
    {
        DllFixture::SetUp();
        StartDriver();
        m_slot.u4Size = SLOT_FUNCTION_LIST_SIZE;
        m_slot.u4Version = SLOT_FUNCTION_LIST_VERSION;
        ASSERT_EQ(0u, m_token.pfnGetFunctionList(&m_slot));
    }
    void Insert(bool bUsage)
    {
        SoftKeyConfig cfg;
        m_token.pfnDefaultConfig(&cfg, kSlot, kTarnId);
        cfg.u1KeyUsageSupport = bUsage ? 1 : 0;
        ASSERT_EQ(0u, m_token.pfnInsertKey(&cfg));
    }
    Generated Generate(const char *pszKeyId, int iTempBits = 1024)
    {
        std::array<u8, 300> au1Sign{}, au1Temp{};
        int iSignLen = 0, iTempLen = 0;
        Generated g;
        g.iReturned = m_dll.pfnGenerateKeyPairs(pszKeyId, kPort, au1Sign.data(), &iSignLen, iTempBits, au1Temp.data(),
                                                &iTempLen);
        g.vSign.assign(au1Sign.begin(), au1Sign.begin() + iSignLen);
        g.vTemp.assign(au1Temp.begin(), au1Temp.begin() + iTempLen);
        return g;
    }
    std::string KeyId(const char *pszTail) const { return std::string(kTarnId) + pszTail; }
    // Container infos of the key, in enumeration order.
    std::vector<BlkCntInfo> Containers()
    {
        std::array<u32, CONTAINER_LIST_CAPACITY> au4Ids{};
        u32 u4Count = CONTAINER_LIST_CAPACITY;
        EXPECT_EQ(0u, m_slot.SlotEnumContainers(kSlot, au4Ids.data(), &u4Count));
        std::vector<BlkCntInfo> v;
        for (u32 i = 0; i < u4Count && i < au4Ids.size(); ++i) {
            BlkCntInfo info{};
            EXPECT_EQ(0u, m_slot.SlotGetContainerInfo(au4Ids[i], &info));
            v.push_back(info);
        }
        return v;
    }

    SlotFunctionList m_slot{};
};

void ExpectSm2Der(const std::vector<u8> &vDer)
{
    DerInteger x, y;
    ASSERT_TRUE(ParseDerIntegerPair(vDer, &x, &y));
    for (const DerInteger *p : {&x, &y}) {
        // Full width, a 0x00 only before a set top bit, never a leading zero coordinate.
        EXPECT_TRUE(p->vContent.size() == 32 || (p->vContent.size() == 33 && p->vContent[0] == 0 &&
                                                  (p->vContent[1] & 0x80) != 0));
        EXPECT_NE(0, p->Magnitude()[0]);
        EXPECT_EQ(32u, p->Magnitude().size());
    }
    EXPECT_LE(vDer.size(), DER_PUBKEY_CAPACITY_SM2);
}

TEST_F(GenerateKeyPairsDll, Sm2DoubleKeyReturnsTheSamePublicKeyTwice)
{
    Insert(false);
    Generated g = Generate(KeyId("0E").c_str(), 1024);
    ASSERT_EQ(1, g.iReturned);
    ExpectSm2Der(g.vSign);
    EXPECT_EQ(g.vSign, g.vTemp);
    EXPECT_EQ(1u, m_token.pfnCallCount(SLOT_ENTRY_GENKEYPAIR));
    const std::vector<BlkCntInfo> vCnt = Containers();
    ASSERT_EQ(1u, vCnt.size());
    EXPECT_EQ(3u, vCnt[0].m_blkAttrSign.m_u4ExistFlag & 7);
    EXPECT_EQ(0u, vCnt[0].m_blkAttrExch.m_u4ExistFlag & 2);
}

TEST_F(GenerateKeyPairsDll, IndexTwoOnAnEmptyKeyPutsTheKeysIntoTheThirdContainer)
{
    Insert(true);
    Generated g = Generate(KeyId("2C0").c_str(), 1024);
    ASSERT_EQ(1, g.iReturned);
    DerInteger n, e;
    ASSERT_TRUE(ParseDerIntegerPair(g.vSign, &n, &e));
    EXPECT_EQ(128u, n.Magnitude().size());
    EXPECT_EQ((std::vector<u8>{0x01, 0x00, 0x01}), e.Magnitude());
    EXPECT_EQ(3u, m_token.pfnCallCount(SLOT_ENTRY_CREATECONTAINER));
    EXPECT_EQ(2u, m_token.pfnCallCount(SLOT_ENTRY_SETCONTAINERFLAG));
    EXPECT_EQ(1u, m_token.pfnCallCount(SLOT_ENTRY_SETKEYOPERATION));
    const std::vector<BlkCntInfo> vCnt = Containers();
    ASSERT_EQ(3u, vCnt.size());
    for (const BlkCntInfo &info : vCnt) {
        EXPECT_EQ(info.m_u1CntNumber == 3 ? 3u : 0u, info.m_blkAttrSign.m_u4ExistFlag & 7) << int(info.m_u1CntNumber);
    }
    // Generating again in the same place reuses the container.
    ASSERT_EQ(1, Generate(KeyId("2C0").c_str(), 1024).iReturned);
    EXPECT_EQ(3u, Containers().size());
}

TEST_F(GenerateKeyPairsDll, Sm2KeysWithALeadingZeroAreReplacedUntilBothCoordinatesFit)
{
    Insert(false);
    ASSERT_EQ(0u, m_token.pfnForceSm2LeadingZero(kSlot, 0, 2));
    Generated g = Generate(KeyId("04").c_str(), 0);
    ASSERT_EQ(1, g.iReturned);
    ExpectSm2Der(g.vSign);
    EXPECT_GE(m_token.pfnCallCount(SLOT_ENTRY_GENKEYPAIR), 3u);
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_GENKEYPAIR), m_token.pfnCallCount(SLOT_ENTRY_VERIFYPIN));
    EXPECT_EQ(10u, m_token.pfnPinRetries(kSlot));
}

TEST_F(GenerateKeyPairsDll, RefusalsReturnZeroAndLeaveTheKeyAsItWas)
{
    Insert(true);
    std::array<u8, 300> au1Buf{};
    int iLen = 0;
    // Null outputs: the signature output always, the temporary one for double types.
    EXPECT_EQ(0, m_dll.pfnGenerateKeyPairs(KeyId("040").c_str(), kPort, nullptr, &iLen, 0, nullptr, nullptr));
    EXPECT_EQ(0, m_dll.pfnGenerateKeyPairs(KeyId("0E0").c_str(), kPort, au1Buf.data(), &iLen, 0, au1Buf.data(), nullptr));
    EXPECT_EQ(0, m_dll.pfnGenerateKeyPairs(nullptr, kPort, au1Buf.data(), &iLen, 0, nullptr, nullptr));
    // Short identifier on a usage device: no tail reaches the token.
    EXPECT_EQ(0, m_dll.pfnGenerateKeyPairs(KeyId("04").c_str(), kPort, au1Buf.data(), &iLen, 0, nullptr, nullptr));
    EXPECT_EQ(0, m_dll.pfnGenerateKeyPairs(kTarnId, kPort, au1Buf.data(), &iLen, 0, nullptr, nullptr));
    EXPECT_EQ(2u, m_token.pfnCallCount(SLOT_ENTRY_SETKEYOPERATION)); // the two 19-character identifiers
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_LOCK));
    EXPECT_TRUE(Containers().empty());
    // Index '/' can never be reached: refused before the lock, however often
    // it is asked, and no container is used up.
    for (int iCall = 0; iCall < 3; ++iCall) {
        EXPECT_EQ(0, m_dll.pfnGenerateKeyPairs(KeyId("/40").c_str(), kPort, au1Buf.data(), &iLen, 0, nullptr, nullptr));
    }
    EXPECT_TRUE(Containers().empty());
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_LOCK));
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_GENKEYPAIR));
    // An index that is never reached on this key still stops after eight placeholders.
    EXPECT_EQ(0, m_dll.pfnGenerateKeyPairs(KeyId("940").c_str(), kPort, au1Buf.data(), &iLen, 0, nullptr, nullptr));
    EXPECT_EQ(CREATED_CONTAINER_MAX, Containers().size());
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_GENKEYPAIR));
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_LOCK), m_token.pfnCallCount(SLOT_ENTRY_UNLOCK));
    // A single key type with null temporary outputs succeeds.
    EXPECT_EQ(1, m_dll.pfnGenerateKeyPairs(KeyId("040").c_str(), kPort, au1Buf.data(), &iLen, 0, nullptr, nullptr));
}

} // namespace
