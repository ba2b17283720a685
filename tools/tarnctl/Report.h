// What a subcommand tells its user: one line per driver call with its
// detailed result code (from the driver's own leave record) and duration,
// the outputs, and the outcome; as text, or as one JSON object (--json).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tarn/Types.h"

// The meaning of a driver result code, from the integrator's code list;
// "a slot-library or system code" for codes outside the driver's families.
const char *ResultCodeMeaning(u32 u4Code);

// A JSON string literal of the text (bytes above 0x7E escaped as \u00XX, so
// that output of any code page stays valid JSON).
std::string JsonString(const std::string &strText);

struct StepResult {
    std::string strStep;     // export or tool step ("Initialize", "insert key")
    long long llReturn = 0;  // the export's return value
    bool bHasCode = false;   // a detailed code was found in the leave record
    u32 u4Code = 0;
    std::string strLeave;    // the leave record's message, or why there is none
    bool bOk = false;
    unsigned long ulMs = 0;
};

class Report {
public:
    Report(const std::string &strCommand, bool bJson) : m_strCommand(strCommand), m_bJson(bJson) {}

    bool Json() const { return m_bJson; }
    // Free text for people; nothing in JSON mode.
    void Line(const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
    // One driver or tool step: printed at once in text mode.
    void Step(const StepResult &step);
    // An output value; bRaw puts a JSON value (number, object) unquoted.
    void Output(const std::string &strName, const std::string &strValue, bool bRaw = false);
    // A failure for people (standard error) and for the JSON object.
    void Error(const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
    const std::vector<StepResult> &Steps() const { return m_vecSteps; }
    // Ends the command: the JSON object in JSON mode; returns the exit code.
    int Finish(bool bOk);

private:
    std::string m_strCommand;
    bool m_bJson;
    std::vector<StepResult> m_vecSteps;
    std::vector<std::pair<std::string, std::string>> m_vecOutputs; // name, JSON value
    std::vector<std::string> m_vecErrors;
};

// The step's text line: "  GenerateKeyPairs  1  00000000 success  (12 ms)".
std::string StepLine(const StepResult &step);
