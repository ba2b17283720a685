/*
 * Keeps a file of fixed-size records in which m_u8Size marks the end of the last whole batch.
 * Append writes at that offset and advances it after the write, and the flush if one is asked for,
 * has succeeded; otherwise CutBack removes the partial bytes or leaves the cut to the next
 * OpenFile. A closed handle is the common sign of trouble: the next Append sees it and opens the
 * file again, so recovery needs no separate call. File access goes through ILogStoreFiles, and
 * Report turns repeated failures into one message at the start and one at the end.
 */
#include "collector/LogStore.h"

#include <cstdio>

#include "logging/LogRecord.h"

namespace {

class CWinLogStoreFiles : public ILogStoreFiles {
public:
    HANDLE Open(const std::string &strPath) override
    {
        // Shared for deletion too, so that a viewer following the store never
        // keeps it from being rotated.
        return CreateFileA(strPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    // The OVERLAPPED structure carries the offset; as the handle is opened without
    // FILE_FLAG_OVERLAPPED, the write still completes before the call returns. The offset is split
    // in halves: 0x100001400 gives OffsetHigh 1 and Offset 0x1400, so the store may pass 4 GiB.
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
    // Moves the file pointer to set the end there. That does not disturb later writes, since
    // WriteAt names its own offset.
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

// Opens nothing; Open or the first Append does. The store keeps a reference to files, which must
// outlive it.
CLogStore::CLogStore(const std::string &strPath, u64 u8MaxBytes, bool bSync, ILogStoreFiles &files,
                     CollectorReportFn pfnReport)
    : m_strPath(strPath), m_u8MaxBytes(u8MaxBytes), m_bSync(bSync), m_files(files), m_pfnReport(std::move(pfnReport)),
      m_hFile(INVALID_HANDLE_VALUE), m_u8Size(0), m_bCutPending(false), m_bOpenFailing(false),
      m_bWriteFailing(false), m_bRenameFailing(false)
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

bool CLogStore::OpenFile()
{
    HANDLE hFile = m_files.Open(m_strPath);
    u64 u8Size = 0;
    // The error is read before the handle is closed, because closing may replace the last error.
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
    // m_u8Size still holds the end of the last whole batch from before the failure. If that is
    // 10240 and the file has grown to 13000, the 2760 stray bytes go before anything is appended.
    // A failed cut leaves m_bCutPending set for the next attempt.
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
    // A size of 10240 is two records and passes, as does a new file's 0; 12800 would be two and a
    // half, and appending there would put later records out of step.
    if (u8Size % LOG_RECORD_SIZE != 0) {
        m_files.Close(hFile);
        ++m_blkStats.m_u8OpenFailures;
        Report(&m_bOpenFailing, true,
               "the store " + m_strPath + " is not a record store (its size " + std::to_string(u8Size) +
                   " is not a multiple of 5120); nothing is appended to it");
        return false;
    }
    // Members change after all checks have passed, so a failed open leaves the handle invalid and
    // Append tries again.
    m_bCutPending = false;
    m_hFile = hFile;
    m_u8Size = u8Size;
    if (m_bOpenFailing) {
        Report(&m_bOpenFailing, false, "the store " + m_strPath + " is open again");
    }
    return true;
}

// Needs an open file. It is closed for the rename and then opened again whether or not the rename
// worked; the caller must test m_hFile, as that open can fail too.
void CLogStore::Rotate()
{
    m_files.Flush(m_hFile);
    CloseFile();
    const std::string strOld = m_strPath + ".1";
    if (m_files.Replace(m_strPath, strOld)) {
        ++m_blkStats.m_u8Rotations;
        // Set here as well as in OpenFile, so that Size() is right even if the new file cannot be
        // opened.
        m_u8Size = 0;
        if (m_bRenameFailing) {
            Report(&m_bRenameFailing, false, m_strPath + " is rotated to " + strOld + " again");
        }
    } else {
        // The records matter more than the limit: the file grows on, and each
        // later batch tries the rename again.
        ++m_blkStats.m_u8RenameFailures;
        Report(&m_bRenameFailing, true,
               WithError("cannot rename " + m_strPath + " to " + strOld, GetLastError()) +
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

bool CLogStore::Append(const u8 *pu1Records, u32 u4Count)
{
    // Such calls are neither counted nor reported as store failures. The upper bound also limits
    // the byte count computed below.
    if (pu1Records == nullptr || u4Count == 0 || u4Count > LOG_BATCH_MAX_RECORDS) {
        return false;
    }
    if (m_hFile == INVALID_HANDLE_VALUE && !OpenFile()) {
        return false;
    }
    const u32 u4Bytes = u4Count * LOG_RECORD_SIZE;
    // A limit of 0 means no rotation, and an empty file takes a batch of whatever size, since
    // rotating it would gain nothing. With a limit of 20480 and 15360 in use, one record fits
    // exactly, while two would make 25600 and rotate first.
    if (m_u8MaxBytes != 0 && m_u8Size > 0 && m_u8Size + u4Bytes > m_u8MaxBytes) {
        Rotate();
        if (m_hFile == INVALID_HANDLE_VALUE) {
            return false;
        }
    }
    u32 u4Written = 0;
    std::string strText;
    // A non-empty strText marks failure in the three cases below. The error code is put into it
    // before CutBack makes further calls that could change it.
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
    // Until this line a later write would start at the old end and overwrite whatever this batch
    // left.
    m_u8Size += u4Bytes;
    if (m_bWriteFailing) {
        Report(&m_bWriteFailing, false, "the store " + m_strPath + " takes batches again");
    }
    return true;
}
