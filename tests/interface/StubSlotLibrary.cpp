// A DLL with the slot library's file name but without SlotGetFunctionList:
// the driver must refuse it.
#include <windows.h>

extern "C" __declspec(dllexport) unsigned __stdcall SlotSomethingElse(void *)
{
    return 0;
}
