// What a run of tarnctl costs, as the benchmarks read it (enroll --figures):
// the time inside the driver's exports and, of it, inside the software
// token's slot-library entries, and this process's private bytes and handle
// count through the run.
#pragma once

#include <string>
#include <vector>

#include "tarn/Types.h"

// Performance-counter ticks of one export, summed over its calls.
struct ExportTime {
    std::string strExport;
    u32 u4Calls = 0;
    u64 u8Ticks = 0;      // inside the export
    u64 u8TokenTicks = 0; // of that, inside the token's entries (all threads)
};

// Adds one call to the export's entry, made on the export's first call.
void AddExportTime(std::vector<ExportTime> &vecTimes, const std::string &strExport, u64 u8Ticks, u64 u8TokenTicks);

// The performance counter, the clock of the token's own entry ticks.
u64 TicksNow();
// Whole microseconds of a tick count.
u64 TicksToUs(u64 u8Ticks);

struct ProcessSample {
    u64 u8PrivateBytes = 0;     // the commit charge now
    u64 u8PeakPrivateBytes = 0; // the system's peak of it so far
    u32 u4Handles = 0;
};

// This process now.
ProcessSample SampleProcess();

struct ProcessFigures {
    ProcessSample start;
    ProcessSample peak; // the largest of every sample, start and end included (each field on its own)
    ProcessSample end;
};

// Starts keeping the peak of the process's samples from the start sample on;
// until then NoteProcessPeak does nothing, so that a run without figures
// pays nothing for them.
void BeginProcessFigures(const ProcessSample &start);
// A sample taken after a step; counts towards the peak.
void NoteProcessPeak();
// The end sample, and the figures from the start on.
ProcessFigures EndProcessFigures();

// Microseconds since this process was created (the system's clock): the run's
// wall time as its user waits for it, the program's loading included.
u64 ProcessAgeUs();
