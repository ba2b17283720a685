// tarnctl enroll: the whole enrolment a client performs, against the
// software token in this process and the test authority, for one key type
// or for every one in turn.
#include <windows.h>

#include <io.h>

#include <cstdio>

#include "CommandSupport.h"
#include "Commands.h"
#include "RunFigures.h"
#include "SlotTraceCheck.h"
#include "Timeline.h"
#include "TraceSwitch.h"
#include "tarnvorel/TarnVorel.h"

// Runs the whole enrolment sequence for one key type or for every known one, and reports it as
// text and JSON. For each type EnrolType drives the driver's exports through a KeySession of its
// own and leaves the outcome, the times and the token's tally in an EnrolmentRow. The rows are
// final only after the loop: ConfirmLeaveRecords first waits for the log, then ReportSlotTrace may
// still turn a row to failed, and only then are the table and the JSON built from them. Figures,
// log and timeline follow, and a timeline that cannot be written also fails the run.
std::string VerifyBitNamesJson(u32 u4Ret); // CertCommands.cpp

namespace {

// The figures lines described in this help text are built by FiguresLine, SampleLine and RunLine,
// so a field renamed there has to be renamed here too. The option list holds only what is
// particular to enroll: --type and --port stand in the usage but are not declared here.
const CommandDef kEnroll = {
    "enroll",
    "[--type T | --all] [--port N] [--temp-bits B] [--clear] [--out DIR] [--show-log] [--timeline FILE] [--figures]\n"
    "       [--json]",
    "the whole enrolment of a key (or of every key type with --all)",
    "Initialize, a software key inserted and WaitKeyEvent, GenerateKeyPairs, the signing certificate\n"
    "from the test authority (ImportSignCert), for double-certificate types the authority's encryption\n"
    "key pair (ImportEncryptCertAndPrivateKey), VerifyKey, GetCert, GetSignCertSerialNumber, the\n"
    "removal, Uninitialize: one line per step with its result code and duration. --all runs every key\n"
    "type character and ends with a table. --clear clears the key (ClearKey) after the enrolment and\n"
    "enrols it again. --out DIR writes each type's public keys and certificates into DIR\\<type>.\n"
    "--show-log prints the driver's records of the first enrolment (with tarnctl --trace, its slot\n"
    "calls among them). --timeline FILE turns the slot-call trace on and writes the timeline page of\n"
    "this run (tarncollector timeline STORE --pid <this process> --html FILE); the run fails when the\n"
    "page could not be written. With the trace on, each enrolment's slot calls in the driver's log are\n"
    "held against the software token's count per entry.\n"
    "--figures ends the run with what it cost, for the benchmarks (with --json: in each row's\n"
    "\"figures\" and in the output \"process\"). Per key type one line\n"
    "  figures type=T class=C certificates=single|double calls=N driver_us=N token_us=N\n"
    "          outside_us=N session_calls=N session_us=N session_token_us=N wait_calls=N wait_us=N\n"
    "the time inside the key's exports (GenerateKeyPairs to GetSignCertSerialNumber, and ClearKey),\n"
    "of it inside the software token's entries, and the rest; the driver's start and stop apart\n"
    "(session: Initialize, Uninitialize), and WaitKeyEvent (wait: for the token's events). Then\n"
    "three lines\n"
    "  figures process at=start|peak|end private_bytes=N peak_private_bytes=N handles=N\n"
    "this process's private bytes (the commit charge), the system's peak of them and its handle\n"
    "count: at the command's start (before the log collector and the driver), the largest after any\n"
    "step, and after the last Uninitialize. And one line\n"
    "  figures run wall_us=N steps_us=N steps=N wall_over_steps=R\n"
    "the run's wall time since its process was created, against the sum of its steps' own durations.\n",
    true,
    {{"--all", nullptr, "every key type character in turn"},
     {"--clear", nullptr, "ClearKey after the enrolment, then enrol again"},
     {"--out", "DIR", "write public keys and certificates into DIR\\<type>"},
     {"--show-log", nullptr, "print the driver's log of the first enrolment"},
     {"--timeline", "FILE", "write this run's timeline page (implies tarnctl --trace)"},
     {"--figures", nullptr, "end with the time in the driver and the token per key type, and the memory"}},
    0};

// What one key type's enrolment cost, from its session's export times.
struct EnrolmentFigures {
    u32 u4Calls = 0; // the key's exports
    // Times are summed as raw ticks and turned into microseconds only when they are printed.
    u64 u8Ticks = 0;
    u64 u8TokenTicks = 0;
    u32 u4SessionCalls = 0; // Initialize, Uninitialize
    u64 u8SessionTicks = 0;
    u64 u8SessionTokenTicks = 0;
    u32 u4WaitCalls = 0; // WaitKeyEvent: its time is the wait for the token's event
    u64 u8WaitTicks = 0;
};

// Sorts the session's times by export name. A name that is none of the three tested here counts as
// one of the key's exports, so a new session-level export needs a branch of its own. Example:
// Initialize with 300 ticks and Uninitialize with 200 give u4SessionCalls 2 and u8SessionTicks
// 500, and leave u8Ticks alone.
EnrolmentFigures FiguresOf(const std::vector<ExportTime> &vecTimes)
{
    EnrolmentFigures f;
    for (const ExportTime &t : vecTimes) {
        if (t.strExport == "WaitKeyEvent") {
            f.u4WaitCalls += t.u4Calls;
            // The token's share is not kept for the wait, because this time is spent waiting for
            // an event and says nothing of the driver's cost.
            f.u8WaitTicks += t.u8Ticks;
        } else if (t.strExport == "Initialize" || t.strExport == "Uninitialize") {
            f.u4SessionCalls += t.u4Calls;
            f.u8SessionTicks += t.u8Ticks;
            f.u8SessionTokenTicks += t.u8TokenTicks;
        } else {
            f.u4Calls += t.u4Calls;
            f.u8Ticks += t.u8Ticks;
            f.u8TokenTicks += t.u8TokenTicks;
        }
    }
    return f;
}

// Another thread's token entry can end inside a call: the difference is kept signed.
long long OutsideUs(const EnrolmentFigures &f)
{
    // Both sides are made signed before the subtraction. With 100 us in the driver and 120 us in
    // the token the result is -20; an unsigned difference would wrap to a number near 2^64.
    return static_cast<long long>(TicksToUs(f.u8Ticks)) - static_cast<long long>(TicksToUs(f.u8TokenTicks));
}

std::string FiguresLine(const KeyTypeInfo &type, const EnrolmentFigures &f)
{
    // snprintf cuts a line that does not fit and still terminates it, so a field added to the
    // format needs the buffer checked, or the last fields go missing.
    char szLine[384];
    std::snprintf(szLine, sizeof(szLine),
                  "figures type=%c class=%s certificates=%s calls=%u driver_us=%llu token_us=%llu outside_us=%lld "
                  "session_calls=%u session_us=%llu session_token_us=%llu wait_calls=%u wait_us=%llu",
                  type.cType, type.pszClass, type.bDouble ? "double" : "single", f.u4Calls,
                  static_cast<unsigned long long>(TicksToUs(f.u8Ticks)),
                  static_cast<unsigned long long>(TicksToUs(f.u8TokenTicks)), OutsideUs(f), f.u4SessionCalls,
                  static_cast<unsigned long long>(TicksToUs(f.u8SessionTicks)),
                  static_cast<unsigned long long>(TicksToUs(f.u8SessionTokenTicks)), f.u4WaitCalls,
                  static_cast<unsigned long long>(TicksToUs(f.u8WaitTicks)));
    return szLine;
}

// Gives the numbers of FiguresLine without type and class, which RowJson has already put into the
// same row.
std::string FiguresJson(const EnrolmentFigures &f)
{
    return "{\"calls\":" + std::to_string(f.u4Calls) + ",\"driver_us\":" + std::to_string(TicksToUs(f.u8Ticks)) +
           ",\"token_us\":" + std::to_string(TicksToUs(f.u8TokenTicks)) + ",\"outside_us\":" +
           std::to_string(OutsideUs(f)) + ",\"session_calls\":" + std::to_string(f.u4SessionCalls) +
           ",\"session_us\":" + std::to_string(TicksToUs(f.u8SessionTicks)) + ",\"session_token_us\":" +
           std::to_string(TicksToUs(f.u8SessionTokenTicks)) + ",\"wait_calls\":" + std::to_string(f.u4WaitCalls) +
           ",\"wait_us\":" + std::to_string(TicksToUs(f.u8WaitTicks)) + "}";
}

std::string SampleLine(const char *pszAt, const ProcessSample &s)
{
    char szLine[160];
    std::snprintf(szLine, sizeof(szLine), "figures process at=%s private_bytes=%llu peak_private_bytes=%llu handles=%u",
                  pszAt, static_cast<unsigned long long>(s.u8PrivateBytes),
                  static_cast<unsigned long long>(s.u8PeakPrivateBytes), s.u4Handles);
    return szLine;
}

std::string SampleJson(const ProcessSample &s)
{
    return "{\"private_bytes\":" + std::to_string(s.u8PrivateBytes) + ",\"peak_private_bytes\":" +
           std::to_string(s.u8PeakPrivateBytes) + ",\"handles\":" + std::to_string(s.u4Handles) + "}";
}

// What the whole run cost its user against what its steps took.
struct RunFigures {
    u64 u8WallUs = 0;  // since the process was created
    u64 u8StepsUs = 0; // the steps' own durations, summed
    std::size_t uSteps = 0;
};

// Counts what has been reported and the time that has passed up to this call. The log print and
// the timeline page come later in CommandEnroll and are therefore not in the wall time.
RunFigures FiguresOfRun(const Report &report)
{
    RunFigures run;
    for (const StepResult &step : report.Steps()) {
        run.u8StepsUs += step.u8Us;
    }
    run.uSteps = report.Steps().size();
    run.u8WallUs = ProcessAgeUs();
    return run;
}

std::string RatioText(const RunFigures &run)
{
    char szRatio[32];
    // A run without measured step time gives 0.000 instead of a division by zero. Example: 3000000
    // us of wall time over 2000000 us of steps gives 1.500.
    std::snprintf(szRatio, sizeof(szRatio), "%.3f",
                  run.u8StepsUs > 0 ? static_cast<double>(run.u8WallUs) / static_cast<double>(run.u8StepsUs) : 0.0);
    return szRatio;
}

std::string RunLine(const RunFigures &run)
{
    char szLine[192];
    std::snprintf(szLine, sizeof(szLine), "figures run wall_us=%llu steps_us=%llu steps=%u wall_over_steps=%s",
                  static_cast<unsigned long long>(run.u8WallUs), static_cast<unsigned long long>(run.u8StepsUs),
                  static_cast<unsigned>(run.uSteps), RatioText(run).c_str());
    return szLine;
}

std::string RunJson(const RunFigures &run)
{
    // The ratio goes in without quotes, since its text, such as 1.500, is already a JSON number.
    return "{\"wall_us\":" + std::to_string(run.u8WallUs) + ",\"steps_us\":" + std::to_string(run.u8StepsUs) +
           ",\"steps\":" + std::to_string(run.uSteps) + ",\"wall_over_steps\":" + RatioText(run) + "}";
}

struct EnrolmentRow {
    // Has no initial value: EnrolType sets it before anything can fail, because the table and
    // RowJson read it for failed rows too. It points into the table behind KeyTypes(), which has
    // to outlive the rows.
    const KeyTypeInfo *pType;
    // Certificates that were read back from the key equal to the ones issued, not merely the
    // number read: 0 to 2.
    int iCerts = 0;
    bool bVerified = false; // VerifyKey was called
    // Keeps this value when the enrolment stops before VerifyKey. bVerified tells that case apart,
    // and the table then shows "-" and the JSON null.
    u32 u4Ret = TARNVOREL_VERIFY_NOT_CARRIED_OUT;
    unsigned long ulMs = 0;
    bool bOk = false;
    EnrolmentFigures figures;
    SlotCallTally tally;
    // Stays empty for a row without a tally, and RowJson then leaves "slot_calls" out.
    std::string strSlotCalls; // JSON, once the trace was held against the token
};

bool WriteEnrolmentFiles(Report &report, const std::string &strDir, const KeySession &s)
{
    // The result is not needed: the call also fails when the directory is already there, and a
    // directory that could not be made shows in the first write below. Only the last path level is
    // created, so the caller makes the parent first.
    CreateDirectoryA(strDir.c_str(), nullptr);
    const bool bSm2 = s.Type().keyClass == authority::KeyClass::Sm2;
    // The && chains stop at the first file that cannot be written; files written before it stay in
    // the directory.
    bool bOk = WriteFileBytes(strDir + "\\sign-public-key.der", s.SignPublicKey()) &&
               WriteFileText(strDir + "\\sign-public-key.pem", PublicKeyPem(s.SignPublicKey(), bSm2));
    // Not every key type yields a temporary key or an encryption certificate, so an empty value
    // means no file and is no error.
    if (!s.TempPublicKey().empty()) {
        bOk = bOk && WriteFileBytes(strDir + "\\temp-public-key.der", s.TempPublicKey()) &&
              WriteFileText(strDir + "\\temp-public-key.pem", PublicKeyPem(s.TempPublicKey(), bSm2));
    }
    // Writes the certificate as read back from the key, not the one the authority issued, so the
    // file shows what the key really holds.
    if (!s.ReadSignCert().empty()) {
        bOk = bOk && WriteFileBytes(strDir + "\\sign-cert.der", s.ReadSignCert()) &&
              WriteFileText(strDir + "\\sign-cert.pem", authority::ToPem(s.ReadSignCert()));
    }
    if (!s.ReadEncCert().empty()) {
        bOk = bOk && WriteFileBytes(strDir + "\\enc-cert.der", s.ReadEncCert()) &&
              WriteFileText(strDir + "\\enc-cert.pem", authority::ToPem(s.ReadEncCert()));
    }
    if (!bOk) {
        report.Error("cannot write into %s", strDir.c_str());
    } else {
        report.Line("  written to %s", strDir.c_str());
    }
    return bOk;
}

// Generation up to the read-back; the row gets the checks' outcome.
bool EnrolOnce(KeySession &s, EnrolmentRow &row)
{
    // The order matters: the certificate is issued for the generated key, and the encryption pair
    // is asked for only with double-certificate types. The first failing step ends the chain, and
    // the later exports are not called.
    if (!s.Generate() || !s.ImportSignCert() || (s.Type().bDouble && !s.ImportEncryption())) {
        return false;
    }
    // Set before the call, so that the row shows VerifyKey's result code even when the check
    // fails.
    row.bVerified = true;
    // A failed VerifyKey does not return here. The certificates and the serial number are still
    // read, which gives a fuller report, and the verdict is joined in at the end.
    const bool bVerified = s.Verify(row.u4Ret);
    if (!s.GetCerts() || !s.Serial()) {
        return false;
    }
    // Example for a double-certificate type: the signing certificate comes back equal and the
    // encryption certificate differs, so iCerts is 1 where 2 is required and the enrolment fails.
    // A single-certificate type needs exactly 1.
    row.iCerts = (s.ReadSignCert() == s.SignCert() ? 1 : 0) + (s.Type().bDouble && s.ReadEncCert() == s.EncCert() ? 1 : 0);
    return bVerified && row.iCerts == (s.Type().bDouble ? 2 : 1);
}

bool EnrolType(CommandContext &ctx, const KeyTypeInfo &type, EnrolmentRow &row)
{
    row.pType = &type;
    // A copy, so that only the type character changes from one enrolment to the next and the other
    // choices from the command line stay as given.
    KeyChoice key = ctx.key;
    key.cType = type.cType;
    const DWORD dwStart = GetTickCount();
    KeySession s(ctx.report, ctx.log);
    bool bOk = s.Open(true, true) && s.Initialize() && s.InsertAndAwait(key);
    if (bOk) {
        NoteNewKeyPairs(ctx.report, s);
        bOk = EnrolOnce(s, row);
    }
    if (bOk && ctx.opts.Has("--clear")) {
        ctx.report.Line("  clearing the key and enrolling it again");
        // The second pass writes into the same row, so the table shows the VerifyKey result and
        // certificates of the renewed enrolment. If it stops before VerifyKey, the first pass's
        // values remain, but bOk is false and the row fails.
        bOk = s.Clear() && EnrolOnce(s, row);
    }
    if (bOk && ctx.opts.Has("--out")) {
        // Makes the parent directory first, because WriteEnrolmentFiles creates only the level of
        // the type below it.
        CreateDirectoryA(ctx.opts.Get("--out").c_str(), nullptr);
        bOk = WriteEnrolmentFiles(ctx.report, ctx.opts.Get("--out") + "\\" + type.cType, s);
    }
    // The call stands left of the && so that it runs even after a failure. With bOk first, a
    // failed enrolment would skip the removal and the Uninitialize, and the next type would start
    // on a driver still in use.
    bOk = s.RemoveAndAwait() && bOk;
    bOk = s.Uninitialize() && bOk;
    // The unsigned difference stays right when the tick counter wraps, which it does after about
    // 49.7 days: from FFFFFF00 to 00000100 it gives 200 hexadecimal, 512 ms.
    row.ulMs = GetTickCount() - dwStart;
    // Taken after Uninitialize, so that its time is in the session's figures.
    row.figures = FiguresOf(s.ExportTimes());
    row.tally = s.Tally();
    // A row is good only with a VerifyKey result of 0, in addition to every step having succeeded.
    row.bOk = bOk && row.u4Ret == 0;
    if (!row.bOk) {
        ReportFailedStep(ctx.report);
    }
    return row.bOk;
}

std::string RowJson(const EnrolmentRow &row, bool bFigures)
{
    // The slot calls and the figures are pasted in unquoted, since both strings are finished JSON
    // objects. The verify value is a decimal number here, while the table prints the same code in
    // hexadecimal.
    return std::string("{\"type\":") + JsonString(std::string(1, row.pType->cType)) +
           ",\"class\":" + JsonString(std::string(row.pType->pszClass) + (row.pType->bDouble ? " double" : " single")) +
           ",\"certificates\":" + std::to_string(row.iCerts) +
           ",\"verify\":" + (row.bVerified ? std::to_string(row.u4Ret) : std::string("null")) +
           ",\"failed_checks\":" + (row.bVerified ? VerifyBitNamesJson(row.u4Ret) : std::string("null")) +
           ",\"ms\":" + std::to_string(row.ulMs) + ",\"ok\":" + (row.bOk ? "true" : "false") +
           (bFigures ? ",\"figures\":" + FiguresJson(row.figures) : std::string()) +
           (row.strSlotCalls.empty() ? std::string() : ",\"slot_calls\":" + row.strSlotCalls) + "}";
}

} // namespace

// Hands RunCommand two functions, one that checks the options and one that does the work. The work
// captures the start sample by reference, so it has to run before this function returns.
int CommandEnroll(int argc, char **argv)
{
    // Before the collector and the driver: what the process holds without them.
    const ProcessSample start = SampleProcess();
    return RunCommand(
        kEnroll, argc, argv, true,
        [](const ParsedOptions &opts, const KeyChoice &) {
            // Each test returns the text of a refusal; the empty string at the end lets the
            // command go on.
            if (opts.Has("--all") && opts.Has("--type")) {
                return std::string("--all and --type exclude each other");
            }
            if (opts.Has("--key-id")) {
                return std::string("enroll names its key itself: --key-id is for the single-export subcommands");
            }
            if (opts.Has("--timeline")) {
                // Refused before the run, since otherwise a complete enrolment would be spent
                // before the page turned out to have no file name.
                if (opts.Get("--timeline").empty()) {
                    return std::string("--timeline takes the file to write the page into");
                }
                // The page shows the slot calls: the driver must trace them
                // from its first start in this run.
                SetSlotTraceWanted(true);
            }
            return std::string();
        },
        [&start](CommandContext &ctx) {
            const bool bFigures = ctx.opts.Has("--figures");
            if (bFigures) {
                // Must come before the first enrolment, so that the peak covers every step.
                // EndProcessFigures closes it under the same condition.
                BeginProcessFigures(start);
            }
            std::vector<const KeyTypeInfo *> vecTypes;
            if (ctx.opts.Has("--all")) {
                for (const KeyTypeInfo &t : KeyTypes()) {
                    // Stores the address of the table's own entry, which is why the loop variable
                    // is a reference; the address of a copy would dangle after each turn.
                    vecTypes.push_back(&t);
                }
            } else {
                // The loop below dereferences this pointer, so it relies on a type character that
                // FindKeyType knows.
                vecTypes.push_back(FindKeyType(ctx.key.cType));
            }
            // Progress is shown only for several types and only on a terminal. In a redirected
            // stderr the carriage returns would overwrite nothing and the texts would pile up.
            const bool bProgress = vecTypes.size() > 1 && _isatty(_fileno(stderr)) != 0;
            std::vector<EnrolmentRow> vecRows;
            // Remembers where the first enrolment's records begin, for --show-log.
            const std::size_t uLogBegin = ctx.log.Lines().size();
            bool bAllOk = true;
            for (std::size_t i = 0; i < vecTypes.size(); ++i) {
                const KeyTypeInfo &t = *vecTypes[i];
                if (bProgress) {
                    std::fprintf(stderr, "[%u/%u] enrolling key type %c...\r", static_cast<unsigned>(i + 1),
                                 static_cast<unsigned>(vecTypes.size()), t.cType);
                }
                ctx.report.Line("\n== enrolment of key type %c (%s, %s certificate) on USB port %u", t.cType,
                                t.pszClass, t.bDouble ? "double" : "single", ctx.key.u4Port);
                EnrolmentRow row;
                // EnrolType stands on the left so that a failed type does not keep the later ones
                // from running.
                bAllOk = EnrolType(ctx, t, row) && bAllOk;
                vecRows.push_back(row);
            }
            if (bProgress) {
                // Blanks the last progress text: one such as "[2/9] enrolling key type 4..." has
                // 29 characters, well within the 60 spaces.
                std::fprintf(stderr, "%60s\r", "");
            }
            // The one wait of the run, before the table: every line printed at
            // once is held against its leave record.
            bAllOk = ConfirmLeaveRecords(ctx.report, ctx.log) && bAllOk;
            // A reference, because the outcome and the slot-call JSON have to reach the row itself
            // before the table is built from it.
            for (EnrolmentRow &r : vecRows) {
                if (r.tally.bTaken) {
                    // Stands after ConfirmLeaveRecords, which has waited for the leave records
                    // that mark where each session ends in the log.
                    const bool bTraceOk = ReportSlotTrace(ctx.report, ctx.log, r.tally,
                                                          std::string("key type ") + r.pType->cType, &r.strSlotCalls);
                    r.bOk = r.bOk && bTraceOk;
                    bAllOk = bAllOk && bTraceOk;
                }
            }
            // The column widths repeat in the format of the rows below and have to be changed
            // together.
            ctx.report.Line("\n%-5s %-18s %-12s %-10s %s", "type", "class", "certificates", "VerifyKey", "time");
            std::string strJson = "[";
            for (std::size_t i = 0; i < vecRows.size(); ++i) {
                const EnrolmentRow &r = vecRows[i];
                char szRet[16] = "-";
                if (r.bVerified) {
                    std::snprintf(szRet, sizeof(szRet), "%08X", r.u4Ret);
                }
                ctx.report.Line("%-5c %-18s %-12d %-10s %lu ms%s", r.pType->cType,
                                (std::string(r.pType->pszClass) + (r.pType->bDouble ? " double" : " single")).c_str(),
                                r.iCerts, szRet, r.ulMs, r.bOk ? "" : "  FAILED");
                // The comma goes before every row but the first, so two rows give [a,b].
                strJson += (i ? "," : "") + RowJson(r, bFigures);
            }
            // The last argument marks the value as finished JSON; outputs of plain text leave it
            // out.
            ctx.report.Output("enrolments", strJson + "]", true);
            if (bFigures) {
                // After the last Uninitialize; the collector and the loaded driver stay counted.
                const ProcessFigures proc = EndProcessFigures();
                const RunFigures run = FiguresOfRun(ctx.report);
                ctx.report.Line("%s", "");
                for (const EnrolmentRow &r : vecRows) {
                    ctx.report.Line("%s", FiguresLine(*r.pType, r.figures).c_str());
                }
                ctx.report.Line("%s", SampleLine("start", proc.start).c_str());
                ctx.report.Line("%s", SampleLine("peak", proc.peak).c_str());
                ctx.report.Line("%s", SampleLine("end", proc.end).c_str());
                ctx.report.Line("%s", RunLine(run).c_str());
                ctx.report.Output("run", RunJson(run), true);
                ctx.report.Output("process", "{\"start\":" + SampleJson(proc.start) + ",\"peak\":" +
                                                 SampleJson(proc.peak) + ",\"end\":" + SampleJson(proc.end) + "}",
                                  true);
            }
            if (ctx.opts.Has("--show-log")) {
                ctx.report.Line("\nthe driver's log of the enrolment of key type %c, as the collector stored it:",
                                vecTypes[0]->cType);
                // Up to and with the first enrolment's Uninitialize leave record.
                std::size_t uLogEnd = ctx.log.LinesThroughLeave("Uninitialize", 0);
                // 0 means that the leave record has not been read, and then all the lines are
                // shown. Otherwise it is a count: 40 prints the lines from uLogBegin up to index
                // 39.
                if (uLogEnd == 0) {
                    uLogEnd = ctx.log.Lines().size();
                }
                for (std::size_t i = uLogBegin; i < uLogEnd && i < ctx.log.Lines().size(); ++i) {
                    // The line is passed as an argument and not as the format, since a percent
                    // sign in a record would otherwise be taken for a conversion.
                    ctx.report.Line("%s", ctx.log.Lines()[i].c_str());
                }
            }
            if (ctx.opts.Has("--timeline")) {
                // On the left of the && so that a failed enrolment still gets its page, where it
                // is most useful.
                bAllOk = WriteTimelinePage(ctx.report, ctx.log, ctx.opts.Get("--timeline")) && bAllOk;
            }
            ctx.report.Line("%s", bAllOk ? "enrolment finished" : "enrolment FAILED");
            return bAllOk;
        });
}
