// tarnctl --trace: the driver's slot-call trace on for this run only.
//
// The driver takes the switch from the key "SlotTrace" of the user's
// configuration file at Initialize, and the file's place is fixed (the
// user's application-data folder). Rather than write that file and have to
// put it back however the run ends, tarnctl answers that one read itself:
// in the loaded driver's import table, the profile function the driver
// reads its configuration with is replaced by one that gives "1" for
// "SlotTrace" of the driver's section and passes every other read through
// unchanged. The user's file is never opened for writing, so a run that is
// killed in its middle leaves nothing to restore, and other processes that
// load the driver see the file as it is.
#pragma once

#include <string>

// Whether this run asked for the trace (tarnctl --trace, or a subcommand
// option that implies it).
void SetSlotTraceWanted(bool bWanted);
bool SlotTraceWanted();

// Puts the answer in place in the driver module hDriver (idempotent: a module
// already answered for stays so). False with strError when the driver does
// not import the profile function, which leaves the trace as the file says.
bool AnswerSlotTraceInDriver(void *hDriver, std::string &strError);

// The configuration read the answer replaces, for the tests: the value
// written into pszOut (dwSize bytes) for section pszSection, key pszKey.
// "1" for the driver's section and "SlotTrace" (any letter case, as the
// profile functions take keys); otherwise false and nothing is written.
bool SlotTraceAnswer(const char *pszSection, const char *pszKey, char *pszOut, unsigned long dwSize,
                     unsigned long *pdwLen);
