// The timeline's terminal view.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "collector/Timeline.h"

namespace {

// Renders a finished timeline as plain text for a terminal. FormatTimelineText writes the sections
// in a fixed order: summary, calls by process and thread, enrolments, slowest steps, counts. For
// the calls it hands each root node to CTextView, whose Call and Children recurse into one another
// and gather indented lines, which are flushed into the output after each root. The timeline is
// only read, and its nodes, threads and processes refer to each other by index into its vectors.
// Whether times show microseconds or milliseconds follows from a precision flag passed down to the
// formatting helpers.
std::string Hex8(u32 u4)
{
    char sz[12];
    std::snprintf(sz, sizeof(sz), "%08X", u4);
    return sz;
}

// Text that fills or exceeds the width still gets one blank, so neighbouring columns never run
// together; the row then shifts to the right. With width 6, "port" gets two blanks and "123456"
// gets one.
std::string Pad(const std::string &str, std::size_t uWidth)
{
    return str.size() >= uWidth ? str + " " : str + std::string(uWidth - str.size(), ' ');
}

bool Missing(const TimelineNode &node)
{
    return node.u4Missing != 0;
}

// With an enter or leave record missing, the call's true start or end is unknown, so the measured
// time is a lower bound and is marked ">= ".
std::string DurationOf(const TimelineNode &node)
{
    return (Missing(node) ? ">= " : "") + TimelineDurationText(node.i8DurationUs, node.bPrecise);
}

// What a call's leave (or its own record) says, and a failure's meaning.
std::string OutcomeOf(const TimelineNode &node)
{
    std::string str;
    // An event takes the place of the result code here; a failure's meaning further down still
    // looks at the result.
    if (node.bHasEvent) {
        str = std::string(node.u4EventType == 1 ? "inserted" : node.u4EventType == 2 ? "removed" : "event") +
              ", slot " + Hex8(node.u4SlotId);
    } else if (node.bHasResult) {
        str = Hex8(node.u4Result);
    }
    if (node.bHasRet) {
        str += " lRet " + Hex8(node.u4Ret);
    }
    if (node.bFailed) {
        str += " FAILED";
        // A call can fail although its result is zero. With a result of 0 and an lRet of 0, a
        // failed node reads "00000000 lRet 00000000 FAILED: checks failed". With neither a nonzero
        // result nor an lRet, the word FAILED stands alone.
        if (node.bHasResult && node.u4Result != 0) {
            str += ": " + TimelineCodeMeaning(node.u4Result);
        } else if (node.bHasRet) {
            str += ": checks failed";
        }
    }
    if ((node.u4Missing & TIMELINE_NO_LEAVE) != 0) {
        str += str.empty() ? "" : " ";
        str += "[no leave record: it ended after its last record]";
    }
    if ((node.u4Missing & TIMELINE_NO_ENTER) != 0) {
        str += str.empty() ? "" : " ";
        str += "[no enter record: it began before its first record";
        if (node.strName == "Initialize") {
            str += "; a process's first Initialize logs its enter before its logging runs";
        }
        str += "]";
    }
    return str;
}

// A slot call keeps its parentheses even without arguments, which tells it apart from the driver's
// own calls; those get brackets only when there is something to put in them.
std::string CallText(const TimelineNode &node)
{
    if (node.kind == TimelineKind::SlotCall) {
        return node.strName + "(" + node.strArgs + ")";
    }
    return node.strArgs.empty() ? node.strName : node.strName + " [" + node.strArgs + "]";
}

// Collects the lines of one call tree at a time. It keeps a reference to the timeline, not a copy,
// so the timeline must outlive the view.
class CTextView {
public:
    explicit CTextView(const Timeline &tl) : m_tl(tl) {}

    void Line(const std::string &str)
    {
        m_strOut += str;
        m_strOut += '\n';
    }

    // One call's line after its lead (the root's time, or a step's gap),
    // then its steps indented below it.
    void Call(u32 u4Node, std::size_t uIndent, const std::string &strLead)
    {
        const TimelineNode &node = m_tl.vecNodes[u4Node];
        std::string strLine = std::string(uIndent, ' ') + strLead;
        // A note is a single line: it has no duration or outcome to show, and its children are not
        // visited.
        if (node.kind == TimelineKind::Note) {
            Line(strLine + "L" + std::to_string(node.u4Level) + " " + node.strArgs +
                 (node.bFailingStep ? "  <== failing step" : ""));
            return;
        }
        strLine += CallText(node) + "  " + DurationOf(node);
        const std::string strOutcome = OutcomeOf(node);
        if (!strOutcome.empty()) {
            strLine += "  " + strOutcome;
        }
        // The split into device and driver time is given only where the call holds slot calls. A
        // slot call itself is left out, as there is nothing to divide.
        if (node.kind != TimelineKind::SlotCall && m_tl.SlotCallCount(u4Node) > 0) {
            strLine += "  (device " + TimelineDurationText(m_tl.DeviceUs(u4Node), node.bPrecise) + ", driver " +
                       TimelineDurationText(m_tl.OwnUs(u4Node), node.bPrecise) + ")";
        }
        if (node.bFailingStep) {
            strLine += "  <== failing step";
        }
        Line(strLine);
        // Each level of nesting moves four columns further in.
        Children(u4Node, uIndent + 4);
    }

    // The steps inside a call, each after the driver's own time before it
    // (where the call holds slot calls); notes of level 2 and 3 and the
    // failing step among them.
    void Children(u32 u4Node, std::size_t uIndent)
    {
        const TimelineNode &node = m_tl.vecNodes[u4Node];
        const bool bSteps = m_tl.SlotCallCount(u4Node) > 0;
        // The end of the latest step so far, at first the call's own start. For a call starting at
        // 0 with steps at 200 to 500 and 650 to 900, the leads are +200 and +150.
        i64 i8Previous = node.i8StartUs;
        bool bAny = false;
        for (u32 u4Child : node.vecChildren) {
            const TimelineNode &child = m_tl.vecNodes[u4Child];
            if (child.kind == TimelineKind::Note) {
                // Notes leave i8Previous alone, so the gap before the next step runs across them.
                // The twelve blanks match the width of a gap, which keeps the notes in line with
                // the steps.
                if (child.u4Level >= 2 || child.bFailingStep) {
                    Call(u4Child, uIndent, bSteps ? std::string(12, ' ') : std::string());
                }
                continue;
            }
            std::string strLead;
            if (bSteps) {
                // A step that starts before the previous one ended shows a gap of zero instead of
                // a negative one.
                strLead = Pad("+" + TimelineDurationText(std::max<i64>(0, child.i8StartUs - i8Previous), child.bPrecise),
                              12);
            }
            Call(u4Child, uIndent, strLead);
            // The maximum keeps the mark from moving back when steps overlap. After steps at 0 to
            // 500 and 100 to 300, a step at 600 has a gap of 100, not 300.
            i8Previous = std::max(i8Previous, child.EndUs());
            bAny = true;
        }
        // The last gap, from the final step to the call's end. Without a leave record that end is
        // not known, so no such line is written.
        if (bSteps && bAny && (node.u4Missing & TIMELINE_NO_LEAVE) == 0) {
            Line(std::string(uIndent, ' ') +
                 Pad("+" + TimelineDurationText(std::max<i64>(0, node.EndUs() - i8Previous), node.bPrecise), 12) +
                 "to the leave");
        }
    }

    // The buffer is emptied after the append; otherwise each further root would print the earlier
    // ones again.
    void Flush(std::string *pstrOut)
    {
        *pstrOut += m_strOut;
        m_strOut.clear();
    }

private:
    const Timeline &m_tl;
    std::string m_strOut;
};

// Separates a type that was never given (zero) from a letter that TimelineKeyClass answers with an
// empty text.
std::string KeyTypeText(char cType)
{
    if (cType == 0) {
        return "not named";
    }
    const char *pszClass = TimelineKeyClass(cType);
    return *pszClass != '\0' ? pszClass : "not a key type";
}

// Only exactly one takes the singular, so zero reads "0 records".
std::string Count(u64 u8, const char *pszOne, const char *pszMany)
{
    return std::to_string(u8) + " " + (u8 == 1 ? pszOne : pszMany);
}

} // namespace

// Cuts off, never rounds: 1999 is "1.999 ms" when precise and "1 ms" when not, and 2345678 is
// "2.345 s" either way. The sign is taken off first and put back in front, so the divisions and
// remainders work on an unsigned value.
std::string TimelineDurationText(i64 i8Us, bool bPrecise)
{
    char sz[48];
    const bool bNegative = i8Us < 0;
    const u64 u8Us = static_cast<u64>(bNegative ? -i8Us : i8Us);
    const char *pszSign = bNegative ? "-" : "";
    // Imprecise times below a second stop at whole milliseconds, so 999 microseconds read "0 ms".
    // From one second on, both kinds share the last branch, whose three decimals are milliseconds
    // anyway.
    if (!bPrecise && u8Us < 1000000) {
        std::snprintf(sz, sizeof(sz), "%s%llu ms", pszSign, static_cast<unsigned long long>(u8Us / 1000));
    } else if (u8Us < 1000) {
        std::snprintf(sz, sizeof(sz), "%s%llu us", pszSign, static_cast<unsigned long long>(u8Us));
    } else if (u8Us < 1000000) {
        std::snprintf(sz, sizeof(sz), "%s%llu.%03llu ms", pszSign, static_cast<unsigned long long>(u8Us / 1000),
                      static_cast<unsigned long long>(u8Us % 1000));
    } else {
        std::snprintf(sz, sizeof(sz), "%s%llu.%03llu s", pszSign, static_cast<unsigned long long>(u8Us / 1000000),
                      static_cast<unsigned long long>(u8Us / 1000 % 1000));
    }
    return sz;
}

// Takes microseconds after the timeline's base and gives a UTC time. A FILETIME counts in units of
// 100 ns, hence the factor 10; an offset below zero is shown as the base itself.
std::string TimelineClockText(const Timeline &tl, i64 i8Us, bool bDate, bool bPrecise)
{
    const u64 u8FileTime = tl.u8BaseFileTime + static_cast<u64>(std::max<i64>(0, i8Us)) * 10;
    FILETIME blkFileTime = {static_cast<DWORD>(u8FileTime), static_cast<DWORD>(u8FileTime >> 32)};
    SYSTEMTIME blkTime = {};
    char sz[64];
    // FileTimeToSystemTime refuses values with the top bit set, so an absurd base ends in a text
    // instead of an unset time.
    if (!FileTimeToSystemTime(&blkFileTime, &blkTime)) {
        return "(no such time)";
    }
    // SYSTEMTIME ends at milliseconds, so the microseconds come from the FILETIME. A value of
    // 12345678 gives 1234567 microseconds and a fraction of 234567, printed as .234567 or, when
    // imprecise, .234.
    const unsigned uFraction = static_cast<unsigned>((u8FileTime / 10) % 1000000);
    char szDate[16] = "";
    if (bDate) {
        std::snprintf(szDate, sizeof(szDate), "%04u-%02u-%02u ", blkTime.wYear, blkTime.wMonth, blkTime.wDay);
    }
    if (bPrecise) {
        std::snprintf(sz, sizeof(sz), "%s%02u:%02u:%02u.%06u", szDate, blkTime.wHour, blkTime.wMinute, blkTime.wSecond,
                      uFraction);
    } else {
        std::snprintf(sz, sizeof(sz), "%s%02u:%02u:%02u.%03u", szDate, blkTime.wHour, blkTime.wMinute, blkTime.wSecond,
                      uFraction / 1000);
    }
    return sz;
}

std::string FormatTimelineText(const Timeline &tl, const std::string &strStoreName)
{
    std::string strOut;
    u64 u8Exports = 0, u8Slots = 0, u8Missing = 0;
    // The count tables add up calls of all processes, so a single process without a counter
    // frequency puts them all in milliseconds. With no process the loop would change nothing, so
    // the start value has to be false.
    bool bAllPrecise = !tl.vecProcesses.empty();
    for (const TimelineProcess &process : tl.vecProcesses) {
        bAllPrecise = bAllPrecise && process.i8Frequency > 0;
    }
    // The vector holds nested calls as well as roots, so these totals cover every depth.
    for (const TimelineNode &node : tl.vecNodes) {
        u8Exports += node.kind == TimelineKind::Export ? 1 : 0;
        u8Slots += node.kind == TimelineKind::SlotCall ? 1 : 0;
        u8Missing += node.IsCall() && node.u4Missing != 0 ? 1 : 0;
    }
    strOut += "timeline of " + strStoreName + ": " + Count(tl.u8Records, "record", "records");
    if (tl.u8Unreadable != 0) {
        strOut += " (" + std::to_string(tl.u8Unreadable) + " more left out: not laid out as a logger writes them)";
    }
    strOut += "; " + Count(tl.vecProcesses.size(), "process", "processes") + ", " +
              Count(tl.vecThreads.size(), "thread", "threads") + ", " + Count(u8Exports, "export call", "export calls") +
              ", " + Count(u8Slots, "slot call", "slot calls");
    if (u8Missing != 0) {
        strOut += ", " + Count(u8Missing, "call", "calls") + " missing a record";
    }
    strOut += "\n";
    if (!tl.vecNodes.empty()) {
        strOut += "from " + TimelineClockText(tl, 0, true, false) + " UTC\n";
    }
    for (const TimelineStoreNote &note : tl.vecStoreNotes) {
        strOut += "records refused by the collector (none of them stored): " + std::to_string(note.u8Refused) +
                  ", reported at " + TimelineClockText(tl, note.i8AtUs, true, false) + ": " + note.strText + "\n";
    }

    // One view serves all threads; this works because it is flushed after each root.
    CTextView view(tl);
    for (const TimelineProcess &process : tl.vecProcesses) {
        strOut += "\nprocess " + std::to_string(process.u4ProcessId) + ", times ";
        if (process.i8Frequency > 0) {
            strOut += "from its performance counter (" + std::to_string(process.i8Frequency) + " Hz)\n";
        } else {
            strOut += "in milliseconds (no trace record gave its performance counter's frequency)\n";
        }
        // The record count for lost batches is an upper bound, each batch taken as full. It is
        // widened to 64 bits before the multiplication so that a large count cannot wrap.
        for (const TimelineLoss &loss : process.vecLosses) {
            strOut += "  records lost before " + TimelineClockText(tl, loss.i8AtUs, true, process.i8Frequency > 0) +
                      " (the logger's report on thread " + std::to_string(loss.u4ThreadId) + "): " +
                      Count(loss.u4Dropped, "record", "records") + " dropped from its queue, " +
                      Count(loss.u4LostBatches, "batch", "batches") + " (up to " +
                      std::to_string(static_cast<u64>(loss.u4LostBatches) * LOG_BATCH_MAX_RECORDS) +
                      " records) not taken by the collector\n";
        }
        for (u32 u4Thread : process.vecThreads) {
            const TimelineThread &thread = tl.vecThreads[u4Thread];
            strOut += "  thread " + std::to_string(thread.u4ThreadId) + "\n";
            // Starts empty for each thread, so a thread opens with its date; after that a date
            // line appears only when the day changes. The first ten characters of the clock text
            // are the date, as in "2001-02-03".
            std::string strDate;
            for (u32 u4Root : thread.vecRoots) {
                const TimelineNode &root = tl.vecNodes[u4Root];
                const std::string strDay = TimelineClockText(tl, root.i8StartUs, true, false).substr(0, 10);
                if (strDay != strDate) {
                    strOut += "    " + strDay + "\n";
                    strDate = strDay;
                }
                if (root.kind == TimelineKind::Note && root.u4Level < 2) {
                    continue;
                }
                view.Call(u4Root, 4, TimelineClockText(tl, root.i8StartUs, false, root.bPrecise) + "  ");
                view.Flush(&strOut);
            }
        }
    }

    if (!tl.vecEnrolments.empty()) {
        strOut += "\nenrolments (from the hand-out of a key's insertion to the end of its last call)\n";
        strOut += "  " + Pad("process", 9) + Pad("port", 6) + Pad("key", 18) + Pad("type", 18) + Pad("calls", 7) +
                  Pad("total", 12) + Pad("device", 12) + Pad("driver", 12) + Pad("waiting", 12) + "\n";
        for (const TimelineEnrolment &e : tl.vecEnrolments) {
            // Precision belongs to the process, so rows in this table may differ in their units.
            const bool bPrecise = tl.vecProcesses[e.u4Process].i8Frequency > 0;
            const std::string strType =
                e.cKeyType == 0 ? std::string("-") : std::string(1, e.cKeyType) + " " + KeyTypeText(e.cKeyType);
            // The port is the slot id less one: slot 1 is port 0. The device column says "not
            // traced" where no trace was taken, so that it is not mistaken for a measured zero.
            std::string strLine = "  " + Pad(std::to_string(tl.vecProcesses[e.u4Process].u4ProcessId), 9) +
                                  Pad(std::to_string(e.u4SlotId - 1), 6) + Pad(e.strTarnId.empty() ? "-" : e.strTarnId, 18) +
                                  Pad(strType, 18) + Pad(std::to_string(e.vecCalls.size()), 7) +
                                  Pad(TimelineDurationText(e.i8EndUs - e.i8StartUs, bPrecise), 12) +
                                  Pad(e.bTraced ? TimelineDurationText(e.i8DeviceUs, bPrecise) : "not traced", 12) +
                                  Pad(TimelineDurationText(e.i8DriverUs, bPrecise), 12) +
                                  Pad(TimelineDurationText(e.i8WaitingUs, bPrecise), 12);
            strLine += e.bRemoved ? "removed" : "not removed";
            strLine += e.bFailed ? ", FAILED" : "";
            strLine += e.bMissing ? ", a call misses a record" : "";
            strOut += strLine + "\n";
        }
    }

    if (!tl.vecSlowest.empty()) {
        strOut += "\nthe " + std::to_string(tl.vecSlowest.size()) + " slowest steps\n";
        for (std::size_t i = 0; i < tl.vecSlowest.size(); ++i) {
            const TimelineNode &node = tl.vecNodes[tl.vecSlowest[i]];
            const TimelineThread &thread = tl.vecThreads[node.u4Thread];
            std::string strWhere;
            // TIMELINE_NONE marks a root and is no index, so it must be ruled out before the
            // parent is looked up.
            if (node.u4Parent != TIMELINE_NONE) {
                strWhere = "  in " + tl.vecNodes[node.u4Parent].strName;
            }
            // Eight bytes hold a rank of up to five digits, the two blanks and the terminator.
            char szRank[8];
            std::snprintf(szRank, sizeof(szRank), "%3u  ", static_cast<unsigned>(i + 1));
            strOut += std::string("  ") + szRank + Pad(DurationOf(node), 14) + Pad(node.strName, 32) +
                      Pad("P" + std::to_string(tl.vecProcesses[thread.u4Process].u4ProcessId) + " T" +
                              std::to_string(thread.u4ThreadId),
                          16) +
                      TimelineClockText(tl, node.i8StartUs, false, node.bPrecise) + "  " + OutcomeOf(node) + strWhere +
                      "\n";
        }
    }

    // This list fixes the order of the tables; within a table the rows keep the order of
    // vecCounts. Notes are not in the list and so get no table.
    for (TimelineKind kind : {TimelineKind::Export, TimelineKind::Routine, TimelineKind::SlotCall}) {
        const char *pszTitle = kind == TimelineKind::Export    ? "counts per export"
                               : kind == TimelineKind::Routine ? "counts per inner routine of the driver"
                                                               : "counts per slot-library entry";
        bool bTitle = false;
        for (const TimelineCount &count : tl.vecCounts) {
            if (count.kind != kind) {
                continue;
            }
            // The heading waits for the first matching row, so a kind without calls leaves no
            // empty table.
            if (!bTitle) {
                strOut += std::string("\n") + pszTitle + "\n  " + Pad("name", 32) + Pad("calls", 7) + Pad("failed", 8) +
                          Pad("missing", 9) + Pad("total", 12) + "max\n";
                bTitle = true;
            }
            strOut += "  " + Pad(count.strName, 32) + Pad(std::to_string(count.u4Calls), 7) +
                      Pad(std::to_string(count.u4Failed), 8) + Pad(std::to_string(count.u4Missing), 9) +
                      Pad(TimelineDurationText(count.i8TotalUs, bAllPrecise), 12) +
                      TimelineDurationText(count.i8MaxUs, bAllPrecise) +
                      "\n";
        }
    }
    return strOut;
}
