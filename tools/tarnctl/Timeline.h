// tarnctl enroll --timeline FILE: the timeline page of this run, made by the
// log collector's own program from the store this run's records went to.
#pragma once

#include <string>

#include "DriverLog.h"
#include "Report.h"

// Bound on the page's making; a store of a whole day takes seconds.
constexpr unsigned long TARNCTL_TIMELINE_WAIT_MS = 120000;

// The command line that makes the page: tarncollector.exe beside tarnctl,
// "timeline STORE --pid PID --html FILE".
std::string TimelineCommandLine(const std::string &strStore, unsigned long ulPid, const std::string &strFile);

// Runs it for this process's records as one tool step "timeline page FILE":
// done when the command ended with 0 and left a page; otherwise the failed
// step says that the page could not be written, and why.
bool WriteTimelinePage(Report &report, const DriverLog &log, const std::string &strFile);
