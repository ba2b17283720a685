// What the checks of one run share: the library and its table, the key they
// look at, and what earlier checks found out. The checks call the library
// through the driver's module table, which holds the checked forwarding
// table (CheckedTable.h) during a run, so that the driver's own routines
// reused here see the same entries.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "authority/TestAuthority.h"
#include "slot/SlotFunctionList.h"
#include "slot/SlotLibrary.h"
#include "slotcheck/HostCrypto.h"
#include "slotcheck/SlotCheck.h"
#include "tarn/Types.h"


namespace slotcheck {

// A key event as the callback saw it.
struct SeenEvent {
    u32 u4SlotId = 0;
    u32 u4EventType = 0;
    DWORD dwThreadId = 0;
};

// The callback the checks register, and what it saw. Process-wide: the
// library calls a plain stdcall function.
u32 SLOTAPI CheckEventCallback(u32 u4SlotId, u32 u4EventType);
void ResetSeenEvents();
size_t SeenEventCount();
// Waits until an event of the slot and type arrives at or after position
// uFrom of what the callback saw, at most u4WaitMs. True with the event.
bool WaitForEvent(u32 u4SlotId, u32 u4EventType, size_t uFrom, u32 u4WaitMs, SeenEvent *pEvent);

struct ContainerSnapshot {
    u32 u4CntId = 0;
    BlkCntInfo info{};
};

enum class PinState { NotPresented, Accepted, Refused };

// The two reads of the identifier, into areas filled differently.
struct TarnIdReads {
    bool bDone = false;
    u32 u4LenA = 0;
    u32 u4LenB = 0;
    u8 au1A[TARN_ID_MAX_LEN] = {};
    u8 au1B[TARN_ID_MAX_LEN] = {};
};

// A container the destructive checks made, with the key pairs generated in it.
struct MadeContainer {
    std::string strClass;   // "RSA-1024", "RSA-2048", "SM2"
    u32 u4AlgId = 0;
    u32 u4Bits = 0;
    u32 u4CntId = 0;
    bool bSign = false;     // generated and exported
    bool bExch = false;
    BlkPubKey sign{};
    BlkPubKey exch{};
};

// What the SM2 checks found about ciphertext orders (each: accepted as is).
struct Sm2Orders {
    bool bDecryptKnown = false;
    bool bDecryptC1C2C3 = false;
    bool bDecryptC1C3C2 = false;
    bool bImportKnown = false;
    bool bImportC1C2C3 = false;
    bool bImportC1C3C2 = false;
    Bytes vImportedScalar;  // the scalar of a key the device took in, for the encryption order
    u32 u4ImportedCntId = 0;
    BlkPubKey importedPub{};
};

struct CheckContext {
    explicit CheckContext(const CheckOptions &options) : opt(options) {}
    ~CheckContext();
    CheckContext(const CheckContext &) = delete;
    CheckContext &operator=(const CheckContext &) = delete;

    const CheckOptions &opt;
    DWORD dwCheckThread = 0;

    // The library.
    std::string strPath;
    HMODULE hModule = nullptr;
    PFN_SlotGetFunctionList pfnGetFunctionList = nullptr;
    bool bTableCalled = false;
    u32 u4GetListResult = 0;
    u32 u4BindResult = 0;
    bool bTableOverran = false;
    SlotFunctionList raw{};
    bool bTableTaken = false;

    // The start.
    bool bCallbackSet = false;
    bool bStarted = false;
    std::vector<u32> vSlots;

    // The key.
    u32 u4SlotId = 0;
    bool bKey = false;
    u8 au1TarnId[TARN_ID_MAX_LEN] = {};
    u32 u4TarnIdLen = 0;
    bool bTarnId = false;
    TarnIdReads tarnIdReads;
    BlkDevInfo dev{};
    bool bDev = false;
    BlkTokenInfo tok{};
    bool bTok = false;
    std::vector<ContainerSnapshot> vContainers;
    bool bContainers = false;

    // The PIN level.
    PinState pin = PinState::NotPresented;

    // The destructive level.
    bool bDestructiveAllowed = false;
    std::vector<MadeContainer> vMade;
    std::unique_ptr<authority::TestAuthority> pAuthority;
    Sm2Orders sm2;

    // Convenience.
    const SlotFunctionList &T() const { return g_SlotFunctionList; }
    bool KeyReady() const { return bStarted && bKey; }
    bool UsageDevice() const { return bDev && dev.m_u1KeyUsageSupport == 1; }
    bool Cap(u32 u4Bit) const { return bTok && (tok.m_u4Capability & u4Bit) != 0; }
    std::string TarnIdText() const;
    // The hash support block the driver picks for a key of u4ModLen bytes.
    const BlkHashSup &HashSupFor(u32 u4ModLen) const;
    MadeContainer *Made(u32 u4AlgId, u32 u4Bits);
};

// Text of a printf format.
std::string Fmt(const char *pszFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(gnu_printf, 1, 2)))
#endif
    ;

void SetPass(CheckOutcome &out, const std::string &strDetail);
void SetFail(CheckOutcome &out, const std::string &strDetail);
void SetSkip(CheckOutcome &out, const std::string &strDetail);
// The ending of a check that gathered its findings in one detail text:
// pass or fail by bOk, the detail's trailing separators dropped.
void SetPassOrFail(CheckOutcome &out, bool bOk, const std::string &strDetail);

// "08X" of a result code.
std::string Code(u32 u4Result);
// Upper-case hexadecimal of bytes.
std::string HexText(const u8 *pu1, size_t uLen);

// The advertised hash identifiers of a block, in identifier order.
std::vector<u32> AdvertisedHashes(const BlkHashSup &sup);
// "MD5 SHA-1 ..." of a list of hash identifiers ("none" for an empty one).
std::string HashList(const std::vector<u32> &vHashes);

// The key-type name of a container's key pair ("RSA-1024", "SM2", ...).
std::string KeyPairName(const BlkKeyAttr &attr);

// A key pair's public key, exported and checked against what the container
// says of it: algorithm, length, exponent 65537, modulus of the full bit
// length, SM2 point on the curve. False with why.
bool ExportAndCheckPublicKey(CheckContext &ctx, u32 u4CntId, u32 u4KeySpec, const BlkKeyAttr &attr, BlkPubKey *pBlk,
                             std::string *pstrWhy);

// The checks, grouped by the file that holds them.
void CheckTableHeader(CheckContext &ctx, CheckOutcome &out);
void CheckTableEntries(CheckContext &ctx, CheckOutcome &out);
void CheckCallingConvention(CheckContext &ctx, CheckOutcome &out);
void CheckStartCallback(CheckContext &ctx, CheckOutcome &out);
void CheckStartInitialize(CheckContext &ctx, CheckOutcome &out);
void CheckStartSlotList(CheckContext &ctx, CheckOutcome &out);
void CheckIdentityRoom(CheckContext &ctx, CheckOutcome &out);
void CheckIdentityLength(CheckContext &ctx, CheckOutcome &out);
void CheckIdentityText(CheckContext &ctx, CheckOutcome &out);
void CheckRecordsDevice(CheckContext &ctx, CheckOutcome &out);
void CheckRecordsToken(CheckContext &ctx, CheckOutcome &out);
void CheckContainersList(CheckContext &ctx, CheckOutcome &out);
void CheckContainersPublicKeys(CheckContext &ctx, CheckOutcome &out);
void CheckCertsRead(CheckContext &ctx, CheckOutcome &out);
void CheckCertsSmallRoom(CheckContext &ctx, CheckOutcome &out);
void CheckHashObjects(CheckContext &ctx, CheckOutcome &out);
void CheckLockExclusive(CheckContext &ctx, CheckOutcome &out);
void CheckLockSlots(CheckContext &ctx, CheckOutcome &out);
void CheckPinVerify(CheckContext &ctx, CheckOutcome &out);
void CheckSignExisting(CheckContext &ctx, CheckOutcome &out);
void CheckGenContainer(CheckContext &ctx, CheckOutcome &out);
void CheckGenRsa1024(CheckContext &ctx, CheckOutcome &out);
void CheckGenRsa2048(CheckContext &ctx, CheckOutcome &out);
void CheckGenSm2(CheckContext &ctx, CheckOutcome &out);
void CheckGenSignVerify(CheckContext &ctx, CheckOutcome &out);
void CheckGenEncDec(CheckContext &ctx, CheckOutcome &out);
void CheckImportRsa1024(CheckContext &ctx, CheckOutcome &out);
void CheckImportRsa2048(CheckContext &ctx, CheckOutcome &out);
void CheckImportSm2(CheckContext &ctx, CheckOutcome &out);
void CheckSm2Order(CheckContext &ctx, CheckOutcome &out);
void CheckCertsWrite(CheckContext &ctx, CheckOutcome &out);
void CheckKeyOperation(CheckContext &ctx, CheckOutcome &out);
void CheckKeyPairSelfTest(CheckContext &ctx, CheckOutcome &out);
void CheckDeviceAuth(CheckContext &ctx, CheckOutcome &out);
void CheckInitToken(CheckContext &ctx, CheckOutcome &out);
void CheckEventRemove(CheckContext &ctx, CheckOutcome &out);
void CheckEventInsert(CheckContext &ctx, CheckOutcome &out);

// The containers of the key: their ids and records. False with why.
bool ReadContainers(CheckContext &ctx, std::vector<ContainerSnapshot> *pvOut, std::string *pstrWhy);

// The checks of one stored certificate, read with the driver's room of
// 4096: the length reported is the length written, it decodes, its public
// key is the key's and its common name the key's identifier.
bool CheckOneCert(CheckContext &ctx, u32 u4CntId, u32 u4KeySpec, const std::string &strWhat, std::string *pstrDetail);
// One stored certificate read with a room one byte too small: refused, with
// the needed length, nothing written past the room.
bool CheckSmallRoom(CheckContext &ctx, u32 u4CntId, u32 u4KeySpec, const std::string &strWhat, std::string *pstrDetail);

// The destructive level's shared steps (ChecksDestructive.cpp).
// False, with the outcome set to SKIP, unless the key may be changed and the PIN was accepted.
bool NeedsKeyWork(CheckContext &ctx, CheckOutcome &out);
// The container of the id as the key lists it now.
bool FindContainer(CheckContext &ctx, u32 u4CntId, ContainerSnapshot *pOut, std::string *pstrWhy);
const char *OrderName(bool bC1C3C2);
// The key identifier's tail (index, type and usage characters) the driver
// passes to SlotSetKeyOperation for a key of the class.
const char *KeyIdTail(u32 u4AlgId, u32 u4Bits);
// The key verification's test plaintext: modulus length less 11 bytes of '1'.
Bytes EncTestPlain(u32 u4ModLen);
// SlotAsymEncrypt / SlotAsymDecrypt with the room of 512 the driver gives.
u32 DeviceEncrypt(CheckContext &ctx, u32 u4CntId, u32 u4KeySpec, const Bytes &vPlain, Bytes *pvCipher);
u32 DeviceDecrypt(CheckContext &ctx, u32 u4CntId, u32 u4KeySpec, const Bytes &vCipher, Bytes *pvPlain);
// The host's ciphertext (SM2 in the given order) decrypted by the device;
// false with the finding appended. *pu4Result (may be null) gets the
// device's answer.
bool HostToDevice(CheckContext &ctx, u32 u4CntId, u32 u4KeySpec, const BlkPubKey &pub, bool bC1C3C2,
                  const std::string &strWhat, std::string *pstrDetail, u32 *pu4Result);

// Drops the trailing separators of a detail text.
std::string TrimDetail(std::string str);

// Signs a digest with the container's signature key through a hash object
// set to it, as DoWithRSAPrivateKey and DoWithSM2PrivateKey4Sign do; the
// signature and the device's result. u4SigRoom: 256 (RSA) or 64 (SM2).
u32 DeviceSignDigest(CheckContext &ctx, u32 u4CntId, u32 u4HashId, const Bytes &vDigest, u32 u4SigRoom, Bytes *pvSig);

// The signature checks of one key pair for each hash: signed on the device,
// verified on the host, accepted by SlotVerifySignature and refused with a
// flipped bit. Appends its findings to *pstrDetail; false on a fault.
bool SignAndVerifyAll(CheckContext &ctx, u32 u4CntId, const BlkPubKey &pub, const std::string &strWhat,
                      std::string *pstrDetail);

} // namespace slotcheck
