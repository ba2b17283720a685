/*
 * Turns the command line into check options, runs the checks and maps the outcome to an exit
 * status. RunProgram parses first, then loads the reference report, then reads the PIN, and only
 * after that starts the run, so mistakes in the input end the program before the key is used.
 * Outcomes and the summary go to the output stream, while the PIN prompt, notices and errors go to
 * the error stream. After the run the report is written and compared, and each of these steps can
 * turn the status into a failure but not back into a success.
 */
#include "slotcheck/SlotCheckCommandLine.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "slot/SlotRecords.h"
#include "slotcheck/SlotCheckReport.h"

namespace slotcheck {
namespace {

constexpr size_t kPinMax = 63;
constexpr u32 kEventWaitMaxS = 3600;

// Accepts plain decimal digits only, with no sign or spaces, and leaves *pu4Out alone on failure.
bool ParseNumber(const std::string &strText, u32 u4Min, u32 u4Max, u32 *pu4Out)
{
    // Nine digits reach at most 999999999, which fits in 32 bits, so the multiplication below
    // cannot overflow.
    if (strText.empty() || strText.size() > 9) {
        return false;
    }
    u32 u4Value = 0;
    for (char c : strText) {
        if (c < '0' || c > '9') {
            return false;
        }
        u4Value = u4Value * 10 + static_cast<u32>(c - '0');
    }
    if (u4Value < u4Min || u4Value > u4Max) {
        return false;
    }
    *pu4Out = u4Value;
    return true;
}

// The bytes are overwritten before clear(), which sets the length to zero but need not erase the
// contents.
void WipeString(std::string *pstr)
{
    if (!pstr->empty()) {
        SecureZeroMemory(&(*pstr)[0], pstr->size());
    }
    pstr->clear();
}

} // namespace

// The ranges and defaults are written out as text here, so a change to a limit or to a default in
// CheckOptions has to be repeated by hand. The same goes for the numbers in the parser's messages.
std::string UsageText()
{
    return "usage: tarnslotcheck [--library PATH] [--slot N] [--pin-stdin] [--destructive TARNID] [--events]\n"
           "                     [--event-wait SECONDS] [--json FILE] [--reference FILE]\n"
           "Checks a key maker's slot library against everything TarnVorel.dll relies on; each check names the\n"
           "exports that rely on it and what the user of a failing device would see.\n"
           "  --library PATH        the slot library (default: OxStdEBankCspV2_Vorel_Std.dll beside the program)\n"
           "  --slot N              the key in slot N, 1 to 16 (default: the first key listed)\n"
           "  --pin-stdin           read the user PIN from standard input and present it once; a refused PIN\n"
           "                        is never presented again. Signs with the key's existing keys.\n"
           "  --destructive TARNID  with --pin-stdin, only on the key that carries exactly TARNID: creates\n"
           "                        containers, generates and imports key pairs, writes certificates, runs the\n"
           "                        device authentication, and at the end removes every container of the key\n"
           "  --events              asks for the key's removal and insertion, each awaited --event-wait seconds\n"
           "  --event-wait SECONDS  how long each key event is awaited (default 60)\n"
           "  --json FILE           write the report as JSON\n"
           "  --reference FILE      compare with an earlier report of the same device; a changed result fails\n"
           "Without options it changes nothing on the key and presents no PIN.\n"
           "exit status: 0 every check that ran passed, 1 a check failed or a result changed or no key could be\n"
           "looked at, 2 usage error\n";
}

// On failure *pstrError holds the message and *pOut may be partly filled, so it is to be used only
// after true. When an option with a value is repeated, the last one wins.
bool ParseCommandLine(int argc, char **argv, CommandLine *pOut, std::string *pstrError)
{
    *pOut = CommandLine();
    for (int i = 1; i < argc; ++i) {
        std::string strArg = argv[i];
        std::string strValue;
        bool bInline = false;
        const size_t uEq = strArg.find('=');
        // Splits at the first '=' only, so --json=a=b.json gives the value a=b.json. Arguments
        // that do not start with two dashes are left whole.
        if (strArg.compare(0, 2, "--") == 0 && uEq != std::string::npos) {
            strValue = strArg.substr(uEq + 1);
            strArg = strArg.substr(0, uEq);
            bInline = true;
        }
        // Supplies the value from the inline part or from the next argument. In the second case it
        // advances the loop's own index, so that the value is not parsed as an option afterwards.
        auto Value = [&](const char *pszName) -> bool {
            if (bInline) {
                return true;
            }
            if (i + 1 >= argc) {
                *pstrError = std::string(pszName) + " needs a value";
                return false;
            }
            strValue = argv[++i];
            return true;
        };
        // Refuses forms such as --events=no, which would otherwise switch on what the user meant
        // to switch off.
        auto Flag = [&](const char *pszName) -> bool {
            if (bInline) {
                *pstrError = std::string(pszName) + " takes no value";
                return false;
            }
            return true;
        };
        if (strArg == "--help" || strArg == "-h") {
            // Only noted here, and parsing goes on, so a later unknown option still ends in a
            // usage error instead of the help text.
            pOut->bHelp = true;
        } else if (strArg == "--library") {
            if (!Value("--library")) return false;
            // An inline --library= passes Value with an empty string, so emptiness needs its own
            // test. An empty path would otherwise mean the default library.
            if (strValue.empty()) {
                *pstrError = "--library needs a path";
                return false;
            }
            pOut->options.strLibraryPath = strValue;
        } else if (strArg == "--slot") {
            if (!Value("--slot")) return false;
            // An explicit 0 is out of range, which keeps 0 in the options for "no slot given".
            if (!ParseNumber(strValue, SLOT_ID_MIN, SLOT_ID_MAX, &pOut->options.u4SlotId)) {
                *pstrError = "--slot takes a slot id from 1 to 16: " + strValue;
                return false;
            }
        } else if (strArg == "--pin-stdin") {
            if (!Flag("--pin-stdin")) return false;
            pOut->bPinStdin = true;
        } else if (strArg == "--destructive") {
            if (!Value("--destructive")) return false;
            if (strValue.empty() || strValue.size() > TARN_ID_MAX_LEN) {
                *pstrError = "--destructive takes the key's identifier (1 to 32 characters)";
                return false;
            }
            pOut->options.bDestructive = true;
            pOut->options.strDestructiveTarnId = strValue;
        } else if (strArg == "--events") {
            if (!Flag("--events")) return false;
            pOut->options.bEvents = true;
        } else if (strArg == "--event-wait") {
            if (!Value("--event-wait")) return false;
            u32 u4Seconds = 0;
            if (!ParseNumber(strValue, 1, kEventWaitMaxS, &u4Seconds)) {
                *pstrError = "--event-wait takes seconds from 1 to 3600: " + strValue;
                return false;
            }
            // The limit of 3600 seconds gives 3600000 ms, well within 32 bits.
            pOut->options.u4EventWaitMs = u4Seconds * 1000;
        } else if (strArg == "--json") {
            if (!Value("--json")) return false;
            if (strValue.empty()) {
                *pstrError = "--json needs a file";
                return false;
            }
            pOut->strJsonPath = strValue;
        } else if (strArg == "--reference") {
            if (!Value("--reference")) return false;
            if (strValue.empty()) {
                *pstrError = "--reference needs a file";
                return false;
            }
            pOut->strReferencePath = strValue;
        } else {
            *pstrError = "unknown option: " + strArg;
            return false;
        }
    }
    // Tested after the loop so that the two options may come in either order.
    if (pOut->options.bDestructive && !pOut->bPinStdin) {
        *pstrError = "--destructive needs --pin-stdin: key generation and import need the user PIN";
        return false;
    }
    pOut->options.bPin = pOut->bPinStdin;
    return true;
}

// Reads one line, ended by a newline, the end of input or a read error. *pstrPin is set only on
// success.
bool ReadPinFromStdin(std::string *pstrPin)
{
    HANDLE hIn = GetStdHandle(STD_INPUT_HANDLE);
    if (hIn == nullptr || hIn == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD dwMode = 0;
    // GetConsoleMode succeeds only for a console, so this also tells whether there is echo to turn
    // off. Input from a pipe or file skips both mode changes.
    const bool bConsole = GetConsoleMode(hIn, &dwMode) != 0;
    if (bConsole) {
        SetConsoleMode(hIn, dwMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    char szPin[kPinMax + 2] = {};
    size_t uLen = 0;
    bool bTooLong = false;
    for (;;) {
        char c = 0;
        DWORD dwGot = 0;
        // Reading single bytes straight from the handle takes nothing beyond the newline and
        // leaves no copy of the PIN in a stdio buffer.
        if (!ReadFile(hIn, &c, 1, &dwGot, nullptr) || dwGot == 0 || c == '\n') {
            break;
        }
        // Dropped so that a line ending in CR LF gives the same PIN as one ending in LF.
        if (c == '\r') {
            continue;
        }
        if (uLen < kPinMax) {
            szPin[uLen++] = c;
        } else {
            // The rest of the line is still consumed, but the PIN is refused, not cut short: 63
            // characters pass, 64 do not. A shortened PIN would be presented as a wrong one.
            bTooLong = true;
        }
    }
    if (bConsole) {
        // The saved mode is put back before the result is judged, so echo returns for a refused
        // PIN too.
        SetConsoleMode(hIn, dwMode);
    }
    const bool bOk = uLen > 0 && !bTooLong;
    if (bOk) {
        pstrPin->assign(szPin, uLen);
    }
    // The local copy is cleared whether or not the PIN was accepted.
    SecureZeroMemory(szPin, sizeof(szPin));
    return bOk;
}

int RunProgram(int argc, char **argv, FILE *pOut, FILE *pErr)
{
    CommandLine cmd;
    std::string strError;
    if (!ParseCommandLine(argc, argv, &cmd, &strError)) {
        std::fprintf(pErr, "tarnslotcheck: %s\n%s", strError.c_str(), UsageText().c_str());
        return SLOTCHECK_EXIT_USAGE;
    }
    if (cmd.bHelp) {
        std::fputs(UsageText().c_str(), pOut);
        return SLOTCHECK_EXIT_OK;
    }
    // The reference is read before the key is touched: a file that is not a
    // report stops the run at once.
    ReferenceReport reference;
    if (!cmd.strReferencePath.empty() && !ReadReportFile(cmd.strReferencePath, &reference, &strError)) {
        std::fprintf(pErr, "tarnslotcheck: --reference: %s\n", strError.c_str());
        return SLOTCHECK_EXIT_USAGE;
    }
    if (cmd.bPinStdin) {
        // The prompt appears for a character device such as a console; piped input gets none.
        if (GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR) {
            std::fputs("PIN: ", pErr);
            std::fflush(pErr);
        }
        if (!ReadPinFromStdin(&cmd.options.strPin)) {
            std::fprintf(pErr, "tarnslotcheck: --pin-stdin: no PIN (one line of 1 to %u characters) on standard "
                               "input; nothing was presented\n",
                         static_cast<unsigned>(kPinMax));
            return SLOTCHECK_EXIT_USAGE;
        }
    }
    // Flushed after each outcome so that progress shows while later checks are still running or
    // waiting for a key event.
    cmd.options.pfnOnOutcome = [pOut](const CheckOutcome &out) {
        std::fprintf(pOut, "%s\n", FormatOutcomeLine(out).c_str());
        std::fflush(pOut);
    };
    cmd.options.pfnOnNotice = [pErr](const std::string &strNotice) {
        std::fprintf(pErr, "%s\n", strNotice.c_str());
        std::fflush(pErr);
    };
    RunReport report = RunSlotCheck(cmd.options);
    // The PIN is not needed once the run is over, so it is cleared before any reporting.
    WipeString(&cmd.options.strPin);

    int iExit = report.Count(CheckResult::Fail) == 0 ? SLOTCHECK_EXIT_OK : SLOTCHECK_EXIT_FAILED;
    // An aborted run counts as failed even if no check did. The summary, the JSON report and the
    // comparison still follow with what was collected.
    if (report.bAborted) {
        std::fprintf(pErr, "tarnslotcheck: %s\n", report.strAbort.c_str());
        iExit = SLOTCHECK_EXIT_FAILED;
    }
    std::fprintf(pOut, "%s\n", FormatSummary(report).c_str());
    if (!cmd.strJsonPath.empty()) {
        // The reference was loaded before the run, so --json and --reference may name the same
        // file: the comparison uses the old contents and the file then holds the new report.
        if (WriteReportFile(report, cmd.strJsonPath, &strError)) {
            std::fprintf(pOut, "report written to %s\n", cmd.strJsonPath.c_str());
        } else {
            std::fprintf(pErr, "tarnslotcheck: --json: %s\n", strError.c_str());
            iExit = SLOTCHECK_EXIT_FAILED;
        }
    }
    if (!cmd.strReferencePath.empty()) {
        // Differences in key or level are only noted, as they may explain changed results; they do
        // not affect the exit status.
        if (!reference.strTarnId.empty() && reference.strTarnId != report.identity.strTarnId) {
            std::fprintf(pOut, "note: the reference is of key \"%s\", this run of key \"%s\"\n",
                         reference.strTarnId.c_str(), report.identity.strTarnId.c_str());
        }
        if (!reference.strLevel.empty()
            && (reference.strLevel != LevelName(report.level) || reference.bEvents != report.bEvents)) {
            std::fprintf(pOut, "note: the reference ran at level %s%s, this run at %s%s\n", reference.strLevel.c_str(),
                         reference.bEvents ? " with events" : "", LevelName(report.level),
                         report.bEvents ? " with events" : "");
        }
        const std::vector<ReferenceChange> vChanges = CompareWithReference(report, reference);
        for (const ReferenceChange &change : vChanges) {
            std::fprintf(pOut, "%s\n", FormatChange(change).c_str());
        }
        if (vChanges.empty()) {
            std::fprintf(pOut, "reference %s: no result changed\n", cmd.strReferencePath.c_str());
        } else {
            std::fprintf(pOut, "reference %s: %u result(s) changed\n", cmd.strReferencePath.c_str(),
                         static_cast<unsigned>(vChanges.size()));
            // A changed result fails the program even when every check of this run passed.
            iExit = SLOTCHECK_EXIT_FAILED;
        }
    }
    std::fflush(pOut);
    return iExit;
}

} // namespace slotcheck
