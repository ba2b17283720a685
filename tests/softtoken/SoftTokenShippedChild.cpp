// A client of the software token as it ships: started without the test
// setting, it tries every test-only control and the user's controls on a key
// of its own, and prints one line per control: its name and what it gave
// ("code 5A000017", or a value). The test holds the lines to its table.
//   softtoken_shipped_child [probe]   probe: only whether the controls work
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "SoftTokenChannelClient.h"
#include "SoftTokenControls.h"
#include "slot/SlotFunctionList.h"

namespace {

void Line(const char *pszName, const char *pszKind, u32 u4Value)
{
    std::printf("%s %s %08lX\n", pszName, pszKind, static_cast<unsigned long>(u4Value));
}

void Code(const char *pszName, u32 u4Code)
{
    Line(pszName, "code", u4Code);
}

} // namespace

int main(int argc, char **argv)
{
    // "probe": only whether the test-only controls work.
    const bool bProbe = argc == 2 && std::strcmp(argv[1], "probe") == 0;
    SoftTokenControls token;
    const char *pszMissing = nullptr;
    if (!LoadSoftTokenControls(SoftTokenPathBesideProgram(), token, &pszMissing)) {
        std::printf("missing %s\n", pszMissing != nullptr ? pszMissing : "the token");
        return 3;
    }
    SlotFunctionList list;
    std::memset(&list, 0, sizeof(list));
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    if (token.pfnGetFunctionList(&list) != SOFT_OK || list.SlotInitialize() != SOFT_OK)
        return 4;
    Line("TestControls", "value", token.pfnTestControls());
    if (bProbe) {
        std::fflush(stdout);
        return 0;
    }

    SoftKeyConfig cfg;
    token.pfnDefaultConfig(&cfg, 2, "SHIPPEDCHILDKEY2");
    Code("InsertKey", token.pfnInsertKey(&cfg));
    u32 u4Cnt = 0;
    Code("CreateContainer", list.SlotCreateContainer(2, "shipped", &u4Cnt));

    // Test-only controls: each must leave the token as it was.
    token.pfnInjectFault(SLOT_ENTRY_GETTOKENINFO, 0x5A0000EE, 1);
    BlkTokenInfo info{};
    Code("GetTokenInfoAfterInjectFault", list.SlotGetTokenInfo(2, &info));
    Code("HoldEntry", token.pfnHoldEntry(SLOT_ENTRY_GETTOKENINFO));
    Code("GetTokenInfoAfterHoldEntry", list.SlotGetTokenInfo(2, &info));
    Code("AwaitHeld", token.pfnAwaitHeld(0));
    const u8 au1Cert[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    Code("PlaceCert", token.pfnPlaceCert(u4Cnt, KEYSPEC_SIGNATURE, au1Cert, sizeof(au1Cert)));
    Code("SetKeyUsage", token.pfnSetKeyUsage(u4Cnt, KEYSPEC_SIGNATURE, 1));
    Code("BreakKeyPair", token.pfnBreakKeyPair(u4Cnt, KEYSPEC_SIGNATURE));
    const u8 au1Challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Code("SetNextChallenge", token.pfnSetNextChallenge(2, au1Challenge));
    Code("ForceSm2LeadingZero", token.pfnForceSm2LeadingZero(2, 0, 1));
    Code("SetSm2EncryptOrder", token.pfnSetSm2EncryptOrder(2, SOFT_SM2_ENCRYPT_C1C3C2));
    Code("DeleteContainer", token.pfnDeleteContainer(u4Cnt));
    Code("SetDeviation", token.pfnSetDeviation(SOFT_DEV_TARNID_OVERSTATED, 1));
    u8 au1Id[32];
    u32 u4IdLen = sizeof(au1Id);
    Code("GetTarnIdAfterSetDeviation", list.SlotGetTarnId(2, au1Id, &u4IdLen));
    Line("TarnIdLengthAfterSetDeviation", "value", u4IdLen);
    token.pfnReset();
    Line("PinRetriesAfterReset", "value", token.pfnPinRetries(2));
    u32 au4Ids[4];
    u32 u4Count = 4;
    Code("EnumContainers", list.SlotEnumContainers(2, au4Ids, &u4Count));
    Line("ContainersAfterDeleteAndReset", "value", u4Count);

    // Over the channel: the fault is refused, the listing shows tries left.
    Code("WrongPin", list.SlotVerifyPin(2, PIN_TYPE_USER, reinterpret_cast<const u8 *>("0000"), 4));
    std::unique_ptr<ChannelRequest> pReq(new ChannelRequest());
    std::unique_ptr<ChannelResponse> pResp(new ChannelResponse());
    pReq->u4Op = CHANNEL_OP_FAULT;
    pReq->u4Entry = SLOT_ENTRY_GETTOKENINFO;
    pReq->u4Code = 0x5A0000EE;
    pReq->u4Count = 1;
    u32 u4Result = ChannelCall(GetCurrentProcessId(), *pReq, pResp.get());
    Code("ChannelFault", u4Result != SOFT_OK ? u4Result : pResp->u4Status);
    Code("GetTokenInfoAfterChannelFault", list.SlotGetTokenInfo(2, &info));
    pReq->u4Op = CHANNEL_OP_LIST;
    u4Result = ChannelCall(GetCurrentProcessId(), *pReq, pResp.get());
    Code("ChannelList", u4Result != SOFT_OK ? u4Result : pResp->u4Status);
    Line("ChannelListTriesLeft", "value", pResp->list.u4Count == 1 ? pResp->list.aKeys[0].u4PinRetries : 0xFFFFFFFF);

    // The user's controls.
    Code("RemoveKey", token.pfnRemoveKey(2));
    Code("ReinsertKey", token.pfnReinsertKey(2));
    Line("PinRetries", "value", token.pfnPinRetries(2));
    Code("RaiseEvent", token.pfnRaiseEvent(2, KEY_EVENT_INSERTED));
    std::fflush(stdout);
    return 0;
}
