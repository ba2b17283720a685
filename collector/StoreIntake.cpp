/*
 * Decides for each checked batch whether it is stored or refused, and writes the count of the
 * refusals into the same store afterwards. Take asks the bound first, then whether the store would
 * lose a generation, and only then appends. Refusals reach the store only through ReportRefusals,
 * which must therefore also be called with bEnd when serving ends. Both paths append through
 * AppendNoting, so that the bound learns of a discard made by either. The store and pStats are
 * used without being owned, so both must outlive the object.
 */
#include "collector/StoreIntake.h"

#include <windows.h>

#include "logging/LogRecord.h"

namespace {

std::string IntakeLimitsText(const IntakeLimits &blkLimits)
{
    // A limit of 0 means unlimited: limits of 0 and 500 read "no bound records/s per process id,
    // 500 in all".
    const auto Rate = [](u32 u4Rate) { return u4Rate == 0 ? std::string("no bound") : std::to_string(u4Rate); };
    return Rate(blkLimits.m_u4PerProcess) + " records/s per process id, " + Rate(blkLimits.m_u4Total) + " in all";
}

std::string HoldText(const std::string &strStore, u32 u4Hold, const IntakeLimits &blkLimits)
{
    if (u4Hold == DISCARD_HELD_FLOOD) {
        return "the store " + strStore +
               " is full during a flood: batches are refused rather than discard a generation stored before it, "
               "until " +
               std::to_string(blkLimits.m_u4FloodHoldS) +
               " s after the intake bound's last refusal; their count goes into the store";
    }
    return "the store " + strStore + " is full and discarded a generation less than " +
           std::to_string(blkLimits.m_u4MinDiscardIntervalS) +
           " s ago: batches are refused until that long has passed since; their count goes into the store";
}

} // namespace

CStoreIntake::CStoreIntake(const IntakeLimits &blkLimits, CLogStore &store, ServeStats *pStats,
                           const CollectorReportFn &pfnReport)
    : m_bound(blkLimits), m_store(store), m_pStats(pStats), m_pfnReport(pfnReport), m_bBoundTold(false),
      m_u4Holding(0)
{
}

// Append's result does not tell whether a generation was lost, so the store's discard counter is
// compared before and after. A discard is noted even when the append then fails, because the
// generation is gone either way.
bool CStoreIntake::AppendNoting(const u8 *pu1Records, u32 u4Count, bool bMayRotate, u64 u8NowMs)
{
    const u64 u8Discards = m_store.Stats().m_u8Discards;
    const bool bStored = m_store.Append(pu1Records, u4Count, bMayRotate);
    if (m_store.Stats().m_u8Discards != u8Discards) {
        m_bound.NoteDiscard(u8NowMs);
    }
    return bStored;
}

u32 CStoreIntake::Take(const u8 *pu1Records, u32 u4Count, u64 u8NowMs)
{
    if (!m_bound.Admit(pu1Records, u4Count, u8NowMs)) {
        ++m_pStats->m_u8OverBound;
        m_pStats->m_u8OverBoundRecords += u4Count;
        // Said once per run of refusals, not per batch; ReportRefusals clears the flag when it
        // takes the count.
        if (!m_bBoundTold && m_pfnReport) {
            m_pfnReport("refusing batches beyond the intake bound (" + IntakeLimitsText(m_bound.Limits()) +
                        "); their count goes into the store when the refusals end");
        }
        m_bBoundTold = true;
        return TAKE_OVER_BOUND;
    }
    // Within the bound, but the store may have to discard its oldest
    // generation to take it: not while a flood is on, nor soon after the last
    // discard. The batch stays charged to the bound, so that a flood refused
    // here is still seen as one.
    if (m_store.RotationWouldDiscard(u4Count)) {
        const u32 u4Hold = m_bound.DiscardHold(u8NowMs);
        if (u4Hold != DISCARD_ALLOWED) {
            m_bound.CountHeld(u4Count, u4Hold, u8NowMs);
            ++m_pStats->m_u8StoreFull;
            m_pStats->m_u8StoreFullRecords += u4Count;
            // Said again only when the reason changes: a hold that passes from the flood to the
            // minimum interval gives two messages, a thousand batches held for one reason give
            // one.
            if (m_u4Holding != u4Hold && m_pfnReport) {
                m_pfnReport(HoldText(m_store.GenerationPath(0), u4Hold, m_bound.Limits()));
            }
            m_u4Holding = u4Hold;
            return TAKE_STORE_FULL;
        }
    }
    // Rotation may be allowed here: either it costs no generation, or DiscardHold has just
    // permitted the loss. A failed append leaves m_u4Holding as it was, so the store is not said
    // to take batches again before one is really stored.
    if (!AppendNoting(pu1Records, u4Count, true, u8NowMs)) {
        ++m_pStats->m_u8Unstored;
        m_pStats->m_u8UnstoredRecords += u4Count;
        return TAKE_UNSTORED;
    }
    ++m_pStats->m_u8Batches;
    m_pStats->m_u8Records += u4Count;
    if (m_u4Holding != 0 && m_pfnReport) {
        m_pfnReport("the store " + m_store.GenerationPath(0) + " takes batches again");
    }
    m_u4Holding = 0;
    return TAKE_STORED;
}

void CStoreIntake::ReportRefusals(u64 u8NowMs, bool bEnd)
{
    IntakeRefusals blkRefusals;
    // The last argument tells the bound whether the store is being held full. blkRefusals is used
    // only when TakeReport returns true.
    if (m_bound.IsRefusing() && m_bound.TakeReport(u8NowMs, bEnd, &blkRefusals, m_u4Holding != 0)) {
        m_bBoundTold = false;
        StoreCount(blkRefusals, u8NowMs);
    }
}

// The count of one flood as the collector's own record, and said. While no
// generation may go it is stored past the store's limit: at most one such
// record a minute while the store is held full.
void CStoreIntake::StoreCount(const IntakeRefusals &blkRefusals, u64 u8NowMs)
{
    BlkLogRecord blkRecord;
    MakeIntakeRecord(blkRefusals, m_bound.Limits(), u8NowMs, &blkRecord);
    SYSTEMTIME blkNow = {};
    GetSystemTime(&blkNow);
    // The record carries wall clock time, in whole milliseconds as SYSTEMTIME has no finer part,
    // while u8NowMs stays on the bound's clock and serves only the bound's decisions and texts.
    FILETIME blkFileTime = {};
    SystemTimeToFileTime(&blkNow, &blkFileTime);
    blkRecord.m_u4TimeLow = blkFileTime.dwLowDateTime;
    blkRecord.m_u4TimeHigh = blkFileTime.dwHighDateTime;
    blkRecord.m_u4ProcessId = GetCurrentProcessId();
    blkRecord.m_u4ThreadId = GetCurrentThreadId();
    LARGE_INTEGER liCounter = {};
    QueryPerformanceCounter(&liCounter);
    blkRecord.m_i8PerfCounter = liCounter.QuadPart;
    const u8 *pu1Record = reinterpret_cast<const u8 *>(&blkRecord);
    const bool bMayRotate = !m_store.RotationWouldDiscard(1) || m_bound.DiscardHold(u8NowMs) == DISCARD_ALLOWED;
    // Appended directly and not through Take, which could refuse the count for the very reason it
    // reports. It is therefore not added to m_u8Batches or m_u8Records either.
    const bool bStored = AppendNoting(pu1Record, 1, bMayRotate, u8NowMs);
    if (!bStored) {
        ++m_pStats->m_u8Unstored;
        ++m_pStats->m_u8UnstoredRecords;
    }
    if (m_pfnReport) {
        m_pfnReport(IntakeRefusalText(blkRefusals, m_bound.Limits(), u8NowMs) +
                    (bStored ? "; the count is in the store" : "; the store could not take the count"));
    }
}
