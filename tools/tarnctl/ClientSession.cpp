#include "ClientSession.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "TraceSwitch.h"

namespace {

constexpr const char *kDefaultPin = TARNCTL_DEFAULT_PIN;
constexpr u32 kStoreReportMax = 16384;

std::string &StoreFolder()
{
    static std::string s_strFolder;
    return s_strFolder;
}

// The folder as the token opened it ("default" resolved).
std::string &OpenedFolder()
{
    static std::string s_strFolder;
    return s_strFolder;
}

const char *StoreCodeMeaning(u32 u4Code)
{
    switch (u4Code) {
    case SOFT_E_STORE_OPEN:
        return "the store's folder could not be created or opened";
    case SOFT_E_STORE_BUSY:
        return "another process keeps the store open";
    case SOFT_E_STORE_EXPOSED:
        return "others than the current user may write the store's folder";
    default:
        return "the store could not be opened";
    }
}

// Opens the chosen store once per run and prints, on standard error, each
// key file the token refused or cleaned up there.
bool OpenChosenStore(const SoftTokenControls &token)
{
    static bool s_bOpened = false;
    if (StoreFolder().empty() || s_bOpened) {
        return true;
    }
    const std::string &strFolder = StoreFolder();
    const u32 u4Result = token.pfnOpenStore(strFolder == "default" ? "" : strFolder.c_str());
    if (u4Result != SOFT_OK) {
        std::fprintf(stderr, "tarnctl: cannot open the software token's store %s: %08X %s\n", strFolder.c_str(),
                     static_cast<unsigned>(u4Result), StoreCodeMeaning(u4Result));
        return false;
    }
    s_bOpened = true;
    // The stored keys stay unannounced at the driver's start: each command
    // announces only the key of its own port (KeySession::InsertAndAwait), so
    // that its WaitKeyEvent sees that key and no other.
    token.pfnSetStartupAnnounce(0);
    std::string strReport(kStoreReportMax, '\0');
    u32 u4Len = kStoreReportMax;
    if (token.pfnStoreReport(&strReport[0], &u4Len) == SOFT_OK) {
        strReport.resize(std::strlen(strReport.c_str()));
        // The first line names the folder; the others are the files refused or cleaned up.
        std::size_t uPos = strReport.find('\n');
        if (strReport.compare(0, 6, "store ") == 0 && uPos != std::string::npos) {
            OpenedFolder() = strReport.substr(6, uPos - 6);
        }
        while (uPos != std::string::npos && uPos + 1 < strReport.size()) {
            const std::size_t uEnd = strReport.find('\n', uPos + 1);
            const std::string strLine = strReport.substr(uPos + 1, uEnd == std::string::npos ? std::string::npos : uEnd - uPos - 1);
            if (!strLine.empty()) {
                std::fprintf(stderr, "tarnctl: software token store: %s\n", strLine.c_str());
            }
            uPos = uEnd;
        }
    }
    return true;
}

} // namespace

bool LoadDriver(DriverExports &driver)
{
    std::string strPath = ProgramFolder() + "TarnVorel.dll";
    if (!LoadDriverExports(strPath, driver)) {
        std::fprintf(stderr, "tarnctl: cannot load %s with its start-up exports (error %lu)\n", strPath.c_str(),
                     GetLastError());
        return false;
    }
    std::string strError;
    if (SlotTraceWanted() && !AnswerSlotTraceInDriver(driver.hModule, strError)) {
        std::fprintf(stderr, "tarnctl: the slot-call trace cannot be turned on for this run: %s\n", strError.c_str());
        return false;
    }
    return true;
}

bool LoadToken(SoftTokenControls &token)
{
    std::string strPath = SoftTokenPathBesideProgram();
    const char *pszMissing = nullptr;
    if (LoadSoftTokenControls(strPath, token, &pszMissing)) {
        return OpenChosenStore(token);
    }
    // A null module means the library itself did not load, so the system error explains it;
    // otherwise it loaded but lacks the export named by pszMissing.
    if (token.hModule == nullptr) {
        std::fprintf(stderr, "tarnctl: cannot load the software token %s (error %lu)\n", strPath.c_str(),
                     GetLastError());
    } else {
        std::fprintf(stderr, "tarnctl: %s is not the software token (no export %s)\n", strPath.c_str(), pszMissing);
    }
    return false;
}

void SetTokenStore(const std::string &strFolder)
{
    StoreFolder() = strFolder;
}

bool TokenStoreChosen()
{
    return !StoreFolder().empty();
}

std::string TokenStoreFolder()
{
    return OpenedFolder().empty() ? StoreFolder() : OpenedFolder();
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
    static bool s_bTraceNoted = false;
    if (SlotTraceWanted() && !bQuiet && !s_bTraceNoted) {
        s_bTraceNoted = true;
        std::printf("slot-call trace on for this run: the driver's read of SlotTrace is answered in this process, "
                    "the file is not changed\n");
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
