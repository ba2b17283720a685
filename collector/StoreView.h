// Showing a record store (the collector's store or the driver's log file) as
// text lines, naming the records that cannot be shown.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "collector/CollectorCore.h"
#include "collector/StoreWalk.h"

// How often follow mode looks for appended records.
constexpr u32 SHOW_FOLLOW_POLL_MS = 200;

// Prints one line per record that passes the filter. A record no logger
// writes is not printed but named on pErr (its index, its offset and why), and
// so is a torn record at the end of the file; the others are printed all the
// same. A file none of whose records is one is not a record store. In follow
// mode it keeps printing appended records (also across a rotation) until
// hQuit is set; a part of a record at the end is taken for a write not
// finished yet, and waited for.
int ShowStore(const std::string &strFile, const LogFilter &blkFilter, bool bFollow, HANDLE hQuit, FILE *pOut,
              FILE *pErr);
