// The logging start-up of the first Initialize.
#pragma once

// Prepares the namespace, then creates the collector logger and installs it as
// the process's logger, unless a logger is installed already (a test's).
// Called once; a failed allocation leaves logging off.
void LoggingStartUp();
