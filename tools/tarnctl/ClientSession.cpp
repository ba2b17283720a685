#include "ClientSession.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>

namespace {

template <typename T>
void Resolve(HMODULE hModule, const char *pszName, T &pfn)
{
    pfn = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(hModule, pszName)));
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

bool LoadDriver(DriverExports &driver)
{
    std::string strPath = ProgramFolder() + "TarnVorel.dll";
    HMODULE hModule = LoadLibraryA(strPath.c_str());
    if (hModule == nullptr) {
        std::fprintf(stderr, "tarnctl: cannot load %s (error %lu)\n", strPath.c_str(), GetLastError());
        return false;
    }
    Resolve(hModule, "Initialize", driver.pfnInitialize);
    Resolve(hModule, "Uninitialize", driver.pfnUninitialize);
    Resolve(hModule, "GetDllInfo", driver.pfnGetDllInfo);
    Resolve(hModule, "WaitKeyEvent", driver.pfnWaitKeyEvent);
    Resolve(hModule, "Finish", driver.pfnFinish);
    Resolve(hModule, "GenerateKeyPairs", driver.pfnGenerateKeyPairs);
    Resolve(hModule, "DoWithRSAPrivateKey", driver.pfnDoWithRSAPrivateKey);
    Resolve(hModule, "DoWithSM2PrivateKey4Sign", driver.pfnDoWithSM2PrivateKey4Sign);
    Resolve(hModule, "ImportSignCert", driver.pfnImportSignCert);
    Resolve(hModule, "ImportEncryptCertAndPrivateKey", driver.pfnImportEncryptCertAndPrivateKey);
    Resolve(hModule, "VerifyKey", driver.pfnVerifyKey);
    Resolve(hModule, "GetSignCertSerialNumber", driver.pfnGetSignCertSerialNumber);
    Resolve(hModule, "GetCert", driver.pfnGetCert);
    Resolve(hModule, "ClearKey", driver.pfnClearKey);
    if (driver.pfnInitialize == nullptr || driver.pfnUninitialize == nullptr || driver.pfnGetDllInfo == nullptr ||
        driver.pfnWaitKeyEvent == nullptr) {
        std::fprintf(stderr, "tarnctl: %s lacks the start-up exports\n", strPath.c_str());
        return false;
    }
    return true;
}

bool LoadToken(TokenControls &token)
{
    std::string strPath = ProgramFolder() + SOFTTOKEN_DLL_NAME;
    HMODULE hModule = LoadLibraryA(strPath.c_str());
    if (hModule == nullptr) {
        std::fprintf(stderr, "tarnctl: cannot load the software token %s (error %lu)\n", strPath.c_str(),
                     GetLastError());
        return false;
    }
    Resolve(hModule, "SoftTokenDefaultConfig", token.pfnDefaultConfig);
    Resolve(hModule, "SoftTokenInsertKey", token.pfnInsertKey);
    Resolve(hModule, "SoftTokenRemoveKey", token.pfnRemoveKey);
    if (token.pfnDefaultConfig == nullptr || token.pfnInsertKey == nullptr || token.pfnRemoveKey == nullptr) {
        std::fprintf(stderr, "tarnctl: %s is not the software token (no control exports)\n", strPath.c_str());
        return false;
    }
    return true;
}

std::string ConfigFilePath()
{
    return AppDataFolder() + "\\QuillonPortBind\\KPMConfig_Bank.ini";
}

bool ConfigFileExists()
{
    return GetFileAttributesA(ConfigFilePath().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool WriteConfigFile(const std::string &strPin)
{
    CreateDirectoryA((AppDataFolder() + "\\QuillonPortBind").c_str(), nullptr);
    FILE *pFile = std::fopen(ConfigFilePath().c_str(), "wb");
    if (pFile == nullptr) {
        return false;
    }
    // The section name is stored in the GBK code page.
    std::string strText = "[Vorel\xC5\xE4\xD6\xC3]\r\nUserPin=" + strPin + "\r\n";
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
