// The run's lines against the driver's leave records: a store file written
// here stands for the collector's, and each step printed from its return
// value alone is held against the record of its own call.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "DriverLog.h"
#include "collector/IntakeBound.h"
#include "logging/LogRecord.h"

namespace {

// "!" before a message: a record of another process; "@": one the collector
// wrote itself.
void WriteStore(const std::string &strPath, const std::vector<std::string> &vecMessages)
{
    // Each entry becomes one fixed-size record written back to back, which is how the log reads
    // the store. The function returns void because the ASSERT macros leave it with a plain return.
    FILE *pFile = std::fopen(strPath.c_str(), "wb");
    ASSERT_NE(pFile, nullptr) << strPath;
    for (const std::string &strEntry : vecMessages) {
        // One buffer serves all entries, so it is cleared for each of them. Otherwise bytes of a
        // longer earlier message would follow the terminator of a shorter one into the file.
        static BlkLogRecord s_blk;
        std::memset(&s_blk, 0, sizeof(s_blk));
        // The marker is only this helper's notation. It picks the source and process id below and
        // is cut off before the text is stored, so "@tarncollector refused" is stored as
        // "tarncollector refused".
        const bool bOther = !strEntry.empty() && strEntry[0] == '!';
        const bool bCollector = !strEntry.empty() && strEntry[0] == '@';
        const std::string strMessage = bOther || bCollector ? strEntry.substr(1) : strEntry;
        s_blk.m_u4Level = 1;
        std::strcpy(s_blk.m_szSource, bCollector ? COLLECTOR_RECORD_SOURCE : ".\\TarnVorel");
        // Three different ids keep the origins apart: with a process id of 1000, plain entries
        // carry 1000, "!" entries 1004 and "@" entries 1008. A "!" entry keeps the driver's source
        // name, so there the id alone marks it as foreign, while an "@" entry also carries the
        // collector's source.
        s_blk.m_u4ProcessId = GetCurrentProcessId() + (bOther ? 4 : 0) + (bCollector ? 8 : 0);
        s_blk.m_u4ThreadId = GetCurrentThreadId();
        std::snprintf(s_blk.m_szMessage, sizeof(s_blk.m_szMessage), "%s", strMessage.c_str());
        ASSERT_EQ(std::fwrite(&s_blk, sizeof(s_blk), 1, pFile), 1u);
    }
    // Closing flushes the buffered records. It has to happen before a DriverLog opens the same
    // path, or the log could see a shorter store.
    std::fclose(pFile);
}

// The process id separates test programs running at the same time, and the counter separates the
// tests of one program: process 1234 gets TarnLeaveConfirm_1234_0.dat, then
// TarnLeaveConfirm_1234_1.dat. GetTempPathA ends its path with a backslash, so the name is
// appended directly.
std::string StorePath()
{
    char szDir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szDir);
    static unsigned s_uCount = 0;
    return std::string(szDir) + "TarnLeaveConfirm_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(s_uCount++) + ".dat";
}

// What a run printed for one call, reduced to the values its leave record has to show. With no
// fields, the record only has to be there.
struct CallLine {
    const char *pszExport;
    std::vector<LeaveField> vecFields; // what the line said
};

const CallLine kInitialize = {"Initialize", {{"u4Result", 0}}};
// The event type stands before the slot here, while the record in kWholeRun has the slot first.
// Fields are therefore matched by name and not by position, and a problem text lists them in the
// order given here.
const CallLine kInserted = {"WaitKeyEvent", {{"u4EventType", 1}, {"u4SlotId", 1}}};
const CallLine kGenerate = {"GenerateKeyPairs", {{"u4Result", 0}}};
const CallLine kImportSignCert = {"ImportSignCert", {{"u4Result", 0}}};
const CallLine kVerified = {"VerifyKey", {{"u4Result", 0}, {"lRet", 0}}};
// Uninitialize leaves a record without values, so there is nothing but its presence to confirm.
const CallLine kUninitialize = {"Uninitialize", {}};

// One store and the calls held against it. At most one call per case may fail, and pszSays needs
// to be only a part of its problem text, so a case can leave out wording it is not about.
struct LeaveCase {
    std::vector<std::string> vecRecords;
    std::vector<CallLine> vecCalls;
    int iProblem;        // the call whose line is not confirmed, -1 for none
    const char *pszSays; // in its problem
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(LeaveCase)

class LeaveConfirmTest : public ::testing::TestWithParam<LeaveCase> {};

// Plays a run against a finished store: a call number is taken and an expectation queued for each
// call in run order, then a single Confirm judges them all. The call at iProblem must name its
// problem, and the others must come back with a record and no problem.
TEST_P(LeaveConfirmTest, EachLineIsHeldAgainstTheRecordOfItsCall)
{
    const LeaveCase &c = GetParam();
    const std::string strStore = StorePath();
    WriteStore(strStore, c.vecRecords);
    DriverLog log;
    log.UseStoreFile(strStore);
    // Numbers must be taken in the order of the calls, as the number decides which of an export's
    // records belongs to a call. In the case with two GenerateKeyPairs calls, the second gets the
    // second record, E06F0001, and so fails as index 1.
    for (std::size_t i = 0; i < c.vecCalls.size(); ++i) {
        LeaveExpectation expected;
        expected.uStep = i;
        expected.strStep = c.vecCalls[i].pszExport;
        expected.strExport = c.vecCalls[i].pszExport;
        expected.u4Call = log.TakeCallNumber(c.vecCalls[i].pszExport);
        expected.vecFields = c.vecCalls[i].vecFields;
        log.Expect(expected);
    }
    // The store is complete: nothing more will come.
    const std::vector<LeaveConfirmation> vecDone = log.Confirm(0);
    // One confirmation per expectation, in the order they were queued. The loop below relies on
    // this when it compares its index with iProblem, so a different count ends the test here.
    ASSERT_EQ(vecDone.size(), c.vecCalls.size());
    for (std::size_t i = 0; i < vecDone.size(); ++i) {
        // The cast keeps the comparison signed, so the -1 of a case without a problem equals no
        // index and every call goes to the other branch.
        if (static_cast<int>(i) == c.iProblem) {
            EXPECT_NE(vecDone[i].strProblem.find(c.pszSays), std::string::npos)
                << "call " << i << ": " << vecDone[i].strProblem;
        } else {
            EXPECT_EQ(vecDone[i].strProblem, "") << "call " << i;
            // An empty problem alone is not enough, since a call whose export is no longer matched
            // also has one. Here the record itself must have been found.
            EXPECT_TRUE(vecDone[i].record.bFound) << "call " << i;
        }
    }
    // Confirmed once: a second confirmation has nothing left to hold.
    EXPECT_TRUE(log.Confirm(0).empty());
    DeleteFileA(strStore.c_str());
}

// A complete run with records that must not disturb the matching: enter records, and the leave of
// GenerateKeypairNotSetUsage inside GenerateKeyPairs. The latter has a similar name and the same
// result, so only a comparison of the whole export name tells the two apart.
const std::vector<std::string> kWholeRun = {
    "Vorel Initialize leave u4Result = 00000000",
    "Vorel WaitKeyEvent enter",
    "Vorel WaitKeyEvent leave u4SlotId = 00000001 u4EventType = 00000001",
    "Vorel GenerateKeyPairs enter pszKeyId = TARNDEMO000000010D0 iUsbPort = 00000000 iTempKeyPairBitLength = 00000400",
    "Vorel GenerateKeypairNotSetUsage leave u4Result = 00000000",
    "Vorel GenerateKeyPairs leave u4Result = 00000000",
    "Vorel VerifyKey leave u4Result = 00000000 lRet = 00000000",
    "Vorel Uninitialize leave",
};

// The cases tell three kinds of missing record apart. With nothing after it, the problem gives the
// time waited, "within 0 ms". If a later call's record did arrive, as Uninitialize's does after a
// missing GenerateKeyPairs, the record counts as lost on the way. If the driver or the collector
// stored a note about dropped or refused records, that note is quoted. The last case stores the
// same refusal text without the collector's source, and the problem falls back to the time waited.
INSTANTIATE_TEST_SUITE_P(
    Records, LeaveConfirmTest,
    ::testing::Values(
        LeaveCase{kWholeRun, {kInitialize, kInserted, kGenerate, kVerified, kUninitialize}, -1, "",
                  "every record confirms its line"},
        LeaveCase{{"Vorel Initialize leave u4Result = 00000000", "Vorel ImportSignCert enter"},
                  {kInitialize, kImportSignCert},
                  1,
                  "no leave record of it in the driver's log within 0 ms",
                  "a record that never arrived"},
        LeaveCase{{"Vorel GenerateKeyPairs leave u4Result = E06F0001"},
                  {kGenerate},
                  0,
                  "its leave record \"Vorel GenerateKeyPairs leave u4Result = E06F0001\" does not say u4Result = 00000000",
                  "a code other than the one printed"},
        LeaveCase{{"Vorel VerifyKey leave u4Result = 00000000 lRet = 00000001"},
                  {kVerified},
                  0,
                  "does not say u4Result = 00000000 lRet = 00000000",
                  "a mask other than the one returned"},
        LeaveCase{{"Vorel WaitKeyEvent leave u4SlotId = 00000002 u4EventType = 00000001"},
                  {kInserted},
                  0,
                  "does not say u4EventType = 00000001 u4SlotId = 00000001",
                  "an event of another slot"},
        LeaveCase{{"Vorel WaitKeyEvent leave u4Result = E06F0002"},
                  {kInserted},
                  0,
                  "does not say u4EventType",
                  "a failure's record where the line showed an event"},
        LeaveCase{{"!Vorel GenerateKeyPairs leave u4Result = 00000000"},
                  {kGenerate},
                  0,
                  "no leave record of it",
                  "another process's record does not count"},
        LeaveCase{{"Vorel GenerateKeypairNotSetUsage leave u4Result = 00000000", "Vorel GenerateKeyPairs leaves"},
                  {kGenerate},
                  0,
                  "no leave record of it",
                  "records that only begin like the export's leave record"},
        LeaveCase{{"Vorel GenerateKeyPairs leave u4Result = 00000000", "Vorel GenerateKeyPairs leave u4Result = E06F0001"},
                  {kGenerate, kGenerate},
                  1,
                  "u4Result = E06F0001",
                  "the second call takes the second record"},
        LeaveCase{{"Vorel Initialize leave u4Result = 00000000", "Vorel Uninitialize leave"},
                  {kInitialize, kGenerate, kUninitialize},
                  1,
                  "no leave record of it in the driver's log: records of this run were lost on the way: later ones "
                  "arrived without it",
                  "a record lost between two that arrived"},
        LeaveCase{{"Vorel Initialize leave u4Result = 00000000",
                   "Vorel log records lost u4Dropped = 2 u4LostBatches = 0"},
                  {kInitialize, kGenerate},
                  1,
                  "records of this run were lost on the way: the driver logged \"Vorel log records lost u4Dropped = 2 "
                  "u4LostBatches = 0\"",
                  "records the driver's logger dropped"},
        LeaveCase{{"Vorel Initialize leave u4Result = 00000000",
                   "@tarncollector refused 12 records (2 batches) beyond the intake bound"},
                  {kInitialize, kGenerate},
                  1,
                  "records of this run were lost on the way: the log collector stored \"tarncollector refused 12 "
                  "records",
                  "records the collector's intake bound refused"},
        LeaveCase{{"Vorel Initialize leave u4Result = 00000000",
                   "!tarncollector refused 12 records (2 batches) beyond the intake bound"},
                  {kInitialize, kGenerate},
                  1,
                  "no leave record of it in the driver's log within 0 ms",
                  "a count of refusals not written by a collector says nothing"}),
    CaseNameFromWhy());

// A failure's code is read at once; the lines before and after it still find
// their own records afterwards.
TEST(LeaveConfirmOrderTest, AFailureReadAtOnceTakesNoOtherStepsRecord)
{
    // The same export leaves two records here, first a failure and then a success, so a mix-up of
    // the two shows in either check below.
    const std::string strStore = StorePath();
    WriteStore(strStore, {"Vorel Initialize leave u4Result = 00000000", "Vorel GenerateKeyPairs leave u4Result = E06F0001",
                          "Vorel GenerateKeyPairs leave u4Result = 00000000", "Vorel Uninitialize leave"});
    DriverLog log;
    log.UseStoreFile(strStore);
    // The members are step index, step name, export, call number and expected fields, in that
    // order.
    LeaveExpectation init{0, "Initialize", "Initialize", log.TakeCallNumber("Initialize"), {{"u4Result", 0}}};
    log.Expect(init);
    // Takes call number 0 of GenerateKeyPairs and reads its record directly, without queueing an
    // expectation. The next number taken for this export is 1, which belongs to the success
    // record.
    const LeaveRecord failed = log.AwaitLeave("GenerateKeyPairs", log.TakeCallNumber("GenerateKeyPairs"), 0);
    ASSERT_TRUE(failed.bFound);
    EXPECT_TRUE(failed.bHasCode);
    EXPECT_EQ(failed.u4Code, 0xE06F0001u);
    // Step 1 was the failed call, so the queued steps are 0, 2 and 3.
    log.Expect({2, "GenerateKeyPairs", "GenerateKeyPairs", log.TakeCallNumber("GenerateKeyPairs"), {{"u4Result", 0}}});
    log.Expect({3, "Uninitialize", "Uninitialize", log.TakeCallNumber("Uninitialize"), {}});
    const std::vector<LeaveConfirmation> vecDone = log.Confirm(0);
    // Three and not four: the call read through AwaitLeave was not queued and gets no
    // confirmation.
    ASSERT_EQ(vecDone.size(), 3u);
    for (const LeaveConfirmation &c : vecDone) {
        EXPECT_EQ(c.strProblem, "") << c.expected.strStep;
    }
    // Index 1 is step 2, the second GenerateKeyPairs. Its record must be the third line of the
    // store, not the failure already read.
    EXPECT_EQ(vecDone[1].record.strMessage, "Vorel GenerateKeyPairs leave u4Result = 00000000");
    // The lines up to the first Uninitialize's record, for a part of the run.
    EXPECT_EQ(log.LinesThroughLeave("Uninitialize", 0), 4u);
    // Call numbers start at 0, so 1 asks for a second Uninitialize. The store has none, and the
    // answer is 0 lines.
    EXPECT_EQ(log.LinesThroughLeave("Uninitialize", 1), 0u);
    DeleteFileA(strStore.c_str());
}

// A call given up on may leave its record after later calls of its export:
// those lines are not held against records that may be another call's.
TEST(LeaveConfirmOrderTest, AfterACallThatNeverReturnedItsExportIsNotMatched)
{
    const std::string strStore = StorePath();
    // The record says event type 2, while the line expected below says 1. Were the two matched,
    // the confirmation would carry a problem, so an empty one shows that they were not.
    WriteStore(strStore, {"Vorel WaitKeyEvent leave u4SlotId = 00000001 u4EventType = 00000002"});
    DriverLog log;
    log.UseStoreFile(strStore);
    // The number is taken although no result came, so that the next call of this export counts as
    // the second.
    log.TakeCallNumber("WaitKeyEvent"); // never returned
    log.LoseOrder("WaitKeyEvent");
    log.Expect({1, "WaitKeyEvent", "WaitKeyEvent", log.TakeCallNumber("WaitKeyEvent"), {{"u4EventType", 1}}});
    const std::vector<LeaveConfirmation> vecDone = log.Confirm(0);
    // The line still gets its confirmation, with no problem in it. It is not dropped from the
    // result.
    ASSERT_EQ(vecDone.size(), 1u);
    EXPECT_EQ(vecDone[0].strProblem, "");
    DeleteFileA(strStore.c_str());
}

} // namespace
