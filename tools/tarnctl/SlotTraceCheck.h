// A traced session's slot calls held against the software token's own
// counts: every call the driver made into the token must be in the driver's
// log as a trace record, so that support staff reading a store can count on
// the trace being whole.
#pragma once

#include <string>

#include "DriverLog.h"
#include "KeySession.h"
#include "Report.h"

// The name a trace record of the entry begins with; null for an entry the
// driver never calls.
const char *SlotEntryName(u32 u4Entry);

// One tool step "slot-call trace of <strLabel>": done when each entry was
// traced as often as the token counted it, failed naming each entry that
// differs; then a line with the token's count per entry called. pstrJson
// receives {"<entry>": {"traced": N, "token": N}, ...}. False when they differ
// or the session's records are not all read.
bool ReportSlotTrace(Report &report, const DriverLog &log, const SlotCallTally &tally, const std::string &strLabel,
                     std::string *pstrJson);
