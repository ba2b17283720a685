// A client that loads TarnVorel.dll, starts it, and unloads it again, then
// does it all once more. Run as a child process by UnloadDllTest: a thread
// left running in unmapped code ends the process with an access violation.
// Exit code 0 when every step went as expected, else the step's number.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ClientLibrary.h"
#include "TestConfig.h"

namespace {

// Long enough for the logger's worker (about every 20 ms) and the IPC
// client's connection thread (about every 710 ms) to wake at least once.
constexpr DWORD kAfterUnloadMs = 1600;

int LoadStartUnload(bool bExpectStarted, int iStep)
{
    HMODULE hDll = LoadLibraryA((ProgramFolder() + "TarnVorel.dll").c_str());
    if (hDll == nullptr) {
        return iStep;
    }
    auto pfnInitialize = reinterpret_cast<PFN_Initialize>(reinterpret_cast<void *>(GetProcAddress(hDll, "Initialize")));
    auto pfnUninitialize =
        reinterpret_cast<PFN_Uninitialize>(reinterpret_cast<void *>(GetProcAddress(hDll, "Uninitialize")));
    if (pfnInitialize == nullptr || pfnUninitialize == nullptr) {
        return iStep + 1;
    }
    if (pfnInitialize(GetCurrentThreadId()) != (bExpectStarted ? 1 : 0)) {
        return iStep + 2;
    }
    if (pfnUninitialize() != 1) {
        return iStep + 3;
    }
    if (!FreeLibrary(hDll)) {
        return iStep + 4;
    }
    // The logger's threads are running: the module must stay mapped.
    if (GetModuleHandleA("TarnVorel.dll") == nullptr) {
        return iStep + 5;
    }
    Sleep(kAfterUnloadMs);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const bool bFirstFails = argc > 1 && std::strcmp(argv[1], "first-initialize-fails") == 0;
    // Without the configuration file Initialize fails after the logging start-up.
    if (bFirstFails) {
        RemoveConfigFile();
        if (GetFileAttributesA(ConfigFilePath().c_str()) != INVALID_FILE_ATTRIBUTES) {
            return 1;
        }
    } else if (!WriteConfigPin("12345678")) {
        return 1;
    }
    if (int iFailed = LoadStartUnload(!bFirstFails, 10)) {
        return iFailed;
    }
    if (!WriteConfigPin("12345678")) {
        return 2;
    }
    if (int iFailed = LoadStartUnload(true, 20)) {
        return iFailed;
    }
    RemoveConfigFile();
    return 0;
}
