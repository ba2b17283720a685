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
    // Creates a file that does not exist yet, for writing; INVALID_HANDLE_VALUE
    // (ERROR_FILE_EXISTS) when it does: it never replaces one.
    virtual HANDLE CreateNew(const std::string &strPath) = 0;
    virtual bool Exists(const std::string &strPath) = 0;
    virtual bool Delete(const std::string &strPath) = 0;
    virtual bool Size(HANDLE hFile, u64 *pu8Size) = 0;
    // Reads at the given offset; *pu4Read may be short of u4Len.
    virtual bool ReadAt(HANDLE hFile, u64 u8Offset, u8 *pu1Data, u32 u4Len, u32 *pu4Read) = 0;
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
    u64 m_u8Discards = 0;        // rotations that replaced the oldest generation kept
    u64 m_u8OpenFailures = 0;
    u64 m_u8WriteFailures = 0;   // failed or short writes and failed flushes, each cut back
    u64 m_u8RenameFailures = 0;
};

// Generations kept besides the file being written, unless told otherwise.
constexpr u32 LOG_STORE_DEFAULT_KEEP = 5;
constexpr u32 LOG_STORE_MAX_KEEP     = 999;
// While a rotation would discard, the file system is asked again once in
// this many questions (a generation removed by hand frees room).
constexpr u32 LOG_STORE_DISCARD_RECHECK = 64;
// Files of torn records looked for a free number among, FILE.torn.1 on.
constexpr u32 LOG_STORE_MAX_TORN_FILES = 9999;

// Append-only store of raw 5120-byte records, rotated by size: before a batch
// that would take FILE past the limit, the kept generations move up one
// (FILE.1 the newest ... FILE.<keep> the oldest, which the one below replaces)
// and FILE becomes FILE.1. A store that ends in a torn record is cut back to
// its last whole record when it is opened, the torn bytes kept in a file of
// their own (FILE.torn.<n>, never replacing one). Every failure is reported
// once when it begins and once when the store works again, and counted in the
// statistics.
class CLogStore {
public:
    CLogStore(const std::string &strPath, u64 u8MaxBytes, bool bSync, ILogStoreFiles &files = WinLogStoreFiles(),
              CollectorReportFn pfnReport = ReportToStandardError);
    ~CLogStore();
    CLogStore(const CLogStore &) = delete;
    CLogStore &operator=(const CLogStore &) = delete;

    // How many generations rotation keeps (1 to LOG_STORE_MAX_KEEP).
    void SetKeep(u32 u4Keep) { m_u4Keep = u4Keep; }
    u32 Keep() const { return m_u4Keep; }
    // The name of generation u4Generation (0 = the file being written).
    std::string GenerationPath(u32 u4Generation) const;

    // Opens the file at start-up; false (reported) when it cannot be opened or
    // is not a record store.
    bool Open();
    // Writes all records of one batch in one write, or none of them: a failed
    // or short write is cut back to the size before it. False when the batch
    // was not stored; the next batch tries again (open, rotation, cut).
    // bMayRotate false: never rotates, the file grows past its limit instead
    // (for the collector's own records while no generation may go).
    bool Append(const u8 *pu1Records, u32 u4Count, bool bMayRotate = true);
    // True when appending u4Count records now would rotate, and the rotation
    // would replace (discard) the oldest generation kept.
    bool RotationWouldDiscard(u32 u4Count);

    const LogStoreStats &Stats() const { return m_blkStats; }
    u64 Size() const { return m_u8Size; }
    bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }

private:
    bool OpenFile();
    void CloseFile();
    bool RotationDue(u32 u4Count) const;
    u32 KeptGenerations() const;
    // The generation the others move up into: the first one missing, else the oldest.
    u32 FreeGeneration();
    void Rotate();
    bool CutBack();
    bool SetTornTailAside(HANDLE hFile, u64 *pu8Size, std::string *pstrWhy);
    void Report(bool *pbFailing, bool bFailing, const std::string &strText);

    std::string m_strPath;
    u64 m_u8MaxBytes;
    bool m_bSync;
    u32 m_u4Keep;
    ILogStoreFiles &m_files;
    CollectorReportFn m_pfnReport;
    HANDLE m_hFile;
    u64 m_u8Size;            // bytes of whole batches in the file
    bool m_bCutPending;      // a failed write could not be cut back
    bool m_bOpenFailing;
    bool m_bWriteFailing;
    bool m_bRenameFailing;
    // RotationWouldDiscard asks the file system only now and then while the
    // answer stays yes: a store held full is asked about every batch.
    bool m_bDiscardKnown;
    u32 m_u4DiscardAsked;
    LogStoreStats m_blkStats;
};
