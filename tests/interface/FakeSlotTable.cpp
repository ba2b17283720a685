/*
 * Plays the slot library in memory, so that driver code calling through g_SlotFunctionList meets a
 * key whose answers a test has scripted. The constructor resets one static state, fills a table
 * with the fakes and installs it; the destructor puts the saved table back. A typical entry writes
 * its arguments to the call record, asks Fault whether to return an injected code, and only then
 * reads or changes the containers. The fakes and the FakeSlotTable methods share that one state,
 * so only one object should be alive at a time.
 */
#include "FakeSlotTable.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

#include "interface/UserPin.h"
#include "slot/SlotLibrary.h"

namespace {

// Null except between the constructor and destructor of a FakeSlotTable. The fakes dereference it
// without a check, so they may run only while such an object lives.
FakeSlotState *g_pState = nullptr;
// Each hash gets this same handle, so created and destroyed hashes are told apart by the two
// counters, not by handle.
constexpr u32 kFakeHashHandle = 0x77;
// Codes the fakes return of their own accord, as opposed to codes set through Fail.
constexpr u32 kFakeNoContainer = 0x5A00F009;
constexpr u32 kFakeBadArgument = 0x5A00F002;
constexpr u32 kFakeTooSmall = 0x5A00F005;
constexpr u32 kFakeNoCert = 0x5A00F00C;

// The format must start with the entry's name followed by a space, because CallNames cuts each
// record at its first space. The fakes call this before Fault, so a call that is made to fail is
// recorded too.
void Record(const char *pszFormat, ...)
{
    // vsnprintf cuts a longer record to 255 characters and still terminates it.
    char szText[256];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szText, sizeof(szText), pszFormat, args);
    va_end(args);
    g_pState->vCalls.push_back(szText);
}

// The injected code for this call of the entry, or 0.
u32 Fault(u32 u4Entry)
{
    // A fault stays in the map after it strikes. With u4SkipCalls 2 the first two calls get 0, and
    // the third and all later ones get the code, until Fail sets the entry anew.
    auto it = g_pState->mFaults.find(u4Entry);
    if (it == g_pState->mFaults.end()) {
        return 0;
    }
    if (it->second.u4SkipCalls > 0) {
        --it->second.u4SkipCalls;
        return 0;
    }
    return it->second.u4Code;
}

// Digest length in bytes; 0 marks an identifier not listed here, which FakeSetHashValue turns into
// a refusal.
u32 DigestLength(u32 u4HashId)
{
    switch (u4HashId) {
    case HASH_MD5: return 16;
    case HASH_SHA1: return 20;
    case HASH_SHA256: return 32;
    case HASH_SHA384: return 48;
    case HASH_SHA512: return 64;
    case HASH_SM3: return 32;
    default: return 0;
    }
}

// The length a call reports after writing u4Written bytes.
u32 ReportedLength(u32 u4Written)
{
    // Only the reported number is false: with 64 bytes written and a lie of 5000, the caller is
    // told 5000.
    return g_pState->u4ReportedLenLie != 0 ? g_pState->u4ReportedLenLie : u4Written;
}

// Null for an unknown id. The pointer goes into vContainers, so it is good only until a container
// is added or the list is cleared.
FakeContainer *FindContainer(u32 u4CntId)
{
    for (FakeContainer &cnt : g_pState->vContainers) {
        if (cnt.u4Id == u4CntId) {
            return &cnt;
        }
    }
    return nullptr;
}

// *pu4Len is the room on entry and the length on success. When the room is too small neither the
// buffer nor the length is touched.
u32 SLOTAPI FakeGetTarnId(u32 u4SlotId, u8 *pu1Id, u32 *pu4Len)
{
    Record("SlotGetTarnId %u", u4SlotId);
    if (u32 u4Code = Fault(SLOT_ENTRY_GETTARNID)) {
        return u4Code;
    }
    if (*pu4Len < g_pState->vTarnId.size()) {
        return kFakeTooSmall;
    }
    std::memcpy(pu1Id, g_pState->vTarnId.data(), g_pState->vTarnId.size());
    *pu4Len = static_cast<u32>(g_pState->vTarnId.size());
    return 0;
}

u32 SLOTAPI FakeGetDeviceInfo(u32 u4SlotId, BlkDevInfo *pInfo)
{
    Record("SlotGetDeviceInfo %u", u4SlotId);
    if (u32 u4Code = Fault(SLOT_ENTRY_GETDEVICEINFO)) {
        return u4Code;
    }
    // Cleared first, so that whatever the test does not script reads as zero.
    std::memset(pInfo, 0, sizeof(*pInfo));
    pInfo->m_u1KeyUsageSupport = g_pState->u1KeyUsageSupport;
    pInfo->m_blkHashSupRsa1024 = g_pState->ablkHashSup[0];
    pInfo->m_blkHashSupRsa2048 = g_pState->ablkHashSup[1];
    pInfo->m_blkHashSupSm2 = g_pState->ablkHashSup[2];
    pInfo->m_u4DeviceNumber = g_pState->u4DeviceNumber;
    return 0;
}

// The record keeps the caller's room, which is gone once *pu4Len is overwritten. An unscripted
// challenge is empty and succeeds with length 0.
u32 SLOTAPI FakeGetChallenge(u32 u4SlotId, u8 *pu1Challenge, u32 *pu4Len)
{
    Record("SlotGetChallenge %u %u", u4SlotId, *pu4Len);
    if (u32 u4Code = Fault(SLOT_ENTRY_GETCHALLENGE)) {
        return u4Code;
    }
    if (*pu4Len < g_pState->vChallenge.size()) {
        return kFakeTooSmall;
    }
    std::memcpy(pu1Challenge, g_pState->vChallenge.data(), g_pState->vChallenge.size());
    *pu4Len = static_cast<u32>(g_pState->vChallenge.size());
    return 0;
}

// Records only whether the token information was all zero bytes. Success drops the containers but
// leaves u4NextCntId alone, so ids from before are not handed out again; an injected fault keeps
// the containers.
u32 SLOTAPI FakeInitToken(u32 u4SlotId, const BlkTokenInfo *pInfo)
{
    static const BlkTokenInfo kZero{};
    Record("SlotInitToken %u %s", u4SlotId, std::memcmp(pInfo, &kZero, sizeof(kZero)) == 0 ? "zero" : "set");
    if (u32 u4Code = Fault(SLOT_ENTRY_INITTOKEN)) {
        return u4Code;
    }
    g_pState->vContainers.clear();
    return 0;
}

// Here u4Code is the caller's operation code, not an injected one. Nothing is stored beyond the
// record.
u32 SLOTAPI FakeSetKeyOperation(u32 u4SlotId, u32 u4Code, const char *pszTail)
{
    Record("SlotSetKeyOperation %u %u %s", u4SlotId, u4Code, pszTail);
    return Fault(SLOT_ENTRY_SETKEYOPERATION);
}

// The count goes up even when the call then fails, so u4Locks counts attempts. The hook runs
// before Fault is asked, so it can still arm a fault for this very call.
u32 SLOTAPI FakeLock(u32 u4SlotId)
{
    Record("SlotLock %u", u4SlotId);
    ++g_pState->u4Locks;
    if (g_pState->fnAfterLock) {
        g_pState->fnAfterLock();
    }
    return Fault(SLOT_ENTRY_LOCK);
}

// Counts attempts as FakeLock does, and does not check that a lock was taken.
u32 SLOTAPI FakeUnlock(u32 u4SlotId)
{
    Record("SlotUnlock %u", u4SlotId);
    ++g_pState->u4Unlocks;
    return Fault(SLOT_ENTRY_UNLOCK);
}

u32 SLOTAPI FakeEnumContainers(u32 u4SlotId, u32 *pu4Ids, u32 *pu4Count)
{
    Record("SlotEnumContainers %u %u", u4SlotId, *pu4Count);
    if (u32 u4Code = Fault(SLOT_ENTRY_ENUMCONTAINERS)) {
        return u4Code;
    }
    // Kept because *pu4Count is both the room and the result. With three containers and room for
    // two, two ids are written, the count is 2 and the call succeeds. An override changes the
    // reported count only, not the ids written.
    const u32 u4Capacity = *pu4Count;
    u32 u4Count = 0;
    for (const FakeContainer &cnt : g_pState->vContainers) {
        if (u4Count < u4Capacity) {
            pu4Ids[u4Count++] = cnt.u4Id;
        }
    }
    *pu4Count = g_pState->u4EnumCountOverride != 0 ? g_pState->u4EnumCountOverride : u4Count;
    return 0;
}

u32 SLOTAPI FakeGetContainerInfo(u32 u4CntId, BlkCntInfo *pInfo)
{
    Record("SlotGetContainerInfo %u", u4CntId);
    if (u32 u4Code = Fault(SLOT_ENTRY_GETCONTAINERINFO)) {
        return u4Code;
    }
    FakeContainer *pCnt = FindContainer(u4CntId);
    if (pCnt == nullptr) {
        return kFakeNoContainer;
    }
    *pInfo = pCnt->blkInfo;
    return 0;
}

u32 SLOTAPI FakeCreateContainer(u32 u4SlotId, const char *pszName, u32 *pu4CntId)
{
    Record("SlotCreateContainer %u %s", u4SlotId, pszName != nullptr ? pszName : "(null)");
    if (u32 u4Code = Fault(SLOT_ENTRY_CREATECONTAINER)) {
        return u4Code;
    }
    // The new container takes the lowest free number from 1 up: with 1 and 3 in use it gets 2.
    std::set<u32> used;
    for (const FakeContainer &cnt : g_pState->vContainers) {
        used.insert(cnt.blkInfo.m_u1CntNumber);
    }
    u32 u4Number = 1;
    while (used.count(u4Number) != 0) {
        ++u4Number;
    }
    FakeContainer cnt;
    cnt.u4Id = g_pState->u4NextCntId++;
    cnt.blkInfo.m_u1CntNumber = static_cast<u8>(u4Number);
    // A key type is the algorithm id less one, so leaving it at 0 would look like algorithm 1.
    // 0xFF stands for no key.
    cnt.blkInfo.m_blkAttrSign.m_u4KeyType = 0xFF;
    cnt.blkInfo.m_blkAttrExch.m_u4KeyType = 0xFF;
    cnt.strName = pszName != nullptr ? pszName : "";
    g_pState->vContainers.push_back(cnt);
    *pu4CntId = cnt.u4Id;
    return 0;
}

// The flag is written to the record in hexadecimal and changes nothing in the container.
u32 SLOTAPI FakeSetContainerFlag(u32 u4CntId, u32 u4Flag)
{
    Record("SlotSetContainerFlag %u %X", u4CntId, u4Flag);
    return Fault(SLOT_ENTRY_SETCONTAINERFLAG);
}

// Accepts whatever PIN it is given unless a fault is set. The record shows only the length; the
// bytes go to vLastPin, even for a call that fails.
u32 SLOTAPI FakeVerifyPin(u32 u4SlotId, u32 u4Type, const u8 *pu1Pin, u32 u4Len)
{
    Record("SlotVerifyPin %u %u %u", u4SlotId, u4Type, u4Len);
    g_pState->vLastPin.assign(pu1Pin, pu1Pin + u4Len);
    // Runs after the PIN is stored and before Fault, so the hook can decide the result of this
    // call.
    if (g_pState->fnInVerifyPin) {
        g_pState->fnInVerifyPin();
    }
    return Fault(SLOT_ENTRY_VERIFYPIN);
}

u32 SLOTAPI FakeGenKeyPair(u32 u4CntId, u32 u4KeySpec, u32 u4AlgId, u32 u4Bits, u32 u4Usage)
{
    Record("SlotGenKeyPair %u %u %u %u %u", u4CntId, u4KeySpec, u4AlgId, u4Bits, u4Usage);
    if (u32 u4Code = Fault(SLOT_ENTRY_GENKEYPAIR)) {
        return u4Code;
    }
    FakeContainer *pCnt = FindContainer(u4CntId);
    if (pCnt == nullptr) {
        return kFakeNoContainer;
    }
    // Any key spec other than KEYSPEC_SIGNATURE selects the exchange key.
    BlkKeyAttr &attr = u4KeySpec == KEYSPEC_SIGNATURE ? pCnt->blkInfo.m_blkAttrSign : pCnt->blkInfo.m_blkAttrExch;
    BlkPubKey &blk = u4KeySpec == KEYSPEC_SIGNATURE ? pCnt->blkSign : pCnt->blkExch;
    // Set outright, not OR-ed, so a certificate bit left by an earlier key is cleared.
    attr.m_u4ExistFlag = 3;
    attr.m_u4KeyType = u4AlgId - 1;
    attr.m_u4ModBits = u4Bits;
    FakePublicKey(u4CntId, u4KeySpec, u4AlgId, u4Bits, &blk);
    // FakePublicKey never yields a zero first X byte, so this is the one way a generated key gets
    // one. With 2 rounds set, the first two SM2 generations have it and the third does not. A
    // generation that failed above uses up no round.
    if (u4AlgId == ALG_SM2 && g_pState->u4Sm2LeadingZeroRounds > 0) {
        --g_pState->u4Sm2LeadingZeroRounds;
        blk.m_sm2.m_au1X[0] = 0;
    }
    return 0;
}

u32 SLOTAPI FakeExportPublicKey(u32 u4CntId, u32 u4KeySpec, BlkPubKey *pBlk)
{
    Record("SlotExportPublicKey %u %u", u4CntId, u4KeySpec);
    if (u32 u4Code = Fault(SLOT_ENTRY_EXPORTPUBLICKEY)) {
        return u4Code;
    }
    // Looked up before the lie is considered, so an unknown container is refused even by a lying
    // device.
    FakeContainer *pCnt = FindContainer(u4CntId);
    if (pCnt == nullptr) {
        return kFakeNoContainer;
    }
    *pBlk = g_pState->bExportLie ? g_pState->blkExportLie
                                 : (u4KeySpec == KEYSPEC_SIGNATURE ? pCnt->blkSign : pCnt->blkExch);
    return 0;
}

// Any hash identifier is accepted here; an unknown one is refused only in FakeSetHashValue. The
// counter rises on success only.
u32 SLOTAPI FakeCreateHash(u32 u4SlotId, u32 u4HashId, u32 *pu4Hash)
{
    Record("SlotCreateHash %u %08X", u4SlotId, u4HashId);
    if (u32 u4Code = Fault(SLOT_ENTRY_CREATEHASH)) {
        return u4Code;
    }
    ++g_pState->u4HashesCreated;
    g_pState->u4LastHashId = u4HashId;
    *pu4Hash = kFakeHashHandle;
    return 0;
}

u32 SLOTAPI FakeSetHashValue(u32 u4Hash, const u8 *pu1Digest)
{
    Record("SlotSetHashValue %X", u4Hash);
    if (u32 u4Code = Fault(SLOT_ENTRY_SETHASHVALUE)) {
        return u4Code;
    }
    // The device takes the digest length from the hash identifier.
    const u32 u4DigestLen = DigestLength(g_pState->u4LastHashId);
    if (u4DigestLen == 0) {
        return kFakeBadArgument;
    }
    // Reads as many bytes as the identifier implies, 32 for HASH_SHA256, so the caller's buffer
    // must hold that many.
    g_pState->vLastDigest.assign(pu1Digest, pu1Digest + u4DigestLen);
    return 0;
}

// Counted before Fault, so u4HashesDestroyed includes destructions that were made to fail.
u32 SLOTAPI FakeDestroyHash(u32 u4Hash)
{
    Record("SlotDestroyHash %X", u4Hash);
    ++g_pState->u4HashesDestroyed;
    return Fault(SLOT_ENTRY_DESTROYHASH);
}

u32 SLOTAPI FakeSignHash(u32 u4CntId, u32 u4KeySpec, u32 u4Hash, u8 *pu1Sig, u32 *pu4SigLen)
{
    Record("SlotSignHash %u %u %X %u", u4CntId, u4KeySpec, u4Hash, *pu4SigLen);
    if (u32 u4Code = Fault(SLOT_ENTRY_SIGNHASH)) {
        return u4Code;
    }
    FakeContainer *pCnt = FindContainer(u4CntId);
    if (pCnt == nullptr) {
        return kFakeNoContainer;
    }
    // Key type 1 signs with 64 bytes; otherwise the length follows the modulus, so 1024 bits give
    // 128 bytes.
    u32 u4Len = pCnt->blkInfo.m_blkAttrSign.m_u4KeyType == 1 ? 64 : pCnt->blkInfo.m_blkAttrSign.m_u4ModBits / 8;
    if (g_pState->u4SignatureLen != 0) {
        u4Len = g_pState->u4SignatureLen;
    }
    // A lying device must not refuse for lack of room, so the length is cut to fit instead. For a
    // 256-byte signature, room for 128 and a lie of 5000, 128 bytes are written and 5000 reported.
    if (g_pState->u4ReportedLenLie != 0) {
        u4Len = std::min(u4Len, *pu4SigLen);
    } else if (u4Len > *pu4SigLen) {
        return kFakeTooSmall;
    }
    // A recognisable pattern: A0, A1 and so on, wrapping to 00 at index 96.
    for (u32 i = 0; i < u4Len; ++i) {
        pu1Sig[i] = static_cast<u8>(0xA0 + i);
    }
    *pu4SigLen = ReportedLength(u4Len);
    return 0;
}

u32 SLOTAPI FakeAsymDecrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,
                            u32 *pu4OutLen)
{
    Record("SlotAsymDecrypt %u %u %u %u %u", u4CntId, u4KeySpec, u4Mode, u4InLen, *pu4OutLen);
    if (u32 u4Code = Fault(SLOT_ENTRY_ASYMDECRYPT)) {
        return u4Code;
    }
    // Kept before the room check, so a test can see the input even when the call ends in
    // kFakeTooSmall. The answer is the scripted plaintext and does not depend on this input.
    g_pState->vLastDecryptInput.assign(pu1In, pu1In + u4InLen);
    u32 u4Len = static_cast<u32>(g_pState->vPlaintext.size());
    if (g_pState->u4ReportedLenLie != 0) {
        u4Len = std::min(u4Len, *pu4OutLen);
    } else if (u4Len > *pu4OutLen) {
        return kFakeTooSmall;
    }
    std::memcpy(pu1Out, g_pState->vPlaintext.data(), u4Len);
    *pu4OutLen = ReportedLength(u4Len);
    return 0;
}

// What a real key does: the certificate is kept with the key and the key's
// presence bits show it.
void StoreCert(FakeContainer *pCnt, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen)
{
    // Shared by FakeWriteCert and SetCert, so a certificate placed by a test looks the same to the
    // driver as one it wrote itself.
    std::vector<u8> &vCert = u4KeySpec == KEYSPEC_SIGNATURE ? pCnt->vSignCert : pCnt->vExchCert;
    BlkKeyAttr &attr = u4KeySpec == KEYSPEC_SIGNATURE ? pCnt->blkInfo.m_blkAttrSign : pCnt->blkInfo.m_blkAttrExch;
    vCert.assign(pu1Cert, pu1Cert + u4CertLen);
    // OR-ed in, so the bits that show the key pair stay set.
    attr.m_u4ExistFlag |= EXIST_CERT;
}

u32 SLOTAPI FakeWriteCert(u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen)
{
    Record("SlotWriteCert %u %u %u", u4CntId, u4KeySpec, u4CertLen);
    if (u32 u4Code = Fault(SLOT_ENTRY_WRITECERT)) {
        return u4Code;
    }
    FakeContainer *pCnt = FindContainer(u4CntId);
    if (pCnt == nullptr) {
        return kFakeNoContainer;
    }
    // Needed because StoreCert would take any other value for the exchange key.
    if (u4KeySpec != KEYSPEC_SIGNATURE && u4KeySpec != KEYSPEC_EXCHANGE) {
        return kFakeBadArgument;
    }
    StoreCert(pCnt, u4KeySpec, pu1Cert, u4CertLen);
    return 0;
}

u32 SLOTAPI FakeReadCert(u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen)
{
    Record("SlotReadCert %u %u %u", u4CntId, u4KeySpec, *pu4CertLen);
    if (u32 u4Code = Fault(SLOT_ENTRY_READCERT)) {
        return u4Code;
    }
    FakeContainer *pCnt = FindContainer(u4CntId);
    if (pCnt == nullptr) {
        return kFakeNoContainer;
    }
    const std::vector<u8> &vCert = u4KeySpec == KEYSPEC_SIGNATURE ? pCnt->vSignCert : pCnt->vExchCert;
    if (vCert.empty()) {
        return kFakeNoCert;
    }
    // This entry reports the size needed: a 900-byte certificate with room for 500 gives 900 and
    // kFakeTooSmall, so the caller can retry.
    if (vCert.size() > *pu4CertLen) {
        *pu4CertLen = static_cast<u32>(vCert.size());
        return kFakeTooSmall;
    }
    // The whole certificate is copied even when the override reports another length.
    std::memcpy(pu1Cert, vCert.data(), vCert.size());
    *pu4CertLen = g_pState->u4ReadCertLenOverride != 0 ? g_pState->u4ReadCertLenOverride
                                                       : static_cast<u32>(vCert.size());
    return 0;
}

u32 SLOTAPI FakeGetTokenInfo(u32 u4SlotId, BlkTokenInfo *pInfo)
{
    Record("SlotGetTokenInfo %u", u4SlotId);
    if (u32 u4Code = Fault(SLOT_ENTRY_GETTOKENINFO)) {
        return u4Code;
    }
    std::memset(pInfo, 0, sizeof(*pInfo));
    pInfo->m_u4Capability = g_pState->u4Capability;
    return 0;
}

// There are two ways to fail: an injected code fails the call itself, while u4TestKeyPairOk set to
// 0 lets the call succeed and report a bad pair.
u32 SLOTAPI FakeTestKeyPair(u32 u4CntId, u32 u4KeySpec, u32 *pu4Ok)
{
    Record("SlotTestKeyPair %u %u", u4CntId, u4KeySpec);
    if (u32 u4Code = Fault(SLOT_ENTRY_TESTKEYPAIR)) {
        return u4Code;
    }
    *pu4Ok = g_pState->u4TestKeyPairOk;
    return 0;
}

// Record reads three words of pu4Select and two of pu4Select2 before any check, so both must be
// that long.
u32 SLOTAPI FakeGetKeyAttribute(u32 u4SlotId, const u32 *pu4Select, const u32 *pu4Select2, u8 *pu1Out, u32 *pu4OutLen)
{
    Record("SlotGetKeyAttribute %u %u %u %u %u %u %u", u4SlotId, pu4Select[0], pu4Select[1], pu4Select[2],
           pu4Select2[0], pu4Select2[1], *pu4OutLen);
    if (u32 u4Code = Fault(SLOT_ENTRY_GETKEYATTRIBUTE)) {
        return u4Code;
    }
    // The third selector indexes au1Usage, which has three bytes, so 2 is the highest allowed.
    if (*pu4OutLen < 1 || pu4Select[2] > 2) {
        return kFakeBadArgument;
    }
    pu1Out[0] = g_pState->au1Usage[pu4Select[2]];
    return 0;
}

u32 SLOTAPI FakeHashData(u32 u4Hash, const u8 *pu1Data, u32 u4DataLen, u32 u4Final)
{
    Record("SlotHashData %X %u %u", u4Hash, u4DataLen, u4Final);
    if (u32 u4Code = Fault(SLOT_ENTRY_HASHDATA)) {
        return u4Code;
    }
    // Each call replaces the data, so after hashing in pieces only the last piece is left.
    g_pState->vLastHashData.assign(pu1Data, pu1Data + u4DataLen);
    return 0;
}

// No signature is checked. An injected fault comes first; otherwise the scripted result is
// returned, 0 by default.
u32 SLOTAPI FakeVerifySignature(u32 u4SlotId, const BlkPubKey *pBlk, u32 u4Hash, const u8 *pu1Sig, u32 u4SigLen)
{
    Record("SlotVerifySignature %u %u %X %u", u4SlotId, pBlk->m_u4ModLen, u4Hash, u4SigLen);
    if (u32 u4Code = Fault(SLOT_ENTRY_VERIFYSIGNATURE)) {
        return u4Code;
    }
    return g_pState->u4VerifySignatureResult;
}

u32 SLOTAPI FakeAsymEncrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,
                            u32 *pu4OutLen)
{
    Record("SlotAsymEncrypt %u %u %u %u %u", u4CntId, u4KeySpec, u4Mode, u4InLen, *pu4OutLen);
    if (u32 u4Code = Fault(SLOT_ENTRY_ASYMENCRYPT)) {
        return u4Code;
    }
    // Without a scripted ciphertext the input is echoed. FakeAsymDecrypt does not undo this, since
    // it returns vPlaintext, so an encrypt-and-decrypt round trip matches only if the test sets
    // vPlaintext to the data being encrypted.
    std::vector<u8> vOut = g_pState->vCiphertext.empty() ? std::vector<u8>(pu1In, pu1In + u4InLen)
                                                         : g_pState->vCiphertext;
    u32 u4Len = static_cast<u32>(vOut.size());
    if (g_pState->u4ReportedLenLie != 0) {
        u4Len = std::min(u4Len, *pu4OutLen);
    } else if (u4Len > *pu4OutLen) {
        return kFakeTooSmall;
    }
    std::memcpy(pu1Out, vOut.data(), u4Len);
    *pu4OutLen = ReportedLength(u4Len);
    return 0;
}

// Fills the table places that have no fake. CountCalls("Unexpected") tells a test whether the
// driver reached one, though not which.
u32 SLOTAPI FakeUnexpected()
{
    Record("Unexpected");
    return kFakeBadArgument;
}

// Outlives each FakeSlotTable; the next constructor resets it.
FakeSlotState g_state;

} // namespace

void FakePublicKey(u32 u4CntId, u32 u4KeySpec, u32 u4AlgId, u32 u4Bits, BlkPubKey *pblkPubKey)
{
    std::memset(pblkPubKey, 0, sizeof(*pblkPubKey));
    pblkPubKey->m_u4AlgId = u4AlgId;
    // Container 256 (0x100), key spec 2 and 1024 bits give 1792 + 6 + 1024 = 2822, which is 6 in a
    // byte. Key spec 1 gives 3, so the two keys of a container differ.
    const u8 u1Seed = static_cast<u8>(u4CntId * 7 + u4KeySpec * 3 + u4Bits);
    if (u4AlgId == ALG_SM2) {
        pblkPubKey->m_u4ModLen = 32;
        for (u32 i = 0; i < 32; ++i) {
            pblkPubKey->m_sm2.m_au1X[i] = static_cast<u8>(0x80 + u1Seed + i);
            pblkPubKey->m_sm2.m_au1Y[i] = static_cast<u8>(0x11 + u1Seed + i);
        }
        // Keeps the first byte of each coordinate from being zero, whatever the seed.
        pblkPubKey->m_sm2.m_au1X[0] |= 0x01;
        pblkPubKey->m_sm2.m_au1Y[0] |= 0x01;
        return;
    }
    const u32 u4ModLen = u4Bits / 8;
    pblkPubKey->m_u4ModLen = u4ModLen;
    // The exponent bytes 01 00 01 are 65537.
    pblkPubKey->m_rsa.m_u4ExpLen = 3;
    pblkPubKey->m_rsa.m_au1Exp[0] = 0x01;
    pblkPubKey->m_rsa.m_au1Exp[1] = 0x00;
    pblkPubKey->m_rsa.m_au1Exp[2] = 0x01;
    // The second limit keeps an oversized key length from writing past the modulus field.
    for (u32 i = 0; i < u4ModLen && i < BLK_PUBKEY_FIELD; ++i) {
        pblkPubKey->m_rsa.m_au1Mod[i] = static_cast<u8>(u1Seed + i * 13);
    }
    // The top bit makes the modulus as long as its stated bit length. With seed 6 it starts 86,
    // 13.
    pblkPubKey->m_rsa.m_au1Mod[0] |= 0x80;
}

FakeSlotTable::FakeSlotTable() : m_saved(g_SlotFunctionList)
{
    g_state = FakeSlotState();
    g_state.vTarnId.assign({'A', 'A', 'A', 'A', 'B', 'B', 'B', 'B', 'C', 'C', 'C', 'C', 'D', 'D', 'D', 'D'});
    g_state.vPlaintext.assign({'s', 'e', 's', 's', 'i', 'o', 'n'});
    g_pState = &g_state;
    // Refusals the driver remembers from an earlier test would otherwise carry over to this key.
    ForgetAllPinRefusals();

    SlotFunctionList list = m_saved;
    // Treats the function pointers from SlotInitialize on as one array, which relies on
    // SLOT_FUNCTION_COUNT pointers lying there without a gap. This must come before the
    // assignments below, or it would overwrite them.
    auto ppEntries = reinterpret_cast<void **>(&list.SlotInitialize);
    for (u32 i = 0; i < SLOT_FUNCTION_COUNT; ++i) {
        ppEntries[i] = reinterpret_cast<void *>(&FakeUnexpected);
    }
    list.SlotLock = FakeLock;
    list.SlotUnlock = FakeUnlock;
    list.SlotGetTarnId = FakeGetTarnId;
    list.SlotGetDeviceInfo = FakeGetDeviceInfo;
    list.SlotGetChallenge = FakeGetChallenge;
    list.SlotInitToken = FakeInitToken;
    list.SlotSetKeyOperation = FakeSetKeyOperation;
    list.SlotEnumContainers = FakeEnumContainers;
    list.SlotGetContainerInfo = FakeGetContainerInfo;
    list.SlotCreateContainer = FakeCreateContainer;
    list.SlotSetContainerFlag = FakeSetContainerFlag;
    list.SlotVerifyPin = FakeVerifyPin;
    list.SlotGenKeyPair = FakeGenKeyPair;
    list.SlotExportPublicKey = FakeExportPublicKey;
    list.SlotCreateHash = FakeCreateHash;
    list.SlotSetHashValue = FakeSetHashValue;
    list.SlotDestroyHash = FakeDestroyHash;
    list.SlotSignHash = FakeSignHash;
    list.SlotAsymDecrypt = FakeAsymDecrypt;
    list.SlotWriteCert = FakeWriteCert;
    list.SlotReadCert = FakeReadCert;
    list.SlotGetTokenInfo = FakeGetTokenInfo;
    list.SlotTestKeyPair = FakeTestKeyPair;
    list.SlotGetKeyAttribute = FakeGetKeyAttribute;
    list.SlotHashData = FakeHashData;
    list.SlotVerifySignature = FakeVerifySignature;
    list.SlotAsymEncrypt = FakeAsymEncrypt;
    // Installed last, once the state and the whole table are ready.
    g_SlotFunctionList = list;
}

FakeSlotTable::~FakeSlotTable()
{
    // The table goes back before the pointer is cleared, so calls through it no longer reach a
    // fake without state.
    g_SlotFunctionList = m_saved;
    g_pState = nullptr;
}

FakeSlotState &FakeSlotTable::State()
{
    return g_state;
}

// Takes the number as given, without looking for a duplicate, unlike FakeCreateContainer. The
// first id is 256, which is how it appears in the call records.
u32 FakeSlotTable::AddContainer(u8 u1Number, u32 u4SignAlg, u32 u4SignBits, u32 u4ExchAlg, u32 u4ExchBits)
{
    FakeContainer cnt;
    cnt.u4Id = g_state.u4NextCntId++;
    cnt.blkInfo.m_u1CntNumber = u1Number;
    // Key type of an absent key: a value no algorithm maps to.
    cnt.blkInfo.m_blkAttrSign.m_u4KeyType = 0xFF;
    cnt.blkInfo.m_blkAttrExch.m_u4KeyType = 0xFF;
    if (u4SignAlg != 0) {
        // 3 is the presence value FakeGenKeyPair sets too, so the pair looks generated. The id
        // must already be assigned, since the public key is derived from it.
        cnt.blkInfo.m_blkAttrSign = {3, u4SignAlg - 1, u4SignBits, {}};
        FakePublicKey(cnt.u4Id, KEYSPEC_SIGNATURE, u4SignAlg, u4SignBits, &cnt.blkSign);
    }
    if (u4ExchAlg != 0) {
        cnt.blkInfo.m_blkAttrExch = {3, u4ExchAlg - 1, u4ExchBits, {}};
        FakePublicKey(cnt.u4Id, KEYSPEC_EXCHANGE, u4ExchAlg, u4ExchBits, &cnt.blkExch);
    }
    g_state.vContainers.push_back(cnt);
    return cnt.u4Id;
}

void FakeSlotTable::Fail(u32 u4Entry, u32 u4Code, u32 u4SkipCalls)
{
    // A second Fail for an entry replaces the first, with its skip count; code 0 switches the
    // fault off.
    g_state.mFaults[u4Entry] = FakeFault{u4Code, u4SkipCalls};
}

std::vector<std::string> FakeSlotTable::CallNames() const
{
    std::vector<std::string> names;
    for (const std::string &strCall : g_state.vCalls) {
        // "SlotLock 1" gives "SlotLock"; a record without a space is kept whole.
        names.push_back(strCall.substr(0, strCall.find(' ')));
    }
    return names;
}

// Matches the full name exactly and includes calls that failed.
size_t FakeSlotTable::CountCalls(const std::string &strName) const
{
    std::vector<std::string> names = CallNames();
    return static_cast<size_t>(std::count(names.begin(), names.end(), strName));
}

// Leaves no trace in the call record. An unknown container id is ignored, so the id must come from
// AddContainer or a created container.
void FakeSlotTable::SetCert(u32 u4CntId, u32 u4KeySpec, const std::vector<u8> &vCert)
{
    FakeContainer *pCnt = FindContainer(u4CntId);
    if (pCnt != nullptr) {
        StoreCert(pCnt, u4KeySpec, vCert.data(), static_cast<u32>(vCert.size()));
    }
}

// Returns a copy. An unknown container and a key without a certificate both give an empty result.
std::vector<u8> FakeSlotTable::Cert(u32 u4CntId, u32 u4KeySpec) const
{
    for (const FakeContainer &cnt : g_state.vContainers) {
        if (cnt.u4Id == u4CntId) {
            return u4KeySpec == KEYSPEC_SIGNATURE ? cnt.vSignCert : cnt.vExchCert;
        }
    }
    return {};
}
