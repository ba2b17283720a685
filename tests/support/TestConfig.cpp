#include "TestConfig.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdio>

namespace {

const char kSectionHeader[] = "[Vorel\xC5\xE4\xD6\xC3]\r\n";

std::string AppDataFolder()
{
    char szFolder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, szFolder))) {
        return std::string();
    }
    return szFolder;
}

} // namespace

std::string ConfigFilePath()
{
    return AppDataFolder() + "\\QuillonPortBind\\KPMConfig_Bank.ini";
}

bool WriteConfigFileLines(const std::string &strBody)
{
    std::string strFolder = AppDataFolder() + "\\QuillonPortBind";
    CreateDirectoryA(strFolder.c_str(), nullptr);
    FILE *pFile = std::fopen(ConfigFilePath().c_str(), "wb");
    if (pFile == nullptr) {
        return false;
    }
    std::string strText = kSectionHeader + strBody + "\r\n";
    bool bOk = std::fwrite(strText.data(), 1, strText.size(), pFile) == strText.size();
    return std::fclose(pFile) == 0 && bOk;
}

bool WriteConfigPin(const std::string &strPin)
{
    return WriteConfigFileLines("UserPin=" + strPin);
}

bool RemoveConfigFile()
{
    return DeleteFileA(ConfigFilePath().c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}
