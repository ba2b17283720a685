// ClearKey through the real DLL and the software token, with the driver's log
// read back from a collector serving the driver's session: a matching key is
// emptied and can be enrolled again, a key of another personalisation or
// another identifier is left alone, and slot failures are logged as they arise.
#include <windows.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaseNames.h"
#include "DllFixture.h"
#include "GuardedText.h"
#include "messaging/CollectorProcess.h"
#include "softtoken/SoftTokenDeviceResponse.h"
#include "TestBounds.h"

namespace {

// Judges ClearKey from three sides: the containers left on the token, how often the token's
// entries were called, and the log records that reached the collector's store file. The
// ClearKeyDll fixture runs a collector, starts the driver, and takes a function list of its own,
// so that it can examine the token without the driver. A test inserts a key with Insert, usually
// fills it with Enrol, which also sets the zero point for Calls, and then calls ClearKey. Left and
// ResultSources read the log after it. Derived fixtures repeat this with altered keys and injected
// faults.
constexpr char kTarnId[] = "QUILLONKEY000081";
constexpr u32 kSlot = 4; // USB port 3
constexpr int kPort = 3;
constexpr DWORD kLogWaitMs = kEventuallyMs;

struct OwnRecord {
    u32 u4Level;
    std::string strSource;
    std::string strText;
};

// Two baselines separate a test from what came before it: m_uFirstRecord for the log, whose store
// file grows over the suite, and m_au4Mark for the token's call counts.
class ClearKeyDll : public DllFixture {
protected:
    // Runs once for each of the three suites built on this fixture, so the collector and its store
    // file are made anew for each. A failed start is kept in s_bCollector and reported by SetUp.
    static void SetUpTestSuite()
    {
        s_strStore = TempFilePath("ClearKeyStore");
        s_pCollector = new CollectorProcess();
        s_bCollector = s_pCollector->Start("", s_strStore);
    }
    static void TearDownTestSuite()
    {
        s_pCollector->Stop();
        delete s_pCollector;
        s_pCollector = nullptr;
        DeleteFileA(s_strStore.c_str());
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_bCollector) << "tarncollector beside the test program";
        DllFixture::SetUp();
        // Taken before StartDriver, so that the records of this test's own Initialize count as its
        // own; the last test relies on them.
        m_uFirstRecord = OwnRecords().size();
        StartDriver();
        m_slot.u4Size = SLOT_FUNCTION_LIST_SIZE;
        m_slot.u4Version = SLOT_FUNCTION_LIST_VERSION;
        ASSERT_EQ(0u, m_token.pfnGetFunctionList(&m_slot));
    }

    SoftKeyConfig Config(u32 u4Slot = kSlot, const char *pszTarnId = kTarnId) const
    {
        SoftKeyConfig cfg;
        m_token.pfnDefaultConfig(&cfg, u4Slot, pszTarnId);
        return cfg;
    }
    void Insert(const SoftKeyConfig &cfg) { ASSERT_EQ(0u, m_token.pfnInsertKey(&cfg)); }

    // SM2 signature key pair in container 1 (index 0), with a certificate
    // stored beside it.
    void Enrol(int iPort = kPort, u32 u4Slot = kSlot)
    {
        // iPort and u4Slot must name the same place, the slot being one above the port, and the
        // slot must hold a key with no container yet.
        std::array<u8, 300> au1Sign{};
        int iSignLen = 0;
        ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(KeyId().c_str(), iPort, au1Sign.data(), &iSignLen, 0, nullptr,
                                               nullptr));
        const std::vector<BlkCntInfo> vCnt = Containers(u4Slot);
        ASSERT_EQ(1u, vCnt.size());
        const u8 au1Cert[] = {0x30, 0x03, 0x02, 0x01, 0x01};
        ASSERT_EQ(0u, m_slot.SlotWriteCert(m_au4LastIds[0], KEYSPEC_SIGNATURE, au1Cert, sizeof(au1Cert)));
        // The three low bits are 7 with a certificate and 3 for a key pair alone, so this proves
        // that the certificate was stored.
        ASSERT_EQ(7u, Containers(u4Slot)[0].m_blkAttrSign.m_u4ExistFlag & 7);
        Mark();
    }
    static std::string KeyId(const char *pszTail = "04") { return std::string(kTarnId) + pszTail; }

    // Asks the token itself what the slot holds. The count goes in as the capacity and comes out
    // as the number found. The ids stay in m_au4LastIds until the next call overwrites them,
    // whatever slot it asks about.
    std::vector<BlkCntInfo> Containers(u32 u4Slot = kSlot)
    {
        m_au4LastIds.fill(0);
        u32 u4Count = CONTAINER_LIST_CAPACITY;
        EXPECT_EQ(0u, m_slot.SlotEnumContainers(u4Slot, m_au4LastIds.data(), &u4Count));
        std::vector<BlkCntInfo> v;
        for (u32 i = 0; i < u4Count && i < m_au4LastIds.size(); ++i) {
            BlkCntInfo info{};
            EXPECT_EQ(0u, m_slot.SlotGetContainerInfo(m_au4LastIds[i], &info));
            v.push_back(info);
        }
        return v;
    }
    // Calls of an entry since the last enrolment.
    u32 Calls(u32 u4Entry) const { return m_token.pfnCallCount(u4Entry) - m_au4Mark[u4Entry]; }
    void Mark()
    {
        for (u32 i = 0; i < m_au4Mark.size(); ++i) {
            m_au4Mark[i] = m_token.pfnCallCount(i);
        }
    }

    // Reads the entire store file afresh and keeps the records of this process, as the store may
    // hold those of other processes. strnlen bounds the read of a text that fills its field
    // without a terminator.
    static std::vector<OwnRecord> OwnRecords()
    {
        std::vector<OwnRecord> v;
        for (const BlkLogRecord &blk : ReadStore(s_strStore)) {
            if (blk.m_u4ProcessId == GetCurrentProcessId()) {
                v.push_back({blk.m_u4Level, std::string(blk.m_szSource, strnlen(blk.m_szSource, sizeof(blk.m_szSource))),
                             std::string(blk.m_szMessage, strnlen(blk.m_szMessage, sizeof(blk.m_szMessage)))});
            }
        }
        return v;
    }
    // This test's records once one whose text starts with strUntil arrived
    // (the logger ships them within a quarter second).
    std::vector<OwnRecord> RecordsUntil(const std::string &strUntil)
    {
        // Polls by reading the store again every 20 ms. It returns all of this test's records so
        // far, not just the match, and stops at the first match: after two ClearKey calls the
        // second leave record may still be missing. On timeout it adds a failure and returns what
        // there is.
        const DWORD dwStart = GetTickCount();
        for (;;) {
            std::vector<OwnRecord> v = OwnRecords();
            v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(m_uFirstRecord, v.size())));
            for (const OwnRecord &rec : v) {
                if (rec.strText.compare(0, strUntil.size(), strUntil) == 0) {
                    return v;
                }
            }
            if (GetTickCount() - dwStart > kLogWaitMs) {
                ADD_FAILURE() << "no record \"" << strUntil << "\" within " << kLogWaitMs << " ms (" << v.size()
                              << " records of this test)";
                return v;
            }
            Sleep(20);
        }
    }
    // Eight uppercase digits with leading zeros, the form searched for in the log: 0 becomes
    // 00000000.
    static std::string Code(u32 u4Code)
    {
        char sz[16];
        std::snprintf(sz, sizeof(sz), "%08X", u4Code);
        return sz;
    }
    // Sources of the records "u4Result = <code>" among the ClearKey call's.
    std::vector<std::string> ResultSources(u32 u4Code)
    {
        // Waiting for the leave record, the last of the call, lets an empty list mean that nothing
        // was logged rather than not yet shipped. The sources keep the order of the records, which
        // the fault test compares.
        std::vector<std::string> v;
        for (const OwnRecord &rec : RecordsUntil("Vorel ClearKey leave")) {
            if (rec.strText == "u4Result = " + Code(u4Code)) {
                EXPECT_EQ(1u, rec.u4Level);
                v.push_back(rec.strSource);
            }
        }
        return v;
    }
    // True when a leave record carries exactly this code. The tests see just 0 or 1 from ClearKey
    // itself, so the code has to come from the log.
    bool Left(u32 u4Code)
    {
        for (const OwnRecord &rec : RecordsUntil("Vorel ClearKey leave")) {
            if (rec.strText == "Vorel ClearKey leave u4Result = " + Code(u4Code)) {
                return true;
            }
        }
        return false;
    }

    static std::string s_strStore;
    static CollectorProcess *s_pCollector;
    static bool s_bCollector;
    size_t m_uFirstRecord = 0;
    SlotFunctionList m_slot{};
    std::array<u32, CONTAINER_LIST_CAPACITY> m_au4LastIds{};
    std::array<u32, SLOT_FUNCTION_COUNT> m_au4Mark{};
};

std::string ClearKeyDll::s_strStore;
CollectorProcess *ClearKeyDll::s_pCollector = nullptr;
bool ClearKeyDll::s_bCollector = false;

const std::string kUtil = ".\\util";
const std::string kDriver = ".\\TarnVorel";

TEST_F(ClearKeyDll, ClearsAMatchingKeyWhichCanThenBeEnrolledAgain)
{
    Insert(Config());
    Enrol();
    // Saved now because the next Containers call overwrites the ids; it is needed to show that the
    // certificate is gone as well, not just the listing.
    const u32 u4OldCnt = m_au4LastIds[0];

    EXPECT_EQ(1, m_dll.pfnClearKey(kTarnId, kPort));
    EXPECT_TRUE(Containers().empty());
    std::array<u8, CERT_CAPACITY> au1Cert{};
    u32 u4CertLen = CERT_CAPACITY;
    EXPECT_NE(0u, m_slot.SlotReadCert(u4OldCnt, KEYSPEC_SIGNATURE, au1Cert.data(), &u4CertLen));
    EXPECT_EQ(1u, Calls(SLOT_ENTRY_LOCK));
    EXPECT_EQ(1u, Calls(SLOT_ENTRY_INITTOKEN));
    EXPECT_EQ(Calls(SLOT_ENTRY_LOCK), Calls(SLOT_ENTRY_UNLOCK));
    EXPECT_TRUE(Left(0));
    EXPECT_TRUE(ResultSources(0).empty());

    // The same identifier again: the generation finds no container 1 and makes it.
    std::array<u8, 300> au1Sign{};
    int iSignLen = 0;
    ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(KeyId().c_str(), kPort, au1Sign.data(), &iSignLen, 0, nullptr, nullptr));
    const std::vector<BlkCntInfo> vCnt = Containers();
    ASSERT_EQ(1u, vCnt.size());
    EXPECT_EQ(1, vCnt[0].m_u1CntNumber);
    EXPECT_EQ(3u, vCnt[0].m_blkAttrSign.m_u4ExistFlag & 7) << "a new key pair, no certificate";
    EXPECT_EQ(10u, m_token.pfnPinRetries(kSlot)) << "the key's PIN was kept";
}

// The token's store for one test: a fresh folder, closed and removed at the end.
class TokenStoreFolder {
public:
    explicit TokenStoreFolder(const SoftTokenApi &token) : m_token(token)
    {
        char szTemp[MAX_PATH] = {};
        GetTempPathA(sizeof(szTemp), szTemp);
        m_strPath = std::string(szTemp) + "tarn-clear-store-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(m_strPath.c_str(), nullptr);
    }
    // Closes the store before deleting its files. The search also yields the entries . and .., on
    // which DeleteFileA fails without harm, and its handle is closed before RemoveDirectoryA
    // because an open search holds the folder.
    ~TokenStoreFolder()
    {
        m_token.pfnCloseStore();
        WIN32_FIND_DATAA fd;
        HANDLE hFind = FindFirstFileA((m_strPath + "\\*").c_str(), &fd);
        if (hFind != INVALID_HANDLE_VALUE) {
            do {
                DeleteFileA((m_strPath + "\\" + fd.cFileName).c_str());
            } while (FindNextFileA(hFind, &fd));
            FindClose(hFind);
        }
        RemoveDirectoryA(m_strPath.c_str());
    }
    const std::string &Path() const { return m_strPath; }

private:
    const SoftTokenApi &m_token;
    std::string m_strPath;
};

// A key the token keeps in its store answers after the token restarts with
// the personalisation it was made with: the driver's response clears it, and
// the all-zero response, which anyone can compute, is refused.
TEST_F(ClearKeyDll, StoredKeyAfterARestartClearsWithTheDriversResponseOnly)
{
    TokenStoreFolder folder(m_token);
    ASSERT_EQ(0u, m_token.pfnOpenStore(folder.Path().c_str()));
    Insert(Config());
    Enrol();
    // The token starts again over its store: the key comes back from its file.
    m_token.pfnReset();
    ASSERT_EQ(1u, Containers().size()) << "the stored key did not come back";

    u8 au1Challenge[CHALLENGE_CAPACITY];
    u32 u4Len = sizeof(au1Challenge);
    ASSERT_EQ(0u, m_slot.SlotGetChallenge(kSlot, au1Challenge, &u4Len));
    const u8 au1Zero[16] = {};
    const Bytes zero = ExpectedResponse(Config().u4DeviceNumber, au1Challenge, au1Zero, au1Zero, au1Zero);
    EXPECT_EQ(SOFT_E_PIN_INCORRECT, m_slot.SlotVerifyPin(kSlot, PIN_TYPE_DEVICE_AUTH, zero.data(), 16));
    BlkTokenInfo info{};
    EXPECT_EQ(SOFT_E_AUTH_REQUIRED, m_slot.SlotInitToken(kSlot, &info));
    ASSERT_EQ(1u, Containers().size());

    // Moves the baseline past the direct calls above, so that the one INITTOKEN call expected
    // below is the driver's.
    Mark();
    EXPECT_EQ(1, m_dll.pfnClearKey(kTarnId, kPort));
    EXPECT_TRUE(Containers().empty());
    EXPECT_EQ(1u, Calls(SLOT_ENTRY_INITTOKEN));
    EXPECT_TRUE(Left(0));
}

TEST_F(ClearKeyDll, IdentifierLongerThanSixteenCharactersClearsWhenTheyMatch)
{
    Insert(Config());
    Enrol();
    EXPECT_EQ(1, m_dll.pfnClearKey((KeyId("0E1") + "anything after").c_str(), kPort));
    EXPECT_TRUE(Containers().empty());
}

TEST_F(ClearKeyDll, EachKeyAnswersWithItsOwnDeviceNumber)
{
    SoftKeyConfig cfgA = Config(kSlot);
    SoftKeyConfig cfgB = Config(kSlot + 1);
    // The two numbers are each other's bytes in reverse, so a response computed over the wrong
    // byte order would not pass for either key.
    cfgA.u4DeviceNumber = 0x00000001;
    cfgB.u4DeviceNumber = 0x01000000;
    Insert(cfgA);
    Insert(cfgB);
    Enrol(kPort, kSlot);
    Enrol(kPort + 1, kSlot + 1);
    EXPECT_EQ(1, m_dll.pfnClearKey(kTarnId, kPort + 1));
    EXPECT_TRUE(Containers(kSlot + 1).empty());
    EXPECT_EQ(1u, Containers(kSlot).size()) << "only the key on the port";
    EXPECT_EQ(1, m_dll.pfnClearKey(kTarnId, kPort));
    EXPECT_TRUE(Containers(kSlot).empty());
}

TEST_F(ClearKeyDll, KeyOnThePortWithAnotherIdentifierIsRefusedBeforeTheLock)
{
    Insert(Config());
    Enrol();
    // Differs from the key's identifier in its last character. The driver reads the identifier
    // once and stops, so there is no lock to release.
    EXPECT_EQ(0, m_dll.pfnClearKey("QUILLONKEY000082", kPort));
    EXPECT_EQ(1u, Calls(SLOT_ENTRY_GETTARNID));
    EXPECT_EQ(0u, Calls(SLOT_ENTRY_LOCK));
    EXPECT_EQ(0u, Calls(SLOT_ENTRY_GETDEVICEINFO));
    EXPECT_EQ(0u, Calls(SLOT_ENTRY_INITTOKEN));
    EXPECT_EQ(1u, Containers().size());
    EXPECT_TRUE(Left(0xE06F0001));
    EXPECT_TRUE(ResultSources(0xE06F0001).empty()) << "no message but the leave message";
}

TEST_F(ClearKeyDll, ShortIdentifierIsRefusedBeforeAnyDeviceCall)
{
    Insert(Config());
    // One character short of sixteen. A read past the terminator would run into the guarded page
    // and fault.
    GuardedText fifteen("QUILLONKEY00008");
    EXPECT_EQ(0, m_dll.pfnClearKey(fifteen.Get(), kPort)) << "ends before an inaccessible page";
    EXPECT_EQ(0, m_dll.pfnClearKey(nullptr, kPort));
    EXPECT_EQ(0u, Calls(SLOT_ENTRY_GETTARNID));
    EXPECT_EQ(0u, Calls(SLOT_ENTRY_LOCK));
    EXPECT_TRUE(Left(0xE06F0000));
}

// u4Field is an index into apu1Fields in the test below, so the order there and the numbers here
// must change together.
struct PersonalisationCase {
    u32 u4Field; // 0 root key, 1 filler, 2 mask
    u32 u4Byte;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(PersonalisationCase)

class ClearKeyDllPersonalisation : public ClearKeyDll,
                                   public ::testing::WithParamInterface<PersonalisationCase> {};

TEST_P(ClearKeyDllPersonalisation, KeyOfAnotherPersonalisationRefusesTheResponse)
{
    const PersonalisationCase &c = GetParam();
    SoftKeyConfig cfg = Config();
    u8 *apu1Fields[] = {cfg.au1DevAuthRootKey, cfg.au1DevAuthFiller, cfg.au1DevAuthMask};
    // A XOR with a nonzero value changes the byte whatever it was: 0x00 becomes 0x5A and 0x5A
    // becomes 0x00. This key then expects another response than the one the driver computes.
    apu1Fields[c.u4Field][c.u4Byte] ^= 0x5A;
    Insert(cfg);
    Enrol();

    EXPECT_EQ(0, m_dll.pfnClearKey(kTarnId, kPort));
    EXPECT_EQ(1u, Calls(SLOT_ENTRY_VERIFYPIN)) << "the response";
    EXPECT_EQ(0u, Calls(SLOT_ENTRY_INITTOKEN));
    EXPECT_EQ(Calls(SLOT_ENTRY_LOCK), Calls(SLOT_ENTRY_UNLOCK));
    EXPECT_EQ(1u, Containers().size()) << "nothing cleared";
    // One source here, where a failed device step in the fault test gives two: the refusal of the
    // response is logged under kDriver alone.
    EXPECT_EQ(std::vector<std::string>{kDriver}, ResultSources(SOFT_E_PIN_INCORRECT));
    EXPECT_TRUE(Left(SOFT_E_PIN_INCORRECT));
    EXPECT_EQ(10u, m_token.pfnPinRetries(kSlot)) << "the user PIN's counter is not the response's";
}

INSTANTIATE_TEST_SUITE_P(Personalisation, ClearKeyDllPersonalisation,
                         ::testing::Values(PersonalisationCase{0, 0, "another root key, first byte"},
                                           PersonalisationCase{0, 15, "another root key, last byte"},
                                           PersonalisationCase{1, 2, "another filler"},
                                           PersonalisationCase{2, 7, "another mask"}),
                         CaseNameFromWhy());

struct FaultCase {
    u32 u4Entry;
    u32 u4Code;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(FaultCase)

class ClearKeyDllFault : public ClearKeyDll, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ClearKeyDllFault, GivesTheTokenCodeLoggedTwice)
{
    const FaultCase &c = GetParam();
    Insert(Config());
    Enrol();
    // Set after Enrol, so that the fault meets ClearKey and is not used up by the enrolment.
    m_token.pfnInjectFault(c.u4Entry, c.u4Code, 1);

    EXPECT_EQ(0, m_dll.pfnClearKey(kTarnId, kPort));
    EXPECT_EQ(1u, Calls(SLOT_ENTRY_LOCK));
    EXPECT_EQ(1u, Calls(SLOT_ENTRY_UNLOCK));
    EXPECT_EQ(0u, Calls(SLOT_ENTRY_INITTOKEN));
    EXPECT_EQ(1u, Containers().size());
    EXPECT_EQ((std::vector<std::string>{kUtil, kDriver}), ResultSources(c.u4Code));
    EXPECT_TRUE(Left(c.u4Code));
}

INSTANTIATE_TEST_SUITE_P(Token, ClearKeyDllFault,
                         ::testing::Values(FaultCase{SLOT_ENTRY_GETDEVICEINFO, SOFT_E_NO_DEVICE_ANSWER,
                                                     "device information"},
                                           FaultCase{SLOT_ENTRY_GETCHALLENGE, 0x5A00C059, "challenge"}),
                         CaseNameFromWhy());

TEST_F(ClearKeyDll, InitTokenRefusalIsLoggedOnlyInTheLeaveMessage)
{
    Insert(Config());
    Enrol();
    // This fault hits the clearing itself, after the response has been accepted; the code then
    // shows up in the leave record alone.
    m_token.pfnInjectFault(SLOT_ENTRY_INITTOKEN, 0x5A00C005, 1);
    EXPECT_EQ(0, m_dll.pfnClearKey(kTarnId, kPort));
    EXPECT_TRUE(ResultSources(0x5A00C005).empty());
    EXPECT_TRUE(Left(0x5A00C005));
    EXPECT_EQ(Calls(SLOT_ENTRY_LOCK), Calls(SLOT_ENTRY_UNLOCK));
}

// Every Initialize of a build on the test personalisation says so at level 2.
TEST_F(ClearKeyDll, EveryInitializeOfATestBuildAnnouncesTheTestPersonalisation)
{
    // Refused because SetUp has started the driver already, yet it leaves a record and a notice
    // like the other two Initialize calls.
    EXPECT_EQ(0, m_dll.pfnInitialize(0)) << "a second Initialize is refused";
    EXPECT_EQ(1, m_dll.pfnUninitialize());
    EXPECT_EQ(1, m_dll.pfnInitialize(0));
    EXPECT_EQ(0, m_dll.pfnClearKey("QUILLONKEY000099", kPort)); // a marker after the last Initialize
    size_t uNotices = 0;
    size_t uInitializeLeaves = 0;
    for (const OwnRecord &rec : RecordsUntil("Vorel ClearKey leave")) {
        if (rec.strText.find("TEST personalisation") != std::string::npos) {
            ++uNotices;
            EXPECT_EQ(2u, rec.u4Level);
            EXPECT_EQ(kDriver, rec.strSource);
        }
        uInitializeLeaves += rec.strText.rfind("Vorel Initialize leave", 0) == 0 ? 1 : 0;
    }
    // Three: the start in SetUp, the refused second call, and the one after Uninitialize.
    EXPECT_EQ(3u, uInitializeLeaves);
    EXPECT_EQ(3u, uNotices) << "the build carries the test personalisation";
}

} // namespace
