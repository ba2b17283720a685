// The settings of token.ini and how they are read: plain work over the
// values the profile functions hand back, free of the platform's headers, so
// that it also builds for the host's fuzz targets. SoftTokenStoreConfig.cpp
// reads the file itself.
#pragma once

#include <string>
#include <vector>

#include "slot/SlotRecords.h"
#include "softtoken/SoftTokenControl.h"
#include "tarn/Types.h"

namespace softtoken {

// Settings of token.ini: which stored keys are plugged in at start, and the
// settings of new keys ([Defaults], then [SlotN]).
struct StoreSettings {
    u32 u4KeysAtStart = 0xFFFFFFFF;     // bit N: slot N's stored key is present at start
    bool abSet[SLOT_ID_MAX + 1][8] = {};
    u32 au4Value[SLOT_ID_MAX + 1][8] = {};
};

// The settings' names, in the order of their index in StoreSettings.
enum StoreSetting : u32 {
    SET_MAX_PIN_RETRIES, SET_DEVICE_NUMBER, SET_KEY_USAGE_SUPPORT, SET_CAPABILITY, SET_MAX_CONTAINERS,
    SET_HASH_RSA1024, SET_HASH_RSA2048, SET_HASH_SM2, SET_COUNT
};

// The room the reading gives each value, its terminating NUL included.
constexpr u32 INI_SETTING_ROOM = 64;
constexpr u32 INI_KEYS_AT_START_ROOM = 256;

// Where the values come from: the value of pszKey in [pszSection] as the
// profile functions give it, NUL-terminated in pszOut (u4Capacity bytes, cut
// to fit), empty when there is none.
class IniValues {
public:
    virtual ~IniValues() = default;
    virtual void Value(const char *pszSection, const char *pszKey, char *pszOut, u32 u4Capacity) const = 0;
};

// The setting's name in the file.
const char *StoreSettingName(u32 u4Setting);

// A setting's number: decimal digits, or 0x (0X) and hexadecimal digits, the
// whole text, within 32 bits. No sign, no space, no octal.
bool ParseSettingNumber(const char *psz, u32 *pu4Out);

// Reads [SoftToken] KeysAtStart, [Defaults] and [Slot1]..[Slot16] into
// *pSettings; a value that is not valid is left out, with one line for the
// report in *pReport.
void ReadSettingValues(const IniValues &ini, StoreSettings *pSettings, std::vector<std::string> *pReport);

// Applies the settings for the configuration's slot over it.
void ApplyStoreSettings(const StoreSettings &settings, SoftKeyConfig *pCfg);

} // namespace softtoken
