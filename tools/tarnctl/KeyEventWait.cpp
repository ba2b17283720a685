#include "KeyEventWait.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "tarn/RunningThread.h"

namespace {

// Shared by the waiting command and the thread in the export; the last of
// the two to let go frees it, so a call that outlives its wait writes into
// memory that is still its own.
struct KeyEventCall {
    LONG lRefs;
    PFN_WaitKeyEvent pfnWaitKeyEvent;
    int iResult;
    long lUsbPort;
    char szKeyId[TARN_KEYID_OUT_SIZE];
    char szManufacturer[TARN_MANUFACTURER_SIZE];
    char szProduct[TARN_PRODUCT_SIZE];
};

void Release(KeyEventCall *pCall)
{
    if (InterlockedDecrement(&pCall->lRefs) == 0) {
        delete pCall;
    }
}

DWORD WINAPI KeyEventThread(LPVOID pvCall)
{
    KeyEventCall *pCall = static_cast<KeyEventCall *>(pvCall);
    pCall->iResult = pCall->pfnWaitKeyEvent(pCall->szKeyId, &pCall->lUsbPort, pCall->szManufacturer, pCall->szProduct);
    Release(pCall);
    return 0;
}

} // namespace

bool WaitForKeyEvent(const DriverExports &driver, unsigned long dwTimeoutMs, KeyEventText &ev)
{
    ev = KeyEventText{};
    if (driver.pfnWaitKeyEvent == nullptr) {
        return false;
    }
    KeyEventCall *pCall = new (std::nothrow) KeyEventCall{};
    if (pCall == nullptr) {
        return false;
    }
    pCall->lRefs = 2;
    pCall->pfnWaitKeyEvent = driver.pfnWaitKeyEvent;
    pCall->lUsbPort = -1;
    // The call may outlive a timed-out wait and so the process's exit.
    HANDLE hThread = CreateRunningThread(KeyEventThread, pCall);
    if (hThread == nullptr) {
        delete pCall;
        return false;
    }
    const bool bDone = WaitForSingleObject(hThread, dwTimeoutMs) == WAIT_OBJECT_0;
    CloseHandle(hThread);
    if (bDone) {
        ev.iResult = pCall->iResult;
        ev.lUsbPort = pCall->lUsbPort;
        ev.strKeyId.assign(pCall->szKeyId, strnlen(pCall->szKeyId, sizeof(pCall->szKeyId)));
        ev.strManufacturer.assign(pCall->szManufacturer, strnlen(pCall->szManufacturer, sizeof(pCall->szManufacturer)));
        ev.strProduct.assign(pCall->szProduct, strnlen(pCall->szProduct, sizeof(pCall->szProduct)));
    }
    Release(pCall);
    return bDone;
}

bool IsRemovalKeyId(const std::string &strKeyId)
{
    return strKeyId == std::string(16, '\xFF');
}
