// token.ini: the software token's settings, read with the profile functions;
// what the values mean is SoftTokenStoreSettings.cpp's.
#include <windows.h>

#include "softtoken/SoftTokenStore.h"

namespace softtoken {
namespace {

class ProfileValues : public IniValues {
public:
    explicit ProfileValues(const std::string &strIni) : m_strIni(strIni) {}
    void Value(const char *pszSection, const char *pszKey, char *pszOut, u32 u4Capacity) const override
    {
        GetPrivateProfileStringA(pszSection, pszKey, "", pszOut, u4Capacity, m_strIni.c_str());
    }

private:
    std::string m_strIni;
};

} // namespace

void ReadStoreSettings(const std::string &strFolder, StoreSettings *pSettings, std::vector<std::string> *pReport)
{
    const std::string strIni = strFolder + "\\token.ini";
    if (GetFileAttributesA(strIni.c_str()) == INVALID_FILE_ATTRIBUTES)
        return;
    ReadSettingValues(ProfileValues(strIni), pSettings, pReport);
}

} // namespace softtoken
