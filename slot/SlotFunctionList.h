// The slot library's function table. SlotGetFunctionList fills it; the
// caller sets u4Size and u4Version first. Entries are stdcall and return
// 0 on success. Entries the driver never calls are typed as reserved.
#pragma once

#include <cstddef>

#include "slot/SlotRecords.h"
#include "tarn/Types.h"

// 0x194 is 404 bytes: the two u32 fields at the front take 8, and 99 pointers of 4 bytes take 396.
// The figure fits the struct only where pointers are 4 bytes wide; with 8-byte pointers the same
// struct takes 8 + 99 * 8 = 800 bytes.
constexpr u32 SLOT_FUNCTION_LIST_SIZE    = 0x194;
constexpr u32 SLOT_FUNCTION_LIST_VERSION = 2;
// Reserved entries count too, so indices run from 0 to 98 and the last one is pfnReserved98. Only
// 32 of the 99 have a real signature below.
constexpr u32 SLOT_FUNCTION_COUNT        = 99;

// Control runs the other way here: the slot library calls this function. An implementation must
// carry SLOTAPI as well, because a stdcall callee on 32-bit x86 removes its own arguments, and a
// mismatch would leave the caller's stack pointer wrong.
typedef u32 (SLOTAPI *PFN_SlotEventCallback)(u32 u4SlotId, u32 u4EventType);
// Holds a pointer-sized place and nothing more; the empty parameter list says nothing about what
// the function in that position really takes. Give an entry its true signature before calling it,
// since a stdcall callee pops the arguments it expects, not the ones the caller pushed.
typedef u32 (SLOTAPI *PFN_SlotReserved)(void);

typedef u32 (SLOTAPI *PFN_SlotInitialize)(void);
typedef u32 (SLOTAPI *PFN_SlotFinalize)(void);
// The return value is taken up by the status, so the ids and their number travel through the two
// pointers. The same pattern holds for the other entries that deliver data.
typedef u32 (SLOTAPI *PFN_SlotGetSlotList)(u32 u4Flag, u32 *pu4SlotIds, u32 *pu4Count);
typedef u32 (SLOTAPI *PFN_SlotLock)(u32 u4SlotId);
typedef u32 (SLOTAPI *PFN_SlotUnlock)(u32 u4SlotId);
// Takes the same structure as SlotGetTokenInfo, but const: here the caller supplies the contents,
// there the library fills them in.
typedef u32 (SLOTAPI *PFN_SlotInitToken)(u32 u4SlotId, const BlkTokenInfo *pblkTokenInfo);
typedef u32 (SLOTAPI *PFN_SlotGetTokenInfo)(u32 u4SlotId, BlkTokenInfo *pblkTokenInfo);
typedef u32 (SLOTAPI *PFN_SlotSetEventCallback)(u32 u4Arg0, u32 u4Arg1, PFN_SlotEventCallback pfnCallback);
// Delivers the container id through pu4CntId. Slot ids, container ids and hash handles are all
// plain u32, so the compiler does not notice when one is passed in place of another; check the
// first parameter of each signature.
typedef u32 (SLOTAPI *PFN_SlotCreateContainer)(u32 u4SlotId, const char *pszName, u32 *pu4CntId);
typedef u32 (SLOTAPI *PFN_SlotSetContainerFlag)(u32 u4CntId, u32 u4Flag);
typedef u32 (SLOTAPI *PFN_SlotEnumContainers)(u32 u4SlotId, u32 *pu4CntIds, u32 *pu4Count);
typedef u32 (SLOTAPI *PFN_SlotGenKeyPair)(u32 u4CntId, u32 u4KeySpec, u32 u4AlgId, u32 u4Bits, u32 u4Usage);
// The certificate length is passed by value here, but by pointer in SlotReadCert, where the
// library has to report how much it delivered.
typedef u32 (SLOTAPI *PFN_SlotWriteCert)(u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen);
typedef u32 (SLOTAPI *PFN_SlotReadCert)(u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen);
typedef u32 (SLOTAPI *PFN_SlotGetContainerInfo)(u32 u4CntId, BlkCntInfo *pblkCntInfo);
typedef u32 (SLOTAPI *PFN_SlotExportPublicKey)(u32 u4CntId, u32 u4KeySpec, BlkPubKey *pblkPubKey);
// Neither selector array comes with a length, so the callee has to know how many elements to read;
// an array that is too short cannot be detected from the arguments.
typedef u32 (SLOTAPI *PFN_SlotGetKeyAttribute)(u32 u4SlotId, const u32 *pu4Select, const u32 *pu4Select2, u8 *pu1Out, u32 *pu4OutLen);
// Identical in signature to SlotAsymDecrypt. Exchanging the two entries would compile without a
// warning, which is why their positions are pinned by the offset checks below.
typedef u32 (SLOTAPI *PFN_SlotAsymEncrypt)(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen);
typedef u32 (SLOTAPI *PFN_SlotAsymDecrypt)(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen);
// u4Hash is a handle as delivered by SlotCreateHash, not a pointer to digest bytes. A digest
// computed elsewhere gets into such a handle through SlotSetHashValue.
typedef u32 (SLOTAPI *PFN_SlotSignHash)(u32 u4CntId, u32 u4KeySpec, u32 u4Hash, u8 *pu1Sig, u32 *pu4SigLen);
// Takes a slot id and the public key itself rather than a container id and a key spec, so the key
// to check against need not be named by a container.
typedef u32 (SLOTAPI *PFN_SlotVerifySignature)(u32 u4SlotId, const BlkPubKey *pblkPubKey, u32 u4Hash, const u8 *pu1Sig, u32 u4SigLen);
typedef u32 (SLOTAPI *PFN_SlotVerifyPin)(u32 u4SlotId, u32 u4PinType, const u8 *pu1Pin, u32 u4PinLen);
typedef u32 (SLOTAPI *PFN_SlotCreateHash)(u32 u4SlotId, u32 u4HashId, u32 *pu4Hash);
typedef u32 (SLOTAPI *PFN_SlotHashData)(u32 u4Hash, const u8 *pu1Data, u32 u4DataLen, u32 u4Final);
// No length is passed, so pu1Digest must point to a complete digest of the size that belongs to
// the hash; the callee has no way to see a shorter buffer.
typedef u32 (SLOTAPI *PFN_SlotSetHashValue)(u32 u4Hash, const u8 *pu1Digest);
typedef u32 (SLOTAPI *PFN_SlotDestroyHash)(u32 u4Hash);
typedef u32 (SLOTAPI *PFN_SlotGetTarnId)(u32 u4SlotId, u8 *pu1TarnId, u32 *pu4TarnIdLen);
typedef u32 (SLOTAPI *PFN_SlotGetChallenge)(u32 u4SlotId, u8 *pu1Challenge, u32 *pu4Len);
typedef u32 (SLOTAPI *PFN_SlotImportKeyPair)(u32 u4CntId, u32 u4KeySpec, const BlkKeyPairEnvelope *pblkEnvelope, u32 u4Reserved);
typedef u32 (SLOTAPI *PFN_SlotGetDeviceInfo)(u32 u4SlotId, BlkDevInfo *pblkDevInfo);
typedef u32 (SLOTAPI *PFN_SlotTestKeyPair)(u32 u4CntId, u32 u4KeySpec, u32 *pu4Ok);
typedef u32 (SLOTAPI *PFN_SlotSetKeyOperation)(u32 u4SlotId, u32 u4Code, const char *pszKeyIdTail);

struct SlotFunctionList {
    // These two u32 fields fill exactly 8 bytes, so the first pointer follows without padding for
    // 4-byte and 8-byte pointers alike.
    u32 u4Size;
    u32 u4Version;
    PFN_SlotInitialize SlotInitialize; // 0
    PFN_SlotFinalize SlotFinalize; // 1
    PFN_SlotGetSlotList SlotGetSlotList; // 2
    PFN_SlotLock SlotLock; // 3
    PFN_SlotUnlock SlotUnlock; // 4
    PFN_SlotInitToken SlotInitToken; // 5
    // Keeps index 6 occupied. Without it SlotGetTokenInfo would slide from offset 36 to 32 in a
    // 32-bit build, and calls to it would land in the wrong function.
    PFN_SlotReserved pfnReserved06;
    PFN_SlotGetTokenInfo SlotGetTokenInfo; // 7
    PFN_SlotReserved pfnReserved08;
    PFN_SlotReserved pfnReserved09;
    PFN_SlotReserved pfnReserved10;
    PFN_SlotReserved pfnReserved11;
    PFN_SlotReserved pfnReserved12;
    PFN_SlotReserved pfnReserved13;
    PFN_SlotReserved pfnReserved14;
    PFN_SlotReserved pfnReserved15;
    PFN_SlotReserved pfnReserved16;
    PFN_SlotReserved pfnReserved17;
    PFN_SlotSetEventCallback SlotSetEventCallback; // 18
    PFN_SlotReserved pfnReserved19;
    PFN_SlotCreateContainer SlotCreateContainer; // 20
    PFN_SlotSetContainerFlag SlotSetContainerFlag; // 21
    PFN_SlotEnumContainers SlotEnumContainers; // 22
    PFN_SlotGenKeyPair SlotGenKeyPair; // 23
    PFN_SlotWriteCert SlotWriteCert; // 24
    PFN_SlotReadCert SlotReadCert; // 25
    PFN_SlotGetContainerInfo SlotGetContainerInfo; // 26
    PFN_SlotExportPublicKey SlotExportPublicKey; // 27
    PFN_SlotGetKeyAttribute SlotGetKeyAttribute; // 28
    PFN_SlotReserved pfnReserved29;
    PFN_SlotReserved pfnReserved30;
    PFN_SlotAsymEncrypt SlotAsymEncrypt; // 31
    PFN_SlotAsymDecrypt SlotAsymDecrypt; // 32
    PFN_SlotSignHash SlotSignHash; // 33
    PFN_SlotVerifySignature SlotVerifySignature; // 34
    PFN_SlotVerifyPin SlotVerifyPin; // 35
    PFN_SlotReserved pfnReserved36;
    PFN_SlotReserved pfnReserved37;
    PFN_SlotReserved pfnReserved38;
    PFN_SlotCreateHash SlotCreateHash; // 39
    PFN_SlotHashData SlotHashData; // 40
    PFN_SlotReserved pfnReserved41;
    PFN_SlotSetHashValue SlotSetHashValue; // 42
    PFN_SlotReserved pfnReserved43;
    PFN_SlotDestroyHash SlotDestroyHash; // 44
    // Thirteen places, 45 to 57, fill the 52 bytes between the end of SlotDestroyHash (184 + 4)
    // and SlotGetTarnId at 240 in a 32-bit build.
    PFN_SlotReserved pfnReserved45;
    PFN_SlotReserved pfnReserved46;
    PFN_SlotReserved pfnReserved47;
    PFN_SlotReserved pfnReserved48;
    PFN_SlotReserved pfnReserved49;
    PFN_SlotReserved pfnReserved50;
    PFN_SlotReserved pfnReserved51;
    PFN_SlotReserved pfnReserved52;
    PFN_SlotReserved pfnReserved53;
    PFN_SlotReserved pfnReserved54;
    PFN_SlotReserved pfnReserved55;
    PFN_SlotReserved pfnReserved56;
    PFN_SlotReserved pfnReserved57;
    PFN_SlotGetTarnId SlotGetTarnId; // 58
    PFN_SlotGetChallenge SlotGetChallenge; // 59
    PFN_SlotReserved pfnReserved60;
    PFN_SlotImportKeyPair SlotImportKeyPair; // 61
    PFN_SlotReserved pfnReserved62;
    PFN_SlotReserved pfnReserved63;
    PFN_SlotReserved pfnReserved64;
    PFN_SlotGetDeviceInfo SlotGetDeviceInfo; // 65
    PFN_SlotReserved pfnReserved66;
    PFN_SlotReserved pfnReserved67;
    PFN_SlotReserved pfnReserved68;
    PFN_SlotReserved pfnReserved69;
    PFN_SlotReserved pfnReserved70;
    PFN_SlotReserved pfnReserved71;
    PFN_SlotReserved pfnReserved72;
    PFN_SlotReserved pfnReserved73;
    PFN_SlotReserved pfnReserved74;
    PFN_SlotReserved pfnReserved75;
    PFN_SlotReserved pfnReserved76;
    PFN_SlotReserved pfnReserved77;
    PFN_SlotReserved pfnReserved78;
    PFN_SlotReserved pfnReserved79;
    PFN_SlotReserved pfnReserved80;
    PFN_SlotReserved pfnReserved81;
    PFN_SlotReserved pfnReserved82;
    PFN_SlotReserved pfnReserved83;
    PFN_SlotReserved pfnReserved84;
    PFN_SlotReserved pfnReserved85;
    PFN_SlotTestKeyPair SlotTestKeyPair; // 86
    PFN_SlotSetKeyOperation SlotSetKeyOperation; // 87
    // Nothing named follows these eleven entries, but they still belong to the table:
    // SlotSetKeyOperation ends at 360, and 11 * 4 more bytes bring the size to 404. If they were
    // dropped, a library that fills the whole table would write past the end of the object.
    PFN_SlotReserved pfnReserved88;
    PFN_SlotReserved pfnReserved89;
    PFN_SlotReserved pfnReserved90;
    PFN_SlotReserved pfnReserved91;
    PFN_SlotReserved pfnReserved92;
    PFN_SlotReserved pfnReserved93;
    PFN_SlotReserved pfnReserved94;
    PFN_SlotReserved pfnReserved95;
    PFN_SlotReserved pfnReserved96;
    PFN_SlotReserved pfnReserved97;
    PFN_SlotReserved pfnReserved98;
};
// The first operand makes each of these checks pass when pointers are not 4 bytes wide, because
// the fixed size and the 4-byte step describe the 32-bit layout only. A 64-bit build therefore
// proves nothing about the layout; compile for 32 bits after touching the struct.
static_assert(sizeof(void *) != 4 || sizeof(SlotFunctionList) == SLOT_FUNCTION_LIST_SIZE, "SlotFunctionList layout");
// The 8 skips u4Size and u4Version, and the factor after 4 is the table index. An entry added or
// lost in the middle makes the check of every named entry behind it fail, so the first failing one
// shows roughly where the shift began.
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotInitialize) == 8 + 4 * 0, "SlotInitialize index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotFinalize) == 8 + 4 * 1, "SlotFinalize index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotGetSlotList) == 8 + 4 * 2, "SlotGetSlotList index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotLock) == 8 + 4 * 3, "SlotLock index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotUnlock) == 8 + 4 * 4, "SlotUnlock index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotInitToken) == 8 + 4 * 5, "SlotInitToken index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotGetTokenInfo) == 8 + 4 * 7, "SlotGetTokenInfo index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotSetEventCallback) == 8 + 4 * 18, "SlotSetEventCallback index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotCreateContainer) == 8 + 4 * 20, "SlotCreateContainer index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotSetContainerFlag) == 8 + 4 * 21, "SlotSetContainerFlag index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotEnumContainers) == 8 + 4 * 22, "SlotEnumContainers index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotGenKeyPair) == 8 + 4 * 23, "SlotGenKeyPair index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotWriteCert) == 8 + 4 * 24, "SlotWriteCert index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotReadCert) == 8 + 4 * 25, "SlotReadCert index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotGetContainerInfo) == 8 + 4 * 26, "SlotGetContainerInfo index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotExportPublicKey) == 8 + 4 * 27, "SlotExportPublicKey index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotGetKeyAttribute) == 8 + 4 * 28, "SlotGetKeyAttribute index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotAsymEncrypt) == 8 + 4 * 31, "SlotAsymEncrypt index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotAsymDecrypt) == 8 + 4 * 32, "SlotAsymDecrypt index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotSignHash) == 8 + 4 * 33, "SlotSignHash index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotVerifySignature) == 8 + 4 * 34, "SlotVerifySignature index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotVerifyPin) == 8 + 4 * 35, "SlotVerifyPin index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotCreateHash) == 8 + 4 * 39, "SlotCreateHash index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotHashData) == 8 + 4 * 40, "SlotHashData index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotSetHashValue) == 8 + 4 * 42, "SlotSetHashValue index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotDestroyHash) == 8 + 4 * 44, "SlotDestroyHash index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotGetTarnId) == 8 + 4 * 58, "SlotGetTarnId index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotGetChallenge) == 8 + 4 * 59, "SlotGetChallenge index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotImportKeyPair) == 8 + 4 * 61, "SlotImportKeyPair index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotGetDeviceInfo) == 8 + 4 * 65, "SlotGetDeviceInfo index");
// 8 + 4 * 86 = 352. The long reserved run from 66 to 85 lies just before this entry, so a miscount
// there shows up here.
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotTestKeyPair) == 8 + 4 * 86, "SlotTestKeyPair index");
static_assert(sizeof(void *) != 4 || offsetof(SlotFunctionList, SlotSetKeyOperation) == 8 + 4 * 87, "SlotSetKeyOperation index");

// The export that fills the table.
typedef u32 (SLOTAPI *PFN_SlotGetFunctionList)(SlotFunctionList *pList);

// Index of an entry in the table, for fault injection and diagnostics.
enum SlotEntryIndex : u32 {
    // The values repeat the indices used in the struct and in the offset checks, but nothing
    // compares the enum with them at compile time. Keep all three in step by hand.
    SLOT_ENTRY_INITIALIZE = 0,
    SLOT_ENTRY_FINALIZE = 1,
    SLOT_ENTRY_GETSLOTLIST = 2,
    SLOT_ENTRY_LOCK = 3,
    SLOT_ENTRY_UNLOCK = 4,
    SLOT_ENTRY_INITTOKEN = 5,
    // Values are written out because the numbering has gaps; left to count on its own, this
    // enumerator would become 6, which is a reserved entry. Reserved indices have no enumerator.
    SLOT_ENTRY_GETTOKENINFO = 7,
    SLOT_ENTRY_SETEVENTCALLBACK = 18,
    SLOT_ENTRY_CREATECONTAINER = 20,
    SLOT_ENTRY_SETCONTAINERFLAG = 21,
    SLOT_ENTRY_ENUMCONTAINERS = 22,
    SLOT_ENTRY_GENKEYPAIR = 23,
    SLOT_ENTRY_WRITECERT = 24,
    SLOT_ENTRY_READCERT = 25,
    SLOT_ENTRY_GETCONTAINERINFO = 26,
    SLOT_ENTRY_EXPORTPUBLICKEY = 27,
    SLOT_ENTRY_GETKEYATTRIBUTE = 28,
    SLOT_ENTRY_ASYMENCRYPT = 31,
    SLOT_ENTRY_ASYMDECRYPT = 32,
    SLOT_ENTRY_SIGNHASH = 33,
    SLOT_ENTRY_VERIFYSIGNATURE = 34,
    SLOT_ENTRY_VERIFYPIN = 35,
    SLOT_ENTRY_CREATEHASH = 39,
    SLOT_ENTRY_HASHDATA = 40,
    SLOT_ENTRY_SETHASHVALUE = 42,
    SLOT_ENTRY_DESTROYHASH = 44,
    SLOT_ENTRY_GETTARNID = 58,
    SLOT_ENTRY_GETCHALLENGE = 59,
    SLOT_ENTRY_IMPORTKEYPAIR = 61,
    SLOT_ENTRY_GETDEVICEINFO = 65,
    SLOT_ENTRY_TESTKEYPAIR = 86,
    SLOT_ENTRY_SETKEYOPERATION = 87,
};
