// Control exports for tests and tools (cdecl, undecorated names).
#include "softtoken/SoftTokenControl.h"

#include <windows.h>

#include <cstring>

#include "softtoken/SoftTokenChannel.h"
#include "softtoken/SoftTokenDeviations.h"
#include "softtoken/SoftTokenEntries.h"
#include "softtoken/SoftTokenEvents.h"
#include "softtoken/SoftTokenModel.h"

using softtoken::Token;

namespace {

template <typename F>
u32 Guarded(F work)
{
    try {
        return work();
    } catch (...) {
        return SOFT_E_INTERNAL;
    }
}

// The test-only controls: nothing happens without the test setting.
template <typename F>
u32 TestOnly(F work)
{
    if (!softtoken::TestControlsOn())
        return SOFT_E_TEST_ONLY;
    return Guarded(work);
}

} // namespace

// Reads the test setting as the token loads: a process turns the test-only
// controls on before it loads the token, never later.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_ATTACH)
        softtoken::TestControlsReadSetting();
    return TRUE;
}

extern "C" {

void __cdecl SoftTokenDefaultConfig(SoftKeyConfig *pCfg, u32 u4SlotId, const char *pszTarnId16)
{
    if (pCfg == nullptr)
        return;
    std::memset(pCfg, 0, sizeof(*pCfg));
    pCfg->u4Size = sizeof(SoftKeyConfig);
    pCfg->u4SlotId = u4SlotId;
    if (pszTarnId16 != nullptr) {
        size_t uLen = strnlen(pszTarnId16, 16);
        std::memcpy(pCfg->au1TarnId, pszTarnId16, uLen);
    }
    pCfg->u4TarnIdLen = 16;
    std::memcpy(pCfg->szUserPin, "12345678", 9);
    pCfg->u4MaxPinRetries = 10;
    pCfg->u4DeviceNumber = 0x20260001 + u4SlotId;
    pCfg->u1KeyUsageSupport = 0;
    for (auto &row : pCfg->au4HashSup)
        for (u32 &u4Flag : row)
            u4Flag = 1;
    pCfg->u4Capability = 0;
    pCfg->u4MaxContainers = 16;
    softtoken::ApplyBuildPersonalisation(pCfg);
    Guarded([pCfg] {
        Token().ApplyStoreSettingsTo(pCfg);
        return SOFT_OK;
    });
}

u32 __cdecl SoftTokenInsertKey(const SoftKeyConfig *pCfg)
{
    return Guarded([pCfg] {
        softtoken::ChannelStart();
        return Token().InsertKey(pCfg);
    });
}

u32 __cdecl SoftTokenRemoveKey(u32 u4SlotId)
{
    return Guarded([u4SlotId] { return Token().RemoveKey(u4SlotId); });
}

u32 __cdecl SoftTokenReinsertKey(u32 u4SlotId)
{
    return Guarded([u4SlotId] { return Token().ReinsertKey(u4SlotId); });
}

u32 __cdecl SoftTokenRaiseEvent(u32 u4SlotId, u32 u4EventType)
{
    return Guarded([=] {
        u64 u8Ticket = 0;
        u32 u4Result = softtoken::EventsPost(u4SlotId, u4EventType, &u8Ticket);
        return u4Result != SOFT_OK ? u4Result : softtoken::EventsWait(u8Ticket);
    });
}

void __cdecl SoftTokenReset(void)
{
    TestOnly([] {
        Token().Reset();
        softtoken::EntriesReset();
        softtoken::DeviationsReset();
        return SOFT_OK;
    });
}

void __cdecl SoftTokenInjectFault(u32 u4Entry, u32 u4Code, u32 u4Count)
{
    softtoken::EntriesInjectFault(u4Entry, u4Code, u4Count);
}

u32 __cdecl SoftTokenTestControls(void)
{
    return softtoken::TestControlsOn() ? 1 : 0;
}

u32 __cdecl SoftTokenCallCount(u32 u4Entry)
{
    return softtoken::EntriesCallCount(u4Entry);
}

u64 __cdecl SoftTokenEntryTicks(u32 u4Entry)
{
    return softtoken::EntriesTicks(u4Entry);
}

u32 __cdecl SoftTokenForceSm2LeadingZero(u32 u4SlotId, u32 u4Coord, u32 u4Count)
{
    return TestOnly([=] { return Token().ForceSm2LeadingZero(u4SlotId, u4Coord, u4Count); });
}

u32 __cdecl SoftTokenPinRetries(u32 u4SlotId)
{
    return Guarded([u4SlotId] { return Token().PinRetries(u4SlotId); });
}

u32 __cdecl SoftTokenDeleteContainer(u32 u4CntId)
{
    return TestOnly([u4CntId] { return Token().DeleteContainer(u4CntId); });
}

u32 __cdecl SoftTokenLastKeyOperation(u32 u4SlotId, u32 *pu4Code, char *pszTail, u32 u4TailCapacity)
{
    return Guarded([=] { return Token().LastKeyOperation(u4SlotId, pu4Code, pszTail, u4TailCapacity); });
}

u32 __cdecl SoftTokenContainerFlag(u32 u4CntId, u32 *pu4Flag)
{
    return Guarded([=] { return Token().ContainerFlag(u4CntId, pu4Flag); });
}

u32 __cdecl SoftTokenSetSm2EncryptOrder(u32 u4SlotId, u32 u4Order)
{
    return TestOnly([=] { return Token().SetSm2EncryptOrder(u4SlotId, u4Order); });
}

u32 __cdecl SoftTokenSetNextChallenge(u32 u4SlotId, const u8 *pu1Challenge8)
{
    return TestOnly([=] { return Token().SetNextChallenge(u4SlotId, pu1Challenge8); });
}

u32 __cdecl SoftTokenLockDepth(u32 u4SlotId)
{
    return Guarded([u4SlotId] { return Token().LockDepth(u4SlotId); });
}

u32 __cdecl SoftTokenLiveHashCount(void)
{
    return Guarded([] { return Token().LiveHashCount(); });
}

u32 __cdecl SoftTokenPlaceCert(u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen)
{
    return TestOnly([=] { return Token().PlaceCert(u4CntId, u4KeySpec, pu1Cert, u4CertLen); });
}

u32 __cdecl SoftTokenSetKeyUsage(u32 u4CntId, u32 u4KeySpec, u32 u4Usage)
{
    return TestOnly([=] { return Token().SetKeyUsage(u4CntId, u4KeySpec, u4Usage); });
}

u32 __cdecl SoftTokenBreakKeyPair(u32 u4CntId, u32 u4KeySpec)
{
    return TestOnly([=] { return Token().BreakKeyPair(u4CntId, u4KeySpec); });
}

u32 __cdecl SoftTokenSetDeviation(u32 u4Deviation, u32 u4On)
{
    return TestOnly([=] { return softtoken::DeviationSet(u4Deviation, u4On); });
}

u32 __cdecl SoftTokenOpenStore(const char *pszFolder)
{
    return Guarded([pszFolder] { return Token().OpenStore(pszFolder); });
}

void __cdecl SoftTokenCloseStore(void)
{
    Guarded([] {
        Token().CloseStore();
        return SOFT_OK;
    });
}

u32 __cdecl SoftTokenStoreReport(char *pszOut, u32 *pu4Len)
{
    return Guarded([=] { return Token().StoreReport(pszOut, pu4Len); });
}

u32 __cdecl SoftTokenHoldEntry(u32 u4Entry)
{
    return softtoken::EntriesHoldEntry(u4Entry);
}

u32 __cdecl SoftTokenAwaitHeld(u32 u4TimeoutMs)
{
    return softtoken::EntriesAwaitHeld(u4TimeoutMs);
}

void __cdecl SoftTokenReleaseHeld(void)
{
    softtoken::EntriesReleaseHeld();
}

void __cdecl SoftTokenSetStartupAnnounce(u32 u4On)
{
    Guarded([u4On] {
        Token().SetStartupAnnounce(u4On != 0);
        return SOFT_OK;
    });
}

} // extern "C"
