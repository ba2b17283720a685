#include "logging/WriteLog.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr std::size_t kWriteLogBuffer = 4097; // 4096 characters and the terminator

std::atomic<ILogger *> g_pLogger{nullptr};

} // namespace

ILogger *GetProcessLogger()
{
    return g_pLogger.load(std::memory_order_acquire);
}

ILogger *InstallProcessLogger(ILogger *pLogger)
{
    return g_pLogger.exchange(pLogger, std::memory_order_acq_rel);
}

void WriteLog(u32 u4Level, const char *pszSourceFile, u32 u4Line, const char *pszFormat, ...)
{
    if (pszFormat == nullptr) {
        return;
    }
    ILogger *pLogger = GetProcessLogger();
    if (pLogger == nullptr) {
        return;
    }
    // Not zero-filled: the formatted text is terminated within the buffer,
    // and a format that fails leaves an empty text, so no byte the call did
    // not write (what an earlier call left on the stack) reaches the record.
    // Zeroing the whole buffer cost each call more than its logger's queueing.
    std::array<char, kWriteLogBuffer> szText;
    va_list args;
    va_start(args, pszFormat);
    const int iWritten = std::vsnprintf(szText.data(), szText.size(), pszFormat, args);
    va_end(args);
    if (iWritten < 0) {
        szText[0] = '\0';
    }
    pLogger->Write(u4Level, pszSourceFile, u4Line, "%s", szText.data());
}
