#include "slotcheck/SlotEntries.h"

#include <algorithm>
#include <sstream>

#include "slot/SlotFunctionList.h"

namespace slotcheck {
namespace {

#define KEY_OPS "GenerateKeyPairs DoWithRSAPrivateKey DoWithSM2PrivateKey4Sign ImportSignCert " \
                "ImportEncryptCertAndPrivateKey VerifyKey GetCert GetSignCertSerialNumber"
#define PRIVATE_KEY_USERS "GenerateKeyPairs DoWithRSAPrivateKey DoWithSM2PrivateKey4Sign " \
                          "ImportEncryptCertAndPrivateKey VerifyKey"

const std::vector<SlotEntryInfo> kEntries = {
    {SLOT_ENTRY_INITIALIZE, "SlotInitialize", "Initialize"},
    {SLOT_ENTRY_FINALIZE, "SlotFinalize", "Uninitialize"},
    {SLOT_ENTRY_GETSLOTLIST, "SlotGetSlotList", "WaitKeyEvent"},
    {SLOT_ENTRY_LOCK, "SlotLock", KEY_OPS " ClearKey"},
    {SLOT_ENTRY_UNLOCK, "SlotUnlock", KEY_OPS " ClearKey"},
    {SLOT_ENTRY_INITTOKEN, "SlotInitToken", "ClearKey"},
    {SLOT_ENTRY_GETTOKENINFO, "SlotGetTokenInfo", "VerifyKey"},
    {SLOT_ENTRY_SETEVENTCALLBACK, "SlotSetEventCallback", "Initialize WaitKeyEvent"},
    {SLOT_ENTRY_CREATECONTAINER, "SlotCreateContainer", "GenerateKeyPairs"},
    {SLOT_ENTRY_SETCONTAINERFLAG, "SlotSetContainerFlag", "GenerateKeyPairs"},
    {SLOT_ENTRY_ENUMCONTAINERS, "SlotEnumContainers", KEY_OPS},
    {SLOT_ENTRY_GENKEYPAIR, "SlotGenKeyPair", "GenerateKeyPairs"},
    {SLOT_ENTRY_WRITECERT, "SlotWriteCert", "ImportSignCert ImportEncryptCertAndPrivateKey"},
    {SLOT_ENTRY_READCERT, "SlotReadCert", "VerifyKey GetCert GetSignCertSerialNumber"},
    {SLOT_ENTRY_GETCONTAINERINFO, "SlotGetContainerInfo", KEY_OPS},
    {SLOT_ENTRY_EXPORTPUBLICKEY, "SlotExportPublicKey",
     "GenerateKeyPairs ImportSignCert ImportEncryptCertAndPrivateKey VerifyKey"},
    {SLOT_ENTRY_GETKEYATTRIBUTE, "SlotGetKeyAttribute", "VerifyKey"},
    {SLOT_ENTRY_ASYMENCRYPT, "SlotAsymEncrypt", "VerifyKey"},
    {SLOT_ENTRY_ASYMDECRYPT, "SlotAsymDecrypt", "DoWithRSAPrivateKey VerifyKey"},
    {SLOT_ENTRY_SIGNHASH, "SlotSignHash", "DoWithRSAPrivateKey DoWithSM2PrivateKey4Sign VerifyKey"},
    {SLOT_ENTRY_VERIFYSIGNATURE, "SlotVerifySignature", "VerifyKey"},
    {SLOT_ENTRY_VERIFYPIN, "SlotVerifyPin", PRIVATE_KEY_USERS " ClearKey"},
    {SLOT_ENTRY_CREATEHASH, "SlotCreateHash", "DoWithRSAPrivateKey DoWithSM2PrivateKey4Sign VerifyKey"},
    {SLOT_ENTRY_HASHDATA, "SlotHashData", "VerifyKey"},
    {SLOT_ENTRY_SETHASHVALUE, "SlotSetHashValue", "DoWithRSAPrivateKey DoWithSM2PrivateKey4Sign"},
    {SLOT_ENTRY_DESTROYHASH, "SlotDestroyHash", "DoWithRSAPrivateKey DoWithSM2PrivateKey4Sign VerifyKey"},
    {SLOT_ENTRY_GETTARNID, "SlotGetTarnId", "WaitKeyEvent " KEY_OPS " ClearKey"},
    {SLOT_ENTRY_GETCHALLENGE, "SlotGetChallenge", "ClearKey"},
    {SLOT_ENTRY_IMPORTKEYPAIR, "SlotImportKeyPair", "ImportEncryptCertAndPrivateKey"},
    {SLOT_ENTRY_GETDEVICEINFO, "SlotGetDeviceInfo",
     "GenerateKeyPairs ImportEncryptCertAndPrivateKey VerifyKey ClearKey"},
    {SLOT_ENTRY_TESTKEYPAIR, "SlotTestKeyPair", "VerifyKey"},
    {SLOT_ENTRY_SETKEYOPERATION, "SlotSetKeyOperation", "GenerateKeyPairs ImportEncryptCertAndPrivateKey VerifyKey"},
};

} // namespace

const std::vector<SlotEntryInfo> &DriverEntries()
{
    return kEntries;
}

const SlotEntryInfo *FindEntry(u32 u4Index)
{
    for (const SlotEntryInfo &entry : kEntries) {
        if (entry.u4Index == u4Index) {
            return &entry;
        }
    }
    return nullptr;
}

std::string EntryName(u32 u4Index)
{
    if (u4Index == SLOT_CALL_GET_FUNCTION_LIST) {
        return "SlotGetFunctionList";
    }
    const SlotEntryInfo *pEntry = FindEntry(u4Index);
    return pEntry != nullptr ? pEntry->pszName : "entry " + std::to_string(u4Index);
}

std::vector<std::string> SplitNames(const std::string &strNames)
{
    std::vector<std::string> vNames;
    AddNames(&vNames, strNames);
    return vNames;
}

void AddNames(std::vector<std::string> *pvNames, const std::string &strNames)
{
    std::istringstream in(strNames);
    std::string strName;
    while (in >> strName) {
        if (std::find(pvNames->begin(), pvNames->end(), strName) == pvNames->end()) {
            pvNames->push_back(strName);
        }
    }
}

} // namespace slotcheck
