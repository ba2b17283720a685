/*
 * Decides whether a record passes a filter, writes a record as one line of text, and parses the
 * UTC times a filter is bounded by. The functions share no state and keep none. Filter and text
 * view both take a record's time from LogRecordFileTime, so a time read off a line can be used as
 * a bound.
 */
#include "collector/CollectorCore.h"

#include <cstdio>
#include <cstring>

#include "collector/UtcTime.h"

bool RecordMatches(const BlkLogRecord &blkRecord, const LogFilter &blkFilter)
{
    if (blkRecord.m_u4Level < blkFilter.m_u4MinLevel) {
        return false;
    }
    if (blkFilter.m_u4ProcessId != 0 && blkRecord.m_u4ProcessId != blkFilter.m_u4ProcessId) {
        return false;
    }
    if (blkFilter.m_u4ThreadId != 0 && blkRecord.m_u4ThreadId != blkFilter.m_u4ThreadId) {
        return false;
    }
    const u64 u8Time = LogRecordFileTime(blkRecord);
    // Both bounds are inclusive: a record stamped exactly m_u8Since or m_u8Until passes.
    if (blkFilter.m_u8Since != 0 && u8Time < blkFilter.m_u8Since) {
        return false;
    }
    if (blkFilter.m_u8Until != 0 && u8Time > blkFilter.m_u8Until) {
        return false;
    }
    return true;
}

namespace {

// Records are the writer's own word: a control character in any text of one
// must not start a line of its own, or move the reader's terminal, when shown.
void AppendEscaped(const char *pszText, std::size_t uLen, std::string *pstrLine)
{
    for (std::size_t i = 0; i < uLen; ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20; as
        // unsigned, UTF-8 text passes unchanged.
        const unsigned char u1 = static_cast<unsigned char>(pszText[i]);
        if (u1 == '\n') {
            *pstrLine += "\\n";
        } else if (u1 == '\r') {
            *pstrLine += "\\r";
        } else if (u1 == '\t') {
            *pstrLine += "\\t";
        } else if (u1 < 0x20 || u1 == 0x7F) {
            // An escape is four characters and a terminator: byte 0x1B becomes \x1B.
            char szEsc[8];
            std::snprintf(szEsc, sizeof(szEsc), "\\x%02X", u1);
            *pstrLine += szEsc;
        } else {
            *pstrLine += static_cast<char>(u1);
        }
    }
}

} // namespace

std::string FormatRecordLine(const BlkLogRecord &blkRecord)
{
    UtcTime blkTime;
    char szPrefix[96];
    if (FileTimeToUtcTime(LogRecordFileTime(blkRecord), &blkTime)) {
        std::snprintf(szPrefix, sizeof(szPrefix), "%04u-%02u-%02u %02u:%02u:%02u.%03u", blkTime.m_u2Year,
                      blkTime.m_u2Month, blkTime.m_u2Day, blkTime.m_u2Hour, blkTime.m_u2Minute, blkTime.m_u2Second,
                      blkTime.m_u2Milliseconds);
    } else {
        // A time that does not convert still gives a prefix of the usual width, so the record is
        // shown and its fields stay in place.
        std::snprintf(szPrefix, sizeof(szPrefix), "0000-00-00 00:00:00.000");
    }
    char szFields[96];
    std::snprintf(szFields, sizeof(szFields), " P%u T%u L%u ", blkRecord.m_u4ProcessId, blkRecord.m_u4ThreadId,
                  blkRecord.m_u4Level);
    std::string strLine = szPrefix;
    strLine += szFields;
    // strnlen stops at the field's end, so a text without a terminator is not read past its field.
    AppendEscaped(blkRecord.m_szSource, strnlen(blkRecord.m_szSource, sizeof(blkRecord.m_szSource)), &strLine);
    strLine += ':' + std::to_string(blkRecord.m_u4Line) + ' ';
    AppendEscaped(blkRecord.m_szMessage, strnlen(blkRecord.m_szMessage, sizeof(blkRecord.m_szMessage)), &strLine);
    return strLine;
}

bool ParseUtcTime(const char *pszText, u64 *pu8FileTime)
{
    unsigned uYear, uMonth, uDay, uHour, uMinute, uSecond, uMs = 0;
    char cSep = 0;
    int iUsed = 0;
    // The result is 7 for seven stored fields, as %n does not count. %c skips no white space, so
    // it picks up the separator itself, and iUsed tells where the optional milliseconds begin.
    if (std::sscanf(pszText, "%4u-%2u-%2u%c%2u:%2u:%2u%n", &uYear, &uMonth, &uDay, &cSep, &uHour, &uMinute, &uSecond,
                    &iUsed) != 7 ||
        (cSep != ' ' && cSep != 'T')) {
        return false;
    }
    const char *pszRest = pszText + iUsed;
    if (*pszRest == '.') {
        int iMsUsed = 0;
        // At most three digits are taken; a fourth stays in the rest and fails the test below.
        if (std::sscanf(pszRest + 1, "%3u%n", &uMs, &iMsUsed) != 1) {
            return false;
        }
        pszRest += 1 + iMsUsed;
    }
    if (*pszRest != '\0' && *pszRest != 'Z') {
        return false;
    }
    UtcTime blkTime;
    blkTime.m_u2Year = static_cast<u16>(uYear);
    blkTime.m_u2Month = static_cast<u16>(uMonth);
    blkTime.m_u2Day = static_cast<u16>(uDay);
    blkTime.m_u2Hour = static_cast<u16>(uHour);
    blkTime.m_u2Minute = static_cast<u16>(uMinute);
    blkTime.m_u2Second = static_cast<u16>(uSecond);
    blkTime.m_u2Milliseconds = static_cast<u16>(uMs);
    return UtcTimeToFileTime(blkTime, pu8FileTime);
}
