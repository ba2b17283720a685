#include "ClientLibrary.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>

namespace {

// "Vorel" and the GBK bytes of the word for "configuration".
const char kSectionHeader[] = "[Vorel\xC5\xE4\xD6\xC3]\r\n";

template <typename T>
void Resolve(void *hModule, const char *pszName, T &pfn)
{
    pfn = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(hModule), pszName)));
}

std::string AppDataFolder()
{
    char szFolder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, szFolder))) {
        return std::string();
    }
    return szFolder;
}

} // namespace

bool LoadDriverExports(const std::string &strPath, DriverExports &driver)
{
    driver.hModule = LoadLibraryA(strPath.c_str());
    if (driver.hModule == nullptr) {
        return false;
    }
    Resolve(driver.hModule, "Initialize", driver.pfnInitialize);
    Resolve(driver.hModule, "Uninitialize", driver.pfnUninitialize);
    Resolve(driver.hModule, "GetDllInfo", driver.pfnGetDllInfo);
    Resolve(driver.hModule, "WaitKeyEvent", driver.pfnWaitKeyEvent);
    Resolve(driver.hModule, "Finish", driver.pfnFinish);
    Resolve(driver.hModule, "ClearKey", driver.pfnClearKey);
    Resolve(driver.hModule, "GenerateKeyPairs", driver.pfnGenerateKeyPairs);
    Resolve(driver.hModule, "DoWithRSAPrivateKey", driver.pfnDoWithRSAPrivateKey);
    Resolve(driver.hModule, "DoWithSM2PrivateKey4Sign", driver.pfnDoWithSM2PrivateKey4Sign);
    Resolve(driver.hModule, "ImportSignCert", driver.pfnImportSignCert);
    Resolve(driver.hModule, "ImportEncryptCertAndPrivateKey", driver.pfnImportEncryptCertAndPrivateKey);
    Resolve(driver.hModule, "VerifyKey", driver.pfnVerifyKey);
    Resolve(driver.hModule, "GetSignCertSerialNumber", driver.pfnGetSignCertSerialNumber);
    Resolve(driver.hModule, "GetCert", driver.pfnGetCert);
    return driver.pfnInitialize != nullptr && driver.pfnUninitialize != nullptr && driver.pfnGetDllInfo != nullptr &&
           driver.pfnWaitKeyEvent != nullptr && driver.pfnFinish != nullptr;
}

std::string ProgramFolder()
{
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    char *pSlash = std::strrchr(szPath, '\\');
    if (pSlash != nullptr) {
        pSlash[1] = '\0';
    }
    return szPath;
}

std::string ConfigFilePath()
{
    return AppDataFolder() + "\\QuillonPortBind\\KPMConfig_Bank.ini";
}

bool WriteConfigFileBody(const std::string &strBody)
{
    CreateDirectoryA((AppDataFolder() + "\\QuillonPortBind").c_str(), nullptr);
    FILE *pFile = std::fopen(ConfigFilePath().c_str(), "wb");
    if (pFile == nullptr) {
        return false;
    }
    std::string strText = kSectionHeader + strBody + "\r\n";
    bool bOk = std::fwrite(strText.data(), 1, strText.size(), pFile) == strText.size();
    return std::fclose(pFile) == 0 && bOk;
}

std::string Hex(const unsigned char *pu1, size_t uLen)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string strOut;
    strOut.reserve(uLen * 2);
    for (size_t i = 0; i < uLen; ++i) {
        strOut += kDigits[pu1[i] >> 4];
        strOut += kDigits[pu1[i] & 0x0F];
    }
    return strOut;
}
