#include "ClientSession.h"

#include <windows.h>

#include <cstdio>

namespace {

constexpr const char *kDefaultPin = TARNCTL_DEFAULT_PIN;

} // namespace

bool LoadDriver(DriverExports &driver)
{
    std::string strPath = ProgramFolder() + "TarnVorel.dll";
    if (!LoadDriverExports(strPath, driver)) {
        std::fprintf(stderr, "tarnctl: cannot load %s with its start-up exports (error %lu)\n", strPath.c_str(),
                     GetLastError());
        return false;
    }
    return true;
}

bool LoadToken(SoftTokenControls &token)
{
    std::string strPath = SoftTokenPathBesideProgram();
    const char *pszMissing = nullptr;
    if (LoadSoftTokenControls(strPath, token, &pszMissing)) {
        return true;
    }
    if (token.hModule == nullptr) {
        std::fprintf(stderr, "tarnctl: cannot load the software token %s (error %lu)\n", strPath.c_str(),
                     GetLastError());
    } else {
        std::fprintf(stderr, "tarnctl: %s is not the software token (no export %s)\n", strPath.c_str(), pszMissing);
    }
    return false;
}

bool EnsureConfiguration(char *pszPin, std::size_t uCapacity, bool bQuiet)
{
    const std::string strPath = ConfigFilePath();
    if (strPath.empty()) {
        std::fprintf(stderr, "tarnctl: the application-data folder cannot be found; no configuration file\n");
        return false;
    }
    if (!ConfigFileExists()) {
        if (!WriteConfigFileBody(std::string(CLIENT_CONFIG_KEY_USER_PIN "=") + kDefaultPin)) {
            std::fprintf(stderr, "tarnctl: cannot write %s\n", strPath.c_str());
            return false;
        }
        if (!bQuiet) {
            std::printf("wrote the configuration file %s (the software token's default PIN)\n", strPath.c_str());
        }
    } else {
        if (!bQuiet) {
            std::printf("using the configuration file %s\n", strPath.c_str());
        }
    }
    switch (ReadConfiguredPin(pszPin, uCapacity)) {
    case ConfigPinResult::Ok:
        return true;
    case ConfigPinResult::NoFile:
        std::fprintf(stderr, "tarnctl: cannot read %s\n", strPath.c_str());
        return false;
    case ConfigPinResult::Missing:
        std::fprintf(stderr, "tarnctl: %s has no UserPin\n", strPath.c_str());
        return false;
    case ConfigPinResult::TooLong:
        std::fprintf(stderr, "tarnctl: the UserPin of %s is longer than %u characters\n", strPath.c_str(),
                     static_cast<unsigned>(CLIENT_PIN_MAX_CHARS));
        return false;
    }
    return false;
}
