/*
 * Compares, entry by entry, how often a session's slot calls appear in the driver's log with how
 * often the software token counted them. The token's tally is indexed by entry number and the
 * log's by name, so SlotEntryName joins the two. ReportSlotTrace records the comparison as one
 * tool step in the report, passes if both sides agree throughout, and can also hand the counts
 * back as JSON. A session that cannot be compared counts as failed.
 */
#include "SlotTraceCheck.h"

#include <map>

#include "slot/SlotFunctionList.h"

namespace {

struct EntryName {
    u32 u4Entry;
    const char *pszName;
};

// The names are the keys by which the log's counts are looked up, so a spelling that differs from
// the trace would show up twice: as an entry traced 0 times and as an unknown name.
const EntryName kEntryNames[] = {
    {SLOT_ENTRY_INITIALIZE, "SlotInitialize"},
    {SLOT_ENTRY_FINALIZE, "SlotFinalize"},
    {SLOT_ENTRY_GETSLOTLIST, "SlotGetSlotList"},
    {SLOT_ENTRY_LOCK, "SlotLock"},
    {SLOT_ENTRY_UNLOCK, "SlotUnlock"},
    {SLOT_ENTRY_INITTOKEN, "SlotInitToken"},
    {SLOT_ENTRY_GETTOKENINFO, "SlotGetTokenInfo"},
    {SLOT_ENTRY_SETEVENTCALLBACK, "SlotSetEventCallback"},
    {SLOT_ENTRY_CREATECONTAINER, "SlotCreateContainer"},
    {SLOT_ENTRY_SETCONTAINERFLAG, "SlotSetContainerFlag"},
    {SLOT_ENTRY_ENUMCONTAINERS, "SlotEnumContainers"},
    {SLOT_ENTRY_GENKEYPAIR, "SlotGenKeyPair"},
    {SLOT_ENTRY_WRITECERT, "SlotWriteCert"},
    {SLOT_ENTRY_READCERT, "SlotReadCert"},
    {SLOT_ENTRY_GETCONTAINERINFO, "SlotGetContainerInfo"},
    {SLOT_ENTRY_EXPORTPUBLICKEY, "SlotExportPublicKey"},
    {SLOT_ENTRY_GETKEYATTRIBUTE, "SlotGetKeyAttribute"},
    {SLOT_ENTRY_ASYMENCRYPT, "SlotAsymEncrypt"},
    {SLOT_ENTRY_ASYMDECRYPT, "SlotAsymDecrypt"},
    {SLOT_ENTRY_SIGNHASH, "SlotSignHash"},
    {SLOT_ENTRY_VERIFYSIGNATURE, "SlotVerifySignature"},
    {SLOT_ENTRY_VERIFYPIN, "SlotVerifyPin"},
    {SLOT_ENTRY_CREATEHASH, "SlotCreateHash"},
    {SLOT_ENTRY_HASHDATA, "SlotHashData"},
    {SLOT_ENTRY_SETHASHVALUE, "SlotSetHashValue"},
    {SLOT_ENTRY_DESTROYHASH, "SlotDestroyHash"},
    {SLOT_ENTRY_GETTARNID, "SlotGetTarnId"},
    {SLOT_ENTRY_GETCHALLENGE, "SlotGetChallenge"},
    {SLOT_ENTRY_IMPORTKEYPAIR, "SlotImportKeyPair"},
    {SLOT_ENTRY_GETDEVICEINFO, "SlotGetDeviceInfo"},
    {SLOT_ENTRY_TESTKEYPAIR, "SlotTestKeyPair"},
    {SLOT_ENTRY_SETKEYOPERATION, "SlotSetKeyOperation"},
};

} // namespace

// Returns nullptr for a number without a row, so callers must test the result before using it as a
// string.
const char *SlotEntryName(u32 u4Entry)
{
    for (const EntryName &e : kEntryNames) {
        if (e.u4Entry == u4Entry) {
            return e.pszName;
        }
    }
    return nullptr;
}

bool ReportSlotTrace(Report &report, const DriverLog &log, const SlotCallTally &tally, const std::string &strLabel,
                     std::string *pstrJson)
{
    StepResult step;
    step.strStep = "slot-call trace of " + strLabel;
    step.bTool = true;
    std::map<std::string, u32> mapTraced;
    std::string strCounted, strJson = "{";
    // In this case and the next step.bOk keeps its default of false and strJson stays "{", which
    // ends up as an empty object.
    if (!tally.bTaken) {
        step.strWhat = "the session did not reach Uninitialize: nothing to hold its trace against";
    } else if (!log.TracedSlotCalls(tally.u4UninitCall, mapTraced)) {
        step.strWhat = "the session's records are not all in the driver's log (no leave record of its Uninitialize)";
    } else {
        // In the table's order, each entry either side called; then any name the
        // trace has that is no entry the driver calls.
        std::string strDiffer;
        u32 u4Calls = 0, u4Entries = 0;
        // The index is the entry number itself, so the order of vecToken must follow the
        // SLOT_ENTRY_ values.
        for (u32 u4Entry = 0; u4Entry < tally.vecToken.size(); ++u4Entry) {
            const char *pszName = SlotEntryName(u4Entry);
            const u32 u4Token = tally.vecToken[u4Entry];
            u32 u4Traced = 0;
            if (pszName != nullptr) {
                const auto it = mapTraced.find(pszName);
                if (it != mapTraced.end()) {
                    u4Traced = it->second;
                    // A matched name is taken out, so that what remains after the loop is what no
                    // entry accounted for.
                    mapTraced.erase(it);
                }
            }
            // An entry unused on both sides is left out. A session without a single slot call
            // therefore passes, with 0 calls of 0 entries.
            if (u4Token == 0 && u4Traced == 0) {
                continue;
            }
            // A number without a name has no trace to look up, so any count of it by the token
            // becomes a difference, reported under its number.
            const std::string strName = pszName != nullptr ? pszName : "entry " + std::to_string(u4Entry);
            strCounted += (strCounted.empty() ? "" : ", ") + strName + " " + std::to_string(u4Token);
            strJson += (u4Entries == 0 ? "" : ",") + JsonString(strName) + ":{\"traced\":" + std::to_string(u4Traced) +
                       ",\"token\":" + std::to_string(u4Token) + "}";
            ++u4Entries;
            u4Calls += u4Token;
            // Differences are collected instead of stopping at the first. With 2 traced and 3
            // counted, SlotSignHash adds "SlotSignHash traced 2 times, the software token counted
            // 3".
            if (u4Traced != u4Token) {
                strDiffer += (strDiffer.empty() ? "" : "; ") + strName + " traced " + std::to_string(u4Traced) +
                             " times, the software token counted " + std::to_string(u4Token);
            }
        }
        // These names have no count on the token's side, so each one fails the comparison, and the
        // JSON shows them with a token count of 0.
        for (const auto &kv : mapTraced) {
            strDiffer += (strDiffer.empty() ? "" : "; ") + kv.first + " traced " + std::to_string(kv.second) +
                         " times, not an entry the driver calls";
            strJson += (u4Entries++ == 0 ? "" : ",") + JsonString(kv.first) + ":{\"traced\":" +
                       std::to_string(kv.second) + ",\"token\":0}";
        }
        // u4Calls sums the token's counts; when nothing differs the trace has the same sum, so one
        // number speaks for both.
        step.bOk = strDiffer.empty();
        step.strWhat = step.bOk ? std::to_string(u4Calls) + " calls of " + std::to_string(u4Entries) +
                                      " entries, each traced as often as the software token counted it"
                                : strDiffer;
    }
    // Follows the convention for tool steps, 1 done and 0 failed. It has to be set before Step,
    // which stores a copy and prints the line at once.
    step.llReturn = step.bOk ? 1 : 0;
    report.Step(step);
    // Also shown after a mismatch, where the step's text lists just the entries that differ. It is
    // empty if no comparison took place.
    if (!strCounted.empty()) {
        report.Line("    counted by the software token: %s", strCounted.c_str());
    }
    // A caller that needs no JSON passes nullptr; otherwise the string is set on every path,
    // failed ones included.
    if (pstrJson != nullptr) {
        *pstrJson = strJson + "}";
    }
    return step.bOk;
}
