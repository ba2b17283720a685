#include "slotcheck/SlotCheckReport.h"

#include <cstdio>

#include "slotcheck/SlotCheckJson.h"

namespace slotcheck {
namespace {

constexpr size_t kIdWidth = 18;
constexpr size_t kTitleWidth = 58;
constexpr long kMaxReportBytes = 4L * 1024 * 1024;

std::string Pad(const std::string &str, size_t uWidth)
{
    return str.size() >= uWidth ? str + " " : str + std::string(uWidth - str.size(), ' ');
}

const std::string *StringMember(const JsonValue &value, const char *pszName)
{
    const JsonValue *pMember = value.Member(pszName);
    return pMember != nullptr && pMember->type == JsonValue::Type::String ? &pMember->strValue : nullptr;
}

} // namespace

std::string FormatOutcomeLine(const CheckOutcome &out)
{
    return Pad(out.strId, kIdWidth) + Pad(out.strTitle, kTitleWidth) + CheckResultText(out.result) + "  "
           + out.strDetail;
}

std::string FormatSummary(const RunReport &report)
{
    char szLine[96];
    std::snprintf(szLine, sizeof(szLine), "%u passed, %u failed, %u skipped", report.Count(CheckResult::Pass),
                  report.Count(CheckResult::Fail), report.Count(CheckResult::Skip));
    return szLine;
}

const char *LevelName(CheckLevel level)
{
    switch (level) {
    case CheckLevel::Pin: return "pin";
    case CheckLevel::Destructive: return "destructive";
    case CheckLevel::Events: return "events";
    default: return "read-only";
    }
}

std::string ReportJson(const RunReport &report)
{
    const RunIdentity &id = report.identity;
    std::string s = "{\n";
    s += "  \"tool\": \"tarnslotcheck\",\n";
    s += "  \"format\": 1,\n";
    s += "  \"library\": {\"file\": " + JsonQuote(id.strLibraryFile) + ", \"version\": "
         + JsonQuote(id.strLibraryVersion) + ", \"path\": " + JsonQuote(id.strLibraryPath) + "},\n";
    char szNumber[16];
    std::snprintf(szNumber, sizeof(szNumber), "0x%08X", id.u4DeviceNumber);
    s += "  \"key\": {\"slot\": " + std::to_string(id.u4SlotId) + ", \"tarnId\": " + JsonQuote(id.strTarnId)
         + ", \"deviceNumber\": " + (id.bHaveDeviceNumber ? JsonQuote(szNumber) : std::string("null")) + "},\n";
    s += std::string("  \"level\": \"") + LevelName(report.level) + "\",\n";
    s += std::string("  \"events\": ") + (report.bEvents ? "true" : "false") + ",\n";
    s += "  \"aborted\": " + (report.bAborted ? JsonQuote(report.strAbort) : std::string("null")) + ",\n";
    s += "  \"checks\": [";
    for (size_t i = 0; i < report.vOutcomes.size(); ++i) {
        const CheckOutcome &out = report.vOutcomes[i];
        s += i == 0 ? "\n" : ",\n";
        s += "    {\"id\": " + JsonQuote(out.strId) + ", \"title\": " + JsonQuote(out.strTitle)
             + ", \"result\": " + JsonQuote(CheckResultText(out.result)) + ",\n     \"detail\": "
             + JsonQuote(out.strDetail) + ",\n     \"exports\": [";
        for (size_t j = 0; j < out.vExports.size(); ++j) {
            s += (j == 0 ? "" : ", ") + JsonQuote(out.vExports[j]);
        }
        s += "],\n     \"consequence\": " + JsonQuote(out.strConsequence) + "}";
    }
    s += "\n  ],\n";
    s += "  \"summary\": {\"passed\": " + std::to_string(report.Count(CheckResult::Pass))
         + ", \"failed\": " + std::to_string(report.Count(CheckResult::Fail))
         + ", \"skipped\": " + std::to_string(report.Count(CheckResult::Skip)) + "}\n";
    s += "}\n";
    return s;
}

bool WriteReportFile(const RunReport &report, const std::string &strPath, std::string *pstrWhy)
{
    const std::string strJson = ReportJson(report);
    FILE *pFile = std::fopen(strPath.c_str(), "wb");
    if (pFile == nullptr) {
        *pstrWhy = "cannot open " + strPath + " for writing";
        return false;
    }
    const bool bWritten = std::fwrite(strJson.data(), 1, strJson.size(), pFile) == strJson.size();
    const bool bClosed = std::fclose(pFile) == 0;
    if (!bWritten || !bClosed) {
        *pstrWhy = "cannot write " + strPath;
        return false;
    }
    return true;
}

bool ParseReportJson(const std::string &strText, ReferenceReport *pOut, std::string *pstrWhy)
{
    JsonValue root;
    if (!ParseJson(strText, &root, pstrWhy)) {
        *pstrWhy = "not JSON: " + *pstrWhy;
        return false;
    }
    const std::string *pstrTool = StringMember(root, "tool");
    const JsonValue *pChecks = root.Member("checks");
    if (pstrTool == nullptr || *pstrTool != "tarnslotcheck" || pChecks == nullptr
        || pChecks->type != JsonValue::Type::Array) {
        *pstrWhy = "not a tarnslotcheck report (no \"tool\": \"tarnslotcheck\" with a \"checks\" array)";
        return false;
    }
    *pOut = ReferenceReport();
    if (const JsonValue *pLibrary = root.Member("library")) {
        if (const std::string *p = StringMember(*pLibrary, "file")) pOut->strLibraryFile = *p;
        if (const std::string *p = StringMember(*pLibrary, "version")) pOut->strLibraryVersion = *p;
    }
    if (const JsonValue *pKey = root.Member("key")) {
        if (const std::string *p = StringMember(*pKey, "tarnId")) pOut->strTarnId = *p;
    }
    if (const std::string *p = StringMember(root, "level")) pOut->strLevel = *p;
    if (const JsonValue *pEvents = root.Member("events")) {
        pOut->bEvents = pEvents->type == JsonValue::Type::Bool && pEvents->bValue;
    }
    for (size_t i = 0; i < pChecks->vItems.size(); ++i) {
        const JsonValue &item = pChecks->vItems[i];
        const std::string *pstrId = StringMember(item, "id");
        const std::string *pstrResult = StringMember(item, "result");
        if (pstrId == nullptr || pstrResult == nullptr) {
            *pstrWhy = "check " + std::to_string(i + 1) + " of the report has no \"id\" or \"result\"";
            return false;
        }
        pOut->vChecks.push_back(ReferenceCheck{*pstrId, *pstrResult});
    }
    return true;
}

bool ReadReportFile(const std::string &strPath, ReferenceReport *pOut, std::string *pstrWhy)
{
    FILE *pFile = std::fopen(strPath.c_str(), "rb");
    if (pFile == nullptr) {
        *pstrWhy = "cannot open " + strPath;
        return false;
    }
    std::string strText;
    char szBuf[8192];
    size_t uGot = 0;
    while ((uGot = std::fread(szBuf, 1, sizeof(szBuf), pFile)) > 0) {
        strText.append(szBuf, uGot);
        if (strText.size() > static_cast<size_t>(kMaxReportBytes)) {
            std::fclose(pFile);
            *pstrWhy = strPath + " is larger than a report can be";
            return false;
        }
    }
    std::fclose(pFile);
    if (!ParseReportJson(strText, pOut, pstrWhy)) {
        *pstrWhy = strPath + ": " + *pstrWhy;
        return false;
    }
    return true;
}

std::vector<ReferenceChange> CompareWithReference(const RunReport &report, const ReferenceReport &reference)
{
    std::vector<ReferenceChange> vChanges;
    for (const CheckOutcome &out : report.vOutcomes) {
        const std::string strNow = CheckResultText(out.result);
        const ReferenceCheck *pBefore = nullptr;
        for (const ReferenceCheck &check : reference.vChecks) {
            if (check.strId == out.strId) {
                pBefore = &check;
                break;
            }
        }
        if (pBefore == nullptr) {
            vChanges.push_back(ReferenceChange{out.strId, "absent", strNow});
        } else if (pBefore->strResult != strNow) {
            vChanges.push_back(ReferenceChange{out.strId, pBefore->strResult, strNow});
        }
    }
    for (const ReferenceCheck &check : reference.vChecks) {
        bool bInRun = false;
        for (const CheckOutcome &out : report.vOutcomes) {
            bInRun = bInRun || out.strId == check.strId;
        }
        if (!bInRun) {
            vChanges.push_back(ReferenceChange{check.strId, check.strResult, "absent"});
        }
    }
    return vChanges;
}

std::string FormatChange(const ReferenceChange &change)
{
    return "changed: " + change.strId + ": " + change.strBefore + " in the reference, " + change.strNow + " now";
}

} // namespace slotcheck
