#include "interface/ModuleState.h"

#include <windows.h>

#include "interface/KeyEvents.h"
#include "logging/LoggingStartUp.h"
#include "messaging/OxCommunication.h"
#include "toolkit/BigNum.h"

namespace {

u32 g_u4InitOnceDone = 0; // guarded by g_csInitOnce
CRITICAL_SECTION g_csInitOnce;

// The logger's worker and the IPC client's connection thread run until the
// process ends: a FreeLibrary by the client must never unmap their code.
void PinOwnModule()
{
    HMODULE hSelf = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&PinOwnModule), &hSelf);
}

} // namespace

void YieldToLockHolder(u32 u4Round)
{
    // Yielding alone could starve a holder of lower priority.
    if (u4Round < 64) {
        SwitchToThread();
    } else {
        Sleep(1);
    }
}

void ModuleProcessAttach(void *hModule)
{
    g_hModule = hModule;
    // The driver keeps no per-thread state.
    DisableThreadLibraryCalls(static_cast<HMODULE>(hModule));
    InitializeCriticalSection(&g_csInitOnce);
    KeyEventsProcessAttach();
    OxCommunicationProcessAttach();
}

void ModuleProcessDetach()
{
    OxCommunicationProcessDetach();
    KeyEventsProcessDetach();
    DeleteCriticalSection(&g_csInitOnce);
}

u32 ModuleInitOnce()
{
    // Two clients' threads calling Initialize at once must not start logging twice.
    EnterCriticalSection(&g_csInitOnce);
    if (g_u4InitOnceDone == 0) {
        BigNumInit();
        PinOwnModule(); // before the threads exist, so that no unload can slip in between
        LoggingStartUp();
        g_u4InitOnceDone = 1;
    }
    LeaveCriticalSection(&g_csInitOnce);
    return 0;
}
