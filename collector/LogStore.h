// The collector's record store: raw 5120-byte records appended whole batches
// at a time to one file, rotated by size, recovering from failed file
// operations on the next batch.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "tarn/Types.h"

// The file operations the store needs. The store is driven through this seam
// so that a full disk, a failed rename or a short write can be shown without
// making one happen. Failures leave the system error as the last error.
class ILogStoreFiles {
public:
    virtual ~ILogStoreFiles() = default;
    // Opens (or creates) the file for writing; INVALID_HANDLE_VALUE on failure.
    virtual HANDLE Open(const std::string &strPath) = 0;
    virtual bool Size(HANDLE hFile, u64 *pu8Size) = 0;
    // Writes at the given offset; *pu4Written may be short of u4Len.
    virtual bool WriteAt(HANDLE hFile, u64 u8Offset, const u8 *pu1Data, u32 u4Len, u32 *pu4Written) = 0;
    virtual bool Truncate(HANDLE hFile, u64 u8Size) = 0;
    virtual bool Flush(HANDLE hFile) = 0;
    virtual void Close(HANDLE hFile) = 0;
    // Moves strFrom to strTo, replacing strTo.
    virtual bool Replace(const std::string &strFrom, const std::string &strTo) = 0;
};

// The real file system.
ILogStoreFiles &WinLogStoreFiles();

typedef std::function<void(const std::string &)> CollectorReportFn;

// Prints "tarncollector: TEXT" on standard error.
void ReportToStandardError(const std::string &strText);

struct LogStoreStats {
    u64 m_u8Rotations = 0;
    u64 m_u8OpenFailures = 0;
    u64 m_u8WriteFailures = 0;   // failed or short writes and failed flushes, each cut back
    u64 m_u8RenameFailures = 0;
};

// Append-only store of raw 5120-byte records, rotated by size: FILE is moved
// to FILE.1 (replacing it) before a batch that would take it past the limit.
// Every failure is reported once when it begins and once when the store
// works again, and counted in the statistics.
class CLogStore {
public:
    CLogStore(const std::string &strPath, u64 u8MaxBytes, bool bSync, ILogStoreFiles &files = WinLogStoreFiles(),
              CollectorReportFn pfnReport = ReportToStandardError);
    ~CLogStore();
    CLogStore(const CLogStore &) = delete;
    CLogStore &operator=(const CLogStore &) = delete;

    // Opens the file at start-up; false (reported) when it cannot be opened or
    // is not a record store.
    bool Open();
    // Writes all records of one batch in one write, or none of them: a failed
    // or short write is cut back to the size before it. False when the batch
    // was not stored; the next batch tries again (open, rotation, cut).
    bool Append(const u8 *pu1Records, u32 u4Count);

    const LogStoreStats &Stats() const { return m_blkStats; }
    u64 Size() const { return m_u8Size; }
    bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }

private:
    bool OpenFile();
    void CloseFile();
    void Rotate();
    bool CutBack();
    void Report(bool *pbFailing, bool bFailing, const std::string &strText);

    std::string m_strPath;
    u64 m_u8MaxBytes;
    bool m_bSync;
    ILogStoreFiles &m_files;
    CollectorReportFn m_pfnReport;
    HANDLE m_hFile;
    u64 m_u8Size;            // bytes of whole batches in the file
    bool m_bCutPending;      // a failed write could not be cut back
    bool m_bOpenFailing;
    bool m_bWriteFailing;
    bool m_bRenameFailing;
    LogStoreStats m_blkStats;
};
