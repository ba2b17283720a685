// The log collector: what it takes, what it refuses, how it stores and shows.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "collector/CollectorCore.h"
#include "messaging/CollectorProcess.h"
#include "messaging/OxCommunication.h"

namespace {

// Tests the log collector from two sides: its checks, formatter, filter and time parser are called
// directly, then a running collector is driven through the session client and judged by its
// counters and store file. MakeRecord and MakeBatch build the input for both kinds. A record's
// line number serves as its identity, so a test can tell which batches reached the store and in
// what order. The serving tests share a fixture with a session name and store path of their own;
// they start the collector, connect, send, stop it and then read the store.
BlkLogRecord MakeRecord(u32 u4Level, u32 u4Pid, u32 u4Line, const char *pszMessage, u64 u8Time = 0)
{
    BlkLogRecord blk;
    // Zeroing first matters: the tail has to be zero for the record to pass CheckStoredRecord, and
    // the strncpy below copies at most 4103 bytes, so the last byte of the message stays NUL.
    std::memset(&blk, 0, sizeof(blk));
    blk.m_u4Level = u4Level;
    std::strcpy(blk.m_szSource, ".\\TarnVorel");
    blk.m_u4ProcessId = u4Pid;
    blk.m_u4ThreadId = 77;
    blk.m_u4Line = u4Line;
    std::strncpy(blk.m_szMessage, pszMessage, sizeof(blk.m_szMessage) - 1);
    blk.m_u4TimeLow = static_cast<u32>(u8Time);
    blk.m_u4TimeHigh = static_cast<u32>(u8Time >> 32);
    return blk;
}

std::vector<u8> MakeBatch(u32 u4Count, u32 u4FirstLine, u32 u4StoredCount)
{
    std::vector<u8> vec(LOG_BATCH_SIZE, 0);
    std::memcpy(vec.data(), &u4StoredCount, 4);
    for (u32 i = 0; i < u4Count && i < LOG_BATCH_MAX_RECORDS; ++i) {
        BlkLogRecord blk = MakeRecord(1, 4242, u4FirstLine + i, "batch record");
        std::memcpy(vec.data() + 4 + i * LOG_RECORD_SIZE, &blk, sizeof(blk));
    }
    return vec;
}

// Gives a UTC date and time as one 64-bit count of 100-nanosecond units, in which a millisecond is
// 10000. The zero in the initializer is the day of the week, which SystemTimeToFileTime ignores.
// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
u64 FileTimeOf(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms)
{
    SYSTEMTIME st = {y, mo, 0, d, h, mi, s, ms};
    FILETIME ft = {};
    SystemTimeToFileTime(&st, &ft);
    return (static_cast<u64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

class CollectorServeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strSession = UniqueTestName("Coll");
        m_strStore = TempFilePath("CollStore");
        // The parameters must carry the same session name the test hands to Start, or client and
        // collector would not meet.
        OxFillSessionParams(m_au1Params, m_strSession.c_str(), 65536);
    }
    void TearDown() override
    {
        DeleteFileA(m_strStore.c_str());
        // Where no rotation took place there is no ".1" file; the delete then fails and its result
        // is ignored.
        DeleteFileA((m_strStore + ".1").c_str());
    }
    std::string m_strSession;
    std::string m_strStore;
    u8 m_au1Params[OX_PARAMS_SIZE];
};

} // namespace

TEST(CollectorBatchCheckTest, BatchesAreCheckedBeforeStoring)
{
    // A refused row differs from a good one in a single value, so the expected code names the
    // check that caught it. The bounds are exact: ten records pass and eleven do not, 61440 bytes
    // pass and 61439 do not.
    struct {
        u32 u4Len, u4Offset, u4Count, u4Expected;
        const char *pszWhy;
    } aRows[] = {
        {61440, 256, 1, BATCH_OK, "one record"},
        {61440, 256, 10, BATCH_OK, "ten records"},
        {61440, 256, 0, BATCH_BAD_COUNT, "empty batch"},
        {61440, 256, 11, BATCH_BAD_COUNT, "more than fit"},
        {61440, 256, 0xFFFFFFFF, BATCH_BAD_COUNT, "huge count"},
        {61439, 256, 1, BATCH_BAD_LENGTH, "short payload"},
        {65536, 256, 1, BATCH_BAD_LENGTH, "long payload"},
        {61440, 260, 1, BATCH_BAD_OFFSET, "payload elsewhere"},
    };
    for (const auto &row : aRows) {
        // The buffer stays LOG_BATCH_SIZE bytes long whatever length the row claims. Its records
        // are zero bytes throughout, which the record check takes: empty strings are terminated
        // and the tail is zero.
        std::vector<u8> vecPayload(LOG_BATCH_SIZE, 0);
        std::memcpy(vecPayload.data(), &row.u4Count, 4);
        // 99 is no row's count, so the comparison after BATCH_OK proves that CheckBatch wrote the
        // value.
        u32 u4Count = 99;
        EXPECT_EQ(CheckBatch(row.u4Len, row.u4Offset, vecPayload.data(), &u4Count), row.u4Expected) << row.pszWhy;
        if (row.u4Expected == BATCH_OK) {
            EXPECT_EQ(u4Count, row.u4Count) << row.pszWhy;
        }
    }
}

TEST(CollectorBatchCheckTest, RecordsNoLoggerWritesAreRefusedWithTheirBatch)
{
    // Every number in a record is as its caller passed it; only the layout can
    // prove a record impossible.
    struct {
        // Edits a good record in place. The string limits turn on the last byte of a field: 127
        // bytes in the 128-byte source leave its final NUL standing and 128 overwrite it; the
        // message does the same at 4103 and 4104.
        void (*pfnSpoil)(BlkLogRecord *);
        u32 u4Expected;
        const char *pszWhy;
    } aRows[] = {
        {[](BlkLogRecord *) {}, RECORD_OK, "as a logger writes it"},
        {[](BlkLogRecord *p) { p->m_u4Level = 0xFFFFFFFF; }, RECORD_OK, "any level"},
        {[](BlkLogRecord *p) { p->m_u4TimeHigh = 0xFFFFFFFF; }, RECORD_OK, "any time"},
        {[](BlkLogRecord *p) { std::memset(p->m_szSource, 's', 127); }, RECORD_OK, "longest source name"},
        {[](BlkLogRecord *p) { std::memset(p->m_szMessage, 'm', 4103); }, RECORD_OK, "longest message"},
        {[](BlkLogRecord *p) { std::memset(p->m_szSource, 's', 128); }, RECORD_SOURCE_UNTERMINATED,
         "source name without its end"},
        {[](BlkLogRecord *p) { std::memset(p->m_szMessage, 'm', 4104); }, RECORD_MESSAGE_UNTERMINATED,
         "message without its end"},
        {[](BlkLogRecord *p) { p->m_au1Tail[0] = 1; }, RECORD_TAIL_NOT_ZERO, "first tail byte"},
        {[](BlkLogRecord *p) { p->m_au1Tail[LOG_TAIL_SIZE - 1] = 0x80; }, RECORD_TAIL_NOT_ZERO, "last tail byte"},
    };
    for (const auto &row : aRows) {
        BlkLogRecord blk = MakeRecord(1, 4242, 1, "checked");
        row.pfnSpoil(&blk);
        EXPECT_EQ(CheckStoredRecord(blk), row.u4Expected) << row.pszWhy;
        // The same record as the last of three in a batch.
        std::vector<u8> vecBatch = MakeBatch(3, 0, 3);
        // Overwrites the third record, at 4 + 2 * 5120 = 10244. The two before it are good, so a
        // check that stopped at the first record would accept the spoiled batch.
        std::memcpy(vecBatch.data() + 4 + 2 * LOG_RECORD_SIZE, &blk, sizeof(blk));
        u32 u4Count = 0;
        EXPECT_EQ(CheckBatch(LOG_BATCH_SIZE, 256, vecBatch.data(), &u4Count),
                  row.u4Expected == RECORD_OK ? BATCH_OK : BATCH_BAD_RECORD)
            << row.pszWhy;
    }
}

TEST(CollectorViewTest, RecordLineShowsUtcTimeProcessThreadLevelSourceAndMessage)
{
    // Control characters must come out escaped, which keeps a record on one line of output: CR, LF
    // and the byte 1 turn into visible backslash sequences.
    BlkLogRecord blk = MakeRecord(3, 1234, 567, "ParseKeyId failed!!!\r\nnext\x01",
                                  FileTimeOf(2026, 12, 23, 13, 6, 40, 123));
    EXPECT_EQ(FormatRecordLine(blk),
              "2026-12-23 13:06:40.123 P1234 T77 L3 .\\TarnVorel:567 ParseKeyId failed!!!\\r\\nnext\\x01");
    // An unterminated message field is read only up to its end.
    std::memset(blk.m_szMessage, 'z', sizeof(blk.m_szMessage));
    std::memset(blk.m_szSource, 's', sizeof(blk.m_szSource));
    std::string strLine = FormatRecordLine(blk);
    // The 5 is the text ":567 " between source and message. With 37 characters ahead of the source
    // the sum is 37 + 128 + 5 + 4104 = 4274, so neither field was read past its end although
    // neither holds a NUL.
    EXPECT_EQ(strLine.size(), std::string("2026-12-23 13:06:40.123 P1234 T77 L3 ").size() + 128 + 5 + 4104);
}

TEST(CollectorViewTest, ControlCharactersOfTheSourceAreEscapedAsThoseOfTheMessage)
{
    // Anyone may write a record: its source name must not start a line of
    // its own in the view, nor reach the reader's terminal as a control.
    BlkLogRecord blk = MakeRecord(3, 1234, 567, "m", FileTimeOf(2026, 12, 23, 13, 6, 40, 123));
    std::memset(blk.m_szSource, 0, sizeof(blk.m_szSource));
    std::strcpy(blk.m_szSource, ".\\ut\nil\r\t\x1b[2J\x7f");
    const std::string strLine = FormatRecordLine(blk);
    EXPECT_EQ(strLine, "2026-12-23 13:06:40.123 P1234 T77 L3 .\\ut\\nil\\r\\t\\x1B[2J\\x7F:567 m");
    EXPECT_EQ(strLine.find_first_of("\r\n\x1b\x7f"), std::string::npos);
}

TEST(CollectorViewTest, FiltersSelectByLevelProcessAndTime)
{
    const u64 u8Noon = FileTimeOf(2026, 12, 23, 12, 0, 0, 0);
    const BlkLogRecord blk = MakeRecord(2, 100, 1, "m", u8Noon);
    struct {
        LogFilter blkFilter;
        bool bMatch;
        const char *pszWhy;
    } aRows[] = {
        {LogFilter{}, true, "no filter"},
        {LogFilter{2, 0, 0, 0}, true, "level at the minimum"},
        {LogFilter{3, 0, 0, 0}, false, "level below the minimum"},
        {LogFilter{0, 100, 0, 0}, true, "its process"},
        {LogFilter{0, 101, 0, 0}, false, "another process"},
        {LogFilter{0, 100, 0, 0, 77}, true, "its process and thread"},
        {LogFilter{0, 0, 0, 0, 78}, false, "another thread"},
        {LogFilter{0, 0, u8Noon, 0}, true, "since its own time"},
        {LogFilter{0, 0, u8Noon + 10000, 0}, false, "since a millisecond later"},
        {LogFilter{0, 0, 0, u8Noon - 10000}, false, "until a millisecond before"},
        {LogFilter{0, 0, u8Noon - 10000, u8Noon + 10000}, true, "inside the window"},
    };
    for (const auto &row : aRows) {
        EXPECT_EQ(RecordMatches(blk, row.blkFilter), row.bMatch) << row.pszWhy;
    }
    u64 u8Parsed = 0;
    ASSERT_TRUE(ParseUtcTime("2026-12-23 12:00:00", &u8Parsed));
    EXPECT_EQ(u8Parsed, u8Noon);
    ASSERT_TRUE(ParseUtcTime("2026-12-23T12:00:00.001Z", &u8Parsed));
    EXPECT_EQ(u8Parsed, u8Noon + 10000);
    EXPECT_FALSE(ParseUtcTime("2026-12-23", &u8Parsed));
    EXPECT_FALSE(ParseUtcTime("2026-13-23 12:00:00", &u8Parsed));
    EXPECT_FALSE(ParseUtcTime("2026-12-23 12:00:00 junk", &u8Parsed));
}

TEST_F(CollectorServeTest, MalformedBatchesAreRefusedCountedAndNeverStored)
{
    CollectorProcess collector;
    ASSERT_TRUE(collector.Start(m_strSession, m_strStore));
    COxShmCommunication comm;
    OxSession hSession = nullptr;
    ASSERT_EQ(comm.Connect(m_au1Params, 1000, &hSession), 0u);

    struct {
        std::vector<u8> vecBatch;
        u32 u4Len;
    } aSends[] = {
        {MakeBatch(3, 0, 3), LOG_BATCH_SIZE},
        {MakeBatch(0, 100, 0), LOG_BATCH_SIZE},
        {MakeBatch(10, 200, 11), LOG_BATCH_SIZE},
        {MakeBatch(2, 300, 2), LOG_BATCH_SIZE - 1},
        {MakeBatch(2, 3, 2), LOG_BATCH_SIZE},
    };
    for (auto &send : aSends) {
        EXPECT_EQ(comm.Request(hSession, send.vecBatch.data(), send.u4Len, nullptr, 0), 0u)
            << "the collector answers refused batches too";
    }
    comm.Disconnect(hSession);
    ASSERT_TRUE(collector.Stop());

    unsigned long long u8Batches = 0, u8Records = 0, u8Refused = 0;
    ASSERT_TRUE(collector.Stats(&u8Batches, &u8Records, &u8Refused));
    // Batches and records count what was stored, 3 + 2 = 5 records; refused batches are counted
    // apart.
    EXPECT_EQ(u8Batches, 2u);
    EXPECT_EQ(u8Records, 5u);
    EXPECT_EQ(u8Refused, 3u);
    std::vector<BlkLogRecord> vecStored = ReadStore(m_strStore);
    ASSERT_EQ(vecStored.size(), 5u);
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(vecStored[i].m_u4Line, i);
    }
}

TEST_F(CollectorServeTest, SurvivesClientsThatComeAndGo)
{
    CollectorProcess collector;
    ASSERT_TRUE(collector.Start(m_strSession, m_strStore));
    for (u32 u4Round = 0; u4Round < 3; ++u4Round) {
        COxShmCommunication comm; // a fresh client process's view each round
        OxSession hSession = nullptr;
        ASSERT_EQ(comm.Connect(m_au1Params, 1000, &hSession), 0u) << "round " << u4Round;
        std::vector<u8> vecBatch = MakeBatch(1, u4Round, 1);
        EXPECT_EQ(comm.Request(hSession, vecBatch.data(), LOG_BATCH_SIZE, nullptr, 0), 0u);
        // Round 2 must still connect and store its record after round 1 has skipped Disconnect.
        if (u4Round != 1) {
            comm.Disconnect(hSession); // round 1 vanishes without a word
        }
    }
    ASSERT_TRUE(collector.Stop());
    std::vector<BlkLogRecord> vecStored = ReadStore(m_strStore);
    ASSERT_EQ(vecStored.size(), 3u);
    EXPECT_EQ(vecStored[2].m_u4Line, 2u);
}

TEST_F(CollectorServeTest, StoreIsRotatedBySizeAndKeepsWholeBatches)
{
    CollectorProcess collector;
    ASSERT_TRUE(collector.Start(m_strSession, m_strStore, "--max-bytes 51200"));
    COxShmCommunication comm;
    OxSession hSession = nullptr;
    ASSERT_EQ(comm.Connect(m_au1Params, 1000, &hSession), 0u);
    for (u32 i = 0; i < 3; ++i) {
        std::vector<u8> vecBatch = MakeBatch(6, i * 6, 6);
        ASSERT_EQ(comm.Request(hSession, vecBatch.data(), LOG_BATCH_SIZE, nullptr, 0), 0u);
    }
    comm.Disconnect(hSession);
    ASSERT_TRUE(collector.Stop());
    // 6 + 6 records pass 10 records' worth: each batch after the first starts a new file.
    std::vector<BlkLogRecord> vecCurrent = ReadStore(m_strStore);
    std::vector<BlkLogRecord> vecOld = ReadStore(m_strStore + ".1");
    ASSERT_EQ(vecCurrent.size(), 6u);
    ASSERT_EQ(vecOld.size(), 6u);
    EXPECT_EQ(vecOld[0].m_u4Line, 6u);
    EXPECT_EQ(vecCurrent[0].m_u4Line, 12u);
}
