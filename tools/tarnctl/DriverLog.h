// The driver's log as tarnctl reads it back: the exports return 1 or 0 and
// leave their detailed code in their leave record, so every run has a log
// collector (one already serving, or tarncollector started for the run) and
// reads the records of its own process from the collector's store. A run
// waits for a record only where it needs a failure's code, and once at its
// end to hold every line it printed at once against its record.
//
// A run trusts a collector's store only when the collector's claim record and
// the store file belong to its own user; otherwise it runs without detailed
// codes and says why. It joins the collector's users, so that a collector
// started by another run serves on until this one has ended too, and one that
// it started itself ends with the last run that uses it.
#pragma once

#include <windows.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "collector/SessionClaim.h"
#include "tarn/Types.h"

// How long a leave record may take to reach the store: the driver's worker
// sends a batch within about 270 ms; a collector that is slow to answer costs
// it up to 3 s.
constexpr DWORD DRIVER_LOG_LEAVE_WAIT_MS = 4000;

struct LeaveRecord {
    bool bFound = false;
    bool bHasCode = false;  // "u4Result = %08X" in it
    u32 u4Code = 0;
    bool bHasRet = false;   // VerifyKey's "lRet = %08X"
    u32 u4Ret = 0;
    std::string strMessage;

    // The hexadecimal of "<name> = %08X" in the message.
    bool Field(const char *pszName, u32 &u4Out) const;
};

// A field of a leave record ("u4Result", "lRet", "u4SlotId", "u4EventType")
// with the value a step's line stated.
struct LeaveField {
    std::string strName;
    u32 u4Value = 0;
};

// What a step printed from its export's return value alone, to be held
// against the export's leave record once the records have arrived.
struct LeaveExpectation {
    std::size_t uStep = 0;  // the step's index in the run's report
    std::string strStep;    // as printed
    std::string strExport;
    u32 u4Call = 0;         // the export's call number in this run, from 0
    std::vector<LeaveField> vecFields;
};

// One expectation held against its record.
struct LeaveConfirmation {
    LeaveExpectation expected;
    LeaveRecord record;     // bFound false: none arrived
    std::string strProblem; // empty: the record confirms the step
};

class DriverLog {
public:
    enum class Mode { None, Attached, Started };

    DriverLog() = default;
    ~DriverLog();
    DriverLog(const DriverLog &) = delete;
    DriverLog &operator=(const DriverLog &) = delete;

    // Attaches to the serving collector or starts one storing into
    // StartedStorePath(). Records already in the store are not this run's.
    // pszSession: another session than the driver's (tests).
    Mode Start(const char *pszSession = nullptr);
    Mode GetMode() const { return m_mode; }
    const std::string &StorePath() const { return m_strStore; }
    // Why there is no collector (Mode::None), or what this run cannot count
    // on from the one it uses; empty when there is nothing to say.
    const std::string &Note() const { return m_strNote; }
    // %TEMP%\tarnctl.dat, replaced by the next run that starts a collector.
    static std::string StartedStorePath();

    // Reads this process's records of a store that is already there (from its
    // start), without a collector of its own: for tests and for tools that
    // found a store by themselves.
    void UseStoreFile(const std::string &strStore);

    // Numbers the calls of each export, from 0, in the order they are made:
    // the k-th call of an export leaves the k-th leave record of that export
    // ("Vorel <Export> leave") that this process writes.
    u32 TakeCallNumber(const char *pszExport);
    // A call that never returned (a WaitKeyEvent given up on) may leave its
    // record after the later calls of its export: those are no longer matched.
    void LoseOrder(const char *pszExport);
    // The leave record of the export's call number u4Call, waiting up to
    // dwWaitMs for it. The wait has no default, so that a call that gives a
    // wait where the call number belongs does not compile.
    LeaveRecord AwaitLeave(const char *pszExport, u32 u4Call, DWORD dwWaitMs);
    // A step printed at once, to be confirmed by Confirm.
    void Expect(const LeaveExpectation &expected);
    // Holds every expectation not yet confirmed against its leave record,
    // waiting at most dwWaitMs in all for the records still to come; one
    // confirmation each, in the order of the calls.
    std::vector<LeaveConfirmation> Confirm(DWORD dwWaitMs = DRIVER_LOG_LEAVE_WAIT_MS);
    // How many of Lines() come up to and with the leave record of the export's
    // call number u4Call (0 when it has not been read).
    std::size_t LinesThroughLeave(const char *pszExport, u32 u4Call) const;
    // How many calls of the export have been numbered (the next one's number).
    u32 CallsTaken(const char *pszExport) const;
    // The slot-call trace records, per entry name, of the session that ends
    // with the leave record of Uninitialize call u4UninitCall: those after
    // the leave record of the Uninitialize before it (or from the run's first
    // record). False when that leave record has not been read.
    bool TracedSlotCalls(u32 u4UninitCall, std::map<std::string, u32> &mapCalls) const;
    // Waits until the store holds this process's record whose message begins
    // with pszPrefix (the last one it logged); true when it arrived.
    bool AwaitRecord(const char *pszPrefix, DWORD dwWaitMs = DRIVER_LOG_LEAVE_WAIT_MS);
    // Leaves the collector's users; one that this run started and that no
    // other run uses ends, and this waits for its end.
    void Stop();

    // Why records of this run are missing, when that is known ("the log
    // collector (process N) ended during the run"); empty otherwise.
    std::string LossReason();
    // Why a leave record is not in the store: no collector, records lost on
    // the way (bLaterArrived: a record this run logged after it is there), or
    // LossReason(); empty while it may still be on its way.
    std::string MissingReason(bool bLaterArrived);

    // This process's records read so far, as text lines of the collector's
    // show, and the index from which a part of the run begins.
    const std::vector<std::string> &Lines() const { return m_vecLines; }

private:
    enum class Step { Done, NotServed, Retry };
    Step TryAttach();
    Step TryStartOwn();
    bool CollectorEnded();
    void ReadNew();
    // The leave record of the call if it has been read.
    bool FindLeave(const std::string &strExport, u32 u4Call, LeaveRecord &leave) const;

    Mode m_mode = Mode::None;
    std::string m_strSession;
    std::string m_strStore;
    std::string m_strNote;
    std::string m_strStoreDistrust;         // set when the store stopped being trusted
    // What the driver's logger and the collector reported lost during the run.
    std::vector<std::string> m_vecLossReports;
    u64 m_u8Offset = 0;
    std::vector<std::string> m_vecMessages; // this process's messages, in store order
    std::vector<std::string> m_vecSources;  // their source names
    std::vector<std::string> m_vecLines;
    // Per export, the indexes into m_vecMessages of its leave records.
    std::map<std::string, std::vector<std::size_t>> m_mapLeaves;
    std::map<std::string, u32> m_mapCalls;  // calls taken per export
    std::set<std::string> m_setUnordered;   // exports whose records no longer match their calls
    std::vector<LeaveExpectation> m_vecExpected;
    std::size_t m_uConfirmed = 0;           // expectations before it are confirmed
    PROCESS_INFORMATION m_pi = {};          // the collector this run started
    HANDLE m_hCollector = nullptr;          // the collector in use (SYNCHRONIZE)
    u32 m_u4CollectorPid = 0;
    bool m_bCollectorEnded = false;
    CClaimRecordView m_claim;               // writable view while joined
    u32 m_u4Slot = COLLECTOR_MAX_USERS;     // this run's slot among the users
};
