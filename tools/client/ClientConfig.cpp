/*
 * Locates, writes and reads the per-user INI file that holds the PIN. The functions ending in In
 * work under a folder given by the caller, and their counterparts pass them the result of
 * AppDataFolder. An empty folder name stands for failure and travels through the path helpers, so
 * readers report no file and writers return false.
 */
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

bool FileExists(const std::string &strPath)
{
    // Attributes exist for directories too, so a directory of this name also counts.
    return !strPath.empty() && GetFileAttributesA(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

std::string AppDataFolder()
{
    char szFolder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, szFolder))) {
        return std::string();
    }
    return std::string(szFolder, strnlen(szFolder, sizeof(szFolder)));
}

std::string ConfigFilePathIn(const std::string &strAppDataFolder)
{
    if (strAppDataFolder.empty()) {
        return std::string();
    }
    return strAppDataFolder + kConfigFolder + kConfigFile;
}

std::string ConfigFilePath()
{
    return ConfigFilePathIn(AppDataFolder());
}

bool ConfigFileExists()
{
    return FileExists(ConfigFilePath());
}

bool WriteConfigFileIn(const std::string &strAppDataFolder, const std::string &strBody)
{
    if (strAppDataFolder.empty()) {
        return false;
    }
    // The result is ignored because the call also fails when the folder exists; a folder that is
    // really absent makes fopen fail.
    CreateDirectoryA((strAppDataFolder + kConfigFolder).c_str(), nullptr);
    // Binary mode keeps CR LF as given; text mode would turn it into CR CR LF.
    FILE *pFile = std::fopen(ConfigFilePathIn(strAppDataFolder).c_str(), "wb");
    if (pFile == nullptr) {
        return false;
    }
    std::string strText = "[" CLIENT_CONFIG_SECTION "]\r\n" + strBody + "\r\n";
    bool bOk = std::fwrite(strText.data(), 1, strText.size(), pFile) == strText.size();
    // fclose comes first so that it runs even after a short write, and its failure to flush counts
    // as an error.
    return std::fclose(pFile) == 0 && bOk;
}

bool WriteConfigFileBody(const std::string &strBody)
{
    return WriteConfigFileIn(AppDataFolder(), strBody);
}

ConfigPinResult ReadConfiguredPinIn(const std::string &strAppDataFolder, char *pszPin, std::size_t uCapacity)
{
    if (pszPin != nullptr && uCapacity > 0) {
        pszPin[0] = '\0';
    }
    const std::string strPath = ConfigFilePathIn(strAppDataFolder);
    if (!FileExists(strPath)) {
        return ConfigPinResult::NoFile;
    }
    char szValue[kPinReadBuffer] = {};
    // The buffer exceeds the PIN limit so that a long value shows: 16 characters return 16, and a
    // value cut to 63 is still above 15.
    DWORD dwLen = GetPrivateProfileStringA(CLIENT_CONFIG_SECTION, CLIENT_CONFIG_KEY_USER_PIN, "", szValue,
                                           sizeof(szValue), strPath.c_str());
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

ConfigPinResult ReadConfiguredPin(char *pszPin, std::size_t uCapacity)
{
    return ReadConfiguredPinIn(AppDataFolder(), pszPin, uCapacity);
}
