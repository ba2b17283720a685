// The collector's intake bound, on a clock the test sets: records per second
// per process id and in all, what a refused batch costs, the table of ids,
// and the one count of each flood.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/CaseNames.h"
#include "collector/BatchCheck.h"
#include "collector/IntakeBound.h"

namespace {

// Records whose process ids are vecPids, each plus u4Offset.
std::vector<u8> RecordsOf(const std::vector<u32> &vecPids, u32 u4Offset = 0)
{
    // The buffer holds whole records back to back and starts zeroed, so ten ids give ten records
    // and an empty id list gives an empty buffer.
    std::vector<u8> vec(vecPids.size() * LOG_RECORD_SIZE, 0);
    for (std::size_t i = 0; i < vecPids.size(); ++i) {
        BlkLogRecord blk;
        // Clearing the record first gives both strings a zeroed tail and leaves the fields that
        // are not set here at zero.
        std::memset(&blk, 0, sizeof(blk));
        blk.m_u4Level = 1;
        std::strcpy(blk.m_szSource, ".\\TarnVorel");
        blk.m_u4ProcessId = vecPids[i] + u4Offset;
        std::strcpy(blk.m_szMessage, "Vorel Finish enter");
        // The bytes are copied in, so the byte buffer is never treated as an array of structures;
        // record i begins at i * LOG_RECORD_SIZE.
        std::memcpy(vec.data() + i * LOG_RECORD_SIZE, &blk, sizeof(blk));
    }
    return vec;
}

std::vector<u32> Same(u32 u4Pid, u32 u4Count)
{
    return std::vector<u32>(u4Count, u4Pid);
}

// The ids run upwards without a gap: Distinct(1, 10) is 1 to 10, and with an offset of 10 for the
// next batch it becomes 11 to 20, so no id comes twice.
std::vector<u32> Distinct(u32 u4First, u32 u4Count)
{
    std::vector<u32> vec;
    for (u32 i = 0; i < u4Count; ++i) {
        vec.push_back(u4First + i);
    }
    return vec;
}

// The length of strExpected decides how many batches a step sends. Batch i, counted from 0,
// carries vecPids with i * u4NewIdsEach added to each id.
struct BoundStep {
    // All batches of a step share this time, so no allowance comes back between them, only between
    // steps.
    u32 u4AtMs;
    std::vector<u32> vecPids;  // the records of one batch
    u32 u4NewIdsEach;          // each further batch's ids are this much higher (0: the same ids)
    std::string strExpected;   // one character per batch: 'y' taken, 'n' refused
};

// One bound lives through all the steps of a case, so each step starts from what the steps before
// it have spent.
struct BoundCase {
    const char *pszWhy;
    IntakeLimits blkLimits;
    std::vector<BoundStep> vecSteps;
};
TARN_PRINT_CASE_AS_WHY(BoundCase)

IntakeLimits Limits(u32 u4PerProcess, u32 u4Total)
{
    // Zero for a rate switches that bound off: Limits(10, 0) tests the bound per id alone.
    IntakeLimits blk;
    blk.m_u4PerProcess = u4PerProcess;
    blk.m_u4Total = u4Total;
    return blk;
}

std::string Times(u32 u4Count, char c)
{
    return std::string(u4Count, c);
}

// The 64 ids 1000..1063 each keep half of a 10-record bound: no slot is free.
std::vector<BoundStep> TableFilledThenTwoMore()
{
    std::vector<BoundStep> vec;
    // Batch i is five records of id 1000 + i, one batch for each slot. Half of each id's ten stays
    // unspent, which is what keeps its slot occupied.
    vec.push_back({0, Same(1000, 5), 1, Times(INTAKE_PROCESS_SLOTS, 'y')});
    vec.push_back({0, Same(2000, 10), 0, "yn"});   // the shared bound, spent
    vec.push_back({0, Same(2001, 10), 0, "n"});    // shares it
    // Id 1000 has five of its ten left at time 0, so one more batch of five fits and the next does
    // not. Had it been moved to the shared bound, which is spent, the first would fail too.
    vec.push_back({0, Same(1000, 5), 0, "yn"});    // a slot of its own still
    // A second gives each id its ten back. A slot whose allowance is whole again has nothing to
    // remember, so it can go to id 2001.
    vec.push_back({1000, Same(2001, 10), 0, "y"}); // slots full again: one is taken for it
    return vec;
}

// Allowance comes back in proportion to time. In the first case 100 records go at once as ten
// batches; 100 ms later 10 are back, enough for one batch; 1000 ms after that 100 are back, enough
// for ten. In the case refused in all, 15 - 10 leaves 5, too few for id 6; 400 ms add 6, and 11
// cover its batch, whose own bound of 10 must still be untouched.
const BoundCase kBoundCases[] = {
    {"one id is held to its bound",
     Limits(100, 0),
     {{0, Same(5, 10), 0, Times(10, 'y') + "n"},
      {100, Same(5, 10), 0, "yn"},
      {1100, Same(5, 10), 0, Times(10, 'y') + "n"}}},
    {"a busy id leaves the others their bound",
     Limits(100, 0),
     {{0, Same(5, 10), 0, Times(10, 'y') + "n"}, {0, Same(6, 10), 0, "y"}, {0, Same(5, 10), 0, "n"}}},
    {"claimed ids are held by the bound in all",
     Limits(1000, 200),
     {{0, Distinct(1, 10), 10, Times(20, 'y') + "n"}, {500, Distinct(5000, 10), 10, Times(10, 'y') + "n"}}},
    {"a batch of two ids is charged to each, by its records",
     Limits(10, 0),
     {{0, {5, 5, 5, 5, 5, 6, 6, 6, 6, 6}, 0, "yyn"}, {0, Same(7, 10), 0, "y"}}},
    {"a batch refused for one id charges none",
     Limits(10, 0),
     {{0, Same(6, 10), 0, "y"}, {0, {5, 5, 5, 5, 5, 6, 6, 6, 6, 6}, 0, "n"}, {0, Same(5, 10), 0, "yn"}}},
    {"a batch refused in all charges no id",
     Limits(10, 15),
     {{0, Same(5, 10), 0, "y"}, {0, Same(6, 10), 0, "n"}, {400, Same(6, 10), 0, "y"}}},
    {"ids beyond the table share one bound", Limits(10, 0), TableFilledThenTwoMore()},
    {"zero is no bound", Limits(0, 0), {{0, Distinct(1, 10), 0, Times(2000, 'y')}}},
};

class IntakeBoundTest : public ::testing::TestWithParam<BoundCase> {};

} // namespace

// Each step's answers are gathered into a string, so a failure shows at which batch the bound
// began to refuse. The test also keeps its own sum of refused records to compare with the bound's
// total.
TEST_P(IntakeBoundTest, TakesWhatIsWithinItsBoundsAndRefusesTheRestWhole)
{
    const BoundCase &c = GetParam();
    CIntakeBound bound(c.blkLimits);
    u64 u8Refused = 0;
    for (std::size_t uStep = 0; uStep < c.vecSteps.size(); ++uStep) {
        const BoundStep &step = c.vecSteps[uStep];
        std::string strGot;
        for (std::size_t i = 0; i < step.strExpected.size(); ++i) {
            const std::vector<u8> vecRecords =
                RecordsOf(step.vecPids, static_cast<u32>(i) * step.u4NewIdsEach);
            const bool bTaken =
                bound.Admit(vecRecords.data(), static_cast<u32>(step.vecPids.size()), step.u4AtMs);
            strGot += bTaken ? 'y' : 'n';
            // A refused batch counts with all its records, since the bound never takes a part of
            // one.
            u8Refused += bTaken ? 0 : step.vecPids.size();
        }
        EXPECT_EQ(strGot, step.strExpected) << "step " << uStep << " at " << step.u4AtMs << " ms";
    }
    EXPECT_EQ(bound.RefusedRecords(), u8Refused);
}

INSTANTIATE_TEST_SUITE_P(Cases, IntakeBoundTest, ::testing::ValuesIn(kBoundCases), CaseNameFromWhy());

// Each of the four ids sends 10 records every 20 ms, which is 500 a second, and together they send
// 2000 a second. Default bounds set too low for that would refuse ordinary logging here.
TEST(IntakeBoundTest, DriversAtTheirLoggersMostAreNeverRefused)
{
    // A logger's worker ships at most ten records per wake, about every 20
    // ms; four such drivers at once for ten seconds, with the default bounds.
    CIntakeBound bound{IntakeLimits{}};
    u32 u4Refused = 0;
    for (u64 u8At = 0; u8At < 10000; u8At += 20) {
        for (u32 u4Pid : {100u, 200u, 300u, 400u}) {
            const std::vector<u8> vecRecords = RecordsOf(Same(u4Pid, LOG_BATCH_MAX_RECORDS));
            u4Refused += bound.Admit(vecRecords.data(), LOG_BATCH_MAX_RECORDS, u8At) ? 0 : 1;
        }
    }
    EXPECT_EQ(u4Refused, 0u);
    EXPECT_FALSE(bound.IsRefusing());
}

// A flood counts as over after a full second without a refusal. The times sit on both sides of
// that edge: the last refusal is at 800 ms, so 1700 ms is too early and 1800 ms is just enough.
TEST(IntakeBoundTest, EachFloodIsToldOnceWhenItIsOver)
{
    CIntakeBound bound(Limits(10, 0));
    const std::vector<u8> vecTen = RecordsOf(Same(5, 10));
    IntakeRefusals blk;
    // The second argument says that the collector is ending, which makes a pending count due at
    // once.
    EXPECT_FALSE(bound.TakeReport(0, false, &blk)) << "nothing refused, nothing to tell";
    EXPECT_TRUE(bound.Admit(vecTen.data(), 10, 0));
    EXPECT_FALSE(bound.Admit(vecTen.data(), 10, 0));
    EXPECT_TRUE(bound.IsRefusing());
    EXPECT_FALSE(bound.TakeReport(500, false, &blk)) << "half a second after a refusal it goes on";
    // This refusal restarts the quiet second and joins the same count, which then holds two
    // batches with 20 records.
    EXPECT_FALSE(bound.Admit(vecTen.data(), 10, 800)); // 8 records' worth back, not 10
    EXPECT_FALSE(bound.TakeReport(1700, false, &blk)) << "quiet since 800 ms only";
    ASSERT_TRUE(bound.TakeReport(1800, false, &blk));
    EXPECT_EQ(blk.m_u8Batches, 2u);
    EXPECT_EQ(blk.m_u8Records, 20u);
    EXPECT_EQ(blk.m_u8OverProcess, 20u);
    EXPECT_EQ(blk.m_u8OverTotal, 0u);
    EXPECT_EQ(blk.m_u8FirstMs, 0u);
    EXPECT_EQ(blk.m_u8LastMs, 800u);
    // Taking the report closes the flood as well as handing over its numbers.
    EXPECT_FALSE(bound.IsRefusing());
    EXPECT_FALSE(bound.TakeReport(1900, false, &blk)) << "told once";
    EXPECT_FALSE(bound.TakeReport(1900, true, &blk)) << "not again at the end either";
    EXPECT_EQ(bound.RefusedBatches(), 2u) << "the totals stay";

    // The next flood is a flood of its own; at the end it is told at once.
    EXPECT_TRUE(bound.Admit(vecTen.data(), 10, 5000));
    // More than four seconds have passed since 800 ms, yet a second batch is refused: unused
    // allowance does not grow beyond one second's worth, here ten records.
    EXPECT_FALSE(bound.Admit(vecTen.data(), 10, 5000));
    EXPECT_FALSE(bound.TakeReport(5001, false, &blk));
    ASSERT_TRUE(bound.TakeReport(5001, true, &blk));
    EXPECT_EQ(blk.m_u8Batches, 1u);
    EXPECT_EQ(blk.m_u8FirstMs, 5000u);
}

// Refusals come every 100 ms, so there is never a quiet second and the count can only fall due by
// its age. It also checks that each refused record is put down to one of the two bounds.
TEST(IntakeBoundTest, AFloodThatGoesOnIsToldEveryMinuteAndTheBoundsApartInOneCount)
{
    CIntakeBound bound(Limits(10, 30));
    u32 u4Told = 0;
    IntakeRefusals blk;
    IntakeRefusals blkFirst;
    // Every 100 ms: one id over its own bound, then new ids until the bound in all refuses.
    for (u64 u8At = 0; u8At <= 90000; u8At += 100) {
        const std::vector<u8> vecSame = RecordsOf(Same(5, 10));
        bound.Admit(vecSame.data(), 10, u8At);
        // The first batch may spend the id's ten, so this one goes over the bound per id while the
        // other ids are unaffected.
        bound.Admit(vecSame.data(), 10, u8At);
        for (u32 i = 0; i < 5; ++i) {
            // Each round moves the ids on by 1000 and each batch by 10, so at 0 ms they are 100 to
            // 149 and at 100 ms 1100 to 1149. None repeats and none is id 5, so just the bound in
            // all can refuse them.
            const std::vector<u8> vecNew = RecordsOf(Distinct(static_cast<u32>(u8At * 10 + i * 10 + 100), 10));
            bound.Admit(vecNew.data(), 10, u8At);
        }
        if (bound.TakeReport(u8At, false, &blk)) {
            if (u4Told++ == 0) {
                // The first count is kept aside, because later calls write to blk and both counts
                // are needed for the sum at the end.
                blkFirst = blk;
                EXPECT_EQ(u8At, INTAKE_REPORT_MAX_MS) << "told after a minute of refusals";
            }
        }
    }
    EXPECT_EQ(u4Told, 1u) << "once in 90 s of flood";
    EXPECT_GT(blkFirst.m_u8OverProcess, 0u);
    EXPECT_GT(blkFirst.m_u8OverTotal, 0u);
    // No record may appear under both causes or under neither.
    EXPECT_EQ(blkFirst.m_u8OverProcess + blkFirst.m_u8OverTotal, blkFirst.m_u8Records);
    EXPECT_EQ(blkFirst.m_u8Records, blkFirst.m_u8Batches * 10);
    ASSERT_TRUE(bound.TakeReport(90000, true, &blk)) << "the rest at the end";
    // The refusals at the minute itself came before that round's report and belong to the first
    // count, so the second begins one round later.
    EXPECT_EQ(blk.m_u8FirstMs, INTAKE_REPORT_MAX_MS + 100);
    EXPECT_EQ(blkFirst.m_u8Records + blk.m_u8Records, bound.RefusedRecords()) << "every refusal told once";
}

TEST(IntakeBoundTest, TheCountRecordIsARecordAsAnyLoggerWritesIt)
{
    IntakeRefusals blkRefusals;
    blkRefusals.m_u8Batches = 3800;
    blkRefusals.m_u8Records = 38000;
    blkRefusals.m_u8OverProcess = 36000;
    blkRefusals.m_u8OverTotal = 2000;
    blkRefusals.m_u8FirstMs = 1000;
    blkRefusals.m_u8LastMs = 5213;
    BlkLogRecord blk;
    // The filler is not zero, so a field that MakeIntakeRecord left unset would show up in the
    // checks below.
    std::memset(&blk, 0x5A, sizeof(blk));
    MakeIntakeRecord(blkRefusals, Limits(2000, 4000), 6213, &blk);
    EXPECT_EQ(CheckStoredRecord(blk), RECORD_OK);
    EXPECT_EQ(blk.m_u4Level, INTAKE_RECORD_LEVEL);
    EXPECT_STREQ(blk.m_szSource, COLLECTOR_RECORD_SOURCE);
    EXPECT_EQ(blk.m_u4ProcessId, 0u) << "the caller stamps it";
    // The times come from the three stamps: 5213 - 1000 gives 4.213 s of flood, and 6213 - 5213
    // gives the 1.000 s since the last refusal.
    EXPECT_STREQ(blk.m_szMessage,
                 "tarncollector refused 38000 records (3800 batches) beyond the intake bound in 4.213 s, the last "
                 "1.000 s before this report: 36000 over 2000 records/s per process id, 2000 over 4000 records/s in "
                 "all");
}

namespace {

// What the bound saw before it is asked whether a generation may go.
struct HoldCase {
    // The times are signed so that -1 can mean that the event did not happen; 0 is a real time. In
    // the cases, a refusal at 1000 ms with a hold of 60 s ends at 61000 ms, so 60999 is still held
    // and 61000 is allowed. Had the full store's refusal at 50000 stretched the hold, it would
    // last until 110000.
    const char *pszWhy;
    u32 u4FloodHoldS;
    u32 u4MinIntervalS;
    i64 i8RefusedAtMs;   // a batch refused by the bound at this time; -1 none
    i64 i8DiscardedAtMs; // a generation discarded at this time; -1 none
    i64 i8HeldAtMs;      // a batch refused for the full store at this time; -1 none
    u64 u8AskedAtMs;
    u32 u4Expected;
};
TARN_PRINT_CASE_AS_WHY(HoldCase)

const HoldCase kHoldCases[] = {
    {"nothing refused, nothing discarded", 60, 3600, -1, -1, -1, 5000, DISCARD_ALLOWED},
    {"the first discard of a run", 60, 3600, -1, -1, -1, 0, DISCARD_ALLOWED},
    {"just within the hold after a refusal", 60, 3600, 1000, -1, -1, 60999, DISCARD_HELD_FLOOD},
    {"the hold over", 60, 3600, 1000, -1, -1, 61000, DISCARD_ALLOWED},
    {"no hold after a refusal when it is off", 0, 3600, 1000, -1, -1, 1001, DISCARD_ALLOWED},
    {"just within the interval after a discard", 60, 3600, -1, 2000, -1, 3601999, DISCARD_HELD_INTERVAL},
    {"the interval over", 60, 3600, -1, 2000, -1, 3602000, DISCARD_ALLOWED},
    {"no interval when it is off", 60, 0, -1, 2000, -1, 2001, DISCARD_ALLOWED},
    {"both: the flood is named", 60, 3600, 3000, 2000, -1, 4000, DISCARD_HELD_FLOOD},
    {"a batch refused for the full store makes no flood", 60, 0, -1, -1, 1000, 1001, DISCARD_ALLOWED},
    {"nor does it stretch one", 60, 0, 1000, -1, 50000, 61000, DISCARD_ALLOWED},
};

class DiscardHoldTest : public ::testing::TestWithParam<HoldCase> {};

} // namespace

// The events are fed in a fixed order, refusal, discard, full store, and the question comes last.
TEST_P(DiscardHoldTest, AGenerationMayGoOnlyOutsideAFloodAndAfterTheInterval)
{
    const HoldCase &c = GetParam();
    IntakeLimits blkLimits = Limits(10, 0);
    blkLimits.m_u4FloodHoldS = c.u4FloodHoldS;
    blkLimits.m_u4MinDiscardIntervalS = c.u4MinIntervalS;
    CIntakeBound bound(blkLimits);
    const std::vector<u8> vecTen = RecordsOf(Same(5, 10));
    if (c.i8RefusedAtMs >= 0) {
        const u64 u8At = static_cast<u64>(c.i8RefusedAtMs);
        ASSERT_TRUE(bound.Admit(vecTen.data(), 10, u8At));
        // The batch before it spent the whole allowance of ten at the same time, so this refusal
        // is certain and dates the flood.
        ASSERT_FALSE(bound.Admit(vecTen.data(), 10, u8At));
    }
    if (c.i8DiscardedAtMs >= 0) {
        bound.NoteDiscard(static_cast<u64>(c.i8DiscardedAtMs));
    }
    if (c.i8HeldAtMs >= 0) {
        bound.CountHeld(10, DISCARD_HELD_FLOOD, static_cast<u64>(c.i8HeldAtMs));
    }
    EXPECT_EQ(bound.DiscardHold(c.u8AskedAtMs), c.u4Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscardHoldTest, ::testing::ValuesIn(kHoldCases), CaseNameFromWhy());

// The pauses of five seconds would end a flood of the other kind, so the last argument of
// TakeReport, true while the store is full, must keep the count open until its minute is up.
TEST(IntakeBoundTest, RefusalsForAFullStoreAreToldOnceAMinuteWhileItStaysFull)
{
    CIntakeBound bound(Limits(10, 0));
    IntakeRefusals blk;
    // A slow writer, one batch every 5 s, each refused for the store.
    u32 u4Told = 0;
    // Refusals run from 0 to 130 s, 27 batches of three records. The report is asked for two
    // seconds after each, past the quiet second that would otherwise close the count.
    for (u64 u8At = 0; u8At <= 130000; u8At += 5000) {
        bound.CountHeld(3, DISCARD_HELD_INTERVAL, u8At);
        u4Told += bound.TakeReport(u8At + 2000, false, &blk, true) ? 1 : 0;
    }
    EXPECT_EQ(u4Told, 2u) << "at 60 s and at 120 s of refusals, not after each quiet second";
    bound.CountHeld(3, DISCARD_HELD_INTERVAL, 135000);
    EXPECT_FALSE(bound.TakeReport(135500, false, &blk, false)) << "half a second of quiet";
    ASSERT_TRUE(bound.TakeReport(136500, false, &blk, false)) << "the store takes batches again: a quiet second ends it";
    // Two batches of three are left, so the second count must have taken in everything up to 125
    // s.
    EXPECT_EQ(blk.m_u8Records, 6u) << "the refusals at 130 s and 135 s";
    EXPECT_EQ(blk.m_u8HeldInterval, blk.m_u8Records);
    // The 27 batches of the loop and the one at 135 s make 28, or 84 records.
    EXPECT_EQ(bound.RefusedRecords(), 28u * 3) << "every refusal counted";
}

// The three causes add up to the total, 500 + 70 + 30 = 600. The bound in all refused nothing
// here, so the text must leave out its clause and its limit of 2000.
TEST(IntakeBoundTest, TheCountNamesEachCauseWithItsRecords)
{
    IntakeLimits blkLimits = Limits(1000, 2000);
    blkLimits.m_u4FloodHoldS = 60;
    blkLimits.m_u4MinDiscardIntervalS = 3600;
    IntakeRefusals blkRefusals;
    blkRefusals.m_u8Batches = 64;
    blkRefusals.m_u8Records = 600;
    blkRefusals.m_u8OverProcess = 500;
    blkRefusals.m_u8HeldFlood = 70;
    blkRefusals.m_u8HeldInterval = 30;
    blkRefusals.m_u8FirstMs = 1000;
    blkRefusals.m_u8LastMs = 3000;
    EXPECT_EQ(IntakeRefusalText(blkRefusals, blkLimits, 4000),
              "refused 600 records (64 batches) in 2.000 s, the last 1.000 s before this report: 500 over 1000 "
              "records/s per process id, 70 with the store full during a flood (no generation is discarded until 60 "
              "s after the intake bound's last refusal), 30 with the store full less than 3600 s after it discarded "
              "a generation");
}
