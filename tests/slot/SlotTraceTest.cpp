// The slot-call trace over the scripted slot library: each entry's record
// (arguments as passed, result, summary of what it filled), the arguments and
// results passed through unchanged, and the table the trace builds.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "CaptureLogger.h"
#include "CaseNames.h"
#include "FakeSlotTable.h"
#include "slot/SlotLibrary.h"
#include "slot/SlotTrace.h"

namespace {

constexpr u32 kInjected = 0x5A00ABCD;
constexpr u32 kLastError = 0x00004D2;

// Entries the scripted library does not script: recorded here.
FakeSlotState *g_pFake = nullptr;
u32 g_u4InitializeResult = 0;
PFN_SlotEventCallback g_pfnRegistered = nullptr;

u32 SLOTAPI LocalInitialize()
{
    g_pFake->vCalls.push_back("SlotInitialize");
    SetLastError(kLastError);
    return g_u4InitializeResult;
}
u32 SLOTAPI LocalFinalize()
{
    g_pFake->vCalls.push_back("SlotFinalize");
    return 0;
}
u32 SLOTAPI LocalGetSlotList(u32 u4Flag, u32 *pu4Ids, u32 *pu4Count)
{
    g_pFake->vCalls.push_back("SlotGetSlotList " + std::to_string(u4Flag) + " " + std::to_string(*pu4Count));
    pu4Ids[0] = 1;
    pu4Ids[1] = 3;
    *pu4Count = 2;
    return 0;
}
u32 SLOTAPI LocalSetEventCallback(u32 u4Arg0, u32 u4Arg1, PFN_SlotEventCallback pfnCallback)
{
    g_pFake->vCalls.push_back("SlotSetEventCallback " + std::to_string(u4Arg0) + " " + std::to_string(u4Arg1));
    g_pfnRegistered = pfnCallback;
    return 0;
}
u32 SLOTAPI LocalImportKeyPair(u32 u4CntId, u32 u4KeySpec, const BlkKeyPairEnvelope *pEnv, u32 u4Reserved)
{
    g_pFake->vCalls.push_back("SlotImportKeyPair " + std::to_string(u4CntId) + " " + std::to_string(u4KeySpec) + " " +
                              std::to_string(pEnv->m_u4SecondLen) + " " + std::to_string(u4Reserved));
    return 0;
}
u32 SLOTAPI DriverCallback(u32, u32)
{
    return 0;
}

std::string Hex8(u32 u4Value)
{
    char sz[16];
    std::snprintf(sz, sizeof(sz), "%08X", u4Value);
    return sz;
}

std::string HexText(const std::vector<u8> &v, const char *pszFormat)
{
    std::string str;
    char sz[4];
    for (u8 u1 : v) {
        std::snprintf(sz, sizeof(sz), pszFormat, u1);
        str += sz;
    }
    return str;
}

// The record with its duration as "N": the only part that varies.
std::string WithoutDuration(const std::string &strText)
{
    return std::regex_replace(strText, std::regex(" in [0-9]+ us"), " in N us");
}

// The scripted library with one RSA-1024 container (its id kCnt) and one SM2
// container, behind the trace.
class SlotTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_pFake = &m_fake.State();
        g_u4InitializeResult = 0;
        m_u4Cnt = m_fake.AddContainer(1, ALG_RSA, 1024);
        m_u4Sm2Cnt = m_fake.AddContainer(2, ALG_SM2, 256, ALG_SM2, 256);
        g_SlotFunctionList.SlotInitialize = LocalInitialize;
        g_SlotFunctionList.SlotFinalize = LocalFinalize;
        g_SlotFunctionList.SlotGetSlotList = LocalGetSlotList;
        g_SlotFunctionList.SlotSetEventCallback = LocalSetEventCallback;
        g_SlotFunctionList.SlotImportKeyPair = LocalImportKeyPair;
        m_library = g_SlotFunctionList;
        SlotFunctionList traced = m_library;
        SlotTraceWrap(&traced);
        g_SlotFunctionList = traced;
        m_log->Clear();
    }
    void TearDown() override { g_pFake = nullptr; }

    // The trace's records since SetUp.
    std::vector<CapturedRecord> TraceRecords()
    {
        std::vector<CapturedRecord> v;
        for (const CapturedRecord &rec : m_log->Records()) {
            if (rec.strSource == LOG_SRC_SLOTTRACE) {
                v.push_back(rec);
            }
        }
        return v;
    }

    ScopedCaptureLogger m_log;
    FakeSlotTable m_fake;
    SlotFunctionList m_library;
    u32 m_u4Cnt = 0;
    u32 m_u4Sm2Cnt = 0;
};

struct EntryCase {
    const char *pszWhy;
    // Prepares the scripted library and makes the call through the module's table.
    std::function<u32(SlotTraceTest &)> call;
    u32 u4Result;
    // The record, "in N us" for the duration; "{cnt}" / "{sm2}" stand for the containers' ids.
    std::string strRecord;
    // What the scripted library was given, as it records it (empty: not checked).
    std::string strLibraryCall;
};
TARN_PRINT_CASE_AS_WHY(EntryCase)

class SlotTraceEntryTest : public SlotTraceTest, public ::testing::WithParamInterface<EntryCase> {
public:
    u32 Cnt() const { return m_u4Cnt; }
    u32 Sm2Cnt() const { return m_u4Sm2Cnt; }
    FakeSlotTable &Fake() { return m_fake; }
    // "{cnt}" and "{sm2}" replaced by the containers' ids, in hexadecimal as the
    // trace shows them or in decimal as the scripted library records them.
    std::string Expand(std::string str, bool bHex) const
    {
        for (const auto &sub : {std::make_pair("{cnt}", m_u4Cnt), std::make_pair("{sm2}", m_u4Sm2Cnt)}) {
            const std::string strId = bHex ? Hex8(sub.second) : std::to_string(sub.second);
            for (size_t uPos; (uPos = str.find(sub.first)) != std::string::npos;) {
                str.replace(uPos, std::strlen(sub.first), strId);
            }
        }
        return str;
    }
};

TEST_P(SlotTraceEntryTest, LogsOneRecordWithTheDecodedCallAndPassesItThrough)
{
    const EntryCase &c = GetParam();
    const u32 u4Result = c.call(*this);
    EXPECT_EQ(c.u4Result, u4Result) << "the library's result comes back unchanged";

    const std::vector<CapturedRecord> vRecords = TraceRecords();
    ASSERT_EQ(1u, vRecords.size()) << "one record per call";
    EXPECT_EQ(LOG_TRACE, vRecords[0].u4Level);
    EXPECT_EQ(Expand(c.strRecord, true), WithoutDuration(vRecords[0].strText));
    EXPECT_TRUE(std::regex_search(vRecords[0].strText, std::regex("\\) = [0-9A-F]{8} in [0-9]+ us")))
        << vRecords[0].strText;
    if (!c.strLibraryCall.empty()) {
        ASSERT_FALSE(m_fake.State().vCalls.empty());
        EXPECT_EQ(Expand(c.strLibraryCall, false), m_fake.State().vCalls.back()) << "the arguments reach the library";
    }
}

// Arguments shared by the rows.
std::array<u32, 32> g_au4Ids;
BlkCntInfo g_blkCntInfo;
BlkPubKey g_blkPubKey;
BlkTokenInfo g_blkTokenInfo;
BlkDevInfo g_blkDevInfo;
std::array<u8, 4096> g_au1Buffer;

INSTANTIATE_TEST_SUITE_P(
    Entries, SlotTraceEntryTest,
    ::testing::Values(
        EntryCase{"SlotInitialize", [](SlotTraceTest &) { return g_SlotFunctionList.SlotInitialize(); }, 0,
                  "SlotInitialize() = 00000000 in N us", "SlotInitialize"},
        EntryCase{"SlotInitialize failing",
                  [](SlotTraceTest &) {
                      g_u4InitializeResult = kInjected;
                      return g_SlotFunctionList.SlotInitialize();
                  },
                  kInjected, "SlotInitialize() = 5A00ABCD in N us", "SlotInitialize"},
        EntryCase{"SlotFinalize", [](SlotTraceTest &) { return g_SlotFunctionList.SlotFinalize(); }, 0,
                  "SlotFinalize() = 00000000 in N us", "SlotFinalize"},
        EntryCase{"SlotGetSlotList",
                  [](SlotTraceTest &) {
                      u32 u4Count = 32;
                      return g_SlotFunctionList.SlotGetSlotList(1, g_au4Ids.data(), &u4Count);
                  },
                  0,
                  "SlotGetSlotList(u4Flag = 1, u4Count = 32) = 00000000 in N us; filled: u4Count = 2, "
                  "au4SlotIds = 00000001/00000003",
                  "SlotGetSlotList 1 32"},
        EntryCase{"SlotLock", [](SlotTraceTest &) { return g_SlotFunctionList.SlotLock(1); }, 0,
                  "SlotLock(u4SlotId = 00000001) = 00000000 in N us", "SlotLock 1"},
        EntryCase{"SlotUnlock failing",
                  [](SlotTraceTest &t) {
                      static_cast<SlotTraceEntryTest &>(t).Fake().Fail(SLOT_ENTRY_UNLOCK, kInjected);
                      return g_SlotFunctionList.SlotUnlock(1);
                  },
                  kInjected, "SlotUnlock(u4SlotId = 00000001) = 5A00ABCD in N us", "SlotUnlock 1"},
        EntryCase{"SlotInitToken with a zero record",
                  [](SlotTraceTest &) {
                      std::memset(&g_blkTokenInfo, 0, sizeof(g_blkTokenInfo));
                      return g_SlotFunctionList.SlotInitToken(1, &g_blkTokenInfo);
                  },
                  0, "SlotInitToken(u4SlotId = 00000001, m_u4Capability = 00000000) = 00000000 in N us",
                  "SlotInitToken 1 zero"},
        EntryCase{"SlotGetTokenInfo",
                  [](SlotTraceTest &t) {
                      static_cast<SlotTraceEntryTest &>(t).Fake().State().u4Capability = 0x03000000;
                      return g_SlotFunctionList.SlotGetTokenInfo(1, &g_blkTokenInfo);
                  },
                  0, "SlotGetTokenInfo(u4SlotId = 00000001) = 00000000 in N us; filled: m_u4Capability = 03000000",
                  "SlotGetTokenInfo 1"},
        EntryCase{"SlotCreateContainer",
                  [](SlotTraceTest &) {
                      u32 u4Id = 0;
                      return g_SlotFunctionList.SlotCreateContainer(1, "{0F2E4C6A-1B3D-5F70-8192-A3B4C5D6E7F8}",
                                                                    &u4Id);
                  },
                  0, "SlotCreateContainer(u4SlotId = 00000001, u4NameLen = 38) = 00000000 in N us; filled: u4CntId = 00000102",
                  "SlotCreateContainer 1 {0F2E4C6A-1B3D-5F70-8192-A3B4C5D6E7F8}"},
        EntryCase{"SlotSetContainerFlag",
                  [](SlotTraceTest &t) {
                      return g_SlotFunctionList.SlotSetContainerFlag(static_cast<SlotTraceEntryTest &>(t).Cnt(),
                                                                     CONTAINER_FLAG_PLACEHOLDER);
                  },
                  0, "SlotSetContainerFlag(u4CntId = {cnt}, u4Flag = 00000033) = 00000000 in N us",
                  "SlotSetContainerFlag {cnt} 33"},
        EntryCase{"SlotEnumContainers",
                  [](SlotTraceTest &) {
                      u32 u4Count = 32;
                      return g_SlotFunctionList.SlotEnumContainers(1, g_au4Ids.data(), &u4Count);
                  },
                  0,
                  "SlotEnumContainers(u4SlotId = 00000001, u4Count = 32) = 00000000 in N us; filled: u4Count = 2, "
                  "au4CntIds = {cnt}/{sm2}",
                  "SlotEnumContainers 1 32"},
        EntryCase{"SlotEnumContainers none",
                  [](SlotTraceTest &t) {
                      static_cast<SlotTraceEntryTest &>(t).Fake().State().vContainers.clear();
                      u32 u4Count = 32;
                      return g_SlotFunctionList.SlotEnumContainers(1, g_au4Ids.data(), &u4Count);
                  },
                  0,
                  "SlotEnumContainers(u4SlotId = 00000001, u4Count = 32) = 00000000 in N us; filled: u4Count = 0, "
                  "au4CntIds = -",
                  "SlotEnumContainers 1 32"},
        EntryCase{"SlotEnumContainers count beyond the room shows the ids of the room only",
                  [](SlotTraceTest &t) {
                      static_cast<SlotTraceEntryTest &>(t).Fake().State().u4EnumCountOverride = 40;
                      g_au4Ids.fill(0xEEEEEEEE);
                      u32 u4Count = 3;
                      return g_SlotFunctionList.SlotEnumContainers(1, g_au4Ids.data(), &u4Count);
                  },
                  0,
                  "SlotEnumContainers(u4SlotId = 00000001, u4Count = 3) = 00000000 in N us; filled: u4Count = 40, "
                  "au4CntIds = {cnt}/{sm2}/EEEEEEEE",
                  "SlotEnumContainers 1 3"},
        EntryCase{"SlotGenKeyPair",
                  [](SlotTraceTest &t) {
                      return g_SlotFunctionList.SlotGenKeyPair(static_cast<SlotTraceEntryTest &>(t).Cnt(), 2, 1, 2048,
                                                               5);
                  },
                  0,
                  "SlotGenKeyPair(u4CntId = {cnt}, u4KeySpec = 2, u4AlgId = 1, u4Bits = 2048, u4Usage = 5) = 00000000 "
                  "in N us",
                  "SlotGenKeyPair {cnt} 2 1 2048 5"},
        EntryCase{"SlotWriteCert",
                  [](SlotTraceTest &t) {
                      const u8 au1Cert[] = {0x30, 0x03, 0x02, 0x01, 0x01};
                      return g_SlotFunctionList.SlotWriteCert(static_cast<SlotTraceEntryTest &>(t).Cnt(), 2, au1Cert,
                                                              sizeof(au1Cert));
                  },
                  0, "SlotWriteCert(u4CntId = {cnt}, u4KeySpec = 2, u4CertLen = 5) = 00000000 in N us",
                  "SlotWriteCert {cnt} 2 5"},
        EntryCase{"SlotReadCert",
                  [](SlotTraceTest &t) {
                      SlotTraceEntryTest &e = static_cast<SlotTraceEntryTest &>(t);
                      e.Fake().SetCert(e.Cnt(), 2, std::vector<u8>(812, 0x30));
                      u32 u4Len = CERT_CAPACITY;
                      return g_SlotFunctionList.SlotReadCert(e.Cnt(), 2, g_au1Buffer.data(), &u4Len);
                  },
                  0,
                  "SlotReadCert(u4CntId = {cnt}, u4KeySpec = 2, u4CertLen = 4096) = 00000000 in N us; filled: "
                  "u4CertLen = 812",
                  "SlotReadCert {cnt} 2 4096"},
        EntryCase{"SlotReadCert failing summarises nothing",
                  [](SlotTraceTest &t) {
                      u32 u4Len = CERT_CAPACITY;
                      return g_SlotFunctionList.SlotReadCert(static_cast<SlotTraceEntryTest &>(t).Cnt(), 1,
                                                             g_au1Buffer.data(), &u4Len);
                  },
                  0x5A00F00C, "SlotReadCert(u4CntId = {cnt}, u4KeySpec = 1, u4CertLen = 4096) = 5A00F00C in N us",
                  "SlotReadCert {cnt} 1 4096"},
        EntryCase{"SlotGetContainerInfo",
                  [](SlotTraceTest &t) {
                      return g_SlotFunctionList.SlotGetContainerInfo(static_cast<SlotTraceEntryTest &>(t).Cnt(),
                                                                     &g_blkCntInfo);
                  },
                  0,
                  "SlotGetContainerInfo(u4CntId = {cnt}) = 00000000 in N us; filled: m_u1CntNumber = 1, "
                  "m_blkAttrSign = 00000003/0/1024, m_blkAttrExch = 00000000/255/0",
                  "SlotGetContainerInfo {cnt}"},
        EntryCase{"SlotExportPublicKey RSA",
                  [](SlotTraceTest &t) {
                      return g_SlotFunctionList.SlotExportPublicKey(static_cast<SlotTraceEntryTest &>(t).Cnt(), 2,
                                                                    &g_blkPubKey);
                  },
                  0,
                  "SlotExportPublicKey(u4CntId = {cnt}, u4KeySpec = 2) = 00000000 in N us; filled: m_u4AlgId = 1, "
                  "m_u4ModLen = 128",
                  "SlotExportPublicKey {cnt} 2"},
        EntryCase{"SlotExportPublicKey SM2 exchange key",
                  [](SlotTraceTest &t) {
                      return g_SlotFunctionList.SlotExportPublicKey(static_cast<SlotTraceEntryTest &>(t).Sm2Cnt(), 1,
                                                                    &g_blkPubKey);
                  },
                  0,
                  "SlotExportPublicKey(u4CntId = {sm2}, u4KeySpec = 1) = 00000000 in N us; filled: m_u4AlgId = 2, "
                  "m_u4ModLen = 32",
                  "SlotExportPublicKey {sm2} 1"},
        EntryCase{"SlotGetKeyAttribute",
                  [](SlotTraceTest &t) {
                      static_cast<SlotTraceEntryTest &>(t).Fake().State().au1Usage[2] = 5;
                      const u32 au4Select[3] = {1, 1, 2};
                      const u32 au4Select2[2] = {1, 0};
                      std::array<u8, 4> au1Out{};
                      u32 u4Len = 4;
                      return g_SlotFunctionList.SlotGetKeyAttribute(1, au4Select, au4Select2, au1Out.data(), &u4Len);
                  },
                  0,
                  "SlotGetKeyAttribute(u4SlotId = 00000001, au4Select = 1/1/2, au4Select2 = 1/0, u4OutLen = 4) = "
                  "00000000 in N us; filled: u4OutLen = 4, u1Usage = 5",
                  "SlotGetKeyAttribute 1 1 1 2 1 0 4"},
        EntryCase{"SlotAsymEncrypt",
                  [](SlotTraceTest &t) {
                      const std::array<u8, 16> au1Plain{};
                      u32 u4Len = 256;
                      return g_SlotFunctionList.SlotAsymEncrypt(static_cast<SlotTraceEntryTest &>(t).Sm2Cnt(), 1, 1,
                                                                au1Plain.data(), 16, g_au1Buffer.data(), &u4Len);
                  },
                  0,
                  "SlotAsymEncrypt(u4CntId = {sm2}, u4KeySpec = 1, u4Mode = 1, u4InLen = 16, u4OutLen = 256) = 00000000 "
                  "in N us; filled: u4OutLen = 16",
                  "SlotAsymEncrypt {sm2} 1 1 16 256"},
        EntryCase{"SlotAsymDecrypt shows the plain length only",
                  [](SlotTraceTest &t) {
                      const std::array<u8, 128> au1Cipher{};
                      u32 u4Len = 512;
                      return g_SlotFunctionList.SlotAsymDecrypt(static_cast<SlotTraceEntryTest &>(t).Cnt(), 2, 1,
                                                                au1Cipher.data(), 128, g_au1Buffer.data(), &u4Len);
                  },
                  0,
                  "SlotAsymDecrypt(u4CntId = {cnt}, u4KeySpec = 2, u4Mode = 1, u4InLen = 128, u4OutLen = 512) = "
                  "00000000 in N us; filled: u4OutLen = 7",
                  "SlotAsymDecrypt {cnt} 2 1 128 512"},
        EntryCase{"SlotSignHash",
                  [](SlotTraceTest &t) {
                      u32 u4Len = 256;
                      return g_SlotFunctionList.SlotSignHash(static_cast<SlotTraceEntryTest &>(t).Cnt(), 2, 0x77,
                                                             g_au1Buffer.data(), &u4Len);
                  },
                  0,
                  "SlotSignHash(u4CntId = {cnt}, u4KeySpec = 2, u4Hash = 00000077, u4SigLen = 256) = 00000000 in N us; "
                  "filled: u4SigLen = 128",
                  "SlotSignHash {cnt} 2 77 256"},
        EntryCase{"SlotVerifySignature",
                  [](SlotTraceTest &t) {
                      FakePublicKey(static_cast<SlotTraceEntryTest &>(t).Cnt(), 2, ALG_RSA, 1024, &g_blkPubKey);
                      return g_SlotFunctionList.SlotVerifySignature(1, &g_blkPubKey, 0x77, g_au1Buffer.data(), 128);
                  },
                  0,
                  "SlotVerifySignature(u4SlotId = 00000001, m_u4AlgId = 1, m_u4ModLen = 128, u4Hash = 00000077, "
                  "u4SigLen = 128) = 00000000 in N us",
                  "SlotVerifySignature 1 128 77 128"},
        EntryCase{"SlotVerifyPin user PIN by type and length",
                  [](SlotTraceTest &) {
                      return g_SlotFunctionList.SlotVerifyPin(1, PIN_TYPE_USER, reinterpret_cast<const u8 *>("Qx7!pin9"),
                                                              8);
                  },
                  0, "SlotVerifyPin(u4SlotId = 00000001, u4PinType = 1, u4PinLen = 8) = 00000000 in N us",
                  "SlotVerifyPin 1 1 8"},
        EntryCase{"SlotVerifyPin device response by type and length",
                  [](SlotTraceTest &) {
                      const u8 au1Response[16] = {0xD1, 0x5E, 0xA5, 0xE0, 0x11, 0x22, 0x33, 0x44,
                                                  0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
                      return g_SlotFunctionList.SlotVerifyPin(4, PIN_TYPE_DEVICE_AUTH, au1Response, 16);
                  },
                  0, "SlotVerifyPin(u4SlotId = 00000004, u4PinType = 3, u4PinLen = 16) = 00000000 in N us",
                  "SlotVerifyPin 4 3 16"},
        EntryCase{"SlotCreateHash SHA-256",
                  [](SlotTraceTest &) {
                      u32 u4Hash = 0;
                      return g_SlotFunctionList.SlotCreateHash(1, HASH_SHA256, &u4Hash);
                  },
                  0,
                  "SlotCreateHash(u4SlotId = 00000001, u4HashId = 80000003:SHA-256) = 00000000 in N us; filled: "
                  "u4Hash = 00000077",
                  "SlotCreateHash 1 80000003"},
        EntryCase{"SlotCreateHash SM3",
                  [](SlotTraceTest &) {
                      u32 u4Hash = 0;
                      return g_SlotFunctionList.SlotCreateHash(1, HASH_SM3, &u4Hash);
                  },
                  0,
                  "SlotCreateHash(u4SlotId = 00000001, u4HashId = 80000006:SM3) = 00000000 in N us; filled: "
                  "u4Hash = 00000077",
                  "SlotCreateHash 1 80000006"},
        EntryCase{"SlotCreateHash unknown identifier has no name",
                  [](SlotTraceTest &) {
                      u32 u4Hash = 0;
                      return g_SlotFunctionList.SlotCreateHash(1, 0x80000009, &u4Hash);
                  },
                  0,
                  "SlotCreateHash(u4SlotId = 00000001, u4HashId = 80000009) = 00000000 in N us; filled: "
                  "u4Hash = 00000077",
                  "SlotCreateHash 1 80000009"},
        EntryCase{"SlotHashData",
                  [](SlotTraceTest &) {
                      return g_SlotFunctionList.SlotHashData(0x77, g_au1Buffer.data(), 10, 1);
                  },
                  0, "SlotHashData(u4Hash = 00000077, u4DataLen = 10, u4Final = 1) = 00000000 in N us",
                  "SlotHashData 77 10 1"},
        EntryCase{"SlotDestroyHash", [](SlotTraceTest &) { return g_SlotFunctionList.SlotDestroyHash(0x77); }, 0,
                  "SlotDestroyHash(u4Hash = 00000077) = 00000000 in N us", "SlotDestroyHash 77"},
        EntryCase{"SlotGetTarnId",
                  [](SlotTraceTest &) {
                      u32 u4Len = TARN_ID_MAX_LEN;
                      return g_SlotFunctionList.SlotGetTarnId(1, g_au1Buffer.data(), &u4Len);
                  },
                  0,
                  "SlotGetTarnId(u4SlotId = 00000001, u4TarnIdLen = 32) = 00000000 in N us; filled: u4TarnIdLen = 16",
                  "SlotGetTarnId 1"},
        EntryCase{"SlotGetChallenge shows its length only",
                  [](SlotTraceTest &t) {
                      static_cast<SlotTraceEntryTest &>(t).Fake().State().vChallenge = {0xC1, 0xC2, 0xC3, 0xC4,
                                                                                        0xC5, 0xC6, 0xC7, 0xC8};
                      u32 u4Len = CHALLENGE_CAPACITY;
                      return g_SlotFunctionList.SlotGetChallenge(1, g_au1Buffer.data(), &u4Len);
                  },
                  0, "SlotGetChallenge(u4SlotId = 00000001, u4Len = 32) = 00000000 in N us; filled: u4Len = 8",
                  "SlotGetChallenge 1 32"},
        EntryCase{"SlotImportKeyPair shows the blocks' lengths only",
                  [](SlotTraceTest &t) {
                      const BlkKeyPairEnvelope env{ENVELOPE_KIND_SM2, ENVELOPE_FLAG_SM2, g_au1Buffer.data(), 400,
                                                   g_au1Buffer.data() + 400, 129};
                      return g_SlotFunctionList.SlotImportKeyPair(static_cast<SlotTraceEntryTest &>(t).Sm2Cnt(), 1,
                                                                  &env, 0);
                  },
                  0,
                  "SlotImportKeyPair(u4CntId = {sm2}, u4KeySpec = 1, m_u4Kind = 0, m_u4Flag = 00000080, m_u4FirstLen = "
                  "400, m_u4SecondLen = 129, u4Reserved = 0) = 00000000 in N us",
                  "SlotImportKeyPair {sm2} 1 129 0"},
        EntryCase{"SlotGetDeviceInfo without the device number",
                  [](SlotTraceTest &t) {
                      FakeSlotState &s = static_cast<SlotTraceEntryTest &>(t).Fake().State();
                      s.u1KeyUsageSupport = 1;
                      s.u4DeviceNumber = 0x13572468;
                      s.ablkHashSup[0].m_u4Sha1 = 1;
                      s.ablkHashSup[0].m_u4Sha256 = 1;
                      s.ablkHashSup[1] = s.ablkHashSup[0];
                      s.ablkHashSup[1].m_u4Md5 = 1;
                      s.ablkHashSup[1].m_u4Sha512 = 1;
                      s.ablkHashSup[2].m_u4Sm3 = 1;
                      return g_SlotFunctionList.SlotGetDeviceInfo(1, &g_blkDevInfo);
                  },
                  0,
                  "SlotGetDeviceInfo(u4SlotId = 00000001) = 00000000 in N us; filled: m_u1KeyUsageSupport = 1, "
                  "m_blkHashSupRsa1024 = 00000006, m_blkHashSupRsa2048 = 00000017, m_blkHashSupSm2 = 00000020",
                  "SlotGetDeviceInfo 1"},
        EntryCase{"SlotTestKeyPair",
                  [](SlotTraceTest &t) {
                      u32 u4Ok = 0;
                      return g_SlotFunctionList.SlotTestKeyPair(static_cast<SlotTraceEntryTest &>(t).Cnt(), 2, &u4Ok);
                  },
                  0, "SlotTestKeyPair(u4CntId = {cnt}, u4KeySpec = 2) = 00000000 in N us; filled: u4Ok = 1",
                  "SlotTestKeyPair {cnt} 2"},
        EntryCase{"SlotSetKeyOperation shows the three characters of the tail",
                  [](SlotTraceTest &) { return g_SlotFunctionList.SlotSetKeyOperation(1, KEYOP_GENERATE, "04A1234"); }, 0,
                  "SlotSetKeyOperation(u4SlotId = 00000001, u4Code = 5, pszKeyIdTail = 04A) = 00000000 in N us",
                  "SlotSetKeyOperation 1 5 04A1234"},
        EntryCase{"SlotSetKeyOperation tail characters that would end a value",
                  [](SlotTraceTest &) { return g_SlotFunctionList.SlotSetKeyOperation(2, KEYOP_VERIFY, ",) "); }, 0,
                  "SlotSetKeyOperation(u4SlotId = 00000002, u4Code = 10, pszKeyIdTail = ?\?\?) = 00000000 in N us",
                  "SlotSetKeyOperation 2 10 ,) "}),
    CaseNameFromWhy());

TEST_F(SlotTraceTest, SetHashValueRecordNamesTheHashOnly)
{
    u32 u4Hash = 0;
    ASSERT_EQ(0u, g_SlotFunctionList.SlotCreateHash(1, HASH_SHA1, &u4Hash));
    const u8 au1Digest[20] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(0u, g_SlotFunctionList.SlotSetHashValue(u4Hash, au1Digest));
    const std::vector<CapturedRecord> vRecords = TraceRecords();
    ASSERT_EQ(2u, vRecords.size());
    EXPECT_EQ("SlotSetHashValue(u4Hash = 00000077) = 00000000 in N us", WithoutDuration(vRecords[1].strText));
}

TEST_F(SlotTraceTest, TheDriversCallbackReachesTheLibraryUnchanged)
{
    ASSERT_EQ(0u, g_SlotFunctionList.SlotSetEventCallback(4, 1, DriverCallback));
    EXPECT_EQ(reinterpret_cast<void *>(&DriverCallback), reinterpret_cast<void *>(g_pfnRegistered));
    const std::vector<CapturedRecord> vRecords = TraceRecords();
    ASSERT_EQ(1u, vRecords.size());
    EXPECT_EQ("SlotSetEventCallback(u4Arg0 = 4, u4Arg1 = 1, pfnCallback = " +
                  Hex8(static_cast<u32>(reinterpret_cast<uintptr_t>(&DriverCallback))) + ") = 00000000 in N us",
              WithoutDuration(vRecords[0].strText));
}

TEST_F(SlotTraceTest, TheThreadsLastErrorIsTheLibrarysAfterTheRecord)
{
    SetLastError(0);
    ASSERT_EQ(0u, g_SlotFunctionList.SlotInitialize());
    EXPECT_EQ(kLastError, GetLastError()) << "writing the record must not change what the library left";
    ASSERT_EQ(1u, TraceRecords().size());
}

TEST_F(SlotTraceTest, NoSecretOfTheCallsReachesTheirRecords)
{
    const char kPin[] = "Qx7!pin9";
    ASSERT_EQ(0u, g_SlotFunctionList.SlotVerifyPin(1, PIN_TYPE_USER, reinterpret_cast<const u8 *>(kPin), 8));
    const u8 au1Response[16] = {0xD1, 0x5E, 0xA5, 0xE0, 0x9B, 0x7C, 0x3F, 0x42,
                                0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
    ASSERT_EQ(0u, g_SlotFunctionList.SlotVerifyPin(1, PIN_TYPE_DEVICE_AUTH, au1Response, 16));
    m_fake.State().vPlaintext = {'s', 'E', 'c', 'R', 'e', 'T', 'k', 'E', 'y'};
    std::array<u8, 128> au1Cipher{};
    u32 u4Len = 256;
    ASSERT_EQ(0u, g_SlotFunctionList.SlotAsymDecrypt(m_u4Cnt, 2, 1, au1Cipher.data(), 128, g_au1Buffer.data(), &u4Len));
    const std::string strScalar = "sCaLaRsCaLaRsCaLaRsCaLaRsCaLaR!!";
    const BlkKeyPairEnvelope env{ENVELOPE_KIND_SM2, ENVELOPE_FLAG_SM2, reinterpret_cast<const u8 *>(strScalar.data()),
                                 32, reinterpret_cast<const u8 *>(strScalar.data()), 32};
    ASSERT_EQ(0u, g_SlotFunctionList.SlotImportKeyPair(m_u4Sm2Cnt, 1, &env, 0));

    const std::vector<CapturedRecord> vRecords = TraceRecords();
    ASSERT_EQ(4u, vRecords.size());
    const std::vector<std::vector<u8>> vSecrets = {
        std::vector<u8>(kPin, kPin + 8), std::vector<u8>(au1Response, au1Response + 4),
        std::vector<u8>(au1Response + 4, au1Response + 8), m_fake.State().vPlaintext,
        std::vector<u8>(strScalar.begin(), strScalar.begin() + 6)};
    for (const CapturedRecord &rec : vRecords) {
        for (const std::vector<u8> &vSecret : vSecrets) {
            for (const std::string &strForm : {std::string(vSecret.begin(), vSecret.end()), HexText(vSecret, "%02X"),
                                               HexText(vSecret, "%02x")}) {
                EXPECT_EQ(std::string::npos, rec.strText.find(strForm)) << rec.strText;
            }
        }
    }
}

TEST_F(SlotTraceTest, EachCallOfTheDriverTakesOneRecordInCallOrder)
{
    ASSERT_EQ(0u, g_SlotFunctionList.SlotLock(1));
    u32 u4Count = 32;
    ASSERT_EQ(0u, g_SlotFunctionList.SlotEnumContainers(1, g_au4Ids.data(), &u4Count));
    ASSERT_EQ(0u, g_SlotFunctionList.SlotUnlock(1));
    const std::vector<CapturedRecord> vRecords = TraceRecords();
    ASSERT_EQ(3u, vRecords.size());
    EXPECT_EQ(0u, vRecords[0].strText.rfind("SlotLock(", 0));
    EXPECT_EQ(0u, vRecords[1].strText.rfind("SlotEnumContainers(", 0));
    EXPECT_EQ(0u, vRecords[2].strText.rfind("SlotUnlock(", 0));
    EXPECT_EQ((std::vector<std::string>{"SlotLock", "SlotEnumContainers", "SlotUnlock"}), m_fake.CallNames());
}

// The table the trace makes of a library's table.
TEST_F(SlotTraceTest, WrapReplacesTheDriversEntriesOnlyAndCallsTheLibrarysOnes)
{
    SlotFunctionList traced = m_library;
    SlotTraceWrap(&traced);
    EXPECT_EQ(m_library.u4Size, traced.u4Size);
    EXPECT_EQ(m_library.u4Version, traced.u4Version);
    void *const *ppLibrary = reinterpret_cast<void *const *>(&m_library.SlotInitialize);
    void *const *ppTraced = reinterpret_cast<void *const *>(&traced.SlotInitialize);
    void *const *ppTarget = reinterpret_cast<void *const *>(&SlotTraceTarget().SlotInitialize);
    u32 u4Stubs = 0;
    for (u32 i = 0; i < SLOT_FUNCTION_COUNT; ++i) {
        if (SlotTraceStub(i) != nullptr) {
            ++u4Stubs;
            EXPECT_EQ(SlotTraceStub(i), ppTraced[i]) << "entry " << i;
            EXPECT_NE(ppLibrary[i], ppTraced[i]) << "entry " << i;
            EXPECT_EQ(ppLibrary[i], ppTarget[i]) << "the stub of entry " << i << " calls the library's";
        } else {
            EXPECT_EQ(ppLibrary[i], ppTraced[i]) << "entry " << i << " is never called: left as it is";
        }
    }
    EXPECT_EQ(32u, u4Stubs) << "one stub per entry the driver calls";
}

TEST_F(SlotTraceTest, WrappingATracedTableAgainKeepsTheLibrarysEntriesAsTargets)
{
    // The module's table is traced already (SetUp); a second start that wraps it must not
    // make a stub its own target.
    SlotFunctionList again = g_SlotFunctionList;
    SlotTraceWrap(&again);
    void *const *ppLibrary = reinterpret_cast<void *const *>(&m_library.SlotInitialize);
    void *const *ppTarget = reinterpret_cast<void *const *>(&SlotTraceTarget().SlotInitialize);
    for (u32 i = 0; i < SLOT_FUNCTION_COUNT; ++i) {
        if (SlotTraceStub(i) != nullptr) {
            EXPECT_EQ(ppLibrary[i], ppTarget[i]) << "entry " << i;
        }
    }
    m_log->Clear();
    g_SlotFunctionList = again;
    ASSERT_EQ(0u, g_SlotFunctionList.SlotLock(1));
    EXPECT_EQ(1u, TraceRecords().size());
    EXPECT_EQ(1u, m_fake.CountCalls("SlotLock"));
}

TEST_F(SlotTraceTest, WrapOpensWithTheCountersFrequency)
{
    SlotFunctionList traced = m_library;
    SlotTraceWrap(&traced);
    LARGE_INTEGER liFrequency;
    QueryPerformanceFrequency(&liFrequency);
    const std::vector<CapturedRecord> vRecords = TraceRecords();
    ASSERT_EQ(1u, vRecords.size());
    EXPECT_EQ("SlotTrace on, performance counter frequency = " + std::to_string(liFrequency.QuadPart) + " Hz",
              vRecords[0].strText);
}

struct MicrosecondsCase {
    const char *pszWhy;
    i64 i8Start, i8End, i8Frequency;
    u64 u8Expected;
};
TARN_PRINT_CASE_AS_WHY(MicrosecondsCase)

class SlotTraceMicrosecondsTest : public ::testing::TestWithParam<MicrosecondsCase> {};

TEST_P(SlotTraceMicrosecondsTest, WholeMicrosecondsWithoutOverflow)
{
    const MicrosecondsCase &c = GetParam();
    EXPECT_EQ(c.u8Expected, SlotTraceMicroseconds(c.i8Start, c.i8End, c.i8Frequency)) << c.pszWhy;
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, SlotTraceMicrosecondsTest,
    ::testing::Values(MicrosecondsCase{"one microsecond at 10 MHz", 100, 110, 10000000, 1},
                      MicrosecondsCase{"below a microsecond rounds down", 100, 109, 10000000, 0},
                      MicrosecondsCase{"a second at the ACPI timer's rate", 0, 3579545, 3579545, 1000000},
                      MicrosecondsCase{"a month of ticks does not overflow", 5, 5 + 26784000000000LL, 10000000,
                                       2678400000000ULL},
                      MicrosecondsCase{"no frequency", 0, 1000, 0, 0},
                      MicrosecondsCase{"end before start", 1000, 999, 10000000, 0}),
    CaseNameFromWhy());

} // namespace
