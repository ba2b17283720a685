// The per-user configuration file as the client's installer writes it and the
// driver reads it: %APPDATA%\QuillonPortBind\KPMConfig_Bank.ini, one section
// whose name is stored in the GBK code page, the user PIN under "UserPin".
#pragma once

#include <cstddef>
#include <string>

// "Vorel" and the GBK bytes of the word for "configuration": written and read
// as these bytes with the ANSI profile functions, never as UTF-8.
#define CLIENT_CONFIG_SECTION "Vorel\xC5\xE4\xD6\xC3"
#define CLIENT_CONFIG_KEY_USER_PIN "UserPin"

// The driver refuses a longer PIN instead of cutting it.
constexpr std::size_t CLIENT_PIN_MAX_CHARS = 15;

// The file's full path; empty when the application-data folder cannot be
// found, so that no caller falls back to a path under the drive root.
std::string ConfigFilePath();

bool ConfigFileExists();

// Writes the file as the installer does: the section line, then the given
// lines (e.g. "UserPin=12345678"), CR LF. Creates the folder. False when the
// folder cannot be found or the file cannot be written.
bool WriteConfigFileBody(const std::string &strBody);

enum class ConfigPinResult {
    Ok,
    NoFile,   // no application-data folder, or no configuration file in it
    Missing,  // key missing or empty
    TooLong,  // more than CLIENT_PIN_MAX_CHARS characters
};

// Reads the configured PIN into pszPin (uCapacity bytes, at least
// CLIENT_PIN_MAX_CHARS + 1), as the driver reads it. The read buffer is wiped;
// pszPin is left empty unless the result is Ok.
ConfigPinResult ReadConfiguredPin(char *pszPin, std::size_t uCapacity);
