// The timeline of a record store: every export call of every process and
// thread rebuilt from its enter and leave records, with the slot calls the
// trace logged inside it, their durations and results, the driver's own time
// between them, the failing step of a failed call, and what is missing.
// Nothing is guessed: a call whose enter or leave record is not in the store
// is shown with the part that is, and flagged.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "collector/CollectorCore.h"
#include "logging/LogRecord.h"
#include "tarn/Types.h"

enum class TimelineKind : u32 {
    Export = 0,   // one of the driver's exports
    Routine = 1,  // an inner routine that logs its own enter and leave (GenerateKeypairSetUsage)
    SlotCall = 2, // a traced slot-library call
    Note = 3,     // another record of the driver inside a call (a failed check, a slot failure's code)
};

// What the store lacks of a call (bits).
constexpr u32 TIMELINE_NO_ENTER = 0x1; // a leave without its enter: the call began before its first record
constexpr u32 TIMELINE_NO_LEAVE = 0x2; // an enter without its leave: it ended after its last record

constexpr u32 TIMELINE_NONE = 0xFFFFFFFFu;

struct TimelineNode {
    TimelineKind kind = TimelineKind::Note;
    std::string strName;    // the export, routine or slot entry; empty for a note
    std::string strArgs;    // an export's enter text after "enter ", a slot call's arguments, a note's message
    std::string strFilled;  // a slot call's items after "; filled: "
    std::string strOutcome; // an export's leave text after "leave "
    bool bHasResult = false;
    u32 u4Result = 0;       // u4Result of the leave record, or the slot entry's result
    bool bHasRet = false;   // VerifyKey's lRet
    u32 u4Ret = 0;
    bool bHasEvent = false; // WaitKeyEvent's hand-out
    u32 u4EventType = 0;
    u32 u4SlotId = 0;
    u32 u4Level = 0;        // a note's level
    u32 u4Missing = 0;      // TIMELINE_NO_ENTER, TIMELINE_NO_LEAVE
    bool bPrecise = false;  // times from the performance counter (else the records' milliseconds)
    i64 i8StartUs = 0;      // since the timeline's base; a missing enter: the first record's time
    i64 i8DurationUs = 0;   // a missing enter or leave: the part the records show
    bool bFailed = false;   // a nonzero result (VerifyKey: also a nonzero mask)
    bool bFailingStep = false;
    u32 u4FailingStep = TIMELINE_NONE; // an export: its failing step's node
    u32 u4Thread = 0;
    u32 u4Parent = TIMELINE_NONE;
    std::vector<u32> vecChildren;
    u64 u8Record = 0;       // the store index of its first record

    // Raw times, turned into the fields above once the store is read: the
    // record's performance counter and time, and its place among its
    // process's records (a slot call's and a note's own record is "enter").
    i64 i8EnterCounter = 0, i8LeaveCounter = 0;
    u64 u8EnterFileTime = 0, u8LeaveFileTime = 0;
    u32 u4EnterSample = 0, u4LeaveSample = 0;
    u64 u8SlotMicros = 0;   // a slot call's own duration, as its record says

    bool IsCall() const { return kind != TimelineKind::Note; }
    i64 EndUs() const { return i8StartUs + i8DurationUs; }
};

// What a process's logger reported lost ("Vorel log records lost").
struct TimelineLoss {
    i64 i8AtUs = 0;
    u32 u4ThreadId = 0;
    u32 u4Dropped = 0;      // records dropped from the logger's full queue
    u32 u4LostBatches = 0;  // batches the collector did not take (up to ten records each)
    i64 i8Counter = 0;      // the record's own, until the times are placed
    u64 u8FileTime = 0;
    u32 u4Sample = 0;
};

struct TimelineThread {
    u32 u4Process = 0;      // index into the processes
    u32 u4ThreadId = 0;
    std::vector<u32> vecRoots;
};

struct TimelineProcess {
    u32 u4ProcessId = 0;
    i64 i8Frequency = 0;    // from the trace's opening record; 0 = not known, milliseconds only
    std::vector<u32> vecThreads;
    std::vector<TimelineLoss> vecLosses;
};

// A record of the collector itself that tells of records it did not store.
struct TimelineStoreNote {
    i64 i8AtUs = 0;
    u32 u4ProcessId = 0;
    u64 u8Refused = 0;      // records refused
    std::string strText;
    u64 u8FileTime = 0;
};

// An enrolment: the export calls of one process on one key, from the
// WaitKeyEvent that handed out the key's insertion to the one that handed
// out its removal (or the next insertion on its port, or the process's last
// record). Its total runs from the hand-out to the end of its last call:
// device = the slot calls inside its calls, driver = the rest of its calls,
// waiting = the time between its calls (the client's own work).
struct TimelineEnrolment {
    u32 u4Process = 0;
    u32 u4SlotId = 0;       // USB port + 1
    std::string strTarnId;  // the key identifier's first 16 characters, as the calls name it
    char cKeyType = 0;      // its key type character; 0 when no call named it
    i64 i8StartUs = 0;
    i64 i8EndUs = 0;
    i64 i8DeviceUs = 0;
    i64 i8DriverUs = 0;
    i64 i8WaitingUs = 0;
    bool bTraced = false;   // some call held slot calls: the device time is known
    bool bRemoved = false;  // ended by its removal's hand-out
    bool bFailed = false;
    bool bMissing = false;  // a call of it lacks a record
    std::vector<u32> vecCalls;
};

// The class of a key type character, as both views name it: "RSA-1024
// single" and so on; "" for a character that is no key type.
const char *TimelineKeyClass(char cType);

// Calls, failures and time per export and per slot entry.
struct TimelineCount {
    TimelineKind kind = TimelineKind::Export;
    std::string strName;
    u32 u4Calls = 0;
    u32 u4Failed = 0;
    u32 u4Missing = 0;
    i64 i8TotalUs = 0;
    i64 i8MaxUs = 0;
};

struct Timeline {
    u64 u8BaseFileTime = 0;  // time 0: the first record kept, in FILETIME units (100 ns, UTC)
    u64 u8Records = 0;       // records read
    u64 u8Unreadable = 0;    // records no logger writes (and torn ends), left out
    std::vector<TimelineNode> vecNodes;
    std::vector<TimelineThread> vecThreads;
    std::vector<TimelineProcess> vecProcesses;
    std::vector<TimelineStoreNote> vecStoreNotes;
    std::vector<TimelineEnrolment> vecEnrolments;
    std::vector<u32> vecSlowest;   // the slowest calls (exports, routines, slot calls), slowest first
    std::vector<TimelineCount> vecCounts; // exports, then routines, then slot entries, each by name

    // The driver's own time of a call: its duration less the slot calls inside it.
    i64 OwnUs(u32 u4Node) const;
    // The slot calls' time inside a call, its children's and theirs.
    i64 DeviceUs(u32 u4Node) const;
    u32 SlotCallCount(u32 u4Node) const;
};

// How many calls vecSlowest holds.
constexpr u32 TIMELINE_SLOWEST = 10;
// Calls open at once on a thread (an export and inner routines); an enter
// beyond them, and its leave, are kept as records.
constexpr u32 TIMELINE_MAX_OPEN = 4;

// Rebuilds the timeline from records given in store order. Of the filter,
// the process and thread select records; the time window selects the calls
// that overlap it (and the losses within it), so that a call cut by the
// window is not shown as missing a record. Its level is not used: a
// timeline needs the enter and leave records, which are of level 1.
class CTimelineBuilder {
public:
    explicit CTimelineBuilder(const LogFilter &blkFilter = LogFilter());
    CTimelineBuilder(const CTimelineBuilder &) = delete;
    CTimelineBuilder &operator=(const CTimelineBuilder &) = delete;

    void Add(const BlkLogRecord &blkRecord);
    // Records that could not be read (no logger writes them, a torn end).
    void AddUnreadable(u64 u8Count);
    // Closes what is still open (an enter without its leave), turns the
    // records' counters into times, and finds the enrolments, the slowest
    // calls and the counts.
    Timeline Finish();

private:
    struct ThreadState {
        u32 u4Thread;
        std::vector<u32> vecOpen;   // the calls open on the thread, innermost last
        std::size_t uAdoptFrom = 0; // roots after the thread's last export: a leave without its enter takes them
    };
    struct ClockSample {
        i64 i8Counter;
        u64 u8FileTime;
    };
    u32 ProcessIndex(u32 u4ProcessId);
    ThreadState &Thread(u32 u4ProcessId, u32 u4ThreadId);
    u32 NewNode(ThreadState &thread, TimelineKind kind, const BlkLogRecord &blkRecord);
    void Attach(ThreadState &thread, u32 u4Node);
    void CloseOpen(ThreadState &thread, std::size_t uDepth);
    bool TooDeep(const ThreadState &thread, const std::string &strName, bool bEnter) const;
    void OnEnter(ThreadState &thread, const BlkLogRecord &blkRecord, const std::string &strName,
                 const std::string &strRest);
    void OnLeave(ThreadState &thread, const BlkLogRecord &blkRecord, const std::string &strName,
                 const std::string &strRest);
    void PlaceTimes();
    void PlaceNode(u32 u4Node, const TimelineProcess &process, i64 i8Anchor, i64 i8AnchorCounter);
    void MarkFailures();
    void FindEnrolments();
    void CountAndRank();
    void ApplyWindow();

    LogFilter m_blkFilter;
    Timeline m_tl;
    u64 m_u8Index = 0;    // the next record's place in the store
    u64 m_u8Current = 0;  // the record being added
    std::vector<ThreadState> m_vecThreadStates;
    std::vector<std::vector<ClockSample>> m_vecClock; // per process
};

// Reads the store files in the order given (oldest generation first) into
// the builder. Records no logger writes, and a torn end, are counted as
// unreadable and named on pErr; false (reported on pErr) when a file cannot
// be read at all or none of its records is one.
bool ReadTimelineStore(const std::vector<std::string> &vecFiles, CTimelineBuilder &builder, FILE *pErr);

// The meaning of a result code: the driver's codes, the software token's,
// or "passed through".
std::string TimelineCodeMeaning(u32 u4Code);

// The terminal view: per process and thread an indented tree of the calls
// with their durations and results, the driver's time before each step and
// the failing step marked; then the enrolments, the slowest calls, and the
// counts per export and per slot entry.
std::string FormatTimelineText(const Timeline &tl, const std::string &strStoreName);

// The page: one self-contained HTML file (inline CSS, SVG and script, no
// other file and no network) with a time axis per thread.
std::string FormatTimelinePage(const Timeline &tl, const std::string &strStoreName);

// Time texts: "12 us", "1.912 ms", "2.345 s"; milliseconds alone where the
// times are not precise.
std::string TimelineDurationText(i64 i8Us, bool bPrecise);
// "HH:MM:SS.uuuuuu" (UTC) of a time since the base; with the date when bDate.
std::string TimelineClockText(const Timeline &tl, i64 i8Us, bool bDate, bool bPrecise);
