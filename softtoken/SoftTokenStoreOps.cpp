// The model's side of the store: a key turned into its file and back,
// loading at open and restart, and the store's control operations.
#include "softtoken/SoftTokenModel.h"

#include <windows.h>

#include <cstring>

#include "softtoken/SoftTokenPinVerifier.h"

namespace softtoken {
namespace {

// Turns keys in memory into one file per slot and back again, so that they can outlive the
// process. Writing goes from SoftKey through StoredKey to encoded bytes, with the private halves
// sealed; loading runs the same path backwards and sets aside a file it cannot use. Slots, parked
// keys and hashes are shared under m_mutex: methods ending in Locked expect the caller to hold it,
// while the operations that open, close or report take it themselves. A key needs its PIN verifier
// before it can be written, and without an open store the writing steps succeed and do nothing.
bool SealPair(SoftKeyPair *pPair)
{
    StoredPrivate priv;
    priv.u4AlgId = pPair->m_u4AlgId;
    if (pPair->m_u4AlgId == ALG_RSA) {
        if (!pPair->m_rsa.PrivateParts(&priv.d, &priv.p, &priv.q))
            return false;
    } else {
        priv.d = pPair->m_sm2.PrivateScalar();
    }
    Bytes plain = EncodePrivate(priv);
    // The numbers are wiped as soon as they are encoded, and the encoding right after sealing,
    // before the result is looked at, so a failed seal leaves no plain copy in these buffers
    // either.
    Wipe(&priv.d);
    Wipe(&priv.p);
    Wipe(&priv.q);
    bool bOk = SealPrivate(plain, &pPair->m_sealed);
    Wipe(&plain);
    // PairToStored reads an empty blob as "not sealed yet", so clearing it here makes the next
    // write try again instead of storing a partial one.
    if (!bOk)
        pPair->m_sealed.clear();
    return bOk;
}

// An absent pair succeeds with only bPresent filled in. A present one is sealed on its first write
// and the blob stays in m_sealed, so later writes reuse it; that is why pPair is not const.
bool PairToStored(SoftKeyPair *pPair, StoredPair *pOut)
{
    pOut->bPresent = pPair->m_bPresent;
    if (!pPair->m_bPresent)
        return true;
    if (pPair->m_sealed.empty() && !SealPair(pPair))
        return false;
    pOut->u4AlgId = pPair->m_u4AlgId;
    pOut->u4Bits = pPair->m_u4Bits;
    pOut->u1Usage = pPair->m_u1Usage;
    pOut->pubA = pPair->m_u4AlgId == ALG_RSA ? pPair->m_rsa.Modulus() : pPair->m_sm2.X();
    pOut->pubB = pPair->m_u4AlgId == ALG_RSA ? pPair->m_rsa.Exponent() : pPair->m_sm2.Y();
    pOut->cert = pPair->m_cert;
    pOut->sealed = pPair->m_sealed;
    return true;
}

// The pair back from its file: the private half opened for this user and
// checked against the public half the file gives.
bool PairFromStored(const StoredPair &stored, SoftKeyPair *pPair, std::string *pstrWhy)
{
    // Starting from a cleared pair means that an absent pair and a blob that cannot be opened both
    // leave nothing of an earlier key behind.
    pPair->Clear();
    if (!stored.bPresent)
        return true;
    Bytes plain;
    if (!UnsealPrivate(stored.sealed, &plain)) {
        *pstrWhy = "its private key cannot be opened by this user";
        return false;
    }
    StoredPrivate priv;
    // The algorithm is recorded inside the sealed half as well as beside it; both must agree
    // before the numbers are handed to either key type.
    bool bOk = ParsePrivate(plain.data(), plain.size(), &priv) && priv.u4AlgId == stored.u4AlgId;
    Wipe(&plain);
    if (bOk && stored.u4AlgId == ALG_RSA)
        bOk = pPair->m_rsa.FromComponents(stored.pubA, stored.pubB, priv.d, priv.p, priv.q)
              && pPair->m_rsa.Modulus() == stored.pubA && pPair->m_rsa.Exponent() == stored.pubB;
    else if (bOk)
        bOk = pPair->m_sm2.FromScalar(priv.d) && pPair->m_sm2.X() == stored.pubA && pPair->m_sm2.Y() == stored.pubB;
    Wipe(&priv.d);
    Wipe(&priv.p);
    Wipe(&priv.q);
    if (!bOk) {
        // The key object may already be filled when the comparison fails, so it is cleared again
        // before the pair is refused.
        pPair->Clear();
        *pstrWhy = "its private key does not match its public key";
        return false;
    }
    pPair->m_bPresent = true;
    pPair->m_u4AlgId = stored.u4AlgId;
    pPair->m_u4Bits = stored.u4Bits;
    pPair->m_u1Usage = stored.u1Usage;
    pPair->m_cert = stored.cert;
    // Keeping the blob as read lets the next PersistLocked write the pair back without sealing it
    // anew.
    pPair->m_sealed = stored.sealed;
    return true;
}

} // namespace

namespace {

// The key's personalisation, sealed for the user like its private halves:
// whoever has it answers the key's challenge and may clear the key.
bool SealDevAuth(SoftKey *pKey)
{
    const SoftKeyConfig &cfg = pKey->m_cfg;
    Bytes plain(STORE_DEVAUTH_LEN);
    static_assert(sizeof(cfg.au1DevAuthRootKey) + sizeof(cfg.au1DevAuthFiller) + sizeof(cfg.au1DevAuthMask)
                      == STORE_DEVAUTH_LEN,
                  "the stored personalisation is the key's");
    std::memcpy(&plain[0], cfg.au1DevAuthRootKey, 16);
    std::memcpy(&plain[16], cfg.au1DevAuthFiller, 4);
    std::memcpy(&plain[20], cfg.au1DevAuthMask, 8);
    const bool bOk = SealPrivate(plain, &pKey->m_devAuthSealed);
    Wipe(&plain);
    if (!bOk)
        pKey->m_devAuthSealed.clear();
    return bOk;
}

bool DevAuthFromStored(const StoredKey &stored, SoftKeyConfig *pCfg)
{
    if (!stored.bHasDevAuth) {
        // Written before files kept it: the key was made with the build's.
        ApplyBuildPersonalisation(pCfg);
        return true;
    }
    Bytes plain;
    if (!UnsealPrivate(stored.devAuthSealed, &plain) || plain.size() != STORE_DEVAUTH_LEN) {
        Wipe(&plain);
        return false;
    }
    std::memcpy(pCfg->au1DevAuthRootKey, &plain[0], 16);
    std::memcpy(pCfg->au1DevAuthFiller, &plain[16], 4);
    std::memcpy(pCfg->au1DevAuthMask, &plain[20], 8);
    Wipe(&plain);
    return true;
}

} // namespace

u32 SoftToken::SnapshotLocked(SoftKey *pKey, StoreWrite *pWrite, const u32 *pu4Retries)
{
    *pWrite = StoreWrite();
    if (!m_store.IsOpen())
        return SOFT_OK;
    if (!pKey->m_pin.bSet)
        return SOFT_E_INTERNAL;
    StoredKey stored;
    const SoftKeyConfig &cfg = pKey->m_cfg;
    stored.u4SlotId = cfg.u4SlotId;
    stored.u4TarnIdLen = cfg.u4TarnIdLen;
    std::memcpy(stored.au1TarnId, cfg.au1TarnId, sizeof(stored.au1TarnId));
    stored.u4DeviceNumber = cfg.u4DeviceNumber;
    stored.u1KeyUsageSupport = cfg.u1KeyUsageSupport != 0 ? 1 : 0;
    for (u32 i = 0; i < STORE_HASHSUP_COUNT; ++i)
        stored.au1HashSup[i] = cfg.au4HashSup[i / 6][i % 6] != 0 ? 1 : 0;
    stored.u4Capability = cfg.u4Capability;
    stored.u4MaxPinRetries = cfg.u4MaxPinRetries;
    stored.u4PinRetries = pu4Retries != nullptr ? *pu4Retries : pKey->m_u4PinRetries;
    stored.u4MaxContainers = cfg.u4MaxContainers;
    stored.pin = pKey->m_pin;
    if (pKey->m_devAuthSealed.empty() && !SealDevAuth(pKey))
        return SOFT_E_STORE_WRITE;
    stored.bHasDevAuth = true;
    stored.devAuthSealed = pKey->m_devAuthSealed;
    for (auto &pCnt : pKey->m_containers) {
        StoredContainer cnt;
        cnt.u4Number = pCnt->m_u4Number;
        cnt.u4Flag = pCnt->m_u4Flag;
        cnt.name = pCnt->m_name;
        if (!PairToStored(&pCnt->m_sign, &cnt.sign) || !PairToStored(&pCnt->m_exch, &cnt.exch))
            return SOFT_E_STORE_WRITE;
        stored.containers.push_back(std::move(cnt));
    }
    m_store.PrepareWrite(cfg.u4SlotId, EncodeKeyFile(stored), pWrite);
    return SOFT_OK;
}

std::unique_ptr<SoftKey> SoftToken::KeyFromStore(const StoredKey &stored, std::string *pstrWhy)
{
    std::unique_ptr<SoftKey> pKey(new SoftKey());
    SoftKeyConfig &cfg = pKey->m_cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.u4Size = sizeof(SoftKeyConfig);
    cfg.u4SlotId = stored.u4SlotId;
    std::memcpy(cfg.au1TarnId, stored.au1TarnId, sizeof(cfg.au1TarnId));
    cfg.u4TarnIdLen = stored.u4TarnIdLen;
    cfg.u4MaxPinRetries = stored.u4MaxPinRetries;
    cfg.u4DeviceNumber = stored.u4DeviceNumber;
    cfg.u1KeyUsageSupport = stored.u1KeyUsageSupport;
    for (u32 i = 0; i < STORE_HASHSUP_COUNT; ++i)
        cfg.au4HashSup[i / 6][i % 6] = stored.au1HashSup[i];
    cfg.u4Capability = stored.u4Capability;
    cfg.u4MaxContainers = stored.u4MaxContainers;
    if (!DevAuthFromStored(stored, &cfg)) {
        *pstrWhy = "its device-authentication personalisation cannot be opened by this user";
        return nullptr;
    }
    pKey->m_devAuthSealed = stored.devAuthSealed;
    pKey->m_pin = stored.pin;
    pKey->m_u4PinRetries = stored.u4PinRetries;
    for (const StoredContainer &cnt : stored.containers) {
        std::unique_ptr<SoftContainer> pCnt(new SoftContainer());
        pCnt->m_u4Number = cnt.u4Number;
        pCnt->m_u4Flag = cnt.u4Flag;
        pCnt->m_name = cnt.name;
        std::string strWhy;
        if (!PairFromStored(cnt.sign, &pCnt->m_sign, &strWhy) || !PairFromStored(cnt.exch, &pCnt->m_exch, &strWhy)) {
            *pstrWhy = "container " + std::to_string(cnt.u4Number) + ": " + strWhy;
            return nullptr;
        }
        pKey->m_containers.push_back(std::move(pCnt));
    }
    // Handles are the process's own: every load hands out fresh ones.
    for (auto &pCnt : pKey->m_containers)
        pCnt->m_u4Id = m_u4NextCntId++;
    pKey->m_u8Presence = m_u8NextPresence++;
    return pKey;
}

StoredFile SoftToken::LoadSlotLocked(u32 u4Slot, std::unique_ptr<SoftKey> *ppKey)
{
    ppKey->reset();
    m_astrUnavailable[u4Slot].clear();
    Bytes file;
    std::string strWhy;
    const StoredFile eFile = m_store.ReadKeyFile(u4Slot, &file, &strWhy);
    if (eFile == StoredFile::None)
        return eFile;
    if (eFile == StoredFile::Unavailable) {
        // Taken as empty, the slot would take a new key over the stored one.
        m_astrUnavailable[u4Slot] = strWhy;
        m_store.Note(KeyFileName(u4Slot) + ": " + strWhy + "; slot " + std::to_string(u4Slot)
                     + " is kept for it: an insertion there is refused (SOFT_E_STORE_UNAVAILABLE) until the file can be"
                       " read or is removed");
        return eFile;
    }
    StoredKey stored;
    if (ParseKeyFile(file.data(), file.size(), &stored, &strWhy) != STORE_PARSE_OK) {
        m_store.SetAside(u4Slot, strWhy);
        return StoredFile::None;
    }
    if (stored.u4SlotId != u4Slot) {
        m_store.SetAside(u4Slot, "it holds the key of slot " + std::to_string(stored.u4SlotId));
        return StoredFile::None;
    }
    *ppKey = KeyFromStore(stored, &strWhy);
    if (!*ppKey) {
        m_store.SetAside(u4Slot, strWhy);
        return StoredFile::None;
    }
    return StoredFile::Read;
}

u32 SoftToken::RetryUnavailableLocked(u32 u4SlotId, bool *pbBack)
{
    *pbBack = false;
    std::unique_ptr<SoftKey> pKey;
    if (LoadSlotLocked(u4SlotId, &pKey) == StoredFile::Unavailable)
        return SOFT_E_STORE_UNAVAILABLE;
    if (pKey) {
        m_parked[u4SlotId] = std::move(pKey);
        *pbBack = true;
        m_store.Note(KeyFileName(u4SlotId) + ": readable again; the stored key is back");
    } else {
        m_store.Note(KeyFileName(u4SlotId) + ": no longer there (or set aside); slot " + std::to_string(u4SlotId)
                     + " takes a new key");
    }
    return SOFT_OK;
}

void SoftToken::LoadStoreLocked()
{
    m_store.StartLoad();
    const u32 u4AtStart = m_store.Settings().u4KeysAtStart;
    for (u32 u4Slot = SLOT_ID_MIN; u4Slot <= SLOT_ID_MAX; ++u4Slot) {
        std::unique_ptr<SoftKey> pKey;
        if (LoadSlotLocked(u4Slot, &pKey) != StoredFile::Read)
            continue;
        // A key not plugged in at start waits aside, for SoftTokenReinsertKey.
        if ((u4AtStart >> u4Slot) & 1)
            m_slots[u4Slot] = std::move(pKey);
        else
            m_parked[u4Slot] = std::move(pKey);
    }
}

void SoftToken::OpenStoreFromEnvironment()
{
    char szFolder[MAX_PATH] = {};
    DWORD dwLen = GetEnvironmentVariableA(SOFTTOKEN_STORE_ENV, szFolder, sizeof(szFolder));
    if (dwLen == 0)
        return;
    // A store asked for and not opened says why: its keys are missing from
    // the slots, and a client would see only that no key comes.
    if (dwLen >= sizeof(szFolder)) {
        std::lock_guard<SrwMutex> lock(m_mutex);
        m_store.Note(std::string(SOFTTOKEN_STORE_ENV) + ": not opened: the folder's name is longer than "
                     + std::to_string(MAX_PATH - 1) + " characters (SOFT_E_BAD_ARGUMENT)");
        return;
    }
    if (OpenStore(_stricmp(szFolder, "default") == 0 ? nullptr : szFolder) != SOFT_OK) {
        std::lock_guard<SrwMutex> lock(m_mutex);
        m_store.Note(std::string("the store was named by ") + SOFTTOKEN_STORE_ENV + "=" + szFolder);
    }
}

u32 SoftToken::OpenStore(const char *pszFolder)
{
    std::string strFolder = pszFolder != nullptr && pszFolder[0] != '\0' ? std::string(pszFolder) : DefaultStoreFolder();
    if (strFolder.empty() || strFolder.size() >= MAX_PATH - 16) {
        std::lock_guard<SrwMutex> lock(m_mutex);
        m_store.Note("store " + strFolder + ": not opened: "
                     + (strFolder.empty() ? std::string("the per-user folder is not known") : "the folder's path is too long")
                     + " (SOFT_E_BAD_ARGUMENT)");
        return SOFT_E_BAD_ARGUMENT;
    }
    if (!CryptoInit())
        return SOFT_E_CRYPTO;
    std::lock_guard<SrwMutex> lock(m_mutex);
    for (u32 u4Slot = 0; u4Slot <= SLOT_ID_MAX; ++u4Slot) {
        m_slots[u4Slot].reset();
        m_parked[u4Slot].reset();
        m_astrUnavailable[u4Slot].clear();
    }
    m_hashes.clear();
    u32 u4Result = m_store.Open(strFolder);
    if (u4Result == SOFT_OK)
        LoadStoreLocked();
    return u4Result;
}

void SoftToken::CloseStore()
{
    std::lock_guard<SrwMutex> lock(m_mutex);
    for (u32 u4Slot = 0; u4Slot <= SLOT_ID_MAX; ++u4Slot) {
        m_slots[u4Slot].reset();
        m_parked[u4Slot].reset();
        m_astrUnavailable[u4Slot].clear();
    }
    m_hashes.clear();
    m_store.Close();
    m_store.StartLoad();
}

u32 SoftToken::StoreReport(char *pszOut, u32 *pu4Len)
{
    if (pu4Len == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    std::lock_guard<SrwMutex> lock(m_mutex);
    std::string strText = m_store.Report();
    // The length includes the terminating zero, so a report of 10 characters is passed on as 11
    // bytes.
    return CopyOutBytes(reinterpret_cast<const u8 *>(strText.c_str()), static_cast<u32>(strText.size() + 1),
                        reinterpret_cast<u8 *>(pszOut), pu4Len);
}

void SoftToken::ApplyStoreSettingsTo(SoftKeyConfig *pCfg)
{
    std::lock_guard<SrwMutex> lock(m_mutex);
    if (m_store.IsOpen())
        ApplyStoreSettings(m_store.Settings(), pCfg);
}

} // namespace softtoken
