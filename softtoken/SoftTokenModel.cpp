// Slots, keys, PIN, containers and the per-slot locks of the software token.
#include "softtoken/SoftTokenDeviations.h"
#include "softtoken/SoftTokenModel.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "softtoken/SoftTokenEntries.h"
#include "softtoken/SoftTokenEvents.h"
#include "softtoken/SoftTokenPinVerifier.h"

namespace softtoken {

// Never destroyed: the event thread and client threads may still be inside
// it while the process exits. The store the environment names is opened at
// first use, never in DllMain.
SoftToken &Token()
{
    // The lambda runs once even if several threads arrive together: C++ makes the others wait
    // until the static is set, so no caller sees the token before its store has been tried.
    static SoftToken *s_pToken = [] {
        SoftToken *pToken = new SoftToken();
        pToken->OpenStoreFromEnvironment();
        return pToken;
    }();
    return *s_pToken;
}

// Puts every field back to its default, the certificate included, so a caller that wants to keep
// the certificate must copy it out first.
void SoftKeyPair::Clear()
{
    m_bPresent = false;
    m_u4AlgId = 0;
    m_u4Bits = 0;
    m_u1Usage = 0;
    m_rsa.Clear();
    m_sm2.Clear();
    m_cert.clear();
    m_bBroken = false;
    // The sealed copy belongs to the private half just dropped; left behind, it would no longer
    // match the pair.
    m_sealed.clear();
}

// Returns the pair even when it holds no key, so callers still have to check m_bPresent. Null
// means only that the key spec is unknown.
SoftKeyPair *SoftContainer::Pair(u32 u4KeySpec)
{
    if (u4KeySpec == KEYSPEC_SIGNATURE)
        return &m_sign;
    if (u4KeySpec == KEYSPEC_EXCHANGE)
        return &m_exch;
    return nullptr;
}

// Searches by container number within this key, not by the token-wide id. CreateContainer takes
// null to mean that the number is free.
SoftContainer *SoftKey::FindNumber(u32 u4Number)
{
    for (auto &pCnt : m_containers)
        if (pCnt->m_u4Number == u4Number)
            return pCnt.get();
    return nullptr;
}

// m_mutex guards only the owner and depth fields; the slot itself counts as held for as long as
// m_u4Owner is set. A thread that locks twice reaches depth 2 and must unlock twice.
void SoftSlotLock::Lock()
{
    u32 u4Self = GetCurrentThreadId();
    std::lock_guard<SrwMutex> lock(m_mutex);
    // Must come before the wait: an owner that waited for m_u4Owner to become 0 would be waiting
    // for itself.
    if (m_u4Owner == u4Self) {
        ++m_u4Depth;
        return;
    }
    // NotifyAll wakes every waiter, but the first to get the mutex sets the owner again, so the
    // others must test the condition anew.
    m_cv.Wait(m_mutex, [this] { return m_u4Owner == 0; });
    m_u4Owner = u4Self;
    m_u4Depth = 1;
}

u32 SoftSlotLock::Unlock()
{
    std::lock_guard<SrwMutex> lock(m_mutex);
    // Also catches a thread whose lock Reset() took away: its late Unlock fails here instead of
    // freeing the slot under the next owner.
    if (m_u4Owner != GetCurrentThreadId() || m_u4Depth == 0)
        return SOFT_E_BAD_ARGUMENT;
    // Only the outermost Unlock frees the slot; going from 2 to 1 wakes nobody.
    if (--m_u4Depth == 0) {
        m_u4Owner = 0;
        m_cv.NotifyAll();
    }
    return SOFT_OK;
}

// A test that ends with a slot locked (or a thread that died holding it)
// must not leave the next one waiting for good.
void SoftSlotLock::Reset()
{
    std::lock_guard<SrwMutex> lock(m_mutex);
    m_u4Owner = 0;
    m_u4Depth = 0;
    m_cv.NotifyAll();
}

u32 SoftSlotLock::Depth()
{
    std::lock_guard<SrwMutex> lock(m_mutex);
    return m_u4Owner == 0 ? 0 : m_u4Depth;
}

// The pointer is good only while this Lookup lives, since its lock is what keeps the slot from
// changing. The range check comes first because the id indexes m_slots directly.
SoftKey *SoftToken::Lookup::Key(u32 u4SlotId)
{
    if (!SlotIdValid(u4SlotId)) {
        m_u4Result = SOFT_E_NO_SLOT;
        return nullptr;
    }
    if (!m_pToken->m_slots[u4SlotId]) {
        m_u4Result = SOFT_E_NO_KEY;
        return nullptr;
    }
    m_u4Result = SOFT_OK;
    m_u4SlotId = u4SlotId;
    m_pKey = m_pToken->m_slots[u4SlotId].get();
    return m_pKey;
}

// CreateContainer draws ids from one counter for the whole token, so an id comes without a slot
// and all slots are searched. Keys in m_parked are not, so the containers of a removed key are not
// found.
SoftContainer *SoftToken::Lookup::Container(u32 u4CntId)
{
    for (u32 u4Slot = SLOT_ID_MIN; u4Slot <= SLOT_ID_MAX; ++u4Slot) {
        SoftKey *pKey = m_pToken->m_slots[u4Slot].get();
        if (pKey == nullptr)
            continue;
        for (auto &pCnt : pKey->m_containers) {
            if (pCnt->m_u4Id == u4CntId) {
                m_u4Result = SOFT_OK;
                m_u4SlotId = u4Slot;
                m_pKey = pKey;
                m_pCnt = pCnt.get();
                return m_pCnt;
            }
        }
    }
    m_u4Result = SOFT_E_NO_CONTAINER;
    return nullptr;
}

// Container() has already set SOFT_OK by the time the key spec is checked, so a bad spec must
// overwrite it. A pair that is returned may still be empty.
SoftKeyPair *SoftToken::Lookup::Pair(u32 u4CntId, u32 u4KeySpec)
{
    SoftContainer *pCnt = Container(u4CntId);
    if (pCnt == nullptr)
        return nullptr;
    SoftKeyPair *pPair = pCnt->Pair(u4KeySpec);
    if (pPair == nullptr)
        m_u4Result = SOFT_E_BAD_ARGUMENT;
    return pPair;
}

// Takes no lock itself; the caller must hold the model lock. The loop goes on from the iterator
// erase() returns, as the erased one may not be advanced.
void SoftToken::DropHashesOf(u32 u4SlotId)
{
    for (auto it = m_hashes.begin(); it != m_hashes.end();) {
        if (it->second->m_u4SlotId == u4SlotId)
            it = m_hashes.erase(it);
        else
            ++it;
    }
}

// ---- start and stop ----

u32 SoftToken::Initialize()
{
    if (!CryptoInit())
        return SOFT_E_CRYPTO;
    std::lock_guard<SrwMutex> lock(m_mutex);
    // A repeated call succeeds without announcing the keys a second time.
    if (m_bInitialized)
        return SOFT_OK;
    m_bInitialized = true;
    if (!m_bStartupAnnounce)
        return SOFT_OK;
    // Keys already present when the library starts are announced, as a
    // key-monitoring service reports the devices it finds at start-up.
    // Nobody waits for them; one that cannot be queued is lost, as a real
    // monitor's report would be.
    for (u32 u4Slot = SLOT_ID_MIN; u4Slot <= SLOT_ID_MAX; ++u4Slot) {
        u64 u8Ticket = 0;
        if (m_slots[u4Slot])
            EventsPost(u4Slot, KEY_EVENT_INSERTED, &u8Ticket);
    }
    return SOFT_OK;
}

u32 SoftToken::Finalize()
{
    std::lock_guard<SrwMutex> lock(m_mutex);
    m_bInitialized = false;
    // Stopping the library ends the sessions: logins, challenges and hash objects.
    for (u32 u4Slot = SLOT_ID_MIN; u4Slot <= SLOT_ID_MAX; ++u4Slot) {
        if (!m_slots[u4Slot])
            continue;
        m_slots[u4Slot]->m_u8Presence = m_u8NextPresence++;
        m_slots[u4Slot]->m_bLoggedIn = false;
        m_slots[u4Slot]->m_bChallengeValid = false;
        m_slots[u4Slot]->m_bDeviceAuthenticated = false;
    }
    m_hashes.clear();
    return SOFT_OK;
}

bool SoftToken::IsInitialized()
{
    std::lock_guard<SrwMutex> lock(m_mutex);
    return m_bInitialized;
}

// Flag 0 lists every slot, any other value only slots with a key. With three keys and room for
// two, the count comes back as 3, the result is SOFT_E_BUFFER_TOO_SMALL and no id is written.
u32 SoftToken::GetSlotList(u32 u4Flag, u32 *pu4SlotIds, u32 *pu4Count)
{
    if (pu4Count == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    std::lock_guard<SrwMutex> lock(m_mutex);
    u32 au4Found[SLOT_ID_MAX];
    u32 u4Found = 0;
    for (u32 u4Slot = SLOT_ID_MIN; u4Slot <= SLOT_ID_MAX; ++u4Slot)
        if (u4Flag == 0 || m_slots[u4Slot])
            au4Found[u4Found++] = u4Slot;
    // The count is both input and output, so the capacity is read before it is overwritten.
    u32 u4Capacity = *pu4Count;
    *pu4Count = u4Found;
    if (pu4SlotIds == nullptr)
        return SOFT_OK;
    if (u4Capacity < u4Found)
        return SOFT_E_BUFFER_TOO_SMALL;
    std::memcpy(pu4SlotIds, au4Found, u4Found * sizeof(u32));
    return SOFT_OK;
}

// Works for an empty slot too. The model lock is not taken, because a thread waiting here for long
// would otherwise block every call on the token.
u32 SoftToken::Lock(u32 u4SlotId)
{
    if (!SlotIdValid(u4SlotId))
        return SOFT_E_NO_SLOT;
    m_locks[u4SlotId].Lock();
    return SOFT_OK;
}

u32 SoftToken::Unlock(u32 u4SlotId)
{
    if (!SlotIdValid(u4SlotId))
        return SOFT_E_NO_SLOT;
    return m_locks[u4SlotId].Unlock();
}

// ---- PIN ----

namespace {

// The PIN a key without a store keeps, compared with the presented one
// without an early end: the time says nothing of where they differ.
bool PlainPinMatches(const SoftKeyConfig &cfg, const u8 *pu1Pin, u32 u4PinLen)
{
    const u32 u4Stored = static_cast<u32>(strnlen(cfg.szUserPin, PIN_MAX_LEN + 1));
    u8 au1Stored[PIN_MAX_LEN + 1] = {};
    u8 au1Given[PIN_MAX_LEN + 1] = {};
    std::memcpy(au1Stored, cfg.szUserPin, u4Stored);
    if (u4PinLen <= PIN_MAX_LEN)
        std::memcpy(au1Given, pu1Pin, u4PinLen);
    const bool bSame = SameSecret(au1Stored, au1Given, sizeof(au1Stored));
    SecureZeroMemory(au1Stored, sizeof(au1Stored));
    SecureZeroMemory(au1Given, sizeof(au1Given));
    return bSame && u4PinLen == u4Stored;
}

} // namespace

u32 SoftToken::VerifyPin(u32 u4SlotId, u32 u4PinType, const u8 *pu1Pin, u32 u4PinLen)
{
    if (pu1Pin == nullptr && u4PinLen != 0)
        return SOFT_E_BAD_ARGUMENT;
    if (u4PinType == PIN_TYPE_USER)
        return SlotIdValid(u4SlotId) ? VerifyUserPin(u4SlotId, pu1Pin, u4PinLen) : SOFT_E_NO_SLOT;
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr)
        return found.m_u4Result;
    if (u4PinType != PIN_TYPE_DEVICE_AUTH)
        return SOFT_E_BAD_ARGUMENT;
    // One response per challenge, right or wrong.
    if (!pKey->m_bChallengeValid)
        return SOFT_E_NO_CHALLENGE;
    pKey->m_bChallengeValid = false;
    pKey->m_bDeviceAuthenticated = false;
    u8 au1Expected[16];
    if (!ExpectedDeviceResponse(pKey, au1Expected))
        return SOFT_E_CRYPTO;
    bool bMatch = u4PinLen == sizeof(au1Expected) && SameSecret(pu1Pin, au1Expected, sizeof(au1Expected));
    SecureZeroMemory(au1Expected, sizeof(au1Expected));
    if (!bMatch)
        return SOFT_E_PIN_INCORRECT;
    pKey->m_bDeviceAuthenticated = true;
    if (DeviationOn(SOFT_DEV_RESPONSE_REUSABLE))
        pKey->m_bChallengeValid = true;
    return SOFT_OK;
}

u32 SoftToken::VerifyUserPin(u32 u4SlotId, const u8 *pu1Pin, u32 u4PinLen)
{
    std::lock_guard<SrwMutex> slotWork(m_aSlotWork[u4SlotId]);
    // The try is counted, and on disk, before the PIN is judged: a caller
    // who stops the process, or keeps the key file from being written, at
    // the answer has spent the try all the same.
    PinVerifier verifier;
    SoftKeyConfig plain;
    u64 u8Presence = 0;
    u32 u4Max = 0;
    StoreWrite write;
    {
        Lookup found(this);
        SoftKey *pKey = found.Key(u4SlotId);
        if (pKey == nullptr)
            return found.m_u4Result;
        if (pKey->m_u4PinRetries == 0)
            return SOFT_E_PIN_LOCKED;
        verifier = pKey->m_pin;
        if (!verifier.bSet)
            std::memcpy(plain.szUserPin, pKey->m_cfg.szUserPin, sizeof(plain.szUserPin));
        u8Presence = pKey->m_u8Presence;
        u4Max = pKey->m_cfg.u4MaxPinRetries;
        // A presentation also ends an earlier login, as on a card.
        --pKey->m_u4PinRetries;
        pKey->m_bLoggedIn = false;
        const u32 u4Result = SnapshotLocked(pKey, &write);
        if (u4Result != SOFT_OK) {
            SecureZeroMemory(plain.szUserPin, sizeof(plain.szUserPin));
            return u4Result;
        }
    }
    // The running token keeps the try when it cannot be stored; the PIN is
    // then not judged at all.
    if (m_store.Commit(write) != SOFT_OK) {
        SecureZeroMemory(plain.szUserPin, sizeof(plain.szUserPin));
        return SOFT_E_STORE_WRITE;
    }

    // The key derivation takes a tenth of a second and more: outside the
    // model's lock, so that other slots and the channel are served meanwhile.
    EntriesWaitIfHeld(SOFT_ENTRY_PIN_JUDGE);
    const bool bRight = verifier.bSet ? PinMatches(verifier, pu1Pin, u4PinLen) : PlainPinMatches(plain, pu1Pin, u4PinLen);
    SecureZeroMemory(plain.szUserPin, sizeof(plain.szUserPin));
    SecureZeroMemory(&verifier, sizeof(verifier));
    if (!bRight)
        return SOFT_E_PIN_INCORRECT;

    // A right PIN gives the tries back; a counter reset that did not reach
    // the store is no login.
    {
        Lookup found(this);
        SoftKey *pKey = found.Key(u4SlotId);
        if (pKey == nullptr || pKey->m_u8Presence != u8Presence)
            return SOFT_E_NO_KEY;
        const u32 u4Result = SnapshotLocked(pKey, &write, &u4Max);
        if (u4Result != SOFT_OK)
            return u4Result;
    }
    if (m_store.Commit(write) != SOFT_OK)
        return SOFT_E_STORE_WRITE;
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr || pKey->m_u8Presence != u8Presence)
        return SOFT_E_NO_KEY;
    pKey->m_u4PinRetries = u4Max;
    pKey->m_bLoggedIn = true;
    return SOFT_OK;
}

// ---- containers ----

u32 SoftToken::CreateContainer(u32 u4SlotId, const char *pszName, u32 *pu4CntId)
{
    if (pszName == nullptr || pu4CntId == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    size_t uNameLen = strnlen(pszName, CONTAINER_NAME_MAX + 1);
    if (uNameLen > CONTAINER_NAME_MAX)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr)
        return found.m_u4Result;
    u32 u4Number = 1;
    while (u4Number <= pKey->m_cfg.u4MaxContainers && pKey->FindNumber(u4Number) != nullptr)
        ++u4Number;
    if (u4Number > pKey->m_cfg.u4MaxContainers)
        return SOFT_E_CONTAINER_FULL;
    std::unique_ptr<SoftContainer> pCnt(new SoftContainer());
    pCnt->m_u4Id = m_u4NextCntId++;
    pCnt->m_u4Number = u4Number;
    pCnt->m_name.assign(pszName, uNameLen);
    u32 u4Id = pCnt->m_u4Id;
    auto pos = std::find_if(pKey->m_containers.begin(), pKey->m_containers.end(),
                            [u4Number](const std::unique_ptr<SoftContainer> &p) { return p->m_u4Number > u4Number; });
    pKey->m_containers.insert(pos, std::move(pCnt));
    StoreWrite write;
    u32 u4Result = SnapshotLocked(pKey, &write);
    if (u4Result == SOFT_OK) {
        found.Release();
        u4Result = m_store.Commit(write);
        if (u4Result == SOFT_OK) {
            *pu4CntId = u4Id;
            return SOFT_OK;
        }
    }
    // A container that is not stored is not made.
    Lookup again(this);
    if (again.Container(u4Id) != nullptr) {
        auto &list = again.m_pKey->m_containers;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [u4Id](const std::unique_ptr<SoftContainer> &p) { return p->m_u4Id == u4Id; }),
                   list.end());
    }
    return u4Result;
}

u32 SoftToken::SetContainerFlag(u32 u4CntId, u32 u4Flag)
{
    return ChangeAndStore([=](Lookup &found, SoftKey **ppKey) {
        SoftContainer *pCnt = found.Container(u4CntId);
        if (pCnt == nullptr)
            return found.m_u4Result;
        pCnt->m_u4Flag = u4Flag;
        *ppKey = found.m_pKey;
        return SOFT_OK;
    });
}

// Ids come in order of container number, not of id: a reused number 1 is listed first although its
// id is newer.
u32 SoftToken::EnumContainers(u32 u4SlotId, u32 *pu4CntIds, u32 *pu4Count)
{
    if (pu4Count == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr)
        return found.m_u4Result;
    u32 u4Found = static_cast<u32>(pKey->m_containers.size());
    u32 u4Capacity = *pu4Count;
    *pu4Count = u4Found;
    if (pu4CntIds == nullptr)
        return SOFT_OK;
    if (u4Capacity < u4Found)
        return SOFT_E_BUFFER_TOO_SMALL;
    for (u32 i = 0; i < u4Found; ++i)
        pu4CntIds[i] = pKey->m_containers[i]->m_u4Id;
    return SOFT_OK;
}

u32 SoftToken::SetKeyOperation(u32 u4SlotId, u32 u4Code, const char *pszKeyIdTail)
{
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr)
        return found.m_u4Result;
    if (u4Code != KEYOP_GENERATE && u4Code != KEYOP_IMPORT && u4Code != KEYOP_VERIFY)
        return SOFT_E_BAD_ARGUMENT;
    // Kept in memory only; nothing here writes it to the store.
    pKey->m_u4LastKeyOp = u4Code;
    pKey->m_lastKeyOpTail.clear();
    // The tail is cut at 64 characters and needs no terminator within them; a null tail leaves it
    // empty.
    if (pszKeyIdTail != nullptr)
        pKey->m_lastKeyOpTail.assign(pszKeyIdTail, strnlen(pszKeyIdTail, KEYOP_TAIL_MAX));
    ++pKey->m_u4KeyOpCount;
    return SOFT_OK;
}

// A null buffer still yields the length, but with SOFT_E_BUFFER_TOO_SMALL, where GetSlotList
// answers SOFT_OK. pu4Len itself must not be null.
u32 CopyOutBytes(const u8 *pu1Data, u32 u4Len, u8 *pu1Out, u32 *pu4Len)
{
    u32 u4Capacity = *pu4Len;
    *pu4Len = u4Len;
    if (pu1Out == nullptr || u4Capacity < u4Len)
        return SOFT_E_BUFFER_TOO_SMALL;
    std::memcpy(pu1Out, pu1Data, u4Len);
    return SOFT_OK;
}

} // namespace softtoken
