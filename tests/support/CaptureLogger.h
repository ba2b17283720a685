// A logger for tests: installed behind WriteLog, it keeps every record so that
// a test can read the detailed result codes of the leave messages.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/ILogger.h"

struct CapturedRecord {
    u32 u4Level;
    std::string strSource;
    u32 u4Line;
    std::string strText;
};

class CaptureLogger : public ILogger {
public:
    void SetMode(const u32 *) override {}
    void Write(u32 u4Level, const char *pszSourceFile, u32 u4Line, const char *pszFormat, ...) override;

    std::vector<CapturedRecord> Records() const;
    void Clear();
    // Texts of all records, in order.
    std::vector<std::string> Texts() const;
    // True when some record's text contains the fragment.
    bool Contains(const std::string &strFragment) const;
    // Count of records whose text contains the fragment.
    size_t Count(const std::string &strFragment) const;
    // The u4Result of the last "<export> leave u4Result = %08X" record, or -1 when none.
    long long LastLeaveResult(const std::string &strExport) const;

private:
    mutable std::mutex m_mutex;
    std::vector<CapturedRecord> m_records;
};

// Installs a CaptureLogger for the lifetime of the object and restores the
// previous logger afterwards.
class ScopedCaptureLogger {
public:
    ScopedCaptureLogger();
    ~ScopedCaptureLogger();
    CaptureLogger &operator*() { return m_logger; }
    CaptureLogger *operator->() { return &m_logger; }

private:
    CaptureLogger m_logger;
    ILogger *m_pPrevious;
};
