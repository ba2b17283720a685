// The software token's reading of token.ini (ReadSettingValues and
// ApplyStoreSettings) over any file text. The profile functions are played by
// a plain reading of the text: "[section]" and "key=value" lines, names
// without regard to case, spaces and tabs around them cut off, the first of
// a name winning, values cut to the room given and always NUL-terminated.
// Each slot's settings, the stored keys at start and the report are compared
// with a second reading of the rules.
#include <cstring>
#include <string>
#include <vector>

#include "softtoken/SoftTokenStoreSettings.h"
#include "support/FuzzCheck.h"

using namespace softtoken;

namespace {

std::string Lower(std::string str)
{
    for (char &c : str)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return str;
}

std::string Trim(const std::string &str)
{
    size_t uFrom = 0, uTo = str.size();
    while (uFrom < uTo && (str[uFrom] == ' ' || str[uFrom] == '\t'))
        ++uFrom;
    while (uTo > uFrom && (str[uTo - 1] == ' ' || str[uTo - 1] == '\t'))
        --uTo;
    return str.substr(uFrom, uTo - uFrom);
}

// The sections and names the reading asks for: [SoftToken] KeysAtStart, and
// the eight settings of [Defaults] and [Slot1]..[Slot16].
constexpr u32 kSections = 18;   // 0 SoftToken, 1 Defaults, 2.. Slot1..
constexpr u32 kNames = SET_COUNT + 1;

std::string SectionName(u32 u4Section)
{
    return u4Section == 0 ? "SoftToken" : u4Section == 1 ? "Defaults" : "Slot" + std::to_string(u4Section - 1);
}

std::string KeyName(u32 u4Name)
{
    return u4Name == SET_COUNT ? "KeysAtStart" : StoreSettingName(u4Name);
}

class TextValues : public IniValues {
public:
    explicit TextValues(const std::string &strText)
    {
        static const std::vector<std::string> astrSections = [] {
            std::vector<std::string> v;
            for (u32 i = 0; i < kSections; ++i)
                v.push_back(Lower(SectionName(i)));
            return v;
        }();
        static const std::vector<std::string> astrNames = [] {
            std::vector<std::string> v;
            for (u32 i = 0; i < kNames; ++i)
                v.push_back(Lower(KeyName(i)));
            return v;
        }();
        int iSection = -1;    // a section the reading never asks for
        bool bInSection = false;
        size_t uStart = 0;
        while (uStart <= strText.size()) {
            size_t uEnd = strText.find('\n', uStart);
            if (uEnd == std::string::npos)
                uEnd = strText.size();
            std::string strLine = strText.substr(uStart, uEnd - uStart);
            uStart = uEnd + 1;
            if (!strLine.empty() && strLine.back() == '\r')
                strLine.pop_back();
            strLine = Trim(strLine);
            if (strLine.empty() || strLine[0] == ';')
                continue;
            if (strLine[0] == '[') {
                const size_t uClose = strLine.find(']');
                const std::string strSection =
                    Lower(Trim(strLine.substr(1, uClose == std::string::npos ? std::string::npos : uClose - 1)));
                iSection = -1;
                for (u32 i = 0; i < kSections; ++i)
                    if (astrSections[i] == strSection)
                        iSection = static_cast<int>(i);
                bInSection = true;
                continue;
            }
            const size_t uEq = strLine.find('=');
            if (!bInSection || iSection < 0 || uEq == std::string::npos)
                continue;
            const std::string strKey = Lower(Trim(strLine.substr(0, uEq)));
            for (u32 i = 0; i < kNames; ++i) {
                if (astrNames[i] == strKey && !m_abHave[iSection][i]) {
                    m_abHave[iSection][i] = true;
                    m_astrValue[iSection][i] = Trim(strLine.substr(uEq + 1));
                }
            }
        }
    }

    // The value as the file holds it (before any cut); empty when absent.
    const std::string &Whole(u32 u4Section, u32 u4Name) const { return m_astrValue[u4Section][u4Name]; }

    void Value(const char *pszSection, const char *pszKey, char *pszOut, u32 u4Capacity) const override
    {
        FUZZ_CHECK(u4Capacity >= 1);
        static const std::vector<std::string> sections = [] {
            std::vector<std::string> v;
            for (u32 i = 0; i < kSections; ++i)
                v.push_back(SectionName(i));
            return v;
        }();
        u32 u4Section = kSections, u4Name = kNames;
        for (u32 i = 0; i < kSections; ++i)
            if (std::strcmp(sections[i].c_str(), pszSection) == 0)
                u4Section = i;
        for (u32 i = 0; i < kNames; ++i)
            if (std::strcmp(i == SET_COUNT ? "KeysAtStart" : StoreSettingName(i), pszKey) == 0)
                u4Name = i;
        // The reading asks only for these (a typo in a name would ask for another).
        FUZZ_CHECK(u4Section < kSections && u4Name < kNames && (u4Section == 0) == (u4Name == SET_COUNT));
        // The profile functions give back what stops at the first NUL.
        const std::string &strValue = m_astrValue[u4Section][u4Name];
        size_t uCopy = std::strlen(strValue.c_str());
        if (uCopy > u4Capacity - 1)
            uCopy = u4Capacity - 1;
        std::memcpy(pszOut, strValue.data(), uCopy);
        pszOut[uCopy] = '\0';
    }

private:
    bool m_abHave[kSections][kNames] = {};
    std::string m_astrValue[kSections][kNames];
};

// The value as the reading sees it: up to the first NUL, cut to its room.
std::string AsRead(const std::string &strWhole, u32 u4Room)
{
    std::string str = strWhole.substr(0, std::strlen(strWhole.c_str()));
    return str.size() > u4Room - 1 ? str.substr(0, u4Room - 1) : str;
}

// The number rule read again: decimal digits or 0x/0X and hex digits, the
// whole text, at most 0xFFFFFFFF.
bool RefNumber(const std::string &str, u32 *pu4)
{
    std::string strDigits = str;
    bool bHex = false;
    if (str.size() >= 2 && str[0] == '0' && (str[1] == 'x' || str[1] == 'X')) {
        bHex = true;
        strDigits = str.substr(2);
    }
    if (strDigits.empty())
        return false;
    for (char c : strDigits) {
        const bool bDigit = (c >= '0' && c <= '9') || (bHex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!bDigit)
            return false;
    }
    size_t uLead = 0;
    while (uLead + 1 < strDigits.size() && strDigits[uLead] == '0')
        ++uLead;
    strDigits = strDigits.substr(uLead);
    if (strDigits.size() > (bHex ? 8u : 10u))
        return false;
    const unsigned long long u8 = std::stoull(strDigits, nullptr, bHex ? 16 : 10);
    if (u8 > 0xFFFFFFFFull)
        return false;
    *pu4 = static_cast<u32>(u8);
    return true;
}

bool RefInRange(u32 u4Setting, u32 u4)
{
    switch (u4Setting) {
    case SET_MAX_PIN_RETRIES: return u4 >= 1 && u4 <= 255;
    case SET_KEY_USAGE_SUPPORT: return u4 <= 1;
    case SET_MAX_CONTAINERS: return u4 >= 1 && u4 <= 255;
    case SET_HASH_RSA1024:
    case SET_HASH_RSA2048:
    case SET_HASH_SM2: return u4 <= 0x3F;
    default: return true;
    }
}

bool RefSlotList(const std::string &str, u32 *pu4Mask)
{
    const std::string strLow = Lower(str);
    if (strLow == "all" || strLow == "none") {
        *pu4Mask = strLow == "all" ? 0xFFFFFFFF : 0;
        return true;
    }
    u32 u4Mask = 0;
    size_t uStart = 0;
    for (;;) {
        const size_t uComma = str.find(',', uStart);
        std::string strItem = str.substr(uStart, uComma == std::string::npos ? std::string::npos : uComma - uStart);
        size_t uFrom = 0, uTo = strItem.size();
        while (uFrom < uTo && strItem[uFrom] == ' ')
            ++uFrom;
        while (uTo > uFrom && strItem[uTo - 1] == ' ')
            --uTo;
        u32 u4Slot = 0;
        if (!RefNumber(strItem.substr(uFrom, uTo - uFrom), &u4Slot) || u4Slot < 1 || u4Slot > 16)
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

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    const std::string strText(reinterpret_cast<const char *>(pu1Data), uSize);
    const TextValues ini(strText);
    StoreSettings settings;
    std::vector<std::string> report;
    ReadSettingValues(ini, &settings, &report);

    std::vector<std::string> expectedReport;
    const std::string strKeys = AsRead(ini.Whole(0, SET_COUNT), INI_KEYS_AT_START_ROOM);
    u32 u4Keys = 0xFFFFFFFF;
    if (!strKeys.empty() && !RefSlotList(strKeys, &u4Keys)) {
        u4Keys = 0xFFFFFFFF;
        expectedReport.push_back("token.ini [SoftToken] KeysAtStart=" + strKeys + ": not all, none or slot numbers; all used");
    }
    FUZZ_CHECK(settings.u4KeysAtStart == u4Keys);

    // [Defaults] for every slot, then each [SlotN] over it.
    bool abSet[17][SET_COUNT] = {};
    u32 au4Value[17][SET_COUNT] = {};
    for (u32 u4Section = 0; u4Section <= 16; ++u4Section) {
        const std::string strSection = u4Section == 0 ? "Defaults" : "Slot" + std::to_string(u4Section);
        for (u32 u4Setting = 0; u4Setting < SET_COUNT; ++u4Setting) {
            const std::string strValue = AsRead(ini.Whole(u4Section + 1, u4Setting), INI_SETTING_ROOM);
            if (strValue.empty())
                continue;
            u32 u4 = 0;
            if (!RefNumber(strValue, &u4) || !RefInRange(u4Setting, u4)) {
                expectedReport.push_back("token.ini [" + strSection + "] " + StoreSettingName(u4Setting) + "=" +
                                         strValue + ": not a valid value; ignored");
                continue;
            }
            for (u32 u4Slot = u4Section == 0 ? 1 : u4Section; u4Slot <= (u4Section == 0 ? 16 : u4Section); ++u4Slot) {
                abSet[u4Slot][u4Setting] = true;
                au4Value[u4Slot][u4Setting] = u4;
            }
        }
    }
    FUZZ_CHECK(report == expectedReport);
    // Slot 0 is no slot: nothing is ever set there.
    for (u32 u4Slot = 0; u4Slot <= 16; ++u4Slot) {
        for (u32 u4Setting = 0; u4Setting < SET_COUNT; ++u4Setting) {
            FUZZ_CHECK(settings.abSet[u4Slot][u4Setting] == abSet[u4Slot][u4Setting]);
            FUZZ_CHECK(!abSet[u4Slot][u4Setting] || settings.au4Value[u4Slot][u4Setting] == au4Value[u4Slot][u4Setting]);
        }
    }

    // Applied over a configuration of known values, per slot (and for slots
    // out of range, which nothing changes).
    for (u32 u4Slot = 0; u4Slot <= 17; ++u4Slot) {
        SoftKeyConfig cfg;
        std::memset(&cfg, 0xA5, sizeof(cfg));
        cfg.u4SlotId = u4Slot;
        SoftKeyConfig before = cfg;
        ApplyStoreSettings(settings, &cfg);
        if (u4Slot < 1 || u4Slot > 16) {
            FUZZ_CHECK(std::memcmp(&cfg, &before, sizeof(cfg)) == 0);
            continue;
        }
        const bool *pbSet = abSet[u4Slot];
        const u32 *pu4 = au4Value[u4Slot];
        FUZZ_CHECK(cfg.u4MaxPinRetries == (pbSet[SET_MAX_PIN_RETRIES] ? pu4[SET_MAX_PIN_RETRIES] : before.u4MaxPinRetries));
        FUZZ_CHECK(cfg.u4DeviceNumber == (pbSet[SET_DEVICE_NUMBER] ? pu4[SET_DEVICE_NUMBER] : before.u4DeviceNumber));
        FUZZ_CHECK(cfg.u1KeyUsageSupport ==
                   (pbSet[SET_KEY_USAGE_SUPPORT] ? pu4[SET_KEY_USAGE_SUPPORT] : before.u1KeyUsageSupport));
        FUZZ_CHECK(cfg.u4Capability == (pbSet[SET_CAPABILITY] ? pu4[SET_CAPABILITY] : before.u4Capability));
        FUZZ_CHECK(cfg.u4MaxContainers == (pbSet[SET_MAX_CONTAINERS] ? pu4[SET_MAX_CONTAINERS] : before.u4MaxContainers));
        for (u32 u4Class = 0; u4Class < 3; ++u4Class) {
            for (u32 u4Hash = 0; u4Hash < 6; ++u4Hash) {
                const u32 u4Want = pbSet[SET_HASH_RSA1024 + u4Class] ? (pu4[SET_HASH_RSA1024 + u4Class] >> u4Hash) & 1
                                                                     : before.au4HashSup[u4Class][u4Hash];
                FUZZ_CHECK(cfg.au4HashSup[u4Class][u4Hash] == u4Want);
            }
        }
        // Nothing else of the configuration moves: the PIN never comes from the file.
        FUZZ_CHECK(std::memcmp(cfg.szUserPin, before.szUserPin, sizeof(cfg.szUserPin)) == 0);
    }
    return 0;
}
