// The run as people read it (one line per check and a summary), as a JSON
// report, and compared with an earlier report of the same device.
#pragma once

#include <string>
#include <vector>

#include "slotcheck/SlotCheck.h"

namespace slotcheck {

// "<id> <what is checked> PASS|FAIL|SKIP  <detail>", without a newline.
std::string FormatOutcomeLine(const CheckOutcome &out);
// "N passed, M failed, K skipped"
std::string FormatSummary(const RunReport &report);

const char *LevelName(CheckLevel level); // "read-only", "pin", "destructive"

// The report as JSON: the library's file name and version, the key's
// identity, then one object per check (id, title, result, detail, exports,
// consequence), and the summary. ASCII only: other bytes are escaped.
std::string ReportJson(const RunReport &report);
bool WriteReportFile(const RunReport &report, const std::string &strPath, std::string *pstrWhy);

// What the comparison reads back of an earlier report.
struct ReferenceCheck {
    std::string strId;
    std::string strResult;
};
struct ReferenceReport {
    std::string strLibraryFile;
    std::string strLibraryVersion;
    std::string strTarnId;
    std::string strLevel;
    bool bEvents = false;
    std::vector<ReferenceCheck> vChecks;
};

// Reads a report written by ReportJson. False with why for text that is not
// JSON, or JSON without the report's fields.
bool ParseReportJson(const std::string &strText, ReferenceReport *pOut, std::string *pstrWhy);
// Reads the file (at most 4 MiB) and parses it.
bool ReadReportFile(const std::string &strPath, ReferenceReport *pOut, std::string *pstrWhy);

struct ReferenceChange {
    std::string strId;
    std::string strBefore; // the reference's result, or "absent"
    std::string strNow;    // this run's result, or "absent"
};

// Every check whose result differs between the run and the reference, in
// the run's order, then those only the reference has.
std::vector<ReferenceChange> CompareWithReference(const RunReport &report, const ReferenceReport &reference);
std::string FormatChange(const ReferenceChange &change);

} // namespace slotcheck
