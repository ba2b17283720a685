#include "logging/LoggingStartUp.h"

#include <new>

#include "logging/WinLogger.h"
#include "logging/WriteLog.h"
#include "messaging/OxNamedObjects.h"

void LoggingStartUp()
{
    // Its result is not examined: names fall back or fail on their own later.
    PrepareNamespace(nullptr);
    if (GetProcessLogger() != nullptr) {
        return;
    }
    const u32 u4Mode = LOG_SINK_COLLECTOR;
    CWinLogger *pLogger = nullptr;
    try {
        pLogger = new CWinLogger(&u4Mode);
    } catch (...) {
        return; // logging stays off
    }
    ILogger *pPrevious = InstallProcessLogger(pLogger);
    if (pPrevious != nullptr) {
        // A test installed its own meanwhile: it keeps its place.
        InstallProcessLogger(pPrevious);
        delete pLogger;
    }
}
