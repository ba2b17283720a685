/*
 * Keeps formatted log records in memory and answers questions about them. Write appends under the
 * mutex, and Records copies the list under it; the searches work on that copy and take no lock
 * themselves. The mutex is not recursive, so a search that held it while calling Records would
 * deadlock.
 */
#include "CaptureLogger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "logging/WriteLog.h"

void CaptureLogger::Write(u32 u4Level, const char *pszSourceFile, u32 u4Line, const char *pszFormat, ...)
{
    // Longer messages are cut to 4103 characters and the terminator.
    char szText[4104] = {};
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szText, sizeof(szText), pszFormat, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back({u4Level, pszSourceFile != nullptr ? pszSourceFile : "", u4Line, szText});
}

std::vector<CapturedRecord> CaptureLogger::Records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

void CaptureLogger::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}

std::vector<std::string> CaptureLogger::Texts() const
{
    std::vector<std::string> texts;
    for (const CapturedRecord &rec : Records()) {
        texts.push_back(rec.strText);
    }
    return texts;
}

bool CaptureLogger::Contains(const std::string &strFragment) const
{
    return Count(strFragment) > 0;
}

size_t CaptureLogger::Count(const std::string &strFragment) const
{
    size_t uCount = 0;
    for (const CapturedRecord &rec : Records()) {
        if (rec.strText.find(strFragment) != std::string::npos) {
            ++uCount;
        }
    }
    return uCount;
}

long long CaptureLogger::LastLeaveResult(const std::string &strExport) const
{
    const std::string strPrefix = "Vorel " + strExport + " leave u4Result = ";
    // A 32-bit code read into a long long is never negative, so -1 stays free for "no such
    // record". The loop runs on after a match, so the last one wins.
    long long llResult = -1;
    for (const CapturedRecord &rec : Records()) {
        if (rec.strText.compare(0, strPrefix.size(), strPrefix) == 0) {
            llResult = std::strtoll(rec.strText.c_str() + strPrefix.size(), nullptr, 16);
        }
    }
    return llResult;
}

// m_logger is declared before m_pPrevious, so it is fully built before it is installed.
ScopedCaptureLogger::ScopedCaptureLogger() : m_pPrevious(InstallProcessLogger(&m_logger)) {}

ScopedCaptureLogger::~ScopedCaptureLogger()
{
    InstallProcessLogger(m_pPrevious);
}
