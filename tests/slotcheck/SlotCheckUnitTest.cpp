// tarnslotcheck's parts alone: the thunk that measures an entry's stack,
// the checked table and the calling-convention check over it, the guarded
// output areas, the JSON reader and report, the reference comparison and
// the command line.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "slotcheck/CheckContext.h"
#include "slotcheck/CheckedTable.h"
#include "slotcheck/GuardedArea.h"
#include "slotcheck/SlotCallThunk.h"
#include "slotcheck/SlotCheckCommandLine.h"
#include "slotcheck/SlotCheckJson.h"
#include "slotcheck/SlotCheckReport.h"
#include "slotcheck/SlotEntries.h"
#include "tarn/ResultCodes.h"

using namespace slotcheck;

extern "C" {
__attribute__((noinline)) u32 __stdcall ThunkStd0() { return 7; }
__attribute__((noinline)) u32 __stdcall ThunkStd3(u32 a, u32 b, u32 c) { return a * 100 + b * 10 + c; }
__attribute__((noinline)) u32 __stdcall ThunkStd8(u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g, u32 h)
{
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}
__attribute__((noinline)) u32 __cdecl ThunkCdecl3(u32 a, u32 b, u32 c) { return a * 100 + b * 10 + c; }
// A stdcall entry of four arguments that the caller believes to take three.
__attribute__((noinline)) u32 __stdcall ThunkStd4(u32 a, u32 b, u32 c, u32 d) { return a * 100 + b * 10 + c + 0 * d; }

__attribute__((noinline)) u32 __cdecl FakeCdeclGetTarnId(u32 u4SlotId, u8 *pu1Id, u32 *pu4Len)
{
    std::memcpy(pu1Id, "CDECLKEY00000001", 16);
    *pu4Len = 16;
    return u4SlotId;
}
__attribute__((noinline)) u32 __stdcall FakeStdLock(u32 u4SlotId) { return u4SlotId + 1; }
}

namespace {

// ---- the thunk ----

struct ThunkCase {
    const char *pszWhy;
    const void *pfn;
    std::vector<u32> vArgs;
    u32 u4Result;
    i32 iImbalance;
};
TARN_PRINT_CASE_AS_WHY(ThunkCase)

class SlotCallThunkTest : public ::testing::TestWithParam<ThunkCase> {};

TEST_P(SlotCallThunkTest, MeasuresTheStackAndPutsItBack)
{
    const ThunkCase &c = GetParam();
    // Locals on both sides of the call: a stack left moved would change
    // where the compiler finds them.
    volatile u32 u4Before = 0x11223344;
    i32 iImbalance = 12345;
    const u32 u4Result =
        SlotCallChecked(c.pfn, c.vArgs.empty() ? nullptr : c.vArgs.data(), static_cast<u32>(c.vArgs.size()), &iImbalance);
    volatile u32 u4After = 0x55667788;
    EXPECT_EQ(u4Result, c.u4Result);
    EXPECT_EQ(iImbalance, c.iImbalance);
    EXPECT_EQ(u4Before, 0x11223344u);
    EXPECT_EQ(u4After, 0x55667788u);
}

INSTANTIATE_TEST_SUITE_P(
    Conventions, SlotCallThunkTest,
    ::testing::Values(
        ThunkCase{"stdcall without arguments", reinterpret_cast<const void *>(&ThunkStd0), {}, 7, 0},
        ThunkCase{"stdcall with three", reinterpret_cast<const void *>(&ThunkStd3), {1, 2, 3}, 123, 0},
        ThunkCase{"stdcall with eight", reinterpret_cast<const void *>(&ThunkStd8), {1, 1, 1, 1, 1, 1, 1, 2}, 44, 0},
        ThunkCase{"cdecl leaves its three arguments", reinterpret_cast<const void *>(&ThunkCdecl3), {4, 5, 6}, 456,
                  -12},
        ThunkCase{"stdcall that takes one argument more", reinterpret_cast<const void *>(&ThunkStd4), {7, 8, 9}, 789,
                  4}),
    CaseNameFromWhy());

// ---- the checked table and the calling-convention check ----

class CheckedTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetCheckedRecords();
        SlotFunctionList raw;
        std::memset(&raw, 0, sizeof(raw));
        raw.SlotGetTarnId = reinterpret_cast<PFN_SlotGetTarnId>(reinterpret_cast<void *>(&FakeCdeclGetTarnId));
        raw.SlotLock = &FakeStdLock;
        BindCheckedTable(raw);
    }
    void TearDown() override { ResetCheckedRecords(); }
};

TEST_F(CheckedTableTest, ACdeclEntryIsMeasuredAndItsCallerKeepsItsStack)
{
    u8 au1Id[32] = {};
    u32 u4Len = 32;
    volatile u32 u4Guard = 0xCAFEF00D;
    EXPECT_EQ(CheckedTable().SlotGetTarnId(9, au1Id, &u4Len), 9u);
    EXPECT_EQ(u4Guard, 0xCAFEF00Du);
    EXPECT_EQ(u4Len, 16u);
    EXPECT_EQ(std::memcmp(au1Id, "CDECLKEY00000001", 16), 0);
    const EntryRecord record = CheckedRecord(SLOT_ENTRY_GETTARNID);
    EXPECT_EQ(record.u4Calls, 1u);
    EXPECT_EQ(record.u4Unbalanced, 1u);
    EXPECT_EQ(record.iImbalance, -12);
    EXPECT_EQ(CheckedTable().SlotLock(4), 5u);
    EXPECT_EQ(CheckedRecord(SLOT_ENTRY_LOCK).u4Unbalanced, 0u);
}

TEST_F(CheckedTableTest, ANullEntryAnswersAsTheDriversStandIn)
{
    EXPECT_EQ(CheckedTable().SlotUnlock(1), TARN_ERROR_SLOT_NOT_LOADED);
    const EntryRecord record = CheckedRecord(SLOT_ENTRY_UNLOCK);
    EXPECT_EQ(record.u4NullCalls, 1u);
    EXPECT_EQ(record.u4Calls, 0u);
}

TEST_F(CheckedTableTest, TheCallingConventionCheckNamesTheEntryAndItsExports)
{
    CheckOptions opt;
    CheckContext ctx(opt);
    ctx.bTableCalled = true;
    u8 au1Id[32] = {};
    u32 u4Len = 32;
    CheckedTable().SlotGetTarnId(1, au1Id, &u4Len);
    CheckedTable().SlotLock(1);
    CheckOutcome out;
    CheckCallingConvention(ctx, out);
    EXPECT_EQ(out.result, CheckResult::Fail) << out.strDetail;
    EXPECT_NE(out.strDetail.find("1 of 2 entries called are not stdcall: SlotGetTarnId left 12 bytes of its "
                                 "arguments on the stack (cdecl)"),
              std::string::npos)
        << out.strDetail;
    EXPECT_NE(std::find(out.vExports.begin(), out.vExports.end(), "WaitKeyEvent"), out.vExports.end());
    EXPECT_NE(std::find(out.vExports.begin(), out.vExports.end(), "ClearKey"), out.vExports.end());
}

TEST_F(CheckedTableTest, BalancedCallsPass)
{
    CheckOptions opt;
    CheckContext ctx(opt);
    ctx.bTableCalled = true;
    CheckedTable().SlotLock(1);
    CheckOutcome out;
    CheckCallingConvention(ctx, out);
    EXPECT_EQ(out.result, CheckResult::Pass) << out.strDetail;
}

// ---- the guarded areas ----

struct GuardCase {
    const char *pszWhy;
    u32 u4Room;
    u32 u4WritePast; // bytes written after the room
    bool bReadPast;  // one byte read after the room
};
TARN_PRINT_CASE_AS_WHY(GuardCase)

class GuardedAreaTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardedAreaTest, SeesAnAccessPastTheRoomAndLetsTheCallerGoOn)
{
    const GuardCase &c = GetParam();
    GuardedArea area(c.u4Room, 0xA5);
    ASSERT_TRUE(area.Valid());
    volatile u8 *pu1 = area.Data();
    for (u32 i = 0; i < c.u4Room + c.u4WritePast; ++i) {
        pu1[i] = 0x42;
    }
    u8 u1Read = 0;
    if (c.bReadPast) {
        u1Read = pu1[c.u4Room + c.u4WritePast];
    }
    const bool bPast = c.u4WritePast > 0 || c.bReadPast;
    EXPECT_EQ(area.Overran(), bPast);
    EXPECT_EQ(area.BytesWrittenPast(), c.u4WritePast);
    EXPECT_EQ(area.ChangedExtent(), c.u4Room);
    EXPECT_EQ(u1Read, 0);
    area.Refill(0x5A);
    EXPECT_FALSE(area.Overran());
    EXPECT_EQ(area.BytesChanged(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Accesses, GuardedAreaTest,
                         ::testing::Values(GuardCase{"within the room", 32, 0, false},
                                           GuardCase{"one byte written past", 32, 1, false},
                                           GuardCase{"several bytes written past", 516, 9, false},
                                           GuardCase{"one byte read past", 4096, 0, true},
                                           GuardCase{"a room of a whole page", 4096, 4, false}),
                         CaseNameFromWhy());

// ---- JSON ----

struct JsonCase {
    const char *pszWhy;
    const char *pszText;
    bool bValid;
};
TARN_PRINT_CASE_AS_WHY(JsonCase)

class JsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonTest, ReadsValidTextAndRefusesTheRest)
{
    JsonValue value;
    std::string strWhy;
    EXPECT_EQ(ParseJson(GetParam().pszText, &value, &strWhy), GetParam().bValid) << strWhy;
    if (!GetParam().bValid) {
        EXPECT_NE(strWhy.find(" at byte "), std::string::npos) << strWhy;
    }
}

std::string Nested(int iDepth)
{
    return std::string(iDepth, '[') + std::string(iDepth, ']');
}

const std::string kDeep33 = Nested(34);
const std::string kDeep32 = Nested(32);

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonTest,
    ::testing::Values(JsonCase{"object with every kind", "{\"a\": [1, -2.5e3, true, false, null], \"b\": {\"c\": \"d\"}}", true},
                      JsonCase{"escapes and surrogates", "\"q\\\" b\\\\ n\\n u\\u00e9 \\ud83d\\ude00\"", true},
                      JsonCase{"white space around", " \r\n\t[] \n", true},
                      JsonCase{"nesting at the bound", kDeep32.c_str(), true},
                      JsonCase{"nesting past the bound", kDeep33.c_str(), false},
                      JsonCase{"unterminated object", "{\"a\": 1", false},
                      JsonCase{"member without value", "{\"a\": }", false},
                      JsonCase{"trailing comma", "[1, 2,]", false},
                      JsonCase{"unknown escape", "\"\\x\"", false},
                      JsonCase{"unterminated string", "\"abc", false},
                      JsonCase{"control character in a string", "\"a\x01\"", false},
                      JsonCase{"lone surrogate", "\"\\ud800\"", false},
                      JsonCase{"text after the value", "{} x", false},
                      JsonCase{"empty text", "", false}),
    CaseNameFromWhy());

TEST(JsonTest, DecodesEscapesToUtf8)
{
    JsonValue value;
    std::string strWhy;
    ASSERT_TRUE(ParseJson("\"a\\u00e9\\ud83d\\ude00\\t\"", &value, &strWhy)) << strWhy;
    EXPECT_EQ(value.strValue, "a\xC3\xA9\xF0\x9F\x98\x80\t");
}

// ---- the report and the reference ----

RunReport SampleReport()
{
    RunReport report;
    report.identity.strLibraryFile = "maker.dll";
    report.identity.strLibraryVersion = "1.2.3.4";
    report.identity.strTarnId = "KEY0000000000001";
    report.identity.u4SlotId = 2;
    report.identity.u4DeviceNumber = 0x20260002;
    report.identity.bHaveDeviceNumber = true;
    const struct {
        const char *pszId;
        CheckResult result;
        const char *pszDetail;
    } kOutcomes[] = {
        {"table.header", CheckResult::Pass, "answered 00000000"},
        {"identity.length", CheckResult::Fail, "reported \"20\" bytes\\ but wrote 16\n\tand\x01 so on"},
        {"keyop.usage", CheckResult::Skip, "no key usage"},
    };
    for (const auto &o : kOutcomes) {
        CheckOutcome out;
        out.strId = o.pszId;
        out.strTitle = "title of " + out.strId;
        out.result = o.result;
        out.strDetail = o.pszDetail;
        out.vExports = {"VerifyKey", "GetCert"};
        out.strConsequence = "what the user sees";
        report.vOutcomes.push_back(out);
    }
    return report;
}

TEST(SlotCheckReportTest, JsonReportReadsBackWithEveryField)
{
    const RunReport report = SampleReport();
    const std::string strJson = ReportJson(report);
    for (char c : strJson) {
        ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << static_cast<int>(c);
    }
    JsonValue root;
    std::string strWhy;
    ASSERT_TRUE(ParseJson(strJson, &root, &strWhy)) << strWhy << "\n" << strJson;
    const JsonValue *pLibrary = root.Member("library");
    ASSERT_NE(pLibrary, nullptr);
    EXPECT_EQ(pLibrary->Member("file")->strValue, "maker.dll");
    EXPECT_EQ(pLibrary->Member("version")->strValue, "1.2.3.4");
    const JsonValue *pKey = root.Member("key");
    ASSERT_NE(pKey, nullptr);
    EXPECT_EQ(pKey->Member("tarnId")->strValue, "KEY0000000000001");
    EXPECT_EQ(pKey->Member("deviceNumber")->strValue, "0x20260002");
    const JsonValue *pChecks = root.Member("checks");
    ASSERT_NE(pChecks, nullptr);
    ASSERT_EQ(pChecks->vItems.size(), 3u);
    const JsonValue &second = pChecks->vItems[1];
    EXPECT_EQ(second.Member("id")->strValue, "identity.length");
    EXPECT_EQ(second.Member("result")->strValue, "FAIL");
    EXPECT_EQ(second.Member("detail")->strValue, report.vOutcomes[1].strDetail);
    EXPECT_EQ(second.Member("consequence")->strValue, "what the user sees");
    ASSERT_EQ(second.Member("exports")->vItems.size(), 2u);
    EXPECT_EQ(second.Member("exports")->vItems[1].strValue, "GetCert");
    const JsonValue *pSummary = root.Member("summary");
    ASSERT_NE(pSummary, nullptr);
    EXPECT_EQ(pSummary->Member("passed")->dValue, 1);
    EXPECT_EQ(pSummary->Member("failed")->dValue, 1);
    EXPECT_EQ(pSummary->Member("skipped")->dValue, 1);

    ReferenceReport reference;
    ASSERT_TRUE(ParseReportJson(strJson, &reference, &strWhy)) << strWhy;
    EXPECT_EQ(reference.strTarnId, "KEY0000000000001");
    ASSERT_EQ(reference.vChecks.size(), 3u);
    EXPECT_EQ(reference.vChecks[2].strId, "keyop.usage");
    EXPECT_EQ(reference.vChecks[2].strResult, "SKIP");
    EXPECT_TRUE(CompareWithReference(report, reference).empty());
}

TEST(SlotCheckReportTest, ComparisonNamesEveryChangedCheck)
{
    RunReport report = SampleReport();
    ReferenceReport reference;
    reference.vChecks = {{"table.header", "PASS"}, {"identity.length", "PASS"}, {"gone.check", "PASS"}};
    const std::vector<ReferenceChange> vChanges = CompareWithReference(report, reference);
    ASSERT_EQ(vChanges.size(), 3u);
    EXPECT_EQ(FormatChange(vChanges[0]), "changed: identity.length: PASS in the reference, FAIL now");
    EXPECT_EQ(FormatChange(vChanges[1]), "changed: keyop.usage: absent in the reference, SKIP now");
    EXPECT_EQ(FormatChange(vChanges[2]), "changed: gone.check: PASS in the reference, absent now");
}

struct ReportTextCase {
    const char *pszWhy;
    const char *pszText;
    const char *pszWhyContains;
};
TARN_PRINT_CASE_AS_WHY(ReportTextCase)

class ReportTextTest : public ::testing::TestWithParam<ReportTextCase> {};

TEST_P(ReportTextTest, RefusesWhatIsNoReport)
{
    ReferenceReport reference;
    std::string strWhy;
    EXPECT_FALSE(ParseReportJson(GetParam().pszText, &reference, &strWhy));
    EXPECT_NE(strWhy.find(GetParam().pszWhyContains), std::string::npos) << strWhy;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReportTextTest,
    ::testing::Values(ReportTextCase{"not JSON", "tool: tarnslotcheck", "not JSON"},
                      ReportTextCase{"another tool", "{\"tool\": \"other\", \"checks\": []}", "not a tarnslotcheck report"},
                      ReportTextCase{"checks not a list", "{\"tool\": \"tarnslotcheck\", \"checks\": {}}",
                                     "not a tarnslotcheck report"},
                      ReportTextCase{"a check without result",
                                     "{\"tool\": \"tarnslotcheck\", \"checks\": [{\"id\": \"a\"}]}",
                                     "check 1 of the report has no"}),
    CaseNameFromWhy());

TEST(SlotCheckReportTest, LinesAndSummary)
{
    const RunReport report = SampleReport();
    const std::string strLine = FormatOutcomeLine(report.vOutcomes[0]);
    EXPECT_EQ(strLine.substr(0, 18), "table.header      ");
    EXPECT_NE(strLine.find(" PASS  answered 00000000"), std::string::npos) << strLine;
    EXPECT_EQ(FormatSummary(report), "1 passed, 1 failed, 1 skipped");
}

// ---- the command line ----

struct CommandCase {
    const char *pszWhy;
    std::vector<const char *> vArgs;
    const char *pszError; // null: accepted
};
TARN_PRINT_CASE_AS_WHY(CommandCase)

class CommandLineTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLineTest, AcceptsOrNamesTheFault)
{
    std::vector<char *> vArgv{const_cast<char *>("tarnslotcheck")};
    for (const char *psz : GetParam().vArgs) {
        vArgv.push_back(const_cast<char *>(psz));
    }
    CommandLine cmd;
    std::string strError;
    const bool bOk = ParseCommandLine(static_cast<int>(vArgv.size()), vArgv.data(), &cmd, &strError);
    if (GetParam().pszError == nullptr) {
        EXPECT_TRUE(bOk) << strError;
    } else {
        EXPECT_FALSE(bOk);
        EXPECT_NE(strError.find(GetParam().pszError), std::string::npos) << strError;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(CommandCase{"no options", {}, nullptr},
                      CommandCase{"every level", {"--pin-stdin", "--destructive", "KEY1", "--events"}, nullptr},
                      CommandCase{"values inline", {"--slot=16", "--json=r.json", "--event-wait=5"}, nullptr},
                      CommandCase{"destructive without the PIN", {"--destructive", "KEY1"}, "needs --pin-stdin"},
                      CommandCase{"slot 0", {"--slot", "0"}, "--slot takes a slot id from 1 to 16"},
                      CommandCase{"slot 17", {"--slot", "17"}, "--slot takes a slot id from 1 to 16"},
                      CommandCase{"slot not a number", {"--slot", "1x"}, "--slot takes"},
                      CommandCase{"value missing", {"--json"}, "--json needs a value"},
                      CommandCase{"flag with a value", {"--events=1"}, "--events takes no value"},
                      CommandCase{"event wait 0", {"--event-wait", "0"}, "--event-wait takes seconds"},
                      CommandCase{"identifier too long", {"--pin-stdin", "--destructive", "123456789012345678901234567890123"},
                                  "--destructive takes the key's identifier"},
                      CommandCase{"unknown option", {"--frobnicate"}, "unknown option: --frobnicate"},
                      CommandCase{"positional argument", {"lib.dll"}, "unknown option: lib.dll"}),
    CaseNameFromWhy());

TEST(CommandLineTest, LevelsReachTheOptions)
{
    char *apszArgv[] = {const_cast<char *>("tarnslotcheck"), const_cast<char *>("--pin-stdin"),
                        const_cast<char *>("--destructive"), const_cast<char *>("KEY1"),
                        const_cast<char *>("--slot"), const_cast<char *>("7"), const_cast<char *>("--event-wait"),
                        const_cast<char *>("9")};
    CommandLine cmd;
    std::string strError;
    ASSERT_TRUE(ParseCommandLine(8, apszArgv, &cmd, &strError)) << strError;
    EXPECT_TRUE(cmd.options.bPin);
    EXPECT_TRUE(cmd.options.bDestructive);
    EXPECT_EQ(cmd.options.strDestructiveTarnId, "KEY1");
    EXPECT_EQ(cmd.options.u4SlotId, 7u);
    EXPECT_EQ(cmd.options.u4EventWaitMs, 9000u);
    EXPECT_FALSE(cmd.options.bEvents);
}

// ---- the table of checks ----

TEST(CheckTableTest, EveryCheckNamesItsExportsAndConsequence)
{
    const std::vector<std::string> vKnown = {
        "Initialize", "Uninitialize", "GetDllInfo", "WaitKeyEvent", "Finish", "ClearKey", "GenerateKeyPairs",
        "DoWithRSAPrivateKey", "DoWithSM2PrivateKey4Sign", "ImportSignCert", "ImportEncryptCertAndPrivateKey",
        "VerifyKey", "GetSignCertSerialNumber", "GetCert"};
    std::vector<std::string> vIds;
    for (const CheckDef &def : CheckTable()) {
        EXPECT_EQ(std::find(vIds.begin(), vIds.end(), def.pszId), vIds.end()) << "twice: " << def.pszId;
        vIds.push_back(def.pszId);
        EXPECT_LT(std::strlen(def.pszTitle), 58u) << def.pszId;
        EXPECT_GT(std::strlen(def.pszConsequence), 10u) << def.pszId;
        const std::vector<std::string> vExports = SplitNames(def.pszExports);
        EXPECT_FALSE(vExports.empty()) << def.pszId;
        for (const std::string &strExport : vExports) {
            EXPECT_NE(std::find(vKnown.begin(), vKnown.end(), strExport), vKnown.end())
                << def.pszId << " names " << strExport;
        }
    }
    EXPECT_EQ(vIds.back(), "table.stdcall");
}

} // namespace
