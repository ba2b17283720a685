// The one log call of every module.
#pragma once

#include "logging/ILogger.h"
#include "tarn/Types.h"

// Source names of the log calls.
#define LOG_SRC_TARNVOREL ".\\TarnVorel"
#define LOG_SRC_UTIL      ".\\util"

// Formats the message into a 4097-byte buffer (longer output is cut) and hands
// it to the process's logger. Dropped while there is no logger.
void WriteLog(u32 u4Level, const char *pszSourceFile, u32 u4Line, const char *pszFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(gnu_printf, 4, 5)))
#endif
    ;

// The process's logger: null until the logging start-up, never reset by the driver.
ILogger *GetProcessLogger();

// Installs a logger behind WriteLog and returns the previous one. The logging
// start-up keeps a logger installed this way instead of creating its own, so
// that a test sees every record the driver writes.
ILogger *InstallProcessLogger(ILogger *pLogger);
