/*
 * Turns log records, fed one at a time, into a timeline: per process and thread a tree of calls,
 * slot calls and notes. Add filters a record, parses its text and hangs a node under the innermost
 * open call of its thread. Finish then closes what is still open and runs its passes in a fixed
 * order, as the later ones read times, indexes and failure marks that the earlier ones set. Nodes,
 * threads and processes refer to one another by index, because their vectors grow. m_vecClock runs
 * parallel to vecProcesses, and m_vecThreadStates to vecThreads.
 */
#include "collector/Timeline.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "slot/SlotTrace.h"

namespace {

// Arrays, not pointers: Add uses sizeof(...) - 1 of the opening, loss and refusal texts as the
// offset at which their numbers begin.
const char kSourceExports[] = ".\\TarnVorel";
const char kSourceCollector[] = "tarncollector";
const char kTraceOpening[] = SLOT_TRACE_ON_TEXT ", performance counter frequency = ";
const char kLossText[] = "Vorel log records lost ";
const char kRefusedText[] = "tarncollector refused ";

// The record's time in microseconds since 1601 (the FILETIME's own epoch).
constexpr i64 kFileTimeUnitsPerUs = 10;
// The records' times are cut to the millisecond.
constexpr i64 kFileTimeResolutionUs = 1000;

// The names that make a call an Export. An entry here changes the nesting: an export's enter
// closes whatever is open on its thread, while a name not listed becomes a Routine and nests.
const char *const kExports[] = {
    "Initialize", "Uninitialize", "GetDllInfo", "WaitKeyEvent", "Finish", "ClearKey", "GenerateKeyPairs",
    "DoWithRSAPrivateKey", "DoWithSM2PrivateKey4Sign", "ImportSignCert", "ImportEncryptCertAndPrivateKey",
    "VerifyKey", "GetSignCertSerialNumber", "GetCert",
};

bool IsExportName(const std::string &strName)
{
    for (const char *psz : kExports) {
        if (strName == psz) {
            return true;
        }
    }
    return false;
}

// Bounds the read by the field's size, so a text that fills its field with no terminating zero is
// still read within the field.
std::string TextField(const char *psz, std::size_t uCapacity)
{
    return std::string(psz, strnlen(psz, uCapacity));
}

bool StartsWith(const std::string &str, const char *pszPrefix)
{
    // compare clamps the length to the string's end, so a text shorter than the prefix compares
    // unequal instead of throwing.
    return str.compare(0, std::strlen(pszPrefix), pszPrefix) == 0;
}

// "Vorel <Name> enter[ <rest>]" or "Vorel <Name> leave[ <rest>]".
bool ParseEnterLeave(const std::string &strMessage, std::string *pstrName, bool *pbEnter, std::string *pstrRest)
{
    if (!StartsWith(strMessage, "Vorel ")) {
        return false;
    }
    const std::size_t uEnd = strMessage.find(' ', 6);
    // The name starts at 6, after "Vorel "; a space right there means an empty name.
    if (uEnd == std::string::npos || uEnd == 6) {
        return false;
    }
    for (std::size_t i = 6; i < uEnd; ++i) {
        if (!std::isalnum(static_cast<unsigned char>(strMessage[i]))) {
            return false;
        }
    }
    // uEnd is the index of a character, so uEnd + 1 is at most the size and substr cannot throw; a
    // text that ends there gives an empty word, refused below.
    const std::string strWord = strMessage.substr(uEnd + 1, 5);
    // In "Vorel GetCert enter x" uEnd is 13, the word takes 14 to 18, the space is at 19 (uEnd +
    // 6) and the rest begins at 20 (uEnd + 7). "Vorel GetCert entering" is refused for the 'i' at
    // 19. The outputs are written after this last check, so a refused text leaves them as they
    // were.
    if ((strWord != "enter" && strWord != "leave") ||
        (strMessage.size() > uEnd + 6 && strMessage[uEnd + 6] != ' ')) {
        return false;
    }
    *pstrName = strMessage.substr(6, uEnd - 6);
    *pbEnter = strWord == "enter";
    *pstrRest = strMessage.size() > uEnd + 7 ? strMessage.substr(uEnd + 7) : std::string();
    return true;
}

// Takes exactly eight digits of either case and writes *pu4 on success only. What follows the
// eighth digit is left to the caller to check.
bool ParseHex8(const std::string &str, std::size_t uAt, u32 *pu4)
{
    if (uAt + 8 > str.size()) {
        return false;
    }
    u32 u4 = 0;
    for (std::size_t i = uAt; i < uAt + 8; ++i) {
        const char c = str[i];
        u32 u4Digit;
        if (c >= '0' && c <= '9') {
            u4Digit = static_cast<u32>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            u4Digit = static_cast<u32>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            u4Digit = static_cast<u32>(c - 'a' + 10);
        } else {
            return false;
        }
        // Eight digits of four bits fill the 32 bits exactly, so the shift loses nothing:
        // "0000001F" gives 31.
        u4 = (u4 << 4) | u4Digit;
    }
    *pu4 = u4;
    return true;
}

// The eight hexadecimal digits after "<name> = ", the name standing alone.
bool HexField(const std::string &strText, const char *pszName, u32 *pu4)
{
    const std::string strKey = std::string(pszName) + " = ";
    for (std::size_t uAt = strText.find(strKey); uAt != std::string::npos; uAt = strText.find(strKey, uAt + 1)) {
        // Skips a match inside a longer name: "lRet = " within "xlRet = " has no space before it,
        // and the search goes on one character later. The first match that stands alone decides,
        // even if its digits turn out to be bad.
        if (uAt == 0 || strText[uAt - 1] == ' ') {
            return ParseHex8(strText, uAt + strKey.size(), pu4);
        }
    }
    return false;
}

// Reads digits from *puAt and moves *puAt past them, so the caller can go on checking the text
// behind the number. On failure neither output changes.
bool ParseDecimal(const std::string &str, std::size_t *puAt, u64 *pu8)
{
    std::size_t i = *puAt;
    u64 u8 = 0;
    // Nineteen digits at most: 9999999999999999999 still fits 64 unsigned bits, twenty might not.
    // A twentieth digit stays unread, so a caller that checks the text after the number refuses
    // the record.
    while (i < str.size() && str[i] >= '0' && str[i] <= '9' && i - *puAt < 19) {
        u8 = u8 * 10 + static_cast<u64>(str[i] - '0');
        ++i;
    }
    if (i == *puAt) {
        return false;
    }
    *puAt = i;
    *pu8 = u8;
    return true;
}

// "NAME(ARGS) = RRRRRRRR in N us[; filled: ITEMS]", as the trace writes it.
bool ParseSlotRecord(const std::string &strMessage, TimelineNode *pNode)
{
    const std::size_t uOpen = strMessage.find('(');
    // An index of 4 would be "Slot(" with no name after the prefix.
    if (uOpen == std::string::npos || uOpen <= 4 || !StartsWith(strMessage, "Slot")) {
        return false;
    }
    for (std::size_t i = 0; i < uOpen; ++i) {
        if (!std::isalpha(static_cast<unsigned char>(strMessage[i]))) {
            return false;
        }
    }
    // Looks for ") = " and not for ")" alone, so arguments may contain parentheses of their own.
    const std::size_t uClose = strMessage.find(") = ", uOpen);
    u32 u4Result = 0;
    // In "SlotOpen(a) = 00000000 in 12 us" uClose is 10, the result takes 14 to 21, " in " starts
    // at 22 (uClose + 12) and the number at 26 (uClose + 16). The order of the tests matters:
    // ParseHex8 has proved that the text reaches uClose + 12 before compare starts there, which
    // would throw past the end.
    if (uClose == std::string::npos || !ParseHex8(strMessage, uClose + 4, &u4Result) ||
        strMessage.compare(uClose + 12, 4, " in ") != 0) {
        return false;
    }
    std::size_t uAt = uClose + 16;
    u64 u8Micros = 0;
    if (!ParseDecimal(strMessage, &uAt, &u8Micros) || strMessage.compare(uAt, 3, " us") != 0) {
        return false;
    }
    uAt += 3;
    static const char kFilled[] = "; filled: ";
    std::string strFilled;
    // The text may end right after " us". If it goes on, it must go on with the filled items, or
    // the whole record is refused and Add keeps it as a note.
    if (uAt < strMessage.size()) {
        if (strMessage.compare(uAt, sizeof(kFilled) - 1, kFilled) != 0) {
            return false;
        }
        strFilled = strMessage.substr(uAt + sizeof(kFilled) - 1);
    }
    // The node is written from here on, after the last check, so a refused text leaves it
    // untouched.
    pNode->strName = strMessage.substr(0, uOpen);
    pNode->strArgs = strMessage.substr(uOpen + 1, uClose - uOpen - 1);
    pNode->strFilled = strFilled;
    pNode->bHasResult = true;
    pNode->u4Result = u4Result;
    pNode->u8SlotMicros = u8Micros;
    return true;
}

// Whole microseconds of a counter difference at a frequency; the split keeps
// a day's worth of ticks from overflowing.
i64 CounterToUs(i64 i8Ticks, i64 i8Frequency)
{
    // MapClock also runs for a process whose frequency is not known, so a zero must not reach the
    // division.
    if (i8Frequency <= 0) {
        return 0;
    }
    const bool bNegative = i8Ticks < 0;
    // The smallest i64 has no positive counterpart, so one is added before the negation and given
    // back in unsigned arithmetic: -5 becomes 4, then 5.
    const u64 u8Ticks = bNegative ? static_cast<u64>(-(i8Ticks + 1)) + 1 : static_cast<u64>(i8Ticks);
    const u64 u8Frequency = static_cast<u64>(i8Frequency);
    // Whole seconds and the remainder are scaled apart: 25000000 ticks at 10000000 give 2 *
    // 1000000 + 5000000 * 1000000 / 10000000 = 2500000. The remainder is below the frequency, so
    // its product does not grow with the length of the time span.
    const u64 u8Us = (u8Ticks / u8Frequency) * 1000000u + (u8Ticks % u8Frequency) * 1000000u / u8Frequency;
    return bNegative ? -static_cast<i64>(u8Us) : static_cast<i64>(u8Us);
}

i64 FileTimeUs(u64 u8FileTime)
{
    // A tenth of any unsigned 64-bit value fits the signed result.
    return static_cast<i64>(u8FileTime / kFileTimeUnitsPerUs);
}

// The offset of a process's counter against UTC, per stretch of records on
// which the two clocks agree: each record's time is cut to the millisecond,
// so its counter's true offset lies within a millisecond above
// (time - counter). Where the intervals stop overlapping (a clock set, a
// drift), a new stretch begins.
struct ClockMap {
    // Indexed by a sample's place in the process's list in m_vecClock, which is why nodes and
    // losses keep sample numbers. The value is an index into vecOffsetUs.
    std::vector<u32> vecSegment;  // per sample
    std::vector<i64> vecOffsetUs; // per stretch: UTC microseconds = counter microseconds + offset
};

// Narrows one interval for as long as the samples agree. Lower bounds of 5000, 5300 and 4900 give
// the intervals 5000-6000, 5300-6300 and 4900-5900, which leave 5300-5900; the stretch gets the
// offset 5300, the lowest that fits them all. Samples must come in record order, as a stretch is a
// run of neighbours.
template <typename Sample>
ClockMap MapClock(const std::vector<Sample> &vecSamples, i64 i8Frequency)
{
    ClockMap map;
    map.vecSegment.reserve(vecSamples.size());
    i64 i8Low = 0, i8High = 0;
    bool bOpen = false;
    for (const Sample &s : vecSamples) {
        const i64 i8Lower = FileTimeUs(s.u8FileTime) - CounterToUs(s.i8Counter, i8Frequency);
        const i64 i8Upper = i8Lower + kFileTimeResolutionUs;
        // The upper bound is exclusive, so intervals that merely touch count as apart: with
        // 5300-5900 kept so far, a lower bound of 5900 opens a new stretch.
        if (bOpen && (i8Lower >= i8High || i8Upper <= i8Low)) {
            map.vecOffsetUs.push_back(i8Low);
            bOpen = false;
        }
        if (!bOpen) {
            i8Low = i8Lower;
            i8High = i8Upper;
            bOpen = true;
        } else {
            i8Low = std::max(i8Low, i8Lower);
            i8High = std::min(i8High, i8Upper);
        }
        // The current stretch's offset is not pushed yet, so the size of vecOffsetUs is the index
        // it will get.
        map.vecSegment.push_back(static_cast<u32>(map.vecOffsetUs.size()));
    }
    // The last stretch has no successor to close it. Without this, its samples would point past
    // the end of vecOffsetUs.
    if (bOpen) {
        map.vecOffsetUs.push_back(i8Low);
    }
    return map;
}

// "iUsbPort = %08X" of an export's enter text, as the slot id (port + 1).
bool SlotIdOfCall(const TimelineNode &node, u32 *pu4SlotId)
{
    // Read from the enter text, so a call known only by its leave, whose strArgs is empty, has no
    // slot id. "iUsbPort = 00000002" gives slot 3.
    u32 u4Port = 0;
    if (!HexField(node.strArgs, "iUsbPort", &u4Port)) {
        return false;
    }
    *pu4SlotId = u4Port + 1;
    return true;
}

// "pszKeyId = <text> " of an export's enter text.
std::string KeyIdOfCall(const TimelineNode &node)
{
    static const char kKey[] = "pszKeyId = ";
    const std::size_t uAt = node.strArgs.find(kKey);
    // The field must open the text; a find that fails gives npos and is turned away by the same
    // test.
    if (uAt != 0) {
        return std::string();
    }
    const std::size_t uFrom = sizeof(kKey) - 1;
    // Ends at the next field's name and not at the first space, so a key id containing spaces
    // stays whole. Without that field, the rest of the text is taken.
    const std::size_t uEnd = node.strArgs.find(" iUsbPort = ", uFrom);
    return node.strArgs.substr(uFrom, uEnd == std::string::npos ? std::string::npos : uEnd - uFrom);
}

// A level-1 "u4Result = %08X" record: the driver's log of a slot failure.
bool IsFailureCode(const TimelineNode &note)
{
    u32 u4 = 0;
    // 19 is the 11 characters of "u4Result = " plus eight digits, so a text with anything behind
    // the code does not count. A code of zero is no failure.
    return note.u4Level == 1 && note.strArgs.size() == 19 && StartsWith(note.strArgs, "u4Result = ") &&
           ParseHex8(note.strArgs, 11, &u4) && u4 != 0;
}

} // namespace

// Sums the slot calls below a node at whatever depth. Slot calls and notes are not put on vecOpen
// and so have no children; the recursion goes as deep as calls nest, which TooDeep limits.
i64 Timeline::DeviceUs(u32 u4Node) const
{
    i64 i8Us = 0;
    for (u32 u4Child : vecNodes[u4Node].vecChildren) {
        const TimelineNode &child = vecNodes[u4Child];
        if (child.kind == TimelineKind::SlotCall) {
            i8Us += child.i8DurationUs;
        } else if (child.kind != TimelineKind::Note) {
            i8Us += DeviceUs(u4Child);
        }
    }
    return i8Us;
}

i64 Timeline::OwnUs(u32 u4Node) const
{
    const TimelineNode &node = vecNodes[u4Node];
    // A slot call is device time itself and has no children, so its whole duration counts. For
    // other calls the device's part is taken off: 900 us with slot calls of 300 and 250 us leave
    // 350.
    return node.kind == TimelineKind::SlotCall ? node.i8DurationUs : node.i8DurationUs - DeviceUs(u4Node);
}

// Counts at whatever depth, like DeviceUs; a note has no children and adds nothing.
u32 Timeline::SlotCallCount(u32 u4Node) const
{
    u32 u4Count = 0;
    for (u32 u4Child : vecNodes[u4Node].vecChildren) {
        const TimelineNode &child = vecNodes[u4Child];
        u4Count += child.kind == TimelineKind::SlotCall ? 1 : SlotCallCount(u4Child);
    }
    return u4Count;
}

CTimelineBuilder::CTimelineBuilder(const LogFilter &blkFilter) : m_blkFilter(blkFilter) {}

// Finds or adds the process. vecProcesses and m_vecClock must grow together, since one index
// serves both. Adding may move the vectors, so references into them must be taken after this call.
u32 CTimelineBuilder::ProcessIndex(u32 u4ProcessId)
{
    for (u32 i = 0; i < m_tl.vecProcesses.size(); ++i) {
        if (m_tl.vecProcesses[i].u4ProcessId == u4ProcessId) {
            return i;
        }
    }
    TimelineProcess process;
    process.u4ProcessId = u4ProcessId;
    m_tl.vecProcesses.push_back(process);
    m_vecClock.emplace_back();
    return static_cast<u32>(m_tl.vecProcesses.size() - 1);
}

// Finds or adds the thread within its process, so equal thread ids in two processes stay apart.
// The reference holds until a further thread is added, as that may move m_vecThreadStates.
CTimelineBuilder::ThreadState &CTimelineBuilder::Thread(u32 u4ProcessId, u32 u4ThreadId)
{
    const u32 u4Process = ProcessIndex(u4ProcessId);
    for (u32 u4Thread : m_tl.vecProcesses[u4Process].vecThreads) {
        if (m_tl.vecThreads[u4Thread].u4ThreadId == u4ThreadId) {
            return m_vecThreadStates[u4Thread];
        }
    }
    TimelineThread thread;
    thread.u4Process = u4Process;
    thread.u4ThreadId = u4ThreadId;
    m_tl.vecThreads.push_back(thread);
    const u32 u4Thread = static_cast<u32>(m_tl.vecThreads.size() - 1);
    m_tl.vecProcesses[u4Process].vecThreads.push_back(u4Thread);
    ThreadState state;
    state.u4Thread = u4Thread;
    // Pushed in step with vecThreads, so that u4Thread finds the state as well as the thread.
    m_vecThreadStates.push_back(state);
    return m_vecThreadStates.back();
}

// Returns an index and not a reference, because the next push may move vecNodes. The node belongs
// to no tree until Attach is called.
u32 CTimelineBuilder::NewNode(ThreadState &thread, TimelineKind kind, const BlkLogRecord &blkRecord)
{
    TimelineNode node;
    node.kind = kind;
    node.u4Thread = thread.u4Thread;
    node.u8Record = m_u8Current;
    node.i8EnterCounter = blkRecord.m_i8PerfCounter;
    node.u8EnterFileTime = LogRecordFileTime(blkRecord);
    // The newest clock sample of the process is the one Add pushed for this very record, so Add
    // must push it before a node is made.
    node.u4EnterSample = static_cast<u32>(m_vecClock[m_tl.vecThreads[thread.u4Thread].u4Process].size() - 1);
    m_tl.vecNodes.push_back(node);
    return static_cast<u32>(m_tl.vecNodes.size() - 1);
}

// Hangs a node under the innermost open call, or among the thread's roots if nothing is open. It
// does not open the node; OnEnter does that afterwards, or the node would become its own parent.
void CTimelineBuilder::Attach(ThreadState &thread, u32 u4Node)
{
    if (!thread.vecOpen.empty()) {
        m_tl.vecNodes[u4Node].u4Parent = thread.vecOpen.back();
        m_tl.vecNodes[thread.vecOpen.back()].vecChildren.push_back(u4Node);
        return;
    }
    std::vector<u32> &vecRoots = m_tl.vecThreads[thread.u4Thread].vecRoots;
    vecRoots.push_back(u4Node);
    // Moves the adoption mark past a root call. Slot calls and notes leave it where it is, so they
    // stay available to a later leave whose enter is missing.
    if (m_tl.vecNodes[u4Node].IsCall() && m_tl.vecNodes[u4Node].kind != TimelineKind::SlotCall) {
        thread.uAdoptFrom = vecRoots.size();
    }
}

// Closes the open calls from uDepth inwards and marks them as lacking their leave; 0 closes the
// whole stack.
void CTimelineBuilder::CloseOpen(ThreadState &thread, std::size_t uDepth)
{
    for (std::size_t i = uDepth; i < thread.vecOpen.size(); ++i) {
        m_tl.vecNodes[thread.vecOpen[i]].u4Missing |= TIMELINE_NO_LEAVE;
    }
    // The min keeps resize from growing the stack with zeros, which would be taken for node 0.
    thread.vecOpen.resize(std::min(uDepth, thread.vecOpen.size()));
}

// The driver nests an inner routine in an export, and slot calls in both:
// records that would open calls deeper than a few levels are no driver's
// (anyone may write records) and are kept as records, so that no store can
// make the timeline's depth, and the walks over it, grow without bound.
bool CTimelineBuilder::TooDeep(const ThreadState &thread, const std::string &strName, bool bEnter) const
{
    // Exports pass at whatever depth: their enter empties the stack first, and their leave closes
    // either an open call or the whole stack.
    if (IsExportName(strName) || thread.vecOpen.size() < TIMELINE_MAX_OPEN) {
        return false;
    }
    if (bEnter) {
        return true;
    }
    // At the limit a leave still counts if it closes an open call. Without a match, OnLeave would
    // add a node one level deeper, so it is refused like an enter.
    for (u32 u4Open : thread.vecOpen) {
        if (m_tl.vecNodes[u4Open].strName == strName) {
            return false;
        }
    }
    return true;
}

void CTimelineBuilder::OnEnter(ThreadState &thread, const BlkLogRecord &blkRecord, const std::string &strName,
                               const std::string &strRest)
{
    const TimelineKind kind = IsExportName(strName) ? TimelineKind::Export : TimelineKind::Routine;
    if (kind == TimelineKind::Export) {
        // Exports do not nest on a thread: what is open lost its leave.
        CloseOpen(thread, 0);
    }
    // Made after the stack was emptied for an export, so that Attach puts the export among the
    // roots and not under a call that lost its leave.
    const u32 u4Node = NewNode(thread, kind, blkRecord);
    m_tl.vecNodes[u4Node].strName = strName;
    m_tl.vecNodes[u4Node].strArgs = strRest;
    Attach(thread, u4Node);
    thread.vecOpen.push_back(u4Node);
}

void CTimelineBuilder::OnLeave(ThreadState &thread, const BlkLogRecord &blkRecord, const std::string &strName,
                               const std::string &strRest)
{
    u32 u4Node = TIMELINE_NONE;
    // Goes from the innermost call outwards, so of two open calls with one name the later is
    // closed. With A, B and C open, a leave of B marks C as lacking its leave, takes B off
    // unmarked and keeps A open.
    for (std::size_t i = thread.vecOpen.size(); i-- > 0;) {
        if (m_tl.vecNodes[thread.vecOpen[i]].strName == strName) {
            u4Node = thread.vecOpen[i];
            CloseOpen(thread, i + 1);
            thread.vecOpen.pop_back();
            break;
        }
    }
    if (u4Node == TIMELINE_NONE) {
        // A leave without its enter.
        const TimelineKind kind = IsExportName(strName) ? TimelineKind::Export : TimelineKind::Routine;
        // Exports do not nest, so calls still open at an unmatched export leave cannot contain it
        // and are closed before the node is attached.
        if (kind == TimelineKind::Export) {
            CloseOpen(thread, 0);
        }
        u4Node = NewNode(thread, kind, blkRecord);
        TimelineNode &node = m_tl.vecNodes[u4Node];
        node.strName = strName;
        node.u4Missing |= TIMELINE_NO_ENTER;
        if (thread.vecOpen.empty()) {
            // The records on the thread since its last call can only have
            // been written inside this one: the driver logs nothing on a
            // client's thread between its exports.
            std::vector<u32> &vecRoots = m_tl.vecThreads[thread.u4Thread].vecRoots;
            // With the roots c0, n1, n2 and the mark at 1, n1 and n2 become children of the new
            // call. They leave the roots below, before Attach adds the call, so the roots end as
            // c0 and the call, and no node hangs in two places.
            for (std::size_t i = thread.uAdoptFrom; i < vecRoots.size(); ++i) {
                m_tl.vecNodes[vecRoots[i]].u4Parent = u4Node;
                node.vecChildren.push_back(vecRoots[i]);
            }
            vecRoots.resize(std::min(thread.uAdoptFrom, vecRoots.size()));
            // The call began no later than its first adopted record, so it takes that record's
            // number instead of its leave's.
            if (!node.vecChildren.empty()) {
                node.u8Record = m_tl.vecNodes[node.vecChildren.front()].u8Record;
            }
        }
        Attach(thread, u4Node);
    }
    TimelineNode &node = m_tl.vecNodes[u4Node];
    node.strOutcome = strRest;
    node.i8LeaveCounter = blkRecord.m_i8PerfCounter;
    node.u8LeaveFileTime = LogRecordFileTime(blkRecord);
    node.u4LeaveSample = static_cast<u32>(m_vecClock[m_tl.vecThreads[thread.u4Thread].u4Process].size() - 1);
    node.bHasResult = HexField(strRest, "u4Result", &node.u4Result);
    node.bHasRet = HexField(strRest, "lRet", &node.u4Ret);
    // An event needs both fields. If the type is there and the slot is not, HexField has already
    // written the type, so both are cleared below.
    node.bHasEvent = HexField(strRest, "u4EventType", &node.u4EventType) && HexField(strRest, "u4SlotId", &node.u4SlotId);
    if (!node.bHasEvent) {
        node.u4EventType = 0;
        node.u4SlotId = 0;
    }
}

void CTimelineBuilder::AddUnreadable(u64 u8Count)
{
    m_tl.u8Unreadable += u8Count;
    // Unreadable records take up numbers too, so the u8Record of later nodes still counts them.
    m_u8Index += u8Count;
}

void CTimelineBuilder::Add(const BlkLogRecord &blkRecord)
{
    // Numbered before any filter, so u8Record is the record's place in the input and does not
    // depend on what the filter lets through.
    m_u8Current = m_u8Index++;
    ++m_tl.u8Records;
    const std::string strSource = TextField(blkRecord.m_szSource, sizeof(blkRecord.m_szSource));
    const std::string strMessage = TextField(blkRecord.m_szMessage, sizeof(blkRecord.m_szMessage));
    if (strSource == kSourceCollector && StartsWith(strMessage, kRefusedText)) {
        // The collector's count of what it refused concerns every process.
        TimelineStoreNote note;
        note.u4ProcessId = blkRecord.m_u4ProcessId;
        note.strText = strMessage;
        note.u8FileTime = LogRecordFileTime(blkRecord);
        std::size_t uAt = sizeof(kRefusedText) - 1;
        // If no digits follow, ParseDecimal leaves u8Refused as the note was built with it; the
        // text is kept either way.
        ParseDecimal(strMessage, &uAt, &note.u8Refused);
        m_tl.vecStoreNotes.push_back(note);
        return;
    }
    // A filter value of 0 selects every process; the same holds for the thread below.
    if (m_blkFilter.m_u4ProcessId != 0 && blkRecord.m_u4ProcessId != m_blkFilter.m_u4ProcessId) {
        return;
    }
    // The trace's opening record and the logger's loss reports concern the
    // whole process: they are kept whatever thread the filter selects.
    const bool bOtherThread = m_blkFilter.m_u4ThreadId != 0 && blkRecord.m_u4ThreadId != m_blkFilter.m_u4ThreadId;
    const bool bProcessWide = (strSource == LOG_SRC_SLOTTRACE && StartsWith(strMessage, kTraceOpening)) ||
                              (strSource == kSourceExports && StartsWith(strMessage, kLossText));
    if (bOtherThread && !bProcessWide) {
        return;
    }
    const u32 u4Process = ProcessIndex(blkRecord.m_u4ProcessId);
    // Must come before a node or a loss is made, as both take the last sample's index. The opening
    // record and the loss reports add samples too and so help to fix the clock's offset.
    m_vecClock[u4Process].push_back({blkRecord.m_i8PerfCounter, LogRecordFileTime(blkRecord)});
    TimelineProcess &process = m_tl.vecProcesses[u4Process];

    if (strSource == LOG_SRC_SLOTTRACE && StartsWith(strMessage, kTraceOpening)) {
        std::size_t uAt = sizeof(kTraceOpening) - 1;
        u64 u8Frequency = 0;
        // Nineteen digits can exceed the largest signed 64-bit value, and the cast would then turn
        // negative. A frequency out of range leaves the earlier one in place. Times are worked out
        // in Finish, so the frequency also serves the process's records that came before this one.
        if (ParseDecimal(strMessage, &uAt, &u8Frequency) && u8Frequency > 0 && u8Frequency <= 0x7FFFFFFFFFFFFFFFull) {
            process.i8Frequency = static_cast<i64>(u8Frequency);
        }
        return;
    }
    if (strSource == kSourceExports && StartsWith(strMessage, kLossText)) {
        TimelineLoss loss;
        loss.u4ThreadId = blkRecord.m_u4ThreadId;
        loss.i8Counter = blkRecord.m_i8PerfCounter;
        loss.u8FileTime = LogRecordFileTime(blkRecord);
        loss.u4Sample = static_cast<u32>(m_vecClock[u4Process].size() - 1);
        unsigned uDropped = 0, uBatches = 0;
        // The counts are taken over if both were read; otherwise the loss is still kept, with its
        // time and thread.
        if (std::sscanf(strMessage.c_str() + sizeof(kLossText) - 1, "u4Dropped = %u u4LostBatches = %u", &uDropped,
                        &uBatches) == 2) {
            loss.u4Dropped = uDropped;
            loss.u4LostBatches = uBatches;
        }
        process.vecLosses.push_back(loss);
        return;
    }

    // Reached after the process-wide records have returned, so an opening record or a loss report
    // adds no thread to the timeline.
    ThreadState &thread = Thread(blkRecord.m_u4ProcessId, blkRecord.m_u4ThreadId);
    std::string strName, strRest;
    bool bEnter = false;
    // A text that is no enter or leave, or that TooDeep turns away, falls through to the note at
    // the end, so the record is not dropped.
    if (strSource == kSourceExports && ParseEnterLeave(strMessage, &strName, &bEnter, &strRest) &&
        !TooDeep(thread, strName, bEnter)) {
        if (bEnter) {
            OnEnter(thread, blkRecord, strName, strRest);
        } else {
            OnLeave(thread, blkRecord, strName, strRest);
        }
        return;
    }
    // Parsed into a scratch node first: NewNode adds to the timeline for good, so it may run only
    // once the text is known to be a slot call.
    TimelineNode slot;
    if (strSource == LOG_SRC_SLOTTRACE && ParseSlotRecord(strMessage, &slot)) {
        const u32 u4Node = NewNode(thread, TimelineKind::SlotCall, blkRecord);
        TimelineNode &node = m_tl.vecNodes[u4Node];
        node.strName = slot.strName;
        node.strArgs = slot.strArgs;
        node.strFilled = slot.strFilled;
        node.bHasResult = true;
        node.u4Result = slot.u4Result;
        node.u8SlotMicros = slot.u8SlotMicros;
        Attach(thread, u4Node);
        return;
    }
    const u32 u4Node = NewNode(thread, TimelineKind::Note, blkRecord);
    m_tl.vecNodes[u4Node].strArgs = strMessage;
    m_tl.vecNodes[u4Node].u4Level = blkRecord.m_u4Level;
    Attach(thread, u4Node);
}

// Places a node and its children: a call's inner times from its counter
// against the anchor (the root call's first record), so that what nests
// stays inside; without a frequency, the records' own milliseconds.
void CTimelineBuilder::PlaceNode(u32 u4Node, const TimelineProcess &process, i64 i8Anchor, i64 i8AnchorCounter)
{
    TimelineNode &node = m_tl.vecNodes[u4Node];
    const bool bPrecise = process.i8Frequency > 0;
    node.bPrecise = bPrecise;
    // With a frequency of 10000000, an anchor of 5000 us and an anchor counter of 100000, a
    // counter of 130000 is 30000 ticks or 3000 us later and gives 8000. One anchor serves the
    // whole tree, so a change of clock stretch inside a call cannot tear it apart.
    auto at = [&](i64 i8Counter, u64 u8FileTime) {
        return bPrecise ? i8Anchor + CounterToUs(i8Counter - i8AnchorCounter, process.i8Frequency)
                        : FileTimeUs(u8FileTime);
    };
    const std::vector<u32> vecChildren = node.vecChildren;
    // Children come first, because a call with a missing end takes its bounds from their times.
    for (u32 u4Child : vecChildren) {
        PlaceNode(u4Child, process, i8Anchor, i8AnchorCounter);
    }
    TimelineNode &self = m_tl.vecNodes[u4Node];
    switch (self.kind) {
    case TimelineKind::SlotCall: {
        // The record is made right after the call returned.
        const i64 i8End = at(self.i8EnterCounter, self.u8EnterFileTime);
        // The length is the trace's own measurement and the start is reckoned back from the
        // record: an end at 8000 with 1200 us gives a start at 6800.
        self.i8DurationUs = static_cast<i64>(self.u8SlotMicros);
        self.i8StartUs = i8End - self.i8DurationUs;
        break;
    }
    case TimelineKind::Note:
        self.i8StartUs = at(self.i8EnterCounter, self.u8EnterFileTime);
        self.i8DurationUs = 0;
        break;
    default: {
        i64 i8FirstChild = 0, i8LastChild = 0;
        bool bChildren = false;
        for (u32 u4Child : vecChildren) {
            const TimelineNode &child = m_tl.vecNodes[u4Child];
            i8FirstChild = bChildren ? std::min(i8FirstChild, child.i8StartUs) : child.i8StartUs;
            i8LastChild = bChildren ? std::max(i8LastChild, child.EndUs()) : child.EndUs();
            bChildren = true;
        }
        // A call does not lack both ends: one made from its leave is not put on vecOpen, so
        // CloseOpen cannot mark it.
        const bool bEnter = (self.u4Missing & TIMELINE_NO_ENTER) == 0;
        const bool bLeave = (self.u4Missing & TIMELINE_NO_LEAVE) == 0;
        const i64 i8Enter = bEnter ? at(self.i8EnterCounter, self.u8EnterFileTime) : 0;
        const i64 i8Leave = bLeave ? at(self.i8LeaveCounter, self.u8LeaveFileTime) : 0;
        if (bEnter && bLeave) {
            self.i8StartUs = i8Enter;
            // Without a frequency the times come from the system clock, which may be set back
            // during the call; the duration then stays at 0 instead of going negative.
            self.i8DurationUs = std::max<i64>(0, i8Leave - i8Enter);
        } else if (bEnter) {
            // Seen up to its last record.
            self.i8StartUs = i8Enter;
            // Entered at 1000 with its last child ending at 1700, the call gets 700 us; with no
            // children it gets 0.
            self.i8DurationUs = bChildren ? std::max<i64>(0, i8LastChild - i8Enter) : 0;
        } else {
            // Seen from its first record.
            self.i8StartUs = bChildren ? std::min(i8FirstChild, i8Leave) : i8Leave;
            self.i8DurationUs = i8Leave - self.i8StartUs;
        }
        break;
    }
    }
}

// Works on the complete trees: Finish has closed the open calls first, so each call's missing
// marks are final when its times are chosen.
void CTimelineBuilder::PlaceTimes()
{
    for (u32 u4Process = 0; u4Process < m_tl.vecProcesses.size(); ++u4Process) {
        TimelineProcess &process = m_tl.vecProcesses[u4Process];
        const ClockMap map = MapClock(m_vecClock[u4Process], process.i8Frequency);
        auto anchorAt = [&](u32 u4Sample, i64 i8Counter, u64 u8FileTime) {
            // Without a frequency there are no counter microseconds to add an offset to, so the
            // record's own millisecond time stands.
            if (process.i8Frequency <= 0 || u4Sample >= map.vecSegment.size()) {
                return FileTimeUs(u8FileTime);
            }
            return CounterToUs(i8Counter, process.i8Frequency) + map.vecOffsetUs[map.vecSegment[u4Sample]];
        };
        for (u32 u4Thread : process.vecThreads) {
            for (u32 u4Root : m_tl.vecThreads[u4Thread].vecRoots) {
                const TimelineNode &root = m_tl.vecNodes[u4Root];
                // A call made from its leave is anchored there. The anchor's time and counter must
                // come from the same record, as PlaceNode adds counter differences to that time.
                const bool bByLeave = root.IsCall() && root.kind != TimelineKind::SlotCall &&
                                      (root.u4Missing & TIMELINE_NO_ENTER) != 0;
                const i64 i8Counter = bByLeave ? root.i8LeaveCounter : root.i8EnterCounter;
                const i64 i8Anchor = bByLeave ? anchorAt(root.u4LeaveSample, root.i8LeaveCounter, root.u8LeaveFileTime)
                                              : anchorAt(root.u4EnterSample, root.i8EnterCounter, root.u8EnterFileTime);
                PlaceNode(u4Root, process, i8Anchor, i8Counter);
            }
        }
        // A loss stands outside the call trees and is placed by its own clock sample.
        for (TimelineLoss &loss : process.vecLosses) {
            loss.i8AtUs = anchorAt(loss.u4Sample, loss.i8Counter, loss.u8FileTime);
        }
    }
    // Store notes have no clock sample, as Add returns before pushing one, so the record's file
    // time is all there is.
    for (TimelineStoreNote &note : m_tl.vecStoreNotes) {
        note.i8AtUs = FileTimeUs(note.u8FileTime);
    }
}

// Keeps the calls (and losses, store notes) that overlap the time window,
// then renumbers what is kept in thread order and puts time 0 at the
// earliest of it.
void CTimelineBuilder::ApplyWindow()
{
    // 0 means no bound on that side. With neither bound everything is kept, but the renumbering
    // and the shift to time 0 still take place.
    const bool bSince = m_blkFilter.m_u8Since != 0;
    const bool bUntil = m_blkFilter.m_u8Until != 0;
    const i64 i8Since = FileTimeUs(m_blkFilter.m_u8Since);
    // The window's end takes its whole millisecond, as a record time of it would.
    const i64 i8Until = FileTimeUs(m_blkFilter.m_u8Until) + kFileTimeResolutionUs - 1;
    // Overlap is enough, with both ends included. For bounds given as 5000 and 8000 us the end
    // becomes 8999: a call from 4000 to 5000 is in, one starting at 8999 is in, one starting at
    // 9000 is not.
    auto inWindow = [&](i64 i8Start, i64 i8End) {
        return (!bSince || i8End >= i8Since) && (!bUntil || i8Start <= i8Until);
    };

    Timeline tl;
    tl.u8Records = m_tl.u8Records;
    tl.u8Unreadable = m_tl.u8Unreadable;
    // From old node index to new, TIMELINE_NONE for a node that is not kept.
    std::vector<u32> vecNew(m_tl.vecNodes.size(), TIMELINE_NONE);
    // Depth first, children after their parent, in record order.
    std::vector<u32> vecStack;
    // Keeps a root with its whole tree, including children outside the window, so that every
    // parent and child index of a kept node has a new value.
    auto keep = [&](u32 u4Root, u32 u4NewThread) {
        vecStack.assign(1, u4Root);
        while (!vecStack.empty()) {
            const u32 u4Old = vecStack.back();
            vecStack.pop_back();
            vecNew[u4Old] = static_cast<u32>(tl.vecNodes.size());
            // The copy still holds old parent and child indexes; they are translated once all kept
            // nodes have their new numbers.
            tl.vecNodes.push_back(m_tl.vecNodes[u4Old]);
            tl.vecNodes.back().u4Thread = u4NewThread;
            const std::vector<u32> &vecChildren = m_tl.vecNodes[u4Old].vecChildren;
            // Pushed backwards, so that the first child is popped first and its subtree is
            // numbered before the next child.
            for (std::size_t i = vecChildren.size(); i-- > 0;) {
                vecStack.push_back(vecChildren[i]);
            }
        }
    };
    for (const TimelineProcess &process : m_tl.vecProcesses) {
        TimelineProcess kept = process;
        kept.vecThreads.clear();
        kept.vecLosses.clear();
        for (const TimelineLoss &loss : process.vecLosses) {
            if (inWindow(loss.i8AtUs, loss.i8AtUs)) {
                kept.vecLosses.push_back(loss);
            }
        }
        // The index this process will have if it is kept. If it is dropped, no thread was kept for
        // it either, so the next process can take the number; the threads below work the same way.
        const u32 u4NewProcess = static_cast<u32>(tl.vecProcesses.size());
        for (u32 u4Thread : process.vecThreads) {
            TimelineThread thread = m_tl.vecThreads[u4Thread];
            thread.u4Process = u4NewProcess;
            thread.vecRoots.clear();
            const u32 u4NewThread = static_cast<u32>(tl.vecThreads.size());
            for (u32 u4Root : m_tl.vecThreads[u4Thread].vecRoots) {
                const TimelineNode &root = m_tl.vecNodes[u4Root];
                if (inWindow(root.i8StartUs, root.EndUs())) {
                    keep(u4Root, u4NewThread);
                    thread.vecRoots.push_back(vecNew[u4Root]);
                }
            }
            if (!thread.vecRoots.empty()) {
                kept.vecThreads.push_back(u4NewThread);
                tl.vecThreads.push_back(thread);
            }
        }
        // A process without calls in the window stays if it lost records there, so that the gap
        // remains visible.
        if (!kept.vecThreads.empty() || !kept.vecLosses.empty()) {
            tl.vecProcesses.push_back(kept);
        }
    }
    for (TimelineNode &node : tl.vecNodes) {
        node.u4Parent = node.u4Parent == TIMELINE_NONE ? TIMELINE_NONE : vecNew[node.u4Parent];
        for (u32 &u4Child : node.vecChildren) {
            u4Child = vecNew[u4Child];
        }
    }
    for (const TimelineStoreNote &note : m_tl.vecStoreNotes) {
        if (inWindow(note.i8AtUs, note.i8AtUs)) {
            tl.vecStoreNotes.push_back(note);
        }
    }

    bool bAny = false;
    i64 i8Base = 0;
    // The first value sets the base instead of being compared with the initial 0, which would
    // otherwise win against the large times since 1601.
    auto low = [&](i64 i8) {
        i8Base = bAny ? std::min(i8Base, i8) : i8;
        bAny = true;
    };
    for (const TimelineNode &node : tl.vecNodes) {
        low(node.i8StartUs);
    }
    for (const TimelineProcess &process : tl.vecProcesses) {
        for (const TimelineLoss &loss : process.vecLosses) {
            low(loss.i8AtUs);
        }
    }
    for (const TimelineStoreNote &note : tl.vecStoreNotes) {
        low(note.i8AtUs);
    }
    for (TimelineNode &node : tl.vecNodes) {
        node.i8StartUs -= i8Base;
    }
    for (TimelineProcess &process : tl.vecProcesses) {
        for (TimelineLoss &loss : process.vecLosses) {
            loss.i8AtUs -= i8Base;
        }
    }
    for (TimelineStoreNote &note : tl.vecStoreNotes) {
        note.i8AtUs -= i8Base;
    }
    // Nothing kept leaves the base at 0. Otherwise it turns back into FILETIME units, so that a
    // start plus this base gives the absolute time again.
    tl.u8BaseFileTime = i8Base > 0 ? static_cast<u64>(i8Base) * kFileTimeUnitsPerUs : 0;
    // From here the thread states and clock samples, numbered the old way, no longer fit m_tl.
    // Finish uses neither afterwards and clears both.
    m_tl = std::move(tl);
}

void CTimelineBuilder::MarkFailures()
{
    for (TimelineNode &node : m_tl.vecNodes) {
        if (node.kind == TimelineKind::Note) {
            continue;
        }
        // A call fails by either code being nonzero. One that reported no code, such as a call
        // without its leave, does not count as failed.
        node.bFailed = (node.bHasResult && node.u4Result != 0) || (node.bHasRet && node.u4Ret != 0);
    }
    // In a failed export, its first failed step: a slot call that failed, a
    // failed check (level 3), or the driver's log of a slot failure's code.
    std::vector<u32> vecStack;
    for (u32 u4Node = 0; u4Node < m_tl.vecNodes.size(); ++u4Node) {
        TimelineNode &root = m_tl.vecNodes[u4Node];
        if (root.kind != TimelineKind::Export || !root.bFailed) {
            continue;
        }
        // Children go on the stack backwards, so the tree is walked in record order and the first
        // match is the earliest step. A failed routine is not a step itself; the walk goes on into
        // its children to find the cause.
        vecStack.assign(root.vecChildren.rbegin(), root.vecChildren.rend());
        while (!vecStack.empty()) {
            const u32 u4Step = vecStack.back();
            vecStack.pop_back();
            TimelineNode &step = m_tl.vecNodes[u4Step];
            const bool bFailingStep = (step.kind == TimelineKind::SlotCall && step.bFailed) ||
                                      (step.kind == TimelineKind::Note && (step.u4Level >= 3 || IsFailureCode(step)));
            if (bFailingStep) {
                step.bFailingStep = true;
                m_tl.vecNodes[u4Node].u4FailingStep = u4Step;
                break;
            }
            vecStack.insert(vecStack.end(), step.vecChildren.rbegin(), step.vecChildren.rend());
        }
    }
}

// Groups a process's calls by key: an arrival reported by WaitKeyEvent opens an enrolment for its
// slot, and later exports naming that slot join it. Needs the final times, and the failure marks
// for bFailed.
void CTimelineBuilder::FindEnrolments()
{
    for (u32 u4Process = 0; u4Process < m_tl.vecProcesses.size(); ++u4Process) {
        std::vector<u32> vecCalls;
        for (u32 u4Thread : m_tl.vecProcesses[u4Process].vecThreads) {
            for (u32 u4Root : m_tl.vecThreads[u4Thread].vecRoots) {
                if (m_tl.vecNodes[u4Root].kind == TimelineKind::Export) {
                    vecCalls.push_back(u4Root);
                }
            }
        }
        // Exports of different threads are merged by start time; the stable sort leaves those with
        // equal starts in the order they were collected.
        std::stable_sort(vecCalls.begin(), vecCalls.end(), [this](u32 a, u32 b) {
            return m_tl.vecNodes[a].i8StartUs < m_tl.vecNodes[b].i8StartUs;
        });
        std::map<u32, std::size_t> mapOpen; // slot id -> enrolment
        // Ends the slot's open enrolment, if there is one. The enrolment stays in vecEnrolments;
        // just the slot's entry goes, so later calls no longer join it.
        auto close = [&](u32 u4SlotId, bool bRemoved) {
            auto it = mapOpen.find(u4SlotId);
            if (it != mapOpen.end()) {
                m_tl.vecEnrolments[it->second].bRemoved = bRemoved;
                mapOpen.erase(it);
            }
        };
        for (u32 u4Call : vecCalls) {
            const TimelineNode &call = m_tl.vecNodes[u4Call];
            if (call.strName == "WaitKeyEvent") {
                // Type 1 opens and type 2 ends with bRemoved set. A second type 1 on a slot also
                // ends the enrolment before it, but not as removed.
                if (call.bHasEvent && (call.u4EventType == 1 || call.u4EventType == 2)) {
                    close(call.u4SlotId, call.u4EventType == 2);
                }
                if (call.bHasEvent && call.u4EventType == 1) {
                    TimelineEnrolment enrolment;
                    enrolment.u4Process = u4Process;
                    enrolment.u4SlotId = call.u4SlotId;
                    // The arrival is known when the wait returns, so the enrolment starts at the
                    // wait's end. If that is 500, a call on the slot that started at 450 on
                    // another thread is left out below, and one at 500 is taken.
                    enrolment.i8StartUs = call.EndUs();
                    mapOpen[call.u4SlotId] = m_tl.vecEnrolments.size();
                    m_tl.vecEnrolments.push_back(enrolment);
                }
                continue;
            }
            u32 u4SlotId = 0;
            if (!SlotIdOfCall(call, &u4SlotId)) {
                continue;
            }
            auto it = mapOpen.find(u4SlotId);
            if (it != mapOpen.end() && call.i8StartUs >= m_tl.vecEnrolments[it->second].i8StartUs) {
                m_tl.vecEnrolments[it->second].vecCalls.push_back(u4Call);
            }
        }
    }
    for (TimelineEnrolment &enrolment : m_tl.vecEnrolments) {
        i64 i8InCalls = 0;
        // With no calls the end equals the start, and the sums below stay at zero.
        enrolment.i8EndUs = enrolment.i8StartUs;
        for (u32 u4Call : enrolment.vecCalls) {
            const TimelineNode &call = m_tl.vecNodes[u4Call];
            enrolment.i8EndUs = std::max(enrolment.i8EndUs, call.EndUs());
            i8InCalls += call.i8DurationUs;
            enrolment.i8DeviceUs += m_tl.DeviceUs(u4Call);
            enrolment.bTraced = enrolment.bTraced || m_tl.SlotCallCount(u4Call) > 0;
            enrolment.bFailed = enrolment.bFailed || call.bFailed;
            enrolment.bMissing = enrolment.bMissing || call.u4Missing != 0;
            if (enrolment.cKeyType == 0) {
                const std::string strKeyId = KeyIdOfCall(call);
                // 18 characters are needed because index 17 is read: the first 16 are the id, the
                // one at 16 is passed over and the one at 17 is the type. The first call with such
                // a key id decides; later ones are not parsed.
                if (strKeyId.size() >= 18) {
                    enrolment.strTarnId = strKeyId.substr(0, 16);
                    enrolment.cKeyType = strKeyId[17];
                }
            }
        }
        // Time in calls splits into device and driver: 900 us in calls with 550 on the device
        // leave 350 for the driver. Of a span of 5000 us the other 4100 are waiting between calls.
        enrolment.i8DriverUs = i8InCalls - enrolment.i8DeviceUs;
        // Calls of one key on several threads at once would count twice.
        enrolment.i8WaitingUs = std::max<i64>(0, (enrolment.i8EndUs - enrolment.i8StartUs) - i8InCalls);
    }
}

void CTimelineBuilder::CountAndRank()
{
    // Keyed by kind, then name, so a routine and an export of one name are counted apart and
    // vecCounts comes out in the same order on every run.
    std::map<std::pair<u32, std::string>, TimelineCount> mapCounts;
    std::vector<u32> vecCalls;
    for (u32 u4Node = 0; u4Node < m_tl.vecNodes.size(); ++u4Node) {
        const TimelineNode &node = m_tl.vecNodes[u4Node];
        if (!node.IsCall()) {
            continue;
        }
        // Nested calls are ranked beside the calls that contain them, so an export and its slow
        // slot call can both be among the slowest.
        vecCalls.push_back(u4Node);
        TimelineCount &count = mapCounts[{static_cast<u32>(node.kind), node.strName}];
        count.kind = node.kind;
        count.strName = node.strName;
        ++count.u4Calls;
        count.u4Failed += node.bFailed ? 1 : 0;
        count.u4Missing += node.u4Missing != 0 ? 1 : 0;
        count.i8TotalUs += node.i8DurationUs;
        count.i8MaxUs = std::max(count.i8MaxUs, node.i8DurationUs);
    }
    for (auto &entry : mapCounts) {
        m_tl.vecCounts.push_back(entry.second);
    }
    // partial_sort needs its middle inside the range, so a timeline with fewer calls than
    // TIMELINE_SLOWEST ranks what it has.
    const std::size_t uTop = std::min<std::size_t>(TIMELINE_SLOWEST, vecCalls.size());
    std::partial_sort(vecCalls.begin(), vecCalls.begin() + static_cast<std::ptrdiff_t>(uTop), vecCalls.end(),
                      [this](u32 a, u32 b) {
                          const TimelineNode &na = m_tl.vecNodes[a];
                          const TimelineNode &nb = m_tl.vecNodes[b];
                          // Equal durations fall back to the node index, which keeps the ranking
                          // the same from run to run.
                          return na.i8DurationUs != nb.i8DurationUs ? na.i8DurationUs > nb.i8DurationUs : a < b;
                      });
    m_tl.vecSlowest.assign(vecCalls.begin(), vecCalls.begin() + static_cast<std::ptrdiff_t>(uTop));
}

Timeline CTimelineBuilder::Finish()
{
    // Calls still open lost their leave. They must be marked before PlaceTimes, which would
    // otherwise compute a duration from a leave that was not recorded.
    for (ThreadState &thread : m_vecThreadStates) {
        CloseOpen(thread, 0);
    }
    PlaceTimes();
    ApplyWindow();
    MarkFailures();
    FindEnrolments();
    CountAndRank();
    // A moved-from timeline has no defined contents, so a fresh one replaces it. The states and
    // samples go too, as they hold indexes into the old one.
    Timeline tl = std::move(m_tl);
    m_tl = Timeline();
    m_vecThreadStates.clear();
    m_vecClock.clear();
    return tl;
}

// Matches the character exactly, so 'a' is not 'A'. An unknown type, such as the 0 of an enrolment
// without a key id, gives an empty text and not a null pointer.
const char *TimelineKeyClass(char cType)
{
    switch (cType) {
    case '0': case '1': case '9': return "RSA-1024 single";
    case '2': case '3': case 'A': return "RSA-2048 single";
    case '4': case '5': case 'B': return "SM2 single";
    case 'C': case 'F': return "RSA-1024 double";
    case 'D': case 'G': return "RSA-2048 double";
    case 'E': case 'H': return "SM2 double";
    default: return "";
    }
}
