// Loads the software token from the test program's folder with LoadLibrary
// and reaches it only through its ABI: the function table and the control
// exports. Each test starts from a reset token with the library started.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "slot/SlotFunctionList.h"
#include "softtoken/SoftTokenControl.h"

struct SoftTokenApi {
    HMODULE hModule = nullptr;
    PFN_SlotGetFunctionList pfnGetFunctionList = nullptr;
    SlotFunctionList list{};
    PFN_SoftTokenDefaultConfig DefaultConfig = nullptr;
    PFN_SoftTokenInsertKey InsertKey = nullptr;
    PFN_SoftTokenRemoveKey RemoveKey = nullptr;
    PFN_SoftTokenReinsertKey ReinsertKey = nullptr;
    PFN_SoftTokenRaiseEvent RaiseEvent = nullptr;
    PFN_SoftTokenReset Reset = nullptr;
    PFN_SoftTokenInjectFault InjectFault = nullptr;
    PFN_SoftTokenCallCount CallCount = nullptr;
    PFN_SoftTokenForceSm2LeadingZero ForceSm2LeadingZero = nullptr;
    PFN_SoftTokenPinRetries PinRetries = nullptr;
    PFN_SoftTokenDeleteContainer DeleteContainer = nullptr;
    PFN_SoftTokenLastKeyOperation LastKeyOperation = nullptr;
    PFN_SoftTokenContainerFlag ContainerFlag = nullptr;
    PFN_SoftTokenSetStartupAnnounce SetStartupAnnounce = nullptr;
    PFN_SoftTokenSetSm2EncryptOrder SetSm2EncryptOrder = nullptr;
    PFN_SoftTokenSetNextChallenge SetNextChallenge = nullptr;
};

// The DLL beside the test program (build/bin), by full path.
inline std::string SoftTokenPath()
{
    char szPath[MAX_PATH] = {};
    DWORD dwLen = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string path(szPath, dwLen);
    size_t uSlash = path.find_last_of("\\/");
    return path.substr(0, uSlash + 1) + SOFTTOKEN_DLL_NAME;
}

template <typename T>
void Bind(HMODULE hModule, const char *pszName, T *pfn)
{
    *pfn = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(hModule, pszName)));
    ASSERT_NE(*pfn, nullptr) << pszName;
}

inline SoftTokenApi &Api()
{
    static SoftTokenApi s_api;
    return s_api;
}

// Events seen by the test callback.
struct SeenEvent {
    u32 u4SlotId;
    u32 u4EventType;
    DWORD dwThreadId;
};

inline std::mutex &SeenMutex()
{
    static std::mutex s_mutex;
    return s_mutex;
}
inline std::vector<SeenEvent> &Seen()
{
    static std::vector<SeenEvent> s_seen;
    return s_seen;
}

inline u32 SLOTAPI RecordingCallback(u32 u4SlotId, u32 u4EventType)
{
    std::lock_guard<std::mutex> lock(SeenMutex());
    Seen().push_back(SeenEvent{u4SlotId, u4EventType, GetCurrentThreadId()});
    return 0;
}

inline std::vector<SeenEvent> SeenCopy()
{
    std::lock_guard<std::mutex> lock(SeenMutex());
    return Seen();
}

class SoftTokenTest : public ::testing::Test {
protected:
    static void LoadOnce()
    {
        SoftTokenApi &api = Api();
        if (api.hModule != nullptr)
            return;
        api.hModule = LoadLibraryA(SoftTokenPath().c_str());
        ASSERT_NE(api.hModule, nullptr) << SoftTokenPath() << " error " << GetLastError();
        Bind(api.hModule, "SlotGetFunctionList", &api.pfnGetFunctionList);
        Bind(api.hModule, "SoftTokenDefaultConfig", &api.DefaultConfig);
        Bind(api.hModule, "SoftTokenInsertKey", &api.InsertKey);
        Bind(api.hModule, "SoftTokenRemoveKey", &api.RemoveKey);
        Bind(api.hModule, "SoftTokenReinsertKey", &api.ReinsertKey);
        Bind(api.hModule, "SoftTokenRaiseEvent", &api.RaiseEvent);
        Bind(api.hModule, "SoftTokenReset", &api.Reset);
        Bind(api.hModule, "SoftTokenInjectFault", &api.InjectFault);
        Bind(api.hModule, "SoftTokenCallCount", &api.CallCount);
        Bind(api.hModule, "SoftTokenForceSm2LeadingZero", &api.ForceSm2LeadingZero);
        Bind(api.hModule, "SoftTokenPinRetries", &api.PinRetries);
        Bind(api.hModule, "SoftTokenDeleteContainer", &api.DeleteContainer);
        Bind(api.hModule, "SoftTokenLastKeyOperation", &api.LastKeyOperation);
        Bind(api.hModule, "SoftTokenContainerFlag", &api.ContainerFlag);
        Bind(api.hModule, "SoftTokenSetStartupAnnounce", &api.SetStartupAnnounce);
        Bind(api.hModule, "SoftTokenSetSm2EncryptOrder", &api.SetSm2EncryptOrder);
        Bind(api.hModule, "SoftTokenSetNextChallenge", &api.SetNextChallenge);
        api.list.u4Size = SLOT_FUNCTION_LIST_SIZE;
        api.list.u4Version = SLOT_FUNCTION_LIST_VERSION;
        ASSERT_EQ(api.pfnGetFunctionList(&api.list), SOFT_OK);
    }

    void SetUp() override
    {
        LoadOnce();
        ASSERT_NE(Api().hModule, nullptr);
        Api().Reset();
        {
            std::lock_guard<std::mutex> lock(SeenMutex());
            Seen().clear();
        }
        ASSERT_EQ(T().SlotInitialize(), SOFT_OK);
    }

    void TearDown() override
    {
        if (Api().hModule != nullptr)
            Api().Reset();
    }

    static SlotFunctionList &T() { return Api().list; }
    static SoftTokenApi &C() { return Api(); }

    // Inserts a default key; the id is 16 characters derived from the slot.
    static SoftKeyConfig Config(u32 u4SlotId)
    {
        SoftKeyConfig cfg;
        char szId[17];
        snprintf(szId, sizeof(szId), "TESTKEY%09u", u4SlotId);
        C().DefaultConfig(&cfg, u4SlotId, szId);
        return cfg;
    }
    static void Insert(u32 u4SlotId)
    {
        SoftKeyConfig cfg = Config(u4SlotId);
        ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    }
    static u32 Login(u32 u4SlotId, const char *pszPin = "12345678")
    {
        return T().SlotVerifyPin(u4SlotId, PIN_TYPE_USER, reinterpret_cast<const u8 *>(pszPin),
                                 static_cast<u32>(strlen(pszPin)));
    }
    static u32 NewContainer(u32 u4SlotId, const char *pszName = "cnt")
    {
        u32 u4CntId = 0;
        EXPECT_EQ(T().SlotCreateContainer(u4SlotId, pszName, &u4CntId), SOFT_OK);
        return u4CntId;
    }
    static BlkCntInfo Info(u32 u4CntId)
    {
        BlkCntInfo info;
        std::memset(&info, 0xAB, sizeof(info));
        EXPECT_EQ(T().SlotGetContainerInfo(u4CntId, &info), SOFT_OK);
        return info;
    }
};
