// Showing a record store (the collector's store or the driver's log file) as
// text lines, refusing files that are not record stores.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "collector/CollectorCore.h"

constexpr int SHOW_OK      = 0;
constexpr int SHOW_FAILED  = 1; // cannot be read, or not a record store (reported on pErr)

// In follow mode a size that is not a multiple of 5120 at the start is looked
// at once more after this long: the collector may be in the middle of a write.
constexpr u32 SHOW_FOLLOW_POLL_MS = 200;

// Prints one line per record that passes the filter. Without follow mode the
// whole file is checked before the first line is printed. In follow mode it
// keeps printing appended records (also across a rotation) until hQuit is set.
int ShowStore(const std::string &strFile, const LogFilter &blkFilter, bool bFollow, HANDLE hQuit, FILE *pOut,
              FILE *pErr);
