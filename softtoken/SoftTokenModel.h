// Object model of the software token: slots holding keys, keys holding
// containers, containers holding two key pairs with their certificates, and
// hash objects. One mutex guards the whole model; the per-slot locks of
// SlotLock/SlotUnlock are separate and never taken under it. Slow work (key
// generation, the PIN's key derivation, the store's file writes) runs
// outside the model's lock, so that other slots are served meanwhile.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "slot/SlotFunctionList.h"
#include "softtoken/SoftTokenControl.h"
#include "softtoken/SoftTokenCrypto.h"
#include "softtoken/SoftTokenRsa.h"
#include "softtoken/SoftTokenSm2.h"
#include "softtoken/SoftTokenStore.h"
#include "softtoken/SoftTokenSync.h"
#include "tarn/Types.h"

struct ChannelKeyList;

namespace softtoken {

constexpr u32 DEFAULT_PIN_RETRIES = 10;
constexpr u32 DEFAULT_MAX_CONTAINERS = 16;
constexpr u32 MAX_CONTAINERS_LIMIT = 255;   // the container number is one byte
constexpr u32 CONTAINER_NAME_MAX = 255;
constexpr u32 PIN_MAX_LEN = 63;
constexpr u32 KEYOP_TAIL_MAX = 64;
constexpr u32 CHALLENGE_LEN = 8;
constexpr u32 FIRST_CONTAINER_ID = 0x1001;  // far from container numbers, so the two are never confused
constexpr u32 FIRST_HASH_HANDLE = 0x7001;
constexpr u32 KEY_TYPE_NONE = 0xFFFFFFFF;   // reported for an empty key slot: matches no algorithm

// One key pair of a container (signature or exchange).
class SoftKeyPair {
public:
    bool m_bPresent = false;
    u32 m_u4AlgId = 0;      // ALG_RSA / ALG_SM2
    u32 m_u4Bits = 0;
    u8 m_u1Usage = 0;
    RsaKey m_rsa;
    Sm2Key m_sm2;
    Bytes m_cert;           // empty: no certificate; kept even without a key pair (SoftTokenPlaceCert)
    bool m_bBroken = false; // SoftTokenBreakKeyPair: the private half no longer matches the public one
    Bytes m_sealed;         // the private half as the store keeps it; empty until first stored
    void Clear();
};

class SoftContainer {
public:
    u32 m_u4Id = 0;
    u32 m_u4Number = 0;     // index + 1
    std::string m_name;
    u32 m_u4Flag = 0;
    SoftKeyPair m_sign;
    SoftKeyPair m_exch;
    SoftKeyPair *Pair(u32 u4KeySpec);
};

// A key in a slot: its personalisation and its content.
class SoftKey {
public:
    SoftKeyConfig m_cfg{};  // a stored key's PIN is not here: m_pin holds its verifier
    PinVerifier m_pin;
    u32 m_u4PinRetries = 0;
    bool m_bLoggedIn = false;
    std::vector<std::unique_ptr<SoftContainer>> m_containers; // ascending container number
    bool m_bChallengeValid = false;
    u8 m_au1Challenge[CHALLENGE_LEN] = {};
    bool m_bDeviceAuthenticated = false;
    bool m_bNextChallengeSet = false;       // test switch: the next challenge is fixed
    u8 m_au1NextChallenge[CHALLENGE_LEN] = {};
    u32 m_u4ForceZeroCoord = 0;
    u32 m_u4ForceZeroCount = 0;
    u32 m_u4LastKeyOp = 0;
    std::string m_lastKeyOpTail;
    u32 m_u4KeyOpCount = 0;
    u32 m_u4Sm2EncryptOrder = SOFT_SM2_ENCRYPT_NATIVE;
    Bytes m_devAuthSealed;  // the personalisation as the store keeps it; empty until first stored
    // Set at every insertion, re-insertion, load and library stop: work that
    // left the model's lock checks that it finds the key it left.
    u64 m_u8Presence = 0;
    SoftContainer *FindNumber(u32 u4Number);
};

class SoftHash {
public:
    u32 m_u4SlotId = 0;
    u32 m_u4HashId = 0;
    u32 m_u4Length = 0;
    bool m_bFinished = false;
    Bytes m_digest;
    std::unique_ptr<SoftDigest> m_pRunning;
};

// The per-slot lock: recursive for the owning thread.
class SoftSlotLock {
public:
    void Lock();
    u32 Unlock();           // SOFT_E_BAD_ARGUMENT when the caller does not own it
    void Reset();           // frees the lock whoever holds it, and wakes its waiters
    u32 Depth();            // 0 when free, else how often its owner took it
private:
    SrwMutex m_mutex;
    CondVar m_cv;
    u32 m_u4Owner = 0;      // Win32 thread id, 0 = free
    u32 m_u4Depth = 0;
};

class SoftToken {
public:
    // Table entries (the model part of each; the thin entries add counting and faults).
    u32 Initialize();
    u32 Finalize();
    bool IsInitialized();
    u32 GetSlotList(u32 u4Flag, u32 *pu4SlotIds, u32 *pu4Count);
    u32 Lock(u32 u4SlotId);
    u32 Unlock(u32 u4SlotId);
    u32 InitToken(u32 u4SlotId, const BlkTokenInfo *pblkTokenInfo);
    u32 GetTokenInfo(u32 u4SlotId, BlkTokenInfo *pblkTokenInfo);
    u32 CreateContainer(u32 u4SlotId, const char *pszName, u32 *pu4CntId);
    u32 SetContainerFlag(u32 u4CntId, u32 u4Flag);
    u32 EnumContainers(u32 u4SlotId, u32 *pu4CntIds, u32 *pu4Count);
    u32 GenKeyPair(u32 u4CntId, u32 u4KeySpec, u32 u4AlgId, u32 u4Bits, u32 u4Usage);
    u32 WriteCert(u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen);
    u32 ReadCert(u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen);
    u32 GetContainerInfo(u32 u4CntId, BlkCntInfo *pblkCntInfo);
    u32 ExportPublicKey(u32 u4CntId, u32 u4KeySpec, BlkPubKey *pblkPubKey);
    u32 GetKeyAttribute(u32 u4SlotId, const u32 *pu4Select, const u32 *pu4Select2, u8 *pu1Out, u32 *pu4OutLen);
    u32 AsymEncrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen);
    u32 AsymDecrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen);
    u32 SignHash(u32 u4CntId, u32 u4KeySpec, u32 u4Hash, u8 *pu1Sig, u32 *pu4SigLen);
    u32 VerifySignature(u32 u4SlotId, const BlkPubKey *pblkPubKey, u32 u4Hash, const u8 *pu1Sig, u32 u4SigLen);
    u32 VerifyPin(u32 u4SlotId, u32 u4PinType, const u8 *pu1Pin, u32 u4PinLen);
    u32 CreateHash(u32 u4SlotId, u32 u4HashId, u32 *pu4Hash);
    u32 HashData(u32 u4Hash, const u8 *pu1Data, u32 u4DataLen, u32 u4Final);
    u32 SetHashValue(u32 u4Hash, const u8 *pu1Digest);
    u32 DestroyHash(u32 u4Hash);
    u32 GetTarnId(u32 u4SlotId, u8 *pu1TarnId, u32 *pu4TarnIdLen);
    u32 GetChallenge(u32 u4SlotId, u8 *pu1Challenge, u32 *pu4Len);
    u32 ImportKeyPair(u32 u4CntId, u32 u4KeySpec, const BlkKeyPairEnvelope *pblkEnvelope, u32 u4Reserved);
    u32 GetDeviceInfo(u32 u4SlotId, BlkDevInfo *pblkDevInfo);
    u32 TestKeyPair(u32 u4CntId, u32 u4KeySpec, u32 *pu4Ok);
    u32 SetKeyOperation(u32 u4SlotId, u32 u4Code, const char *pszKeyIdTail);

    // Control.
    u32 InsertKey(const SoftKeyConfig *pCfg);
    u32 RemoveKey(u32 u4SlotId);
    u32 ReinsertKey(u32 u4SlotId);
    void Reset();
    u32 ForceSm2LeadingZero(u32 u4SlotId, u32 u4Coord, u32 u4Count);
    u32 PinRetries(u32 u4SlotId);
    u32 DeleteContainer(u32 u4CntId);
    u32 LastKeyOperation(u32 u4SlotId, u32 *pu4Code, char *pszTail, u32 u4TailCapacity);
    u32 ContainerFlag(u32 u4CntId, u32 *pu4Flag);
    void SetStartupAnnounce(bool bOn);
    u32 SetSm2EncryptOrder(u32 u4SlotId, u32 u4Order);
    u32 SetNextChallenge(u32 u4SlotId, const u8 *pu1Challenge8);
    u32 LockDepth(u32 u4SlotId);
    u32 LiveHashCount();
    u32 PlaceCert(u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen);
    u32 SetKeyUsage(u32 u4CntId, u32 u4KeySpec, u32 u4Usage);
    u32 BreakKeyPair(u32 u4CntId, u32 u4KeySpec);
    // The keys present, for the control channel's listing.
    u32 ListKeys(ChannelKeyList *pList);

    // Store (SoftTokenStoreOps.cpp).
    void OpenStoreFromEnvironment();
    u32 OpenStore(const char *pszFolder);
    void CloseStore();
    u32 StoreReport(char *pszOut, u32 *pu4Len);
    void ApplyStoreSettingsTo(SoftKeyConfig *pCfg);

private:
    // The key's file as it is now, for the store (an inactive write when no
    // store is open); taken under the model's lock at every change of a key
    // and committed after the lock is released, before the change is
    // reported. pu4Retries, when given, is the retry counter to store.
    u32 SnapshotLocked(SoftKey *pKey, StoreWrite *pWrite, const u32 *pu4Retries = nullptr);
    // Runs a model change under the lock, then commits the key's file
    // without it: change returns a code and the key to store (null: none).
    template <typename F>
    u32 ChangeAndStore(F change);
    u32 VerifyUserPin(u32 u4SlotId, const u8 *pu1Pin, u32 u4PinLen);
    void LoadStoreLocked();
    // The stored key of one slot: loaded (*ppKey), none, or unavailable (the
    // slot is then reserved for it, with why in the report).
    StoredFile LoadSlotLocked(u32 u4SlotId, std::unique_ptr<SoftKey> *ppKey);
    // For an insertion into a slot reserved for an unreadable file: SOFT_OK
    // when the slot is free now (the file is gone or was set aside), or the
    // stored key, readable again, is back (*pbBack; as at start: in the
    // slot, or aside); SOFT_E_STORE_UNAVAILABLE while it cannot be read.
    u32 RetryUnavailableLocked(u32 u4SlotId, bool *pbBack);
    std::unique_ptr<SoftKey> KeyFromStore(const StoredKey &stored, std::string *pstrWhy);

    // The model lock, held for the rest of a call, and what the call names
    // found under it. A lookup that finds nothing returns null and leaves
    // in m_u4Result the code the call fails with.
    class Lookup {
    public:
        explicit Lookup(SoftToken *pToken) : m_pToken(pToken), m_lock(pToken->m_mutex) {}
        Lookup(const Lookup &) = delete;
        Lookup &operator=(const Lookup &) = delete;
        SoftKey *Key(u32 u4SlotId);                     // SOFT_E_NO_SLOT, SOFT_E_NO_KEY
        SoftContainer *Container(u32 u4CntId);          // SOFT_E_NO_CONTAINER
        SoftKeyPair *Pair(u32 u4CntId, u32 u4KeySpec);  // as Container; SOFT_E_BAD_ARGUMENT for the key spec
        u32 m_u4Result = SOFT_OK;
        u32 m_u4SlotId = 0;                 // where the key or container was found
        SoftKey *m_pKey = nullptr;          // the key holding it
        SoftContainer *m_pCnt = nullptr;    // the container of a key pair
        // Ends the lock early (before a store write); what was found must
        // not be used after it.
        void Release() { m_lock.unlock(); }
    private:
        SoftToken *m_pToken;
        std::unique_lock<SrwMutex> m_lock;
    };
    void DropHashesOf(u32 u4SlotId);
    u32 ImportRsa(SoftKey *pKey, SoftKeyPair *pWrapping, const BlkKeyPairEnvelope *pEnv, SoftKeyPair *pTarget);
    u32 ImportSm2(SoftKey *pKey, SoftKeyPair *pWrapping, const BlkKeyPairEnvelope *pEnv, SoftKeyPair *pTarget);
    bool ExpectedDeviceResponse(const SoftKey *pKey, u8 *pu1Out16);

    SrwMutex m_mutex;
    // One insertion, re-insertion or user-PIN check per slot at a time (each
    // leaves the model's lock in its middle); taken before the model's lock.
    SrwMutex m_aSlotWork[SLOT_ID_MAX + 1];
    // Slots whose key file is there but could not be read: why, else empty.
    std::string m_astrUnavailable[SLOT_ID_MAX + 1];
    u64 m_u8NextPresence = 1;
    bool m_bInitialized = false;
    bool m_bStartupAnnounce = true;
    std::unique_ptr<SoftKey> m_slots[SLOT_ID_MAX + 1];
    std::unique_ptr<SoftKey> m_parked[SLOT_ID_MAX + 1];   // last removed key, for reinsertion
    std::map<u32, std::unique_ptr<SoftHash>> m_hashes;
    u32 m_u4NextCntId = FIRST_CONTAINER_ID;
    u32 m_u4NextHash = FIRST_HASH_HANDLE;
    SoftSlotLock m_locks[SLOT_ID_MAX + 1];
    SoftStore m_store;
};

SoftToken &Token();

// The build's device-authentication personalisation (root key, filler,
// mask): the default of a new key, and of a key whose insertion or file
// names none.
void ApplyBuildPersonalisation(SoftKeyConfig *pCfg);

inline bool SlotIdValid(u32 u4SlotId)
{
    return u4SlotId >= SLOT_ID_MIN && u4SlotId <= SLOT_ID_MAX;
}

// Copies a result into a caller buffer whose capacity came in *pu4Len; the
// needed length goes back in *pu4Len, and a buffer too small gets nothing.
u32 CopyOutBytes(const u8 *pu1Data, u32 u4Len, u8 *pu1Out, u32 *pu4Len);

} // namespace softtoken

namespace softtoken {

template <typename F>
u32 SoftToken::ChangeAndStore(F change)
{
    StoreWrite write;
    {
        Lookup found(this);
        SoftKey *pKey = nullptr;
        u32 u4Result = change(found, &pKey);
        if (u4Result != SOFT_OK || pKey == nullptr)
            return u4Result;
        u4Result = SnapshotLocked(pKey, &write);
        if (u4Result != SOFT_OK)
            return u4Result;
    }
    return m_store.Commit(write);
}

} // namespace softtoken
