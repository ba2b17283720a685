#include "ClientConfig.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>

namespace {

const char kConfigFolder[] = "\\QuillonPortBind";
const char kConfigFile[] = "\\KPMConfig_Bank.ini";
// The driver reads the value into a buffer of this size.
constexpr std::size_t kPinReadBuffer = 64;

std::string AppDataFolder()
{
    char szFolder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, szFolder))) {
        return std::string();
    }
    return std::string(szFolder, strnlen(szFolder, sizeof(szFolder)));
}

} // namespace

std::string ConfigFilePath()
{
    std::string strFolder = AppDataFolder();
    if (strFolder.empty()) {
        return std::string();
    }
    return strFolder + kConfigFolder + kConfigFile;
}

bool ConfigFileExists()
{
    std::string strPath = ConfigFilePath();
    return !strPath.empty() && GetFileAttributesA(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool WriteConfigFileBody(const std::string &strBody)
{
    std::string strFolder = AppDataFolder();
    if (strFolder.empty()) {
        return false;
    }
    CreateDirectoryA((strFolder + kConfigFolder).c_str(), nullptr);
    FILE *pFile = std::fopen((strFolder + kConfigFolder + kConfigFile).c_str(), "wb");
    if (pFile == nullptr) {
        return false;
    }
    std::string strText = "[" CLIENT_CONFIG_SECTION "]\r\n" + strBody + "\r\n";
    bool bOk = std::fwrite(strText.data(), 1, strText.size(), pFile) == strText.size();
    return std::fclose(pFile) == 0 && bOk;
}

ConfigPinResult ReadConfiguredPin(char *pszPin, std::size_t uCapacity)
{
    if (pszPin != nullptr && uCapacity > 0) {
        pszPin[0] = '\0';
    }
    if (!ConfigFileExists()) {
        return ConfigPinResult::NoFile;
    }
    char szValue[kPinReadBuffer] = {};
    DWORD dwLen = GetPrivateProfileStringA(CLIENT_CONFIG_SECTION, CLIENT_CONFIG_KEY_USER_PIN, "", szValue,
                                           sizeof(szValue), ConfigFilePath().c_str());
    ConfigPinResult result = ConfigPinResult::Ok;
    if (dwLen == 0) {
        result = ConfigPinResult::Missing;
    } else if (dwLen > CLIENT_PIN_MAX_CHARS || pszPin == nullptr || dwLen + 1 > uCapacity) {
        result = ConfigPinResult::TooLong;
    } else {
        std::memcpy(pszPin, szValue, dwLen + 1);
    }
    SecureZeroMemory(szValue, sizeof(szValue));
    return result;
}
