#include "CollectorProbe.h"

#include <windows.h>

#include <string>

#include "logging/WinLogger.h"
#include "messaging/IPCClient.h"
#include "messaging/OxCommunication.h"
#include "messaging/OxNamedObjects.h"

bool LogCollectorServes(const char *pszSession)
{
    HANDLE hLiveness = nullptr;
    const std::string strName = OxConnectedEventName(pszSession != nullptr ? pszSession : LOG_COLLECTOR_SESSION);
    if (OxEventOpen(strName.c_str(), &hLiveness) != 0 || hLiveness == nullptr) {
        return false;
    }
    // Reset first, as the driver does when it connects: a signal left by a
    // collector that has ended must not count.
    ResetEvent(hLiveness);
    const bool bServes = WaitForSingleObject(hLiveness, IPC_CONNECT_WAIT_MS) == WAIT_OBJECT_0;
    CloseHandle(hLiveness);
    return bServes;
}
