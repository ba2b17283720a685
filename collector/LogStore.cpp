#include "collector/LogStore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "collector/BatchCheck.h"
#include "logging/LogRecord.h"

namespace {

class CWinLogStoreFiles : public ILogStoreFiles {
public:
    HANDLE Open(const std::string &strPath) override
    {
        // Shared for deletion too, so that a viewer following the store never
        // keeps it from being rotated.
        return CreateFileA(strPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    HANDLE CreateNew(const std::string &strPath) override
    {
        return CreateFileA(strPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    bool Exists(const std::string &strPath) override
    {
        return GetFileAttributesA(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    bool Delete(const std::string &strPath) override { return DeleteFileA(strPath.c_str()) != FALSE; }
    bool ReadAt(HANDLE hFile, u64 u8Offset, u8 *pu1Data, u32 u4Len, u32 *pu4Read) override
    {
        *pu4Read = 0;
        OVERLAPPED blkAt = {};
        blkAt.Offset = static_cast<DWORD>(u8Offset);
        blkAt.OffsetHigh = static_cast<DWORD>(u8Offset >> 32);
        DWORD u4Done = 0;
        BOOL bOk = ReadFile(hFile, pu1Data, u4Len, &u4Done, &blkAt);
        *pu4Read = u4Done;
        return bOk != FALSE;
    }
    bool Size(HANDLE hFile, u64 *pu8Size) override
    {
        LARGE_INTEGER liSize = {};
        if (!GetFileSizeEx(hFile, &liSize)) {
            return false;
        }
        *pu8Size = static_cast<u64>(liSize.QuadPart);
        return true;
    }
    bool WriteAt(HANDLE hFile, u64 u8Offset, const u8 *pu1Data, u32 u4Len, u32 *pu4Written) override
    {
        *pu4Written = 0;
        OVERLAPPED blkAt = {};
        blkAt.Offset = static_cast<DWORD>(u8Offset);
        blkAt.OffsetHigh = static_cast<DWORD>(u8Offset >> 32);
        DWORD u4Done = 0;
        BOOL bOk = WriteFile(hFile, pu1Data, u4Len, &u4Done, &blkAt);
        *pu4Written = u4Done;
        return bOk != FALSE;
    }
    bool Truncate(HANDLE hFile, u64 u8Size) override
    {
        LARGE_INTEGER liAt;
        liAt.QuadPart = static_cast<LONGLONG>(u8Size);
        return SetFilePointerEx(hFile, liAt, nullptr, FILE_BEGIN) && SetEndOfFile(hFile);
    }
    bool Flush(HANDLE hFile) override { return FlushFileBuffers(hFile) != FALSE; }
    void Close(HANDLE hFile) override { CloseHandle(hFile); }
    bool Replace(const std::string &strFrom, const std::string &strTo) override
    {
        return MoveFileExA(strFrom.c_str(), strTo.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
    }
};

std::string WithError(const std::string &strText, DWORD u4Error)
{
    return strText + " (error " + std::to_string(u4Error) + ")";
}

// Reads exactly u4Len bytes at u8Offset.
bool ReadExactly(ILogStoreFiles &files, HANDLE hFile, u64 u8Offset, u8 *pu1Data, u32 u4Len)
{
    u32 u4Read = 0;
    return files.ReadAt(hFile, u8Offset, pu1Data, u4Len, &u4Read) && u4Read == u4Len;
}

} // namespace

// Created on first use, so it is ready even for a store built during static initialisation.
ILogStoreFiles &WinLogStoreFiles()
{
    static CWinLogStoreFiles s_files;
    return s_files;
}

void ReportToStandardError(const std::string &strText)
{
    std::fprintf(stderr, "tarncollector: %s\n", strText.c_str());
    std::fflush(stderr);
}

CLogStore::CLogStore(const std::string &strPath, u64 u8MaxBytes, bool bSync, ILogStoreFiles &files,
                     CollectorReportFn pfnReport)
    : m_strPath(strPath), m_u8MaxBytes(u8MaxBytes), m_bSync(bSync), m_u4Keep(LOG_STORE_DEFAULT_KEEP), m_files(files),
      m_pfnReport(std::move(pfnReport)),
      m_hFile(INVALID_HANDLE_VALUE), m_u8Size(0), m_bCutPending(false), m_bOpenFailing(false),
      m_bWriteFailing(false), m_bRenameFailing(false), m_bDiscardKnown(false), m_u4DiscardAsked(0)
{
}

// Flushes even when m_bSync is false, so the last batches are pushed to disk at an orderly end.
CLogStore::~CLogStore()
{
    if (m_hFile != INVALID_HANDLE_VALUE) {
        m_files.Flush(m_hFile);
        CloseFile();
    }
}

// Speaks on a change of state only: of three failures in a row the first is reported, and the next
// success reports the recovery. Each kind of failure has its own flag, so one does not silence
// another.
void CLogStore::Report(bool *pbFailing, bool bFailing, const std::string &strText)
{
    if (*pbFailing != bFailing && m_pfnReport) {
        m_pfnReport(strText);
    }
    *pbFailing = bFailing;
}

void CLogStore::CloseFile()
{
    m_files.Close(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
}

bool CLogStore::Open()
{
    return OpenFile();
}

std::string CLogStore::GenerationPath(u32 u4Generation) const
{
    return u4Generation == 0 ? m_strPath : m_strPath + "." + std::to_string(u4Generation);
}

// A store ends in a torn record when a write was cut short and could not be
// cut back (the collector died or the system stopped in the middle of it).
// The whole records before it are kept, and so are the torn bytes, aside.
bool CLogStore::SetTornTailAside(HANDLE hFile, u64 *pu8Size, std::string *pstrWhy)
{
    const u64 u8Size = *pu8Size;
    const u32 u4Torn = static_cast<u32>(u8Size % LOG_RECORD_SIZE);
    const u64 u8Whole = u8Size - u4Torn;
    const std::string strSize = "its size " + std::to_string(u8Size) + " is not a multiple of 5120";
    std::vector<u8> vecPart(LOG_RECORD_SIZE);
    // Only a file that holds records is cut: anything else is left as it is.
    if (u8Whole != 0) {
        BlkLogRecord blkLast;
        if (!ReadExactly(m_files, hFile, u8Whole - LOG_RECORD_SIZE, reinterpret_cast<u8 *>(&blkLast),
                         LOG_RECORD_SIZE)) {
            *pstrWhy = WithError("cannot read the store " + m_strPath, GetLastError()) + " (" + strSize +
                       "); nothing is appended to it";
            return false;
        }
        const u32 u4Check = CheckStoredRecord(blkLast);
        if (u4Check != RECORD_OK) {
            *pstrWhy = "the store " + m_strPath + " is not a record store (" + strSize +
                       ", and its last whole record, at byte " + std::to_string(u8Whole - LOG_RECORD_SIZE) +
                       ", is not a record: " + RecordCheckText(u4Check) + "); nothing is appended to it";
            return false;
        }
    }
    if (!ReadExactly(m_files, hFile, u8Whole, vecPart.data(), u4Torn)) {
        *pstrWhy = WithError("cannot read the store " + m_strPath, GetLastError()) + " (" + strSize +
                   "); nothing is appended to it";
        return false;
    }
    const u32 u4Start = u8Whole == 0 ? CheckRecordStart(vecPart.data(), u4Torn) : RECORD_OK;
    if (u4Start != RECORD_OK) {
        *pstrWhy = "the store " + m_strPath + " is not a record store (" + strSize +
                   ", and its bytes do not begin a record: " + RecordCheckText(u4Start) +
                   "); nothing is appended to it";
        return false;
    }
    std::string strAside;
    HANDLE hAside = INVALID_HANDLE_VALUE;
    DWORD u4Error = 0;
    for (u32 u4Number = 1; u4Number <= LOG_STORE_MAX_TORN_FILES && hAside == INVALID_HANDLE_VALUE; ++u4Number) {
        strAside = m_strPath + ".torn." + std::to_string(u4Number);
        hAside = m_files.CreateNew(strAside);
        u4Error = hAside == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (hAside == INVALID_HANDLE_VALUE && u4Error != ERROR_FILE_EXISTS && u4Error != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    const std::string strNotCut = "; the store is not cut and nothing is appended to it";
    if (hAside == INVALID_HANDLE_VALUE) {
        *pstrWhy = WithError("the store " + m_strPath + " ends in a torn record (" + std::to_string(u4Torn) +
                                 " bytes past its last whole record), and no file could be made to keep them in",
                             u4Error) +
                   strNotCut;
        return false;
    }
    u32 u4Written = 0;
    const bool bKept = m_files.WriteAt(hAside, 0, vecPart.data(), u4Torn, &u4Written) && u4Written == u4Torn &&
                       m_files.Flush(hAside);
    u4Error = bKept ? 0 : GetLastError();
    m_files.Close(hAside);
    if (!bKept) {
        m_files.Delete(strAside);
        *pstrWhy = WithError("cannot keep the torn record at the end of the store " + m_strPath + " in " + strAside,
                             u4Error) +
                   strNotCut;
        return false;
    }
    if (!m_files.Truncate(hFile, u8Whole)) {
        *pstrWhy = WithError("cannot cut the store " + m_strPath + " back to its last whole record", GetLastError()) +
                   " (its torn record is kept in " + strAside + "); nothing is appended to it";
        return false;
    }
    if (m_pfnReport) {
        m_pfnReport("the store " + m_strPath + " ended in a torn record: its " + std::to_string(u4Torn) +
                    (u4Torn == 1 ? " byte" : " bytes") + " past the last whole record (at byte " +
                    std::to_string(u8Whole) + (u4Torn == 1 ? ") is" : ") are") + " kept in " + strAside +
                    ", and the store goes on from its last whole record");
    }
    *pu8Size = u8Whole;
    return true;
}

bool CLogStore::OpenFile()
{
    HANDLE hFile = m_files.Open(m_strPath);
    u64 u8Size = 0;
    if (hFile == INVALID_HANDLE_VALUE || !m_files.Size(hFile, &u8Size)) {
        const DWORD u4Error = GetLastError();
        if (hFile != INVALID_HANDLE_VALUE) {
            m_files.Close(hFile);
        }
        ++m_blkStats.m_u8OpenFailures;
        Report(&m_bOpenFailing, true,
               WithError("cannot open the store " + m_strPath, u4Error) + "; batches are not stored until it opens");
        return false;
    }
    if (m_bCutPending && u8Size > m_u8Size) {
        // The tail of a write that failed and could not be cut back then.
        if (!m_files.Truncate(hFile, m_u8Size)) {
            const DWORD u4Error = GetLastError();
            m_files.Close(hFile);
            ++m_blkStats.m_u8OpenFailures;
            Report(&m_bOpenFailing, true,
                   WithError("cannot cut the store " + m_strPath + " back to its last whole batch", u4Error) +
                       "; batches are not stored until it is cut");
            return false;
        }
        u8Size = m_u8Size;
    }
    std::string strWhy;
    if (u8Size % LOG_RECORD_SIZE != 0 && !SetTornTailAside(hFile, &u8Size, &strWhy)) {
        m_files.Close(hFile);
        ++m_blkStats.m_u8OpenFailures;
        Report(&m_bOpenFailing, true, strWhy);
        return false;
    }
    m_bCutPending = false;
    m_bDiscardKnown = false;
    m_hFile = hFile;
    m_u8Size = u8Size;
    if (m_bOpenFailing) {
        Report(&m_bOpenFailing, false, "the store " + m_strPath + " is open again");
    }
    return true;
}

bool CLogStore::RotationDue(u32 u4Count) const
{
    return m_u8MaxBytes != 0 && m_u8Size > 0 &&
           m_u8Size + static_cast<u64>(u4Count) * LOG_RECORD_SIZE > m_u8MaxBytes;
}

u32 CLogStore::KeptGenerations() const
{
    return std::max<u32>(1, std::min<u32>(m_u4Keep, LOG_STORE_MAX_KEEP));
}

u32 CLogStore::FreeGeneration()
{
    // After a move that failed half way the missing one is found again next
    // time, so a retry never replaces a generation that is not the oldest.
    const u32 u4Keep = KeptGenerations();
    for (u32 u4Generation = 1; u4Generation < u4Keep; ++u4Generation) {
        if (!m_files.Exists(GenerationPath(u4Generation))) {
            return u4Generation;
        }
    }
    return u4Keep;
}

bool CLogStore::RotationWouldDiscard(u32 u4Count)
{
    if (!RotationDue(u4Count)) {
        return false;
    }
    if (m_bDiscardKnown && ++m_u4DiscardAsked < LOG_STORE_DISCARD_RECHECK) {
        return true;
    }
    m_u4DiscardAsked = 0;
    const u32 u4Free = FreeGeneration();
    m_bDiscardKnown = u4Free == KeptGenerations() && m_files.Exists(GenerationPath(u4Free));
    return m_bDiscardKnown;
}

void CLogStore::Rotate()
{
    m_files.Flush(m_hFile);
    CloseFile();
    m_bDiscardKnown = false;
    // The generations move up into the first one missing, or else the oldest
    // is replaced.
    const u32 u4Free = FreeGeneration();
    const bool bReplacesOldest = u4Free == KeptGenerations() && m_files.Exists(GenerationPath(u4Free));
    bool bMoved = true;
    std::string strFrom;
    std::string strTo;
    for (u32 u4Generation = u4Free; u4Generation >= 1 && bMoved; --u4Generation) {
        strFrom = GenerationPath(u4Generation - 1);
        strTo = GenerationPath(u4Generation);
        bMoved = m_files.Replace(strFrom, strTo);
        if (bMoved && bReplacesOldest && u4Generation == u4Free) {
            ++m_blkStats.m_u8Discards;
        }
    }
    if (bMoved) {
        ++m_blkStats.m_u8Rotations;
        m_u8Size = 0;
        if (m_bRenameFailing) {
            Report(&m_bRenameFailing, false, m_strPath + " is rotated to " + GenerationPath(1) + " again");
        }
    } else {
        // The records matter more than the limit: the file grows on, and each
        // later batch tries the rename again.
        ++m_blkStats.m_u8RenameFailures;
        Report(&m_bRenameFailing, true,
               WithError("cannot rename " + strFrom + " to " + strTo, GetLastError()) +
                   "; the store grows past its limit until a later batch renames it");
    }
    OpenFile();
}

// True when the partial batch is gone already; false when the file was closed and the cut is left
// to OpenFile.
bool CLogStore::CutBack()
{
    if (m_files.Truncate(m_hFile, m_u8Size)) {
        return true;
    }
    // The next open cuts it before anything else is written.
    m_bCutPending = true;
    CloseFile();
    return false;
}

bool CLogStore::Append(const u8 *pu1Records, u32 u4Count, bool bMayRotate)
{
    if (pu1Records == nullptr || u4Count == 0 || u4Count > LOG_BATCH_MAX_RECORDS) {
        return false;
    }
    if (m_hFile == INVALID_HANDLE_VALUE && !OpenFile()) {
        return false;
    }
    const u32 u4Bytes = u4Count * LOG_RECORD_SIZE;
    if (bMayRotate && RotationDue(u4Count)) {
        Rotate();
        if (m_hFile == INVALID_HANDLE_VALUE) {
            return false;
        }
    }
    u32 u4Written = 0;
    std::string strText;
    if (!m_files.WriteAt(m_hFile, m_u8Size, pu1Records, u4Bytes, &u4Written)) {
        strText = WithError("cannot write the store " + m_strPath, GetLastError());
    } else if (u4Written != u4Bytes) {
        strText = "the store " + m_strPath + " took " + std::to_string(u4Written) + " of " +
                  std::to_string(u4Bytes) + " bytes";
    } else if (m_bSync && !m_files.Flush(m_hFile)) {
        strText = WithError("cannot flush the store " + m_strPath, GetLastError());
    }
    if (!strText.empty()) {
        ++m_blkStats.m_u8WriteFailures;
        strText += CutBack() ? "; the batch is not stored" : "; the batch is not stored and its part is cut later";
        Report(&m_bWriteFailing, true, strText);
        return false;
    }
    m_u8Size += u4Bytes;
    if (m_bWriteFailing) {
        Report(&m_bWriteFailing, false, "the store " + m_strPath + " takes batches again");
    }
    return true;
}
