/*
 * Runs one collector session on a single thread, from claiming the session name to the last
 * report. ServeSession claims the session, creates the shared objects, probes for another server,
 * registers the owner process and opens the store, in that order, so that each refusal comes
 * before anything later is made. Its loop then signals liveness, polls the users and waits for a
 * request, a stop handle or the timer. A request goes through TakeRequest, which copies and checks
 * the batch under the block's mutex, and then to the intake, which works on the private copy. The
 * counters of all these steps gather in one ServeStats, which FormatServeStats prints.
 */
#include "collector/CollectorServer.h"

#include <mmsystem.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "collector/CollectorCore.h"
#include "collector/CollectorStop.h"
#include "collector/CollectorUsers.h"
#include "collector/SessionClaim.h"
#include "collector/StoreIntake.h"
#include "messaging/IPCClient.h"
#include "messaging/OxCommunication.h"
#include "messaging/OxNamedObjects.h"

namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// The function is looked up at run time through this type, so the program has no import that would
// keep it from starting where kernel32 lacks it.
typedef HANDLE(WINAPI *PFN_CreateWaitableTimerExW)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);

u32 GetU32(const u8 *pu1)
{
    // Copied rather than cast, because a field inside a byte buffer need not be aligned for a u32.
    // The bytes are taken in the machine's own order.
    u32 u4;
    std::memcpy(&u4, pu1, sizeof(u4));
    return u4;
}

// Wakes the serve loop about every millisecond. Without a raised timer
// resolution Windows rounds a 1 ms wait up to its 15.6 ms tick; where the
// system offers a high-resolution waitable timer (it is not subject to the
// timer-resolution throttling of processes without a visible window) the loop
// waits on that as well.
class CLivenessPacer {
public:
    CLivenessPacer()
    {
        // The result is kept because only a successful timeBeginPeriod may be matched by a
        // timeEndPeriod with the same value in the destructor.
        m_bPeriod = timeBeginPeriod(LIVENESS_PERIOD_MS) == TIMERR_NOERROR;
        HMODULE hKernel = GetModuleHandleA("kernel32.dll");
        auto pfnCreate = hKernel != nullptr ? reinterpret_cast<PFN_CreateWaitableTimerExW>(reinterpret_cast<void *>(
                                                  GetProcAddress(hKernel, "CreateWaitableTimerExW")))
                                            : nullptr;
        if (pfnCreate != nullptr) {
            // Systems that don't know the high-resolution flag return null here. Arm then does
            // nothing and the loop relies on the timeout of its wait. No manual-reset flag is
            // passed, so a wait that the timer ends also resets it.
            m_hTimer = pfnCreate(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        }
    }
    ~CLivenessPacer()
    {
        if (m_hTimer != nullptr) {
            CancelWaitableTimer(m_hTimer);
            CloseHandle(m_hTimer);
        }
        if (m_bPeriod) {
            timeEndPeriod(LIVENESS_PERIOD_MS);
        }
    }
    CLivenessPacer(const CLivenessPacer &) = delete;
    CLivenessPacer &operator=(const CLivenessPacer &) = delete;

    HANDLE Timer() const { return m_hTimer; }
    // The timer fires once for each call, as its period is 0, so the loop must arm it before every
    // wait. Arming it again while it is pending just replaces the due time.
    void Arm()
    {
        if (m_hTimer != nullptr) {
            LARGE_INTEGER liDue;
            liDue.QuadPart = -static_cast<LONGLONG>(LIVENESS_PERIOD_MS) * 10000; // relative, 100-ns units
            SetWaitableTimer(m_hTimer, &liDue, 0, nullptr, nullptr, FALSE);
        }
    }

private:
    bool m_bPeriod = false;
    HANDLE m_hTimer = nullptr;
};

// Sets the liveness event and measures the gaps between two signals.
class CLivenessSignal {
public:
    CLivenessSignal(HANDLE hEvent, ServeStats *pStats) : m_hEvent(hEvent), m_pStats(pStats)
    {
        QueryPerformanceFrequency(&m_liFrequency);
    }
    void Signal()
    {
        // A failed signal is neither counted nor timed. m_liLast keeps the last good one, so the
        // next measured gap includes the time in which clients saw nothing.
        if (!SetEvent(m_hEvent)) {
            return;
        }
        LARGE_INTEGER liNow;
        QueryPerformanceCounter(&liNow);
        // The signal count also tells whether m_liLast holds a time yet: the first signal has no
        // predecessor and measures no gap.
        if (m_pStats->m_u8Signals != 0 && m_liFrequency.QuadPart > 0) {
            // Ticks are multiplied before the division to keep the microseconds. At 10,000,000
            // ticks per second a gap of 25,000 ticks gives 2500 us, which is above
            // LIVENESS_LATE_US and counts as late.
            const u64 u8GapUs = static_cast<u64>(liNow.QuadPart - m_liLast.QuadPart) * 1000000u /
                                static_cast<u64>(m_liFrequency.QuadPart);
            if (u8GapUs > m_pStats->m_u8MaxGapUs) {
                m_pStats->m_u8MaxGapUs = u8GapUs;
            }
            if (u8GapUs > LIVENESS_LATE_US) {
                ++m_pStats->m_u8LateSignals;
            }
        }
        m_liLast = liNow;
        ++m_pStats->m_u8Signals;
    }

private:
    HANDLE m_hEvent;
    ServeStats *m_pStats;
    LARGE_INTEGER m_liFrequency = {};
    LARGE_INTEGER m_liLast = {};
};

// Closes the session's objects on every way out of ServeSession once they exist. It holds only a
// pointer, so the record must be declared before the guard and outlive it.
struct SessionGuard {
    explicit SessionGuard(OxSessionRecord *pRecord) : m_pRecord(pRecord) {}
    ~SessionGuard() { OxCloseSessionRecord(m_pRecord); }
    SessionGuard(const SessionGuard &) = delete;
    SessionGuard &operator=(const SessionGuard &) = delete;
    OxSessionRecord *m_pRecord;
};

// Takes one request off the block: the checked batch into vecPayload, the
// reply header written. Bounded: a client that keeps the block locked gets
// its request refused rather than the loop stuck.
u32 TakeRequest(OxShareMem *pShm, std::vector<u8> &vecPayload, u32 *pu4Count)
{
    // An abandoned mutex belongs to this thread just like a normally acquired one: its last owner
    // ended without releasing it. Refusing it would leave the block locked by the collector
    // itself. What that owner left in the block still has to pass the checks below.
    const DWORD u4Wait = WaitForSingleObject(pShm->m_hMutex, BLOCK_LOCK_WAIT_MS);
    if (u4Wait != WAIT_OBJECT_0 && u4Wait != WAIT_ABANDONED) {
        return BATCH_BUSY;
    }
    // The mutex is recursive: the reads and writes below take it again at once.
    u32 u4Check = BATCH_BAD_LENGTH;
    u8 au1Header[OX_HEADER_SIZE] = {};
    if (OxShareMemRead(pShm, 0, au1Header, sizeof(au1Header)) == 0) {
        const u32 u4Len = GetU32(au1Header + OX_HEADER_LENGTH_OFFSET);
        const u32 u4Offset = GetU32(au1Header + OX_HEADER_PAYLOAD_OFFSET);
        // The length must match exactly before the payload is read, because vecPayload has room
        // for exactly LOG_BATCH_SIZE bytes. The caller has to size it so beforehand.
        if (u4Len != LOG_BATCH_SIZE) {
            u4Check = BATCH_BAD_LENGTH;
        } else if (u4Offset != OX_HEADER_SIZE ||
                   OxShareMemRead(pShm, OX_HEADER_SIZE, vecPayload.data(), LOG_BATCH_SIZE) != 0) {
            u4Check = BATCH_BAD_OFFSET;
        } else {
            // The check runs on the copy in vecPayload, so a later write to the block can't change
            // what was checked. The caller uses *pu4Count only when the result is BATCH_OK.
            u4Check = CheckBatch(u4Len, u4Offset, vecPayload.data(), pu4Count);
        }
    }
    // The reply carries no payload, whether the batch was taken or refused.
    u8 au1Reply[OX_HEADER_SIZE] = {};
    // Apart from the payload offset the reply header is all zero, so its length field reads 0. It
    // overwrites the request's header while the mutex is still held, and ServeSession sets the
    // response event only after that.
    const u32 u4ReplyOffset = OX_HEADER_SIZE;
    std::memcpy(au1Reply + OX_HEADER_PAYLOAD_OFFSET, &u4ReplyOffset, sizeof(u4ReplyOffset));
    OxShareMemWrite(pShm, 0, au1Reply, sizeof(au1Reply));
    ReleaseMutex(pShm->m_hMutex);
    return u4Check;
}

std::string Hex32(u32 u4Value)
{
    // The text takes ten characters and the terminator, so 16 are enough. The value 5 gives
    // 0x00000005.
    char szText[16];
    std::snprintf(szText, sizeof(szText), "0x%08X", u4Value);
    return szText;
}

} // namespace

u64 IntakeClockNow()
{
    // The frequency is fixed while the system runs, so it is queried once, at the first call.
    static const LARGE_INTEGER s_liFrequency = [] {
        LARGE_INTEGER li = {};
        QueryPerformanceFrequency(&li);
        return li;
    }();
    LARGE_INTEGER liNow = {};
    QueryPerformanceCounter(&liNow);
    if (s_liFrequency.QuadPart <= 0) {
        return GetTickCount();
    }
    const u64 u8Ticks = static_cast<u64>(liNow.QuadPart);
    const u64 u8Frequency = static_cast<u64>(s_liFrequency.QuadPart);
    // Whole seconds and the rest are converted separately, so that multiplying by 1000 can't
    // overflow after a long uptime. With 10,000,000 ticks per second, 25,005,000 ticks give 2 *
    // 1000 + 5,005,000 * 1000 / 10,000,000 = 2500 ms.
    return u8Ticks / u8Frequency * 1000 + u8Ticks % u8Frequency * 1000 / u8Frequency;
}

u32 ServeSession(const ServeConfig &blkConfig, CLogStore &store, ServeStats *pStats,
                 const CollectorReportFn &pfnReport)
{
    *pStats = ServeStats{};
    const std::string &strSession = blkConfig.m_strSession;
    if (strSession.empty() || strSession.size() > OX_SESSION_NAME_MAX) {
        pfnReport("bad session name");
        return SERVE_FAILED;
    }
    // Declared before everything that is made under it, and therefore destroyed last. The users
    // below keep a pointer into its record and need it to live that long.
    CSessionClaim claim;
    u32 u4OwnerPid = 0;
    u32 u4Error = 0;
    const u32 u4Claim = claim.Claim(strSession, blkConfig.m_strStore, &u4OwnerPid, &u4Error);
    if (u4Claim == CLAIM_TAKEN) {
        CollectorClaimInfo info;
        ReadSessionClaim(strSession, &info);
        // The record may not name a process. The id that Claim returned then stands in, and if
        // that is 0 too the message says that the record could not be read.
        if (info.m_u4ProcessId == 0) {
            info.m_u4ProcessId = u4OwnerPid;
        }
        pfnReport("the session " + strSession + " is already served by " +
                  (info.m_u4ProcessId != 0 ? "process " + std::to_string(info.m_u4ProcessId)
                                           : std::string("another process (its record could not be read)")) +
                  "; a second collector does not start; " + HowToStopCollector(strSession, info));
        return SERVE_TAKEN;
    }
    if (u4Claim != CLAIM_OK) {
        pfnReport("cannot claim the session " + strSession + " (" + Hex32(u4Error) + ")");
        return SERVE_FAILED;
    }

    u8 au1Params[OX_PARAMS_SIZE];
    OxFillSessionParams(au1Params, strSession.c_str(), IPC_PAYLOAD_CAPACITY);
    PrepareNamespace(nullptr);
    COxShmCommunication comm;
    OxSessionRecord blkSession{};
    const u32 u4Result = comm.GenerateRecord(au1Params, &blkSession, 1);
    if (u4Result != 0) {
        pfnReport("cannot create the session objects (" + Hex32(u4Result) + ")");
        return SERVE_FAILED;
    }
    // Set up only after GenerateRecord succeeded, so the failure path above doesn't close a record
    // that was never completed.
    SessionGuard guardSession(&blkSession);
    // A client may have made the block first, with its own size.
    if (OxShareMemSize(blkSession.m_pShm) < OX_HEADER_SIZE + LOG_BATCH_SIZE) {
        pfnReport("the session's block holds " + std::to_string(OxShareMemSize(blkSession.m_pShm)) +
                  " bytes, too few for a batch: it was made by a client with another size");
        return SERVE_FAILED;
    }
    // A server that is not a collector holds no claim; its signals show it.
    ResetEvent(blkSession.m_hConnected);
    if (WaitForSingleObject(blkSession.m_hConnected, OTHER_SERVER_PROBE_MS) == WAIT_OBJECT_0) {
        pfnReport("another server signals the liveness of the session " + strSession +
                  "; a second server does not start");
        return SERVE_TAKEN;
    }
    // Its users: the process that started it, and the tools that join. One
    // whose tool has ended already is refused before it makes its store.
    CCollectorUsers users(claim.Record());
    const bool bWhileUsed = blkConfig.m_u4OwnerPid != 0;
    if (bWhileUsed) {
        if (!users.AddOwner(blkConfig.m_u4OwnerPid)) {
            pfnReport("the process " + std::to_string(blkConfig.m_u4OwnerPid) +
                      " that this collector is to serve has ended or cannot be watched");
            return SERVE_FAILED;
        }
        // The flag makes HowToStopCollector say that this collector ends by itself. The OR leaves
        // the other bits of the record alone; without a record there is nowhere to note it and
        // serving goes on.
        if (claim.Record() != nullptr) {
            InterlockedOr(&claim.Record()->m_lFlags, CLAIM_FLAG_WHILE_USED);
        }
    }
    // Only now that the session is ours: a refused collector leaves no store behind.
    if (!store.IsOpen() && !store.Open()) {
        return SERVE_FAILED;
    }
    pfnReport("serving " + strSession + " into " + blkConfig.m_strStore);
    const IntakeClockFn pfnClock = blkConfig.m_pfnClock ? blkConfig.m_pfnClock : IntakeClockFn(IntakeClockNow);
    CStoreIntake intake(blkConfig.m_blkIntake, store, pStats, pfnReport);

    // Null when the event can't be made. The session is then served all the same, and the handle
    // is left out of the wait below.
    HANDLE hStopRequest = CreateCollectorStopEvent(strSession);
    struct HandleCloser {
        HANDLE h;
        ~HandleCloser()
        {
            if (h != nullptr) {
                CloseHandle(h);
            }
        }
    } closeStopRequest{hStopRequest};

    CLivenessPacer pacer;
    pStats->m_bHighResolutionTimer = pacer.Timer() != nullptr;
    CLivenessSignal liveness(blkSession.m_hConnected, pStats);
    // Signalled once before readiness is announced, so whoever waits on m_hReady finds a session
    // that has already shown its liveness.
    liveness.Signal();
    if (blkConfig.m_hReady != nullptr) {
        SetEvent(blkConfig.m_hReady);
    }

    std::vector<u8> vecPayload(LOG_BATCH_SIZE);
    // Room for the request, three stop handles and the timer. Null handles are skipped, since one
    // of them would make the whole wait fail. With m_hStop null and the others present, the
    // request is 0, the stops are 1 and 2, and the timer is 3.
    HANDLE ahWait[5];
    DWORD u4WaitCount = 0;
    ahWait[u4WaitCount++] = blkSession.m_hRequest;
    const DWORD u4FirstStop = u4WaitCount;
    for (HANDLE h : {blkConfig.m_hStop, blkConfig.m_hQuit, hStopRequest}) {
        if (h != nullptr) {
            ahWait[u4WaitCount++] = h;
        }
    }
    const DWORD u4StopCount = u4WaitCount - u4FirstStop;
    if (pacer.Timer() != nullptr) {
        ahWait[u4WaitCount++] = pacer.Timer();
    }
    const DWORD u4Start = GetTickCount();
    DWORD u4UsersPolled = u4Start;
    for (;;) {
        liveness.Signal();
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // it is 32 ms.
        if (blkConfig.m_u4DurationMs != 0 && GetTickCount() - u4Start >= blkConfig.m_u4DurationMs) {
            break;
        }
        // Polled also without an owner, because tools that join wait for their answer. Poll can't
        // end the loop in that case.
        if (GetTickCount() - u4UsersPolled >= COLLECTOR_USERS_POLL_MS) {
            u4UsersPolled = GetTickCount();
            if (!users.Poll(bWhileUsed)) {
                pfnReport("the last tool that used this collector has ended; it stops");
                break;
            }
        }
        intake.ReportRefusals(pfnClock(), false);
        pacer.Arm();
        // The timeout keeps the loop signalling even without the timer. If several handles are
        // set, the lowest index is returned, so a pending request is served before a stop, which
        // stays set for a later wait.
        const DWORD u4Wait = WaitForMultipleObjects(u4WaitCount, ahWait, FALSE, LIVENESS_PERIOD_MS);
        if (u4Wait >= WAIT_OBJECT_0 + u4FirstStop && u4Wait < WAIT_OBJECT_0 + u4FirstStop + u4StopCount) {
            break;
        }
        // The timer, the timeout and a failed wait all just start the next round, which signals
        // liveness again.
        if (u4Wait != WAIT_OBJECT_0) {
            continue;
        }
        // Reset before the block is read. A request set while this one is handled then stays
        // signalled for the next round; resetting afterwards would lose it.
        ResetEvent(blkSession.m_hRequest);
        u32 u4Count = 0;
        const u32 u4Check = TakeRequest(blkSession.m_pShm, vecPayload, &u4Count);
        if (u4Check != BATCH_OK) {
            ++pStats->m_u8Refused;
        } else {
            intake.Take(vecPayload.data() + LOG_BATCH_RECORDS_OFFSET, u4Count, pfnClock());
        }
        // Answered after the intake has dealt with the batch, and for refused requests too, so
        // that the client isn't left waiting.
        if (blkConfig.m_bAnswer) {
            SetEvent(blkSession.m_hResponse);
        }
    }
    intake.ReportRefusals(pfnClock(), true);
    return SERVE_OK;
}

std::string FormatServeStats(const ServeStats &blkStats, const LogStoreStats &blkStore)
{
    char szStats[768];
    // The casts match %llu, and the arguments must keep the order of the labels. Seventeen
    // counters of up to 20 digits take 340 characters, which fits in the buffer together with the
    // labels.
    std::snprintf(szStats, sizeof(szStats),
                  "batches=%llu records=%llu refused=%llu unstored=%llu unstored-records=%llu over-bound=%llu "
                  "over-bound-records=%llu store-full=%llu store-full-records=%llu rotations=%llu discards=%llu "
                  "rename-failures=%llu open-failures=%llu "
                  "write-failures=%llu signals=%llu late-signals=%llu max-gap-us=%llu timer=%s",
                  static_cast<unsigned long long>(blkStats.m_u8Batches),
                  static_cast<unsigned long long>(blkStats.m_u8Records),
                  static_cast<unsigned long long>(blkStats.m_u8Refused),
                  static_cast<unsigned long long>(blkStats.m_u8Unstored),
                  static_cast<unsigned long long>(blkStats.m_u8UnstoredRecords),
                  static_cast<unsigned long long>(blkStats.m_u8OverBound),
                  static_cast<unsigned long long>(blkStats.m_u8OverBoundRecords),
                  static_cast<unsigned long long>(blkStats.m_u8StoreFull),
                  static_cast<unsigned long long>(blkStats.m_u8StoreFullRecords),
                  static_cast<unsigned long long>(blkStore.m_u8Rotations),
                  static_cast<unsigned long long>(blkStore.m_u8Discards),
                  static_cast<unsigned long long>(blkStore.m_u8RenameFailures),
                  static_cast<unsigned long long>(blkStore.m_u8OpenFailures),
                  static_cast<unsigned long long>(blkStore.m_u8WriteFailures),
                  static_cast<unsigned long long>(blkStats.m_u8Signals),
                  static_cast<unsigned long long>(blkStats.m_u8LateSignals),
                  static_cast<unsigned long long>(blkStats.m_u8MaxGapUs),
                  blkStats.m_bHighResolutionTimer ? "high-resolution" : "period-1ms");
    return szStats;
}
