// tarnslotcheck's command line, its PIN from standard input, and the whole
// program over the check library: what main calls.
#pragma once

#include <cstdio>
#include <string>

#include "slotcheck/SlotCheck.h"

namespace slotcheck {

constexpr int SLOTCHECK_EXIT_OK = 0;      // every check that ran passed (and no change from the reference)
constexpr int SLOTCHECK_EXIT_FAILED = 1;  // a check failed, the run could not look at a key, or a result changed
constexpr int SLOTCHECK_EXIT_USAGE = 2;   // the command line is wrong

struct CommandLine {
    CheckOptions options;
    bool bPinStdin = false;
    std::string strJsonPath;
    std::string strReferencePath;
    bool bHelp = false;
};

// Parses argv[1..argc). False with the message for a usage error.
bool ParseCommandLine(int argc, char **argv, CommandLine *pOut, std::string *pstrError);

std::string UsageText();

// One line from standard input (without its line end), at most 63
// characters, with the console's echo off while it is read. False when there
// is none.
bool ReadPinFromStdin(std::string *pstrPin);

// The program: parse, read the PIN, run, print each line to pOut and what
// the person must know to pErr, write the report, compare. Returns the
// exit status.
int RunProgram(int argc, char **argv, FILE *pOut, FILE *pErr);

} // namespace slotcheck
