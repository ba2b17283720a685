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
    *pu4Count = u4Count;
    return BATCH_OK;
}

CLogStore::CLogStore(const std::string &strPath, u64 u8MaxBytes, bool bSync)
    : m_strPath(strPath), m_u8MaxBytes(u8MaxBytes), m_bSync(bSync), m_hFile(INVALID_HANDLE_VALUE), m_u8Size(0)
{
}

CLogStore::~CLogStore()
{
    if (m_hFile != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(m_hFile);
        CloseHandle(m_hFile);
    }
}

bool CLogStore::Open()
{
    m_hFile = CreateFileA(m_strPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER liSize = {};
    GetFileSizeEx(m_hFile, &liSize);
    m_u8Size = static_cast<u64>(liSize.QuadPart);
    return true;
}

bool CLogStore::Rotate()
{
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    std::string strOld = m_strPath + ".1";
    MoveFileExA(m_strPath.c_str(), strOld.c_str(), MOVEFILE_REPLACE_EXISTING);
    return Open();
}

bool CLogStore::Append(const u8 *pu1Records, u32 u4Count)
{
    if (m_hFile == INVALID_HANDLE_VALUE) {
        return false;
    }
    const u32 u4Bytes = u4Count * LOG_RECORD_SIZE;
    if (m_u8MaxBytes != 0 && m_u8Size > 0 && m_u8Size + u4Bytes > m_u8MaxBytes && !Rotate()) {
        return false;
    }
    DWORD u4Written = 0;
    if (!WriteFile(m_hFile, pu1Records, u4Bytes, &u4Written, nullptr) || u4Written != u4Bytes) {
        return false;
    }
    m_u8Size += u4Written;
    if (m_bSync) {
        FlushFileBuffers(m_hFile);
    }
    return true;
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
