// Device authentication with the build's personalisation, and SlotInitToken
// as ClearKey uses it.
#include <cstring>

#include "TarnBuildSettings.h"
#include "interface/KeyClearing.h"
#include "slotcheck/CheckContext.h"
#include "toolkit/SymCipher.h"
#include "toolkit/Wipe.h"
#include "toolkit/XorBuffer.h"

namespace slotcheck {
namespace {

constexpr u32 kChallengeUsed = DEVAUTH_CHALLENGE_USED;
constexpr u32 kBlock = DEVAUTH_BLOCK_LEN;

// The build's personalisation, as the driver has it.
const u8 kau1RootKey[16] = TARN_DEVAUTH_ROOT_KEY_BYTES;
const u8 kau1Filler[4] = TARN_DEVAUTH_FILLER_BYTES;
const u8 kau1Mask[8] = TARN_DEVAUTH_MASK_BYTES;

// The response the driver computes for a challenge: the device key derived
// from the root key, the filler and the device number, then the challenge
// enciphered under it. The derived key is wiped before return.
void DeviceResponse(u32 u4DeviceNumber, const u8 *pu1Challenge, u8 *pu1Response)
{
    const u8 au1N[4] = {static_cast<u8>(u4DeviceNumber >> 24), static_cast<u8>(u4DeviceNumber >> 16),
                        static_cast<u8>(u4DeviceNumber >> 8), static_cast<u8>(u4DeviceNumber)};
    WipedArea<kBlock> derivation;
    WipedArea<kBlock> deviceKey;
    WipedArea<kBlock> input;
    std::memcpy(derivation.Data(), kau1Filler, 4);
    std::memcpy(derivation.Data() + 4, au1N, 4);
    std::memcpy(derivation.Data() + 8, kau1Filler, 4);
    std::memcpy(derivation.Data() + 12, au1N, 4);
    XorBuffer(kau1Mask, derivation.Data() + 8, 8);
    u32 u4Len = kBlock;
    SymEncryptEcb(SYM_ALG_TDEA2, kau1RootKey, derivation.Data(), kBlock, deviceKey.Data(), &u4Len);
    std::memcpy(input.Data(), pu1Challenge, kChallengeUsed);
    std::memcpy(input.Data() + kChallengeUsed, pu1Challenge, kChallengeUsed);
    XorBuffer(kau1Mask, input.Data() + 8, 8);
    u4Len = kBlock;
    SymEncryptEcb(SYM_ALG_TDEA2, deviceKey.Data(), input.Data(), kBlock, pu1Response, &u4Len);
}

const char *PersonalisationName()
{
    return IsTestDevAuthPersonalisation() ? "the TEST personalisation" : "this build's personalisation";
}

bool DeviceNumber(CheckContext &ctx, u32 *pu4Number, std::string *pstrWhy)
{
    BlkDevInfo dev;
    std::memset(&dev, 0, sizeof(dev));
    const u32 u4Result = ctx.T().SlotGetDeviceInfo(ctx.u4SlotId, &dev);
    if (u4Result != 0) {
        *pstrWhy = "SlotGetDeviceInfo answered " + Code(u4Result);
        return false;
    }
    *pu4Number = dev.m_u4DeviceNumber;
    return true;
}

bool Challenge(CheckContext &ctx, u8 *pu1Out, std::string *pstrWhy)
{
    u8 au1Buf[CHALLENGE_CAPACITY] = {};
    u32 u4Len = CHALLENGE_CAPACITY;
    const u32 u4Result = ctx.T().SlotGetChallenge(ctx.u4SlotId, au1Buf, &u4Len);
    if (u4Result != 0) {
        *pstrWhy = "SlotGetChallenge(room 32) answered " + Code(u4Result);
        return false;
    }
    if (u4Len < kChallengeUsed || u4Len > CHALLENGE_CAPACITY) {
        *pstrWhy = Fmt("SlotGetChallenge reported %u bytes; the driver uses 8 of a room of 32", u4Len);
        return false;
    }
    std::memcpy(pu1Out, au1Buf, kChallengeUsed);
    return true;
}

} // namespace

void CheckDeviceAuth(CheckContext &ctx, CheckOutcome &out)
{
    if (!NeedsKeyWork(ctx, out)) {
        return;
    }
    u32 u4Number = 0;
    u8 au1First[kChallengeUsed];
    u8 au1Second[kChallengeUsed];
    std::string strWhy;
    if (!DeviceNumber(ctx, &u4Number, &strWhy) || !Challenge(ctx, au1First, &strWhy)
        || !Challenge(ctx, au1Second, &strWhy)) {
        SetFail(out, strWhy);
        return;
    }
    if (std::memcmp(au1First, au1Second, kChallengeUsed) == 0) {
        SetFail(out, "SlotGetChallenge gave the same 8 bytes twice (" + HexText(au1First, kChallengeUsed)
                         + "): a recorded response would answer it again");
        return;
    }
    WipedArea<kBlock> response;
    DeviceResponse(u4Number, au1Second, response.Data());
    const u32 u4First = ctx.T().SlotVerifyPin(ctx.u4SlotId, PIN_TYPE_DEVICE_AUTH, response.Data(), kBlock);
    if (u4First != 0) {
        SetFail(out, Fmt("the key refused the response of %s for device number 0x%08X: SlotVerifyPin(type 3) "
                         "answered %s; ClearKey fails on this key",
                         PersonalisationName(), u4Number, Code(u4First).c_str()));
        return;
    }
    const u32 u4Replay = ctx.T().SlotVerifyPin(ctx.u4SlotId, PIN_TYPE_DEVICE_AUTH, response.Data(), kBlock);
    if (u4Replay == 0) {
        SetFail(out, "the key accepted the same response twice (SlotVerifyPin type 3 answered 00000000 to its "
                     "replay)");
        return;
    }
    SetPass(out, Fmt("two challenges differ; the response of %s (device number 0x%08X) was accepted, its replay "
                     "refused with %s",
                     PersonalisationName(), u4Number, Code(u4Replay).c_str()));
}

void CheckInitToken(CheckContext &ctx, CheckOutcome &out)
{
    if (!NeedsKeyWork(ctx, out)) {
        return;
    }
    std::vector<ContainerSnapshot> vBefore;
    std::string strWhy;
    if (!ReadContainers(ctx, &vBefore, &strWhy)) {
        SetFail(out, strWhy);
        return;
    }
    // ClearKey's own steps: the driver's device authentication, then
    // SlotInitToken with an all-zero record.
    const u32 u4Auth = DeviceExternalAuth(ctx.u4SlotId);
    if (u4Auth != 0) {
        SetFail(out, "the device authentication before SlotInitToken answered " + Code(u4Auth)
                         + "; ClearKey fails on this key");
        return;
    }
    BlkTokenInfo blkZero;
    std::memset(&blkZero, 0, sizeof(blkZero));
    const u32 u4Result = ctx.T().SlotInitToken(ctx.u4SlotId, &blkZero);
    if (u4Result != 0) {
        SetFail(out, "SlotInitToken answered " + Code(u4Result));
        return;
    }
    std::vector<ContainerSnapshot> vAfter;
    if (!ReadContainers(ctx, &vAfter, &strWhy)) {
        SetFail(out, "after SlotInitToken: " + strWhy);
        return;
    }
    std::string strBad;
    if (!vAfter.empty()) {
        strBad += Fmt(" %u of %u containers remain after SlotInitToken;", static_cast<u32>(vAfter.size()),
                      static_cast<u32>(vBefore.size()));
    }
    u8 au1Id[TARN_ID_MAX_LEN] = {};
    u32 u4IdLen = TARN_ID_MAX_LEN;
    const u32 u4IdResult = ctx.T().SlotGetTarnId(ctx.u4SlotId, au1Id, &u4IdLen);
    if (u4IdResult != 0 || u4IdLen != ctx.u4TarnIdLen || std::memcmp(au1Id, ctx.au1TarnId, ctx.u4TarnIdLen) != 0) {
        strBad += " the key's identifier changed (SlotGetTarnId answered " + Code(u4IdResult) + ");";
    }
    std::string strPin = "; the PIN was not checked (it was not accepted before)";
    if (ctx.pin == PinState::Accepted) {
        // The one further presentation of the run: SlotInitToken ends the
        // login, and the PIN the key took before must still be its PIN.
        const u32 u4Pin = ctx.T().SlotVerifyPin(ctx.u4SlotId, PIN_TYPE_USER,
                                                reinterpret_cast<const u8 *>(ctx.opt.strPin.data()),
                                                static_cast<u32>(ctx.opt.strPin.size()));
        if (u4Pin != 0) {
            ctx.pin = PinState::Refused;
            strBad += " the key no longer takes its PIN: SlotVerifyPin answered " + Code(u4Pin) + ";";
        }
        strPin = "; the PIN still accepted (presented once more)";
    }
    if (!strBad.empty()) {
        SetFail(out, TrimDetail(strBad.substr(1)));
        return;
    }
    SetPass(out, Fmt("SlotInitToken answered 00000000; %u containers before, none after; the identifier kept",
                     static_cast<u32>(vBefore.size()))
                     + strPin);
}

} // namespace slotcheck
