/*
 * Puts result codes into words and gathers a command's steps, outputs and errors until the command
 * ends. In text mode a step goes through StepLine to standard output at once; in JSON mode Finish
 * alone writes there, so that standard output carries a single object. StepMeaning serves both
 * forms, so a step reads the same in either. Step returns an index which SetLeave takes later,
 * once the leave record has been read. Errors go to standard error in both modes. Finish comes
 * last: whatever is added after it is missing from the object it printed.
 */
#include "Report.h"

#include <cstdarg>

#include "softtoken/SoftTokenControl.h"

namespace {

// One row of the lookup table. The texts are string literals, so a pointer to one may be handed
// out and kept for the whole run.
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
// The software token's own codes (docs/SoftToken.md), which the driver passes
// through: tarnctl drives that token and no other.
#define TARNCTL_SOFT_CODE(name, text) {name, #name ": " text}
    TARNCTL_SOFT_CODE(SOFT_E_NOT_SUPPORTED, "an entry the driver never calls"),
    TARNCTL_SOFT_CODE(SOFT_E_BAD_ARGUMENT, "a null pointer, or a bad keySpec, algorithm or length"),
    TARNCTL_SOFT_CODE(SOFT_E_NO_SLOT, "slot id outside 1 to 16"),
    TARNCTL_SOFT_CODE(SOFT_E_NO_KEY, "no key in the slot"),
    TARNCTL_SOFT_CODE(SOFT_E_BUFFER_TOO_SMALL, "the buffer is too small (the needed length was returned)"),
    TARNCTL_SOFT_CODE(SOFT_E_PIN_INCORRECT, "wrong PIN"),
    TARNCTL_SOFT_CODE(SOFT_E_PIN_LOCKED, "the PIN is locked (no tries left)"),
    TARNCTL_SOFT_CODE(SOFT_E_NOT_LOGGED_IN, "the user PIN was not verified since the key's insertion"),
    TARNCTL_SOFT_CODE(SOFT_E_NO_CONTAINER, "unknown container"),
    TARNCTL_SOFT_CODE(SOFT_E_CONTAINER_FULL, "the key's container limit is reached"),
    TARNCTL_SOFT_CODE(SOFT_E_NO_KEYPAIR, "the container has no such key pair"),
    TARNCTL_SOFT_CODE(SOFT_E_NO_CERT, "no certificate stored for the key"),
    TARNCTL_SOFT_CODE(SOFT_E_BAD_HASH, "unknown hash object or identifier"),
    TARNCTL_SOFT_CODE(SOFT_E_CRYPTO, "decryption, padding or signature check failed"),
    TARNCTL_SOFT_CODE(SOFT_E_NOT_INITIALIZED, "SlotInitialize was not called"),
    TARNCTL_SOFT_CODE(SOFT_E_AUTH_REQUIRED, "SlotInitToken without device authentication"),
    TARNCTL_SOFT_CODE(SOFT_E_NO_CHALLENGE, "a device response without a fresh challenge"),
    TARNCTL_SOFT_CODE(SOFT_E_SLOT_OCCUPIED, "the slot holds a key already"),
    TARNCTL_SOFT_CODE(SOFT_E_NO_DEVICE_ANSWER, "SlotGetDeviceInfo does not answer (an injected fault)"),
    TARNCTL_SOFT_CODE(SOFT_E_INTERNAL, "out of memory, an event not queued, or another internal failure"),
    TARNCTL_SOFT_CODE(SOFT_E_EVENT_TIMEOUT, "the callback kept the event thread too long (the change is made, its "
                                           "event comes later)"),
    TARNCTL_SOFT_CODE(SOFT_E_STORE_WRITE, "the change could not be written to the store (the running token has it)"),
    TARNCTL_SOFT_CODE(SOFT_E_STORE_OPEN, "the store's folder could not be created or opened"),
    TARNCTL_SOFT_CODE(SOFT_E_STORE_BUSY, "another process keeps the store open"),
    TARNCTL_SOFT_CODE(SOFT_E_STORE_UNAVAILABLE, "the slot's key file is there but cannot be read now (see the store's "
                                               "report); the slot is kept for it"),
    TARNCTL_SOFT_CODE(SOFT_E_STORE_EXPOSED, "others than the current user may write the store's folder"),
    TARNCTL_SOFT_CODE(SOFT_E_HOLD_TIMEOUT, "no call reached the held entry in time"),
    TARNCTL_SOFT_CODE(SOFT_E_TEST_ONLY, "a test-only control, and the token was not started with "
                                       "TARN_SOFTTOKEN_TEST_CONTROLS=1"),
    TARNCTL_SOFT_CODE(SOFT_E_INJECTED, "an injected fault"),
#undef TARNCTL_SOFT_CODE
};

// Log lines (certificate dumps) run to several kilobytes: sized, never cut.
std::string Format(const char *pszFormat, va_list args)
{
    // vsnprintf uses up the argument list it is given, so the measuring pass works on a copy and
    // the writing pass on args itself. Passing args to both would be undefined behaviour.
    va_list copy;
    va_copy(copy, args);
    const int iLen = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    // Covers a formatting error (negative) as well as an empty text (0).
    if (iLen <= 0) {
        return std::string();
    }
    // vsnprintf also writes a terminating null: a text of 5 characters needs 6 bytes here, and the
    // resize below takes the sixth off again, so that the null does not become part of the string.
    std::string strOut(static_cast<std::size_t>(iLen) + 1, '\0');
    std::vsnprintf(&strOut[0], strOut.size(), pszFormat, args);
    strOut.resize(static_cast<std::size_t>(iLen));
    return strOut;
}

} // namespace

// Scans the table from the top, so the first row would win if a code were listed twice. The result
// is never nullptr: a code without a row gets the general sentence at the end, which lets CodeText
// build a string from it unchecked.
const char *ResultCodeMeaning(u32 u4Code)
{
    for (const CodeMeaning &c : kCodes) {
        if (c.u4Code == u4Code) {
            return c.pszMeaning;
        }
    }
    return "a slot-library or system code, passed through unchanged";
}

std::string CodeText(u32 u4Code, u32 u4PinTries, bool bDeviceAuth)
{
    // Has to come before the PIN branch below, which would add the user PIN's remaining tries to a
    // refused device response.
    if (bDeviceAuth && u4Code == SOFT_E_PIN_INCORRECT) {
        // The token answers a refused response as a wrong PIN; the user PIN's counter is not touched.
        return "SOFT_E_PIN_INCORRECT: the key refused the device-authentication response";
    }
    std::string strText = ResultCodeMeaning(u4Code);
    // For other codes u4PinTries is ignored. With 0 the text ends in ", the PIN is now locked",
    // with 1 in ", 1 try left". PIN_TRIES_UNKNOWN adds nothing; without that test it would be
    // printed as 4294967295 tries.
    if (u4Code == SOFT_E_PIN_INCORRECT) {
        // Each wrong try counts against the key: say how many are left, and when none is.
        if (u4PinTries == 0) {
            strText += ", the PIN is now locked";
        } else if (u4PinTries != PIN_TRIES_UNKNOWN) {
            strText += ", " + std::to_string(u4PinTries) + (u4PinTries == 1 ? " try left" : " tries left");
        }
    }
    return strText;
}

std::string JsonString(const std::string &strText)
{
    std::string strOut = "\"";
    // The loop variable must be unsigned: where char is signed, byte 0xE9 would be negative and
    // %04x would turn it into ffffffe9 instead of 00e9.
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

namespace {

// What the code column's text says: the code's meaning, or without a code
// what the step did.
std::string StepMeaning(const StepResult &step)
{
    if (!step.bHasCode) {
        return step.strWhat;
    }
    // Code 0 with bOk false is a call that failed by its return value alone. The table's "success"
    // would contradict the failure mark on the same line, so the text points at the return value
    // instead.
    return step.u4Code == 0 && !step.bOk ? "(the return value reports the failure)"
                                         : CodeText(step.u4Code, step.u4PinTries, step.bDeviceAuth);
}

// Eight digits with leading zeros and no 0x. The text line and the JSON member code_hex both use
// it, so one search string finds a code in either.
std::string HexCode(u32 u4Code)
{
    char szCode[16];
    std::snprintf(szCode, sizeof(szCode), "%08X", u4Code);
    return szCode;
}

} // namespace

std::string StepLine(const StepResult &step)
{
    // Eight dashes keep the column as wide as a real code.
    const std::string strCode = step.bHasCode ? HexCode(step.u4Code) : std::string("--------");
    // VerifyKey's bit mask reads better in hexadecimal.
    char szReturn[24];
    // 0 to 9 stay decimal. Anything else is cut to its low 32 bits and shown as eight digits: 10
    // gives 0000000A, and -1 gives FFFFFFFF where it would fill sixteen digits without the mask.
    // The JSON object carries the full number.
    if (step.llReturn >= 0 && step.llReturn <= 9) {
        std::snprintf(szReturn, sizeof(szReturn), "%lld", step.llReturn);
    } else {
        std::snprintf(szReturn, sizeof(szReturn), "%08llX", step.llReturn & 0xFFFFFFFFll);
    }
    char szHead[96];
    // The widths are minimums that line up the codes of consecutive steps; an eight-digit return
    // value pushes its code four columns to the right.
    std::snprintf(szHead, sizeof(szHead), "  %-40s %4s  ", step.strStep.c_str(), szReturn);
    return szHead + strCode + " " + StepMeaning(step) + " (" + std::to_string(step.ulMs) + " ms)" +
           (step.bOk ? "" : "  << failed");
}

void Report::Line(const char *pszFormat, ...)
{
    // Returns before anything is formatted: a line of free text on standard output would spoil the
    // JSON for whoever parses it.
    if (m_bJson) {
        return;
    }
    va_list args;
    va_start(args, pszFormat);
    std::string strText = Format(pszFormat, args);
    va_end(args);
    // The finished text is written as it is, not used as a format again, so a percent sign that
    // came in through an argument does no harm.
    std::fputs(strText.c_str(), stdout);
    std::fputc('\n', stdout);
}

std::size_t Report::Step(const StepResult &step)
{
    m_vecSteps.push_back(step);
    if (!m_bJson) {
        std::printf("%s\n", StepLine(step).c_str());
    }
    // Steps are appended and never removed, so the index stays valid for the life of the report.
    return m_vecSteps.size() - 1;
}

void Report::SetLeave(std::size_t uStep, const std::string &strLeave)
{
    // An index past the end is ignored. In text mode the step's line has already been printed and
    // is not printed again.
    if (uStep < m_vecSteps.size()) {
        m_vecSteps[uStep].strLeave = strLeave;
    }
}

void Report::Output(const std::string &strName, const std::string &strValue, bool bRaw)
{
    // A raw value enters the object exactly as given, so the caller must pass one complete JSON
    // value; an empty string would leave a name with nothing after its colon.
    const std::string strJson = bRaw ? strValue : JsonString(strValue);
    // One member per name: a later value (the last of several sessions) replaces the earlier.
    for (auto &output : m_vecOutputs) {
        if (output.first == strName) {
            output.second = strJson;
            return;
        }
    }
    // New names go to the end and a replaced value keeps its place, so outputs appear in the order
    // their names were first given.
    m_vecOutputs.emplace_back(strName, strJson);
}

void Report::Error(const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    std::string strText = Format(pszFormat, args);
    va_end(args);
    // Kept without the "tarnctl: " prefix, which is for the terminal alone.
    m_vecErrors.push_back(strText);
    std::fprintf(stderr, "tarnctl: %s\n", strText.c_str());
}

int Report::Finish(bool bOk)
{
    // The outcome is the caller's word: failed steps and recorded errors do not change it, so the
    // caller must have taken them into account.
    const int iExit = bOk ? 0 : 1;
    // In text mode steps and errors were shown as they came. Outputs are not printed here, so a
    // caller that wants them seen uses Line.
    if (!m_bJson) {
        return iExit;
    }
    std::string strOut = "{\"command\":" + JsonString(m_strCommand) + ",\"ok\":" + (bOk ? "true" : "false") +
                         ",\"exit\":" + std::to_string(iExit) + ",\"steps\":[";
    for (std::size_t i = 0; i < m_vecSteps.size(); ++i) {
        const StepResult &s = m_vecSteps[i];
        const std::string strMeaning = StepMeaning(s);
        // The std::string is needed because two character pointers cannot be added. What is not
        // known becomes null, so that a reader can tell a missing code from code 0. A step with
        // code 0xE06F0002 gets 3765370882 as code and "E06F0002" as code_hex.
        strOut += (i ? "," : "") + std::string("{\"step\":") + JsonString(s.strStep) +
                  ",\"kind\":" + (s.bTool ? "\"tool\"" : "\"export\"") + ",\"return\":" + std::to_string(s.llReturn) +
                  ",\"code\":" + (s.bHasCode ? std::to_string(s.u4Code) : std::string("null")) +
                  ",\"code_hex\":" + (s.bHasCode ? JsonString(HexCode(s.u4Code)) : std::string("null")) +
                  ",\"meaning\":" + (strMeaning.empty() ? std::string("null") : JsonString(strMeaning)) +
                  ",\"pin_tries_left\":" +
                  (s.u4PinTries != PIN_TRIES_UNKNOWN ? std::to_string(s.u4PinTries) : std::string("null")) +
                  ",\"leave\":" + (s.strLeave.empty() ? std::string("null") : JsonString(s.strLeave)) +
                  ",\"ok\":" + (s.bOk ? "true" : "false") + ",\"ms\":" + std::to_string(s.ulMs) + "}";
    }
    strOut += "],\"outputs\":{";
    for (std::size_t i = 0; i < m_vecOutputs.size(); ++i) {
        // The value is not quoted here: Output has already made it JSON, and quoting it again
        // would turn a list into a string.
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
