// The PIN level: one presentation of the PIN, then signatures with the
// key's existing signature keys, verified on the host and by the device.
#include <cstring>

#include "interface/SelfTests.h"
#include "slotcheck/CheckContext.h"

namespace slotcheck {
namespace {

// SlotVerifySignature through a fresh hash object set to the digest.
u32 DeviceVerify(CheckContext &ctx, const BlkPubKey &pub, u32 u4HashId, const Bytes &vDigest, const Bytes &vSig)
{
    u32 u4Handle = 0;
    u32 u4Result = ctx.T().SlotCreateHash(ctx.u4SlotId, u4HashId, &u4Handle);
    if (u4Result != 0) {
        return u4Result;
    }
    u4Result = ctx.T().SlotSetHashValue(u4Handle, vDigest.data());
    if (u4Result == 0) {
        u4Result = ctx.T().SlotVerifySignature(ctx.u4SlotId, &pub, u4Handle, vSig.data(), static_cast<u32>(vSig.size()));
    }
    ctx.T().SlotDestroyHash(u4Handle);
    return u4Result;
}

} // namespace

u32 DeviceSignDigest(CheckContext &ctx, u32 u4CntId, u32 u4HashId, const Bytes &vDigest, u32 u4SigRoom, Bytes *pvSig)
{
    u32 u4Handle = 0;
    u32 u4Result = ctx.T().SlotCreateHash(ctx.u4SlotId, u4HashId, &u4Handle);
    if (u4Result != 0) {
        return u4Result;
    }
    Bytes vSig(u4SigRoom);
    u32 u4SigLen = u4SigRoom;
    u4Result = ctx.T().SlotSetHashValue(u4Handle, vDigest.data());
    if (u4Result == 0) {
        u4Result = ctx.T().SlotSignHash(u4CntId, KEYSPEC_SIGNATURE, u4Handle, vSig.data(), &u4SigLen);
    }
    ctx.T().SlotDestroyHash(u4Handle);
    if (u4Result == 0) {
        if (u4SigLen > u4SigRoom) {
            return 0xFFFFFFFF;
        }
        vSig.resize(u4SigLen);
        *pvSig = vSig;
    }
    return u4Result;
}

bool SignAndVerifyAll(CheckContext &ctx, u32 u4CntId, const BlkPubKey &pub, const std::string &strWhat,
                      std::string *pstrDetail)
{
    const bool bSm2 = pub.m_u4AlgId == ALG_SM2;
    std::vector<u32> vHashes = AdvertisedHashes(ctx.HashSupFor(pub.m_u4ModLen));
    if (bSm2) {
        // DoWithSM2PrivateKey4Sign always signs an SM3 digest.
        vHashes.assign(1, HASH_SM3);
    } else if (vHashes.empty()) {
        vHashes.push_back(FallbackTestHash(ctx.au1TarnId, ctx.u4TarnIdLen, pub.m_u4ModLen));
    }
    bool bOk = true;
    std::string strGood;
    for (u32 u4Hash : vHashes) {
        const std::string strHash = HashName(u4Hash);
        const Bytes vDigest = HostRandom(HashLength(u4Hash));
        Bytes vSig;
        const u32 u4Room = bSm2 ? 64 : 256;
        const u32 u4Result = DeviceSignDigest(ctx, u4CntId, u4Hash, vDigest, u4Room, &vSig);
        if (u4Result != 0) {
            *pstrDetail += strWhat + ": signing " + strHash + " answered " + Code(u4Result) + "; ";
            bOk = false;
            continue;
        }
        const u32 u4Expected = bSm2 ? 64 : pub.m_u4ModLen;
        if (vSig.size() != u4Expected) {
            *pstrDetail += strWhat + Fmt(": the %s signature has %u bytes, expected %u; ", strHash.c_str(),
                                         static_cast<u32>(vSig.size()), u4Expected);
            bOk = false;
            continue;
        }
        if (bSm2) {
            if (!Sm2SignatureMatches(pub, vDigest, vSig)) {
                *pstrDetail += strWhat + ": the SM2 signature (r||s) does not verify on the host over the SM3 digest "
                                         "given; ";
                bOk = false;
                continue;
            }
        } else if (u4Hash != HASH_SM3 && !RsaSignatureMatches(pub, u4Hash, vDigest, vSig)) {
            *pstrDetail += strWhat + ": the " + strHash
                           + " signature is not PKCS #1 v1.5 over the DigestInfo of the digest given; ";
            bOk = false;
            continue;
        }
        const u32 u4Good = DeviceVerify(ctx, pub, u4Hash, vDigest, vSig);
        Bytes vFlipped = vSig;
        vFlipped[vFlipped.size() / 2] ^= 0x01;
        const u32 u4Bad = DeviceVerify(ctx, pub, u4Hash, vDigest, vFlipped);
        if (u4Good != 0) {
            *pstrDetail += strWhat + ": SlotVerifySignature refused the good " + strHash + " signature: " + Code(u4Good)
                           + "; ";
            bOk = false;
            continue;
        }
        if (u4Bad == 0) {
            *pstrDetail += strWhat + ": SlotVerifySignature accepted the " + strHash
                           + " signature with a flipped bit; ";
            bOk = false;
            continue;
        }
        strGood += (strGood.empty() ? "" : " ") + strHash + (!bSm2 && u4Hash == HASH_SM3 ? " (device only)" : "");
    }
    if (!strGood.empty()) {
        *pstrDetail += strWhat + ": " + strGood + " signed and verified; ";
    }
    return bOk;
}

void CheckPinVerify(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.KeyReady()) {
        SetSkip(out, "no key");
        return;
    }
    if (ctx.opt.strPin.empty()) {
        SetFail(out, "no PIN was given on standard input; nothing was presented");
        return;
    }
    // The one presentation of the run.
    const u32 u4Result = ctx.T().SlotVerifyPin(ctx.u4SlotId, PIN_TYPE_USER,
                                               reinterpret_cast<const u8 *>(ctx.opt.strPin.data()),
                                               static_cast<u32>(ctx.opt.strPin.size()));
    if (u4Result != 0) {
        ctx.pin = PinState::Refused;
        SetFail(out, "the key refused the PIN: SlotVerifyPin(type 1) answered " + Code(u4Result)
                         + "; it is not presented again in this run");
        return;
    }
    ctx.pin = PinState::Accepted;
    std::string strNote;
    if (ctx.opt.strPin.size() > 15) {
        strNote = Fmt("; note: the driver takes a configured PIN of at most 15 characters, this one has %u",
                      static_cast<u32>(ctx.opt.strPin.size()));
    }
    SetPass(out, "SlotVerifyPin(type 1) answered 00000000" + strNote);
}

void CheckSignExisting(CheckContext &ctx, CheckOutcome &out)
{
    if (ctx.pin != PinState::Accepted) {
        SetSkip(out, ctx.pin == PinState::Refused ? "the key refused the PIN" : "no PIN");
        return;
    }
    if (!ctx.bContainers || !ctx.bDev) {
        SetSkip(out, "no container list or device record");
        return;
    }
    std::string strDetail;
    bool bOk = true;
    u32 u4Keys = 0;
    for (const ContainerSnapshot &cnt : ctx.vContainers) {
        const BlkKeyAttr &attr = cnt.info.m_blkAttrSign;
        if ((attr.m_u4ExistFlag & EXIST_KEYPAIR) == 0) {
            continue;
        }
        ++u4Keys;
        const std::string strWhat = Fmt("container #%u %s", cnt.info.m_u1CntNumber, KeyPairName(attr).c_str());
        BlkPubKey pub;
        std::string strWhy;
        if (!ExportAndCheckPublicKey(ctx, cnt.u4CntId, KEYSPEC_SIGNATURE, attr, &pub, &strWhy)) {
            strDetail += strWhat + ": " + strWhy + "; ";
            bOk = false;
            continue;
        }
        bOk = SignAndVerifyAll(ctx, cnt.u4CntId, pub, strWhat, &strDetail) && bOk;
    }
    if (u4Keys == 0) {
        SetSkip(out, "the key holds no signature key pair");
        return;
    }
    SetPassOrFail(out, bOk, strDetail);
}

} // namespace slotcheck
