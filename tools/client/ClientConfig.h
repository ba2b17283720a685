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

// The calling user's application-data folder (created if missing); empty
// when the system cannot name it.
std::string AppDataFolder();

// The file's full path under a given application-data folder; empty for an
// empty folder, so that no caller falls back to a path under the drive root.
std::string ConfigFilePathIn(const std::string &strAppDataFolder);
// The same under the calling user's folder.
std::string ConfigFilePath();

bool ConfigFileExists();

// Writes the file as the installer does: the section line, then the given
// lines (e.g. "UserPin=12345678"), CR LF. Creates the folder. False when
// there is no folder or the file cannot be written.
bool WriteConfigFileIn(const std::string &strAppDataFolder, const std::string &strBody);
bool WriteConfigFileBody(const std::string &strBody);

enum class ConfigPinResult {
    Ok,
    NoFile,   // no application-data folder, or no configuration file in it
    Missing,  // key missing or empty
    TooLong,  // more than CLIENT_PIN_MAX_CHARS characters, or more than fits pszPin
};

// Reads the configured PIN into pszPin (uCapacity bytes, at least
// CLIENT_PIN_MAX_CHARS + 1), as the driver reads it. The read buffer is wiped;
// pszPin is left empty unless the result is Ok.
ConfigPinResult ReadConfiguredPinIn(const std::string &strAppDataFolder, char *pszPin, std::size_t uCapacity);
ConfigPinResult ReadConfiguredPin(char *pszPin, std::size_t uCapacity);
