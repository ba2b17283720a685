// The software token as it is passes every check at every level: read-only,
// with the PIN, destructive and the events (driven through the token's
// control exports in place of a person). Without a key, or with the wrong
// identifier for --destructive, the run stops with a clear message.
#include "SlotCheckFixture.h"

#include <set>

namespace slotcheck_test {
namespace {

using slotcheck::CheckResult;
using slotcheck::RunReport;
using slotcheck::RunSlotCheck;

// Every check of the table ran with the result expected of it: PASS, except
// the ids in setSkipped, which must be SKIP.
void ExpectEveryCheck(const RunReport &report, const std::set<std::string> &setSkipped)
{
    ASSERT_FALSE(report.bAborted) << ReportText(report);
    for (const slotcheck::CheckDef &def : slotcheck::CheckTable()) {
        const slotcheck::CheckOutcome *pOut = Outcome(report, def.pszId);
        ASSERT_NE(pOut, nullptr) << def.pszId << " did not run\n" << ReportText(report);
        const CheckResult expected = setSkipped.count(def.pszId) ? CheckResult::Skip : CheckResult::Pass;
        EXPECT_EQ(pOut->result, expected) << slotcheck::FormatOutcomeLine(*pOut);
        EXPECT_FALSE(pOut->vExports.empty()) << def.pszId;
        EXPECT_FALSE(pOut->strDetail.empty()) << def.pszId;
    }
}

TEST_F(SlotCheckTokenTest, DefaultTokenPassesEveryLevel)
{
    InsertPreparedKey(DefaultKeyConfig());
    const RunReport report = RunSlotCheck(Options(true, true, true));
    // The default key has neither key usage nor its own key-pair test: the
    // driver never calls those entries on it.
    ExpectEveryCheck(report, {"keyop.usage", "keypair.selftest"});
    EXPECT_EQ(report.identity.strTarnId, kTarnId);
    EXPECT_EQ(report.identity.u4SlotId, kSlot);
    // The run left the key as SlotInitToken leaves it, identity and PIN kept;
    // it stopped the library at its end, as Uninitialize does.
    ASSERT_EQ(TokenTable().SlotInitialize(), SOFT_OK);
    u32 u4Count = 32;
    u32 au4Ids[32];
    EXPECT_EQ(TokenTable().SlotEnumContainers(kSlot, au4Ids, &u4Count), SOFT_OK);
    EXPECT_EQ(u4Count, 0u);
}

TEST_F(SlotCheckTokenTest, TokenWithKeyUsageSelfTestAndC1C3C2PassesEveryCheck)
{
    SoftKeyConfig cfg = DefaultKeyConfig();
    cfg.u1KeyUsageSupport = 1;
    cfg.u4Capability = TOKEN_CAP_SM2_C1C3C2 | TOKEN_CAP_TEST_KEYPAIR;
    InsertPreparedKey(cfg);
    const RunReport report = RunSlotCheck(Options(true, true, true));
    ExpectEveryCheck(report, {});
    const slotcheck::CheckOutcome *pOrder = Outcome(report, "sm2.order");
    ASSERT_NE(pOrder, nullptr);
    EXPECT_NE(pOrder->strDetail.find("decryption takes C1C3C2"), std::string::npos) << pOrder->strDetail;
}

TEST_F(SlotCheckTokenTest, ReadOnlyRunChangesNothingAndPresentsNoPin)
{
    InsertPreparedKey(DefaultKeyConfig());
    const std::vector<u32> vChanging = {SLOT_ENTRY_VERIFYPIN, SLOT_ENTRY_INITTOKEN, SLOT_ENTRY_CREATECONTAINER,
                                        SLOT_ENTRY_GENKEYPAIR, SLOT_ENTRY_WRITECERT, SLOT_ENTRY_IMPORTKEYPAIR,
                                        SLOT_ENTRY_SETCONTAINERFLAG, SLOT_ENTRY_SIGNHASH, SLOT_ENTRY_ASYMDECRYPT,
                                        SLOT_ENTRY_GETCHALLENGE, SLOT_ENTRY_SETKEYOPERATION};
    std::vector<u32> vBefore;
    for (u32 u4Entry : vChanging) {
        vBefore.push_back(Token().pfnCallCount(u4Entry));
    }
    const RunReport report = RunSlotCheck(Options(false, false, false));
    ASSERT_FALSE(report.bAborted) << ReportText(report);
    EXPECT_EQ(report.Count(CheckResult::Fail), 0u) << ReportText(report);
    for (size_t i = 0; i < vChanging.size(); ++i) {
        EXPECT_EQ(Token().pfnCallCount(vChanging[i]), vBefore[i]) << "entry " << vChanging[i];
    }
    // Every check of the key ran; only the levels not asked for are skipped.
    for (const char *pszId : {"identity.text", "containers.pubkeys", "certs.read", "certs.room", "hash.objects",
                              "lock.exclusive", "lock.slots", "table.stdcall"}) {
        const slotcheck::CheckOutcome *pOut = Outcome(report, pszId);
        ASSERT_NE(pOut, nullptr) << pszId;
        EXPECT_EQ(pOut->result, CheckResult::Pass) << slotcheck::FormatOutcomeLine(*pOut);
    }
    EXPECT_EQ(Outcome(report, "pin.verify")->result, CheckResult::Skip);
}

TEST_F(SlotCheckTokenTest, RefusedPinIsPresentedOnceAndNeverAgain)
{
    InsertPreparedKey(DefaultKeyConfig());
    const u32 u4Tries = Token().pfnPinRetries(kSlot);
    slotcheck::CheckOptions opt = Options(true, true, false);
    opt.strPin = "87654321";
    const u32 u4PinCalls = Token().pfnCallCount(SLOT_ENTRY_VERIFYPIN);
    const u32 u4InitCalls = Token().pfnCallCount(SLOT_ENTRY_INITTOKEN);
    const RunReport report = RunSlotCheck(opt);
    EXPECT_EQ(Token().pfnCallCount(SLOT_ENTRY_VERIFYPIN), u4PinCalls + 1) << ReportText(report);
    EXPECT_EQ(Token().pfnPinRetries(kSlot), u4Tries - 1);
    const slotcheck::CheckOutcome *pPin = Outcome(report, "pin.verify");
    ASSERT_NE(pPin, nullptr);
    EXPECT_EQ(pPin->result, CheckResult::Fail);
    EXPECT_NE(pPin->strDetail.find("not presented again"), std::string::npos) << pPin->strDetail;
    // Nothing that needs the PIN ran.
    for (const char *pszId : {"sign.existing", "gen.rsa1024", "import.sm2", "inittoken"}) {
        const slotcheck::CheckOutcome *pOut = Outcome(report, pszId);
        ASSERT_NE(pOut, nullptr) << pszId;
        EXPECT_EQ(pOut->result, CheckResult::Skip) << slotcheck::FormatOutcomeLine(*pOut);
    }
    EXPECT_EQ(Token().pfnCallCount(SLOT_ENTRY_INITTOKEN), u4InitCalls);
}

TEST_F(SlotCheckTokenTest, DestructiveRefusesAKeyOfAnotherIdentifier)
{
    InsertPreparedKey(DefaultKeyConfig());
    slotcheck::CheckOptions opt = Options(true, true, false);
    opt.strDestructiveTarnId = "SLOTCHECK0000099";
    std::string strNotices;
    opt.pfnOnNotice = [&strNotices](const std::string &str) { strNotices += str + "\n"; };
    const u32 u4PinCalls = Token().pfnCallCount(SLOT_ENTRY_VERIFYPIN);
    const u32 u4CreateCalls = Token().pfnCallCount(SLOT_ENTRY_CREATECONTAINER);
    const u32 u4InitCalls = Token().pfnCallCount(SLOT_ENTRY_INITTOKEN);
    const RunReport report = RunSlotCheck(opt);
    ASSERT_TRUE(report.bAborted) << ReportText(report);
    EXPECT_NE(report.strAbort.find("--destructive refused"), std::string::npos) << report.strAbort;
    EXPECT_NE(report.strAbort.find(kTarnId), std::string::npos) << report.strAbort;
    EXPECT_EQ(strNotices, "");
    EXPECT_EQ(Token().pfnCallCount(SLOT_ENTRY_VERIFYPIN), u4PinCalls);
    EXPECT_EQ(Token().pfnCallCount(SLOT_ENTRY_CREATECONTAINER), u4CreateCalls);
    EXPECT_EQ(Token().pfnCallCount(SLOT_ENTRY_INITTOKEN), u4InitCalls);
}

TEST_F(SlotCheckTokenTest, DestructiveSaysTheContainersWillBeRemoved)
{
    InsertPreparedKey(DefaultKeyConfig());
    slotcheck::CheckOptions opt = Options(true, true, false);
    std::string strNotices;
    opt.pfnOnNotice = [&strNotices](const std::string &str) { strNotices += str + "\n"; };
    const RunReport report = RunSlotCheck(opt);
    EXPECT_EQ(report.Count(CheckResult::Fail), 0u) << ReportText(report);
    EXPECT_NE(strNotices.find(std::string("the key ") + kTarnId), std::string::npos) << strNotices;
    EXPECT_NE(strNotices.find("every container of the key removed"), std::string::npos) << strNotices;
}

TEST_F(SlotCheckTokenTest, NoKeyStopsTheRunWithAClearMessage)
{
    const RunReport report = RunSlotCheck(Options(false, false, false));
    ASSERT_TRUE(report.bAborted) << ReportText(report);
    EXPECT_EQ(report.strAbort, "no key present in slot 3");
    EXPECT_EQ(report.Count(CheckResult::Fail), 0u) << ReportText(report);
    // What ran before still shows, the calling convention of those calls last.
    ASSERT_FALSE(report.vOutcomes.empty());
    EXPECT_EQ(report.vOutcomes.back().strId, "table.stdcall");
}

TEST_F(SlotCheckTokenTest, TableTheLibraryRefusesStopsTheRun)
{
    SetEnvironmentVariableA("TARN_SLOTCHECK_FORWARD", "refuse");
    slotcheck::CheckOptions opt = Options(false, false, false);
    opt.strLibraryPath = ForwardingLibraryPath();
    const RunReport report = RunSlotCheck(opt);
    ASSERT_TRUE(report.bAborted) << ReportText(report);
    EXPECT_NE(report.strAbort.find("refuses the table the driver sets (result 5A0000FF)"), std::string::npos)
        << report.strAbort;
    const slotcheck::CheckOutcome *pHeader = Outcome(report, "table.header");
    ASSERT_NE(pHeader, nullptr);
    EXPECT_EQ(pHeader->result, CheckResult::Fail);
}

TEST_F(SlotCheckTokenTest, MissingLibraryStopsTheRunWithItsPath)
{
    slotcheck::CheckOptions opt = Options(false, false, false);
    opt.strLibraryPath = ProgramFolder() + "no_such_slot_library.dll";
    const RunReport report = RunSlotCheck(opt);
    ASSERT_TRUE(report.bAborted);
    EXPECT_NE(report.strAbort.find("no slot library at"), std::string::npos) << report.strAbort;
    EXPECT_NE(report.strAbort.find("no_such_slot_library.dll"), std::string::npos) << report.strAbort;
    EXPECT_TRUE(report.vOutcomes.empty());
}

} // namespace
} // namespace slotcheck_test

namespace slotcheck_test {
namespace {

struct LeadingZeroCase {
    const char *pszWhy;
    u32 u4Coord; // 0 X, 1 Y
    const char *pszDetail;
};
TARN_PRINT_CASE_AS_WHY(LeadingZeroCase)

class SlotCheckLeadingZeroTest : public SlotCheckTokenTest, public ::testing::WithParamInterface<LeadingZeroCase> {};

// A coordinate whose first byte is zero is still a 32-byte big-endian field:
// the point is on the curve read that way, and the generation passes.
TEST_P(SlotCheckLeadingZeroTest, Sm2KeyWithALeadingZeroCoordinatePasses)
{
    InsertPreparedKey(DefaultKeyConfig());
    // Both key pairs the run generates in its SM2 container.
    ASSERT_EQ(Token().pfnForceSm2LeadingZero(kSlot, GetParam().u4Coord, 2), SOFT_OK);
    const slotcheck::RunReport report = slotcheck::RunSlotCheck(Options(true, true, false));
    const slotcheck::CheckOutcome *pGen = Outcome(report, "gen.sm2");
    ASSERT_NE(pGen, nullptr) << ReportText(report);
    EXPECT_EQ(pGen->result, slotcheck::CheckResult::Pass) << slotcheck::FormatOutcomeLine(*pGen);
    EXPECT_NE(pGen->strDetail.find(GetParam().pszDetail), std::string::npos) << pGen->strDetail;
    EXPECT_EQ(report.Count(slotcheck::CheckResult::Fail), 0u) << ReportText(report);
}

INSTANTIATE_TEST_SUITE_P(
    Coordinates, SlotCheckLeadingZeroTest,
    ::testing::Values(LeadingZeroCase{"X", 0, "X begins with a zero byte; on the curve as 32 bytes"},
                      LeadingZeroCase{"Y", 1, "Y begins with a zero byte; on the curve as 32 bytes"}),
    CaseNameFromWhy());

} // namespace
} // namespace slotcheck_test
