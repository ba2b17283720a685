// Start and stop of the driver: Initialize, Uninitialize, Finish.
#include <windows.h>

#include <array>

#include "interface/Configuration.h"
#include "interface/KeyClearing.h"
#include "interface/KeyEvents.h"
#include "interface/KeyIdentifier.h"
#include "interface/ModuleState.h"
#include "interface/TarnVorel.h"
#include "interface/UserPin.h"
#include "logging/WriteLog.h"
#include "slot/SlotLibrary.h"
#include "slot/SlotTrace.h"
#include "tarn/ResultCodes.h"

namespace {

// Everything after the initialised check; returns the result code.
u32 InitializeWork()
{
    ModuleInitOnce();

    std::array<char, CONFIG_PATH_CAPACITY> szFolder{};
    std::array<char, CONFIG_PATH_CAPACITY> szConfigPath{};
    if (GetAppDataFolder(szFolder.data(), static_cast<u32>(szFolder.size())) != 0 ||
        BuildConfigFilePath(szFolder.data(), szConfigPath.data(), static_cast<u32>(szConfigPath.size())) != 0) {
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", TARN_ERROR_SETUP);
        return TARN_ERROR_SETUP;
    }
    if (GetFileAttributesA(szConfigPath.data()) == INVALID_FILE_ATTRIBUTES) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, " PathFileExists ");
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", TARN_ERROR_SETUP);
        return TARN_ERROR_SETUP;
    }

    // A refused read leaves g_szUserPin as it was: key operations still
    // running present the PIN that was configured, never an empty one that
    // would count against the key's retry counter.
    PinReadResult pinResult = ReadUserPin(szConfigPath.data(), g_szUserPin, sizeof(g_szUserPin));
    if (pinResult != PinReadResult::Ok) {
        if (pinResult == PinReadResult::TooLong) {
            WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "UserPin longer than %u characters",
                     USER_PIN_MAX_CHARS);
        }
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", TARN_ERROR_SETUP);
        return TARN_ERROR_SETUP;
    }
    // The PIN may have been corrected: each key may be presented it once more.
    ForgetAllPinRefusals();

    const SlotTraceSetting traceSetting = ReadSlotTraceSetting(szConfigPath.data());
    if (traceSetting == SlotTraceSetting::Invalid) {
        WriteLog(LOG_NOTICE, LOG_SRC_TARNVOREL, __LINE__,
                 "SlotTrace is neither 0 nor 1: the slot-call trace stays off");
    }

    HMODULE hModSlotApi = static_cast<HMODULE>(SlotLoadLibrary());
    if (hModSlotApi == nullptr) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "hModSlotApi = NULL");
        return TARN_ERROR_SETUP;
    }
    auto pfnGetFunctionList =
        reinterpret_cast<PFN_SlotGetFunctionList>(
        reinterpret_cast<void *>(GetProcAddress(hModSlotApi, SLOT_GET_FUNCTION_LIST_NAME)));
    if (pfnGetFunctionList == nullptr) {
        return TARN_ERROR_SETUP;
    }
    // The new binding is made in a table of its own and becomes the module's
    // only when the slot library filled it: a key operation of another thread
    // that has called the real SlotLock must reach the real SlotUnlock, and
    // WaitKeyEvent the real SlotGetTarnId. It is made the module's before the
    // library starts, so that the events the start announces find it.
    SlotFunctionList list;
    u32 u4Result = SlotBindFunctionList(pfnGetFunctionList, &list);
    if (u4Result != 0) {
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", u4Result);
        return u4Result;
    }
    // Traced, the table's entries are stubs around the library's; otherwise
    // the table is the library's own and the trace costs nothing.
    if (traceSetting == SlotTraceSetting::On) {
        SlotTraceWrap(&list);
    }
    SlotPublishFunctionList(list);

    u4Result = g_SlotFunctionList.SlotSetEventCallback(4, 1, KeyEventCallback);
    if (u4Result != 0) {
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", u4Result);
        return u4Result;
    }
    u4Result = g_SlotFunctionList.SlotInitialize();
    if (u4Result != 0) {
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", u4Result);
        return u4Result;
    }
    g_bInitialized = 1;
    return 0;
}

} // namespace

extern "C" int TARNAPI Initialize(u32 dwMainThreadId)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel Initialize enter dwMainThreadId = %d",
             static_cast<int>(dwMainThreadId));
    // A second Initialize without Uninitialize fails and changes nothing.
    u32 u4Result = g_bInitialized ? TARN_ERROR_SETUP : InitializeWork();
    LogTestDevAuthPersonalisation();
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel Initialize leave u4Result = %08X", u4Result);
    return u4Result == 0 ? 1 : 0;
}

extern "C" int TARNAPI Uninitialize()
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel Uninitialize enter");
    if (g_bInitialized) {
        g_SlotFunctionList.SlotFinalize();
        g_bInitialized = 0;
    }
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel Uninitialize leave");
    return 1;
}

extern "C" int TARNAPI Finish(const char *pszKeyId, int iUsbPort)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel Finish enter pszKeyId = %s iUsbPort = %08X",
             KeyIdForLog(pszKeyId), static_cast<unsigned>(iUsbPort));
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel Finish leave");
    return 1;
}
