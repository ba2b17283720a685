// The slot-call trace through the real DLL, the software token and a log
// collector: a traced enrolment of every key type (generation, both
// certificates and the key material, verification, read-back, clearing) whose
// trace agrees with what the token counted per entry, each record on the
// caller's thread inside its export; no secret of the enrolment anywhere in
// the collector's store; and nothing traced without the switch.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaseNames.h"
#include "DllFixture.h"
#include "FakeSlotTable.h"
#include "SuiteAuthorities.h"
#include "TarnBuildSettings.h"
#include "TestBounds.h"
#include "authority/TestAuthority.h"
#include "interface/KeyClearing.h"
#include "logging/ILogger.h"
#include "messaging/CollectorProcess.h"
#include "slot/SlotTrace.h"

namespace {

using authority::Bytes;
using authority::KeyClass;
using authority::Sm2Order;

constexpr char kTarnId[] = "QUILLONTRACE0001";
constexpr u32 kSlot = 9; // USB port 8
constexpr int kPort = 8;
// Characters no hexadecimal dump or identifier of the log can contain by chance.
constexpr char kTracePin[] = "Tr4ce#Pin!";
constexpr u32 kDeviceNumber = 0x2468ACE1;

// The entries the driver calls, by the names their records begin with.
const std::map<std::string, u32> &EntryByName()
{
    static const std::map<std::string, u32> s_map = {
        {"SlotInitialize", SLOT_ENTRY_INITIALIZE},
        {"SlotFinalize", SLOT_ENTRY_FINALIZE},
        {"SlotGetSlotList", SLOT_ENTRY_GETSLOTLIST},
        {"SlotLock", SLOT_ENTRY_LOCK},
        {"SlotUnlock", SLOT_ENTRY_UNLOCK},
        {"SlotInitToken", SLOT_ENTRY_INITTOKEN},
        {"SlotGetTokenInfo", SLOT_ENTRY_GETTOKENINFO},
        {"SlotSetEventCallback", SLOT_ENTRY_SETEVENTCALLBACK},
        {"SlotCreateContainer", SLOT_ENTRY_CREATECONTAINER},
        {"SlotSetContainerFlag", SLOT_ENTRY_SETCONTAINERFLAG},
        {"SlotEnumContainers", SLOT_ENTRY_ENUMCONTAINERS},
        {"SlotGenKeyPair", SLOT_ENTRY_GENKEYPAIR},
        {"SlotWriteCert", SLOT_ENTRY_WRITECERT},
        {"SlotReadCert", SLOT_ENTRY_READCERT},
        {"SlotGetContainerInfo", SLOT_ENTRY_GETCONTAINERINFO},
        {"SlotExportPublicKey", SLOT_ENTRY_EXPORTPUBLICKEY},
        {"SlotGetKeyAttribute", SLOT_ENTRY_GETKEYATTRIBUTE},
        {"SlotAsymEncrypt", SLOT_ENTRY_ASYMENCRYPT},
        {"SlotAsymDecrypt", SLOT_ENTRY_ASYMDECRYPT},
        {"SlotSignHash", SLOT_ENTRY_SIGNHASH},
        {"SlotVerifySignature", SLOT_ENTRY_VERIFYSIGNATURE},
        {"SlotVerifyPin", SLOT_ENTRY_VERIFYPIN},
        {"SlotCreateHash", SLOT_ENTRY_CREATEHASH},
        {"SlotHashData", SLOT_ENTRY_HASHDATA},
        {"SlotSetHashValue", SLOT_ENTRY_SETHASHVALUE},
        {"SlotDestroyHash", SLOT_ENTRY_DESTROYHASH},
        {"SlotGetTarnId", SLOT_ENTRY_GETTARNID},
        {"SlotGetChallenge", SLOT_ENTRY_GETCHALLENGE},
        {"SlotImportKeyPair", SLOT_ENTRY_IMPORTKEYPAIR},
        {"SlotGetDeviceInfo", SLOT_ENTRY_GETDEVICEINFO},
        {"SlotTestKeyPair", SLOT_ENTRY_TESTKEYPAIR},
        {"SlotSetKeyOperation", SLOT_ENTRY_SETKEYOPERATION},
    };
    return s_map;
}

struct StoredRecord {
    u32 u4Level;
    u32 u4ThreadId;
    std::string strSource;
    std::string strText;
};

std::string HexText(const Bytes &v, const char *pszFormat)
{
    std::string str;
    char sz[4];
    for (u8 u1 : v) {
        std::snprintf(sz, sizeof(sz), pszFormat, u1);
        str += sz;
    }
    return str;
}

// Every 8 bytes of a secret at 4-byte steps, and its last 8: a record that
// carried any part of it would hold one of them.
std::vector<Bytes> SecretParts(const Bytes &vSecret)
{
    constexpr size_t kPart = 8;
    if (vSecret.size() <= kPart) {
        return {vSecret};
    }
    std::vector<Bytes> vParts;
    for (size_t uFrom = 0; uFrom + kPart <= vSecret.size(); uFrom += 4) {
        vParts.emplace_back(vSecret.begin() + static_cast<std::ptrdiff_t>(uFrom),
                            vSecret.begin() + static_cast<std::ptrdiff_t>(uFrom + kPart));
    }
    vParts.emplace_back(vSecret.end() - kPart, vSecret.end());
    return vParts;
}

// The content octets of the DER element at *puPos, which moves past it.
bool ReadDerElement(const Bytes &v, size_t *puPos, u8 u1Tag, Bytes *pvContent)
{
    size_t uPos = *puPos;
    if (uPos + 2 > v.size() || v[uPos] != u1Tag) {
        return false;
    }
    size_t uLen = v[uPos + 1];
    uPos += 2;
    if (uLen & 0x80) {
        const size_t uBytes = uLen & 0x7F;
        if (uBytes == 0 || uBytes > 2 || uPos + uBytes > v.size()) {
            return false;
        }
        uLen = 0;
        for (size_t i = 0; i < uBytes; ++i) {
            uLen = (uLen << 8) | v[uPos++];
        }
    }
    if (uPos + uLen > v.size()) {
        return false;
    }
    pvContent->assign(v.begin() + static_cast<std::ptrdiff_t>(uPos),
                      v.begin() + static_cast<std::ptrdiff_t>(uPos + uLen));
    *puPos = uPos + uLen;
    return true;
}

// The private integers of a DER RSAPrivateKey: d, p, q, dp, dq, qinv.
std::vector<Bytes> RsaPrivateIntegers(const Bytes &vDer)
{
    std::vector<Bytes> v;
    Bytes vBody;
    size_t uPos = 0;
    if (!ReadDerElement(vDer, &uPos, 0x30, &vBody)) {
        ADD_FAILURE() << "the RSAPrivateKey does not parse";
        return v;
    }
    uPos = 0;
    for (int i = 0; i < 9; ++i) {
        Bytes vInt;
        if (!ReadDerElement(vBody, &uPos, 0x02, &vInt)) {
            ADD_FAILURE() << "integer " << i << " of the RSAPrivateKey does not parse";
            return v;
        }
        if (i >= 3) {
            v.push_back(vInt);
        }
    }
    return v;
}

// What the driver answers a key's challenge with: the core's own
// computation, over the scripted library, with the same build settings as
// the DLL.
Bytes DeviceResponse(u32 u4DeviceNumber, const Bytes &vChallenge)
{
    FakeSlotTable fake;
    fake.State().u4DeviceNumber = u4DeviceNumber;
    fake.State().vChallenge = vChallenge;
    EXPECT_EQ(0u, DeviceExternalAuth(fake.State().u4SlotId));
    return fake.State().vLastPin;
}

struct TypeCase {
    char cType;
    KeyClass keyClass;
    bool bDouble;
    bool bUsage;       // device with key-usage support
    u32 u4Capability;  // self-test, SM2 order
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(TypeCase)

class SlotTraceDll : public DllFixture {
protected:
    static void SetUpTestSuite()
    {
        s_strStore = TempFilePath("SlotTraceStore");
        s_pCollector = new CollectorProcess();
        s_bCollector = s_pCollector->Start("", s_strStore);
        s_authorities.Create();
    }
    static void TearDownTestSuite()
    {
        s_authorities.Destroy();
        s_pCollector->Stop();
        delete s_pCollector;
        s_pCollector = nullptr;
        DeleteFileA(s_strStore.c_str());
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_bCollector) << "tarncollector beside the test program";
        ASSERT_TRUE(s_authorities.Ready());
        DllFixture::SetUp();
        // The driver's logging runs from its first start on: the markers
        // below need it.
        ASSERT_EQ(1, m_dll.pfnInitialize(0));
        m_dll.pfnUninitialize();
    }

    // This process's records in the store, in the order they arrived.
    static std::vector<StoredRecord> Records()
    {
        std::vector<StoredRecord> v;
        for (const BlkLogRecord &blk : ReadStore(s_strStore)) {
            if (blk.m_u4ProcessId == GetCurrentProcessId()) {
                v.push_back({blk.m_u4Level, blk.m_u4ThreadId,
                             std::string(blk.m_szSource, strnlen(blk.m_szSource, sizeof(blk.m_szSource))),
                             std::string(blk.m_szMessage, strnlen(blk.m_szMessage, sizeof(blk.m_szMessage)))});
            }
        }
        return v;
    }

    // A marker in the driver's log (a Finish call with a text of its own),
    // and the index of the record right after the marker's leave record once
    // it has arrived.
    void Mark(const char *pszWhat, size_t *puIndex)
    {
        static std::atomic<unsigned> s_uMarks{0};
        char szMark[64];
        std::snprintf(szMark, sizeof(szMark), "TRACEMARK%s%u_%lu", pszWhat, s_uMarks++, GetTickCount());
        m_dll.pfnFinish(szMark, 0);
        const std::string strEnter = std::string("Vorel Finish enter pszKeyId = ") + szMark + " ";
        const DWORD dwStart = GetTickCount();
        for (;;) {
            const std::vector<StoredRecord> v = Records();
            for (size_t i = 0; i + 1 < v.size(); ++i) {
                if (v[i].strText.rfind(strEnter, 0) == 0 && v[i + 1].strText.rfind("Vorel Finish leave", 0) == 0) {
                    *puIndex = i + 2;
                    return;
                }
            }
            ASSERT_LT(GetTickCount() - dwStart, kEventuallyMs) << "marker " << szMark << " never arrived";
            Sleep(20);
        }
    }

    // The records between the two markers (their own records excluded).
    static std::vector<StoredRecord> Between(size_t uBegin, size_t uEnd)
    {
        std::vector<StoredRecord> v = Records();
        return std::vector<StoredRecord>(v.begin() + static_cast<std::ptrdiff_t>(uBegin),
                                         v.begin() + static_cast<std::ptrdiff_t>(uEnd - 2));
    }

    static std::vector<StoredRecord> TraceRecords(const std::vector<StoredRecord> &v)
    {
        std::vector<StoredRecord> vTrace;
        std::copy_if(v.begin(), v.end(), std::back_inserter(vTrace),
                     [](const StoredRecord &rec) { return rec.strSource == LOG_SRC_SLOTTRACE; });
        return vTrace;
    }

    static std::string StoreBytes()
    {
        std::string str;
        FILE *pFile = std::fopen(s_strStore.c_str(), "rb");
        if (pFile == nullptr) {
            ADD_FAILURE() << "the store " << s_strStore << " does not open";
            return str;
        }
        char szBuffer[65536];
        for (size_t uRead; (uRead = std::fread(szBuffer, 1, sizeof(szBuffer), pFile)) > 0;) {
            str.append(szBuffer, uRead);
        }
        std::fclose(pFile);
        return str;
    }

    static std::string s_strStore;
    static CollectorProcess *s_pCollector;
    static bool s_bCollector;
    static SuiteAuthorities s_authorities;
};
std::string SlotTraceDll::s_strStore;
CollectorProcess *SlotTraceDll::s_pCollector = nullptr;
bool SlotTraceDll::s_bCollector = false;
SuiteAuthorities SlotTraceDll::s_authorities;

class SlotTraceEnrolment : public SlotTraceDll, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(SlotTraceEnrolment, TraceAgreesWithTheTokensCountsAndTheStoreHoldsNoSecret)
{
    const TypeCase &c = GetParam();
    ASSERT_TRUE(WriteConfigFileLines(std::string("UserPin=") + kTracePin + "\r\nSlotTrace=1"));
    m_token.pfnReset(); // call counts from here on
    size_t uBegin = 0, uEnd = 0;
    Mark("Begin", &uBegin);

    ASSERT_EQ(1, m_dll.pfnInitialize(0));
    SoftKeyConfig cfg;
    m_token.pfnDefaultConfig(&cfg, kSlot, kTarnId);
    std::snprintf(cfg.szUserPin, sizeof(cfg.szUserPin), "%s", kTracePin);
    cfg.u4DeviceNumber = kDeviceNumber;
    cfg.u1KeyUsageSupport = c.bUsage ? 1 : 0;
    cfg.u4Capability = c.u4Capability;
    ASSERT_EQ(0u, m_token.pfnInsertKey(&cfg));
    const std::string strKeyId = std::string(kTarnId) + "0" + c.cType + "0";

    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strKeyId.c_str(), kPort, au1Sign.data(), &iSignLen, c.bDouble ? 1024 : 0,
                                           au1Temp.data(), &iTempLen));
    const authority::TestAuthority &authority = s_authorities.For(c.keyClass);
    Bytes vSignCert;
    ASSERT_TRUE(authority.Issue(authority::DefaultRequest(c.keyClass, Bytes(au1Sign.begin(), au1Sign.begin() + iSignLen),
                                                          kTarnId, authority::CertUsage::Signing),
                                &vSignCert));
    const std::string strSignText = authority::ToClientBase64(vSignCert);
    ASSERT_EQ(1, m_dll.pfnImportSignCert(strKeyId.c_str(), kPort, strSignText.c_str(),
                                         static_cast<int>(strSignText.size())));

    std::vector<Bytes> vSecrets = {Bytes(kTracePin, kTracePin + std::strlen(kTracePin)),
                                   Bytes(TARN_DEVAUTH_ROOT_KEY_BYTES)};
    authority::EncryptionKeyPair pair;
    if (c.bDouble) {
        ASSERT_TRUE(authority::GenerateEncryptionKeyPair(c.keyClass, &pair));
        Bytes vEncCert, vMaterial;
        ASSERT_TRUE(authority.Issue(
            authority::DefaultRequest(c.keyClass, pair.vPublicKeyDer, kTarnId, authority::CertUsage::Encryption),
            &vEncCert));
        const Sm2Order order = (c.u4Capability & TOKEN_CAP_SM2_C1C3C2) != 0 ? Sm2Order::C1C3C2 : Sm2Order::C1C2C3;
        ASSERT_TRUE(authority::BuildKeyMaterial(pair, Bytes(au1Temp.begin(), au1Temp.begin() + iTempLen), order,
                                                &vMaterial));
        const std::string strEncText = authority::ToClientBase64(vEncCert);
        ASSERT_EQ(1, m_dll.pfnImportEncryptCertAndPrivateKey(strKeyId.c_str(), kPort, strEncText.c_str(),
                                                             static_cast<int>(strEncText.size()), vMaterial.data(),
                                                             static_cast<int>(vMaterial.size())));
        if (c.keyClass == KeyClass::Sm2) {
            vSecrets.push_back(pair.vPrivateKey);
        } else {
            for (const Bytes &vInt : RsaPrivateIntegers(pair.vPrivateKey)) {
                vSecrets.push_back(vInt);
            }
        }
    }
    EXPECT_EQ(0u, m_dll.pfnVerifyKey(strKeyId.c_str(), kPort));
    std::vector<u8> vSignBack(CERT_CAPACITY), vEncBack(CERT_CAPACITY);
    int iSignBack = 0, iEncBack = 0;
    EXPECT_EQ(1, m_dll.pfnGetCert(strKeyId.c_str(), kPort, vSignBack.data(), &iSignBack, vEncBack.data(), &iEncBack));
    std::array<u8, 21> au1Serial{};
    int iSerialLen = 0;
    EXPECT_EQ(1, m_dll.pfnGetSignCertSerialNumber(strKeyId.c_str(), kPort, au1Serial.data(), &iSerialLen));

    const Bytes vChallenge = {0x3C, 0xA5, 0x96, 0x0F, 0xE1, 0x7B, 0x42, 0xD8};
    ASSERT_EQ(0u, m_token.pfnSetNextChallenge(kSlot, vChallenge.data()));
    const Bytes vResponse = DeviceResponse(kDeviceNumber, vChallenge);
    ASSERT_EQ(16u, vResponse.size());
    vSecrets.push_back(vResponse);
    EXPECT_EQ(1, m_dll.pfnClearKey(strKeyId.c_str(), kPort)) << "the token took the driver's response";

    ASSERT_EQ(0u, m_token.pfnRemoveKey(kSlot));
    m_dll.pfnUninitialize();
    Mark("End", &uEnd);

    // Per entry, the trace's calls are the token's.
    const std::vector<StoredRecord> vSession = Between(uBegin, uEnd);
    const std::vector<StoredRecord> vTrace = TraceRecords(vSession);
    ASSERT_FALSE(vTrace.empty());
    EXPECT_EQ(0u, vTrace[0].strText.rfind(SLOT_TRACE_ON_TEXT ", performance counter frequency = ", 0))
        << vTrace[0].strText;
    std::array<u32, SLOT_FUNCTION_COUNT> au4Traced{};
    for (size_t i = 1; i < vTrace.size(); ++i) {
        const std::string strName = vTrace[i].strText.substr(0, vTrace[i].strText.find('('));
        auto it = EntryByName().find(strName);
        ASSERT_NE(EntryByName().end(), it) << vTrace[i].strText;
        ++au4Traced[it->second];
        EXPECT_EQ(LOG_TRACE, vTrace[i].u4Level);
    }
    u32 u4Calls = 0;
    for (u32 u4Entry = 0; u4Entry < SLOT_FUNCTION_COUNT; ++u4Entry) {
        EXPECT_EQ(m_token.pfnCallCount(u4Entry), au4Traced[u4Entry]) << "entry " << u4Entry;
        u4Calls += au4Traced[u4Entry];
    }
    EXPECT_EQ(c.bDouble, au4Traced[SLOT_ENTRY_IMPORTKEYPAIR] > 0);
    EXPECT_EQ(c.bUsage, au4Traced[SLOT_ENTRY_SETKEYOPERATION] > 0);
    std::printf("[ key type %c ] %u slot calls traced\n", c.cType, u4Calls);

    // Each call's record is on the calling thread, inside the export that
    // made it (the driver's inner routines log their own enter and leave).
    std::vector<std::string> vOpen;
    for (const StoredRecord &rec : vSession) {
        if (rec.strSource == LOG_SRC_SLOTTRACE) {
            EXPECT_EQ(GetCurrentThreadId(), rec.u4ThreadId) << rec.strText;
            EXPECT_FALSE(vOpen.empty()) << "outside every export: " << rec.strText;
        } else if (rec.u4ThreadId == GetCurrentThreadId() && rec.strText.rfind("Vorel ", 0) == 0) {
            const size_t uWordEnd = rec.strText.find(' ', 6);
            const std::string strName = rec.strText.substr(6, uWordEnd - 6);
            if (rec.strText.compare(uWordEnd, 6, " enter") == 0) {
                vOpen.push_back(strName);
            } else if (rec.strText.compare(uWordEnd, 6, " leave") == 0) {
                auto it = std::find(vOpen.rbegin(), vOpen.rend(), strName);
                ASSERT_NE(vOpen.rend(), it) << rec.strText << " without its enter";
                vOpen.erase(std::prev(it.base()), vOpen.end());
            }
        }
    }
    EXPECT_TRUE(vOpen.empty()) << "an export without its leave: " << vOpen.front();

    // No secret of the enrolment anywhere in the store, in any form a record
    // could carry it: the bytes, or their hexadecimal text in either case,
    // whole or in part.
    const std::string strStore = StoreBytes();
    ASSERT_FALSE(strStore.empty());
    for (const Bytes &vSecret : vSecrets) {
        for (const Bytes &vPart : SecretParts(vSecret)) {
            for (const std::string &strForm :
                 {std::string(vPart.begin(), vPart.end()), HexText(vPart, "%02X"), HexText(vPart, "%02x")}) {
                EXPECT_EQ(std::string::npos, strStore.find(strForm))
                    << "part of a secret of " << vSecret.size() << " bytes found as \"" << strForm << "\"";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    KeyTypes, SlotTraceEnrolment,
    ::testing::Values(
        TypeCase{'0', KeyClass::Rsa1024, false, false, 0, "type 0 RSA-1024 single"},
        TypeCase{'1', KeyClass::Rsa1024, false, true, TOKEN_CAP_TEST_KEYPAIR, "type 1 RSA-1024 single usage self-test"},
        TypeCase{'9', KeyClass::Rsa1024, false, false, 0, "type 9 RSA-1024 single"},
        TypeCase{'2', KeyClass::Rsa2048, false, true, 0, "type 2 RSA-2048 single usage"},
        TypeCase{'3', KeyClass::Rsa2048, false, false, TOKEN_CAP_TEST_KEYPAIR, "type 3 RSA-2048 single self-test"},
        TypeCase{'A', KeyClass::Rsa2048, false, false, 0, "type A RSA-2048 single"},
        TypeCase{'4', KeyClass::Sm2, false, false, 0, "type 4 SM2 single"},
        TypeCase{'5', KeyClass::Sm2, false, true, TOKEN_CAP_TEST_KEYPAIR, "type 5 SM2 single usage self-test"},
        TypeCase{'B', KeyClass::Sm2, false, false, 0, "type B SM2 single"},
        TypeCase{'C', KeyClass::Rsa1024, true, false, 0, "type C RSA-1024 double"},
        TypeCase{'F', KeyClass::Rsa1024, true, true, 0, "type F RSA-1024 double usage"},
        TypeCase{'D', KeyClass::Rsa2048, true, false, TOKEN_CAP_TEST_KEYPAIR, "type D RSA-2048 double self-test"},
        TypeCase{'G', KeyClass::Rsa2048, true, true, 0, "type G RSA-2048 double usage"},
        TypeCase{'E', KeyClass::Sm2, true, false, 0, "type E SM2 double"},
        TypeCase{'H', KeyClass::Sm2, true, true, TOKEN_CAP_SM2_C1C3C2, "type H SM2 double usage C1C3C2"}),
    CaseNameFromWhy());

struct OffCase {
    const char *pszWhy;
    const char *pszSwitch; // the configuration's SlotTrace line, or empty for none
};
TARN_PRINT_CASE_AS_WHY(OffCase)

class SlotTraceOffDll : public SlotTraceDll, public ::testing::WithParamInterface<OffCase> {};

TEST_P(SlotTraceOffDll, NoTraceRecordAmongTheExportsRecords)
{
    const OffCase &c = GetParam();
    ASSERT_TRUE(WriteConfigFileLines(std::string("UserPin=") + kPin + "\r\n" + c.pszSwitch));
    m_token.pfnReset();
    size_t uBegin = 0, uEnd = 0;
    Mark("OffBegin", &uBegin);
    ASSERT_EQ(1, m_dll.pfnInitialize(0));
    ASSERT_EQ(0u, m_token.InsertDefaultKey(kSlot, kTarnId));
    const std::string strKeyId = std::string(kTarnId) + "04";
    std::array<u8, 300> au1Sign{};
    int iSignLen = 0;
    ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strKeyId.c_str(), kPort, au1Sign.data(), &iSignLen, 0, nullptr, nullptr));
    std::vector<u8> vCert(CERT_CAPACITY);
    int iCertLen = 0;
    EXPECT_EQ(0, m_dll.pfnGetCert(strKeyId.c_str(), kPort, vCert.data(), &iCertLen, nullptr, nullptr))
        << "no certificate yet";
    ASSERT_EQ(0u, m_token.pfnRemoveKey(kSlot));
    m_dll.pfnUninitialize();
    Mark("OffEnd", &uEnd);

    const std::vector<StoredRecord> vSession = Between(uBegin, uEnd);
    EXPECT_EQ(0u, TraceRecords(vSession).size()) << c.pszWhy;
    EXPECT_GT(m_token.pfnCallCount(SLOT_ENTRY_GENKEYPAIR), 0u);
    size_t uExportRecords = 0;
    for (const StoredRecord &rec : vSession) {
        uExportRecords += rec.strText.rfind("Vorel GenerateKeyPairs leave u4Result = 00000000", 0) == 0 ? 1 : 0;
        uExportRecords += rec.strText.rfind("Vorel GetCert leave", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(2u, uExportRecords) << "the exports' own records are there";
}

INSTANTIATE_TEST_SUITE_P(Switches, SlotTraceOffDll,
                         ::testing::Values(OffCase{"no SlotTrace key", ""}, OffCase{"SlotTrace 0", "SlotTrace=0"},
                                           OffCase{"SlotTrace not understood", "SlotTrace=on"}),
                         CaseNameFromWhy());

} // namespace
