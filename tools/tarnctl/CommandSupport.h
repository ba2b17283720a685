// What every tarnctl subcommand shares: its usage text, the key options, the
// parsing and checking of options before any driver call, input and output
// files, the driver's log and the report of the run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "DerReaders.h"
#include "DriverLog.h"
#include "KeySession.h"
#include "Options.h"
#include "Report.h"

struct CommandDef {
    const char *pszName;
    const char *pszSynopsis;   // after "tarnctl NAME "
    const char *pszSummary;    // one line for the tool's help
    const char *pszDetails;    // paragraphs for the subcommand's help
    bool bKeyOptions;          // takes --port, --type, ... and works on a software key
    std::vector<OptionSpec> vecOptions; // its own options
    std::size_t uMaxPositional;
};

struct CommandContext {
    const CommandDef &def;
    ParsedOptions opts;
    KeyChoice key;
    Report &report;
    DriverLog &log;
    KeySession &session;
};

// Checks the subcommand's own option values: an error text, or empty.
typedef std::function<std::string(const ParsedOptions &opts, const KeyChoice &key)> CommandCheck;
// Runs it; true on success. The session is ended (removal, Uninitialize)
// afterwards, and the failure's code is reported.
typedef std::function<bool(CommandContext &ctx)> CommandBody;

// bDriver: the command loads the driver and has a log collector.
int RunCommand(const CommandDef &def, int argc, char **argv, bool bDriver, const CommandCheck &check,
               const CommandBody &body);

std::string CommandHelp(const CommandDef &def);

// The key options; their values checked into key.
const std::vector<OptionSpec> &KeyOptionSpecs();
bool ReadKeyChoice(const ParsedOptions &opts, KeyChoice &key, std::string &strError);

// Bytes of a file, or of standard input for "-", unchanged.
bool ReadInput(const std::string &strSpec, authority::Bytes &vOut, std::string &strError);
bool WriteFileBytes(const std::string &strPath, const authority::Bytes &vData);
bool WriteFileText(const std::string &strPath, const std::string &strText);


// Certificate fields as the platform's decoder (crypt32) reads them.
struct CertSummary {
    bool bOk = false;
    std::string strSubject;
    std::string strSerialHex;  // most significant byte first
    std::string strNotBefore;  // "YYYY-MM-DD HH:MM:SS UTC"
    std::string strNotAfter;
};
CertSummary SummariseCert(const authority::Bytes &vDer);
// Prints the summary lines and adds the JSON output under strName.
void ReportCert(Report &report, const std::string &strName, const authority::Bytes &vDer);
// A DER public key in hexadecimal and PEM, and its JSON output.
void ReportPublicKey(Report &report, const std::string &strLabel, const std::string &strName,
                     const authority::Bytes &vDer, bool bSm2);

// Runs the session up to generated key pairs: Initialize, insertion and
// WaitKeyEvent, GenerateKeyPairs. A stored key is used as it is: no
// GenerateKeyPairs.
bool PrepareGenerated(CommandContext &ctx);
// As PrepareGenerated, but a stored key without a signature key pair gets one.
bool PrepareKeyPairs(CommandContext &ctx);
// Initialize, the insertion and WaitKeyEvent only, for a subcommand that makes
// new key pairs itself; says so for a stored key.
bool PrepareNewKeyPairs(CommandContext &ctx);
void NoteNewKeyPairs(Report &report, const KeySession &session);
// PrepareGenerated and the signing certificate (and for double types the
// encryption key pair); nothing after the insertion for a stored key.
bool PrepareEnrolled(CommandContext &ctx);
// Names the subcommand's own call's key identifier: --key-id when given.
void UseChosenKeyId(CommandContext &ctx);
