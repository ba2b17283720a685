// What the serve loop does with each checked batch: the intake bound first,
// then the store, which discards its oldest generation only when the bound
// allows it; and the one count of what was refused, stored as a record of the
// collector's own. Apart from the loop so that tests drive it on a clock they
// hold.
#pragma once

#include <string>

#include "collector/CollectorServer.h"
#include "collector/IntakeBound.h"
#include "collector/LogStore.h"
#include "tarn/Types.h"

// What became of one batch (CStoreIntake::Take).
constexpr u32 TAKE_STORED     = 0;
constexpr u32 TAKE_OVER_BOUND = 1; // refused beyond the intake bound
constexpr u32 TAKE_STORE_FULL = 2; // refused: the store is full and may not discard a generation now
constexpr u32 TAKE_UNSTORED   = 3; // the store failed to take it (reported by the store)

class CStoreIntake {
public:
    CStoreIntake(const IntakeLimits &blkLimits, CLogStore &store, ServeStats *pStats,
                 const CollectorReportFn &pfnReport);

    // One checked batch of u4Count records at u8NowMs (the bound's clock).
    u32 Take(const u8 *pu1Records, u32 u4Count, u64 u8NowMs);
    // Stores the count of the refusals once it is due, or at bEnd (serving ends).
    void ReportRefusals(u64 u8NowMs, bool bEnd);

    const CIntakeBound &Bound() const { return m_bound; }

private:
    void StoreCount(const IntakeRefusals &blkRefusals, u64 u8NowMs);
    bool AppendNoting(const u8 *pu1Records, u32 u4Count, bool bMayRotate, u64 u8NowMs);

    CIntakeBound m_bound;
    CLogStore &m_store;
    ServeStats *m_pStats;
    CollectorReportFn m_pfnReport;
    bool m_bBoundTold;  // the bound's refusals since the last count are said
    u32 m_u4Holding;    // why the last batch was refused for the store (a DISCARD_HELD_ value); 0 once one is stored
};
