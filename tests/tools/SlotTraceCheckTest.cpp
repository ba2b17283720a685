// tarnctl's side of the slot-call trace through its library: which records
// of a store count as a session's slot calls, the step that holds them
// against the token's counts, and the one configuration read tarnctl answers
// for the driver (every other read, the PIN's above all, is passed on).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "ClientConfig.h"
#include "DriverLog.h"
#include "Report.h"
#include "SlotTraceCheck.h"
#include "TraceSwitch.h"
#include "logging/LogRecord.h"
#include "slot/SlotFunctionList.h"
#include "slot/SlotTrace.h"

namespace {

// A record reduced to what decides whether it counts as a slot call: who wrote it, its text, and
// whether it came from this process.
struct StoredLine {
    const char *pszSource;
    const char *pszMessage;
    bool bOtherProcess;
};

// It has the trace's source and begins with "Slot" like a call does, so neither of these is enough
// to make a record a call.
const StoredLine kOpening = {LOG_SRC_SLOTTRACE, "SlotTrace on, performance counter frequency = 10000000 Hz", false};
const StoredLine kInitLeave = {".\\TarnVorel", "Vorel Initialize leave u4Result = 00000000", false};
// Entering Uninitialize does not end a session. The driver still calls the slot library after it,
// as kFinalize does in the cases, and only the leave record closes the count.
const StoredLine kUninitEnter = {".\\TarnVorel", "Vorel Uninitialize enter", false};
const StoredLine kUninitLeave = {".\\TarnVorel", "Vorel Uninitialize leave", false};
// The name before the parenthesis is the key the call is counted under, here "SlotLock". The
// arguments, result and time do not matter to the count.
const StoredLine kLock = {LOG_SRC_SLOTTRACE, "SlotLock(u4SlotId = 00000001) = 00000000 in 1 us", false};
const StoredLine kUnlock = {LOG_SRC_SLOTTRACE, "SlotUnlock(u4SlotId = 00000001) = 00000000 in 1 us", false};
const StoredLine kFinalize = {LOG_SRC_SLOTTRACE, "SlotFinalize() = 00000000 in 1 us", false};
// Differs from kLock in its process, so counting it would make two SlotLock calls out of one.
const StoredLine kOthersLock = {LOG_SRC_SLOTTRACE, "SlotLock(u4SlotId = 00000002) = 00000000 in 1 us", true};
// The driver's own record whose text happens to begin like a call.
const StoredLine kDriverText = {".\\TarnVorel", "SlotLock(u4SlotId = 00000001) failed", false};

// The counter starts at 0 in each test file, so the name's prefix is what keeps these stores apart
// from those of other tests in the same program.
std::string StorePath()
{
    char szDir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szDir);
    static unsigned s_uCount = 0;
    return std::string(szDir) + "TarnSlotTraceCheck_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(s_uCount++) + ".dat";
}

// Writes the lines as consecutive records in the given order. The order matters, because a session
// is the stretch of records up to its Uninitialize leave.
void WriteStore(const std::string &strPath, const std::vector<StoredLine> &vecLines)
{
    FILE *pFile = std::fopen(strPath.c_str(), "wb");
    ASSERT_NE(pFile, nullptr) << strPath;
    for (const StoredLine &line : vecLines) {
        // Reused for every line, and cleared so that no earlier source or message leaves bytes
        // behind.
        static BlkLogRecord s_blk;
        std::memset(&s_blk, 0, sizeof(s_blk));
        s_blk.m_u4Level = 1;
        std::snprintf(s_blk.m_szSource, sizeof(s_blk.m_szSource), "%s", line.pszSource);
        // Any id other than this process's own makes the record foreign, and adding 4 is enough
        // for that.
        s_blk.m_u4ProcessId = GetCurrentProcessId() + (line.bOtherProcess ? 4 : 0);
        s_blk.m_u4ThreadId = GetCurrentThreadId();
        std::snprintf(s_blk.m_szMessage, sizeof(s_blk.m_szMessage), "%s", line.pszMessage);
        ASSERT_EQ(std::fwrite(&s_blk, sizeof(s_blk), 1, pFile), 1u);
    }
    // The records must be flushed to the file before the log reads it.
    std::fclose(pFile);
}

// u4UninitCall says which session is meant by the number of its Uninitialize call, counted from 0.
// Where bRead is false the expected map is empty, as no counts are given for a session whose end
// is not stored.
struct SessionCase {
    std::vector<StoredLine> vecLines;
    u32 u4UninitCall;
    bool bRead;                              // the session's end is in the store
    std::map<std::string, u32> mapExpected;  // its calls
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(SessionCase)

class TracedSlotCallsTest : public ::testing::TestWithParam<SessionCase> {};

// Loads the store into a DriverLog and asks for the calls of one session. Both the return value
// and the whole map are compared, so a name too many fails just as a wrong count does.
TEST_P(TracedSlotCallsTest, CountsTheSessionsOwnTraceRecordsOnly)
{
    const SessionCase &c = GetParam();
    const std::string strStore = StorePath();
    WriteStore(strStore, c.vecLines);
    DriverLog log;
    log.UseStoreFile(strStore);
    log.AwaitRecord("Vorel", 0); // reads the whole store
    std::map<std::string, u32> mapCalls;
    EXPECT_EQ(c.bRead, log.TracedSlotCalls(c.u4UninitCall, mapCalls));
    EXPECT_EQ(c.mapExpected, mapCalls);
    DeleteFileA(strStore.c_str());
}

// In the second case call 1 is asked for: counting starts after the first Uninitialize leave, so
// the earlier SlotLock is left out and one SlotUnlock and one SlotFinalize remain. The third case
// asks for call 0 of a similar store and stops at the first leave. The last one asks for call 1
// where only one leave is stored, and gets no answer.
INSTANTIATE_TEST_SUITE_P(
    Stores, TracedSlotCallsTest,
    ::testing::Values(
        SessionCase{{kOpening, kInitLeave, kLock, kUnlock, kLock, kUninitEnter, kFinalize, kUninitLeave},
                    0,
                    true,
                    {{"SlotLock", 2}, {"SlotUnlock", 1}, {"SlotFinalize", 1}},
                    "one session, its opening record no call"},
        SessionCase{{kOpening, kInitLeave, kLock, kUninitLeave, kOpening, kInitLeave, kUnlock, kFinalize, kUninitLeave},
                    1,
                    true,
                    {{"SlotUnlock", 1}, {"SlotFinalize", 1}},
                    "the second session without the first ones calls"},
        SessionCase{{kOpening, kInitLeave, kLock, kUninitLeave, kUnlock, kUninitLeave},
                    0,
                    true,
                    {{"SlotLock", 1}},
                    "the first session without the second ones calls"},
        SessionCase{{kOpening, kOthersLock, kLock, kDriverText, kUninitLeave},
                    0,
                    true,
                    {{"SlotLock", 1}},
                    "another process and another source not counted"},
        SessionCase{{kOpening, kInitLeave, kLock, kUninitEnter, kFinalize}, 0, false, {}, "no Uninitialize leave yet"},
        SessionCase{{kOpening, kLock, kUninitLeave}, 1, false, {}, "a session that never ended"}),
    CaseNameFromWhy());

// mapToken names only the entries with a count, and the test fills in 0 for the others.
struct TallyCase {
    std::vector<StoredLine> vecLines; // one session, ended by Uninitialize
    std::map<u32, u32> mapToken;      // entry -> the token's count
    bool bOk;
    const char *pszSays; // in the step's text
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(TallyCase)

class ReportSlotTraceTest : public ::testing::TestWithParam<TallyCase> {};

// Gives ReportSlotTrace a stored trace and hand-made token counts, then checks the result in each
// place it appears: the return value, the one step added to the report, and the JSON text.
TEST_P(ReportSlotTraceTest, StepSaysWhereTheTraceAndTheTokenDiffer)
{
    const TallyCase &c = GetParam();
    const std::string strStore = StorePath();
    WriteStore(strStore, c.vecLines);
    DriverLog log;
    log.UseStoreFile(strStore);
    log.AwaitRecord("Vorel", 0);
    SlotCallTally tally;
    // No software token runs here, so the tally is marked as taken by hand and its counts come
    // from the case.
    tally.bTaken = true;
    // The vector is indexed by entry number and must have a place for each entry before the case's
    // counts are written into it.
    tally.vecToken.assign(SLOT_FUNCTION_COUNT, 0);
    for (const auto &kv : c.mapToken) {
        tally.vecToken[kv.first] = kv.second;
    }
    Report report("enroll", true); // JSON mode: nothing printed
    std::string strJson;
    EXPECT_EQ(c.bOk, ReportSlotTrace(report, log, tally, "key type 0", &strJson));
    // An ASSERT, because the next line takes the last step and there must be one.
    ASSERT_EQ(1u, report.Steps().size());
    const StepResult &step = report.Steps().back();
    // The step's name is built from the label passed in, "key type 0".
    EXPECT_EQ("slot-call trace of key type 0", step.strStep);
    EXPECT_EQ(c.bOk, step.bOk);
    EXPECT_NE(std::string::npos, step.strWhat.find(c.pszSays)) << step.strWhat;
    // Only the outer braces are checked, which shows that one JSON object was written but says
    // nothing about its members.
    EXPECT_EQ('{', strJson.front());
    EXPECT_EQ('}', strJson.back());
    DeleteFileA(strStore.c_str());
}

// The comparison works in both directions. A SlotUnlock the token counted once but the trace lacks
// reads "traced 0 times", and a SlotLock stored twice against a count of 1 reads "traced 2 times".
// A traced name that is no entry fails even with all token counts at 0. In the passing case 1 + 1
// + 1 gives "3 calls of 3 entries". Without the Uninitialize leave the step fails for that reason.
INSTANTIATE_TEST_SUITE_P(
    Tallies, ReportSlotTraceTest,
    ::testing::Values(
        TallyCase{{kOpening, kLock, kUnlock, kFinalize, kUninitLeave},
                  {{SLOT_ENTRY_LOCK, 1}, {SLOT_ENTRY_UNLOCK, 1}, {SLOT_ENTRY_FINALIZE, 1}},
                  true,
                  "3 calls of 3 entries, each traced as often as the software token counted it",
                  "every call traced"},
        TallyCase{{kOpening, kLock, kFinalize, kUninitLeave},
                  {{SLOT_ENTRY_LOCK, 1}, {SLOT_ENTRY_UNLOCK, 1}, {SLOT_ENTRY_FINALIZE, 1}},
                  false,
                  "SlotUnlock traced 0 times, the software token counted 1",
                  "a call missing from the trace"},
        TallyCase{{kOpening, kLock, kLock, kFinalize, kUninitLeave},
                  {{SLOT_ENTRY_LOCK, 1}, {SLOT_ENTRY_FINALIZE, 1}},
                  false,
                  "SlotLock traced 2 times, the software token counted 1",
                  "a call traced twice"},
        TallyCase{{kOpening, {LOG_SRC_SLOTTRACE, "SlotFrobnicate() = 00000000 in 1 us", false}, kUninitLeave},
                  {},
                  false,
                  "SlotFrobnicate traced 1 times, not an entry the driver calls",
                  "a record of no entry"},
        TallyCase{{kOpening, kLock}, {{SLOT_ENTRY_LOCK, 1}}, false, "no leave record of its Uninitialize",
                  "the session's end not in the store"}),
    CaseNameFromWhy());

TEST(SlotEntryNameTest, NamesEveryEntryTheDriverCallsAsItsRecordsBegin)
{
    // The names must be spelled as in the trace records, because traced calls are counted by name
    // and the token's calls by entry number. SlotEntryName joins the two.
    EXPECT_STREQ("SlotInitialize", SlotEntryName(SLOT_ENTRY_INITIALIZE));
    EXPECT_STREQ("SlotGetContainerInfo", SlotEntryName(SLOT_ENTRY_GETCONTAINERINFO));
    EXPECT_STREQ("SlotSetKeyOperation", SlotEntryName(SLOT_ENTRY_SETKEYOPERATION));
    EXPECT_EQ(nullptr, SlotEntryName(6)) << "an entry the driver never calls";
    // The count itself is one past the last entry and must give null, not a read beyond the table.
    EXPECT_EQ(nullptr, SlotEntryName(SLOT_FUNCTION_COUNT));
    // Each entry the driver calls has a tracing stub, and each of them a name.
    for (u32 u4Entry = 0; u4Entry < SLOT_FUNCTION_COUNT; ++u4Entry) {
        // Both sides are reduced to whether they exist, so a stub without a name fails as well as
        // a name without a stub.
        EXPECT_EQ(SlotTraceStub(u4Entry) != nullptr, SlotEntryName(u4Entry) != nullptr) << "entry " << u4Entry;
    }
}

// One configuration read as the driver would make it. dwSize is the room the caller claims for the
// value, and may be smaller than the real buffer.
struct AnswerCase {
    const char *pszSection;
    const char *pszKey;
    unsigned long dwSize;
    bool bAnswered;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(AnswerCase)

class SlotTraceAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SlotTraceAnswerTest, AnswersOnlyTheDriversSlotTraceKey)
{
    const AnswerCase &c = GetParam();
    // The buffer has 8 bytes, the largest size any case claims. The 'x' fill and the length of 99
    // are marks that show afterwards whether a declined read left both outputs alone.
    char szOut[8];
    std::memset(szOut, 'x', sizeof(szOut));
    unsigned long dwLen = 99;
    EXPECT_EQ(c.bAnswered, SlotTraceAnswer(c.pszSection, c.pszKey, szOut, c.dwSize, &dwLen));
    if (c.bAnswered) {
        EXPECT_STREQ("1", szOut);
        // The length does not count the terminator: "1" has length 1 but takes 2 bytes.
        EXPECT_EQ(1u, dwLen);
    } else {
        EXPECT_EQ('x', szOut[0]) << "nothing written: the system's read gives the file's value";
        EXPECT_EQ(99u, dwLen);
    }
}

// Section and key must both match, the key in either letter case. A size of 1 is declined since
// "1" and its terminator need 2 bytes. A null key or section asks for a list of names, as in the
// Windows profile functions, and is passed on too.
INSTANTIATE_TEST_SUITE_P(
    Reads, SlotTraceAnswerTest,
    ::testing::Values(AnswerCase{CLIENT_CONFIG_SECTION, "SlotTrace", 8, true, "the switch"},
                      AnswerCase{CLIENT_CONFIG_SECTION, "slottrace", 8, true, "the switch in other letter case"},
                      AnswerCase{CLIENT_CONFIG_SECTION, "UserPin", 8, false, "the PIN from the file"},
                      AnswerCase{"Other", "SlotTrace", 8, false, "another section"},
                      AnswerCase{CLIENT_CONFIG_SECTION, "SlotTrace", 1, false, "no room for the value"},
                      AnswerCase{CLIENT_CONFIG_SECTION, nullptr, 8, false, "a whole section's keys"},
                      AnswerCase{nullptr, nullptr, 8, false, "every section's names"}),
    CaseNameFromWhy());

} // namespace
