// bench_driver: what the driver adds to each export. Every call goes through
// the real TarnVorel.dll with the software token beside it and a log collector
// of the driver's session as a child; the token reports the time spent inside
// its slot-library entries, and the driver's own time is the call's less that.
// The baseline of an export is its log alone: the records one call of it
// writes, read back from the collector's store and written again with WriteLog
// (and WriteLogHex for the dumps) by this program's own logger to a second
// collector, interleaved with the calls in the same run. The exports are
// measured twice: as a client runs them, then with the slot-call trace on
// (SlotTrace=1), and what the trace adds is judged against the same run's
// figures without it.
//
//   bench_driver [--calls-scale F]   F scales every case's number of calls (0.05 for a smoke run)
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ClientLibrary.h"
#include "SoftTokenControls.h"
#include "authority/TestAuthority.h"
#include "interface/KeyIdParse.h"
#include "interface/KeyIdentifier.h"
#include "bench/support/BenchSupport.h"
#include "logging/WinLogger.h"
#include "logging/WriteLog.h"
#include "slot/SlotLibrary.h"
#include "slot/SlotTrace.h"
#include "toolkit/Base64.h"
#include "toolkit/BigNum.h"
#include "toolkit/LogHex.h"
#include "toolkit/Padding.h"

namespace {

using authority::Bytes;
using authority::KeyClass;
using bench::Stats;

constexpr char kTarnId[] = "TARNBENCH0000001";
constexpr u32 kSlot = 1;
constexpr int kPort = 0;
// Records per second the calls and their baselines write together: below the
// logger's worker, so that no record is dropped and each call pays what a
// client's call pays.
constexpr u32 kRecordsPerSecond = 300;
// An operation whose device part takes longer than this is judged by the
// ratio of the whole call to the device's time.
constexpr double kDeviceBoundUs = 1000.0;
constexpr double kDeviceRatioTarget = 1.02;
constexpr double kLogRatioTarget = 1.5;
// What the slot-call trace may add: at most this share of an operation whose
// device part is over kDeviceBoundUs, and per traced slot call at most this
// many times one record of the same text written alone.
constexpr double kTraceShareTarget = 0.02;
constexpr double kTraceCallTarget = 1.5;

// Filled once by main before a helper or a case uses them; from then on the helpers call the
// driver and the token through these tables.
DriverExports g_dll;
SoftTokenControls g_token;
std::unique_ptr<authority::TestAuthority> g_pRsaAuthority, g_pSm2Authority;

// One record the export wrote, to be written again for the baseline.
struct ReplayRecord {
    u32 u4Level;
    u32 u4Line;
    bool bHex;
    std::string strText; // the message, or the dump's bytes
};

// The store holds a dump as plain text, so it is known by its form alone: an even, non-zero number
// of digits and capital letters A to F. A message such as "1024" has that form too and is then
// replayed as a two-byte dump.
bool IsHexDump(const char *psz)
{
    const size_t uLen = std::strlen(psz);
    if (uLen < 2 || uLen % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < uLen; ++i) {
        // The cast keeps bytes above 0x7F from reaching isdigit as negative values, for which its
        // behaviour is undefined.
        if (!std::isdigit(static_cast<unsigned char>(psz[i])) && !(psz[i] >= 'A' && psz[i] <= 'F')) {
            return false;
        }
    }
    return true;
}

// Turns stored records into input for Replay. Dumps go back from text to bytes, since WriteLogHex
// has to do the conversion to hex again for the baseline to cost what the export's dump did:
// "4A6F" becomes the two bytes 4A and 6F. This happens before the timing starts, so decoding is
// not part of the baseline.
std::vector<ReplayRecord> ToReplay(const std::vector<BlkLogRecord> &vecRecords)
{
    std::vector<ReplayRecord> vec;
    for (const BlkLogRecord &blk : vecRecords) {
        ReplayRecord r{blk.m_u4Level, blk.m_u4Line, IsHexDump(blk.m_szMessage), {}};
        if (r.bHex) {
            const size_t uLen = std::strlen(blk.m_szMessage) / 2;
            for (size_t i = 0; i < uLen; ++i) {
                r.strText.push_back(static_cast<char>(std::strtoul(std::string(blk.m_szMessage + 2 * i, 2).c_str(),
                                                                   nullptr, 16)));
            }
        } else {
            r.strText = blk.m_szMessage;
        }
        vec.push_back(r);
    }
    return vec;
}

// Writes the records in their old order through the process logger that main installed, which has
// the baseline's session. It stays a real call inside the timed stretch. Level and line are those
// of the export, while the source is the same constant for each record.
__attribute__((noinline)) void Replay(const std::vector<ReplayRecord> &vec)
{
    for (const ReplayRecord &r : vec) {
        if (r.bHex) {
            WriteLogHex(r.u4Level, LOG_SRC_TARNVOREL, r.u4Line, reinterpret_cast<const u8 *>(r.strText.data()),
                        static_cast<u32>(r.strText.size()));
        } else {
            // The message is passed as an argument, not as the format, so a percent sign in it is
            // copied and not interpreted.
            WriteLog(r.u4Level, LOG_SRC_TARNVOREL, r.u4Line, "%s", r.strText.c_str());
        }
    }
}

std::string KeyId(const char *pszTail)
{
    return std::string(kTarnId) + pszTail;
}

// A new key on the port, as a user plugs in a blank one.
bool FreshKey()
{
    // The result of the removal is not looked at; the insertion decides. Whatever key pairs the
    // earlier key held are gone after this, which sets the order of the cases in main.
    g_token.pfnRemoveKey(kSlot);
    SoftKeyConfig cfg;
    g_token.pfnDefaultConfig(&cfg, kSlot, kTarnId);
    return g_token.pfnInsertKey(&cfg) == 0;
}

// Makes one key pair, and a temporary one when iTempBits asks for it, and hands out the public
// parts. Either output may be null when the caller has no use for it. The outputs are sized by the
// lengths the driver returned and stay untouched when it reports anything but 1.
bool Generate(const char *pszTail, int iTempBits, Bytes *pvSign, Bytes *pvTemp)
{
    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    if (g_dll.pfnGenerateKeyPairs(KeyId(pszTail).c_str(), kPort, au1Sign.data(), &iSignLen, iTempBits,
                                  au1Temp.data(), &iTempLen) != 1) {
        return false;
    }
    if (pvSign != nullptr) {
        pvSign->assign(au1Sign.begin(), au1Sign.begin() + iSignLen);
    }
    if (pvTemp != nullptr) {
        pvTemp->assign(au1Temp.begin(), au1Temp.begin() + iTempLen);
    }
    return true;
}

// Any class other than Sm2 goes to the RSA authority. Both authorities are created in main, which
// stops if one is missing, so the pointers are not tested here.
const authority::TestAuthority &AuthorityFor(KeyClass keyClass)
{
    return keyClass == KeyClass::Sm2 ? *g_pSm2Authority : *g_pRsaAuthority;
}

bool Issue(KeyClass keyClass, const Bytes &vPublicKeyDer, authority::CertUsage usage, Bytes *pvCert)
{
    return AuthorityFor(keyClass).Issue(authority::DefaultRequest(keyClass, vPublicKeyDer, kTarnId, usage), pvCert);
}

struct Case {
    std::string strName;               // export and key class
    u32 u4Calls;
    // A false result counts as a failure and skips that round, both the call and its baseline.
    std::function<bool()> setUp;       // before each call, not timed (may be empty)
    std::function<int()> call;         // the export; 1 (or the export's success) expected
    int iExpected = 1;
};

struct Result {
    // Own time is worked out call by call before it is summarised, so its median need not equal
    // the median of the calls less the median of the token.
    Stats blkTotal, blkToken, blkOwn, blkLog;
    u32 u4Records = 0, u4Dumps = 0, u4Failed = 0;
    u32 u4SlotCalls = 0; // slot-library entries one call makes
};

// A running total over all slot functions since the counters began; Measure takes the difference
// across one call.
u32 SlotCallsSoFar()
{
    u32 u4Sum = 0;
    for (u32 i = 0; i < SLOT_FUNCTION_COUNT; ++i) {
        u4Sum += g_token.pfnCallCount(i);
    }
    return u4Sum;
}

// Measure adds its failures here at its end, and main returns 1 when the sum is not zero, whatever
// the targets say.
u32 g_u4Failures = 0;

// Runs one case in two stages. A single untimed call shows which records and slot calls the export
// makes; then each round times the export and the replay of those records once, in alternating
// order, and waits out the rest of its pace. The replay always uses the records of that first
// call, so a case is expected to log much the same on each call.
Result Measure(bench::ChildCollector &driverStore, const Case &c, double dScale)
{
    Result res;
    // One call alone, to learn which records it writes.
    if (c.setUp && !c.setUp()) {
        ++res.u4Failed;
        return res;
    }
    // The records of the set-up have to be in the store before the position is taken, or they
    // would be read as the call's own and make the baseline too long.
    const u64 u8Before = driverStore.WaitSettled(600, 5000);
    const u32 u4SlotBefore = SlotCallsSoFar();
    const bool bFailed = c.call() != c.iExpected;
    res.u4SlotCalls = SlotCallsSoFar() - u4SlotBefore;
    // The collector is a separate process, so the call's records may still be on their way when it
    // returns; reading now would miss the last ones.
    driverStore.WaitSettled(600, 5000);
    const std::vector<BlkLogRecord> vecRecords = driverStore.ReadFrom(u8Before);
    // A failure here prints the driver's log for diagnosis, and the measurement still goes on with
    // whatever records were found.
    if (bFailed) {
        ++res.u4Failed;
        std::printf("%s FAILED; its log:\n", c.strName.c_str());
        for (const BlkLogRecord &blk : vecRecords) {
            std::printf("    %s\n", blk.m_szMessage);
        }
    }
    const std::vector<ReplayRecord> vecReplay = ToReplay(vecRecords);
    res.u4Records = static_cast<u32>(vecReplay.size());
    for (const ReplayRecord &r : vecReplay) {
        res.u4Dumps += r.bHex ? 1 : 0;
    }
    // At least three rounds, so that a small scale still gives a median: 6 calls at 0.05 would
    // come to none.
    const u32 u4Calls = std::max<u32>(3, static_cast<u32>(c.u4Calls * dScale));
    // The factor 2 is for the call and its replay, which each write the full set. With 12 records,
    // 2 * 12 * 1000 / 300 gives 80 ms a round; a call without records still gets 1 ms.
    const DWORD u4PaceMs = std::max<u32>(1, 2 * res.u4Records * 1000 / kRecordsPerSecond);
    std::vector<i64> vecTotal, vecToken, vecOwn, vecLog;
    for (u32 i = 0; i < u4Calls; ++i) {
        if (c.setUp && !c.setUp()) {
            ++res.u4Failed;
            continue;
        }
        const DWORD u4Start = GetTickCount();
        // Alternate which goes first, so that neither always finds the caches warm.
        for (int iPass = 0; iPass < 2; ++iPass) {
            // In even rounds the first pass is the call and the second the replay; in odd rounds
            // it is the other way round.
            if ((iPass == 0) == (i % 2 == 0)) {
                // The token's counter is read outside the two clock readings, so that reading it
                // is not charged to the call. Its ticks are subtracted from the clock's directly,
                // so both have to count in the same unit.
                const u64 u8Token0 = g_token.pfnEntryTicks(SOFT_ENTRY_ALL);
                const i64 i8T0 = bench::Now();
                const int iResult = c.call();
                const i64 i8T1 = bench::Now();
                const u64 u8Token1 = g_token.pfnEntryTicks(SOFT_ENTRY_ALL);
                // The time of a failed call stays in the samples; the failure count is what makes
                // the case miss its target.
                if (iResult != c.iExpected) {
                    ++res.u4Failed;
                }
                const i64 i8Token = static_cast<i64>(u8Token1 - u8Token0);
                vecTotal.push_back(i8T1 - i8T0);
                vecToken.push_back(i8Token);
                vecOwn.push_back(i8T1 - i8T0 - i8Token);
            } else {
                const i64 i8T0 = bench::Now();
                Replay(vecReplay);
                vecLog.push_back(bench::Now() - i8T0);
            }
        }
        // The time already spent counts towards the pace, so a round slower than that does not
        // sleep at all. The unsigned difference stays right when the tick count wraps.
        const DWORD u4Took = GetTickCount() - u4Start;
        if (u4Took < u4PaceMs) {
            Sleep(u4PaceMs - u4Took);
        }
    }
    res.blkTotal = bench::Summarise(vecTotal);
    res.blkToken = bench::Summarise(vecToken);
    res.blkOwn = bench::Summarise(vecOwn);
    res.blkLog = bench::Summarise(vecLog);
    g_u4Failures += res.u4Failed;
    return res;
}

void PrintAndJudge(const Case &c, const Result &r, bench::Targets &targets)
{
    // A ratio whose divisor has a zero median is printed as 0 to avoid the division; main handles
    // a zero log median in its own way when it judges the case.
    std::printf("%-34s %5zu %4u %6u %4u %10.1f %10.1f %10.1f %9.1f %9.1f %9.1f %9.1f %7.3f %6.2f%s\n",
                c.strName.c_str(), r.blkTotal.uCount, r.u4SlotCalls, r.u4Records, r.u4Dumps, r.blkTotal.dMedianUs,
                r.blkToken.dMedianUs, r.blkOwn.dMedianUs, r.blkOwn.dP99Us, r.blkLog.dMedianUs, r.blkLog.dP99Us,
                r.blkTotal.dP99Us, r.blkToken.dMedianUs > 0 ? r.blkTotal.dMedianUs / r.blkToken.dMedianUs : 0.0,
                r.blkLog.dMedianUs > 0 ? r.blkOwn.dMedianUs / r.blkLog.dMedianUs : 0.0,
                r.u4Failed != 0 ? "  (CALLS FAILED)" : "");
    // Shows each row as soon as its case is done, also when the output goes to a file or a pipe.
    std::fflush(stdout);
}

void PrintTableHead(const char *pszTitle)
{
    std::printf("%s\n", pszTitle);
    std::printf("%-34s %5s %4s %6s %4s %10s %10s %10s %9s %9s %9s %9s %7s %6s\n", "export", "calls", "slot", "recs",
                "hex", "call med", "token med", "own med", "own p99", "log med", "log p99", "call p99", "x tok", "x log");
}

// Every case in turn, its row printed as it is measured.
std::vector<Result> RunCases(bench::ChildCollector &driverStore, const std::vector<Case> &vecCases, double dScale,
                             bench::Targets &targets, const std::function<bool()> &completeKey)
{
    std::vector<Result> vecResults;
    for (const Case &c : vecCases) {
        Case v = c;
        if (c.strName.rfind("VerifyKey", 0) == 0) {
            // Its own set-up makes a complete key: the import of its certificate first.
            auto base = c.setUp;
            v.setUp = [base, completeKey] { return base() && completeKey(); };
        }
        Result r = Measure(driverStore, v, dScale);
        PrintAndJudge(c, r, targets);
        vecResults.push_back(r);
    }
    return vecResults;
}

// What the trace adds to each export: its own time with the trace on less
// its own time without it, per traced slot call and as a share of the call.
void JudgeTrace(const std::vector<Case> &vecCases, const std::vector<Result> &vecOff,
                const std::vector<Result> &vecOn, bench::Targets &targets)
{
    std::printf("\nwhat the slot-call trace adds (medians, us): added = own with the trace - own without it;\n"
                "per slot call = added / slot calls; share = added / call with the trace.\n\n");
    std::printf("%-34s %4s %9s %9s %9s %10s %12s %9s\n", "export", "slot", "own off", "own on", "added",
                "call on", "per slot", "share");
    for (size_t i = 0; i < vecCases.size(); ++i) {
        const Result &off = vecOff[i];
        const Result &on = vecOn[i];
        const double dAdded = on.blkOwn.dMedianUs - off.blkOwn.dMedianUs;
        const double dShare = on.blkTotal.dMedianUs > 0 ? dAdded / on.blkTotal.dMedianUs : 0.0;
        std::printf("%-34s %4u %9.1f %9.1f %9.1f %10.1f %12.2f %8.2f%%\n", vecCases[i].strName.c_str(),
                    on.u4SlotCalls, off.blkOwn.dMedianUs, on.blkOwn.dMedianUs, dAdded, on.blkTotal.dMedianUs,
                    on.u4SlotCalls > 0 ? dAdded / on.u4SlotCalls : 0.0, 100.0 * dShare);
    }
    std::printf("\n");
    for (size_t i = 0; i < vecCases.size(); ++i) {
        const Result &off = vecOff[i];
        const Result &on = vecOn[i];
        if (on.blkToken.dMedianUs <= kDeviceBoundUs) {
            continue;
        }
        std::string strId = "driver.trace." + vecCases[i].strName;
        std::replace(strId.begin(), strId.end(), ' ', '.');
        const double dAdded = on.blkOwn.dMedianUs - off.blkOwn.dMedianUs;
        const double dShare = dAdded / on.blkTotal.dMedianUs;
        char szWhat[200];
        std::snprintf(szWhat, sizeof(szWhat), "device part %.0f us > 1 ms: the trace's %u calls add %.1f us, %.2f %% <= %.0f %%",
                      on.blkToken.dMedianUs, on.u4SlotCalls, dAdded, 100.0 * dShare, 100.0 * kTraceShareTarget);
        targets.Check(strId, szWhat, dShare <= kTraceShareTarget && on.u4Failed == 0 && off.u4Failed == 0);
    }
}

// One traced slot call against the same entry called directly and against
// its record written alone, in this process: the stubs of the core library
// (the DLL's own code) around the token's table, the records to this
// program's own collector. Interleaved and paced like the exports.
void MeasureTracedCall(bench::ChildCollector &baselineStore, double dScale, bench::Targets &targets)
{
    SlotFunctionList library;
    if (SlotBindFunctionList(g_token.pfnGetFunctionList, &library) != 0) {
        std::printf("traced slot call: the token's table could not be bound\n");
        ++g_u4Failures;
        return;
    }
    SlotFunctionList traced = library;
    SlotTraceWrap(&traced);
    std::array<u32, CONTAINER_LIST_CAPACITY> au4Ids{};
    u32 u4Count = static_cast<u32>(au4Ids.size());
    BlkCntInfo blkInfo;
    if (library.SlotEnumContainers(kSlot, au4Ids.data(), &u4Count) != 0 || u4Count == 0 ||
        library.SlotGetContainerInfo(au4Ids[0], &blkInfo) != 0) {
        std::printf("traced slot call: no container on the key\n");
        ++g_u4Failures;
        return;
    }
    // The record one traced call writes, to be written again alone.
    const u64 u8Before = baselineStore.WaitSettled(300, 5000);
    traced.SlotGetContainerInfo(au4Ids[0], &blkInfo);
    baselineStore.WaitSettled(600, 5000);
    const std::vector<BlkLogRecord> vecRecords = baselineStore.ReadFrom(u8Before);
    if (vecRecords.empty()) {
        std::printf("traced slot call: its record did not arrive\n");
        ++g_u4Failures;
        return;
    }
    const std::string strRecord = vecRecords.back().m_szMessage;

    const u32 u4Calls = std::max<u32>(5, static_cast<u32>(300 * dScale));
    // Two records per round (the traced call's and the one written alone).
    const DWORD u4PaceMs = std::max<u32>(1, 2 * 1000 / kRecordsPerSecond + 1);
    std::vector<i64> vecDirect, vecTraced, vecAlone;
    for (u32 i = 0; i < u4Calls; ++i) {
        const DWORD u4Start = GetTickCount();
        i64 i8T0 = bench::Now();
        library.SlotGetContainerInfo(au4Ids[0], &blkInfo);
        vecDirect.push_back(bench::Now() - i8T0);
        // Alternate which of the two writers goes first.
        for (int iPass = 0; iPass < 2; ++iPass) {
            i8T0 = bench::Now();
            if ((iPass == 0) == (i % 2 == 0)) {
                traced.SlotGetContainerInfo(au4Ids[0], &blkInfo);
                vecTraced.push_back(bench::Now() - i8T0);
            } else {
                WriteLog(LOG_TRACE, LOG_SRC_SLOTTRACE, __LINE__, "%s", strRecord.c_str());
                vecAlone.push_back(bench::Now() - i8T0);
            }
        }
        const DWORD u4Took = GetTickCount() - u4Start;
        if (u4Took < u4PaceMs) {
            Sleep(u4PaceMs - u4Took);
        }
    }
    const bench::Stats blkDirect = bench::Summarise(vecDirect);
    const bench::Stats blkTraced = bench::Summarise(vecTraced);
    const bench::Stats blkAlone = bench::Summarise(vecAlone);
    const double dAdded = blkTraced.dMedianUs - blkDirect.dMedianUs;
    const double dRatio = blkAlone.dMedianUs > 0 ? dAdded / blkAlone.dMedianUs : 1e9;
    std::printf("one traced slot call (SlotGetContainerInfo, %u calls; medians, us): direct %.1f (p99 %.1f), traced "
                "%.1f (p99 %.1f),\n  added %.1f; its %zu-character record written alone %.1f (p99 %.1f): x %.2f\n",
                u4Calls, blkDirect.dMedianUs, blkDirect.dP99Us, blkTraced.dMedianUs, blkTraced.dP99Us, dAdded,
                strRecord.size(), blkAlone.dMedianUs, blkAlone.dP99Us, dRatio);
    char szWhat[200];
    std::snprintf(szWhat, sizeof(szWhat), "a traced slot call adds %.1f us against its record alone %.1f us: %.2f <= %.1f",
                  dAdded, blkAlone.dMedianUs, dRatio, kTraceCallTarget);
    targets.Check("driver.trace.call", szWhat, dRatio <= kTraceCallTarget);
}

// Median time of fn over u4Calls calls, in microseconds: back to back, and
// each after a pause as the paced calls of the exports have.
struct WarmCold {
    double dWarmUs, dColdUs;
};
template <typename F>
WarmCold MedianUs(u32 u4Calls, F fn)
{
    std::vector<i64> vecWarm, vecCold;
    for (u32 i = 0; i < u4Calls; ++i) {
        const i64 i8T0 = bench::Now();
        fn();
        vecWarm.push_back(bench::Now() - i8T0);
    }
    // A third as many runs plus one, so there is at least one: 300 warm calls are followed by 101
    // cold ones, which take some two seconds of pauses. The pause ends before the clock is read
    // and is not part of the sample.
    for (u32 i = 0; i < u4Calls / 3 + 1; ++i) {
        Sleep(20);
        const i64 i8T0 = bench::Now();
        fn();
        vecCold.push_back(bench::Now() - i8T0);
    }
    return {bench::Summarise(vecWarm).dMedianUs, bench::Summarise(vecCold).dMedianUs};
}

// The steps the exports without much device work take besides their log,
// each alone in the same run: what their own time is made of.
void Profile(const Bytes &vCert, const std::string &strCertText, double dScale)
{
    // At a scale of 0.05 this gives 15 warm calls, from which MedianUs makes 6 cold ones; it never
    // falls below 5.
    const u32 u4Calls = std::max<u32>(5, static_cast<u32>(300 * dScale));
    const std::string strDll = ProgramFolder() + "TarnVorel.dll";
    const WarmCold dVersion = MedianUs(u4Calls, [&] {
        DWORD dwHandle = 0;
        const DWORD dwSize = GetFileVersionInfoSizeA(strDll.c_str(), &dwHandle);
        // The buffer is allocated anew on each run, so its cost is part of the measured step.
        std::vector<u8> vInfo(dwSize);
        VS_FIXEDFILEINFO *pFixed = nullptr;
        UINT uLen = 0;
        if (dwSize != 0 && GetFileVersionInfoA(strDll.c_str(), 0, dwSize, vInfo.data())) {
            VerQueryValueW(vInfo.data(), L"\\", reinterpret_cast<void **>(&pFixed), &uLen);
        }
    });
    const WarmCold dDecode = MedianUs(u4Calls, [&] {
        PCCERT_CONTEXT p = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, vCert.data(),
                                                        static_cast<DWORD>(vCert.size()));
        // The context is freed inside the timed step, and a certificate that does not decode gives
        // null and leaves nothing to free.
        if (p != nullptr) {
            CertFreeCertificateContext(p);
        }
    });
    // Both buffers are made once, outside the timed step. The decoded length is compared with the
    // size of vDer before decoding, so a longer text is skipped and cannot overrun it.
    std::vector<char> vClean(8192);
    std::vector<u8> vDer(8192);
    const WarmCold dText = MedianUs(u4Calls, [&] {
        u32 u4CleanLen = 0;
        if (CleanCertText(strCertText.data(), static_cast<u32>(strCertText.size()), vClean.data(),
                          static_cast<u32>(vClean.size()), &u4CleanLen) == 0 &&
            Base64DecodedLength(reinterpret_cast<const u8 *>(vClean.data()), u4CleanLen) <= vDer.size()) {
            Base64Decode(reinterpret_cast<const u8 *>(vClean.data()), u4CleanLen, vDer.data());
        }
    });
    static const char kKeyId[] = "AAAABBBBCCCCDDDD";
    // Each result is added to a volatile, so the compiler cannot drop the calls whose time is
    // wanted.
    volatile size_t uSink = 0;
    const WarmCold dKeyIdLog = MedianUs(u4Calls, [&] { uSink += std::strlen(KeyIdForLog(kKeyId)); });
    const WarmCold dKeyIdLen = MedianUs(u4Calls, [&] { uSink += KeyIdTextLength(kKeyId, 64); });
    std::printf("\nprofile, each step alone (median us per call; back to back over %u calls, and after a 20 ms\n"
                "pause over %u calls, as the paced exports run):                                        warm     cold\n",
                u4Calls, u4Calls / 3 + 1);
    std::printf("  version resource read from TarnVorel.dll (GetFileVersionInfoSize/Info, VerQueryValue) %8.1f %8.1f\n",
                dVersion.dWarmUs, dVersion.dColdUs);
    std::printf("  certificate decoding (CertCreateCertificateContext + free), %4zu-byte certificate    %8.1f %8.1f\n",
                vCert.size(), dDecode.dWarmUs, dDecode.dColdUs);
    std::printf("  certificate text to DER (CleanCertText + Base64Decode), %4zu characters              %8.1f %8.1f\n",
                strCertText.size(), dText.dWarmUs, dText.dColdUs);
    std::printf("  identifier for the log (KeyIdForLog: its end found within readable memory)          %8.1f %8.1f\n",
                dKeyIdLog.dWarmUs, dKeyIdLog.dColdUs);
    std::printf("  identifier length check (KeyIdTextLength, the same memory walk)                     %8.1f %8.1f\n",
                dKeyIdLen.dWarmUs, dKeyIdLen.dColdUs);
}

} // namespace

int main(int argc, char **argv)
{
    // The test authority's libgcrypt starts with the toolkit's log handler in
    // place, so that its notes stay out of the report.
    BigNumInit();
    double dScale = 1.0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--calls-scale") == 0) {
            dScale = std::atof(argv[i + 1]);
        }
    }
    bench::Targets targets;
    bench::ChildCollector driverStore, baselineStore;
    if (!driverStore.Start(nullptr, "driver") || !baselineStore.Start("TarnBenchBaseline", "baseline")) {
        return 1;
    }
    const u32 u4Mode = LOG_SINK_COLLECTOR;
    // The baseline's logger: this program's own, on its own session.
    CWinLogger *pLogger = new CWinLogger(&u4Mode, "TarnBenchBaseline");
    InstallProcessLogger(pLogger);

    // The user's configuration file is put back as it was at the end.
    std::string strConfigBefore;
    const bool bConfigExisted = ConfigFileExists();
    if (bConfigExisted) {
        std::ifstream in(ConfigFilePath(), std::ios::binary);
        strConfigBefore.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!LoadDriverExports(ProgramFolder() + "TarnVorel.dll", g_dll) ||
        !LoadSoftTokenControls(SoftTokenPathBesideProgram(), g_token)) {
        std::fprintf(stderr, "bench_driver: TarnVorel.dll or the software token did not load\n");
        return 1;
    }
    g_token.pfnReset();
    if (!WriteConfigFileBody("UserPin=12345678")) {
        std::fprintf(stderr, "bench_driver: the configuration file could not be written\n");
        return 1;
    }
    g_pRsaAuthority = authority::TestAuthority::Create(KeyClass::Rsa2048);
    g_pSm2Authority = authority::TestAuthority::Create(KeyClass::Sm2);
    if (!g_pRsaAuthority || !g_pSm2Authority || g_dll.pfnInitialize(0) != 1 || !FreshKey()) {
        std::fprintf(stderr, "bench_driver: the driver or the key did not start\n");
        return 1;
    }
    Sleep(1000); // the driver's logger has found the collector

    // The private-key operations and the certificate reads work on keys made
    // once; the signing keys hold no certificate (a key with one no longer signs).
    Bytes vCert;
    std::string strSm2Cert;
    auto makeKeys = [&] {
        Bytes vRsa1024, vRsa2048, vSm2;
        bool bKeys = Generate("00", 0, &vRsa1024, nullptr) && Generate("1A", 0, &vRsa2048, nullptr) &&
                     Generate("24", 0, &vSm2, nullptr) && Generate("34", 0, nullptr, nullptr) &&
                     Issue(KeyClass::Sm2, vSm2, authority::CertUsage::Signing, &vCert);
        strSm2Cert = authority::ToClientBase64(vCert);
        return bKeys && g_dll.pfnImportSignCert(KeyId("24").c_str(), kPort, strSm2Cert.data(),
                                                static_cast<int>(strSm2Cert.size())) == 1;
    };
    if (!makeKeys()) {
        std::fprintf(stderr, "bench_driver: the keys for the private-key operations could not be made\n");
        return 1;
    }
    std::vector<u8> vDigest(32, 0x5C);
    std::vector<u8> vData(DIGEST_INFO_PREFIX_MAX);
    vData.resize(GetDigestInfoPrefix(HASH_SHA256, vData.data()));
    vData.insert(vData.end(), vDigest.begin(), vDigest.end());
    std::vector<u8> vBlock1024(128), vBlock2048(256);
    u32 u4Len = 0;
    AddPadding(vData.data(), static_cast<u32>(vData.size()), PAD_PKCS1_T1, 128, vBlock1024.data(), &u4Len);
    AddPadding(vData.data(), static_cast<u32>(vData.size()), PAD_PKCS1_T1, 256, vBlock2048.data(), &u4Len);
    std::array<u8, 4096> au1Out{}, au1Out2{};

    // Per-call set-ups that need a key in a given state.
    std::string strCertText;
    Bytes vEncCert, vMaterial;
    auto keyFor = [](const char *pszTail, int iTempBits, KeyClass keyClass, std::string *pstrCert) {
        return [=] {
            Bytes vPub, vC;
            return FreshKey() && Generate(pszTail, iTempBits, &vPub, nullptr) &&
                   Issue(keyClass, vPub, authority::CertUsage::Signing, &vC) &&
                   !(*pstrCert = authority::ToClientBase64(vC)).empty();
        };
    };

    // The identifiers are made here: a string made inside a timed call would
    // be counted as the driver's.
    const std::string strId00 = KeyId("00"), strId1A = KeyId("1A"), strId24 = KeyId("24"), strId34 = KeyId("34"),
                      strId04 = KeyId("04"), strId0E = KeyId("0E");
    std::vector<Case> vecCases;
    vecCases.push_back({"GetDllInfo", 300, {}, [&] {
        char szM[64], szP[64], szV[64];
        return g_dll.pfnGetDllInfo(szM, szP, szV);
    }});
    vecCases.push_back({"Finish", 300, {}, [&] { return g_dll.pfnFinish(strId24.c_str(), kPort); }});
    vecCases.push_back({"GetCert SM2", 300, {}, [&] {
        int iSign = 0, iEnc = 0;
        return g_dll.pfnGetCert(strId24.c_str(), kPort, au1Out.data(), &iSign, au1Out2.data(), &iEnc);
    }});
    vecCases.push_back({"GetSignCertSerialNumber SM2", 300, {}, [&] {
        int iLen = 0;
        return g_dll.pfnGetSignCertSerialNumber(strId24.c_str(), kPort, au1Out.data(), &iLen);
    }});
    vecCases.push_back({"DoWithRSAPrivateKey sign 1024", 200, {}, [&] {
        int iLen = 0;
        return g_dll.pfnDoWithRSAPrivateKey(strId00.c_str(), kPort, vBlock1024.data(), 128, 0, au1Out.data(),
                                            &iLen);
    }});
    vecCases.push_back({"DoWithRSAPrivateKey sign 2048", 100, {}, [&] {
        int iLen = 0;
        return g_dll.pfnDoWithRSAPrivateKey(strId1A.c_str(), kPort, vBlock2048.data(), 256, 0, au1Out.data(),
                                            &iLen);
    }});
    vecCases.push_back({"DoWithSM2PrivateKey4Sign", 200, {}, [&] {
        int iLen = 0;
        return g_dll.pfnDoWithSM2PrivateKey4Sign(strId34.c_str(), kPort, vDigest.data(), 32, au1Out.data(),
                                                 &iLen);
    }});
    vecCases.push_back({"GenerateKeyPairs SM2", 40, FreshKey, [&] { return Generate("04", 0, nullptr, nullptr) ? 1 : 0; }});
    vecCases.push_back({"GenerateKeyPairs RSA-1024", 20, FreshKey,
                        [&] { return Generate("00", 0, nullptr, nullptr) ? 1 : 0; }});
    vecCases.push_back({"GenerateKeyPairs RSA-2048", 6, FreshKey,
                        [&] { return Generate("0A", 0, nullptr, nullptr) ? 1 : 0; }});
    vecCases.push_back({"ImportSignCert SM2", 30, keyFor("04", 0, KeyClass::Sm2, &strCertText), [&] {
        return g_dll.pfnImportSignCert(strId04.c_str(), kPort, strCertText.data(),
                                       static_cast<int>(strCertText.size()));
    }});
    vecCases.push_back({"ImportSignCert RSA-1024", 15, keyFor("00", 0, KeyClass::Rsa2048, &strCertText), [&] {
        return g_dll.pfnImportSignCert(strId00.c_str(), kPort, strCertText.data(),
                                       static_cast<int>(strCertText.size()));
    }});
    vecCases.push_back({"ImportEncryptCertAndPrivateKey SM2", 20,
                        [&] {
                            Bytes vSignPub, vTemp;
                            authority::EncryptionKeyPair pair;
                            if (!FreshKey() || !Generate("0E", 1024, &vSignPub, &vTemp) ||
                                !authority::GenerateEncryptionKeyPair(KeyClass::Sm2, &pair) ||
                                !Issue(KeyClass::Sm2, pair.vPublicKeyDer, authority::CertUsage::Encryption,
                                       &vEncCert) ||
                                !authority::BuildKeyMaterial(pair, vTemp, authority::Sm2Order::C1C2C3, &vMaterial)) {
                                return false;
                            }
                            strCertText = authority::ToClientBase64(vEncCert);
                            return true;
                        },
                        [&] {
                            return g_dll.pfnImportEncryptCertAndPrivateKey(
                                strId0E.c_str(), kPort, strCertText.data(), static_cast<int>(strCertText.size()),
                                vMaterial.data(), static_cast<int>(vMaterial.size()));
                        }});
    vecCases.push_back({"ClearKey", 20, [&] { return FreshKey() && Generate("04", 0, nullptr, nullptr); },
                        [&] { return g_dll.pfnClearKey(strId04.c_str(), kPort); }});
    if (g_dll.pfnVerifyKey != nullptr) {
        vecCases.push_back({"VerifyKey SM2", 50, keyFor("04", 0, KeyClass::Sm2, &strCertText),
                            [&] {
                                return static_cast<int>(g_dll.pfnVerifyKey(strId04.c_str(), kPort));
                            },
                            0});
    }

    std::printf("bench_driver: each export through TarnVorel.dll with the software token and a log collector;\n"
                "times in us per call. token = inside the slot-library entries; own = call - token;\n"
                "log = the call's records written again with WriteLog/WriteLogHex alone, in the same run.\n"
                "x tok = call/token (median); x log = own/log (median). slot = slot-library calls per call,\n"
                "recs = log records per call, hex = of them WriteLogHex dumps.\n\n");
    auto completeKey = [&] {
        return g_dll.pfnImportSignCert(KeyId("04").c_str(), kPort, strCertText.data(),
                                       static_cast<int>(strCertText.size())) == 1;
    };
    PrintTableHead("without the slot-call trace (as a client runs the driver):");
    const std::vector<Result> vecOff = RunCases(driverStore, vecCases, dScale, targets, completeKey);
    std::printf("\n");
    for (size_t i = 0; i < vecCases.size(); ++i) {
        const Case &c = vecCases[i];
        const Result &r = vecOff[i];
        std::string strId = "driver." + c.strName;
        std::replace(strId.begin(), strId.end(), ' ', '.');
        char szWhat[200];
        if (r.blkToken.dMedianUs > kDeviceBoundUs) {
            const double dRatio = r.blkTotal.dMedianUs / r.blkToken.dMedianUs;
            std::snprintf(szWhat, sizeof(szWhat), "device part %.0f us > 1 ms: call/token %.3f <= %.2f", 
                          r.blkToken.dMedianUs, dRatio, kDeviceRatioTarget);
            targets.Check(strId, szWhat, dRatio <= kDeviceRatioTarget && r.u4Failed == 0);
        } else {
            const double dRatio = r.blkLog.dMedianUs > 0 ? r.blkOwn.dMedianUs / r.blkLog.dMedianUs : 1e9;
            std::snprintf(szWhat, sizeof(szWhat),
                          "own %.1f us against its %u records alone %.1f us: %.2f <= %.1f", r.blkOwn.dMedianUs,
                          r.u4Records, r.blkLog.dMedianUs, dRatio, kLogRatioTarget);
            targets.Check(strId, szWhat, dRatio <= kLogRatioTarget && r.u4Failed == 0);
        }
    }

    // The same cases again with the trace on: the driver started afresh
    // with SlotTrace=1 and the keys made again.
    g_dll.pfnUninitialize();
    if (!WriteConfigFileBody("UserPin=12345678\r\nSlotTrace=1") || g_dll.pfnInitialize(0) != 1 || !FreshKey() ||
        !makeKeys()) {
        std::fprintf(stderr, "bench_driver: the driver did not start again with the slot-call trace on\n");
        return 1;
    }
    std::printf("\n");
    PrintTableHead("with the slot-call trace on (SlotTrace=1; recs include the trace's records):");
    const std::vector<Result> vecOn = RunCases(driverStore, vecCases, dScale, targets, completeKey);
    JudgeTrace(vecCases, vecOff, vecOn, targets);
    MeasureTracedCall(baselineStore, dScale, targets);
    if (g_dll.pfnVerifyKey == nullptr) {
        std::printf("  VerifyKey: not exported by this build, not measured\n");
    }
    Profile(vCert, strSm2Cert, dScale);

    g_dll.pfnUninitialize();
    g_token.pfnRemoveKey(kSlot);
    driverStore.Stop();
    baselineStore.Stop();
    std::printf("collectors: driver session %llu records stored, baseline session %llu\n",
                static_cast<unsigned long long>(driverStore.StoredRecords()),
                static_cast<unsigned long long>(baselineStore.StoredRecords()));
    targets.PrintSummary();
    if (bConfigExisted) {
        std::ofstream out(ConfigFilePath(), std::ios::binary | std::ios::trunc);
        out << strConfigBefore;
    } else {
        DeleteFileA(ConfigFilePath().c_str());
    }
    if (g_u4Failures != 0) {
        std::printf("bench_driver: %u calls FAILED\n", g_u4Failures);
        return 1;
    }
    return targets.ExitCode();
}
