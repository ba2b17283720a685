// The collector's reading of a time on its command line (ParseUtcTime) over
// any text, and its writing of a record's time (FormatRecordLine): a time
// read is to the millisecond and reads back from the form the collector
// writes; a text in the documented form is read digit for digit. The
// platform's calendar conversions are the host stand-in of
// support/UtcTimeStub.cpp.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "collector/CollectorCore.h"
#include "collector/UtcTime.h"
#include "support/FuzzCheck.h"

namespace {

std::string Canonical(const UtcTime &t, char cSep, bool bZone)
{
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%04u-%02u-%02u%c%02u:%02u:%02u.%03u%s", t.m_u2Year, t.m_u2Month, t.m_u2Day, cSep,
                  t.m_u2Hour, t.m_u2Minute, t.m_u2Second, t.m_u2Milliseconds, bZone ? "Z" : "");
    return sz;
}

// "DDDD-DD-DD?DD:DD:DD" with '?' a space or 'T', then ".DDD" or nothing, then
// "Z" or nothing: the documented form, whose digits are the fields.
bool StrictFields(const std::string &str, UtcTime *pt)
{
    auto digits = [&](size_t uAt, size_t uCount, u16 *pu2) {
        if (uAt + uCount > str.size()) {
            return false;
        }
        u16 u2 = 0;
        for (size_t i = uAt; i < uAt + uCount; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(str[i]))) {
                return false;
            }
            u2 = static_cast<u16>(u2 * 10 + (str[i] - '0'));
        }
        *pu2 = u2;
        return true;
    };
    UtcTime t;
    if (str.size() < 19 || !digits(0, 4, &t.m_u2Year) || str[4] != '-' || !digits(5, 2, &t.m_u2Month) ||
        str[7] != '-' || !digits(8, 2, &t.m_u2Day) || (str[10] != ' ' && str[10] != 'T') ||
        !digits(11, 2, &t.m_u2Hour) || str[13] != ':' || !digits(14, 2, &t.m_u2Minute) || str[16] != ':' ||
        !digits(17, 2, &t.m_u2Second)) {
        return false;
    }
    size_t uAt = 19;
    if (uAt < str.size() && str[uAt] == '.') {
        if (!digits(uAt + 1, 3, &t.m_u2Milliseconds)) {
            return false;
        }
        uAt += 4;
    }
    if (uAt < str.size() && str[uAt] == 'Z') {
        ++uAt;
    }
    if (uAt != str.size()) {
        return false;
    }
    *pt = t;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    const std::string strText(reinterpret_cast<const char *>(pu1Data), uSize);
    std::vector<char> vText(strText.begin(), strText.end());
    vText.push_back('\0');
    const size_t uLen = std::strlen(vText.data());

    u64 u8Time = 0xA5A5A5A5A5A5A5A5ull;
    const bool bRead = ParseUtcTime(vText.data(), &u8Time);
    UtcTime strict;
    if (uLen == uSize && StrictFields(strText, &strict)) {
        u64 u8Expected = 0;
        const bool bValid = UtcTimeToFileTime(strict, &u8Expected);
        FUZZ_CHECK(bRead == bValid);
        FUZZ_CHECK(!bValid || u8Time == u8Expected);
    }
    if (!bRead) {
        FUZZ_CHECK(u8Time == 0xA5A5A5A5A5A5A5A5ull);
        return 0;
    }
    FUZZ_CHECK(u8Time % 10000 == 0);
    UtcTime t;
    FUZZ_CHECK(FileTimeToUtcTime(u8Time, &t));
    for (const std::string &strAgain : {Canonical(t, ' ', false), Canonical(t, 'T', true)}) {
        u64 u8Again = 0;
        FUZZ_CHECK(ParseUtcTime(strAgain.c_str(), &u8Again) && u8Again == u8Time);
    }
    // The record line begins with the same time, which reads back as it.
    BlkLogRecord blkRecord;
    std::memset(&blkRecord, 0, sizeof(blkRecord));
    blkRecord.m_u4TimeLow = static_cast<u32>(u8Time);
    blkRecord.m_u4TimeHigh = static_cast<u32>(u8Time >> 32);
    const std::string strLine = FormatRecordLine(blkRecord);
    FUZZ_CHECK(strLine.compare(0, 23, Canonical(t, ' ', false)) == 0);
    u64 u8FromLine = 0;
    FUZZ_CHECK(ParseUtcTime(strLine.substr(0, 23).c_str(), &u8FromLine) && u8FromLine == u8Time);
    return 0;
}
