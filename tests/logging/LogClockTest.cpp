// A record's millisecond taken from an earlier reading of the clock: given only
// where the counter shows the clock cannot have left that millisecond.
#include <gtest/gtest.h>

#include "logging/LogClock.h"
#include "support/CaseNames.h"

namespace {

// Wine's counter runs at 10 MHz: one tick is one FILETIME unit.
constexpr i64 kWineFrequency = 10000000;
// Some millisecond, as whole FILETIME units.
constexpr u64 kMs = 133000000000000000ull;

struct BaseCase {
    u64 u8IntoMs;  // the reading's position within its millisecond, in 100 ns
    i64 i8Before;  // the counter before the reading
    i64 i8After;   // and after it
    i64 i8Frequency;
    i64 i8Until;   // the base's limit, 0: no base
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(BaseCase)

const BaseCase kBaseCases[] = {
    {3000, 1000, 1005, kWineFrequency, 1000 + (10000 - 3000 - LOG_CLOCK_MARGIN_UNITS), "room counted from before the reading"},
    {0, 50, 60, kWineFrequency, 50 + 10000 - LOG_CLOCK_MARGIN_UNITS, "reading at the start of its millisecond"},
    {3000, 1000, 1005, 3000000, 1000 + (10000 - 3000 - LOG_CLOCK_MARGIN_UNITS) * 3 / 10, "slower counter, rounded down"},
    {10000 - LOG_CLOCK_MARGIN_UNITS, 1000, 1001, kWineFrequency, 0, "no room left in the millisecond"},
    {9999, 1000, 1001, kWineFrequency, 0, "the millisecond's last unit"},
    {3000, 1000, 9000, kWineFrequency, 0, "a reading that took longer than the room"},
    {3000, 1000, 999, kWineFrequency, 0, "the counter went back"},
    {3000, 1000, 1005, 0, 0, "no counter frequency"},
};

class LogClockBaseTest : public ::testing::TestWithParam<BaseCase> {};

} // namespace

TEST_P(LogClockBaseTest, LimitIsTheRestOfTheMillisecondFromBeforeTheReading)
{
    const BaseCase &c = GetParam();
    const LogClockBase blkBase = LogClockBaseFrom(kMs + c.u8IntoMs, c.i8Before, c.i8After, c.i8Frequency);
    EXPECT_EQ(blkBase.m_i8Until, c.i8Until);
    EXPECT_EQ(blkBase.m_u8Ms, kMs);
    EXPECT_EQ(blkBase.m_i8After, c.i8After);
}

INSTANTIATE_TEST_SUITE_P(Readings, LogClockBaseTest, ::testing::ValuesIn(kBaseCases), CaseNameFromWhy());

TEST(LogClockTest, BaseGivesItsMillisecondOnlyBetweenTheReadingsEndAndItsLimit)
{
    const LogClockBase blkBase = LogClockBaseFrom(kMs + 3000, 1000, 1005, kWineFrequency);
    ASSERT_EQ(blkBase.m_i8Until, 7900);
    const struct {
        i64 i8Counter;
        bool bGiven;
        const char *pszWhy;
    } aRows[] = {
        {1004, false, "before the reading had ended"},
        {1005, true, "as the reading ended"},
        {7899, true, "the last tick short of the limit"},
        {7900, false, "at the limit"},
        {20000, false, "long after"},
    };
    for (const auto &row : aRows) {
        u64 u8Ms = 0;
        EXPECT_EQ(LogClockMsFromBase(blkBase, row.i8Counter, &u8Ms), row.bGiven) << row.pszWhy;
        EXPECT_EQ(u8Ms, row.bGiven ? kMs : 0u) << row.pszWhy;
    }
    u64 u8Ms = 0;
    EXPECT_FALSE(LogClockMsFromBase(LogClockBase{}, 1005, &u8Ms)) << "no base";
}

// Against a simulated clock: wherever within its counter readings the clock
// was read, and whether it runs with the counter or a slewed 0.05 % faster,
// every millisecond a base gives is the one the clock shows at that call.
TEST(LogClockTest, EveryMillisecondGivenIsTheClocksAtThatCall)
{
    const i64 i8Start = 5000000;
    for (double dRate : {1.0, 1.0005}) {
        const auto ClockAt = [&](i64 i8Counter) {
            return kMs + 1234 + static_cast<u64>(static_cast<double>(i8Counter - i8Start) * dRate);
        };
        u32 u4Given = 0;
        for (i64 i8Before = i8Start; i8Before < i8Start + 20000; i8Before += 733) {
            for (i64 i8Took : {0, 1, 40, 2500}) {
                for (i64 i8ReadAt : {i8Before, i8Before + i8Took / 2, i8Before + i8Took}) {
                    const LogClockBase blkBase =
                        LogClockBaseFrom(ClockAt(i8ReadAt), i8Before, i8Before + i8Took, kWineFrequency);
                    for (i64 i8Call = i8Before; i8Call < i8Before + 12000; i8Call += 7) {
                        u64 u8Ms = 0;
                        if (LogClockMsFromBase(blkBase, i8Call, &u8Ms)) {
                            ++u4Given;
                            ASSERT_EQ(u8Ms, LogClockWholeMs(ClockAt(i8Call)))
                                << "rate " << dRate << " reading from " << i8Before << " for " << i8Took << " at "
                                << i8ReadAt << ", call at " << i8Call;
                        }
                    }
                }
            }
        }
        EXPECT_GT(u4Given, 10000u) << "the bases gave hardly anything: the check proves nothing";
    }
}
