// A scripted slot library for the driver's key routines: one key in one slot,
// containers in memory, every call recorded, any entry made to fail. Installed
// into g_SlotFunctionList for the lifetime of the object; each one is a new
// key to the driver, so no PIN refusal of an earlier one holds.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "slot/SlotFunctionList.h"

struct FakeContainer {
    u32 u4Id = 0;
    BlkCntInfo blkInfo{};
    BlkPubKey blkSign{};
    BlkPubKey blkExch{};
    std::string strName;
    std::vector<u8> vSignCert;        // SlotWriteCert / SlotReadCert, keySpec 2
    std::vector<u8> vExchCert;        // keySpec 1
};

struct FakeFault {
    u32 u4Code = 0;
    u32 u4SkipCalls = 0; // calls that succeed before the fault strikes
};

struct FakeSlotState {
    u32 u4SlotId = 1;
    std::vector<u8> vTarnId;          // what SlotGetTarnId returns
    u8 u1KeyUsageSupport = 0;         // BlkDevInfo byte 206
    std::vector<FakeContainer> vContainers;
    u32 u4NextCntId = 0x100;
    u32 u4EnumCountOverride = 0;      // nonzero: count SlotEnumContainers reports
    u32 u4Sm2LeadingZeroRounds = 0;   // next SM2 generations with X[0] == 0
    std::vector<u8> vPlaintext;       // what SlotAsymDecrypt returns
    u32 u4SignatureLen = 0;           // nonzero: length SlotSignHash reports
    // A lying device: nonzero, the length SlotSignHash and SlotAsymDecrypt
    // report, whatever room they had and wrote (they never write past the room).
    u32 u4ReportedLenLie = 0;
    bool bExportLie = false;          // SlotExportPublicKey returns blkExportLie
    BlkPubKey blkExportLie{};
    std::map<u32, FakeFault> mFaults; // by SlotEntryIndex
    std::function<void()> fnAfterLock; // run inside SlotLock, after the lock is counted
    std::function<void()> fnInVerifyPin; // run inside SlotVerifyPin, after the call is recorded
    std::vector<std::string> vCalls;  // "SlotLock 1", "SlotGenKeyPair 256 2 1 2048 5", ...
    std::vector<u8> vLastDigest;      // the digest given to SlotSetHashValue, by the hash's length
    u32 u4LastHashId = 0;
    u32 u4DeviceNumber = 0;           // BlkDevInfo offset 196
    std::vector<u8> vChallenge;       // what SlotGetChallenge returns
    std::vector<u8> vLastPin;         // data of the last SlotVerifyPin
    u32 u4Locks = 0, u4Unlocks = 0, u4HashesCreated = 0, u4HashesDestroyed = 0;
    u32 u4ReadCertLenOverride = 0;    // nonzero: length SlotReadCert reports
    // Key verification's entries.
    u32 u4Capability = 0;             // BlkTokenInfo capability word
    BlkHashSup ablkHashSup[3] = {};   // BlkDevInfo: RSA-1024, RSA-2048, SM2 (all zero: none reported)
    u32 u4TestKeyPairOk = 1;          // what SlotTestKeyPair answers in its ok
    u32 u4VerifySignatureResult = 0;  // what SlotVerifySignature returns
    u8 au1Usage[3] = {};              // SlotGetKeyAttribute's byte, by keySpec (1, 2), any container
    std::vector<u8> vCiphertext;      // what SlotAsymEncrypt returns (empty: the plaintext as given)
    std::vector<u8> vLastDecryptInput; // what SlotAsymDecrypt was given
    std::vector<u8> vLastHashData;    // what SlotHashData was given
};

class FakeSlotTable {
public:
    // Key identifier "AAAABBBBCCCCDDDD" in slot 1 (USB port 0), no containers.
    FakeSlotTable();
    ~FakeSlotTable();
    FakeSlotState &State();

    // A container with the given number and keys (algId 0 = no key pair).
    // Returns its id.
    u32 AddContainer(u8 u1Number, u32 u4SignAlg, u32 u4SignBits, u32 u4ExchAlg = 0, u32 u4ExchBits = 0);
    void Fail(u32 u4Entry, u32 u4Code, u32 u4SkipCalls = 0);
    // Stores a certificate for a key as SlotWriteCert does (presence bit 4 set).
    void SetCert(u32 u4CntId, u32 u4KeySpec, const std::vector<u8> &vCert);
    // The certificate stored for a key (empty: none).
    std::vector<u8> Cert(u32 u4CntId, u32 u4KeySpec) const;
    // Names of the recorded calls, in order (the first word of each record).
    std::vector<std::string> CallNames() const;
    size_t CountCalls(const std::string &strName) const;

private:
    SlotFunctionList m_saved;
};

// Deterministic public key block of a generated key; the same for the same
// container id, key spec and length.
void FakePublicKey(u32 u4CntId, u32 u4KeySpec, u32 u4AlgId, u32 u4Bits, BlkPubKey *pblkPubKey);
