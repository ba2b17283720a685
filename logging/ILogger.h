// The logger interface every module logs through. CWinLogger implements it;
// tests may install their own behind the process's logger pointer.
#pragma once

#include "tarn/Types.h"

// Levels as callers pass them; never filtered.
constexpr u32 LOG_TRACE  = 1; // enter and leave messages, result codes, dumps
constexpr u32 LOG_NOTICE = 2; // retries and fallbacks
constexpr u32 LOG_ERROR  = 3; // failed checks

class ILogger {
public:
    // Virtual slots in this order: SetMode, Write, deleting destructor.
    virtual void SetMode(const u32 *pu4Mode) = 0;
    virtual void Write(u32 u4Level, const char *pszSourceFile, u32 u4Line, const char *pszFormat, ...) = 0;
    virtual ~ILogger() {}
};
