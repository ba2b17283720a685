// The timeline rebuilt from record sequences: each sequence, written as the
// driver, the trace and the logger write their records, must give exactly
// the tree of calls it describes, with the times the records' counters give,
// what is missing flagged and a failed export's failing step marked.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "collector/Timeline.h"
#include "support/CaseNames.h"

namespace {

// The trace's counter runs at a megahertz here: one tick is a microsecond.
constexpr i64 kFrequency = 1000000;
// 2026-12-31 10:00:00 UTC as FILETIME.
constexpr u64 kBaseFileTime = 134431848000000000ull;

enum RecordType : char {
    TRACE_ON = 'T', // the trace's opening record, with the counter's frequency
    ENTER = 'E',    // "Vorel NAME enter TEXT"
    LEAVE = 'L',    // "Vorel NAME leave TEXT"
    SLOT = 'S',     // "NAME = RESULT in MICROS us"
    NOTE = 'N',     // a record of the driver of the level given
    LOST = 'X',     // the logger's report of lost records
};

struct Rec {
    char cType;
    u32 u4Pid;
    u32 u4Tid;
    i64 i8Us;            // the record's counter (microseconds)
    const char *pszName; // export, routine or slot call with its arguments; a note's text
    const char *pszText; // an enter's or leave's rest
    u32 u4A;             // a slot call's result, a note's level, the records dropped
    u32 u4B;             // a slot call's microseconds, the batches lost
};

BlkLogRecord MakeRecord(const Rec &r)
{
    BlkLogRecord blk;
    std::memset(&blk, 0, sizeof(blk));
    blk.m_u4Level = 1;
    std::strcpy(blk.m_szSource, ".\\TarnVorel");
    blk.m_u4ProcessId = r.u4Pid;
    blk.m_u4ThreadId = r.u4Tid;
    blk.m_i8PerfCounter = r.i8Us;
    // The logger's time is cut to the millisecond.
    const u64 u8FileTime = kBaseFileTime + static_cast<u64>(r.i8Us / 1000) * 10000;
    blk.m_u4TimeLow = static_cast<u32>(u8FileTime);
    blk.m_u4TimeHigh = static_cast<u32>(u8FileTime >> 32);
    char *psz = blk.m_szMessage;
    const std::size_t uCap = sizeof(blk.m_szMessage);
    const char *pszText = r.pszText != nullptr ? r.pszText : "";
    switch (r.cType) {
    case TRACE_ON:
        std::strcpy(blk.m_szSource, ".\\slottrace");
        std::snprintf(psz, uCap, "SlotTrace on, performance counter frequency = %lld Hz",
                      static_cast<long long>(kFrequency));
        break;
    case ENTER:
    case LEAVE:
        std::snprintf(psz, uCap, "Vorel %s %s%s%s", r.pszName, r.cType == ENTER ? "enter" : "leave",
                      *pszText != '\0' ? " " : "", pszText);
        break;
    case SLOT:
        std::strcpy(blk.m_szSource, ".\\slottrace");
        std::snprintf(psz, uCap, "%s = %08X in %u us", r.pszName, r.u4A, r.u4B);
        break;
    case NOTE:
        blk.m_u4Level = r.u4A;
        std::snprintf(psz, uCap, "%s", r.pszName);
        break;
    case LOST:
        blk.m_u4Level = 2;
        std::snprintf(psz, uCap, "Vorel log records lost u4Dropped = %u u4LostBatches = %u", r.u4A, r.u4B);
        break;
    }
    return blk;
}

// The tree as lines: per process and thread, each call with its start and
// duration in microseconds since the earliest one, its result and what is
// flagged; a note with its level and text.
void DescribeNode(const Timeline &tl, u32 u4Node, std::size_t uIndent, std::string *pstrOut)
{
    const TimelineNode &node = tl.vecNodes[u4Node];
    std::string strLine(uIndent, ' ');
    char sz[64];
    if (node.kind == TimelineKind::Note) {
        std::snprintf(sz, sizeof(sz), "note L%u @%lld ", node.u4Level, static_cast<long long>(node.i8StartUs));
        strLine += sz + node.strArgs;
    } else {
        std::snprintf(sz, sizeof(sz), " @%lld +%lld", static_cast<long long>(node.i8StartUs),
                      static_cast<long long>(node.i8DurationUs));
        strLine += node.strName + sz;
        if (node.bHasResult) {
            std::snprintf(sz, sizeof(sz), " =%08X", node.u4Result);
            strLine += sz;
        }
    }
    strLine += node.bFailed ? " FAILED" : "";
    strLine += (node.u4Missing & TIMELINE_NO_ENTER) != 0 ? " no-enter" : "";
    strLine += (node.u4Missing & TIMELINE_NO_LEAVE) != 0 ? " no-leave" : "";
    strLine += node.bFailingStep ? " <-step" : "";
    *pstrOut += strLine + "\n";
    for (u32 u4Child : node.vecChildren) {
        DescribeNode(tl, u4Child, uIndent + 2, pstrOut);
    }
}

std::string Describe(const Timeline &tl)
{
    std::string strOut;
    for (const TimelineProcess &process : tl.vecProcesses) {
        strOut += "P" + std::to_string(process.u4ProcessId) + (process.i8Frequency > 0 ? " counter" : " ms");
        for (const TimelineLoss &loss : process.vecLosses) {
            strOut += " lost@" + std::to_string(loss.i8AtUs) + ":" + std::to_string(loss.u4Dropped) + "/" +
                      std::to_string(loss.u4LostBatches);
        }
        strOut += "\n";
        for (u32 u4Thread : process.vecThreads) {
            strOut += " T" + std::to_string(tl.vecThreads[u4Thread].u4ThreadId) + "\n";
            for (u32 u4Root : tl.vecThreads[u4Thread].vecRoots) {
                DescribeNode(tl, u4Root, 2, &strOut);
            }
        }
    }
    return strOut;
}

struct FilterSpec {
    u32 u4Pid;
    u32 u4Tid;
    i64 i8SinceMs; // since the base, -1 = open
    i64 i8UntilMs;
};

struct TimelineCase {
    const char *pszWhy;
    std::vector<Rec> vecRecords;
    FilterSpec blkFilter;
    const char *pszTree;
};
TARN_PRINT_CASE_AS_WHY(TimelineCase)

const char kKey[] = "pszKeyId = TARNDEMO00000001 iUsbPort = 00000000";
const char kOk[] = "u4Result = 00000000";
constexpr FilterSpec kAll = {0, 0, -1, -1};

const TimelineCase kCases[] = {
    {"slot calls and an inner routine nest inside their export",
     {{TRACE_ON, 7, 1, 100, "", "", 0, 0},
      {ENTER, 7, 1, 1000, "GenerateKeyPairs", "pszKeyId = TARNDEMO00000001 iUsbPort = 00000000 iTempKeyPairBitLength = 00000400", 0, 0},
      {SLOT, 7, 1, 1300, "SlotGetContainerList(u4SlotId = 00000001)", nullptr, 0, 200},
      {ENTER, 7, 1, 1400, "GenerateKeypairSetUsage", kKey, 0, 0},
      {SLOT, 7, 1, 2400, "SlotGenKeyPair(u4SlotId = 00000001)", nullptr, 0, 900},
      {LEAVE, 7, 1, 2500, "GenerateKeypairSetUsage", kOk, 0, 0},
      {LEAVE, 7, 1, 2600, "GenerateKeyPairs", kOk, 0, 0}},
     kAll,
     "P7 counter\n"
     " T1\n"
     "  GenerateKeyPairs @0 +1600 =00000000\n"
     "    SlotGetContainerList @100 +200 =00000000\n"
     "    GenerateKeypairSetUsage @400 +1100 =00000000\n"
     "      SlotGenKeyPair @500 +900 =00000000\n"},
    {"two threads interleaved each keep their own calls",
     {{TRACE_ON, 7, 1, 0, "", "", 0, 0},
      {ENTER, 7, 1, 1000, "VerifyKey", kKey, 0, 0},
      {ENTER, 7, 2, 1100, "GetCert", "pszKeyId = TARNDEMO00000002 iUsbPort = 00000001", 0, 0},
      {SLOT, 7, 1, 1300, "SlotGetCntInfo(u4SlotId = 00000001)", nullptr, 0, 250},
      {SLOT, 7, 2, 1400, "SlotReadCert(u4SlotId = 00000002)", nullptr, 0, 250},
      {LEAVE, 7, 1, 1500, "VerifyKey", "u4Result = 00000000 lRet = 00000000", 0, 0},
      {LEAVE, 7, 2, 1600, "GetCert", kOk, 0, 0}},
     kAll,
     "P7 counter\n"
     " T1\n"
     "  VerifyKey @0 +500 =00000000\n"
     "    SlotGetCntInfo @50 +250 =00000000\n"
     " T2\n"
     "  GetCert @100 +500 =00000000\n"
     "    SlotReadCert @150 +250 =00000000\n"},
    {"two processes with the same thread id stay apart",
     {{ENTER, 7, 1, 1000, "ClearKey", kKey, 0, 0},
      {ENTER, 8, 1, 3000, "ClearKey", kKey, 0, 0},
      {LEAVE, 7, 1, 5000, "ClearKey", kOk, 0, 0},
      {LEAVE, 8, 1, 9000, "ClearKey", kOk, 0, 0}},
     kAll,
     // Without the trace's frequency the times are the records' milliseconds.
     "P7 ms\n"
     " T1\n"
     "  ClearKey @0 +4000 =00000000\n"
     "P8 ms\n"
     " T1\n"
     "  ClearKey @2000 +6000 =00000000\n"},
    {"an enter without its leave ends at its last record, another at the store's end",
     {{TRACE_ON, 7, 1, 0, "", "", 0, 0},
      {ENTER, 7, 1, 1000, "DoWithRSAPrivateKey", kKey, 0, 0},
      {SLOT, 7, 1, 1500, "SlotRSAPrivate(u4SlotId = 00000001)", nullptr, 0, 300},
      {ENTER, 7, 1, 4000, "GetSignCertSerialNumber", kKey, 0, 0},
      {LEAVE, 7, 1, 4200, "GetSignCertSerialNumber", kOk, 0, 0},
      {ENTER, 7, 1, 5000, "Finish", kKey, 0, 0}},
     kAll,
     "P7 counter\n"
     " T1\n"
     "  DoWithRSAPrivateKey @0 +500 no-leave\n"
     "    SlotRSAPrivate @200 +300 =00000000\n"
     "  GetSignCertSerialNumber @3000 +200 =00000000\n"
     "  Finish @4000 +0 no-leave\n"},
    {"a leave without its enter takes the records before it on its thread",
     {{TRACE_ON, 7, 1, 0, "", "", 0, 0},
      {SLOT, 7, 1, 2000, "SlotGetTarnId(u4SlotId = 00000001)", nullptr, 0, 500},
      {NOTE, 7, 1, 2100, "Vorel ImportSignCert certificate parsed", nullptr, 2, 0},
      {LEAVE, 7, 1, 2500, "ImportSignCert", kOk, 0, 0},
      {ENTER, 7, 1, 3000, "GetCert", kKey, 0, 0},
      {LEAVE, 7, 1, 3100, "GetCert", kOk, 0, 0}},
     kAll,
     "P7 counter\n"
     " T1\n"
     "  ImportSignCert @0 +1000 =00000000 no-enter\n"
     "    SlotGetTarnId @0 +500 =00000000\n"
     "    note L2 @600 Vorel ImportSignCert certificate parsed\n"
     "  GetCert @1500 +100 =00000000\n"},
    {"the logger's report of lost records is kept with its process",
     {{TRACE_ON, 7, 1, 0, "", "", 0, 0},
      {ENTER, 7, 1, 1000, "VerifyKey", kKey, 0, 0},
      {LOST, 7, 1, 1200, nullptr, nullptr, 37, 2},
      {LEAVE, 7, 1, 1500, "VerifyKey", "u4Result = 00000000 lRet = 00000000", 0, 0}},
     kAll,
     "P7 counter lost@200:37/2\n"
     " T1\n"
     "  VerifyKey @0 +500 =00000000\n"},
    {"a failure in the middle of an export marks it and its failing step",
     {{TRACE_ON, 7, 1, 0, "", "", 0, 0},
      {ENTER, 7, 1, 1000, "ImportEncryptCertAndPrivateKey", kKey, 0, 0},
      {SLOT, 7, 1, 1200, "SlotGetCntInfo(u4SlotId = 00000001)", nullptr, 0, 100},
      {SLOT, 7, 1, 1700, "SlotImportEnvelope(u4SlotId = 00000001)", nullptr, 0x0A00000Du, 300},
      {NOTE, 7, 1, 1750, "u4Result = 0A00000D", nullptr, 1, 0},
      {SLOT, 7, 1, 1900, "SlotGetCntInfo(u4SlotId = 00000001)", nullptr, 0, 100},
      {LEAVE, 7, 1, 2000, "ImportEncryptCertAndPrivateKey", "u4Result = 0A00000D", 0, 0}},
     kAll,
     "P7 counter\n"
     " T1\n"
     "  ImportEncryptCertAndPrivateKey @0 +1000 =0A00000D FAILED\n"
     "    SlotGetCntInfo @100 +100 =00000000\n"
     "    SlotImportEnvelope @400 +300 =0A00000D FAILED <-step\n"
     "    note L1 @750 u4Result = 0A00000D\n"
     "    SlotGetCntInfo @800 +100 =00000000\n"},
    {"a failed check of the driver is the failing step when no slot call failed",
     {{ENTER, 7, 1, 1000, "DoWithSM2PrivateKey4Sign", kKey, 0, 0},
      {NOTE, 7, 1, 1000, "TARN_ERROR_PARAM", nullptr, 3, 0},
      {LEAVE, 7, 1, 1000, "DoWithSM2PrivateKey4Sign", "u4Result = 0A000003", 0, 0}},
     kAll,
     "P7 ms\n"
     " T1\n"
     "  DoWithSM2PrivateKey4Sign @0 +0 =0A000003 FAILED\n"
     "    note L3 @0 TARN_ERROR_PARAM <-step\n"},
    // Anyone may write records: nesting the driver never makes stays records.
    {"enters nested deeper than the driver nests stay records",
     {{ENTER, 7, 1, 1000, "GetCert", kKey, 0, 0},
      {ENTER, 7, 1, 1000, "InnerA", "", 0, 0},
      {ENTER, 7, 1, 1000, "InnerB", "", 0, 0},
      {ENTER, 7, 1, 1000, "InnerC", "", 0, 0},
      {ENTER, 7, 1, 1000, "InnerD", "", 0, 0},
      {ENTER, 7, 1, 1000, "InnerE", "", 0, 0},
      {LEAVE, 7, 1, 1000, "InnerE", kOk, 0, 0},
      {LEAVE, 7, 1, 1000, "InnerD", kOk, 0, 0},
      {LEAVE, 7, 1, 1000, "InnerC", kOk, 0, 0},
      {LEAVE, 7, 1, 1000, "InnerB", kOk, 0, 0},
      {LEAVE, 7, 1, 1000, "InnerA", kOk, 0, 0},
      {LEAVE, 7, 1, 2000, "GetCert", kOk, 0, 0}},
     kAll,
     "P7 ms\n"
     " T1\n"
     "  GetCert @0 +1000 =00000000\n"
     "    InnerA @0 +0 =00000000\n"
     "      InnerB @0 +0 =00000000\n"
     "        InnerC @0 +0 =00000000\n"
     "          note L1 @0 Vorel InnerD enter\n"
     "          note L1 @0 Vorel InnerE enter\n"
     "          note L1 @0 Vorel InnerE leave u4Result = 00000000\n"
     "          note L1 @0 Vorel InnerD leave u4Result = 00000000\n"},
    {"the thread filter keeps one thread's calls",
     {{TRACE_ON, 7, 1, 0, "", "", 0, 0},
      {ENTER, 7, 1, 1000, "VerifyKey", kKey, 0, 0},
      {ENTER, 7, 2, 1100, "GetCert", kKey, 0, 0},
      {LEAVE, 7, 1, 1500, "VerifyKey", "u4Result = 00000000 lRet = 00000000", 0, 0},
      {LEAVE, 7, 2, 1600, "GetCert", kOk, 0, 0}},
     {0, 2, -1, -1},
     // The trace's opening record was written on the other thread.
     "P7 counter\n"
     " T2\n"
     "  GetCert @0 +500 =00000000\n"},
    {"the process filter keeps one process's calls",
     {{ENTER, 7, 1, 1000, "ClearKey", kKey, 0, 0},
      {ENTER, 8, 1, 3000, "ClearKey", kKey, 0, 0},
      {LEAVE, 7, 1, 5000, "ClearKey", kOk, 0, 0},
      {LEAVE, 8, 1, 9000, "ClearKey", kOk, 0, 0}},
     {8, 0, -1, -1},
     "P8 ms\n"
     " T1\n"
     "  ClearKey @0 +6000 =00000000\n"},
    // A window that cuts a call keeps it whole: its records are all there.
    {"a time window keeps the calls that overlap it, whole",
     {{ENTER, 7, 1, 1000, "ClearKey", kKey, 0, 0},
      {LEAVE, 7, 1, 5000, "ClearKey", kOk, 0, 0},
      {ENTER, 7, 1, 7000, "GetCert", kKey, 0, 0},
      {LEAVE, 7, 1, 9000, "GetCert", kOk, 0, 0},
      {ENTER, 7, 1, 12000, "Finish", kKey, 0, 0},
      {LEAVE, 7, 1, 13000, "Finish", kOk, 0, 0}},
     {0, 0, 4, 8},
     "P7 ms\n"
     " T1\n"
     "  ClearKey @0 +4000 =00000000\n"
     "  GetCert @6000 +2000 =00000000\n"},
};

class CollectorTimelineTest : public ::testing::TestWithParam<TimelineCase> {};

Timeline Build(const std::vector<Rec> &vecRecords, const FilterSpec &spec)
{
    LogFilter blkFilter;
    blkFilter.m_u4ProcessId = spec.u4Pid;
    blkFilter.m_u4ThreadId = spec.u4Tid;
    if (spec.i8SinceMs >= 0) {
        blkFilter.m_u8Since = kBaseFileTime + static_cast<u64>(spec.i8SinceMs) * 10000;
    }
    if (spec.i8UntilMs >= 0) {
        blkFilter.m_u8Until = kBaseFileTime + static_cast<u64>(spec.i8UntilMs) * 10000;
    }
    CTimelineBuilder builder(blkFilter);
    for (const Rec &r : vecRecords) {
        builder.Add(MakeRecord(r));
    }
    return builder.Finish();
}

} // namespace

TEST_P(CollectorTimelineTest, RecordsGiveTheirTree)
{
    const TimelineCase &c = GetParam();
    EXPECT_EQ(Describe(Build(c.vecRecords, c.blkFilter)), c.pszTree);
}

INSTANTIATE_TEST_SUITE_P(Sequences, CollectorTimelineTest, ::testing::ValuesIn(kCases), CaseNameFromWhy());

// An enrolment runs from the hand-out of the key's insertion to the end of
// its last call; its device time is its slot calls', its driver time the
// rest of its calls, its waiting time the gaps between them.
TEST(CollectorTimelineEnrolmentTest, SplitsTheEnrolmentsTimeIntoDeviceDriverAndWaiting)
{
    const char kKeyD[] = "pszKeyId = TARNDEMO00000001?D iUsbPort = 00000003";
    const std::vector<Rec> vecRecords = {
        {TRACE_ON, 7, 1, 0, "", "", 0, 0},
        {ENTER, 7, 1, 100, "WaitKeyEvent", "", 0, 0},
        {LEAVE, 7, 1, 1000, "WaitKeyEvent", "u4SlotId = 00000004 u4EventType = 00000001", 0, 0},
        {ENTER, 7, 1, 3000, "VerifyKey", kKeyD, 0, 0},
        {SLOT, 7, 1, 3500, "SlotGetCntInfo(u4SlotId = 00000004)", nullptr, 0, 400},
        {LEAVE, 7, 1, 4000, "VerifyKey", "u4Result = 00000000 lRet = 00000000", 0, 0},
        // Another key's call is not this enrolment's.
        {ENTER, 7, 1, 4500, "GetCert", "pszKeyId = TARNDEMO00000002?4 iUsbPort = 00000000", 0, 0},
        {LEAVE, 7, 1, 4600, "GetCert", kOk, 0, 0},
        {ENTER, 7, 1, 6000, "GenerateKeyPairs", kKeyD, 0, 0},
        {SLOT, 7, 1, 8000, "SlotGenKeyPair(u4SlotId = 00000004)", nullptr, 0, 1500},
        {LEAVE, 7, 1, 9000, "GenerateKeyPairs", "u4Result = 0A000009", 0, 0},
        {ENTER, 7, 1, 20000, "WaitKeyEvent", "", 0, 0},
        {LEAVE, 7, 1, 21000, "WaitKeyEvent", "u4SlotId = 00000004 u4EventType = 00000002", 0, 0},
    };
    const Timeline tl = Build(vecRecords, kAll);
    ASSERT_EQ(tl.vecEnrolments.size(), 1u);
    const TimelineEnrolment &e = tl.vecEnrolments[0];
    EXPECT_EQ(e.u4SlotId, 4u);
    EXPECT_EQ(e.strTarnId, "TARNDEMO00000001");
    EXPECT_EQ(e.cKeyType, 'D');
    EXPECT_EQ(e.vecCalls.size(), 2u);
    EXPECT_EQ(e.i8EndUs - e.i8StartUs, 8000);  // 1000 .. 9000
    EXPECT_EQ(e.i8DeviceUs, 1900);
    EXPECT_EQ(e.i8DriverUs, 4000 - 1900);      // calls of 1000 and 3000
    EXPECT_EQ(e.i8WaitingUs, 8000 - 4000);
    EXPECT_TRUE(e.bTraced);
    EXPECT_TRUE(e.bRemoved);
    EXPECT_TRUE(e.bFailed);
}

// The slowest steps are the longest calls of any kind, longest first, and the
// counts are per export and per slot entry.
TEST(CollectorTimelineRankTest, RanksTheSlowestStepsAndCountsPerEntry)
{
    std::vector<Rec> vecRecords = {{TRACE_ON, 7, 1, 0, "", "", 0, 0}};
    // Twelve exports of growing length, each with one slot call of a third of it.
    std::vector<std::string> vecNames;
    for (int i = 1; i <= 12; ++i) {
        const i64 i8At = i * 100000;
        vecRecords.push_back({ENTER, 7, 1, i8At, "GetCert", kKey, 0, 0});
        vecRecords.push_back({SLOT, 7, 1, i8At + i * 300, "SlotReadCert(u4SlotId = 00000001)", nullptr,
                              i == 5 ? 0x0A000001u : 0u, static_cast<u32>(i * 300)});
        vecRecords.push_back({LEAVE, 7, 1, i8At + i * 1000, "GetCert", kOk, 0, 0});
    }
    const Timeline tl = Build(vecRecords, kAll);
    ASSERT_EQ(tl.vecSlowest.size(), TIMELINE_SLOWEST);
    std::vector<std::pair<std::string, i64>> vecGot;
    for (u32 u4Node : tl.vecSlowest) {
        vecGot.emplace_back(tl.vecNodes[u4Node].strName, tl.vecNodes[u4Node].i8DurationUs);
    }
    const std::vector<std::pair<std::string, i64>> vecWant = {
        {"GetCert", 12000}, {"GetCert", 11000}, {"GetCert", 10000}, {"GetCert", 9000},      {"GetCert", 8000},
        {"GetCert", 7000},  {"GetCert", 6000},  {"GetCert", 5000},  {"GetCert", 4000}, {"SlotReadCert", 3600},
    };
    EXPECT_EQ(vecGot, vecWant);
    ASSERT_EQ(tl.vecCounts.size(), 2u);
    EXPECT_EQ(tl.vecCounts[0].strName, "GetCert");
    EXPECT_EQ(tl.vecCounts[0].u4Calls, 12u);
    EXPECT_EQ(tl.vecCounts[0].u4Failed, 0u);
    EXPECT_EQ(tl.vecCounts[0].i8TotalUs, 78000);
    EXPECT_EQ(tl.vecCounts[1].strName, "SlotReadCert");
    EXPECT_EQ(tl.vecCounts[1].u4Calls, 12u);
    EXPECT_EQ(tl.vecCounts[1].u4Failed, 1u);
    EXPECT_EQ(tl.vecCounts[1].i8MaxUs, 3600);
}
