// Stopping the collector of a session from the command line
// ("tarncollector stop"), and the advice every message that names a serving
// collector gives on how to stop it.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "collector/SessionClaim.h"
#include "tarn/Types.h"

// Object name suffix ("\Event" category) of the event a serving collector
// stops on; made with this user's default security, so that only this user
// (and the system's administrators) can set it.
#define COLLECTOR_STOP_SUFFIX "_Collector_Stop"

// How long "stop" waits for the collector to end.
constexpr u32 COLLECTOR_STOP_WAIT_MS = 10000;

// The serving collector's stop event, not set; null when it cannot be made.
HANDLE CreateCollectorStopEvent(const std::string &strSession);

// "stop it with `tarncollector stop` ..." for a message that names the collector.
std::string HowToStopCollector(const std::string &strSession, const CollectorClaimInfo &info);

// "tarncollector stop [--session NAME]": argv[iFirst] onwards are its options.
// Exit codes: 0 stopped (or none served), 1 not stopped, 2 usage error.
int RunStopCommand(int argc, char **argv, int iFirst, FILE *pOut, FILE *pErr);

// The usage line of the command.
extern const char kStopUsage[];
