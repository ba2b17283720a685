// token.ini: the software token's settings, read with the profile functions.
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "softtoken/SoftTokenStore.h"

namespace softtoken {
namespace {

// Turns the text of token.ini into a StoreSettings table, and later copies the row for one slot
// over a SoftKeyConfig. ReadStoreSettings fills all slot rows from [Defaults] first and then lets
// each [SlotN] overwrite its own row, so the more specific section wins. A value that fails its
// number or range check leaves the earlier one in place and adds a report line. ApplyStoreSettings
// copies just the settings whose abSet flag is true, so the others keep what the configuration
// already held. The names below are indexed by StoreSetting, so their order must match that enum.
const char *const kSettingNames[SET_COUNT] = {
    "MaxPinRetries", "DeviceNumber", "KeyUsageSupport", "Capability", "MaxContainers",
    "HashRsa1024", "HashRsa2048", "HashSm2",
};
constexpr u32 HASH_MASK_ALL = 0x3F;   // md5, sha1, sha256, sha384, sha512, sm3

// Decimal or 0x hexadecimal, the whole text, within 32 bits.
bool ParseNumber(const char *psz, u32 *pu4Out)
{
    // strtoull would accept a sign or a leading space and wrap "-1" to a huge value, so these are
    // refused before it runs.
    if (*psz == '\0' || *psz == '-' || *psz == '+' || *psz == ' ')
        return false;
    // strtoull reports overflow through errno but does not clear it on success, so a stale error
    // would refuse a good number.
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long u8 = strtoull(psz, &pszEnd, 0);
    if (errno != 0 || *pszEnd != '\0' || u8 > 0xFFFFFFFFull)
        return false;
    *pu4Out = static_cast<u32>(u8);
    return true;
}

bool InRange(u32 u4Setting, u32 u4Value)
{
    // Zero retries or containers are refused here, as ParseKeyFile refuses them in a key file. The
    // device number and capability take any 32-bit value.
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

// Reads one section's settings into the rows it applies to.
void ReadSection(const std::string &strIni, const char *pszSection, u32 u4FirstSlot, u32 u4LastSlot,
                 StoreSettings *pSettings, std::vector<std::string> *pReport)
{
    for (u32 u4Setting = 0; u4Setting < SET_COUNT; ++u4Setting) {
        char szValue[64] = {};
        GetPrivateProfileStringA(pszSection, kSettingNames[u4Setting], "", szValue, sizeof(szValue), strIni.c_str());
        // A missing name and an empty value look the same here; both leave the rows as they were.
        if (szValue[0] == '\0')
            continue;
        u32 u4Value = 0;
        if (!ParseNumber(szValue, &u4Value) || !InRange(u4Setting, u4Value)) {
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

// "all", "none" or slot numbers separated by commas.
bool ParseSlotList(const char *psz, u32 *pu4Mask)
{
    if (_stricmp(psz, "all") == 0) {
        *pu4Mask = 0xFFFFFFFF;
        return true;
    }
    if (_stricmp(psz, "none") == 0) {
        *pu4Mask = 0;
        return true;
    }
    // Collected locally, so a bad item leaves *pu4Mask untouched. "1, 3" gives bits 1 and 3, that
    // is 0x0A.
    u32 u4Mask = 0;
    std::string strAll(psz);
    size_t uStart = 0;
    // The bound is inclusive so that a trailing comma yields one last empty item, which
    // ParseNumber refuses.
    while (uStart <= strAll.size()) {
        size_t uComma = strAll.find(',', uStart);
        std::string strItem = strAll.substr(uStart, uComma == std::string::npos ? std::string::npos : uComma - uStart);
        while (!strItem.empty() && strItem.front() == ' ')
            strItem.erase(0, 1);
        while (!strItem.empty() && strItem.back() == ' ')
            strItem.pop_back();
        u32 u4Slot = 0;
        if (!ParseNumber(strItem.c_str(), &u4Slot) || u4Slot < SLOT_ID_MIN || u4Slot > SLOT_ID_MAX)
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

void ReadStoreSettings(const std::string &strFolder, StoreSettings *pSettings, std::vector<std::string> *pReport)
{
    // The profile functions search the Windows directory for a bare file name, so the folder is
    // put in front.
    const std::string strIni = strFolder + "\\token.ini";
    if (GetFileAttributesA(strIni.c_str()) == INVALID_FILE_ATTRIBUTES)
        return;
    char szKeys[256] = {};
    GetPrivateProfileStringA("SoftToken", "KeysAtStart", "", szKeys, sizeof(szKeys), strIni.c_str());
    // On a bad list u4KeysAtStart keeps the caller's value, which is all bits set in a fresh
    // StoreSettings.
    if (szKeys[0] != '\0' && !ParseSlotList(szKeys, &pSettings->u4KeysAtStart))
        pReport->push_back(std::string("token.ini [SoftToken] KeysAtStart=") + szKeys + ": not all, none or slot numbers; all used");
    ReadSection(strIni, "Defaults", SLOT_ID_MIN, SLOT_ID_MAX, pSettings, pReport);
    for (u32 u4Slot = SLOT_ID_MIN; u4Slot <= SLOT_ID_MAX; ++u4Slot) {
        char szSection[16];
        snprintf(szSection, sizeof(szSection), "Slot%u", u4Slot);
        ReadSection(strIni, szSection, u4Slot, u4Slot, pSettings, pReport);
    }
}

void ApplyStoreSettings(const StoreSettings &settings, SoftKeyConfig *pCfg)
{
    u32 u4Slot = pCfg->u4SlotId;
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
    // Relies on the three hash settings being consecutive in StoreSetting, in the class order of
    // au4HashSup.
    for (u32 u4Class = 0; u4Class < 3; ++u4Class) {
        if (!pbSet[SET_HASH_RSA1024 + u4Class])
            continue;
        // One mask bit becomes one flag: HashRsa2048=0x24 has bits 2 and 5 set, so sha256 and sm3
        // become 1 in row 1 and the other four become 0.
        for (u32 u4Hash = 0; u4Hash < 6; ++u4Hash)
            pCfg->au4HashSup[u4Class][u4Hash] = (pu4Value[SET_HASH_RSA1024 + u4Class] >> u4Hash) & 1;
    }
}

} // namespace softtoken
