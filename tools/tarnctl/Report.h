// What a subcommand tells its user: one line per driver call with its
// detailed result code (from the driver's own leave record) and duration,
// the outputs, and the outcome; as text, or as one JSON object (--json).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tarn/Types.h"

// The meaning of a result code: the driver's (the integrator's code list)
// and the software token's (SOFT_E_*, by name); "a slot-library or system
// code, passed through unchanged" for any other.
const char *ResultCodeMeaning(u32 u4Code);

// Tries left of a key's PIN, where the token cannot tell them.
constexpr u32 PIN_TRIES_UNKNOWN = 0xFFFFFFFF;
// The code's meaning for people, with the PIN's tries left where they are
// known ("SOFT_E_PIN_INCORRECT: wrong PIN, 3 tries left"). bDeviceAuth: the
// call presented a device-authentication response, not the user PIN.
std::string CodeText(u32 u4Code, u32 u4PinTries = PIN_TRIES_UNKNOWN, bool bDeviceAuth = false);

// A JSON string literal of the text (bytes above 0x7E escaped as \u00XX, so
// that output of any code page stays valid JSON).
std::string JsonString(const std::string &strText);

struct StepResult {
    std::string strStep;     // export or tool step ("Initialize", "insert key")
    bool bTool = false;      // a step of the tool itself (the token, the authority): no export
    long long llReturn = 0;  // the export's return value (a tool step: 1 done, 0 failed)
    bool bHasCode = false;   // the detailed code is known: from the return value or the leave record
    u32 u4Code = 0;
    u32 u4PinTries = PIN_TRIES_UNKNOWN; // after a PIN code: the key's tries left
    bool bDeviceAuth = false; // the export presents a device-authentication response (ClearKey)
    std::string strWhat;     // without a code: what the step did, or why its code is not known
    std::string strLeave;    // the export's leave record as stored; empty until it is read
    bool bOk = false;
    unsigned long ulMs = 0;
    u64 u8Us = 0;            // the same duration in microseconds
};

class Report {
public:
    Report(const std::string &strCommand, bool bJson) : m_strCommand(strCommand), m_bJson(bJson) {}

    bool Json() const { return m_bJson; }
    // Free text for people; nothing in JSON mode.
    void Line(const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
    // One driver or tool step: printed at once in text mode. Its index.
    std::size_t Step(const StepResult &step);
    // The leave record read for the step later (for the JSON object).
    void SetLeave(std::size_t uStep, const std::string &strLeave);
    // An output value; bRaw puts a JSON value (number, list, object, null)
    // unquoted. A name given again replaces its value.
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
