/*
 * Holds the shared helpers of a check run: the log of key events, the context's lookups, the
 * setters of an outcome, the text formatters and the check of an exported public key. The library
 * reports events through the callback, on a thread of its choosing; the callback stores them under
 * a lock and signals, and a waiting check rescans the log. The event log is process-wide and
 * outlives each context, so a check that wants only new events notes the count first and waits
 * from that position.
 */
#include "slotcheck/CheckContext.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "authority/TestAuthority.h"

namespace slotcheck {
namespace {

struct EventLog {
    CRITICAL_SECTION cs;
    HANDLE hArrived;          // set at every event
    std::vector<SeenEvent> vSeen;
    EventLog()
    {
        InitializeCriticalSection(&cs);
        // Auto-reset and initially unset: one satisfied wait consumes the signal, so the waiter
        // must look through the log again after each wake.
        hArrived = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
};

// Never destroyed: the library's event thread may call the callback while
// the process ends.
EventLog &Events()
{
    static EventLog *s_pLog = new EventLog();
    return *s_pLog;
}

// Bounds the log's memory; once it is full, further events are dropped until ResetSeenEvents
// empties it.
constexpr size_t kMaxSeenEvents = 4096;

} // namespace

u32 SLOTAPI CheckEventCallback(u32 u4SlotId, u32 u4EventType)
{
    EventLog &log = Events();
    EnterCriticalSection(&log.cs);
    if (log.vSeen.size() < kMaxSeenEvents) {
        // An exception must not cross into the library that called, nor skip the
        // LeaveCriticalSection below.
        try {
            log.vSeen.push_back(SeenEvent{u4SlotId, u4EventType, GetCurrentThreadId()});
        } catch (...) {
            // An event lost for want of memory shows as a missing event.
        }
    }
    LeaveCriticalSection(&log.cs);
    // Signalled after the lock is released, so a woken waiter does not run straight into it.
    SetEvent(log.hArrived);
    return 0;
}

void ResetSeenEvents()
{
    EventLog &log = Events();
    EnterCriticalSection(&log.cs);
    log.vSeen.clear();
    LeaveCriticalSection(&log.cs);
}

// The count serves as uFrom for WaitForEvent: with 3 events seen, waiting from 3 ignores indexes 0
// to 2.
size_t SeenEventCount()
{
    EventLog &log = Events();
    EnterCriticalSection(&log.cs);
    const size_t uCount = log.vSeen.size();
    LeaveCriticalSection(&log.cs);
    return uCount;
}

bool WaitForEvent(u32 u4SlotId, u32 u4EventType, size_t uFrom, u32 u4WaitMs, SeenEvent *pEvent)
{
    EventLog &log = Events();
    const DWORD dwStart = GetTickCount();
    for (;;) {
        // The log is searched before the first wait, so an event that has already arrived is found
        // even with a wait of 0.
        EnterCriticalSection(&log.cs);
        for (size_t i = uFrom; i < log.vSeen.size(); ++i) {
            if (log.vSeen[i].u4SlotId == u4SlotId && log.vSeen[i].u4EventType == u4EventType) {
                *pEvent = log.vSeen[i];
                LeaveCriticalSection(&log.cs);
                return true;
            }
        }
        LeaveCriticalSection(&log.cs);
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        const DWORD dwGone = GetTickCount() - dwStart;
        if (dwGone >= u4WaitMs) {
            return false;
        }
        // Waits only for the time left, since an event of another slot or type, or a signal left
        // from earlier, also wakes it. The result is not needed: the loop rescans either way, once
        // more even after a timeout.
        WaitForSingleObject(log.hArrived, u4WaitMs - dwGone);
    }
}

CheckContext::~CheckContext()
{
    // The driver's module table goes back to its stand-ins.
    SlotPublishFunctionList(MakeUnboundFunctionList());
    // The scalar is private key material, wiped before the vector's destructor releases its
    // memory.
    Wipe(&sm2.vImportedScalar);
}

std::string CheckContext::TarnIdText() const
{
    std::string str;
    for (u32 i = 0; i < u4TarnIdLen && i < TARN_ID_MAX_LEN; ++i) {
        const u8 u1 = au1TarnId[i];
        // Quotes and backslashes are escaped too, so the text can stand in quotes and a \x
        // sequence is unambiguous: byte 0x22 becomes \x22.
        if (u1 >= 0x20 && u1 < 0x7F && u1 != '"' && u1 != '\\') {
            str += static_cast<char>(u1);
        } else {
            str += Fmt("\\x%02X", u1);
        }
    }
    return str;
}

const BlkHashSup &CheckContext::HashSupFor(u32 u4ModLen) const
{
    if (u4ModLen == 32) {
        return dev.m_blkHashSupSm2;
    }
    if (u4ModLen == 128) {
        return dev.m_blkHashSupRsa1024;
    }
    // Every length other than 32 and 128 lands here, not just 256.
    return dev.m_blkHashSupRsa2048;
}

MadeContainer *CheckContext::Made(u32 u4AlgId, u32 u4Bits)
{
    for (MadeContainer &made : vMade) {
        if (made.u4AlgId == u4AlgId && made.u4Bits == u4Bits) {
            return &made;
        }
    }
    // The pointer returned above points into vMade, so adding a container may invalidate it.
    return nullptr;
}

std::string Fmt(const char *pszFormat, ...)
{
    char szBuf[2048];
    va_list args;
    va_start(args, pszFormat);
    const int iLen = std::vsnprintf(szBuf, sizeof(szBuf), pszFormat, args);
    va_end(args);
    // Text beyond 2047 characters is cut off; a formatting error gives an empty string.
    return iLen < 0 ? std::string() : std::string(szBuf);
}

void SetPass(CheckOutcome &out, const std::string &strDetail)
{
    out.result = CheckResult::Pass;
    out.strDetail = strDetail;
}

void SetFail(CheckOutcome &out, const std::string &strDetail)
{
    out.result = CheckResult::Fail;
    out.strDetail = strDetail;
}

void SetSkip(CheckOutcome &out, const std::string &strDetail)
{
    out.result = CheckResult::Skip;
    out.strDetail = strDetail;
}

std::string TrimDetail(std::string str)
{
    while (!str.empty() && (str.back() == ' ' || str.back() == ';')) {
        str.pop_back();
    }
    return str;
}

void SetPassOrFail(CheckOutcome &out, bool bOk, const std::string &strDetail)
{
    out.result = bOk ? CheckResult::Pass : CheckResult::Fail;
    out.strDetail = TrimDetail(strDetail);
}

std::string Code(u32 u4Result)
{
    return Fmt("%08X", u4Result);
}

std::string HexText(const u8 *pu1, size_t uLen)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string str;
    for (size_t i = 0; i < uLen; ++i) {
        str += kDigits[pu1[i] >> 4];
        str += kDigits[pu1[i] & 15];
    }
    return str;
}

std::vector<u32> AdvertisedHashes(const BlkHashSup &sup)
{
    const u32 au4Flags[6] = {sup.m_u4Md5, sup.m_u4Sha1, sup.m_u4Sha256, sup.m_u4Sha384, sup.m_u4Sha512, sup.m_u4Sm3};
    std::vector<u32> vHashes;
    for (u32 i = 0; i < 6; ++i) {
        if (au4Flags[i] != 0) {
            // Relies on the hash identifiers being consecutive in the order of au4Flags: the
            // SHA-256 flag at index 2 yields HASH_MD5 + 2.
            vHashes.push_back(HASH_MD5 + i);
        }
    }
    return vHashes;
}

std::string HashList(const std::vector<u32> &vHashes)
{
    if (vHashes.empty()) {
        return "none";
    }
    std::string str;
    for (u32 u4Hash : vHashes) {
        if (!str.empty()) {
            str += ' ';
        }
        str += HashName(u4Hash);
    }
    return str;
}

std::string KeyPairName(const BlkKeyAttr &attr)
{
    if (attr.m_u4KeyType == 0) {
        return Fmt("RSA-%u", attr.m_u4ModBits);
    }
    if (attr.m_u4KeyType == 1) {
        return attr.m_u4ModBits == 256 ? "SM2" : Fmt("SM2-%u", attr.m_u4ModBits);
    }
    return Fmt("type %u (%u bits)", attr.m_u4KeyType, attr.m_u4ModBits);
}

bool ExportAndCheckPublicKey(CheckContext &ctx, u32 u4CntId, u32 u4KeySpec, const BlkKeyAttr &attr, BlkPubKey *pBlk,
                             std::string *pstrWhy)
{
    std::memset(pBlk, 0, sizeof(*pBlk));
    const u32 u4Result = ctx.T().SlotExportPublicKey(u4CntId, u4KeySpec, pBlk);
    if (u4Result != 0) {
        *pstrWhy = "SlotExportPublicKey answered " + Code(u4Result);
        return false;
    }
    // Key types count from 0 and algorithm identifiers from 1, so type 1 (SM2) must come back as
    // algorithm 2.
    const u32 u4AlgId = attr.m_u4KeyType + 1;
    if (pBlk->m_u4AlgId != u4AlgId) {
        *pstrWhy = Fmt("the exported key is of algorithm %u, the container says %u", pBlk->m_u4AlgId, u4AlgId);
        return false;
    }
    if (u4AlgId == ALG_RSA) {
        if (pBlk->m_u4ModLen * 8 != attr.m_u4ModBits) {
            *pstrWhy = Fmt("modulus of %u bytes for a %u-bit key (expected %u)", pBlk->m_u4ModLen, attr.m_u4ModBits,
                           attr.m_u4ModBits / 8);
            return false;
        }
        // The byte length alone does not prove the key size: a 128-byte modulus whose top bit is
        // clear has at most 1023 significant bits.
        const u32 u4Bits = RsaModulusBits(*pBlk);
        if (u4Bits != attr.m_u4ModBits) {
            *pstrWhy = Fmt("the modulus has %u significant bits, not %u", u4Bits, attr.m_u4ModBits);
            return false;
        }
        const u32 u4Exp = RsaExponent(*pBlk);
        if (u4Exp != 65537) {
            *pstrWhy = Fmt("public exponent %u (%u byte%s), expected 65537", u4Exp, pBlk->m_rsa.m_u4ExpLen,
                           pBlk->m_rsa.m_u4ExpLen == 1 ? "" : "s");
            return false;
        }
        return true;
    }
    if (u4AlgId == ALG_SM2) {
        // For SM2 the length field counts the bytes of one coordinate, 32, while the container
        // gives 256 bits.
        if (pBlk->m_u4ModLen != SM2_COORD || attr.m_u4ModBits != 256) {
            *pstrWhy = Fmt("SM2 coordinates of %u bytes for %u bits (expected 32, 256)", pBlk->m_u4ModLen,
                           attr.m_u4ModBits);
            return false;
        }
        if (!Sm2PointOnCurve(pBlk->m_sm2.m_au1X, pBlk->m_sm2.m_au1Y)) {
            *pstrWhy = "the point (X, Y) is not on sm2p256v1 (each coordinate read as 32 bytes big-endian)";
            return false;
        }
        return true;
    }
    *pstrWhy = Fmt("unknown key type %u", attr.m_u4KeyType);
    return false;
}

} // namespace slotcheck
