// The collector's bound on what it takes in: records per second for each
// process id the records carry, and in all. Any local user may write the
// session, and a record's process id is its writer's own word, so the bound in
// all is what holds against a writer that claims many ids; the bound per id
// keeps one busy writer from crowding out the others. The same object decides
// when the store may discard its oldest generation: never while a flood is on
// (the bound refused a batch a short while ago), and not twice within a
// minimum interval, so that neither a flood nor a writer just under the bound
// pushes out what was stored before it. Kept free of the platform's headers:
// the caller passes the time.
#pragma once

#include <string>

#include "logging/LogRecord.h"
#include "tarn/Types.h"

// Above what drivers can send: a driver's logger ships at most ten records
// per turn of its worker, which waits at least 20 ms a turn (500 records a
// second, 436 measured), and a whole enrolment of every key type logs under
// 40 in any one second. Twice one driver's most per id; four drivers at their
// most in all.
constexpr u32 INTAKE_DEFAULT_PER_PROCESS = 1000; // records per second and process id
constexpr u32 INTAKE_DEFAULT_TOTAL       = 2000; // records per second in all
// A bound must let one whole batch through.
constexpr u32 INTAKE_MIN_RATE            = LOG_BATCH_MAX_RECORDS;
// Process ids followed at once; the others share one more bound of the same rate.
constexpr u32 INTAKE_PROCESS_SLOTS       = 64;
// Refusals separated by less than this belong to one flood, told in one count.
constexpr u32 INTAKE_QUIET_MS            = 1000;
// A flood that goes on is told at least this often, so that its count is
// stored even when the collector is ended without a word.
constexpr u32 INTAKE_REPORT_MAX_MS       = 60000;

// A flood is on for this long after the bound's last refusal: the store then
// discards no generation.
constexpr u32 INTAKE_DEFAULT_FLOOD_HOLD_S = 60;
// At least this long between two discards of a generation: a generation holds
// far more than an hour of a busy system's records, so only a writer that is
// not a driver fills one sooner.
constexpr u32 INTAKE_DEFAULT_MIN_DISCARD_INTERVAL_S = 3600;

struct IntakeLimits {
    u32 m_u4PerProcess = INTAKE_DEFAULT_PER_PROCESS; // 0 = no bound
    u32 m_u4Total = INTAKE_DEFAULT_TOTAL;            // 0 = no bound
    u32 m_u4FloodHoldS = INTAKE_DEFAULT_FLOOD_HOLD_S;                    // 0 = off
    u32 m_u4MinDiscardIntervalS = INTAKE_DEFAULT_MIN_DISCARD_INTERVAL_S; // 0 = off
};

// Whether the store may discard its oldest generation now (DiscardHold).
constexpr u32 DISCARD_ALLOWED       = 0;
constexpr u32 DISCARD_HELD_FLOOD    = 1; // a flood is on
constexpr u32 DISCARD_HELD_INTERVAL = 2; // the last discard is too recent

// A token bucket of one second's worth of records, in thousandths of a record
// so that it refills by whole units every millisecond.
struct BlkIntakeBucket {
    u64 m_u8Tokens;
    u64 m_u8AtMs;   // when m_u8Tokens was brought up to date
};

struct BlkIntakeSlot {
    u32 m_u4ProcessId;
    bool m_bUsed;
    BlkIntakeBucket m_blkBucket;
};

// What one flood of refusals came to.
struct IntakeRefusals {
    u64 m_u8Batches = 0;
    u64 m_u8Records = 0;
    u64 m_u8OverProcess = 0;  // records of batches refused by the bound of a process id
    u64 m_u8OverTotal = 0;    // records of batches refused by the bound in all
    u64 m_u8HeldFlood = 0;    // records of batches refused: the store full, a flood on
    u64 m_u8HeldInterval = 0; // records of batches refused: the store full, the last discard too recent
    u64 m_u8FirstMs = 0;      // the first and the last refusal
    u64 m_u8LastMs = 0;
};

class CIntakeBound {
public:
    explicit CIntakeBound(const IntakeLimits &blkLimits);

    // Judges one checked batch (u4Count records of LOG_RECORD_SIZE bytes at
    // pu1Records) at u8NowMs, a clock in milliseconds that never goes back.
    // True: take it; its records are charged to the bounds. False: refuse it
    // whole; it is counted and charges nothing.
    bool Admit(const u8 *pu1Records, u32 u4Count, u64 u8NowMs);

    // Whether the store may discard its oldest generation at u8NowMs:
    // DISCARD_HELD_FLOOD within m_u4FloodHoldS of the bound's last refusal,
    // DISCARD_HELD_INTERVAL within m_u4MinDiscardIntervalS of the last
    // discard (NoteDiscard), else DISCARD_ALLOWED.
    u32 DiscardHold(u64 u8NowMs) const;
    void NoteDiscard(u64 u8NowMs);
    // Counts a batch of u4Count records refused because the store is full and
    // may not discard (u4Hold, a DISCARD_HELD_ value), in the same count as
    // the bound's refusals. It charges nothing and does not make a flood.
    void CountHeld(u32 u4Count, u32 u4Hold, u64 u8NowMs);

    // True once per flood, when it is over (no refusal for INTAKE_QUIET_MS,
    // and bHolding false: the store takes batches again), when
    // INTAKE_REPORT_MAX_MS have passed since its first refusal not yet told,
    // or at bEnd (serving ends): *pblkRefusals gets what it came to since it
    // was last told.
    bool TakeReport(u64 u8NowMs, bool bEnd, IntakeRefusals *pblkRefusals, bool bHolding = false);

    bool IsRefusing() const { return m_blkOpen.m_u8Batches != 0; }
    const IntakeLimits &Limits() const { return m_blkLimits; }
    // Since the start, for the statistics: every refusal, the bound's and the store's.
    u64 RefusedBatches() const { return m_u8RefusedBatches; }
    u64 RefusedRecords() const { return m_u8RefusedRecords; }

private:
    // The bucket of one process id, brought up to date: its slot, a slot
    // taken for it, or the shared one. Slots of the ids in apu4Keep are not
    // taken for another.
    BlkIntakeBucket *ProcessBucket(u32 u4ProcessId, u64 u8NowMs, const u32 *pu4Keep, u32 u4KeepCount);

    IntakeLimits m_blkLimits;
    BlkIntakeSlot m_ablkSlots[INTAKE_PROCESS_SLOTS];
    BlkIntakeBucket m_blkOthers;   // the process ids that found no slot
    BlkIntakeBucket m_blkTotal;
    IntakeRefusals m_blkOpen;      // the refusals not told yet
    u64 m_u8RefusedBatches;
    u64 m_u8RefusedRecords;
    bool m_bOverBound;             // the bound has refused a batch, the last at m_u8LastOverBoundMs
    u64 m_u8LastOverBoundMs;
    bool m_bDiscarded;             // the store has discarded a generation, the last at m_u8LastDiscardMs
    u64 m_u8LastDiscardMs;
};

// The source name of the records the collector writes into its store itself.
#define COLLECTOR_RECORD_SOURCE "tarncollector"
// Level of the count of refused records: records were lost.
constexpr u32 INTAKE_RECORD_LEVEL = 3;

// "refused N records (B batches) beyond the intake bound ..." with the span of
// the refusals as seen from u8NowMs and what refused them.
std::string IntakeRefusalText(const IntakeRefusals &blkRefusals, const IntakeLimits &blkLimits, u64 u8NowMs);

// The collector's own record of one flood: level, source and message set, the
// rest zero (the caller stamps time, process and thread).
void MakeIntakeRecord(const IntakeRefusals &blkRefusals, const IntakeLimits &blkLimits, u64 u8NowMs,
                      BlkLogRecord *pblkRecord);
