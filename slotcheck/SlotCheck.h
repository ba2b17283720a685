// tarnslotcheck's library of checks: a key maker's slot library loaded the
// way the driver loads it, and one check per thing the driver relies on,
// each tied to the exports that rely on it and to what the user of a failing
// device would see. The program (SlotCheckMain.cpp) is a thin front; the
// tests reach the checks here directly.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tarn/Types.h"

namespace slotcheck {

// What a run may do to the key. Each level includes the ones before it.
enum class CheckLevel : u32 {
    ReadOnly = 0,    // changes nothing, presents no PIN
    Pin = 1,         // presents the PIN once; signs with the key's existing keys
    Destructive = 2, // creates, generates, imports, writes and finally initialises the key
    Events = 3,      // asks for the key's removal and insertion (apart from the others: see CheckOptions)
};

enum class CheckResult : u32 { Pass, Fail, Skip };

const char *CheckResultText(CheckResult result); // "PASS", "FAIL", "SKIP"

// The outcome of one check, as printed and written to the report.
struct CheckOutcome {
    std::string strId;
    std::string strTitle;
    CheckResult result = CheckResult::Skip;
    std::string strDetail;            // the values seen and the values expected
    std::vector<std::string> vExports; // the driver's exports that rely on it
    std::string strConsequence;       // what the user of a failing device sees
};

// How the person (or a test in place of one) is asked to act on the key for
// the event checks: bRemove true for "remove the key", false for "insert it
// again". Called on the checking thread; the check then waits for the event.
typedef std::function<void(u32 u4SlotId, bool bRemove)> EventPrompt;

struct CheckOptions {
    std::string strLibraryPath;       // empty: the slot library beside the program
    u32 u4SlotId = 0;                 // 0: the first key SlotGetSlotList lists
    // The PIN level. The PIN is presented once; a refusal ends its use.
    bool bPin = false;
    std::string strPin;
    // The destructive level: runs only when the key carries exactly this
    // identifier (and needs the PIN level).
    bool bDestructive = false;
    std::string strDestructiveTarnId;
    // The event checks.
    bool bEvents = false;
    EventPrompt pfnPrompt;            // null: nothing is asked, the checks just wait
    u32 u4EventWaitMs = 60000;        // how long each event is awaited
    // How long the slot-lock check gives a second thread to get a lock the
    // first holds before it counts the lock as excluding. A lock that does
    // not exclude lets it in at once; tests of that fault give it long.
    u32 u4LockProbeMs = 1000;
    // Called with each outcome as soon as its check has run (the program
    // prints it); may be null.
    std::function<void(const CheckOutcome &)> pfnOnOutcome;
    // Called with what the person must know before the run goes on (the
    // destructive level's warning, the event prompts); may be null.
    std::function<void(const std::string &)> pfnOnNotice;
};

// The library and key a run looked at, for the report's head.
struct RunIdentity {
    std::string strLibraryPath;
    std::string strLibraryFile;       // file name only
    std::string strLibraryVersion;    // file version "a.b.c.d", or "none"
    u32 u4SlotId = 0;
    std::string strTarnId;            // as the key returned it (printable characters only)
    u32 u4DeviceNumber = 0;
    bool bHaveDeviceNumber = false;
};

struct RunReport {
    RunIdentity identity;
    CheckLevel level = CheckLevel::ReadOnly;
    bool bEvents = false;
    std::vector<CheckOutcome> vOutcomes;
    // Set when the run could not look at any key: the library does not load
    // or has no SlotGetFunctionList, the table is refused, no key is present,
    // the key is not the one --destructive names. The message says which;
    // vOutcomes then holds what ran before.
    bool bAborted = false;
    std::string strAbort;
    u32 Count(CheckResult result) const;
};

// One entry of the table of checks.
struct CheckContext;
typedef void (*CheckFunction)(CheckContext &ctx, CheckOutcome &out);
struct CheckDef {
    const char *pszId;
    const char *pszTitle;
    CheckLevel level;
    const char *pszExports;      // space-separated export names
    const char *pszConsequence;
    CheckFunction pfnCheck;
};

// The table of checks, in the order they run (the calling-convention check,
// which judges every call of the run, comes last).
const std::vector<CheckDef> &CheckTable();
const CheckDef *FindCheck(const std::string &strId);

// Runs every check of the table that the options' levels allow; the others
// are reported as SKIP with the option that would run them. Never throws.
RunReport RunSlotCheck(const CheckOptions &options);

} // namespace slotcheck
