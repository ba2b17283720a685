// The slot-call trace's switch at start-up, through the core library and the
// software token: off, the module's table is the token's own and nothing is
// traced; on, the entries the driver calls are the trace's stubs around the
// token's entries, from the start-up's own calls on.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "CaptureLogger.h"
#include "CaseNames.h"
#include "SoftTokenApi.h"
#include "TestConfig.h"
#include "interface/KeyEvents.h"
#include "interface/ModuleState.h"
#include "interface/TarnVorel.h"
#include "slot/SlotLibrary.h"
#include "slot/SlotTrace.h"

namespace {

// Fixture that compares the module's live table, g_SlotFunctionList, with a second table bound
// straight from the same token. Both are read as arrays of pointers starting at SlotInitialize, so
// the entries must lie next to each other in the order of the SLOT_FUNCTION_COUNT indexes.
class SlotTraceSwitchTest : public ::testing::Test {
protected:
    // Runs once per suite, so again for SlotTraceOffTest, which inherits it.
    static void SetUpTestSuite() { ModuleProcessAttach(GetModuleHandleA(nullptr)); }
    void SetUp() override
    {
        ASSERT_TRUE(m_token.Load()) << "software token beside the test program";
        // The cases compare absolute call counts, so each has to start from a reset token.
        m_token.pfnReset();
        ASSERT_EQ(0u, SlotBindFunctionList(m_token.pfnGetFunctionList, &m_library));
    }
    void TearDown() override
    {
        // Also ends a session that a failed assertion left open. The result is not checked,
        // because most cases have already stopped the module themselves.
        Uninitialize();
        RemoveConfigFile();
    }

    // The trace's records so far.
    std::vector<std::string> TraceTexts()
    {
        std::vector<std::string> v;
        for (const CapturedRecord &rec : m_log->Records()) {
            if (rec.strSource == LOG_SRC_SLOTTRACE) {
                // Durations differ from run to run; " in 37 us" becomes " in N us" so that whole
                // texts can be compared.
                v.push_back(std::regex_replace(rec.strText, std::regex(" in [0-9]+ us"), " in N us"));
            }
        }
        return v;
    }

    // Entries of the module's table that differ from the token's.
    std::vector<u32> EntriesNotTheLibrarys() const
    {
        // Collects indexes instead of asserting, so that a case can require either no difference
        // or at least one.
        std::vector<u32> v;
        void *const *ppLibrary = reinterpret_cast<void *const *>(&m_library.SlotInitialize);
        void *const *ppModule = reinterpret_cast<void *const *>(&g_SlotFunctionList.SlotInitialize);
        for (u32 i = 0; i < SLOT_FUNCTION_COUNT; ++i) {
            if (ppModule[i] != ppLibrary[i]) {
                v.push_back(i);
            }
        }
        return v;
    }

    // Checks both ends of the trace: the module's entry is the stub, and the target behind that
    // stub is the token's entry. An entry for which SlotTraceStub gives null must be the token's
    // own.
    void ExpectTracedTable() const
    {
        void *const *ppLibrary = reinterpret_cast<void *const *>(&m_library.SlotInitialize);
        void *const *ppModule = reinterpret_cast<void *const *>(&g_SlotFunctionList.SlotInitialize);
        void *const *ppTarget = reinterpret_cast<void *const *>(&SlotTraceTarget().SlotInitialize);
        for (u32 i = 0; i < SLOT_FUNCTION_COUNT; ++i) {
            if (SlotTraceStub(i) != nullptr) {
                EXPECT_EQ(SlotTraceStub(i), ppModule[i]) << "entry " << i;
                EXPECT_EQ(ppLibrary[i], ppTarget[i]) << "entry " << i << ": its stub calls the token's";
            } else {
                EXPECT_EQ(ppLibrary[i], ppModule[i]) << "entry " << i;
            }
        }
    }

    SoftTokenApi m_token;
    ScopedCaptureLogger m_log;
    // Filled in SetUp without going through Initialize, so no start-up can put stubs into it.
    SlotFunctionList m_library;
};

struct OffCase {
    const char *pszWhy;
    const char *pszBody;
    bool bNote; // the start-up says that the value was not understood
};
TARN_PRINT_CASE_AS_WHY(OffCase)

class SlotTraceOffTest : public SlotTraceSwitchTest, public ::testing::WithParamInterface<OffCase> {};

// Runs a traced session and then one with the case's configuration, in the same process, so that
// stubs left in the table by the first would show in the second.
TEST_P(SlotTraceOffTest, TheTableIsTheLibrarysOwnAndNothingIsTraced)
{
    const OffCase &c = GetParam();
    // A traced session before: the next start-up must leave no stub behind.
    ASSERT_TRUE(WriteConfigFileLines("UserPin=12345678\r\nSlotTrace=1"));
    ASSERT_EQ(1, Initialize(0));
    // Proves that the first session really had stubs; without this the comparison after the second
    // start-up could pass for the wrong reason.
    ASSERT_FALSE(EntriesNotTheLibrarys().empty());
    ASSERT_EQ(1, Uninitialize());
    // Drops the traced session's records, so that the checks below see the second session alone.
    m_log->Clear();

    ASSERT_TRUE(WriteConfigFileLines(c.pszBody));
    ASSERT_EQ(1, Initialize(0)) << c.pszWhy;
    EXPECT_EQ(std::vector<u32>(), EntriesNotTheLibrarys()) << c.pszWhy;
    // Size and version are not among the pointers that EntriesNotTheLibrarys compares.
    EXPECT_EQ(g_SlotFunctionList.u4Size, m_library.u4Size);
    EXPECT_EQ(g_SlotFunctionList.u4Version, m_library.u4Version);
    ASSERT_EQ(1, Uninitialize());
    // Read after Uninitialize, so that a traced SlotFinalize would be caught too.
    EXPECT_EQ(std::vector<std::string>(), TraceTexts()) << c.pszWhy;
    // Compared with bNote in both directions: the message must be there for "yes" and "2", and
    // absent for a missing, empty or 0 value.
    EXPECT_EQ(c.bNote, m_log->Contains("SlotTrace is neither 0 nor 1: the slot-call trace stays off")) << c.pszWhy;
    // A value that is not understood does not make the start-up fail.
    EXPECT_TRUE(m_log->Contains("Vorel Initialize leave u4Result = 00000000"));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SlotTraceOffTest,
    ::testing::Values(OffCase{"no SlotTrace key", "UserPin=12345678", false},
                      OffCase{"SlotTrace 0", "UserPin=12345678\r\nSlotTrace=0", false},
                      OffCase{"SlotTrace empty", "UserPin=12345678\r\nSlotTrace=", false},
                      OffCase{"SlotTrace yes is not understood", "UserPin=12345678\r\nSlotTrace=yes", true},
                      OffCase{"SlotTrace 2 is not understood", "UserPin=12345678\r\nSlotTrace=2", true}),
    CaseNameFromWhy());

TEST_F(SlotTraceSwitchTest, OnTheStartUpsOwnCallsAreTracedThroughStubsAroundTheLibrarysEntries)
{
    ASSERT_TRUE(WriteConfigFileLines("UserPin=12345678\r\nSlotTrace=1"));
    ASSERT_EQ(1, Initialize(0));
    ExpectTracedTable();
    // The token counts one call for each entry, so a stub passes its call on exactly once.
    EXPECT_EQ(1u, m_token.pfnCallCount(SLOT_ENTRY_SETEVENTCALLBACK));
    EXPECT_EQ(1u, m_token.pfnCallCount(SLOT_ENTRY_INITIALIZE));
    ASSERT_EQ(1, Uninitialize());
    EXPECT_EQ(1u, m_token.pfnCallCount(SLOT_ENTRY_FINALIZE));

    char szCallback[16];
    // The record shows the callback as eight upper-case hex digits, so the address is cut to its
    // low 32 bits here as well.
    std::snprintf(szCallback, sizeof(szCallback), "%08X",
                  static_cast<u32>(reinterpret_cast<uintptr_t>(&KeyEventCallback)));
    const std::vector<std::string> vTexts = TraceTexts();
    ASSERT_EQ(4u, vTexts.size());
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // frequency after it depends on the machine.
    EXPECT_EQ(0u, vTexts[0].rfind("SlotTrace on, performance counter frequency = ", 0)) << vTexts[0];
    EXPECT_EQ(std::string("SlotSetEventCallback(u4Arg0 = 4, u4Arg1 = 1, pfnCallback = ") + szCallback +
                  ") = 00000000 in N us",
              vTexts[1]);
    EXPECT_EQ("SlotInitialize() = 00000000 in N us", vTexts[2]);
    EXPECT_EQ("SlotFinalize() = 00000000 in N us", vTexts[3]);

    // In order among the exports' records, at level 1.
    std::vector<std::string> vOrder;
    for (const CapturedRecord &rec : m_log->Records()) {
        if (rec.strSource == LOG_SRC_SLOTTRACE) {
            EXPECT_EQ(LOG_TRACE, rec.u4Level);
            // Keeps the function name before the bracket. A text without a bracket stays whole,
            // because find then returns npos.
            vOrder.push_back(rec.strText.substr(0, rec.strText.find('(')));
        } else if (rec.strText.rfind("Vorel Initialize leave", 0) == 0 || rec.strText.rfind("Vorel Uninitialize", 0) == 0) {
            vOrder.push_back(rec.strText);
        }
    }
    // The start-up's calls must come before Initialize's leave record, and SlotFinalize between
    // the enter and leave records of Uninitialize.
    EXPECT_EQ((std::vector<std::string>{vTexts[0].substr(0, vTexts[0].find('(')), "SlotSetEventCallback",
                                        "SlotInitialize", "Vorel Initialize leave u4Result = 00000000",
                                        "Vorel Uninitialize enter", "SlotFinalize", "Vorel Uninitialize leave"}),
              vOrder);
}

TEST_F(SlotTraceSwitchTest, AFailingStartUpCallIsTracedWithItsCode)
{
    ASSERT_TRUE(WriteConfigFileLines("UserPin=12345678\r\nSlotTrace=1"));
    m_token.pfnInjectFault(SLOT_ENTRY_INITIALIZE, 0x5A0000F1, 1);
    EXPECT_EQ(0, Initialize(0));
    const std::vector<std::string> vTexts = TraceTexts();
    // Opening record, callback and the failing SlotInitialize: at this point no SlotFinalize has
    // been traced.
    ASSERT_EQ(3u, vTexts.size());
    EXPECT_EQ("SlotInitialize() = 5A0000F1 in N us", vTexts[2]);
    EXPECT_TRUE(m_log->Contains("Vorel Initialize leave u4Result = 5A0000F1"));
}

// Three start-ups on one token and one log, neither cleared in between: off, on, and on again with
// the same file.
TEST_F(SlotTraceSwitchTest, EachStartUpReadsTheSwitchAgain)
{
    ASSERT_TRUE(WriteConfigFileLines("UserPin=12345678"));
    ASSERT_EQ(1, Initialize(0));
    EXPECT_EQ(std::vector<u32>(), EntriesNotTheLibrarys());
    ASSERT_EQ(1, Uninitialize());
    EXPECT_EQ(std::vector<std::string>(), TraceTexts());

    ASSERT_TRUE(WriteConfigFileLines("UserPin=12345678\r\nSlotTrace=1"));
    ASSERT_EQ(1, Initialize(0));
    ExpectTracedTable();
    ASSERT_EQ(1, Uninitialize());
    // Traced twice in a row: the stubs still call the token, not themselves.
    ASSERT_EQ(1, Initialize(0));
    ExpectTracedTable();
    // The untraced start-up counts as well: 1 + 2 = 3.
    EXPECT_EQ(3u, m_token.pfnCallCount(SLOT_ENTRY_INITIALIZE));
    ASSERT_EQ(1, Uninitialize());
    // Two traced sessions of four records each; the untraced one added none.
    EXPECT_EQ(8u, TraceTexts().size()) << "opening record, callback, start and stop, twice";
}

} // namespace
