#include "softtoken/SoftTokenStoreSettings.h"

#include <cstdio>

#include "softtoken/SoftTokenStoreFormat.h"

namespace softtoken {
namespace {

const char *const kSettingNames[SET_COUNT] = {
    "MaxPinRetries", "DeviceNumber", "KeyUsageSupport", "Capability", "MaxContainers",
    "HashRsa1024", "HashRsa2048", "HashSm2",
};
constexpr u32 HASH_MASK_ALL = 0x3F;   // md5, sha1, sha256, sha384, sha512, sm3
constexpr u32 HASH_COUNT = 6;
constexpr u32 HASH_CLASSES = 3;

bool InRange(u32 u4Setting, u32 u4Value)
{
    switch (u4Setting) {
    case SET_MAX_PIN_RETRIES: return u4Value >= 1 && u4Value <= 255;
    case SET_KEY_USAGE_SUPPORT: return u4Value <= 1;
    case SET_MAX_CONTAINERS: return u4Value >= 1 && u4Value <= STORE_CONTAINERS_MAX;
    case SET_HASH_RSA1024:
    case SET_HASH_RSA2048:
    case SET_HASH_SM2: return u4Value <= HASH_MASK_ALL;
    default: return true;
    }
}

int DigitValue(char c, u32 u4Base)
{
    int iDigit = -1;
    if (c >= '0' && c <= '9')
        iDigit = c - '0';
    else if (u4Base == 16 && c >= 'a' && c <= 'f')
        iDigit = c - 'a' + 10;
    else if (u4Base == 16 && c >= 'A' && c <= 'F')
        iDigit = c - 'A' + 10;
    return iDigit;
}

bool EqualNoCase(const std::string &str, const char *psz)
{
    size_t i = 0;
    for (; i < str.size() && psz[i] != '\0'; ++i) {
        char a = str[i], b = psz[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return i == str.size() && psz[i] == '\0';
}

// One section's settings into the rows it applies to.
void ReadSection(const IniValues &ini, const char *pszSection, u32 u4FirstSlot, u32 u4LastSlot,
                 StoreSettings *pSettings, std::vector<std::string> *pReport)
{
    for (u32 u4Setting = 0; u4Setting < SET_COUNT; ++u4Setting) {
        char szValue[INI_SETTING_ROOM] = {};
        ini.Value(pszSection, kSettingNames[u4Setting], szValue, sizeof(szValue));
        szValue[sizeof(szValue) - 1] = '\0';
        if (szValue[0] == '\0')
            continue;
        u32 u4Value = 0;
        if (!ParseSettingNumber(szValue, &u4Value) || !InRange(u4Setting, u4Value)) {
            pReport->push_back(std::string("token.ini [") + pszSection + "] " + kSettingNames[u4Setting] + "=" + szValue
                               + ": not a valid value; ignored");
            continue;
        }
        for (u32 u4Slot = u4FirstSlot; u4Slot <= u4LastSlot; ++u4Slot) {
            pSettings->abSet[u4Slot][u4Setting] = true;
            pSettings->au4Value[u4Slot][u4Setting] = u4Value;
        }
    }
}

// "all", "none" or slot numbers separated by commas (spaces around each).
bool ParseSlotList(const std::string &strAll, u32 *pu4Mask)
{
    if (EqualNoCase(strAll, "all")) {
        *pu4Mask = 0xFFFFFFFF;
        return true;
    }
    if (EqualNoCase(strAll, "none")) {
        *pu4Mask = 0;
        return true;
    }
    u32 u4Mask = 0;
    size_t uStart = 0;
    for (;;) {
        const size_t uComma = strAll.find(',', uStart);
        std::string strItem = strAll.substr(uStart, uComma == std::string::npos ? std::string::npos : uComma - uStart);
        while (!strItem.empty() && strItem.front() == ' ')
            strItem.erase(0, 1);
        while (!strItem.empty() && strItem.back() == ' ')
            strItem.pop_back();
        u32 u4Slot = 0;
        if (!ParseSettingNumber(strItem.c_str(), &u4Slot) || u4Slot < SLOT_ID_MIN || u4Slot > SLOT_ID_MAX)
            return false;
        u4Mask |= 1u << u4Slot;
        if (uComma == std::string::npos)
            break;
        uStart = uComma + 1;
    }
    *pu4Mask = u4Mask;
    return true;
}

} // namespace

const char *StoreSettingName(u32 u4Setting)
{
    return u4Setting < SET_COUNT ? kSettingNames[u4Setting] : "";
}

bool ParseSettingNumber(const char *psz, u32 *pu4Out)
{
    u32 u4Base = 10;
    if (psz[0] == '0' && (psz[1] == 'x' || psz[1] == 'X')) {
        u4Base = 16;
        psz += 2;
    }
    if (*psz == '\0')
        return false;
    u64 u8Value = 0;
    for (; *psz != '\0'; ++psz) {
        const int iDigit = DigitValue(*psz, u4Base);
        if (iDigit < 0)
            return false;
        u8Value = u8Value * u4Base + static_cast<u32>(iDigit);
        if (u8Value > 0xFFFFFFFFull)
            return false;
    }
    *pu4Out = static_cast<u32>(u8Value);
    return true;
}

void ReadSettingValues(const IniValues &ini, StoreSettings *pSettings, std::vector<std::string> *pReport)
{
    char szKeys[INI_KEYS_AT_START_ROOM] = {};
    ini.Value("SoftToken", "KeysAtStart", szKeys, sizeof(szKeys));
    szKeys[sizeof(szKeys) - 1] = '\0';
    if (szKeys[0] != '\0' && !ParseSlotList(szKeys, &pSettings->u4KeysAtStart))
        pReport->push_back(std::string("token.ini [SoftToken] KeysAtStart=") + szKeys + ": not all, none or slot numbers; all used");
    ReadSection(ini, "Defaults", SLOT_ID_MIN, SLOT_ID_MAX, pSettings, pReport);
    for (u32 u4Slot = SLOT_ID_MIN; u4Slot <= SLOT_ID_MAX; ++u4Slot) {
        char szSection[16];
        std::snprintf(szSection, sizeof(szSection), "Slot%u", u4Slot);
        ReadSection(ini, szSection, u4Slot, u4Slot, pSettings, pReport);
    }
}

void ApplyStoreSettings(const StoreSettings &settings, SoftKeyConfig *pCfg)
{
    const u32 u4Slot = pCfg->u4SlotId;
    if (u4Slot < SLOT_ID_MIN || u4Slot > SLOT_ID_MAX)
        return;
    const bool *pbSet = settings.abSet[u4Slot];
    const u32 *pu4Value = settings.au4Value[u4Slot];
    if (pbSet[SET_MAX_PIN_RETRIES])
        pCfg->u4MaxPinRetries = pu4Value[SET_MAX_PIN_RETRIES];
    if (pbSet[SET_DEVICE_NUMBER])
        pCfg->u4DeviceNumber = pu4Value[SET_DEVICE_NUMBER];
    if (pbSet[SET_KEY_USAGE_SUPPORT])
        pCfg->u1KeyUsageSupport = static_cast<u8>(pu4Value[SET_KEY_USAGE_SUPPORT]);
    if (pbSet[SET_CAPABILITY])
        pCfg->u4Capability = pu4Value[SET_CAPABILITY];
    if (pbSet[SET_MAX_CONTAINERS])
        pCfg->u4MaxContainers = pu4Value[SET_MAX_CONTAINERS];
    for (u32 u4Class = 0; u4Class < HASH_CLASSES; ++u4Class) {
        if (!pbSet[SET_HASH_RSA1024 + u4Class])
            continue;
        for (u32 u4Hash = 0; u4Hash < HASH_COUNT; ++u4Hash)
            pCfg->au4HashSup[u4Class][u4Hash] = (pu4Value[SET_HASH_RSA1024 + u4Class] >> u4Hash) & 1;
    }
}

} // namespace softtoken
