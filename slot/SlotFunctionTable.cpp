#include "slot/SlotTable.h"

#include <cstring>

#include "tarn/ResultCodes.h"

// Initialised by a function call at run time, so until this file's static initialisation has run
// the table holds plain zeros and null entries. Static constructors in other source files must not
// call through it, since their order relative to this one is not fixed.
SlotFunctionList g_SlotFunctionList = MakeUnboundFunctionList();

namespace {

// Stand-ins for entries that no slot library has filled: a call fails with a
// result code instead of jumping through a null pointer.
u32 SLOTAPI NotLoaded_SlotInitialize(void) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotFinalize(void) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotGetSlotList(u32 u4Flag, u32 *pu4SlotIds, u32 *pu4Count) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotLock(u32 u4SlotId) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotUnlock(u32 u4SlotId) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotInitToken(u32 u4SlotId, const BlkTokenInfo *pblkTokenInfo) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotGetTokenInfo(u32 u4SlotId, BlkTokenInfo *pblkTokenInfo) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotSetEventCallback(u32 u4Arg0, u32 u4Arg1, PFN_SlotEventCallback pfnCallback) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotCreateContainer(u32 u4SlotId, const char *pszName, u32 *pu4CntId) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotSetContainerFlag(u32 u4CntId, u32 u4Flag) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotEnumContainers(u32 u4SlotId, u32 *pu4CntIds, u32 *pu4Count) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotGenKeyPair(u32 u4CntId, u32 u4KeySpec, u32 u4AlgId, u32 u4Bits, u32 u4Usage) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotWriteCert(u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotReadCert(u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotGetContainerInfo(u32 u4CntId, BlkCntInfo *pblkCntInfo) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotExportPublicKey(u32 u4CntId, u32 u4KeySpec, BlkPubKey *pblkPubKey) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotGetKeyAttribute(u32 u4SlotId, const u32 *pu4Select, const u32 *pu4Select2, u8 *pu1Out, u32 *pu4OutLen) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotAsymEncrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotAsymDecrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotSignHash(u32 u4CntId, u32 u4KeySpec, u32 u4Hash, u8 *pu1Sig, u32 *pu4SigLen) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotVerifySignature(u32 u4SlotId, const BlkPubKey *pblkPubKey, u32 u4Hash, const u8 *pu1Sig, u32 u4SigLen) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotVerifyPin(u32 u4SlotId, u32 u4PinType, const u8 *pu1Pin, u32 u4PinLen) { return TARN_ERROR_SLOT_NOT_LOADED; }
// No handle is written to *pu4Hash, so a caller that ignores the result would go on with an
// uninitialised value.
u32 SLOTAPI NotLoaded_SlotCreateHash(u32 u4SlotId, u32 u4HashId, u32 *pu4Hash) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotHashData(u32 u4Hash, const u8 *pu1Data, u32 u4DataLen, u32 u4Final) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotSetHashValue(u32 u4Hash, const u8 *pu1Digest) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotDestroyHash(u32 u4Hash) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotGetTarnId(u32 u4SlotId, u8 *pu1TarnId, u32 *pu4TarnIdLen) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotGetChallenge(u32 u4SlotId, u8 *pu1Challenge, u32 *pu4Len) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotImportKeyPair(u32 u4CntId, u32 u4KeySpec, const BlkKeyPairEnvelope *pblkEnvelope, u32 u4Reserved) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotGetDeviceInfo(u32 u4SlotId, BlkDevInfo *pblkDevInfo) { return TARN_ERROR_SLOT_NOT_LOADED; }
// The failure is reported through the return value alone; *pu4Ok is not set to zero, so it must
// not be read as the answer to the test after an error.
u32 SLOTAPI NotLoaded_SlotTestKeyPair(u32 u4CntId, u32 u4KeySpec, u32 *pu4Ok) { return TARN_ERROR_SLOT_NOT_LOADED; }
u32 SLOTAPI NotLoaded_SlotSetKeyOperation(u32 u4SlotId, u32 u4Code, const char *pszKeyIdTail) { return TARN_ERROR_SLOT_NOT_LOADED; }

} // namespace

void PatchUnboundSlotEntries(SlotFunctionList *pList)
{
    // Only null counts as unbound. An entry left with a stale or uninitialised pointer would be
    // kept, so the table has to be zeroed before it is filled.
    if (pList->SlotInitialize == nullptr) pList->SlotInitialize = NotLoaded_SlotInitialize;
    if (pList->SlotFinalize == nullptr) pList->SlotFinalize = NotLoaded_SlotFinalize;
    if (pList->SlotGetSlotList == nullptr) pList->SlotGetSlotList = NotLoaded_SlotGetSlotList;
    if (pList->SlotLock == nullptr) pList->SlotLock = NotLoaded_SlotLock;
    if (pList->SlotUnlock == nullptr) pList->SlotUnlock = NotLoaded_SlotUnlock;
    if (pList->SlotInitToken == nullptr) pList->SlotInitToken = NotLoaded_SlotInitToken;
    if (pList->SlotGetTokenInfo == nullptr) pList->SlotGetTokenInfo = NotLoaded_SlotGetTokenInfo;
    if (pList->SlotSetEventCallback == nullptr) pList->SlotSetEventCallback = NotLoaded_SlotSetEventCallback;
    if (pList->SlotCreateContainer == nullptr) pList->SlotCreateContainer = NotLoaded_SlotCreateContainer;
    if (pList->SlotSetContainerFlag == nullptr) pList->SlotSetContainerFlag = NotLoaded_SlotSetContainerFlag;
    if (pList->SlotEnumContainers == nullptr) pList->SlotEnumContainers = NotLoaded_SlotEnumContainers;
    if (pList->SlotGenKeyPair == nullptr) pList->SlotGenKeyPair = NotLoaded_SlotGenKeyPair;
    if (pList->SlotWriteCert == nullptr) pList->SlotWriteCert = NotLoaded_SlotWriteCert;
    if (pList->SlotReadCert == nullptr) pList->SlotReadCert = NotLoaded_SlotReadCert;
    if (pList->SlotGetContainerInfo == nullptr) pList->SlotGetContainerInfo = NotLoaded_SlotGetContainerInfo;
    if (pList->SlotExportPublicKey == nullptr) pList->SlotExportPublicKey = NotLoaded_SlotExportPublicKey;
    if (pList->SlotGetKeyAttribute == nullptr) pList->SlotGetKeyAttribute = NotLoaded_SlotGetKeyAttribute;
    if (pList->SlotAsymEncrypt == nullptr) pList->SlotAsymEncrypt = NotLoaded_SlotAsymEncrypt;
    if (pList->SlotAsymDecrypt == nullptr) pList->SlotAsymDecrypt = NotLoaded_SlotAsymDecrypt;
    if (pList->SlotSignHash == nullptr) pList->SlotSignHash = NotLoaded_SlotSignHash;
    if (pList->SlotVerifySignature == nullptr) pList->SlotVerifySignature = NotLoaded_SlotVerifySignature;
    if (pList->SlotVerifyPin == nullptr) pList->SlotVerifyPin = NotLoaded_SlotVerifyPin;
    if (pList->SlotCreateHash == nullptr) pList->SlotCreateHash = NotLoaded_SlotCreateHash;
    if (pList->SlotHashData == nullptr) pList->SlotHashData = NotLoaded_SlotHashData;
    if (pList->SlotSetHashValue == nullptr) pList->SlotSetHashValue = NotLoaded_SlotSetHashValue;
    if (pList->SlotDestroyHash == nullptr) pList->SlotDestroyHash = NotLoaded_SlotDestroyHash;
    if (pList->SlotGetTarnId == nullptr) pList->SlotGetTarnId = NotLoaded_SlotGetTarnId;
    if (pList->SlotGetChallenge == nullptr) pList->SlotGetChallenge = NotLoaded_SlotGetChallenge;
    if (pList->SlotImportKeyPair == nullptr) pList->SlotImportKeyPair = NotLoaded_SlotImportKeyPair;
    if (pList->SlotGetDeviceInfo == nullptr) pList->SlotGetDeviceInfo = NotLoaded_SlotGetDeviceInfo;
    if (pList->SlotTestKeyPair == nullptr) pList->SlotTestKeyPair = NotLoaded_SlotTestKeyPair;
    // The last named entry. A new one needs its own line here, because the function does not loop
    // over the table and would pass over it silently.
    if (pList->SlotSetKeyOperation == nullptr) pList->SlotSetKeyOperation = NotLoaded_SlotSetKeyOperation;
}

SlotFunctionList MakeUnboundFunctionList()
{
    SlotFunctionList list;
    // Clears by sizeof rather than by SLOT_FUNCTION_LIST_SIZE, so the whole struct is covered
    // where pointers are 8 bytes wide too. The zeros are what the null tests in
    // PatchUnboundSlotEntries rely on; without them the entries would hold indeterminate values
    // and be taken for bound ones.
    std::memset(&list, 0, sizeof(list));
    // Has to come after the memset, which would otherwise wipe both header fields.
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    PatchUnboundSlotEntries(&list);
    // Returned by value: the table holds only numbers and function pointers, so a copy is complete
    // and independent of this local.
    return list;
}
