/*
 * Decides which stored records to show and turns them into lines of text. RecordMatches tests a
 * record against a LogFilter, FormatRecordLine makes one line of it, and ParseUtcTime turns a
 * typed time into the value that the filter's time bounds hold. Times are compared as plain
 * integers, FILETIME counts of 100 ns in UTC. The functions keep no state between calls.
 */
#include "collector/CollectorCore.h"

#include <cstdio>
#include <cstring>

bool RecordMatches(const BlkLogRecord &blkRecord, const LogFilter &blkFilter)
{
    // The level is a minimum: with 2 in the filter, levels 2 and above pass, and the default of 0
    // lets every level through.
    if (blkRecord.m_u4Level < blkFilter.m_u4MinLevel) {
        return false;
    }
    if (blkFilter.m_u4ProcessId != 0 && blkRecord.m_u4ProcessId != blkFilter.m_u4ProcessId) {
        return false;
    }
    const u64 u8Time = LogRecordFileTime(blkRecord);
    // Both time bounds are inclusive, so a record stamped exactly m_u8Since or m_u8Until passes.
    if (blkFilter.m_u8Since != 0 && u8Time < blkFilter.m_u8Since) {
        return false;
    }
    if (blkFilter.m_u8Until != 0 && u8Time > blkFilter.m_u8Until) {
        return false;
    }
    return true;
}

std::string FormatRecordLine(const BlkLogRecord &blkRecord)
{
    FILETIME blkFileTime = {blkRecord.m_u4TimeLow, blkRecord.m_u4TimeHigh};
    SYSTEMTIME blkTime = {};
    char szPrefix[96];
    // The conversion fails for a time with its top bit set. Such a record still gets its line,
    // with a placeholder of the same width so that the columns stay aligned.
    if (FileTimeToSystemTime(&blkFileTime, &blkTime)) {
        std::snprintf(szPrefix, sizeof(szPrefix), "%04u-%02u-%02u %02u:%02u:%02u.%03u", blkTime.wYear, blkTime.wMonth,
                      blkTime.wDay, blkTime.wHour, blkTime.wMinute, blkTime.wSecond, blkTime.wMilliseconds);
    } else {
        std::snprintf(szPrefix, sizeof(szPrefix), "0000-00-00 00:00:00.000");
    }
    char szFields[96];
    std::snprintf(szFields, sizeof(szFields), " P%u T%u L%u ", blkRecord.m_u4ProcessId, blkRecord.m_u4ThreadId,
                  blkRecord.m_u4Level);
    std::string strLine = szPrefix;
    strLine += szFields;
    strLine.append(blkRecord.m_szSource, strnlen(blkRecord.m_szSource, sizeof(blkRecord.m_szSource)));
    strLine += ':' + std::to_string(blkRecord.m_u4Line) + ' ';
    const std::size_t uLen = strnlen(blkRecord.m_szMessage, sizeof(blkRecord.m_szMessage));
    for (std::size_t i = 0; i < uLen; ++i) {
        // Unsigned, because where char is signed a byte from 0x80 up would be negative and count
        // as a control character below. Such bytes pass unchanged, while 0x1B becomes \x1B.
        const unsigned char u1 = static_cast<unsigned char>(blkRecord.m_szMessage[i]);
        if (u1 == '\n') {
            strLine += "\\n";
        } else if (u1 == '\r') {
            strLine += "\\r";
        } else if (u1 == '\t') {
            strLine += "\\t";
        } else if (u1 < 0x20 || u1 == 0x7F) {
            char szEsc[8];
            std::snprintf(szEsc, sizeof(szEsc), "\\x%02X", u1);
            strLine += szEsc;
        } else {
            strLine += static_cast<char>(u1);
        }
    }
    return strLine;
}

bool ParseUtcTime(const char *pszText, u64 *pu8FileTime)
{
    unsigned uYear, uMonth, uDay, uHour, uMinute, uSecond, uMs = 0;
    char cSep = 0;
    int iUsed = 0;
    // %n is not counted among the 7 conversions; it stores how many characters were used, 19 for a
    // text written at full width. %c takes the separator as it stands, without skipping blanks, so
    // that it can be checked.
    if (std::sscanf(pszText, "%4u-%2u-%2u%c%2u:%2u:%2u%n", &uYear, &uMonth, &uDay, &cSep, &uHour, &uMinute, &uSecond,
                    &iUsed) != 7 ||
        (cSep != ' ' && cSep != 'T')) {
        return false;
    }
    const char *pszRest = pszText + iUsed;
    if (*pszRest == '.') {
        int iMsUsed = 0;
        if (std::sscanf(pszRest + 1, "%3u%n", &uMs, &iMsUsed) != 1) {
            return false;
        }
        pszRest += 1 + iMsUsed;
    }
    if (*pszRest != '\0' && *pszRest != 'Z') {
        return false;
    }
    SYSTEMTIME blkTime = {};
    blkTime.wYear = static_cast<WORD>(uYear);
    blkTime.wMonth = static_cast<WORD>(uMonth);
    blkTime.wDay = static_cast<WORD>(uDay);
    blkTime.wHour = static_cast<WORD>(uHour);
    blkTime.wMinute = static_cast<WORD>(uMinute);
    blkTime.wSecond = static_cast<WORD>(uSecond);
    blkTime.wMilliseconds = static_cast<WORD>(uMs);
    FILETIME blkFileTime = {};
    // The call also checks the ranges: month 13 or 30 February fails here, and *pu8FileTime stays
    // untouched.
    if (!SystemTimeToFileTime(&blkTime, &blkFileTime)) {
        return false;
    }
    *pu8FileTime = (static_cast<u64>(blkFileTime.dwHighDateTime) << 32) | blkFileTime.dwLowDateTime;
    return true;
}
