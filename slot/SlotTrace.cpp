#include "slot/SlotTrace.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "logging/WriteLog.h"
#include "slot/SlotLibrary.h"

namespace {

// The longest record is SlotEnumContainers with 32 ids (about 400 bytes).
constexpr u32 kTraceTextCapacity = 640;
// Characters of the key identifier's tail that SlotSetKeyOperation's record
// shows: the container index, key type and usage the library is given.
constexpr u32 kTailShown = 3;
// Container names are counted up to this length (the driver's are 38 characters).
constexpr u32 kNameLenShown = 1024;

SlotFunctionList g_SlotTraceTarget = MakeUnboundFunctionList();
i64 g_i8Frequency = 0;

i64 CounterNow()
{
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return li.QuadPart;
}

const char *HashName(u32 u4HashId)
{
    switch (u4HashId) {
    case HASH_MD5: return ":MD5";
    case HASH_SHA1: return ":SHA-1";
    case HASH_SHA256: return ":SHA-256";
    case HASH_SHA384: return ":SHA-384";
    case HASH_SHA512: return ":SHA-512";
    case HASH_SM3: return ":SM3";
    default: return "";
    }
}

// Bits 0 to 5: MD5, SHA-1, SHA-256, SHA-384, SHA-512, SM3 offered.
u32 HashSupBits(const BlkHashSup &blk)
{
    return (blk.m_u4Md5 != 0 ? 0x01u : 0) | (blk.m_u4Sha1 != 0 ? 0x02u : 0) | (blk.m_u4Sha256 != 0 ? 0x04u : 0) |
           (blk.m_u4Sha384 != 0 ? 0x08u : 0) | (blk.m_u4Sha512 != 0 ? 0x10u : 0) | (blk.m_u4Sm3 != 0 ? 0x20u : 0);
}

// One traced call: the clock around the library's entry, then its record.
// The record's writing leaves the thread's last error as the entry left it.
class TraceCall {
public:
    TraceCall() : m_i8Start(CounterNow()) {}
    TraceCall(const TraceCall &) = delete;
    TraceCall &operator=(const TraceCall &) = delete;

    u32 Returned(u32 u4Result)
    {
        m_i8End = CounterNow();
        m_dwLastError = GetLastError();
        m_u4Result = u4Result;
        return u4Result;
    }

    // "NAME(" ... ") = RRRRRRRR in N us", with the arguments appended between.
    void Open(const char *pszName) { Append("%s(", pszName); }
    void Close()
    {
        Append(") = %08X in %llu us", m_u4Result,
               static_cast<unsigned long long>(SlotTraceMicroseconds(m_i8Start, m_i8End, g_i8Frequency)));
    }

    // "NAME() = RRRRRRRR in N us", for the entries without arguments.
    void Head(const char *pszName)
    {
        Open(pszName);
        Close();
    }

    // "NAME(ARGS) = RRRRRRRR in N us".
    void Head(const char *pszName, const char *pszArgsFormat, ...)
#if defined(__GNUC__)
        __attribute__((format(gnu_printf, 3, 4)))
#endif
    {
        Open(pszName);
        va_list args;
        va_start(args, pszArgsFormat);
        AppendV(pszArgsFormat, args);
        va_end(args);
        Close();
    }

    // Starts the summary of what the entry filled; false (nothing to add)
    // when the entry failed, since its outputs then mean nothing.
    bool Filled()
    {
        if (m_u4Result != 0) {
            return false;
        }
        Append("; filled: ");
        return true;
    }

    void Append(const char *pszFormat, ...)
#if defined(__GNUC__)
        __attribute__((format(gnu_printf, 2, 3)))
#endif
    {
        va_list args;
        va_start(args, pszFormat);
        AppendV(pszFormat, args);
        va_end(args);
    }

    // The list an entry filled: "u4Count = N, NAME = " and the ids joined
    // by '/' ("-" for none). A count beyond the room offered (u4Capacity, or
    // the driver's u4Max) is shown, its ids only as far as the room.
    void AppendIdList(const char *pszName, const u32 *pu4Ids, u32 u4Count, u32 u4Capacity, u32 u4Max)
    {
        u32 u4Shown = u4Count < u4Capacity ? u4Count : u4Capacity;
        u4Shown = u4Shown < u4Max ? u4Shown : u4Max;
        u4Shown = pu4Ids != nullptr ? u4Shown : 0;
        Append("u4Count = %u, %s = ", u4Count, pszName);
        if (u4Shown == 0) {
            Append("-");
        }
        for (u32 i = 0; i < u4Shown; ++i) {
            Append(i == 0 ? "%08X" : "/%08X", pu4Ids[i]);
        }
    }

    void Write(u32 u4Line)
    {
        if (ILogger *pLogger = GetProcessLogger()) {
            pLogger->Write(LOG_TRACE, LOG_SRC_SLOTTRACE, u4Line, "%s", m_szText);
        }
        SetLastError(m_dwLastError);
    }

private:
    void AppendV(const char *pszFormat, va_list args)
    {
        if (m_u4Len + 1 >= sizeof(m_szText)) {
            return;
        }
        const int iWritten = std::vsnprintf(m_szText + m_u4Len, sizeof(m_szText) - m_u4Len, pszFormat, args);
        if (iWritten > 0) {
            const u32 u4Room = static_cast<u32>(sizeof(m_szText)) - m_u4Len - 1;
            m_u4Len += static_cast<u32>(iWritten) < u4Room ? static_cast<u32>(iWritten) : u4Room;
        }
    }

    i64 m_i8Start;
    i64 m_i8End = 0;
    DWORD m_dwLastError = 0;
    u32 m_u4Result = 0;
    u32 m_u4Len = 0;
    char m_szText[kTraceTextCapacity] = "";
};

// The key identifier's tail as one value of the grammar: at most kTailShown
// printable characters, those that would end a value replaced by '?'.
void TailText(const char *pszTail, char (&szOut)[kTailShown + 1])
{
    u32 u4Len = 0;
    if (pszTail != nullptr) {
        for (; u4Len < kTailShown && pszTail[u4Len] != '\0'; ++u4Len) {
            const char c = pszTail[u4Len];
            const bool bPlain = c > ' ' && c < 0x7F && std::strchr(",();=", c) == nullptr;
            szOut[u4Len] = bPlain ? c : '?';
        }
    }
    if (u4Len == 0) {
        szOut[u4Len++] = '-';
    }
    szOut[u4Len] = '\0';
}

// The stubs: each calls the library's entry with its arguments unchanged and
// logs one record. In/out lengths are read before the call (what the driver
// offered) and after it (what the library reported); a null pointer is shown
// as "null" instead of being read.

u32 SLOTAPI Trace_SlotInitialize(void)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotInitialize());
    call.Head("SlotInitialize");
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotFinalize(void)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotFinalize());
    call.Head("SlotFinalize");
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotGetSlotList(u32 u4Flag, u32 *pu4SlotIds, u32 *pu4Count)
{
    const u32 u4Capacity = pu4Count != nullptr ? *pu4Count : 0;
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotGetSlotList(u4Flag, pu4SlotIds, pu4Count));
    call.Head("SlotGetSlotList", "u4Flag = %u, u4Count = %u", u4Flag, u4Capacity);
    if (pu4Count != nullptr && call.Filled()) {
        call.AppendIdList("au4SlotIds", pu4SlotIds, *pu4Count, u4Capacity, SLOT_LIST_CAPACITY);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotLock(u32 u4SlotId)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotLock(u4SlotId));
    call.Head("SlotLock", "u4SlotId = %08X", u4SlotId);
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotUnlock(u32 u4SlotId)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotUnlock(u4SlotId));
    call.Head("SlotUnlock", "u4SlotId = %08X", u4SlotId);
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotInitToken(u32 u4SlotId, const BlkTokenInfo *pblkTokenInfo)
{
    const bool bInfo = pblkTokenInfo != nullptr;
    const u32 u4Capability = bInfo ? pblkTokenInfo->m_u4Capability : 0;
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotInitToken(u4SlotId, pblkTokenInfo));
    if (bInfo) {
        call.Head("SlotInitToken", "u4SlotId = %08X, m_u4Capability = %08X", u4SlotId, u4Capability);
    } else {
        call.Head("SlotInitToken", "u4SlotId = %08X, pblkTokenInfo = null", u4SlotId);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotGetTokenInfo(u32 u4SlotId, BlkTokenInfo *pblkTokenInfo)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotGetTokenInfo(u4SlotId, pblkTokenInfo));
    call.Head("SlotGetTokenInfo", "u4SlotId = %08X", u4SlotId);
    if (pblkTokenInfo != nullptr && call.Filled()) {
        call.Append("m_u4Capability = %08X", pblkTokenInfo->m_u4Capability);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotSetEventCallback(u32 u4Arg0, u32 u4Arg1, PFN_SlotEventCallback pfnCallback)
{
    // The driver's own callback goes to the library as it is: events reach
    // the driver directly, on the library's thread.
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotSetEventCallback(u4Arg0, u4Arg1, pfnCallback));
    call.Head("SlotSetEventCallback", "u4Arg0 = %u, u4Arg1 = %u, pfnCallback = %08X", u4Arg0, u4Arg1,
              static_cast<u32>(reinterpret_cast<uintptr_t>(pfnCallback)));
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotCreateContainer(u32 u4SlotId, const char *pszName, u32 *pu4CntId)
{
    const u32 u4NameLen = pszName != nullptr ? static_cast<u32>(strnlen(pszName, kNameLenShown)) : 0;
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotCreateContainer(u4SlotId, pszName, pu4CntId));
    call.Head("SlotCreateContainer", "u4SlotId = %08X, u4NameLen = %u", u4SlotId, u4NameLen);
    if (pu4CntId != nullptr && call.Filled()) {
        call.Append("u4CntId = %08X", *pu4CntId);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotSetContainerFlag(u32 u4CntId, u32 u4Flag)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotSetContainerFlag(u4CntId, u4Flag));
    call.Head("SlotSetContainerFlag", "u4CntId = %08X, u4Flag = %08X", u4CntId, u4Flag);
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotEnumContainers(u32 u4SlotId, u32 *pu4CntIds, u32 *pu4Count)
{
    const u32 u4Capacity = pu4Count != nullptr ? *pu4Count : 0;
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotEnumContainers(u4SlotId, pu4CntIds, pu4Count));
    call.Head("SlotEnumContainers", "u4SlotId = %08X, u4Count = %u", u4SlotId, u4Capacity);
    if (pu4Count != nullptr && call.Filled()) {
        call.AppendIdList("au4CntIds", pu4CntIds, *pu4Count, u4Capacity, CONTAINER_LIST_CAPACITY);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotGenKeyPair(u32 u4CntId, u32 u4KeySpec, u32 u4AlgId, u32 u4Bits, u32 u4Usage)
{
    TraceCall call;
    const u32 u4Result =
        call.Returned(g_SlotTraceTarget.SlotGenKeyPair(u4CntId, u4KeySpec, u4AlgId, u4Bits, u4Usage));
    call.Head("SlotGenKeyPair", "u4CntId = %08X, u4KeySpec = %u, u4AlgId = %u, u4Bits = %u, u4Usage = %u", u4CntId,
              u4KeySpec, u4AlgId, u4Bits, u4Usage);
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotWriteCert(u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotWriteCert(u4CntId, u4KeySpec, pu1Cert, u4CertLen));
    call.Head("SlotWriteCert", "u4CntId = %08X, u4KeySpec = %u, u4CertLen = %u", u4CntId, u4KeySpec, u4CertLen);
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotReadCert(u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen)
{
    const u32 u4Capacity = pu4CertLen != nullptr ? *pu4CertLen : 0;
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotReadCert(u4CntId, u4KeySpec, pu1Cert, pu4CertLen));
    call.Head("SlotReadCert", "u4CntId = %08X, u4KeySpec = %u, u4CertLen = %u", u4CntId, u4KeySpec, u4Capacity);
    if (pu4CertLen != nullptr && call.Filled()) {
        call.Append("u4CertLen = %u", *pu4CertLen);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotGetContainerInfo(u32 u4CntId, BlkCntInfo *pblkCntInfo)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotGetContainerInfo(u4CntId, pblkCntInfo));
    call.Head("SlotGetContainerInfo", "u4CntId = %08X", u4CntId);
    if (pblkCntInfo != nullptr && call.Filled()) {
        const BlkKeyAttr &sign = pblkCntInfo->m_blkAttrSign;
        const BlkKeyAttr &exch = pblkCntInfo->m_blkAttrExch;
        call.Append("m_u1CntNumber = %u, m_blkAttrSign = %08X/%u/%u, m_blkAttrExch = %08X/%u/%u",
                    pblkCntInfo->m_u1CntNumber, sign.m_u4ExistFlag, sign.m_u4KeyType, sign.m_u4ModBits,
                    exch.m_u4ExistFlag, exch.m_u4KeyType, exch.m_u4ModBits);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotExportPublicKey(u32 u4CntId, u32 u4KeySpec, BlkPubKey *pblkPubKey)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotExportPublicKey(u4CntId, u4KeySpec, pblkPubKey));
    call.Head("SlotExportPublicKey", "u4CntId = %08X, u4KeySpec = %u", u4CntId, u4KeySpec);
    if (pblkPubKey != nullptr && call.Filled()) {
        call.Append("m_u4AlgId = %u, m_u4ModLen = %u", pblkPubKey->m_u4AlgId, pblkPubKey->m_u4ModLen);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotGetKeyAttribute(u32 u4SlotId, const u32 *pu4Select, const u32 *pu4Select2, u8 *pu1Out,
                                      u32 *pu4OutLen)
{
    const u32 u4Capacity = pu4OutLen != nullptr ? *pu4OutLen : 0;
    TraceCall call;
    const u32 u4Result =
        call.Returned(g_SlotTraceTarget.SlotGetKeyAttribute(u4SlotId, pu4Select, pu4Select2, pu1Out, pu4OutLen));
    call.Open("SlotGetKeyAttribute");
    call.Append("u4SlotId = %08X, au4Select = ", u4SlotId);
    if (pu4Select != nullptr) {
        call.Append("%u/%u/%u", pu4Select[0], pu4Select[1], pu4Select[2]);
    } else {
        call.Append("null");
    }
    call.Append(", au4Select2 = ");
    if (pu4Select2 != nullptr) {
        call.Append("%u/%u", pu4Select2[0], pu4Select2[1]);
    } else {
        call.Append("null");
    }
    call.Append(", u4OutLen = %u", u4Capacity);
    call.Close();
    if (pu4OutLen != nullptr && call.Filled()) {
        call.Append("u4OutLen = %u", *pu4OutLen);
        // The usage is the output's first byte.
        if (pu1Out != nullptr && u4Capacity > 0) {
            call.Append(", u1Usage = %u", pu1Out[0]);
        }
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotAsymEncrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,
                                  u32 *pu4OutLen)
{
    const u32 u4Capacity = pu4OutLen != nullptr ? *pu4OutLen : 0;
    TraceCall call;
    const u32 u4Result = call.Returned(
        g_SlotTraceTarget.SlotAsymEncrypt(u4CntId, u4KeySpec, u4Mode, pu1In, u4InLen, pu1Out, pu4OutLen));
    call.Head("SlotAsymEncrypt", "u4CntId = %08X, u4KeySpec = %u, u4Mode = %u, u4InLen = %u, u4OutLen = %u", u4CntId,
              u4KeySpec, u4Mode, u4InLen, u4Capacity);
    if (pu4OutLen != nullptr && call.Filled()) {
        call.Append("u4OutLen = %u", *pu4OutLen);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotAsymDecrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,
                                  u32 *pu4OutLen)
{
    // What comes out is plain data, possibly a session or private key: its length only.
    const u32 u4Capacity = pu4OutLen != nullptr ? *pu4OutLen : 0;
    TraceCall call;
    const u32 u4Result = call.Returned(
        g_SlotTraceTarget.SlotAsymDecrypt(u4CntId, u4KeySpec, u4Mode, pu1In, u4InLen, pu1Out, pu4OutLen));
    call.Head("SlotAsymDecrypt", "u4CntId = %08X, u4KeySpec = %u, u4Mode = %u, u4InLen = %u, u4OutLen = %u", u4CntId,
              u4KeySpec, u4Mode, u4InLen, u4Capacity);
    if (pu4OutLen != nullptr && call.Filled()) {
        call.Append("u4OutLen = %u", *pu4OutLen);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotSignHash(u32 u4CntId, u32 u4KeySpec, u32 u4Hash, u8 *pu1Sig, u32 *pu4SigLen)
{
    const u32 u4Capacity = pu4SigLen != nullptr ? *pu4SigLen : 0;
    TraceCall call;
    const u32 u4Result =
        call.Returned(g_SlotTraceTarget.SlotSignHash(u4CntId, u4KeySpec, u4Hash, pu1Sig, pu4SigLen));
    call.Head("SlotSignHash", "u4CntId = %08X, u4KeySpec = %u, u4Hash = %08X, u4SigLen = %u", u4CntId, u4KeySpec,
              u4Hash, u4Capacity);
    if (pu4SigLen != nullptr && call.Filled()) {
        call.Append("u4SigLen = %u", *pu4SigLen);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotVerifySignature(u32 u4SlotId, const BlkPubKey *pblkPubKey, u32 u4Hash, const u8 *pu1Sig,
                                      u32 u4SigLen)
{
    TraceCall call;
    const u32 u4Result =
        call.Returned(g_SlotTraceTarget.SlotVerifySignature(u4SlotId, pblkPubKey, u4Hash, pu1Sig, u4SigLen));
    if (pblkPubKey != nullptr) {
        call.Head("SlotVerifySignature",
                  "u4SlotId = %08X, m_u4AlgId = %u, m_u4ModLen = %u, u4Hash = %08X, u4SigLen = %u", u4SlotId,
                  pblkPubKey->m_u4AlgId, pblkPubKey->m_u4ModLen, u4Hash, u4SigLen);
    } else {
        call.Head("SlotVerifySignature", "u4SlotId = %08X, pblkPubKey = null, u4Hash = %08X, u4SigLen = %u",
                  u4SlotId, u4Hash, u4SigLen);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotVerifyPin(u32 u4SlotId, u32 u4PinType, const u8 *pu1Pin, u32 u4PinLen)
{
    // A PIN and a device response are secrets: their type and length only.
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotVerifyPin(u4SlotId, u4PinType, pu1Pin, u4PinLen));
    call.Head("SlotVerifyPin", "u4SlotId = %08X, u4PinType = %u, u4PinLen = %u", u4SlotId, u4PinType, u4PinLen);
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotCreateHash(u32 u4SlotId, u32 u4HashId, u32 *pu4Hash)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotCreateHash(u4SlotId, u4HashId, pu4Hash));
    call.Head("SlotCreateHash", "u4SlotId = %08X, u4HashId = %08X%s", u4SlotId, u4HashId, HashName(u4HashId));
    if (pu4Hash != nullptr && call.Filled()) {
        call.Append("u4Hash = %08X", *pu4Hash);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotHashData(u32 u4Hash, const u8 *pu1Data, u32 u4DataLen, u32 u4Final)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotHashData(u4Hash, pu1Data, u4DataLen, u4Final));
    call.Head("SlotHashData", "u4Hash = %08X, u4DataLen = %u, u4Final = %u", u4Hash, u4DataLen, u4Final);
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotSetHashValue(u32 u4Hash, const u8 *pu1Digest)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotSetHashValue(u4Hash, pu1Digest));
    call.Head("SlotSetHashValue", "u4Hash = %08X", u4Hash);
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotDestroyHash(u32 u4Hash)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotDestroyHash(u4Hash));
    call.Head("SlotDestroyHash", "u4Hash = %08X", u4Hash);
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotGetTarnId(u32 u4SlotId, u8 *pu1TarnId, u32 *pu4TarnIdLen)
{
    const u32 u4Capacity = pu4TarnIdLen != nullptr ? *pu4TarnIdLen : 0;
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotGetTarnId(u4SlotId, pu1TarnId, pu4TarnIdLen));
    call.Head("SlotGetTarnId", "u4SlotId = %08X, u4TarnIdLen = %u", u4SlotId, u4Capacity);
    if (pu4TarnIdLen != nullptr && call.Filled()) {
        call.Append("u4TarnIdLen = %u", *pu4TarnIdLen);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotGetChallenge(u32 u4SlotId, u8 *pu1Challenge, u32 *pu4Len)
{
    // The challenge enters the device response: its length only.
    const u32 u4Capacity = pu4Len != nullptr ? *pu4Len : 0;
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotGetChallenge(u4SlotId, pu1Challenge, pu4Len));
    call.Head("SlotGetChallenge", "u4SlotId = %08X, u4Len = %u", u4SlotId, u4Capacity);
    if (pu4Len != nullptr && call.Filled()) {
        call.Append("u4Len = %u", *pu4Len);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotImportKeyPair(u32 u4CntId, u32 u4KeySpec, const BlkKeyPairEnvelope *pblkEnvelope,
                                    u32 u4Reserved)
{
    // The envelope's blocks carry the key pair: their lengths only.
    const bool bEnvelope = pblkEnvelope != nullptr;
    const BlkKeyPairEnvelope blkShown = bEnvelope ? *pblkEnvelope : BlkKeyPairEnvelope{};
    TraceCall call;
    const u32 u4Result =
        call.Returned(g_SlotTraceTarget.SlotImportKeyPair(u4CntId, u4KeySpec, pblkEnvelope, u4Reserved));
    if (bEnvelope) {
        call.Head("SlotImportKeyPair",
                  "u4CntId = %08X, u4KeySpec = %u, m_u4Kind = %u, m_u4Flag = %08X, m_u4FirstLen = %u, "
                  "m_u4SecondLen = %u, u4Reserved = %u",
                  u4CntId, u4KeySpec, blkShown.m_u4Kind, blkShown.m_u4Flag, blkShown.m_u4FirstLen,
                  blkShown.m_u4SecondLen, u4Reserved);
    } else {
        call.Head("SlotImportKeyPair", "u4CntId = %08X, u4KeySpec = %u, pblkEnvelope = null, u4Reserved = %u",
                  u4CntId, u4KeySpec, u4Reserved);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotGetDeviceInfo(u32 u4SlotId, BlkDevInfo *pblkDevInfo)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotGetDeviceInfo(u4SlotId, pblkDevInfo));
    call.Head("SlotGetDeviceInfo", "u4SlotId = %08X", u4SlotId);
    if (pblkDevInfo != nullptr && call.Filled()) {
        // The device number enters the device authentication: not shown.
        call.Append("m_u1KeyUsageSupport = %u, m_blkHashSupRsa1024 = %08X, m_blkHashSupRsa2048 = %08X, "
                    "m_blkHashSupSm2 = %08X",
                    pblkDevInfo->m_u1KeyUsageSupport, HashSupBits(pblkDevInfo->m_blkHashSupRsa1024),
                    HashSupBits(pblkDevInfo->m_blkHashSupRsa2048), HashSupBits(pblkDevInfo->m_blkHashSupSm2));
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotTestKeyPair(u32 u4CntId, u32 u4KeySpec, u32 *pu4Ok)
{
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotTestKeyPair(u4CntId, u4KeySpec, pu4Ok));
    call.Head("SlotTestKeyPair", "u4CntId = %08X, u4KeySpec = %u", u4CntId, u4KeySpec);
    if (pu4Ok != nullptr && call.Filled()) {
        call.Append("u4Ok = %u", *pu4Ok);
    }
    call.Write(__LINE__);
    return u4Result;
}

u32 SLOTAPI Trace_SlotSetKeyOperation(u32 u4SlotId, u32 u4Code, const char *pszKeyIdTail)
{
    char szTail[kTailShown + 1];
    TailText(pszKeyIdTail, szTail);
    TraceCall call;
    const u32 u4Result = call.Returned(g_SlotTraceTarget.SlotSetKeyOperation(u4SlotId, u4Code, pszKeyIdTail));
    call.Head("SlotSetKeyOperation", "u4SlotId = %08X, u4Code = %u, pszKeyIdTail = %s", u4SlotId, u4Code, szTail);
    call.Write(__LINE__);
    return u4Result;
}

// Every entry the driver calls, with its stub.
struct TraceStub {
    u32 u4Entry;
    void *pStub;
};
#define TRACE_STUB(entry, name) {entry, reinterpret_cast<void *>(&Trace_##name)}
const TraceStub kTraceStubs[] = {
    TRACE_STUB(SLOT_ENTRY_INITIALIZE, SlotInitialize),
    TRACE_STUB(SLOT_ENTRY_FINALIZE, SlotFinalize),
    TRACE_STUB(SLOT_ENTRY_GETSLOTLIST, SlotGetSlotList),
    TRACE_STUB(SLOT_ENTRY_LOCK, SlotLock),
    TRACE_STUB(SLOT_ENTRY_UNLOCK, SlotUnlock),
    TRACE_STUB(SLOT_ENTRY_INITTOKEN, SlotInitToken),
    TRACE_STUB(SLOT_ENTRY_GETTOKENINFO, SlotGetTokenInfo),
    TRACE_STUB(SLOT_ENTRY_SETEVENTCALLBACK, SlotSetEventCallback),
    TRACE_STUB(SLOT_ENTRY_CREATECONTAINER, SlotCreateContainer),
    TRACE_STUB(SLOT_ENTRY_SETCONTAINERFLAG, SlotSetContainerFlag),
    TRACE_STUB(SLOT_ENTRY_ENUMCONTAINERS, SlotEnumContainers),
    TRACE_STUB(SLOT_ENTRY_GENKEYPAIR, SlotGenKeyPair),
    TRACE_STUB(SLOT_ENTRY_WRITECERT, SlotWriteCert),
    TRACE_STUB(SLOT_ENTRY_READCERT, SlotReadCert),
    TRACE_STUB(SLOT_ENTRY_GETCONTAINERINFO, SlotGetContainerInfo),
    TRACE_STUB(SLOT_ENTRY_EXPORTPUBLICKEY, SlotExportPublicKey),
    TRACE_STUB(SLOT_ENTRY_GETKEYATTRIBUTE, SlotGetKeyAttribute),
    TRACE_STUB(SLOT_ENTRY_ASYMENCRYPT, SlotAsymEncrypt),
    TRACE_STUB(SLOT_ENTRY_ASYMDECRYPT, SlotAsymDecrypt),
    TRACE_STUB(SLOT_ENTRY_SIGNHASH, SlotSignHash),
    TRACE_STUB(SLOT_ENTRY_VERIFYSIGNATURE, SlotVerifySignature),
    TRACE_STUB(SLOT_ENTRY_VERIFYPIN, SlotVerifyPin),
    TRACE_STUB(SLOT_ENTRY_CREATEHASH, SlotCreateHash),
    TRACE_STUB(SLOT_ENTRY_HASHDATA, SlotHashData),
    TRACE_STUB(SLOT_ENTRY_SETHASHVALUE, SlotSetHashValue),
    TRACE_STUB(SLOT_ENTRY_DESTROYHASH, SlotDestroyHash),
    TRACE_STUB(SLOT_ENTRY_GETTARNID, SlotGetTarnId),
    TRACE_STUB(SLOT_ENTRY_GETCHALLENGE, SlotGetChallenge),
    TRACE_STUB(SLOT_ENTRY_IMPORTKEYPAIR, SlotImportKeyPair),
    TRACE_STUB(SLOT_ENTRY_GETDEVICEINFO, SlotGetDeviceInfo),
    TRACE_STUB(SLOT_ENTRY_TESTKEYPAIR, SlotTestKeyPair),
    TRACE_STUB(SLOT_ENTRY_SETKEYOPERATION, SlotSetKeyOperation),
};
#undef TRACE_STUB

void **EntrySlots(SlotFunctionList *pList)
{
    return reinterpret_cast<void **>(&pList->SlotInitialize);
}

} // namespace

u64 SlotTraceMicroseconds(i64 i8Start, i64 i8End, i64 i8Frequency)
{
    if (i8Frequency <= 0 || i8End < i8Start) {
        return 0;
    }
    const u64 u8Ticks = static_cast<u64>(i8End - i8Start);
    const u64 u8Frequency = static_cast<u64>(i8Frequency);
    // Split so that a long call cannot overflow the product.
    return u8Ticks / u8Frequency * 1000000u + u8Ticks % u8Frequency * 1000000u / u8Frequency;
}

const SlotFunctionList &SlotTraceTarget()
{
    return g_SlotTraceTarget;
}

void *SlotTraceStub(u32 u4Entry)
{
    for (const TraceStub &stub : kTraceStubs) {
        if (stub.u4Entry == u4Entry) {
            return stub.pStub;
        }
    }
    return nullptr;
}

void SlotTraceWrap(SlotFunctionList *pList)
{
    LARGE_INTEGER liFrequency;
    QueryPerformanceFrequency(&liFrequency);
    InterlockedExchange64(&g_i8Frequency, liFrequency.QuadPart);

    void **ppEntries = EntrySlots(pList);
    void **ppTargets = EntrySlots(&g_SlotTraceTarget);
    for (const TraceStub &stub : kTraceStubs) {
        // An entry that is a stub already keeps its target: a stub that
        // called itself would never return.
        void *pEntry = ppEntries[stub.u4Entry];
        if (pEntry == stub.pStub) {
            continue;
        }
        // The target first, with one aligned write and only where it
        // differs: a stub is reachable only once the table holding it is
        // published, and a thread still inside one from an earlier start
        // reads the old entry or the new one.
        if (ppTargets[stub.u4Entry] != pEntry) {
            InterlockedExchangePointer(&ppTargets[stub.u4Entry], pEntry);
        }
        ppEntries[stub.u4Entry] = stub.pStub;
    }

    WriteLog(LOG_TRACE, LOG_SRC_SLOTTRACE, __LINE__, SLOT_TRACE_ON_TEXT ", performance counter frequency = %lld Hz",
             static_cast<long long>(liFrequency.QuadPart));
}
