/*
 * Checks how WriteLogHex turns a buffer into one upper-case hexadecimal log record, where it cuts
 * long input, and when it writes nothing. The fixture installs a capturing logger as the process
 * logger and puts the previous one back afterwards, because that logger is shared by the whole
 * process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/WriteLog.h"
#include "toolkit/LogHex.h"

namespace {

// Keeps the format argument itself: the dump must arrive as the format text.
class FormatCapture : public ILogger {
public:
    struct Rec {
        u32 u4Level;
        std::string strSource;
        u32 u4Line;
        std::string strFormat;
    };
    void SetMode(const u32 *) override {}
    void Write(u32 u4Level, const char *pszSourceFile, u32 u4Line, const char *pszFormat, ...) override
    {
        // The strings are copied, so a record stays valid after the caller's buffers are gone.
        m_recs.push_back({u4Level, pszSourceFile, u4Line, pszFormat});
    }
    std::vector<Rec> m_recs;
};

class WriteLogHexTest : public ::testing::Test {
protected:
    void SetUp() override { m_pPrevious = InstallProcessLogger(&m_capture); }
    // The capture object dies with the fixture, so it must not stay installed beyond this point.
    void TearDown() override { InstallProcessLogger(m_pPrevious); }
    FormatCapture m_capture;
    ILogger *m_pPrevious = nullptr;
};

TEST_F(WriteLogHexTest, DumpsUpperCaseHexAsOneRecordWithLevelSourceAndLine)
{
    const u8 au1Data[] = {0x00, 0x1F, 0xA0, 0xFF, 0x5c};
    WriteLogHex(3, ".\\TarnVorel", 1234, au1Data, sizeof(au1Data));
    ASSERT_EQ(1u, m_capture.m_recs.size());
    EXPECT_EQ(3u, m_capture.m_recs[0].u4Level);
    EXPECT_EQ(".\\TarnVorel", m_capture.m_recs[0].strSource);
    EXPECT_EQ(1234u, m_capture.m_recs[0].u4Line);
    EXPECT_EQ("001FA0FF5C", m_capture.m_recs[0].strFormat);
}

TEST_F(WriteLogHexTest, LengthsAroundTheLimit)
{
    // Two characters per byte up to 2048 bytes; anything longer is cut to 4096 characters.
    const struct { u32 u4Len; size_t uChars; } cases[] = {
        {0, 0}, {1, 2}, {2047, 4094}, {2048, 4096}, {2049, 4096}, {3000, 4096},
    };
    std::vector<u8> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i);
    for (const auto &c : cases) {
        m_capture.m_recs.clear();
        WriteLogHex(1, ".\\util", 1, data.data(), c.u4Len);
        ASSERT_EQ(1u, m_capture.m_recs.size()) << c.u4Len << ": length 0 still gives an empty record";
        const std::string &s = m_capture.m_recs[0].strFormat;
        EXPECT_EQ(c.uChars, s.size()) << c.u4Len;
        if (c.uChars >= 4096) {
            // The data repeats every 256 bytes, so byte 2047 is 0xFF, at characters 4094 and 4095.
            EXPECT_EQ("FF", s.substr(2 * 2047, 2)) << "byte 2047 is the last one dumped";
        }
    }
}

TEST_F(WriteLogHexTest, NullBufferWritesNothing)
{
    WriteLogHex(1, ".\\util", 1, nullptr, 16);
    EXPECT_TRUE(m_capture.m_recs.empty());
}

TEST(WriteLogHexNoLoggerTest, WithoutALoggerNothingHappens)
{
    ILogger *pPrevious = InstallProcessLogger(nullptr);
    const u8 au1Data[] = {1, 2, 3};
    WriteLogHex(1, ".\\util", 1, au1Data, sizeof(au1Data));
    // Installing returns the logger being replaced, so this restores the earlier one and shows
    // that none had appeared meanwhile.
    EXPECT_EQ(nullptr, InstallProcessLogger(pPrevious));
}

} // namespace
