/*
 * Clears a key by answering its challenge and then calling SlotInitToken on the same slot.
 * ClearKey logs and converts the result, while ClearKeyWork checks the identifier, finds and locks
 * the slot, and runs the two steps in order. DeviceExternalAuth enciphers twice with two-key TDEA:
 * the root key turns the device number into a device key, and that key turns the challenge into
 * the response. A failure at one step ends the call before the token is initialised.
 */
#include "interface/KeyClearing.h"

#include <cstring>

#include "TarnBuildSettings.h"
#include "interface/KeyIdentifier.h"
#include "interface/SlotGuards.h"
#include "interface/TarnVorel.h"
#include "logging/WriteLog.h"
#include "slot/SlotLibrary.h"
#include "tarn/ResultCodes.h"
#include "toolkit/SymCipher.h"
#include "toolkit/Wipe.h"
#include "toolkit/XorBuffer.h"

namespace {

constexpr u32 kFillerLen = 4;
constexpr u32 kMaskLen = 8;
constexpr u32 kRootKeyLen = 16;

// The deployment's personalisation, fixed when the module is built.
const u8 kau1RootKey[kRootKeyLen] = TARN_DEVAUTH_ROOT_KEY_BYTES;
const u8 kau1Filler[kFillerLen] = TARN_DEVAUTH_FILLER_BYTES;
const u8 kau1Mask[kMaskLen] = TARN_DEVAUTH_MASK_BYTES;

static_assert(sizeof(kau1RootKey) == kRootKeyLen, "two-key TDEA root key");
static_assert(sizeof(kau1Filler) == kFillerLen, "filler");
// kMaskLen also serves as the offset of the second half in both XorBuffer calls, so it must stay
// half a block.
static_assert(sizeof(kau1Mask) == kMaskLen && kMaskLen == DEVAUTH_BLOCK_LEN / 2, "mask covers the second half");

// Work blocks of one authentication. The device key would answer for this
// key to anyone who read it, so every block is wiped on the way out.
struct DevAuthBlocks {
    u8 au1Derivation[DEVAUTH_BLOCK_LEN] = {};
    u8 au1DeviceKey[DEVAUTH_BLOCK_LEN] = {};
    u8 au1ResponseInput[DEVAUTH_BLOCK_LEN] = {};
    u8 au1Response[DEVAUTH_BLOCK_LEN] = {};
    u8 au1Challenge[CHALLENGE_CAPACITY] = {};

    DevAuthBlocks() = default;
    DevAuthBlocks(const DevAuthBlocks &) = delete;
    DevAuthBlocks &operator=(const DevAuthBlocks &) = delete;
    // One wipe covers the whole object and runs on each return path once blk exists. Members must
    // stay plain arrays: one that owned memory would have its pointer overwritten here.
    ~DevAuthBlocks() { WipeMemory(this, sizeof(*this)); }
};

// a, then b, then a again, then b: the layout both cipher inputs share.
void FillTwice(u8 *pu1Block, const u8 *pu1A, u32 u4ALen, const u8 *pu1B, u32 u4BLen)
{
    // The block must hold twice the sum of both lengths. With 4 and 4 the pieces start at offsets
    // 0, 4, 8 and 12 and fill 16 bytes.
    std::memcpy(pu1Block, pu1A, u4ALen);
    std::memcpy(pu1Block + u4ALen, pu1B, u4BLen);
    std::memcpy(pu1Block + u4ALen + u4BLen, pu1A, u4ALen);
    std::memcpy(pu1Block + 2 * u4ALen + u4BLen, pu1B, u4BLen);
}

u32 ClearKeyWork(const char *pszKeyId, int iUsbPort)
{
    // Only the authority key identifier is used; a shorter text would be read
    // past its end.
    size_t uLen = 0;
    // The null test comes first, and the comma expression then lets FindTextEnd set uLen before it
    // is compared.
    if (pszKeyId == nullptr || (FindTextEnd(pszKeyId, TARN_ID_LEN, &uLen), uLen < TARN_ID_LEN)) {
        WriteLog(LOG_ERROR, LOG_SRC_TARNVOREL, __LINE__, "pszKeyId shorter than %u characters!!!", TARN_ID_LEN);
        return TARN_ERROR_KEYID;
    }
    u32 u4SlotId = 0;
    if (!CheckTarnIdWithUsbPort(reinterpret_cast<const u8 *>(pszKeyId), TARN_ID_LEN, iUsbPort, &u4SlotId)) {
        return TARN_ERROR_TARNID;
    }
    SlotLockGuard slotLock;
    // The guard is declared at function level so that authentication and initialisation share one
    // lock. DeviceExternalAuth takes no lock itself.
    slotLock.Lock(u4SlotId);
    u32 u4Result = DeviceExternalAuth(u4SlotId);
    if (u4Result != 0) {
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", u4Result);
        return u4Result;
    }
    BlkTokenInfo blkTokenInfo;
    std::memset(&blkTokenInfo, 0, sizeof(blkTokenInfo));
    return g_SlotFunctionList.SlotInitToken(u4SlotId, &blkTokenInfo);
}

} // namespace

u32 DeviceExternalAuth(u32 u4SlotId)
{
    BlkDevInfo blkDevInfo;
    std::memset(&blkDevInfo, 0, sizeof(blkDevInfo));
    u32 u4Result = g_SlotFunctionList.SlotGetDeviceInfo(u4SlotId, &blkDevInfo);
    if (u4Result != 0) {
        WriteLog(LOG_TRACE, LOG_SRC_UTIL, __LINE__, "u4Result = %08X", u4Result);
        return u4Result;
    }
    const u32 u4N = blkDevInfo.m_u4DeviceNumber;
    // The number enters most significant byte first, whatever the host's byte order: 0x01020304
    // becomes 01 02 03 04.
    const u8 au1N[4] = {static_cast<u8>(u4N >> 24), static_cast<u8>(u4N >> 16), static_cast<u8>(u4N >> 8),
                        static_cast<u8>(u4N)};

    DevAuthBlocks blk;
    u32 u4ChallengeLen = sizeof(blk.au1Challenge);
    u4Result = g_SlotFunctionList.SlotGetChallenge(u4SlotId, blk.au1Challenge, &u4ChallengeLen);
    if (u4Result != 0) {
        WriteLog(LOG_TRACE, LOG_SRC_UTIL, __LINE__, "u4Result = %08X", u4Result);
        return u4Result;
    }

    FillTwice(blk.au1Derivation, kau1Filler, kFillerLen, au1N, sizeof(au1N));
    // Before this step both halves are filler then device number. Left equal, they would encipher
    // to equal ECB blocks, and a two-key TDEA key with equal halves is no stronger than single
    // DES.
    XorBuffer(kau1Mask, blk.au1Derivation + kMaskLen, kMaskLen);
    u32 u4KeyLen = DEVAUTH_BLOCK_LEN;
    // Two 8-byte cipher blocks give 16 bytes, exactly the length of the two-key TDEA key that the
    // next encryption takes.
    SymEncryptEcb(SYM_ALG_TDEA2, kau1RootKey, blk.au1Derivation, DEVAUTH_BLOCK_LEN, blk.au1DeviceKey, &u4KeyLen);

    // The first 8 challenge bytes fill both halves, and the mask then changes the second, so the
    // response's two cipher blocks differ as well.
    std::memcpy(blk.au1ResponseInput, blk.au1Challenge, DEVAUTH_CHALLENGE_USED);
    std::memcpy(blk.au1ResponseInput + DEVAUTH_CHALLENGE_USED, blk.au1Challenge, DEVAUTH_CHALLENGE_USED);
    XorBuffer(kau1Mask, blk.au1ResponseInput + kMaskLen, kMaskLen);
    u32 u4ResponseLen = DEVAUTH_BLOCK_LEN;
    SymEncryptEcb(SYM_ALG_TDEA2, blk.au1DeviceKey, blk.au1ResponseInput, DEVAUTH_BLOCK_LEN, blk.au1Response,
                  &u4ResponseLen);

    // The response is still needed here; blk is wiped only after this call has produced the return
    // value.
    return g_SlotFunctionList.SlotVerifyPin(u4SlotId, PIN_TYPE_DEVICE_AUTH, blk.au1Response, u4ResponseLen);
}

bool IsTestDevAuthPersonalisation()
{
    return TARN_DEVAUTH_IS_TEST_PERSONALISATION != 0;
}

void LogTestDevAuthPersonalisation()
{
    // A build with its own personalisation writes no record.
    if (IsTestDevAuthPersonalisation()) {
        WriteLog(LOG_NOTICE, LOG_SRC_TARNVOREL, __LINE__,
                 "Device authentication uses the TEST personalisation: ClearKey clears test keys only; "
                 "a deployment builds with its own TARN_DEVAUTH_ROOT_KEY, TARN_DEVAUTH_FILLER and TARN_DEVAUTH_MASK");
    }
}

extern "C" int TARNAPI ClearKey(const char *pszKeyId, int iUsbPort)
{
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel ClearKey enter pszKeyId = %s iUsbPort = %08X",
             KeyIdForLog(pszKeyId), static_cast<unsigned>(iUsbPort));
    u32 u4Result = ClearKeyWork(pszKeyId, iUsbPort);
    WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "Vorel ClearKey leave u4Result = %08X", u4Result);
    // The caller learns only success or failure; the result code itself goes to the log.
    return u4Result == 0 ? 1 : 0;
}
