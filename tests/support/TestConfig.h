// The per-user configuration file as the enrolment client's installer writes
// it: the section name in GBK bytes, CR LF lines. Tests that call these take
// the configuration lock (CTest RESOURCE_LOCK), see cmake/TarnTesting.cmake.
#pragma once

#include <string>

#include "ClientConfig.h" // ConfigFilePath()

// Writes the file with the given body lines after the section header
// (e.g. "UserPin=12345678"); creates the folder.
bool WriteConfigFileLines(const std::string &strBody);
// Writes a file whose section holds UserPin=<pin>.
bool WriteConfigPin(const std::string &strPin);
bool RemoveConfigFile();
