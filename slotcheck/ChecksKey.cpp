// The read-only checks of the key: identity, records, containers,
// certificates, hash objects and the slot lock. None changes the key or
// presents a PIN.
#include <windows.h>
#include <wincrypt.h>

#include <cstring>

#include "interface/CertChecks.h"
#include "interface/SelfTests.h"
#include "slotcheck/CheckContext.h"
#include "slotcheck/GuardedArea.h"
#include "tarn/RunningThread.h"

namespace slotcheck {
namespace {

// In characters; CheckIdentityText accepts no other length, although the room for an identifier is
// 32 bytes.
constexpr u32 kTarnIdTextLen = 16;
// How long a thread that should get a lock at once is given. Reached only
// when the library is broken; generous, since a loaded machine stalls.
constexpr DWORD kLockBoundMs = 30000;
// The two fills are complements (0xA5 ^ 0x5A = 0xFF), so a byte that was left alone differs
// between the areas in all its bits. No single value can equal both.
constexpr u8 kFillA = 0xA5;
constexpr u8 kFillB = 0x5A;

// One past the last byte that two calls, into areas filled with kFillA and
// kFillB, both wrote: a byte the library wrote holds the same value after
// both calls, one it left alone still differs.
u32 WrittenExtent(const u8 *pu1A, const u8 *pu1B, u32 u4Room)
{
    // Searches from the end for the last byte on which the areas agree. With a room of 32 and the
    // same 16 bytes written by both calls, bytes 31 to 16 differ and i stops at 16. Gaps before
    // that byte are not noticed, and a last byte that the two calls wrote with different values
    // counts as unwritten.
    for (u32 i = u4Room; i > 0; --i) {
        if (pu1A[i - 1] == pu1B[i - 1]) {
            return i;
        }
    }
    return 0;
}

// Compares the first 24 bytes of each hash record, the device number and the key usage byte. Other
// bytes of the record may differ between two reads without counting as a difference.
bool SameDeviceFields(const BlkDevInfo &a, const BlkDevInfo &b)
{
    const BlkHashSup *apA[3] = {&a.m_blkHashSupRsa1024, &a.m_blkHashSupRsa2048, &a.m_blkHashSupSm2};
    const BlkHashSup *apB[3] = {&b.m_blkHashSupRsa1024, &b.m_blkHashSupRsa2048, &b.m_blkHashSupSm2};
    for (int i = 0; i < 3; ++i) {
        if (std::memcmp(apA[i], apB[i], 24) != 0) {
            return false;
        }
    }
    return a.m_u4DeviceNumber == b.m_u4DeviceNumber && a.m_u1KeyUsageSupport == b.m_u1KeyUsageSupport;
}

// Uses the number from the container's record, which is not the id that the library's calls take.
std::string CntName(const ContainerSnapshot &cnt)
{
    return Fmt("container #%u", cnt.info.m_u1CntNumber);
}

const char *SpecName(u32 u4KeySpec)
{
    return u4KeySpec == KEYSPEC_SIGNATURE ? "signature" : "exchange";
}

// A certificate read with the driver's room of 4096, twice (into areas
// filled differently), with what the library wrote and reported.
struct CertRead {
    u32 u4Result = 0;
    // As the first read reported it; on a faulty answer it may exceed the room.
    u32 u4Len = 0;
    // Found by comparing the two areas, independently of the reported length.
    u32 u4Written = 0;
    bool bOverran = false;
    bool bStable = true;
    // Filled only when the first read succeeded and its length fits the room, and empty otherwise.
    Bytes vCert;
};

// Only gathers; CheckOneCert judges. Both reads go to separate guarded areas with different fills,
// which is what allows the written extent to be told from the reported length.
CertRead ReadCertTwice(CheckContext &ctx, u32 u4CntId, u32 u4KeySpec)
{
    CertRead read;
    GuardedArea a(CERT_CAPACITY, kFillA);
    GuardedArea b(CERT_CAPACITY, kFillB);
    u32 u4LenA = CERT_CAPACITY;
    u32 u4LenB = CERT_CAPACITY;
    read.u4Result = ctx.T().SlotReadCert(u4CntId, u4KeySpec, a.Data(), &u4LenA);
    const u32 u4ResultB = ctx.T().SlotReadCert(u4CntId, u4KeySpec, b.Data(), &u4LenB);
    read.bOverran = a.Overran() || b.Overran();
    read.u4Len = u4LenA;
    read.bStable = u4ResultB == read.u4Result && u4LenB == u4LenA;
    read.u4Written = WrittenExtent(a.Data(), b.Data(), CERT_CAPACITY);
    // The reported length is used for copying only after it is known to fit. A larger one would
    // make the copy and the comparison read past the areas.
    if (read.u4Result == 0 && u4LenA <= CERT_CAPACITY) {
        read.vCert.assign(a.Data(), a.Data() + u4LenA);
        // Compared over the reported length only, since the bytes behind it still hold the two
        // different fills.
        read.bStable = read.bStable && std::memcmp(a.Data(), b.Data(), u4LenA) == 0;
    }
    return read;
}

} // namespace

// The tests run from the transfer to the content, and each relies on the ones before it: the bytes
// must have arrived whole before they are decoded, and must decode before their key and name are
// compared. It returns at the first failure. A success also appends a line, so the detail has an
// entry for each certificate.
bool CheckOneCert(CheckContext &ctx, u32 u4CntId, u32 u4KeySpec, const std::string &strWhat, std::string *pstrDetail)
{
    const CertRead read = ReadCertTwice(ctx, u4CntId, u4KeySpec);
    if (read.u4Result != 0) {
        *pstrDetail += strWhat + ": SlotReadCert(room 4096) answered " + Code(read.u4Result) + "; ";
        return false;
    }
    if (read.bOverran || read.u4Len > CERT_CAPACITY) {
        *pstrDetail += strWhat + Fmt(": %u bytes reported%s for a room of 4096; ", read.u4Len,
                                     read.bOverran ? ", written past the room" : "");
        return false;
    }
    // If more is reported than was written, the tail of vCert is fill and not certificate. A
    // report of 900 bytes with 880 written fails here.
    if (read.u4Len > read.u4Written) {
        *pstrDetail += strWhat + Fmt(": SlotReadCert reported %u bytes but wrote %u; ", read.u4Len, read.u4Written);
        return false;
    }
    if (!read.bStable) {
        *pstrDetail += strWhat + ": two reads gave different certificates; ";
        return false;
    }
    PCCERT_CONTEXT pCert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, read.vCert.data(),
                                                        static_cast<DWORD>(read.vCert.size()));
    if (pCert == nullptr) {
        *pstrDetail += strWhat + Fmt(": the %u bytes read do not decode as a certificate (crypt32); ", read.u4Len);
        return false;
    }
    // The context served only to prove that the bytes decode; the two checks below take the raw
    // bytes, so it can be released at once.
    CertFreeCertificateContext(pCert);
    if (!CheckCertPubKeyWithKeyPubKey(read.u4Len, read.vCert.data(), u4CntId, u4KeySpec)) {
        *pstrDetail += strWhat + ": the certificate's public key is not the key's own (VerifyKey 0x2); ";
        return false;
    }
    // The identifier is kept as counted bytes; the copy supplies the terminator that c_str()
    // promises.
    const std::string strTarnId(reinterpret_cast<const char *>(ctx.au1TarnId), ctx.u4TarnIdLen);
    if (!CheckCertCnWithTarnId(read.u4Len, read.vCert.data(), strTarnId.c_str(), ctx.u4TarnIdLen)) {
        *pstrDetail += strWhat + ": the certificate's common name is not the key's identifier (VerifyKey 0x1); ";
        return false;
    }
    *pstrDetail += strWhat + Fmt(": %u bytes, the key's own; ", read.u4Len);
    return true;
}

namespace {

// Calls f(container, keySpec, attr) for each key pair of the snapshot whose
// presence bits have all of u4Bits.
template <typename F>
u32 ForEachKeyPair(const CheckContext &ctx, u32 u4Bits, F f)
{
    // Walks the snapshot in ctx.vContainers and does not ask the device for the list again, so
    // callers check ctx.bContainers first. The returned count lets them tell an empty key, which
    // is skipped, from one where everything passed.
    u32 u4Count = 0;
    for (const ContainerSnapshot &cnt : ctx.vContainers) {
        for (u32 u4KeySpec : {KEYSPEC_SIGNATURE, KEYSPEC_EXCHANGE}) {
            const BlkKeyAttr &attr = u4KeySpec == KEYSPEC_SIGNATURE ? cnt.info.m_blkAttrSign : cnt.info.m_blkAttrExch;
            // Demands all the bits of the mask: for a mask of 3, a flag value of 1 gives 1 & 3 = 1
            // and is passed over.
            if ((attr.m_u4ExistFlag & u4Bits) == u4Bits) {
                ++u4Count;
                f(cnt, u4KeySpec, attr);
            }
        }
    }
    return u4Count;
}

// A second thread's try at SlotLock, on state that outlives the check when
// the thread never comes back.
struct LockProbe {
    u32 u4SlotId = 0;
    // Signalled when the probe's SlotLock has returned, with whatever answer; lResult tells which.
    HANDLE hLocked = nullptr;
    // Signalled after the probe has also given the lock back.
    HANDLE hDone = nullptr;
    // Holds the answer only once hLocked is signalled; before that it is the initial 0, which must
    // not be read as success.
    volatile LONG lResult = 0;
    // One reference for the check and one for the thread.
    volatile LONG lRefs = 2;
    // A pointer to the context's function table and not a copy, so the table has to stay in place
    // while the thread runs.
    const SlotFunctionList *pTable = nullptr;
    bool bUnlock = true;
};

// The decrement is atomic, so exactly one of the two holders sees 0 and frees the handles and the
// state. After calling this, a holder must not touch the probe again.
void ReleaseProbe(LockProbe *pProbe)
{
    if (InterlockedDecrement(&pProbe->lRefs) == 0) {
        CloseHandle(pProbe->hLocked);
        CloseHandle(pProbe->hDone);
        delete pProbe;
    }
}

DWORD WINAPI LockProbeThread(LPVOID pv)
{
    LockProbe *pProbe = static_cast<LockProbe *>(pv);
    const u32 u4Result = pProbe->pTable->SlotLock(pProbe->u4SlotId);
    // Stored before hLocked is signalled, so whoever wakes on that event reads the real answer.
    InterlockedExchange(&pProbe->lResult, static_cast<LONG>(u4Result));
    SetEvent(pProbe->hLocked);
    // A lock that was refused is not held and must not be unlocked.
    if (u4Result == 0 && pProbe->bUnlock) {
        pProbe->pTable->SlotUnlock(pProbe->u4SlotId);
    }
    SetEvent(pProbe->hDone);
    // Comes last, since the check may have let go already and this call may then free the probe.
    ReleaseProbe(pProbe);
    return 0;
}

LockProbe *StartLockProbe(CheckContext &ctx, u32 u4SlotId)
{
    LockProbe *pProbe = new LockProbe();
    pProbe->u4SlotId = u4SlotId;
    pProbe->pTable = &ctx.T();
    // Manual-reset events, initially clear: once signalled they stay so, and it does not matter
    // whether the check starts to wait before or after the probe gets there.
    pProbe->hLocked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pProbe->hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hThread = pProbe->hLocked != nullptr && pProbe->hDone != nullptr
                         ? CreateRunningThread(LockProbeThread, pProbe)
                         : nullptr;
    if (hThread == nullptr) {
        // No thread exists to drop the second reference, so the count is lowered to 1 and the
        // release below frees the probe at once.
        pProbe->lRefs = 1;
        ReleaseProbe(pProbe);
        return nullptr;
    }
    // Closing the handle does not end the thread. The check follows it through the two events and
    // has no need of the handle.
    CloseHandle(hThread);
    return pProbe;
}

} // namespace

void CheckIdentityRoom(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.KeyReady()) {
        SetSkip(out, "no key");
        return;
    }
    // Two reads into areas of the driver's 32 bytes, filled differently,
    // each ending at a page that allows no access.
    GuardedArea a(TARN_ID_MAX_LEN, kFillA);
    GuardedArea b(TARN_ID_MAX_LEN, kFillB);
    u32 u4LenA = TARN_ID_MAX_LEN;
    u32 u4LenB = TARN_ID_MAX_LEN;
    const u32 u4ResultA = ctx.T().SlotGetTarnId(ctx.u4SlotId, a.Data(), &u4LenA);
    const u32 u4ResultB = ctx.T().SlotGetTarnId(ctx.u4SlotId, b.Data(), &u4LenB);
    if (u4ResultA != 0 || u4ResultB != 0) {
        SetFail(out, Fmt("SlotGetTarnId(slot %u, room 32) answered %s and %s, expected 00000000", ctx.u4SlotId,
                         Code(u4ResultA).c_str(), Code(u4ResultB).c_str()));
        return;
    }
    // The identifier is kept even if the tests below fail, so that the length check can still
    // judge what was reported. The copy takes the whole room, whatever the reported length.
    ctx.u4TarnIdLen = u4LenA;
    std::memcpy(ctx.au1TarnId, a.Data(), TARN_ID_MAX_LEN);
    // A length beyond the room leaves this false: CheckIdentityLength then fails on the length
    // itself, and CheckIdentityText skips.
    ctx.bTarnId = u4LenA <= TARN_ID_MAX_LEN;
    // For the next two checks.
    ctx.tarnIdReads.u4LenA = u4LenA;
    ctx.tarnIdReads.u4LenB = u4LenB;
    std::memcpy(ctx.tarnIdReads.au1A, a.Data(), TARN_ID_MAX_LEN);
    std::memcpy(ctx.tarnIdReads.au1B, b.Data(), TARN_ID_MAX_LEN);
    ctx.tarnIdReads.bDone = true;
    // Judged only after both reads are stored, so an overrun fails this check without taking the
    // reads from the next two.
    if (a.Overran() || b.Overran()) {
        SetFail(out, Fmt("SlotGetTarnId wrote past its room of 32 bytes (%u bytes into the page after it)",
                         a.BytesWrittenPast() > b.BytesWrittenPast() ? a.BytesWrittenPast() : b.BytesWrittenPast()));
        return;
    }
    SetPass(out, Fmt("wrote %u bytes, within the room of 32", WrittenExtent(a.Data(), b.Data(), TARN_ID_MAX_LEN)));
}

// Judges the reads stored by CheckIdentityRoom and makes no call of its own, so that check has to
// run first.
void CheckIdentityLength(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.tarnIdReads.bDone) {
        SetSkip(out, "no identifier read");
        return;
    }
    const TarnIdReads &r = ctx.tarnIdReads;
    if (r.u4LenA > TARN_ID_MAX_LEN) {
        SetFail(out, Fmt("SlotGetTarnId reported %u bytes for a room of 32", r.u4LenA));
        return;
    }
    if (r.u4LenA != r.u4LenB) {
        SetFail(out, Fmt("SlotGetTarnId reported %u bytes, then %u", r.u4LenA, r.u4LenB));
        return;
    }
    const u32 u4Written = WrittenExtent(r.au1A, r.au1B, TARN_ID_MAX_LEN);
    // Only reporting more than was written is an error. A library that reports 16 and fills all 32
    // bytes passes, and the outcome shows both numbers.
    if (r.u4LenA > u4Written) {
        SetFail(out, Fmt("SlotGetTarnId reported %u bytes but wrote %u", r.u4LenA, u4Written));
        return;
    }
    SetPass(out, Fmt("reported %u bytes, wrote %u", r.u4LenA, u4Written));
}

void CheckIdentityText(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.tarnIdReads.bDone || !ctx.bTarnId) {
        SetSkip(out, "no identifier read");
        return;
    }
    const TarnIdReads &r = ctx.tarnIdReads;
    const std::string strText = "\"" + ctx.TarnIdText() + "\"";
    // The length is settled before the characters are looked at, so the loop below covers exactly
    // 16 bytes.
    if (r.u4LenA != kTarnIdTextLen) {
        SetFail(out, Fmt("%u bytes %s, expected the 16 characters of an authority key identifier", r.u4LenA,
                         strText.c_str()));
        return;
    }
    for (u32 i = 0; i < r.u4LenA; ++i) {
        // Accepts 0x21 to 0x7E. The space, 0x20, is refused together with the control characters,
        // and so is 0x7F.
        if (r.au1A[i] <= 0x20 || r.au1A[i] >= 0x7F) {
            SetFail(out, Fmt("byte %u of %s is 0x%02X, not a printable character", i, strText.c_str(), r.au1A[i]));
            return;
        }
    }
    if (std::memcmp(r.au1A, r.au1B, r.u4LenA) != 0) {
        SetFail(out, "two reads gave different identifiers: " + strText + " and \""
                         + std::string(reinterpret_cast<const char *>(r.au1B), r.u4LenB) + "\"");
        return;
    }
    SetPass(out, strText + ", the same on a second read");
}

// Two reads of a record by one entry, each into a zeroed area with a guard
// after it; false, with the check failed, when either read is refused or
// writes past the record. pszRefusal follows the expected answer.
template <typename Blk, typename Read>
bool ReadRecordTwice(CheckOutcome &out, const char *pszEntry, const char *pszRefusal, Read read, Blk *pblkA,
                     Blk *pblkB)
{
    // Zeroed, so a field that the library leaves alone reads as 0 in both copies. Unlike the
    // two-fill method, this does not show a record that was written only in part.
    GuardedArea a(sizeof(Blk), 0x00);
    GuardedArea b(sizeof(Blk), 0x00);
    const u32 u4ResultA = read(reinterpret_cast<Blk *>(a.Data()));
    const u32 u4ResultB = read(reinterpret_cast<Blk *>(b.Data()));
    if (u4ResultA != 0 || u4ResultB != 0) {
        SetFail(out, std::string(pszEntry) + " answered " + Code(u4ResultA) + " and " + Code(u4ResultB)
                         + ", expected 00000000" + pszRefusal);
        return false;
    }
    if (a.Overran() || b.Overran()) {
        SetFail(out, Fmt("%s wrote past the record's %u bytes", pszEntry, static_cast<u32>(sizeof(Blk))));
        return false;
    }
    // Copied out because the guarded areas end with this function. On false the caller's records
    // are left untouched.
    std::memcpy(pblkA, a.Data(), sizeof(Blk));
    std::memcpy(pblkB, b.Data(), sizeof(Blk));
    return true;
}

void CheckRecordsDevice(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.KeyReady()) {
        SetSkip(out, "no key");
        return;
    }
    BlkDevInfo blkA;
    BlkDevInfo blkB;
    if (!ReadRecordTwice(
            out, "SlotGetDeviceInfo", " (the driver then takes the key for one without key usage)",
            [&](BlkDevInfo *pblk) { return ctx.T().SlotGetDeviceInfo(ctx.u4SlotId, pblk); }, &blkA, &blkB)) {
        return;
    }
    // The first read is kept before the two are compared, so a difference fails this check but
    // still leaves later ones a device record; CheckHashObjects skips without bDev.
    ctx.dev = blkA;
    ctx.bDev = true;
    const std::string strValues =
        Fmt("device number 0x%08X, key usage byte %u (%s); hashes RSA-1024: %s; RSA-2048: %s; SM2: %s",
            blkA.m_u4DeviceNumber, blkA.m_u1KeyUsageSupport, blkA.m_u1KeyUsageSupport == 1 ? "supported" : "none",
            HashList(AdvertisedHashes(blkA.m_blkHashSupRsa1024)).c_str(),
            HashList(AdvertisedHashes(blkA.m_blkHashSupRsa2048)).c_str(),
            HashList(AdvertisedHashes(blkA.m_blkHashSupSm2)).c_str());
    // Compared by selected fields, so bytes outside them cannot fail the check.
    if (!SameDeviceFields(blkA, blkB)) {
        SetFail(out, "two reads differ; first: " + strValues);
        return;
    }
    SetPass(out, strValues + "; the same on a second read");
}

void CheckRecordsToken(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.KeyReady()) {
        SetSkip(out, "no key");
        return;
    }
    BlkTokenInfo blkA;
    BlkTokenInfo blkB;
    if (!ReadRecordTwice(
            out, "SlotGetTokenInfo", "",
            [&](BlkTokenInfo *pblk) { return ctx.T().SlotGetTokenInfo(ctx.u4SlotId, pblk); }, &blkA, &blkB)) {
        return;
    }
    // Kept before the comparison, as with the device record.
    ctx.tok = blkA;
    ctx.bTok = true;
    const u32 u4Cap = blkA.m_u4Capability;
    // Bit 24 has the value 0x01000000, so a capability of 0x01000000 reads as bit 24 set, C1C3C2,
    // and bit 25 clear.
    const std::string strValues =
        Fmt("capability 0x%08X: bit 24 %s (SM2 ciphertexts %s), bit 25 %s", u4Cap,
            (u4Cap & TOKEN_CAP_SM2_C1C3C2) ? "set" : "clear",
            (u4Cap & TOKEN_CAP_SM2_C1C3C2) ? "C1C3C2" : "C1C2C3",
            (u4Cap & TOKEN_CAP_TEST_KEYPAIR) ? "set (the device tests its key pairs)" : "clear (no self-test)");
    // The capability is the only field compared; the rest of the token record may differ between
    // the reads.
    if (blkB.m_u4Capability != u4Cap) {
        SetFail(out, Fmt("two reads differ: 0x%08X then 0x%08X", u4Cap, blkB.m_u4Capability));
        return;
    }
    SetPass(out, strValues + "; the same on a second read");
}

// Reads the list of ids and then each container's record. The output is cleared only once the list
// is good, so an earlier failure leaves the old snapshot; a failure at a later record leaves the
// containers read up to there.
bool ReadContainers(CheckContext &ctx, std::vector<ContainerSnapshot> *pvOut, std::string *pstrWhy)
{
    GuardedArea ids(CONTAINER_LIST_CAPACITY * sizeof(u32), 0xEE);
    u32 *pu4Ids = reinterpret_cast<u32 *>(ids.Data());
    // Goes in as the room, counted in ids and not in bytes, and comes back as the number of ids.
    u32 u4Count = CONTAINER_LIST_CAPACITY;
    const u32 u4Result = ctx.T().SlotEnumContainers(ctx.u4SlotId, pu4Ids, &u4Count);
    if (u4Result != 0) {
        *pstrWhy = "SlotEnumContainers(room 32) answered " + Code(u4Result);
        return false;
    }
    // Must precede the loop, which indexes the area by the returned count; more than 32 would run
    // it past the end.
    if (ids.Overran() || u4Count > CONTAINER_LIST_CAPACITY) {
        *pstrWhy = Fmt("SlotEnumContainers reported %u ids%s for a room of 32", u4Count,
                       ids.Overran() ? " and wrote past the room" : "");
        return false;
    }
    pvOut->clear();
    for (u32 i = 0; i < u4Count; ++i) {
        ContainerSnapshot cnt;
        cnt.u4CntId = pu4Ids[i];
        // Each record gets a guarded area of its own, so an overrun can be laid to the container
        // whose record was being read.
        GuardedArea info(sizeof(BlkCntInfo), 0x00);
        const u32 u4InfoResult =
            ctx.T().SlotGetContainerInfo(cnt.u4CntId, reinterpret_cast<BlkCntInfo *>(info.Data()));
        if (u4InfoResult != 0) {
            *pstrWhy = Fmt("SlotGetContainerInfo(id 0x%08X) answered %s", cnt.u4CntId, Code(u4InfoResult).c_str());
            return false;
        }
        if (info.Overran()) {
            *pstrWhy = Fmt("SlotGetContainerInfo(id 0x%08X) wrote past the record's 136 bytes", cnt.u4CntId);
            return false;
        }
        std::memcpy(&cnt.info, info.Data(), sizeof(cnt.info));
        pvOut->push_back(cnt);
    }
    return true;
}

void CheckContainersList(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.KeyReady()) {
        SetSkip(out, "no key");
        return;
    }
    std::string strWhy;
    if (!ReadContainers(ctx, &ctx.vContainers, &strWhy)) {
        SetFail(out, strWhy);
        return;
    }
    // Set as soon as the reads succeeded. Faults found in the list below fail this check, but the
    // later checks of keys and certificates can still use the snapshot.
    ctx.bContainers = true;
    std::string strList;
    std::string strBad;
    for (size_t i = 0; i < ctx.vContainers.size(); ++i) {
        const ContainerSnapshot &cnt = ctx.vContainers[i];
        const u8 u1Number = cnt.info.m_u1CntNumber;
        strList += Fmt("%s#%u", i == 0 ? "" : ", ", u1Number);
        for (u32 u4KeySpec : {KEYSPEC_SIGNATURE, KEYSPEC_EXCHANGE}) {
            const BlkKeyAttr &attr = u4KeySpec == KEYSPEC_SIGNATURE ? cnt.info.m_blkAttrSign : cnt.info.m_blkAttrExch;
            // Without a key pair the type and the bits describe nothing, so they are neither
            // listed nor judged.
            if ((attr.m_u4ExistFlag & EXIST_KEYPAIR) == 0) {
                continue;
            }
            strList += Fmt(" %s %s (flags %u)", u4KeySpec == KEYSPEC_SIGNATURE ? "sign" : "exch",
                           KeyPairName(attr).c_str(), attr.m_u4ExistFlag & 7);
            // Type 0 goes with 1024 or 2048 bits and type 1 with 256. Type 1 with 1024 bits, for
            // example, is reported.
            const bool bKnown = (attr.m_u4KeyType == 0 && (attr.m_u4ModBits == 1024 || attr.m_u4ModBits == 2048))
                                || (attr.m_u4KeyType == 1 && attr.m_u4ModBits == 256);
            if (!bKnown) {
                strBad += Fmt(" #%u %s key: type %u with %u bits is none the driver knows;", u1Number,
                              SpecName(u4KeySpec), attr.m_u4KeyType, attr.m_u4ModBits);
            }
        }
        if (u1Number == 0) {
            strBad += Fmt(" container id 0x%08X has number 0, which matches no index;", cnt.u4CntId);
        }
        // Looks only at earlier containers, so a clash is reported once and not from both sides:
        // numbers 1, 2, 1 give one report, at the third container.
        for (size_t j = 0; j < i; ++j) {
            if (ctx.vContainers[j].info.m_u1CntNumber == u1Number) {
                strBad += Fmt(" number %u given twice;", u1Number);
            }
            if (ctx.vContainers[j].u4CntId == cnt.u4CntId) {
                strBad += Fmt(" id 0x%08X listed twice;", cnt.u4CntId);
            }
        }
    }
    const std::string strSeen = ctx.vContainers.empty() ? std::string("no container")
                                                        : Fmt("%u container(s): ", static_cast<u32>(ctx.vContainers.size())) + strList;
    // All the faults are collected first, so one run names each of them beside the full list.
    if (!strBad.empty()) {
        SetFail(out, strSeen + ";" + TrimDetail(strBad));
        return;
    }
    SetPass(out, strSeen);
}

void CheckContainersPublicKeys(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.bContainers) {
        SetSkip(out, "no container list");
        return;
    }
    std::string strDetail;
    bool bOk = true;
    // A key pair that fails does not end the walk; it clears bOk, and the remaining pairs are
    // still exported and described.
    const u32 u4Pairs = ForEachKeyPair(ctx, EXIST_KEYPAIR, [&](const ContainerSnapshot &cnt, u32 u4KeySpec,
                                                                const BlkKeyAttr &attr) {
        BlkPubKey blk;
        std::string strWhy;
        const std::string strWhat = CntName(cnt) + " " + SpecName(u4KeySpec) + " " + KeyPairName(attr);
        if (ExportAndCheckPublicKey(ctx, cnt.u4CntId, u4KeySpec, attr, &blk, &strWhy)) {
            strDetail += strWhat + ": agrees; ";
        } else {
            strDetail += strWhat + ": " + strWhy + "; ";
            bOk = false;
        }
    });
    if (u4Pairs == 0) {
        SetSkip(out, "the key holds no key pair");
        return;
    }
    SetPassOrFail(out, bOk, strDetail);
}

void CheckCertsRead(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.bContainers) {
        SetSkip(out, "no container list");
        return;
    }
    std::string strDetail;
    bool bOk = true;
    const u32 u4Certs = ForEachKeyPair(ctx, EXIST_CERT, [&](const ContainerSnapshot &cnt, u32 u4KeySpec,
                                                             const BlkKeyAttr &) {
        // The call stands left of &&, so it runs even when bOk is already false. The other way
        // round, the first failure would keep the remaining certificates from being checked.
        bOk = CheckOneCert(ctx, cnt.u4CntId, u4KeySpec, CntName(cnt) + " " + SpecName(u4KeySpec), &strDetail) && bOk;
    });
    if (u4Certs == 0) {
        SetSkip(out, "the key holds no certificate");
        return;
    }
    SetPassOrFail(out, bOk, strDetail);
}

// Reads the certificate once with ample room to learn its length, then again with one byte too
// few. For 900 bytes the room is 899, and the library must refuse, report 900 and write nothing
// past the 899.
bool CheckSmallRoom(CheckContext &ctx, u32 u4CntId, u32 u4KeySpec, const std::string &strWhat, std::string *pstrDetail)
{
    u32 u4Full = CERT_CAPACITY;
    Bytes vFull(CERT_CAPACITY);
    const u32 u4FullResult = ctx.T().SlotReadCert(u4CntId, u4KeySpec, vFull.data(), &u4Full);
    // A length of 0 has to be turned away here: u4Full - 1 would wrap round to 0xFFFFFFFF and be
    // taken as the room.
    if (u4FullResult != 0 || u4Full == 0 || u4Full > CERT_CAPACITY) {
        *pstrDetail += strWhat + Fmt(": SlotReadCert(room 4096) answered %s with %u bytes; ",
                                     Code(u4FullResult).c_str(), u4Full);
        return false;
    }
    const u32 u4Room = u4Full - 1;
    // The guard starts right after the reduced room, so even the one missing byte would be noticed
    // if it were written.
    GuardedArea area(u4Room, kFillA);
    u32 u4Len = u4Room;
    const u32 u4Result = ctx.T().SlotReadCert(u4CntId, u4KeySpec, area.Data(), &u4Len);
    if (area.Overran()) {
        *pstrDetail += strWhat + Fmt(": with a room of %u for a %u-byte certificate SlotReadCert wrote past the room; ",
                                     u4Room, u4Full);
        return false;
    }
    if (u4Result == 0) {
        *pstrDetail += strWhat + Fmt(": with a room of %u for a %u-byte certificate SlotReadCert answered 00000000; ",
                                     u4Room, u4Full);
        return false;
    }
    // A refusal is not enough; the caller learns from this length how much room to bring the next
    // time.
    if (u4Len != u4Full) {
        *pstrDetail += strWhat + Fmt(": with a room of %u for a %u-byte certificate SlotReadCert answered %s and "
                                     "reported %u, expected the needed length %u; ",
                                     u4Room, u4Full, Code(u4Result).c_str(), u4Len, u4Full);
        return false;
    }
    *pstrDetail += strWhat + Fmt(": room %u answered %s, needed length %u, nothing past the room; ", u4Room,
                                 Code(u4Result).c_str(), u4Len);
    return true;
}

void CheckCertsSmallRoom(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.bContainers) {
        SetSkip(out, "no container list");
        return;
    }
    std::string strDetail;
    bool bOk = true;
    const u32 u4Certs = ForEachKeyPair(ctx, EXIST_CERT, [&](const ContainerSnapshot &cnt, u32 u4KeySpec,
                                                             const BlkKeyAttr &) {
        // Called before bOk is consulted, so each certificate is tried whatever the earlier ones
        // gave.
        bOk = CheckSmallRoom(ctx, cnt.u4CntId, u4KeySpec, CntName(cnt) + " " + SpecName(u4KeySpec), &strDetail) && bOk;
    });
    if (u4Certs == 0) {
        SetSkip(out, "the key holds no certificate");
        return;
    }
    SetPassOrFail(out, bOk, strDetail);
}

void CheckHashObjects(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.KeyReady() || !ctx.bDev) {
        SetSkip(out, "no device record");
        return;
    }
    // Every hash a class advertises; for a class that advertises none, the
    // one the driver's key verification falls back to.
    std::vector<u32> vHashes;
    // Modulus lengths in bytes for RSA-1024, RSA-2048 and SM2.
    const u32 au4ModLen[3] = {128, 256, 32};
    for (u32 u4ModLen : au4ModLen) {
        std::vector<u32> vClass = AdvertisedHashes(ctx.HashSupFor(u4ModLen));
        if (vClass.empty()) {
            // The fallback depends on the key's identifier as well as on the class, so
            // CheckIdentityRoom should have filled ctx before this runs.
            vClass.push_back(FallbackTestHash(ctx.au1TarnId, ctx.u4TarnIdLen, u4ModLen));
        }
        for (u32 u4Hash : vClass) {
            bool bHave = false;
            // A hash that several classes advertise is tried once, at the place where it first
            // appeared.
            for (u32 u4Seen : vHashes) {
                bHave = bHave || u4Seen == u4Hash;
            }
            if (!bHave) {
                vHashes.push_back(u4Hash);
            }
        }
    }
    std::string strBad;
    static const u8 kData[SIGN_TEST_DATA_LEN] = {'a', 'b', 'c', 'd', 0x00};
    for (u32 u4Hash : vHashes) {
        const std::string strName = Fmt("%s (0x%08X)", HashName(u4Hash), u4Hash);
        u32 u4Handle = 0;
        u32 u4Result = ctx.T().SlotCreateHash(ctx.u4SlotId, u4Hash, &u4Handle);
        if (u4Result != 0) {
            strBad += " " + strName + " advertised but SlotCreateHash refused it: " + Code(u4Result) + ";";
            continue;
        }
        // SlotSetHashValue takes no length, so the buffer must hold the full digest of this hash.
        // Random bytes will do, since the value is only set here and not compared with anything.
        const Bytes vDigest = HostRandom(HashLength(u4Hash));
        u4Result = ctx.T().SlotSetHashValue(u4Handle, vDigest.data());
        // Called whatever SlotSetHashValue answered, so a refusal does not leave the object
        // behind.
        const u32 u4Destroy = ctx.T().SlotDestroyHash(u4Handle);
        if (u4Result != 0 || u4Destroy != 0) {
            strBad += " " + strName + ": SlotSetHashValue answered " + Code(u4Result) + ", SlotDestroyHash "
                      + Code(u4Destroy) + ";";
            continue;
        }
        // The first object is gone and had its value set directly. Feeding data is the other way
        // to use a hash object and gets a new one.
        u4Result = ctx.T().SlotCreateHash(ctx.u4SlotId, u4Hash, &u4Handle);
        if (u4Result != 0) {
            strBad += " " + strName + ": a second SlotCreateHash refused it: " + Code(u4Result) + ";";
            continue;
        }
        u4Result = ctx.T().SlotHashData(u4Handle, kData, sizeof(kData), 1);
        const u32 u4Destroy2 = ctx.T().SlotDestroyHash(u4Handle);
        if (u4Result != 0 || u4Destroy2 != 0) {
            strBad += " " + strName + ": SlotHashData answered " + Code(u4Result) + ", SlotDestroyHash "
                      + Code(u4Destroy2) + ";";
        }
    }
    for (u32 u4Unknown : {0x80000007u, 0x00000000u}) {
        u32 u4Handle = 0;
        const u32 u4Result = ctx.T().SlotCreateHash(ctx.u4SlotId, u4Unknown, &u4Handle);
        // Success is the fault here, and the object it created still has to be destroyed.
        if (u4Result == 0) {
            ctx.T().SlotDestroyHash(u4Handle);
            strBad += Fmt(" the unknown identifier 0x%08X was accepted;", u4Unknown);
        }
    }
    const std::string strSeen = "created, set, fed and destroyed: " + HashList(vHashes);
    if (!strBad.empty()) {
        // Each entry begins with a space; substr(1) drops the first one, which exists because
        // strBad is not empty here.
        SetFail(out, TrimDetail(strBad.substr(1)));
        return;
    }
    SetPass(out, strSeen + "; unknown identifiers 0x80000007 and 0 refused");
}

// Holds the lock on this thread while a probe thread tries for it. The probe must stay out for the
// probe time and must get in after the unlock. From the first SlotLock on, each way out passes a
// SlotUnlock.
void CheckLockExclusive(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.KeyReady()) {
        SetSkip(out, "no key");
        return;
    }
    const u32 u4Slot = ctx.u4SlotId;
    u32 u4Result = ctx.T().SlotLock(u4Slot);
    if (u4Result != 0) {
        SetFail(out, Fmt("SlotLock(%u) answered %s", u4Slot, Code(u4Result).c_str()));
        return;
    }
    LockProbe *pProbe = StartLockProbe(ctx, u4Slot);
    if (pProbe == nullptr) {
        ctx.T().SlotUnlock(u4Slot);
        SetFail(out, "no second thread could be started");
        return;
    }
    // The probe runs its own code by now; a lock that excludes keeps it out.
    const bool bGotIn = WaitForSingleObject(pProbe->hLocked, ctx.opt.u4LockProbeMs) == WAIT_OBJECT_0;
    // Read before the unlock, so it cannot be an answer that the probe got only because the lock
    // was given back. It counts only if bGotIn is true.
    const LONG lEarly = pProbe->lResult;
    const DWORD dwUnlockedAt = GetTickCount();
    // Must come before the waits below: a probe that is properly kept out can finish only after
    // this unlock.
    u4Result = ctx.T().SlotUnlock(u4Slot);
    if (bGotIn) {
        // Gives the probe time to return its own lock before the check ends. The wait is bounded,
        // and a probe that hangs keeps its state through its own reference.
        WaitForSingleObject(pProbe->hDone, kLockBoundMs);
        ReleaseProbe(pProbe);
        if (lEarly != 0) {
            SetFail(out, Fmt("a second thread's SlotLock(%u) answered %s at once instead of waiting", u4Slot,
                             Code(static_cast<u32>(lEarly)).c_str()));
        } else {
            SetFail(out, Fmt("a second thread got SlotLock(%u) while the first held it", u4Slot));
        }
        return;
    }
    const bool bLater = WaitForSingleObject(pProbe->hLocked, kLockBoundMs) == WAIT_OBJECT_0;
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x00000010 it
    // gives 0x20, 32 ms. The start was taken before SlotUnlock, so the time of that call is
    // included.
    const DWORD dwAfter = GetTickCount() - dwUnlockedAt;
    const LONG lLate = pProbe->lResult;
    if (bLater) {
        WaitForSingleObject(pProbe->hDone, kLockBoundMs);
    }
    // The probe's answer has been copied to lLate, because the probe may be freed from here on. If
    // its thread is still waiting, it keeps the state alive and frees it when it returns.
    ReleaseProbe(pProbe);
    // Looked at before the probe's results, since a failed unlock would explain a probe that never
    // got in.
    if (u4Result != 0) {
        SetFail(out, Fmt("SlotUnlock(%u) answered %s", u4Slot, Code(u4Result).c_str()));
        return;
    }
    if (!bLater) {
        SetFail(out, Fmt("the second thread still waits for SlotLock(%u) %lu ms after the first unlocked", u4Slot,
                         kLockBoundMs));
        return;
    }
    if (lLate != 0) {
        SetFail(out, Fmt("the second thread's SlotLock(%u) answered %s after the first unlocked", u4Slot,
                         Code(static_cast<u32>(lLate)).c_str()));
        return;
    }
    SetPass(out, Fmt("a second thread waited at SlotLock(%u) for %lu ms while the first held it, and got it %lu ms "
                     "after the unlock",
                     u4Slot, static_cast<unsigned long>(ctx.opt.u4LockProbeMs), static_cast<unsigned long>(dwAfter)));
}

void CheckLockSlots(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.KeyReady()) {
        SetSkip(out, "no key");
        return;
    }
    const u32 u4Slot = ctx.u4SlotId;
    // The next id, wrapping to 1 after SLOT_ID_MAX: slot 1 gives 2, and slot SLOT_ID_MAX gives 1.
    // The loop below prefers another slot from ctx.vSlots where there is one.
    u32 u4Other = u4Slot % SLOT_ID_MAX + 1;
    for (u32 u4Id : ctx.vSlots) {
        if (u4Id != u4Slot) {
            u4Other = u4Id;
            break;
        }
    }
    u32 u4Result = ctx.T().SlotLock(u4Slot);
    if (u4Result != 0) {
        SetFail(out, Fmt("SlotLock(%u) answered %s", u4Slot, Code(u4Result).c_str()));
        return;
    }
    LockProbe *pProbe = StartLockProbe(ctx, u4Other);
    if (pProbe == nullptr) {
        ctx.T().SlotUnlock(u4Slot);
        SetFail(out, "no second thread could be started");
        return;
    }
    // Waits up to the long bound while this thread still holds its own slot. A library with a lock
    // for each slot answers at once, so only a failing one uses up the 30000 ms.
    const bool bGotIn = WaitForSingleObject(pProbe->hLocked, kLockBoundMs) == WAIT_OBJECT_0;
    const LONG lResult = pProbe->lResult;
    // Unlocked before anything is judged, which also frees a probe that was wrongly held up by
    // this slot's lock.
    u4Result = ctx.T().SlotUnlock(u4Slot);
    if (bGotIn) {
        WaitForSingleObject(pProbe->hDone, kLockBoundMs);
    }
    ReleaseProbe(pProbe);
    if (!bGotIn) {
        SetFail(out, Fmt("SlotLock(%u) on a second thread waited %lu ms for the lock of slot %u", u4Other, kLockBoundMs,
                         u4Slot));
        return;
    }
    if (u4Result != 0) {
        SetFail(out, Fmt("SlotUnlock(%u) answered %s", u4Slot, Code(u4Result).c_str()));
        return;
    }
    // The probe's answer is shown but not judged, so a refusal for the other slot passes too. What
    // counts is that the call returned while this slot was locked.
    SetPass(out, Fmt("with slot %u locked, SlotLock(%u) on a second thread answered %s without waiting", u4Slot,
                     u4Other, Code(static_cast<u32>(lResult)).c_str()));
}

} // namespace slotcheck
