// The per-user configuration file that holds the user PIN.
#pragma once

#include "tarn/Types.h"

#define CONFIG_FILE_SUFFIX "\\QuillonPortBind\\KPMConfig_Bank.ini"
// "Vorel" and the GBK bytes of the word for "configuration": the file is
// written in the GBK code page and read with the ANSI profile functions.
#define CONFIG_SECTION "Vorel\xC5\xE4\xD6\xC3"
#define CONFIG_KEY_USER_PIN "UserPin"
#define CONFIG_KEY_SLOT_TRACE "SlotTrace"

constexpr u32 CONFIG_PATH_CAPACITY = 260;   // the full path must fit, NUL included
constexpr u32 CONFIG_PIN_READ_BUFFER = 64;

// Builds folder + CONFIG_FILE_SUFFIX into pszOut (u4Capacity bytes).
// TARN_ERROR_SETUP for a missing or empty folder, or a path that does not fit.
u32 BuildConfigFilePath(const char *pszAppDataFolder, char *pszOut, u32 u4Capacity);

// The calling user's application-data folder (created if missing).
u32 GetAppDataFolder(char *pszOut, u32 u4Capacity);

// Result of reading the configured user PIN.
enum class PinReadResult : u32 {
    Ok = 0,
    Missing,  // key missing or empty
    TooLong,  // more than 15 characters: refused, never cut
};

// Reads "UserPin" of the configuration file into pszPin (u4Capacity bytes, at
// least 16). The value is never logged; the work buffer is wiped.
PinReadResult ReadUserPin(const char *pszConfigPath, char *pszPin, u32 u4Capacity);

// The PIN out of the value the profile function read: u4ValueLen characters
// at pszValue, as it returned them (at most CONFIG_PIN_READ_BUFFER - 1, a
// longer value cut there). Ok, with the PIN and its NUL in pszPin; Missing
// for an empty value; TooLong for more than USER_PIN_MAX_CHARS characters or
// more than pszPin's u4Capacity bytes hold. A refusal writes nothing.
// Plain code (interface/ConfiguredPin.cpp), free of the platform's headers.
PinReadResult TakeUserPin(const char *pszValue, u32 u4ValueLen, char *pszPin, u32 u4Capacity);

// The slot-call trace switch "SlotTrace" of the configuration file.
enum class SlotTraceSetting : u32 {
    Off = 0,  // key missing, empty or "0"
    On,       // "1"
    Invalid,  // anything else: the trace stays off
};

SlotTraceSetting ReadSlotTraceSetting(const char *pszConfigPath);
