// tarnctl: calls the driver's exports from the command line and runs a
// demonstration against the software token.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ClientSession.h"

namespace {

constexpr const char *kDemoTarnId = "TARNDEMO00000001";
constexpr const char *kDefaultPin = "12345678";
constexpr u32 kDemoPort = 0;

void PrintUsage()
{
    std::printf(
        "usage: tarnctl <command>\n"
        "  info        print the driver's manufacturer, product and version (GetDllInfo)\n"
        "  demo        start the driver, insert a software key on port 0, report its insertion\n"
        "              and removal through WaitKeyEvent, stop the driver\n");
}

struct KeyEventText {
    int iResult = 0;
    std::string strKeyId;
    long lUsbPort = -1;
    std::string strManufacturer;
    std::string strProduct;
};

std::string PrintableKeyId(const std::string &strKeyId)
{
    for (unsigned char c : strKeyId) {
        if (c < 0x20 || c > 0x7E) {
            return "hex:" + Hex(reinterpret_cast<const unsigned char *>(strKeyId.data()), strKeyId.size());
        }
    }
    return strKeyId;
}

KeyEventText WaitForKeyEvent(const DriverExports &driver)
{
    char szKeyId[TARN_KEYID_OUT_SIZE] = {};
    char szManufacturer[TARN_MANUFACTURER_SIZE] = {};
    char szProduct[TARN_PRODUCT_SIZE] = {};
    KeyEventText ev;
    ev.iResult = driver.pfnWaitKeyEvent(szKeyId, &ev.lUsbPort, szManufacturer, szProduct);
    ev.strKeyId.assign(szKeyId, strnlen(szKeyId, sizeof(szKeyId)));
    ev.strManufacturer.assign(szManufacturer, strnlen(szManufacturer, sizeof(szManufacturer)));
    ev.strProduct.assign(szProduct, strnlen(szProduct, sizeof(szProduct)));
    return ev;
}

void PrintKeyEvent(const KeyEventText &ev)
{
    const char *pszType = ev.iResult == 1 ? "inserted" : ev.iResult == 2 ? "removed" : "failed";
    std::printf("WaitKeyEvent: %d (key %s)\n", ev.iResult, pszType);
    std::printf("  key identifier : %s\n", PrintableKeyId(ev.strKeyId).c_str());
    std::printf("  USB port       : %ld\n", ev.lUsbPort);
    std::printf("  manufacturer   : %s\n", ev.strManufacturer.c_str());
    std::printf("  product        : %s\n", ev.strProduct.c_str());
}

int CommandInfo()
{
    DriverExports driver;
    if (!LoadDriver(driver)) {
        return 1;
    }
    char szManufacturer[TARN_MANUFACTURER_SIZE] = {};
    char szProduct[TARN_PRODUCT_SIZE] = {};
    char szVersion[TARN_VERSION_SIZE] = "(no version resource)";
    driver.pfnGetDllInfo(szManufacturer, szProduct, szVersion);
    std::printf("manufacturer : %s\nproduct      : %s\nversion      : %s\n", szManufacturer, szProduct, szVersion);
    return 0;
}

// The PIN the driver will present: the configured one, or the software
// token's default written into a new configuration file.
bool EnsureConfiguration(std::string &strPin)
{
    if (!ConfigFileExists()) {
        if (!WriteConfigFile(kDefaultPin)) {
            std::fprintf(stderr, "tarnctl: cannot write %s\n", ConfigFilePath().c_str());
            return false;
        }
        std::printf("wrote the configuration file %s (the software token's default PIN)\n", ConfigFilePath().c_str());
    } else {
        std::printf("using the configuration file %s\n", ConfigFilePath().c_str());
    }
    char szPin[64] = {};
    GetPrivateProfileStringA("Vorel\xC5\xE4\xD6\xC3", "UserPin", "", szPin, sizeof(szPin), ConfigFilePath().c_str());
    strPin = szPin;
    SecureZeroMemory(szPin, sizeof(szPin));
    return true;
}

int CommandDemo()
{
    if (CommandInfo() != 0) {
        return 1;
    }
    DriverExports driver;
    TokenControls token;
    if (!LoadDriver(driver) || !LoadToken(token)) {
        return 1;
    }
    std::string strPin;
    if (!EnsureConfiguration(strPin)) {
        return 1;
    }
    int iInit = driver.pfnInitialize(GetCurrentThreadId());
    std::printf("Initialize: %d\n", iInit);
    if (iInit != 1) {
        std::fprintf(stderr, "tarnctl: Initialize failed; see the driver's log\n");
        return 1;
    }

    SoftKeyConfig cfg;
    token.pfnDefaultConfig(&cfg, kDemoPort + 1, kDemoTarnId);
    std::memset(cfg.szUserPin, 0, sizeof(cfg.szUserPin));
    std::strncpy(cfg.szUserPin, strPin.c_str(), sizeof(cfg.szUserPin) - 1);
    std::printf("\ninserting a software key %s on USB port %u\n", kDemoTarnId, kDemoPort);
    u32 u4Insert = token.pfnInsertKey(&cfg);
    SecureZeroMemory(cfg.szUserPin, sizeof(cfg.szUserPin));
    if (u4Insert != 0) {
        std::fprintf(stderr, "tarnctl: the software token refused the key (%08X)\n", u4Insert);
        driver.pfnUninitialize();
        return 1;
    }
    KeyEventText inserted = WaitForKeyEvent(driver);
    PrintKeyEvent(inserted);

    std::printf("\nremoving the key from USB port %u\n", kDemoPort);
    token.pfnRemoveKey(kDemoPort + 1);
    KeyEventText removed = WaitForKeyEvent(driver);
    PrintKeyEvent(removed);

    std::printf("\nUninitialize: %d\n", driver.pfnUninitialize());
    bool bOk = inserted.iResult == 1 && inserted.strKeyId == kDemoTarnId && removed.iResult == 2;
    std::printf("%s\n", bOk ? "demo finished" : "demo FAILED");
    return bOk ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) {
        PrintUsage();
        return 2;
    }
    std::string strCommand = argv[1];
    if (strCommand == "info") {
        return CommandInfo();
    }
    if (strCommand == "demo") {
        return CommandDemo();
    }
    PrintUsage();
    return 2;
}
