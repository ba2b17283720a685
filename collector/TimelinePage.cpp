// The timeline's page: the page's template (collector/TimelinePage.html,
// built into the program) with the timeline as JSON in place of its one
// placeholder. The page needs no other file and no network: its script
// draws the bars from that JSON.
#include <cstdio>
#include <map>

#include "collector/Timeline.h"

extern const char g_szTimelinePageTemplate[]; // generated from TimelinePage.html

namespace {

const char kPlaceholder[] = "__TIMELINE_DATA__";
// A note's text in the page is cut here: hexadecimal dumps of certificates
// run to kilobytes and say nothing about time.
constexpr std::size_t kNoteChars = 240;
// FILETIME of the Unix epoch, for the page's clock.
constexpr u64 kUnixEpochFileTime = 116444736000000000ull;

// Node fields' flag bits, as the page's script reads them.
constexpr u32 kFlagNoEnter = 0x01;
constexpr u32 kFlagNoLeave = 0x02;
constexpr u32 kFlagFailed = 0x04;
constexpr u32 kFlagFailingStep = 0x08;
constexpr u32 kFlagPrecise = 0x10;
constexpr u32 kFlagEvent = 0x20;
constexpr u32 kFlagRet = 0x40;
constexpr u32 kFlagResult = 0x80;

// A JSON string that is also safe inside a script element: no "<", ">" or
// "&" as such, and every byte outside printable ASCII as \u00XX (the
// records' texts are in the system's code page, not UTF-8).
void AppendJsonString(std::string *pstrOut, const std::string &str)
{
    *pstrOut += '"';
    for (unsigned char c : str) {
        if (c == '"' || c == '\\') {
            *pstrOut += '\\';
            *pstrOut += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F || c == '<' || c == '>' || c == '&') {
            char sz[8];
            std::snprintf(sz, sizeof(sz), "\\u%04X", c);
            *pstrOut += sz;
        } else {
            *pstrOut += static_cast<char>(c);
        }
    }
    *pstrOut += '"';
}

class CStrings {
public:
    // The index of the text in the page's table; -1 for none.
    long long Index(const std::string &str)
    {
        if (str.empty()) {
            return -1;
        }
        auto it = m_map.find(str);
        if (it != m_map.end()) {
            return it->second;
        }
        const long long llIndex = static_cast<long long>(m_vec.size());
        m_map.emplace(str, llIndex);
        m_vec.push_back(str);
        return llIndex;
    }
    void AppendJson(std::string *pstrOut) const
    {
        *pstrOut += '[';
        for (std::size_t i = 0; i < m_vec.size(); ++i) {
            if (i != 0) {
                *pstrOut += ',';
            }
            AppendJsonString(pstrOut, m_vec[i]);
        }
        *pstrOut += ']';
    }

private:
    std::map<std::string, long long> m_map;
    std::vector<std::string> m_vec;
};

std::string Num(long long ll)
{
    return std::to_string(ll);
}

std::string Hex8(u32 u4)
{
    char sz[12];
    std::snprintf(sz, sizeof(sz), "%08X", u4);
    return sz;
}

std::string TimelineJson(const Timeline &tl, const std::string &strStoreName)
{
    CStrings strings;
    std::map<u32, std::string> mapCodes;
    std::string strNodes = "[";
    for (u32 i = 0; i < tl.vecNodes.size(); ++i) {
        const TimelineNode &node = tl.vecNodes[i];
        u32 u4Flags = 0;
        u4Flags |= (node.u4Missing & TIMELINE_NO_ENTER) != 0 ? kFlagNoEnter : 0;
        u4Flags |= (node.u4Missing & TIMELINE_NO_LEAVE) != 0 ? kFlagNoLeave : 0;
        u4Flags |= node.bFailed ? kFlagFailed : 0;
        u4Flags |= node.bFailingStep ? kFlagFailingStep : 0;
        u4Flags |= node.bPrecise ? kFlagPrecise : 0;
        u4Flags |= node.bHasEvent ? kFlagEvent : 0;
        u4Flags |= node.bHasRet ? kFlagRet : 0;
        u4Flags |= node.bHasResult ? kFlagResult : 0;
        if (node.bHasResult) {
            mapCodes[node.u4Result] = TimelineCodeMeaning(node.u4Result);
        }
        std::string strArgs = node.strArgs;
        if (node.kind == TimelineKind::Note && strArgs.size() > kNoteChars) {
            strArgs = strArgs.substr(0, kNoteChars) + "...";
        }
        // [kind, thread, parent, start, duration, name, args, filled, outcome,
        //  result, flags, level, failing step, event type, slot id, lRet]
        strNodes += i == 0 ? "[" : ",[";
        strNodes += Num(static_cast<long long>(node.kind)) + "," + Num(node.u4Thread) + "," +
                    Num(node.u4Parent == TIMELINE_NONE ? -1 : static_cast<long long>(node.u4Parent)) + "," +
                    Num(node.i8StartUs) + "," + Num(node.i8DurationUs) + "," + Num(strings.Index(node.strName)) + "," +
                    Num(strings.Index(strArgs)) + "," + Num(strings.Index(node.strFilled)) + "," +
                    Num(strings.Index(node.strOutcome)) + "," + Num(node.u4Result) + "," + Num(u4Flags) + "," +
                    Num(node.u4Level) + "," +
                    Num(node.u4FailingStep == TIMELINE_NONE ? -1 : static_cast<long long>(node.u4FailingStep)) + "," +
                    Num(node.u4EventType) + "," + Num(node.u4SlotId) + "," + Num(node.u4Ret) + "]";
    }
    strNodes += "]";

    std::string strOut = "{\"store\":";
    AppendJsonString(&strOut, strStoreName);
    // The base as microseconds since the Unix epoch: a double holds it exactly.
    const long long llBaseUs =
        tl.u8BaseFileTime > kUnixEpochFileTime ? static_cast<long long>((tl.u8BaseFileTime - kUnixEpochFileTime) / 10) : 0;
    strOut += ",\"baseUs\":" + Num(llBaseUs) + ",\"records\":" + Num(static_cast<long long>(tl.u8Records)) +
              ",\"unreadable\":" + Num(static_cast<long long>(tl.u8Unreadable));
    strOut += ",\"procs\":[";
    for (std::size_t p = 0; p < tl.vecProcesses.size(); ++p) {
        const TimelineProcess &process = tl.vecProcesses[p];
        strOut += p == 0 ? "[" : ",[";
        strOut += Num(process.u4ProcessId) + "," + Num(process.i8Frequency) + ",[";
        for (std::size_t l = 0; l < process.vecLosses.size(); ++l) {
            const TimelineLoss &loss = process.vecLosses[l];
            strOut += (l == 0 ? "[" : ",[") + Num(loss.i8AtUs) + "," + Num(loss.u4ThreadId) + "," + Num(loss.u4Dropped) +
                      "," + Num(loss.u4LostBatches) + "]";
        }
        strOut += "]]";
    }
    strOut += "],\"threads\":[";
    for (std::size_t t = 0; t < tl.vecThreads.size(); ++t) {
        const TimelineThread &thread = tl.vecThreads[t];
        strOut += (t == 0 ? "[" : ",[") + Num(thread.u4Process) + "," + Num(thread.u4ThreadId) + "]";
    }
    strOut += "],\"storeNotes\":[";
    for (std::size_t n = 0; n < tl.vecStoreNotes.size(); ++n) {
        const TimelineStoreNote &note = tl.vecStoreNotes[n];
        strOut += (n == 0 ? "[" : ",[") + Num(note.i8AtUs) + "," + Num(note.u4ProcessId) + "," +
                  Num(static_cast<long long>(note.u8Refused)) + ",";
        AppendJsonString(&strOut, note.strText);
        strOut += "]";
    }
    strOut += "],\"enrolments\":[";
    for (std::size_t e = 0; e < tl.vecEnrolments.size(); ++e) {
        const TimelineEnrolment &en = tl.vecEnrolments[e];
        // [process, slot id, tarn id, key type, class, start, end, device,
        //  driver, waiting, traced, removed, failed, missing, [calls]]
        strOut += (e == 0 ? "[" : ",[") + Num(en.u4Process) + "," + Num(en.u4SlotId) + ",";
        AppendJsonString(&strOut, en.strTarnId);
        strOut += ",";
        AppendJsonString(&strOut, en.cKeyType == 0 ? std::string() : std::string(1, en.cKeyType));
        strOut += ",";
        AppendJsonString(&strOut, TimelineKeyClass(en.cKeyType));
        strOut += "," + Num(en.i8StartUs) + "," + Num(en.i8EndUs) + "," + Num(en.i8DeviceUs) + "," + Num(en.i8DriverUs) +
                  "," + Num(en.i8WaitingUs) + "," + (en.bTraced ? "1" : "0") + "," + (en.bRemoved ? "1" : "0") + "," +
                  (en.bFailed ? "1" : "0") + "," + (en.bMissing ? "1" : "0") + ",[";
        for (std::size_t c = 0; c < en.vecCalls.size(); ++c) {
            strOut += (c == 0 ? "" : ",") + Num(en.vecCalls[c]);
        }
        strOut += "]]";
    }
    strOut += "],\"slowest\":[";
    for (std::size_t s = 0; s < tl.vecSlowest.size(); ++s) {
        strOut += (s == 0 ? "" : ",") + Num(tl.vecSlowest[s]);
    }
    strOut += "],\"counts\":[";
    for (std::size_t c = 0; c < tl.vecCounts.size(); ++c) {
        const TimelineCount &count = tl.vecCounts[c];
        strOut += (c == 0 ? "[" : ",[") + Num(static_cast<long long>(count.kind)) + ",";
        AppendJsonString(&strOut, count.strName);
        strOut += "," + Num(count.u4Calls) + "," + Num(count.u4Failed) + "," + Num(count.u4Missing) + "," +
                  Num(count.i8TotalUs) + "," + Num(count.i8MaxUs) + "]";
    }
    strOut += "],\"codes\":{";
    bool bFirst = true;
    for (const auto &code : mapCodes) {
        strOut += bFirst ? "" : ",";
        AppendJsonString(&strOut, Hex8(code.first));
        strOut += ":";
        AppendJsonString(&strOut, code.second);
        bFirst = false;
    }
    strOut += "},\"nodes\":" + strNodes + ",\"strings\":";
    strings.AppendJson(&strOut);
    strOut += "}";
    return strOut;
}

} // namespace

std::string FormatTimelinePage(const Timeline &tl, const std::string &strStoreName)
{
    std::string strPage = g_szTimelinePageTemplate;
    const std::size_t uAt = strPage.find(kPlaceholder);
    if (uAt == std::string::npos) {
        return std::string();
    }
    strPage.replace(uAt, sizeof(kPlaceholder) - 1, TimelineJson(tl, strStoreName));
    return strPage;
}
