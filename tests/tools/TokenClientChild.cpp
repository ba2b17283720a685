// Stands in for an integrator's enrolment client: loads TarnVorel.dll (which
// loads the software token in this process), starts it, and waits in
// WaitKeyEvent for a key that another process inserts through the token's
// control channel. It then generates key pairs on that key, makes one direct
// call of the token's table after the test set a fault, and waits for the
// removal. Named events (argv[1] + suffix) pace it with the test; every wait
// is bounded. Its lines on standard output say what it saw; its exit code
// says where it stopped.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ClientLibrary.h"
#include "KeyEventWait.h"
#include "slot/SlotFunctionList.h"
#include "softtoken/SoftTokenControl.h"

namespace {

constexpr DWORD kEventWaitMs = 30000;

HANDLE Named(const std::string &strPrefix, const char *pszSuffix)
{
    return CreateEventA(nullptr, TRUE, FALSE, (strPrefix + pszSuffix).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Lines end as the test reads them.
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc != 2)
        return 2;
    const std::string strPrefix = argv[1];
    HANDLE hReady = Named(strPrefix, "_ready");
    HANDLE hGenerated = Named(strPrefix, "_generated");
    HANDLE hFaultSet = Named(strPrefix, "_faultset");
    HANDLE hFaultSeen = Named(strPrefix, "_faultseen");
    if (!hReady || !hGenerated || !hFaultSet || !hFaultSeen)
        return 3;

    DriverExports driver;
    if (!LoadDriverExports(ProgramFolder() + "TarnVorel.dll", driver) || driver.pfnGenerateKeyPairs == nullptr)
        return 4;
    if (driver.pfnInitialize(GetCurrentThreadId()) != 1)
        return 5;
    SetEvent(hReady);

    KeyEventText ev;
    if (!WaitForKeyEvent(driver, kEventWaitMs, ev) || ev.iResult != 1)
        return 6;
    std::printf("inserted id=%s port=%ld\n", ev.strKeyId.c_str(), ev.lUsbPort);

    // RSA-1024 signature key in container index 0.
    const std::string strKeyId = ev.strKeyId + "000";
    u8 au1Sign[600] = {}, au1Temp[600] = {};
    int iSignLen = 0, iTempLen = 0;
    int iOk = driver.pfnGenerateKeyPairs(strKeyId.c_str(), static_cast<int>(ev.lUsbPort), au1Sign, &iSignLen, 1024,
                                         au1Temp, &iTempLen);
    std::printf("GenerateKeyPairs=%d length=%d\n", iOk, iSignLen);
    SetEvent(hGenerated);

    if (WaitForSingleObject(hFaultSet, kEventWaitMs) != WAIT_OBJECT_0)
        return 7;
    auto pfnGetList = reinterpret_cast<PFN_SlotGetFunctionList>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(SOFTTOKEN_DLL_NAME), "SlotGetFunctionList")));
    if (pfnGetList == nullptr)
        return 8;
    SlotFunctionList list;
    std::memset(&list, 0, sizeof(list));
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    if (pfnGetList(&list) != SOFT_OK)
        return 9;
    BlkTokenInfo info;
    std::printf("next call: %08X\n", static_cast<unsigned>(list.SlotGetTokenInfo(static_cast<u32>(ev.lUsbPort) + 1, &info)));
    SetEvent(hFaultSeen);

    KeyEventText removed;
    if (!WaitForKeyEvent(driver, kEventWaitMs, removed) || removed.iResult != 2)
        return 10;
    std::printf("removed port=%ld\n", removed.lUsbPort);
    driver.pfnUninitialize();
    return 0;
}
