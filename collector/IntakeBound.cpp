#include "collector/IntakeBound.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr u64 kUnitsPerRecord = 1000;

u64 Capacity(u32 u4Rate)
{
    return static_cast<u64>(u4Rate) * kUnitsPerRecord; // one second's worth
}

void FillBucket(BlkIntakeBucket *pblk, u64 u8NowMs, u32 u4Rate)
{
    pblk->m_u8Tokens = Capacity(u4Rate);
    pblk->m_u8AtMs = u8NowMs;
}

// A rate of N records a second adds N thousandths of a record each millisecond.
void Refill(BlkIntakeBucket *pblk, u64 u8NowMs, u32 u4Rate)
{
    if (u8NowMs <= pblk->m_u8AtMs) {
        return;
    }
    const u64 u8Cap = Capacity(u4Rate);
    const u64 u8Elapsed = u8NowMs - pblk->m_u8AtMs;
    // Past one second the bucket is full whatever it held: no product can overflow.
    if (u8Elapsed >= 1000 || pblk->m_u8Tokens + u8Elapsed * u4Rate >= u8Cap) {
        pblk->m_u8Tokens = u8Cap;
    } else {
        pblk->m_u8Tokens += u8Elapsed * u4Rate;
    }
    pblk->m_u8AtMs = u8NowMs;
}

u32 RecordProcessId(const u8 *pu1Records, u32 u4Index)
{
    u32 u4ProcessId;
    std::memcpy(&u4ProcessId, pu1Records + static_cast<std::size_t>(u4Index) * LOG_RECORD_SIZE +
                                  offsetof(BlkLogRecord, m_u4ProcessId),
                sizeof(u4ProcessId));
    return u4ProcessId;
}

} // namespace

CIntakeBound::CIntakeBound(const IntakeLimits &blkLimits)
    : m_blkLimits(blkLimits), m_ablkSlots{}, m_blkOthers{}, m_blkTotal{}, m_u8RefusedBatches(0),
      m_u8RefusedRecords(0), m_bOverBound(false), m_u8LastOverBoundMs(0), m_bDiscarded(false),
      m_u8LastDiscardMs(0)
{
    FillBucket(&m_blkOthers, 0, m_blkLimits.m_u4PerProcess);
    FillBucket(&m_blkTotal, 0, m_blkLimits.m_u4Total);
}

BlkIntakeBucket *CIntakeBound::ProcessBucket(u32 u4ProcessId, u64 u8NowMs, const u32 *pu4Keep, u32 u4KeepCount)
{
    const u32 u4Rate = m_blkLimits.m_u4PerProcess;
    for (BlkIntakeSlot &blkSlot : m_ablkSlots) {
        if (blkSlot.m_bUsed && blkSlot.m_u4ProcessId == u4ProcessId) {
            Refill(&blkSlot.m_blkBucket, u8NowMs, u4Rate);
            return &blkSlot.m_blkBucket;
        }
    }
    // A slot whose bucket has filled up again holds nothing a fresh one would
    // not: its id may be forgotten.
    for (BlkIntakeSlot &blkSlot : m_ablkSlots) {
        bool bFree = !blkSlot.m_bUsed;
        if (!bFree) {
            bool bKept = false;
            for (u32 i = 0; i < u4KeepCount; ++i) {
                bKept = bKept || pu4Keep[i] == blkSlot.m_u4ProcessId;
            }
            Refill(&blkSlot.m_blkBucket, u8NowMs, u4Rate);
            bFree = !bKept && blkSlot.m_blkBucket.m_u8Tokens == Capacity(u4Rate);
        }
        if (bFree) {
            blkSlot.m_bUsed = true;
            blkSlot.m_u4ProcessId = u4ProcessId;
            FillBucket(&blkSlot.m_blkBucket, u8NowMs, u4Rate);
            return &blkSlot.m_blkBucket;
        }
    }
    Refill(&m_blkOthers, u8NowMs, u4Rate);
    return &m_blkOthers;
}

bool CIntakeBound::Admit(const u8 *pu1Records, u32 u4Count, u64 u8NowMs)
{
    if (pu1Records == nullptr || u4Count == 0 || u4Count > LOG_BATCH_MAX_RECORDS) {
        return false;
    }
    // The distinct ids of the batch with their record counts.
    u32 au4Ids[LOG_BATCH_MAX_RECORDS];
    u32 au4IdRecords[LOG_BATCH_MAX_RECORDS];
    u32 u4Ids = 0;
    for (u32 i = 0; i < u4Count; ++i) {
        const u32 u4ProcessId = RecordProcessId(pu1Records, i);
        u32 j = 0;
        while (j < u4Ids && au4Ids[j] != u4ProcessId) {
            ++j;
        }
        if (j == u4Ids) {
            au4Ids[u4Ids] = u4ProcessId;
            au4IdRecords[u4Ids] = 0;
            ++u4Ids;
        }
        ++au4IdRecords[j];
    }
    // Ids without a slot of their own may share one bucket: charges are summed per bucket.
    BlkIntakeBucket *apblkCharged[LOG_BATCH_MAX_RECORDS];
    u64 au8Charge[LOG_BATCH_MAX_RECORDS];
    u32 u4Charges = 0;
    bool bProcessOk = true;
    if (m_blkLimits.m_u4PerProcess != 0) {
        for (u32 j = 0; j < u4Ids; ++j) {
            BlkIntakeBucket *pblk = ProcessBucket(au4Ids[j], u8NowMs, au4Ids, u4Ids);
            u32 k = 0;
            while (k < u4Charges && apblkCharged[k] != pblk) {
                ++k;
            }
            if (k == u4Charges) {
                apblkCharged[k] = pblk;
                au8Charge[k] = 0;
                ++u4Charges;
            }
            au8Charge[k] += static_cast<u64>(au4IdRecords[j]) * kUnitsPerRecord;
        }
        for (u32 k = 0; k < u4Charges; ++k) {
            bProcessOk = bProcessOk && apblkCharged[k]->m_u8Tokens >= au8Charge[k];
        }
    }
    bool bTotalOk = true;
    const u64 u8TotalCharge = static_cast<u64>(u4Count) * kUnitsPerRecord;
    if (m_blkLimits.m_u4Total != 0) {
        Refill(&m_blkTotal, u8NowMs, m_blkLimits.m_u4Total);
        bTotalOk = m_blkTotal.m_u8Tokens >= u8TotalCharge;
    }
    if (bProcessOk && bTotalOk) {
        for (u32 k = 0; k < u4Charges; ++k) {
            apblkCharged[k]->m_u8Tokens -= au8Charge[k];
        }
        if (m_blkLimits.m_u4Total != 0) {
            m_blkTotal.m_u8Tokens -= u8TotalCharge;
        }
        return true;
    }
    if (m_blkOpen.m_u8Batches == 0) {
        m_blkOpen.m_u8FirstMs = u8NowMs;
    }
    m_blkOpen.m_u8LastMs = u8NowMs;
    ++m_blkOpen.m_u8Batches;
    m_blkOpen.m_u8Records += u4Count;
    (bProcessOk ? m_blkOpen.m_u8OverTotal : m_blkOpen.m_u8OverProcess) += u4Count;
    ++m_u8RefusedBatches;
    m_u8RefusedRecords += u4Count;
    m_bOverBound = true;
    m_u8LastOverBoundMs = u8NowMs;
    return false;
}

namespace {

// True while u8NowMs is less than u4Seconds after u8SinceMs.
bool Within(u64 u8NowMs, u64 u8SinceMs, u32 u4Seconds)
{
    return u8NowMs < u8SinceMs || u8NowMs - u8SinceMs < static_cast<u64>(u4Seconds) * 1000;
}

} // namespace

u32 CIntakeBound::DiscardHold(u64 u8NowMs) const
{
    if (m_blkLimits.m_u4FloodHoldS != 0 && m_bOverBound &&
        Within(u8NowMs, m_u8LastOverBoundMs, m_blkLimits.m_u4FloodHoldS)) {
        return DISCARD_HELD_FLOOD;
    }
    if (m_blkLimits.m_u4MinDiscardIntervalS != 0 && m_bDiscarded &&
        Within(u8NowMs, m_u8LastDiscardMs, m_blkLimits.m_u4MinDiscardIntervalS)) {
        return DISCARD_HELD_INTERVAL;
    }
    return DISCARD_ALLOWED;
}

void CIntakeBound::NoteDiscard(u64 u8NowMs)
{
    m_bDiscarded = true;
    m_u8LastDiscardMs = u8NowMs;
}

void CIntakeBound::CountHeld(u32 u4Count, u32 u4Hold, u64 u8NowMs)
{
    if (m_blkOpen.m_u8Batches == 0) {
        m_blkOpen.m_u8FirstMs = u8NowMs;
    }
    m_blkOpen.m_u8LastMs = u8NowMs;
    ++m_blkOpen.m_u8Batches;
    m_blkOpen.m_u8Records += u4Count;
    (u4Hold == DISCARD_HELD_FLOOD ? m_blkOpen.m_u8HeldFlood : m_blkOpen.m_u8HeldInterval) += u4Count;
    ++m_u8RefusedBatches;
    m_u8RefusedRecords += u4Count;
}

bool CIntakeBound::TakeReport(u64 u8NowMs, bool bEnd, IntakeRefusals *pblkRefusals, bool bHolding)
{
    if (m_blkOpen.m_u8Batches == 0) {
        return false;
    }
    const bool bQuiet = !bHolding && u8NowMs >= m_blkOpen.m_u8LastMs &&
                        u8NowMs - m_blkOpen.m_u8LastMs >= INTAKE_QUIET_MS;
    const bool bLong = u8NowMs >= m_blkOpen.m_u8FirstMs && u8NowMs - m_blkOpen.m_u8FirstMs >= INTAKE_REPORT_MAX_MS;
    if (!bEnd && !bQuiet && !bLong) {
        return false;
    }
    *pblkRefusals = m_blkOpen;
    m_blkOpen = IntakeRefusals{};
    return true;
}

namespace {

std::string Seconds(u64 u8Ms)
{
    char szText[32];
    std::snprintf(szText, sizeof(szText), "%llu.%03u s", static_cast<unsigned long long>(u8Ms / 1000),
                  static_cast<unsigned>(u8Ms % 1000));
    return szText;
}

} // namespace

std::string IntakeRefusalText(const IntakeRefusals &blkRefusals, const IntakeLimits &blkLimits, u64 u8NowMs)
{
    const u64 u8Span = blkRefusals.m_u8LastMs - std::min(blkRefusals.m_u8LastMs, blkRefusals.m_u8FirstMs);
    const u64 u8SinceLast = u8NowMs - std::min(u8NowMs, blkRefusals.m_u8LastMs);
    const bool bHeld = blkRefusals.m_u8HeldFlood != 0 || blkRefusals.m_u8HeldInterval != 0;
    std::string strText = "refused " + std::to_string(blkRefusals.m_u8Records) + " records (" +
                          std::to_string(blkRefusals.m_u8Batches) + " batches)" +
                          (bHeld ? "" : " beyond the intake bound") + " in " + Seconds(u8Span) + ", the last " +
                          Seconds(u8SinceLast) + " before this report:";
    // Each cause with its count, in one list.
    const char *pszSeparator = " ";
    const auto Add = [&](u64 u8Records, const std::string &strWhy) {
        if (u8Records != 0) {
            strText += pszSeparator + std::to_string(u8Records) + " " + strWhy;
            pszSeparator = ", ";
        }
    };
    Add(blkRefusals.m_u8OverProcess, "over " + std::to_string(blkLimits.m_u4PerProcess) + " records/s per process id");
    Add(blkRefusals.m_u8OverTotal, "over " + std::to_string(blkLimits.m_u4Total) + " records/s in all");
    Add(blkRefusals.m_u8HeldFlood, "with the store full during a flood (no generation is discarded until " +
                                       std::to_string(blkLimits.m_u4FloodHoldS) +
                                       " s after the intake bound's last refusal)");
    Add(blkRefusals.m_u8HeldInterval, "with the store full less than " +
                                          std::to_string(blkLimits.m_u4MinDiscardIntervalS) +
                                          " s after it discarded a generation");
    return strText;
}

void MakeIntakeRecord(const IntakeRefusals &blkRefusals, const IntakeLimits &blkLimits, u64 u8NowMs,
                      BlkLogRecord *pblkRecord)
{
    std::memset(pblkRecord, 0, sizeof(*pblkRecord));
    pblkRecord->m_u4Level = INTAKE_RECORD_LEVEL;
    std::snprintf(pblkRecord->m_szSource, sizeof(pblkRecord->m_szSource), "%s", COLLECTOR_RECORD_SOURCE);
    const std::string strText = "tarncollector " + IntakeRefusalText(blkRefusals, blkLimits, u8NowMs);
    std::snprintf(pblkRecord->m_szMessage, sizeof(pblkRecord->m_szMessage), "%s", strText.c_str());
}
