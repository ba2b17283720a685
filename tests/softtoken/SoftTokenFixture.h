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

#include "SoftTokenControls.h"
#include "slot/SlotFunctionList.h"
#include "softtoken/SoftTokenControl.h"

// The client library's binding of the token's exports, with the function
// table it hands out; the tests here call the control exports by their short
// names, which refer to the binding's members.
struct SoftTokenSuiteApi : SoftTokenControls {
    SlotFunctionList list{};
    // These are references to the base's pointers, not copies. They are bound before the library
    // is loaded and see the addresses as soon as LoadSoftTokenControls fills them in.
    PFN_SoftTokenDefaultConfig &DefaultConfig = pfnDefaultConfig;
    PFN_SoftTokenInsertKey &InsertKey = pfnInsertKey;
    PFN_SoftTokenRemoveKey &RemoveKey = pfnRemoveKey;
    PFN_SoftTokenReinsertKey &ReinsertKey = pfnReinsertKey;
    PFN_SoftTokenRaiseEvent &RaiseEvent = pfnRaiseEvent;
    PFN_SoftTokenReset &Reset = pfnReset;
    PFN_SoftTokenInjectFault &InjectFault = pfnInjectFault;
    PFN_SoftTokenCallCount &CallCount = pfnCallCount;
    PFN_SoftTokenForceSm2LeadingZero &ForceSm2LeadingZero = pfnForceSm2LeadingZero;
    PFN_SoftTokenPinRetries &PinRetries = pfnPinRetries;
    PFN_SoftTokenDeleteContainer &DeleteContainer = pfnDeleteContainer;
    PFN_SoftTokenLastKeyOperation &LastKeyOperation = pfnLastKeyOperation;
    PFN_SoftTokenContainerFlag &ContainerFlag = pfnContainerFlag;
    PFN_SoftTokenSetStartupAnnounce &SetStartupAnnounce = pfnSetStartupAnnounce;
    PFN_SoftTokenSetSm2EncryptOrder &SetSm2EncryptOrder = pfnSetSm2EncryptOrder;
    PFN_SoftTokenSetNextChallenge &SetNextChallenge = pfnSetNextChallenge;
    PFN_SoftTokenOpenStore &OpenStore = pfnOpenStore;
    PFN_SoftTokenCloseStore &CloseStore = pfnCloseStore;
    PFN_SoftTokenStoreReport &StoreReport = pfnStoreReport;

    SoftTokenSuiteApi() = default;
    // A copy's references would still refer to the members of the object it was copied from.
    SoftTokenSuiteApi(const SoftTokenSuiteApi &) = delete;
    SoftTokenSuiteApi &operator=(const SoftTokenSuiteApi &) = delete;
};

// One instance for the whole program, created on first use; as the function is inline, all test
// files share it and the token is loaded once.
inline SoftTokenSuiteApi &Api()
{
    static SoftTokenSuiteApi s_api;
    return s_api;
}

// Events seen by the test callback.
struct SeenEvent {
    u32 u4SlotId;
    u32 u4EventType;
    DWORD dwThreadId;
};

// Guards Seen(). The token's event thread appends while the test's thread reads or clears, so hold
// it for any direct use of the list.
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

// Hands back a copy, so a test can check it without the lock while further events arrive.
inline std::vector<SeenEvent> SeenCopy()
{
    std::lock_guard<std::mutex> lock(SeenMutex());
    return Seen();
}

class SoftTokenTest : public ::testing::Test {
protected:
    // An ASSERT leaves only this function, which is why SetUp looks at hModule again before it
    // calls through the table.
    static void LoadOnce()
    {
        SoftTokenSuiteApi &api = Api();
        if (api.hModule != nullptr)
            return;
        const char *pszMissing = nullptr;
        bool bBound = LoadSoftTokenControls(SoftTokenPathBesideProgram(), api, &pszMissing);
        ASSERT_NE(api.hModule, nullptr) << SoftTokenPathBesideProgram() << " error " << GetLastError();
        ASSERT_TRUE(bBound) << "missing export " << pszMissing;
        // Size and version are filled in before the call, as they tell the token which table the
        // caller expects.
        api.list.u4Size = SLOT_FUNCTION_LIST_SIZE;
        api.list.u4Version = SLOT_FUNCTION_LIST_VERSION;
        ASSERT_EQ(api.pfnGetFunctionList(&api.list), SOFT_OK);
    }

    void SetUp() override
    {
        LoadOnce();
        ASSERT_NE(Api().hModule, nullptr);
        // Reset comes before the clearing: it drops a callback left by an earlier test, which
        // could otherwise still add to the list.
        Api().Reset();
        {
            std::lock_guard<std::mutex> lock(SeenMutex());
            Seen().clear();
        }
        ASSERT_EQ(T().SlotInitialize(), SOFT_OK);
    }

    void TearDown() override
    {
        // googletest runs TearDown even when SetUp failed, and without a loaded module there is no
        // Reset to call.
        if (Api().hModule != nullptr)
            Api().Reset();
    }

    static SlotFunctionList &T() { return Api().list; }
    static SoftTokenSuiteApi &C() { return Api(); }

    // Inserts a default key; the id is 16 characters derived from the slot.
    static SoftKeyConfig Config(u32 u4SlotId)
    {
        SoftKeyConfig cfg;
        char szId[17];
        // Seven letters and nine digits fill the 16 characters, and the 17th byte is the
        // terminator: slot 3 gives TESTKEY000000003.
        snprintf(szId, sizeof(szId), "TESTKEY%09u", u4SlotId);
        C().DefaultConfig(&cfg, u4SlotId, szId);
        return cfg;
    }
    static void Insert(u32 u4SlotId)
    {
        SoftKeyConfig cfg = Config(u4SlotId);
        ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    }
    // Returns the code instead of checking it, so a test can also expect a refusal. The length
    // leaves out the terminator.
    static u32 Login(u32 u4SlotId, const char *pszPin = "12345678")
    {
        return T().SlotVerifyPin(u4SlotId, PIN_TYPE_USER, reinterpret_cast<const u8 *>(pszPin),
                                 static_cast<u32>(strlen(pszPin)));
    }
    static u32 NewContainer(u32 u4SlotId, const char *pszName = "cnt")
    {
        u32 u4CntId = 0;
        // EXPECT, because ASSERT can only be used in a function that returns void.
        EXPECT_EQ(T().SlotCreateContainer(u4SlotId, pszName, &u4CntId), SOFT_OK);
        return u4CntId;
    }
    static BlkCntInfo Info(u32 u4CntId)
    {
        BlkCntInfo info;
        // A field the token leaves unwritten then shows as 0xAB bytes rather than as a plausible
        // zero.
        std::memset(&info, 0xAB, sizeof(info));
        EXPECT_EQ(T().SlotGetContainerInfo(u4CntId, &info), SOFT_OK);
        return info;
    }
};
