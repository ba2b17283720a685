// Control operations behind the token's extra exports: inserting, removing
// and re-inserting keys, resetting the token, and the test switches.
#include "softtoken/SoftTokenDeviations.h"
#include "softtoken/SoftTokenModel.h"

#include <algorithm>
#include <cstring>

#include "softtoken/SoftTokenChannelProtocol.h"
#include "softtoken/SoftTokenEntries.h"
#include "softtoken/SoftTokenEvents.h"
#include "softtoken/SoftTokenPinVerifier.h"

namespace softtoken {

u32 SoftToken::InsertKey(const SoftKeyConfig *pCfg)
{
    if (pCfg == nullptr || pCfg->u4Size != sizeof(SoftKeyConfig))
        return SOFT_E_BAD_ARGUMENT;
    if (!SlotIdValid(pCfg->u4SlotId))
        return SOFT_E_NO_SLOT;
    if (pCfg->u4TarnIdLen > TARN_ID_MAX_LEN
        || strnlen(pCfg->szUserPin, sizeof(pCfg->szUserPin)) > PIN_MAX_LEN
        || pCfg->u4MaxContainers > MAX_CONTAINERS_LIMIT)
        return SOFT_E_BAD_ARGUMENT;
    if (!CryptoInit())
        return SOFT_E_CRYPTO;
    const u32 u4SlotId = pCfg->u4SlotId;
    std::lock_guard<SrwMutex> slotWork(m_aSlotWork[u4SlotId]);
    std::unique_ptr<SoftKey> pKey(new SoftKey());
    pKey->m_cfg = *pCfg;
    if (pKey->m_cfg.u4MaxPinRetries == 0)
        pKey->m_cfg.u4MaxPinRetries = DEFAULT_PIN_RETRIES;
    if (pKey->m_cfg.u4MaxContainers == 0)
        pKey->m_cfg.u4MaxContainers = DEFAULT_MAX_CONTAINERS;
    pKey->m_u4PinRetries = pKey->m_cfg.u4MaxPinRetries;

    // A stored key keeps only a slow verifier of its PIN; it is derived
    // outside the model's lock, and the store looked at again afterwards.
    StoreWrite write;
    PinVerifier verifier;
    bool bHaveVerifier = false;
    u64 u8BackTicket = 0;
    for (u32 u4Round = 0;; ++u4Round) {
        bool bNeedVerifier = false;
        {
            std::lock_guard<SrwMutex> lock(m_mutex);
            if (m_slots[u4SlotId])
                return SOFT_E_SLOT_OCCUPIED;
            // A key file that could not be read keeps its slot: a new key
            // there would replace the stored key and its containers.
            if (!m_astrUnavailable[u4SlotId].empty()) {
                bool bBack = false;
                const u32 u4Result = RetryUnavailableLocked(u4SlotId, &bBack);
                if (u4Result != SOFT_OK)
                    return u4Result;
                if (bBack && ((m_store.Settings().u4KeysAtStart >> u4SlotId) & 1)) {
                    // Readable again: the stored key is plugged in, as at start.
                    const u32 u4Posted = EventsPost(u4SlotId, KEY_EVENT_INSERTED, &u8BackTicket);
                    if (u4Posted != SOFT_OK)
                        return u4Posted;
                    m_parked[u4SlotId]->m_u8Presence = m_u8NextPresence++;
                    m_slots[u4SlotId] = std::move(m_parked[u4SlotId]);
                    break;
                }
            }
            bNeedVerifier = m_store.IsOpen();
            if (bNeedVerifier == bHaveVerifier) {
                if (bHaveVerifier) {
                    pKey->m_pin = verifier;
                    SecureZeroMemory(pKey->m_cfg.szUserPin, sizeof(pKey->m_cfg.szUserPin));
                }
                const u32 u4Result = SnapshotLocked(pKey.get(), &write);
                if (u4Result != SOFT_OK)
                    return u4Result;
                break;
            }
        }
        // The store opened or closed twice meanwhile.
        if (u4Round == 2)
            return SOFT_E_INTERNAL;
        bHaveVerifier = false;
        if (bNeedVerifier) {
            EntriesWaitIfHeld(SOFT_ENTRY_PIN_DERIVE);
            const u32 u4PinLen = static_cast<u32>(strnlen(pKey->m_cfg.szUserPin, sizeof(pKey->m_cfg.szUserPin)));
            if (!MakePinVerifier(reinterpret_cast<const u8 *>(pKey->m_cfg.szUserPin), u4PinLen, PIN_ITERATIONS_NEW,
                                 &verifier))
                return SOFT_E_CRYPTO;
            bHaveVerifier = true;
        }
    }
    if (u8BackTicket != 0) {
        const u32 u4Waited = EventsWait(u8BackTicket);
        return u4Waited != SOFT_OK ? u4Waited : SOFT_E_SLOT_OCCUPIED;
    }
    // On disk before it is announced; a new key replaces the one kept aside.
    u32 u4Result = m_store.Commit(write);
    if (u4Result != SOFT_OK)
        return u4Result;
    u64 u8Ticket = 0;
    StoreWrite undo;
    {
        std::lock_guard<SrwMutex> lock(m_mutex);
        // Only a reset or a store opened meanwhile fills the slot.
        if (m_slots[u4SlotId])
            return SOFT_E_SLOT_OCCUPIED;
        // Posted under the model lock, so that events keep the order of the
        // changes; a change whose event cannot be queued is not made, and
        // the file goes back to the key kept aside (or to none).
        u4Result = EventsPost(u4SlotId, KEY_EVENT_INSERTED, &u8Ticket);
        if (u4Result == SOFT_OK) {
            pKey->m_u8Presence = m_u8NextPresence++;
            m_slots[u4SlotId] = std::move(pKey);
            m_parked[u4SlotId].reset();
        } else if (m_parked[u4SlotId]) {
            if (SnapshotLocked(m_parked[u4SlotId].get(), &undo) != SOFT_OK)
                undo = StoreWrite();
        } else {
            m_store.PrepareDelete(u4SlotId, &undo);
        }
    }
    if (u4Result != SOFT_OK) {
        m_store.Commit(undo);
        return u4Result;
    }
    return EventsWait(u8Ticket);
}

u32 SoftToken::RemoveKey(u32 u4SlotId)
{
    if (!SlotIdValid(u4SlotId))
        return SOFT_E_NO_SLOT;
    u64 u8Ticket = 0;
    {
        std::lock_guard<SrwMutex> lock(m_mutex);
        if (!m_slots[u4SlotId])
            return SOFT_E_NO_KEY;
        const bool bSilent = DeviationOn(SOFT_DEV_NO_REMOVAL_EVENT);
        if (!bSilent) {
            u32 u4Result = EventsPost(u4SlotId, KEY_EVENT_REMOVED, &u8Ticket);
            if (u4Result != SOFT_OK)
                return u4Result;
        }
        SoftKey *pKey = m_slots[u4SlotId].get();
        // Volatile state of a key ends with its power.
        pKey->m_bLoggedIn = false;
        pKey->m_bChallengeValid = false;
        pKey->m_bDeviceAuthenticated = false;
        pKey->m_u8Presence = m_u8NextPresence++;
        m_parked[u4SlotId] = std::move(m_slots[u4SlotId]);
        DropHashesOf(u4SlotId);
        if (bSilent)
            return SOFT_OK;
    }
    return EventsWait(u8Ticket);
}

u32 SoftToken::ReinsertKey(u32 u4SlotId)
{
    if (!SlotIdValid(u4SlotId))
        return SOFT_E_NO_SLOT;
    std::lock_guard<SrwMutex> slotWork(m_aSlotWork[u4SlotId]);
    u64 u8Ticket = 0;
    {
        std::lock_guard<SrwMutex> lock(m_mutex);
        if (m_slots[u4SlotId])
            return SOFT_E_SLOT_OCCUPIED;
        // The stored key of a file that could not be read comes back once it can.
        if (!m_parked[u4SlotId] && !m_astrUnavailable[u4SlotId].empty()) {
            bool bBack = false;
            const u32 u4Result = RetryUnavailableLocked(u4SlotId, &bBack);
            if (u4Result != SOFT_OK)
                return u4Result;
        }
        if (!m_parked[u4SlotId])
            return SOFT_E_NO_KEY;
        u32 u4Result = EventsPost(u4SlotId, KEY_EVENT_INSERTED, &u8Ticket);
        if (u4Result != SOFT_OK)
            return u4Result;
        m_parked[u4SlotId]->m_u8Presence = m_u8NextPresence++;
        m_slots[u4SlotId] = std::move(m_parked[u4SlotId]);
    }
    return EventsWait(u8Ticket);
}

void SoftToken::Reset()
{
    EventsReset();
    std::lock_guard<SrwMutex> lock(m_mutex);
    for (u32 u4Slot = 0; u4Slot <= SLOT_ID_MAX; ++u4Slot) {
        m_slots[u4Slot].reset();
        m_parked[u4Slot].reset();
        m_astrUnavailable[u4Slot].clear();
    }
    m_hashes.clear();
    m_bStartupAnnounce = true;
    for (SoftSlotLock &slotLock : m_locks)
        slotLock.Reset();
    if (m_store.IsOpen())
        LoadStoreLocked();
}

u32 SoftToken::LockDepth(u32 u4SlotId)
{
    return SlotIdValid(u4SlotId) ? m_locks[u4SlotId].Depth() : 0xFFFFFFFF;
}

u32 SoftToken::LiveHashCount()
{
    std::lock_guard<SrwMutex> lock(m_mutex);
    return static_cast<u32>(m_hashes.size());
}

void SoftToken::SetStartupAnnounce(bool bOn)
{
    std::lock_guard<SrwMutex> lock(m_mutex);
    m_bStartupAnnounce = bOn;
}

u32 SoftToken::ForceSm2LeadingZero(u32 u4SlotId, u32 u4Coord, u32 u4Count)
{
    if (u4Coord > 1)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr)
        return found.m_u4Result;
    pKey->m_u4ForceZeroCoord = u4Coord;
    pKey->m_u4ForceZeroCount = u4Count;
    return SOFT_OK;
}

// Returns 0xFFFFFFFF when there is no key to ask, because 0 is a real answer: no tries left.
u32 SoftToken::PinRetries(u32 u4SlotId)
{
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    return pKey == nullptr ? 0xFFFFFFFF : pKey->m_u4PinRetries;
}

u32 SoftToken::DeleteContainer(u32 u4CntId)
{
    return ChangeAndStore([=](Lookup &found, SoftKey **ppKey) {
        if (found.Container(u4CntId) == nullptr)
            return found.m_u4Result;
        auto &list = found.m_pKey->m_containers;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [u4CntId](const std::unique_ptr<SoftContainer> &p) { return p->m_u4Id == u4CntId; }),
                   list.end());
        *ppKey = found.m_pKey;
        return SOFT_OK;
    });
}

u32 SoftToken::LastKeyOperation(u32 u4SlotId, u32 *pu4Code, char *pszTail, u32 u4TailCapacity)
{
    if (pu4Code == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr)
        return found.m_u4Result;
    *pu4Code = pKey->m_u4LastKeyOp;
    // The code has been stored by now, so a caller can pass a null pszTail to get it alone, and
    // still receives it when the buffer turns out too small.
    if (pszTail == nullptr)
        return SOFT_OK;
    u32 u4Len = static_cast<u32>(pKey->m_lastKeyOpTail.size());
    if (u4TailCapacity < u4Len + 1)
        return SOFT_E_BUFFER_TOO_SMALL;
    std::memcpy(pszTail, pKey->m_lastKeyOpTail.data(), u4Len);
    pszTail[u4Len] = '\0';
    return SOFT_OK;
}

u32 SoftToken::SetSm2EncryptOrder(u32 u4SlotId, u32 u4Order)
{
    if (u4Order > SOFT_SM2_ENCRYPT_C1C3C2)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr)
        return found.m_u4Result;
    pKey->m_u4Sm2EncryptOrder = u4Order;
    return SOFT_OK;
}

// Fixes the challenge for one use: the next GetChallenge with enough room hands it out and clears
// the flag, and later ones are random again.
u32 SoftToken::SetNextChallenge(u32 u4SlotId, const u8 *pu1Challenge8)
{
    if (pu1Challenge8 == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr)
        return found.m_u4Result;
    std::memcpy(pKey->m_au1NextChallenge, pu1Challenge8, CHALLENGE_LEN);
    pKey->m_bNextChallengeSet = true;
    return SOFT_OK;
}

u32 SoftToken::ContainerFlag(u32 u4CntId, u32 *pu4Flag)
{
    if (pu4Flag == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftContainer *pCnt = found.Container(u4CntId);
    if (pCnt == nullptr)
        return found.m_u4Result;
    *pu4Flag = pCnt->m_u4Flag;
    return SOFT_OK;
}

u32 SoftToken::ListKeys(ChannelKeyList *pList)
{
    if (pList == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    std::lock_guard<SrwMutex> lock(m_mutex);
    pList->u4Count = 0;
    for (u32 u4Slot = SLOT_ID_MIN; u4Slot <= SLOT_ID_MAX; ++u4Slot) {
        const SoftKey *pKey = m_slots[u4Slot].get();
        if (pKey == nullptr)
            continue;
        ChannelKeyInfo &info = pList->aKeys[pList->u4Count++];
        // Zeroed first because the caller's memory may hold anything: the container loop counts up
        // from u4Containers, and a short identifier leaves the rest of au1TarnId at zero.
        info = ChannelKeyInfo{};
        info.u4SlotId = u4Slot;
        info.u4TarnIdLen = std::min<u32>(pKey->m_cfg.u4TarnIdLen, TARN_ID_MAX_LEN);
        std::memcpy(info.au1TarnId, pKey->m_cfg.au1TarnId, info.u4TarnIdLen);
        // Exhausted retries outrank a login: with m_u4PinRetries at 0 the key is shown as locked
        // even if m_bLoggedIn is set.
        info.u4State = pKey->m_u4PinRetries == 0 ? CHANNEL_KEY_PIN_LOCKED
                       : pKey->m_bLoggedIn      ? CHANNEL_KEY_LOGGED_IN
                                                : CHANNEL_KEY_READY;
        info.u4PinRetries = pKey->m_u4PinRetries;
        info.u4MaxPinRetries = pKey->m_cfg.u4MaxPinRetries;
        info.u4MaxContainers = pKey->m_cfg.u4MaxContainers;
        for (const auto &pCnt : pKey->m_containers) {
            // Containers that do not fit the fixed arrays are left out, and the call still
            // succeeds.
            if (info.u4Containers >= CHANNEL_CONTAINERS_MAX)
                break;
            u8 u1Flags = 0;
            if (pCnt->m_sign.m_bPresent)
                u1Flags |= CHANNEL_CNT_SIGN_PAIR;
            if (pCnt->m_exch.m_bPresent)
                u1Flags |= CHANNEL_CNT_EXCH_PAIR;
            if (!pCnt->m_sign.m_cert.empty())
                u1Flags |= CHANNEL_CNT_SIGN_CERT;
            if (!pCnt->m_exch.m_cert.empty())
                u1Flags |= CHANNEL_CNT_EXCH_CERT;
            info.au1Number[info.u4Containers] = static_cast<u8>(pCnt->m_u4Number);
            info.au1Flags[info.u4Containers] = u1Flags;
            ++info.u4Containers;
        }
    }
    return SOFT_OK;
}

} // namespace softtoken
