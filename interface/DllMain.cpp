// The library entry point of TarnVorel.dll. The work lives in the library's
// attach and detach routines, which tests linking the library call themselves.
#include <windows.h>

#include "interface/ModuleState.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        ModuleProcessAttach(hInstance);
        break;
    case DLL_PROCESS_DETACH:
        ModuleProcessDetach();
        break;
    default:
        break;
    }
    return TRUE;
}
