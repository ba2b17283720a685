// The real TarnVorel.dll over the software token, set up the way a client
// uses it (configuration file, Initialize, a key inserted, its insertion
// taken with WaitKeyEvent), with the driver's log read back from a collector
// and the key's whole content read through the token, so that a test can
// show that a call left the key, its lock and its hash objects as they were.
#pragma once

#include <windows.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DriverDll.h"
#include "DriverLogCollector.h"
#include "SoftTokenApi.h"
#include "TestCertificate.h"
#include "TestConfig.h"

namespace robustness {

constexpr char kTarnId[] = "QUILLONKEY0000B7";
constexpr char kOtherTarnId[] = "QUILLONKEY0000B8";
constexpr u32 kSlot = 8; // USB port 7
constexpr int kPort = 7;
constexpr char kPin[] = "12345678";

inline std::string KeyId(const char *pszTail) { return std::string(kTarnId) + pszTail; }

// One key pair of a container as the token reports it.
struct PairContent {
    u32 u4Flag = 0;
    u32 u4Type = 0;
    u32 u4Bits = 0;
    std::vector<u8> vPublicKey; // the BlkPubKey, empty when there is none
    std::vector<u8> vCert;      // empty when there is none
    bool operator==(const PairContent &o) const
    {
        return u4Flag == o.u4Flag && u4Type == o.u4Type && u4Bits == o.u4Bits && vPublicKey == o.vPublicKey &&
               vCert == o.vCert;
    }
};

struct ContainerContent {
    u32 u4Number = 0;
    PairContent sign;
    PairContent exch;
    bool operator==(const ContainerContent &o) const
    {
        return u4Number == o.u4Number && sign == o.sign && exch == o.exch;
    }
};

// Everything a call could change on the key: containers with their key pairs,
// presence flags, public keys and certificates, and the PIN retry counter.
struct KeyContent {
    bool bPresent = false;
    std::vector<ContainerContent> vContainers;
    u32 u4PinRetries = 0;
    bool operator==(const KeyContent &o) const
    {
        return bPresent == o.bPresent && vContainers == o.vContainers && u4PinRetries == o.u4PinRetries;
    }
    bool operator!=(const KeyContent &o) const { return !(*this == o); }
    // The same content with each public key and certificate reduced to
    // whether it is there: for comparing keys generated anew.
    KeyContent Shape() const
    {
        KeyContent k = *this;
        for (ContainerContent &c : k.vContainers) {
            for (PairContent *p : {&c.sign, &c.exch}) {
                p->vPublicKey.assign(p->vPublicKey.empty() ? 0 : 1, 1);
                p->vCert.assign(p->vCert.empty() ? 0 : 1, 1);
            }
        }
        return k;
    }
};

inline std::ostream &operator<<(std::ostream &out, const KeyContent &k)
{
    out << (k.bPresent ? "key" : "no key") << ", PIN tries " << k.u4PinRetries << ", containers:";
    for (const ContainerContent &c : k.vContainers) {
        out << " #" << c.u4Number << " sign " << c.sign.u4Flag << "/" << c.sign.u4Type << "/" << c.sign.u4Bits
            << " (" << c.sign.vCert.size() << "-byte cert) exch " << c.exch.u4Flag << "/" << c.exch.u4Type << "/"
            << c.exch.u4Bits << " (" << c.exch.vCert.size() << "-byte cert)";
    }
    return out;
}

class RobustnessDll : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        s_pLog = new DriverLogCollector();
        s_bLog = s_pLog->Start("RobustnessStore");
    }
    static void TearDownTestSuite()
    {
        s_pLog->Stop();
        delete s_pLog;
        s_pLog = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_bLog) << "tarncollector beside the test program";
        ASSERT_TRUE(m_dll.Load()) << "TarnVorel.dll beside the test program";
        ASSERT_TRUE(m_token.Load()) << "software token beside the test program";
        ASSERT_TRUE(WriteConfigPin(kPin));
        m_slot.u4Size = SLOT_FUNCTION_LIST_SIZE;
        m_slot.u4Version = SLOT_FUNCTION_LIST_VERSION;
        ASSERT_EQ(0u, m_token.pfnGetFunctionList(&m_slot));
    }
    void TearDown() override
    {
        m_dll.pfnUninitialize();
        m_token.pfnReset();
        RemoveConfigFile();
    }

    // A blank token, the driver started on it and a key inserted, its
    // insertion handed out by WaitKeyEvent.
    void StartWithKey(bool bUsage = false, u32 u4Capability = 0)
    {
        m_dll.pfnUninitialize();
        m_token.pfnReset();
        ASSERT_EQ(1, m_dll.pfnInitialize(0));
        SoftKeyConfig cfg;
        m_token.pfnDefaultConfig(&cfg, kSlot, kTarnId);
        cfg.u1KeyUsageSupport = bUsage ? 1 : 0;
        cfg.u4Capability = u4Capability;
        ASSERT_EQ(0u, m_token.pfnInsertKey(&cfg));
        char szKeyId[64] = {};
        long lPort = -1;
        char szManufacturer[64] = {};
        char szProduct[32] = {};
        ASSERT_EQ(1, m_dll.pfnWaitKeyEvent(szKeyId, &lPort, szManufacturer, szProduct));
        ASSERT_EQ(kPort, lPort);
        ASSERT_STREQ(kTarnId, szKeyId);
    }

    // GenerateKeyPairs through the DLL; the signature and temporary DER public keys.
    void Generate(const std::string &strKeyId, int iTempBits, std::vector<u8> *pvSign,
                  std::vector<u8> *pvTemp = nullptr)
    {
        std::array<u8, 300> au1Sign{}, au1Temp{};
        int iSignLen = 0, iTempLen = 0;
        ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strKeyId.c_str(), kPort, au1Sign.data(), &iSignLen, iTempBits,
                                               au1Temp.data(), &iTempLen))
            << strKeyId;
        pvSign->assign(au1Sign.begin(), au1Sign.begin() + iSignLen);
        if (pvTemp != nullptr) {
            pvTemp->assign(au1Temp.begin(), au1Temp.begin() + iTempLen);
        }
    }
    // A certificate naming the key for a DER public key that GenerateKeyPairs gave.
    static std::vector<u8> CertFor(bool bSm2, const std::vector<u8> &vPublicKeyDer, u32 u4Serial = 0x1234)
    {
        return bSm2 ? BuildTestCertificate(TestKeyAlg::Sm2,
                                           Sm2PointFromDer(vPublicKeyDer.data(), static_cast<u32>(vPublicKeyDer.size())),
                                           kTarnId, u4Serial)
                    : BuildTestCertificate(TestKeyAlg::Rsa, vPublicKeyDer, kTarnId, u4Serial);
    }
    static std::string TextOf(const std::vector<u8> &vCert) { return Base64Text(vCert, 64, "\r\n"); }
    int ImportSign(const std::string &strKeyId, const std::string &strText)
    {
        return m_dll.pfnImportSignCert(strKeyId.c_str(), kPort, strText.data(), static_cast<int>(strText.size()));
    }

    KeyContent Content()
    {
        KeyContent k;
        k.u4PinRetries = m_token.pfnPinRetries(kSlot);
        std::array<u32, CONTAINER_LIST_CAPACITY> au4Ids{};
        u32 u4Count = CONTAINER_LIST_CAPACITY;
        if (m_slot.SlotEnumContainers(kSlot, au4Ids.data(), &u4Count) != 0) {
            return k;
        }
        k.bPresent = true;
        for (u32 i = 0; i < u4Count && i < au4Ids.size(); ++i) {
            BlkCntInfo info{};
            EXPECT_EQ(0u, m_slot.SlotGetContainerInfo(au4Ids[i], &info));
            ContainerContent c;
            c.u4Number = info.m_u1CntNumber;
            ReadPair(au4Ids[i], KEYSPEC_SIGNATURE, info.m_blkAttrSign, &c.sign);
            ReadPair(au4Ids[i], KEYSPEC_EXCHANGE, info.m_blkAttrExch, &c.exch);
            k.vContainers.push_back(c);
        }
        return k;
    }
    u32 LockDepth() const { return m_token.pfnLockDepth(kSlot); }
    u32 LiveHashes() const { return m_token.pfnLiveHashCount(); }

    static DriverLogCollector &Log() { return *s_pLog; }
    // A mark in the driver's log before a call: a Finish with a marker text,
    // waited for until its leave message has arrived.
    size_t LogMark()
    {
        const std::string strMarker = "log mark " + std::to_string(++m_u4Marks);
        m_dll.pfnFinish(strMarker.c_str(), 0);
        return Log().MarkAfter("Vorel Finish enter pszKeyId = " + strMarker + " ", "Vorel Finish leave");
    }

    DriverDll m_dll;
    SoftTokenApi m_token;
    SlotFunctionList m_slot{};
    static DriverLogCollector *s_pLog;
    static bool s_bLog;

private:
    u32 m_u4Marks = 0;
    void ReadPair(u32 u4CntId, u32 u4KeySpec, const BlkKeyAttr &attr, PairContent *pPair)
    {
        pPair->u4Flag = attr.m_u4ExistFlag;
        pPair->u4Type = attr.m_u4KeyType;
        pPair->u4Bits = attr.m_u4ModBits;
        BlkPubKey blk;
        std::memset(&blk, 0, sizeof(blk));
        if (m_slot.SlotExportPublicKey(u4CntId, u4KeySpec, &blk) == 0) {
            const u8 *pu1 = reinterpret_cast<const u8 *>(&blk);
            pPair->vPublicKey.assign(pu1, pu1 + sizeof(blk));
        }
        std::vector<u8> vCert(CERT_CAPACITY);
        u32 u4Len = CERT_CAPACITY;
        if (m_slot.SlotReadCert(u4CntId, u4KeySpec, vCert.data(), &u4Len) == 0 && u4Len <= vCert.size()) {
            vCert.resize(u4Len);
            pPair->vCert = vCert;
        }
    }
};

inline DriverLogCollector *RobustnessDll::s_pLog = nullptr;
inline bool RobustnessDll::s_bLog = false;

} // namespace robustness
