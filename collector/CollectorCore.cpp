#include "collector/CollectorCore.h"

#include <cstdio>
#include <cstring>

u32 CheckBatch(u32 u4PayloadLen, u32 u4PayloadOffset, const u8 *pu1Payload, u32 *pu4Count)
{
    if (u4PayloadLen != LOG_BATCH_SIZE) {
        return BATCH_BAD_LENGTH;
    }
    if (u4PayloadOffset != 256) {
        return BATCH_BAD_OFFSET;
    }
    u32 u4Count;
    std::memcpy(&u4Count, pu1Payload, sizeof(u4Count));
    if (u4Count < 1 || u4Count > LOG_BATCH_MAX_RECORDS) {
        return BATCH_BAD_COUNT;
    }
    for (u32 i = 0; i < u4Count; ++i) {
        BlkLogRecord blkRecord;
        std::memcpy(&blkRecord, pu1Payload + LOG_BATCH_RECORDS_OFFSET + i * LOG_RECORD_SIZE, sizeof(blkRecord));
        if (CheckStoredRecord(blkRecord) != RECORD_OK) {
            return BATCH_BAD_RECORD;
        }
    }
    *pu4Count = u4Count;
    return BATCH_OK;
}

u32 CheckStoredRecord(const BlkLogRecord &blkRecord)
{
    if (strnlen(blkRecord.m_szSource, sizeof(blkRecord.m_szSource)) == sizeof(blkRecord.m_szSource)) {
        return RECORD_SOURCE_UNTERMINATED;
    }
    if (strnlen(blkRecord.m_szMessage, sizeof(blkRecord.m_szMessage)) == sizeof(blkRecord.m_szMessage)) {
        return RECORD_MESSAGE_UNTERMINATED;
    }
    for (u8 u1 : blkRecord.m_au1Tail) {
        if (u1 != 0) {
            return RECORD_TAIL_NOT_ZERO;
        }
    }
    return RECORD_OK;
}

const char *RecordCheckText(u32 u4Check)
{
    switch (u4Check) {
    case RECORD_OK:
        return "a record";
    case RECORD_SOURCE_UNTERMINATED:
        return "its source name does not end inside its 128 bytes";
    case RECORD_MESSAGE_UNTERMINATED:
        return "its message does not end inside its 4104 bytes";
    case RECORD_TAIL_NOT_ZERO:
        return "its last 856 bytes are not zero";
    default:
        return "it is malformed";
    }
}

bool RecordMatches(const BlkLogRecord &blkRecord, const LogFilter &blkFilter)
{
    if (blkRecord.m_u4Level < blkFilter.m_u4MinLevel) {
        return false;
    }
    if (blkFilter.m_u4ProcessId != 0 && blkRecord.m_u4ProcessId != blkFilter.m_u4ProcessId) {
        return false;
    }
    const u64 u8Time = LogRecordFileTime(blkRecord);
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
    if (!SystemTimeToFileTime(&blkTime, &blkFileTime)) {
        return false;
    }
    *pu8FileTime = (static_cast<u64>(blkFileTime.dwHighDateTime) << 32) | blkFileTime.dwLowDateTime;
    return true;
}
