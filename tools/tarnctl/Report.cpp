/*
 * Collects what a subcommand did and presents it as text or as one JSON object. Steps, outputs and
 * errors are stored as they arrive; in text mode steps are also printed at once, while JSON mode
 * holds standard output back until Finish writes the whole object. Errors go to standard error in
 * both modes. Finish belongs last, since anything added afterwards is absent from the object.
 */
#include "Report.h"

#include <cstdarg>

namespace {

struct CodeMeaning {
    u32 u4Code;
    const char *pszMeaning;
};

// docs/Integration.md's list.
constexpr CodeMeaning kCodes[] = {
    {0x00000000, "success"},
    {0xE06F0000, "key identifier cannot be parsed"},
    {0xE06F0001, "the key on the USB port does not carry the identifier"},
    {0xE06F0002, "bad parameter (TARN_ERROR_PARAM)"},
    {0xE06F0003, "container key type differs from the identifier's algorithm"},
    {0xE06F0004, "container key length differs from the identifier's"},
    {0xE06F0005, "container presence bits not as required"},
    {0xE06F0006, "no container with the wanted index or algorithm"},
    {0xE06F0008, "no container matches the certificate, or not the indexed one"},
    {0xE06F0010, "no slot library table yet (no successful Initialize), or the entry is empty"},
    {0xE06F0011, "GenerateKeyPairs: the wanted container cannot be reached"},
    {0xE06F0012, "a length would overrun a fixed work area or a documented buffer"},
    {0xE06F0013, "encryption key material without the envelope's form"},
    {0xFFFFFFFF, "set-up failure of Initialize, or certificate not decodable"},
    {0xE0600001, "wait failed or timed out"},
    {0xE0600002, "out of memory"},
    {0xE0600003, "malformed data"},
    {0xE0600004, "payload too large"},
    {0xE0600005, "output buffer too small"},
    {0xE0600007, "invalid argument"},
    {0xE0600009, "offset outside a shared-memory area"},
    {0xE060000A, "data past its end"},
    {0xE060000C, "session not in the table"},
    {0xE0600010, "the platform's random source failed"},
};

// Log lines (certificate dumps) run to several kilobytes: sized, never cut.
std::string Format(const char *pszFormat, va_list args)
{
    va_list copy;
    // The measuring pass uses up the list it is given, so it gets a copy and args stays fresh for
    // the second pass.
    va_copy(copy, args);
    const int iLen = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    // Covers both an empty result and a negative return for a formatting error.
    if (iLen <= 0) {
        return std::string();
    }
    // One byte more than the text, for the terminator vsnprintf writes; the resize below drops it
    // again.
    std::string strOut(static_cast<std::size_t>(iLen) + 1, '\0');
    std::vsnprintf(&strOut[0], strOut.size(), pszFormat, args);
    strOut.resize(static_cast<std::size_t>(iLen));
    return strOut;
}

} // namespace

const char *ResultCodeMeaning(u32 u4Code)
{
    // A linear search that never yields null: a code outside the table gets the general text
    // below, so callers can print the result directly.
    for (const CodeMeaning &c : kCodes) {
        if (c.u4Code == u4Code) {
            return c.pszMeaning;
        }
    }
    return "a slot-library or system code, passed through unchanged";
}

std::string JsonString(const std::string &strText)
{
    std::string strOut = "\"";
    for (unsigned char c : strText) {
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += static_cast<char>(c);
        } else if (c == '\n') {
            strOut += "\\n";
        } else if (c < 0x20 || c > 0x7E) {
            char szEsc[8];
            std::snprintf(szEsc, sizeof(szEsc), "\\u%04x", c);
            strOut += szEsc;
        } else {
            strOut += static_cast<char>(c);
        }
    }
    return strOut + "\"";
}

std::string StepLine(const StepResult &step)
{
    char szLine[512];
    std::string strCode = "--------";
    // Without a detailed code, the column shows dashes and the leave text takes the place of the
    // meaning.
    std::string strMeaning = step.strLeave;
    if (step.bHasCode) {
        char szCode[16];
        std::snprintf(szCode, sizeof(szCode), "%08X", step.u4Code);
        strCode = szCode;
        // A zero code beside a failed step would read as "success", so the text points to the
        // return value instead.
        strMeaning = step.u4Code == 0 && !step.bOk ? "(the return value reports the failure)"
                                                   : ResultCodeMeaning(step.u4Code);
    }
    // VerifyKey's bit mask reads better in hexadecimal.
    char szReturn[24];
    // 0 to 9 print as decimal; anything else prints as its low 32 bits in hexadecimal, so 16 shows
    // as 00000010 and -1 as FFFFFFFF.
    if (step.llReturn >= 0 && step.llReturn <= 9) {
        std::snprintf(szReturn, sizeof(szReturn), "%lld", step.llReturn);
    } else {
        std::snprintf(szReturn, sizeof(szReturn), "%08llX", step.llReturn & 0xFFFFFFFFll);
    }
    // The line holds at most 511 characters; the JSON object carries strLeave in full.
    std::snprintf(szLine, sizeof(szLine), "  %-40s %4s  %s %s (%lu ms)%s", step.strStep.c_str(), szReturn,
                  strCode.c_str(), strMeaning.c_str(), step.ulMs, step.bOk ? "" : "  << failed");
    return szLine;
}

void Report::Line(const char *pszFormat, ...)
{
    // Standard output must hold nothing but the object in JSON mode.
    if (m_bJson) {
        return;
    }
    va_list args;
    va_start(args, pszFormat);
    std::string strText = Format(pszFormat, args);
    va_end(args);
    std::fputs(strText.c_str(), stdout);
    std::fputc('\n', stdout);
}

void Report::Step(const StepResult &step)
{
    // Stored in text mode too, because Steps() hands the list to callers.
    m_vecSteps.push_back(step);
    if (!m_bJson) {
        std::printf("%s\n", StepLine(step).c_str());
    }
}

void Report::Output(const std::string &strName, const std::string &strValue, bool bRaw)
{
    // Values are kept as finished JSON, which Finish inserts unchanged. With bRaw the caller must
    // therefore supply valid JSON, such as 42 or {"a":1}; a bare word would break the whole
    // object.
    m_vecOutputs.emplace_back(strName, bRaw ? strValue : JsonString(strValue));
}

void Report::Error(const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    std::string strText = Format(pszFormat, args);
    va_end(args);
    // Recording an error does not decide the outcome; the exit code comes from the bOk given to
    // Finish.
    m_vecErrors.push_back(strText);
    std::fprintf(stderr, "tarnctl: %s\n", strText.c_str());
}

int Report::Finish(bool bOk)
{
    const int iExit = bOk ? 0 : 1;
    // Text mode has already printed its steps and lines, so just the exit code is left. Stored
    // outputs are not printed here.
    if (!m_bJson) {
        return iExit;
    }
    std::string strOut = "{\"command\":" + JsonString(m_strCommand) + ",\"ok\":" + (bOk ? "true" : "false") +
                         ",\"exit\":" + std::to_string(iExit) + ",\"steps\":[";
    for (std::size_t i = 0; i < m_vecSteps.size(); ++i) {
        const StepResult &s = m_vecSteps[i];
        char szCode[16];
        std::snprintf(szCode, sizeof(szCode), "%08X", s.u4Code);
        // "code" is an eight-digit hexadecimal string, or null when the step has none, which keeps
        // a missing code apart from "00000000". "return" is the full signed decimal value, so -1
        // stays -1 here although StepLine shows FFFFFFFF.
        strOut += (i ? "," : "") + std::string("{\"step\":") + JsonString(s.strStep) +
                  ",\"return\":" + std::to_string(s.llReturn) +
                  ",\"code\":" + (s.bHasCode ? JsonString(szCode) : std::string("null")) +
                  ",\"meaning\":" + JsonString(s.bHasCode ? ResultCodeMeaning(s.u4Code) : "") +
                  ",\"leave\":" + JsonString(s.strLeave) + ",\"ok\":" + (s.bOk ? "true" : "false") +
                  ",\"ms\":" + std::to_string(s.ulMs) + "}";
    }
    strOut += "],\"outputs\":{";
    for (std::size_t i = 0; i < m_vecOutputs.size(); ++i) {
        // The name is escaped here, but the value was already encoded by Output; quoting it again
        // would turn numbers and objects into strings.
        strOut += (i ? "," : "") + JsonString(m_vecOutputs[i].first) + ":" + m_vecOutputs[i].second;
    }
    strOut += "},\"errors\":[";
    for (std::size_t i = 0; i < m_vecErrors.size(); ++i) {
        strOut += (i ? "," : "") + JsonString(m_vecErrors[i]);
    }
    strOut += "]}\n";
    std::fputs(strOut.c_str(), stdout);
    return iExit;
}
