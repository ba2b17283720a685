// tarnctl enroll: the whole enrolment a client performs, against the
// software token in this process and the test authority, for one key type
// or for every one in turn.
#include <windows.h>

#include <io.h>

#include <cstdio>

#include "CommandSupport.h"
#include "Commands.h"
#include "tarnvorel/TarnVorel.h"

std::string VerifyBitNames(u32 u4Ret, bool bLines); // CertCommands.cpp

namespace {

const CommandDef kEnroll = {
    "enroll", "[--type T | --all] [--port N] [--temp-bits B] [--clear] [--out DIR] [--show-log] [--json]",
    "the whole enrolment of a key (or of every key type with --all)",
    "Initialize, a software key inserted and WaitKeyEvent, GenerateKeyPairs, the signing certificate\n"
    "from the test authority (ImportSignCert), for double-certificate types the authority's encryption\n"
    "key pair (ImportEncryptCertAndPrivateKey), VerifyKey, GetCert, GetSignCertSerialNumber, the\n"
    "removal, Uninitialize: one line per step with its result code and duration. --all runs every key\n"
    "type character and ends with a table. --clear clears the key (ClearKey) after the enrolment and\n"
    "enrols it again. --out DIR writes each type's public keys and certificates into DIR\\<type>.\n"
    "--show-log prints the driver's records of the first enrolment.\n",
    true,
    {{"--all", nullptr, "every key type character in turn"},
     {"--clear", nullptr, "ClearKey after the enrolment, then enrol again"},
     {"--out", "DIR", "write public keys and certificates into DIR\\<type>"},
     {"--show-log", nullptr, "print the driver's log of the first enrolment"}},
    0};

struct EnrolmentRow {
    const KeyTypeInfo *pType;
    int iCerts = 0;
    bool bVerified = false; // VerifyKey was called
    u32 u4Ret = TARNVOREL_VERIFY_NOT_CARRIED_OUT;
    unsigned long ulMs = 0;
    bool bOk = false;
};

bool WriteEnrolmentFiles(Report &report, const std::string &strDir, const KeySession &s)
{
    CreateDirectoryA(strDir.c_str(), nullptr);
    const bool bSm2 = s.Type().keyClass == authority::KeyClass::Sm2;
    bool bOk = WriteFileBytes(strDir + "\\sign-public-key.der", s.SignPublicKey()) &&
               WriteFileText(strDir + "\\sign-public-key.pem", PublicKeyPem(s.SignPublicKey(), bSm2));
    if (!s.TempPublicKey().empty()) {
        bOk = bOk && WriteFileBytes(strDir + "\\temp-public-key.der", s.TempPublicKey()) &&
              WriteFileText(strDir + "\\temp-public-key.pem", PublicKeyPem(s.TempPublicKey(), bSm2));
    }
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
    if (!s.Generate() || !s.ImportSignCert() || (s.Type().bDouble && !s.ImportEncryption())) {
        return false;
    }
    row.bVerified = true;
    const bool bVerified = s.Verify(row.u4Ret);
    if (!s.GetCerts() || !s.Serial()) {
        return false;
    }
    row.iCerts = (s.ReadSignCert() == s.SignCert() ? 1 : 0) + (s.Type().bDouble && s.ReadEncCert() == s.EncCert() ? 1 : 0);
    return bVerified && row.iCerts == (s.Type().bDouble ? 2 : 1);
}

bool EnrolType(CommandContext &ctx, const KeyTypeInfo &type, EnrolmentRow &row)
{
    row.pType = &type;
    KeyChoice key = ctx.key;
    key.cType = type.cType;
    const DWORD dwStart = GetTickCount();
    KeySession s(ctx.report, ctx.log);
    bool bOk = s.Open(true, true) && s.Initialize() && s.InsertAndAwait(key) && EnrolOnce(s, row);
    if (bOk && ctx.opts.Has("--clear")) {
        ctx.report.Line("  clearing the key and enrolling it again");
        bOk = s.Clear() && EnrolOnce(s, row);
    }
    if (bOk && ctx.opts.Has("--out")) {
        CreateDirectoryA(ctx.opts.Get("--out").c_str(), nullptr);
        bOk = WriteEnrolmentFiles(ctx.report, ctx.opts.Get("--out") + "\\" + type.cType, s);
    }
    bOk = s.RemoveAndAwait() && bOk;
    bOk = s.Uninitialize() && bOk;
    row.ulMs = GetTickCount() - dwStart;
    row.bOk = bOk && row.u4Ret == 0;
    if (!row.bOk) {
        ReportFailedStep(ctx.report);
    }
    return row.bOk;
}

std::string RowJson(const EnrolmentRow &row)
{
    char szRet[16];
    std::snprintf(szRet, sizeof(szRet), "%08X", row.u4Ret);
    return std::string("{\"type\":") + JsonString(std::string(1, row.pType->cType)) +
           ",\"class\":" + JsonString(std::string(row.pType->pszClass) + (row.pType->bDouble ? " double" : " single")) +
           ",\"certificates\":" + std::to_string(row.iCerts) +
           ",\"verify\":" + (row.bVerified ? JsonString(szRet) : std::string("null")) +
           ",\"failed_checks\":" + JsonString(row.bVerified ? VerifyBitNames(row.u4Ret, false) : "") +
           ",\"ms\":" + std::to_string(row.ulMs) + ",\"ok\":" + (row.bOk ? "true" : "false") + "}";
}

} // namespace

int CommandEnroll(int argc, char **argv)
{
    return RunCommand(
        kEnroll, argc, argv, true,
        [](const ParsedOptions &opts, const KeyChoice &) {
            if (opts.Has("--all") && opts.Has("--type")) {
                return std::string("--all and --type exclude each other");
            }
            if (opts.Has("--key-id")) {
                return std::string("enroll names its key itself: --key-id is for the single-export subcommands");
            }
            return std::string();
        },
        [](CommandContext &ctx) {
            std::vector<const KeyTypeInfo *> vecTypes;
            if (ctx.opts.Has("--all")) {
                for (const KeyTypeInfo &t : KeyTypes()) {
                    vecTypes.push_back(&t);
                }
            } else {
                vecTypes.push_back(FindKeyType(ctx.key.cType));
            }
            const bool bProgress = vecTypes.size() > 1 && _isatty(_fileno(stderr)) != 0;
            std::vector<EnrolmentRow> vecRows;
            std::size_t uLogBegin = 0, uLogEnd = 0;
            bool bAllOk = true;
            for (std::size_t i = 0; i < vecTypes.size(); ++i) {
                const KeyTypeInfo &t = *vecTypes[i];
                if (bProgress) {
                    std::fprintf(stderr, "[%u/%u] enrolling key type %c...\r", static_cast<unsigned>(i + 1),
                                 static_cast<unsigned>(vecTypes.size()), t.cType);
                }
                ctx.report.Line("\n== enrolment of key type %c (%s, %s certificate) on USB port %u", t.cType,
                                t.pszClass, t.bDouble ? "double" : "single", ctx.key.u4Port);
                if (i == 0) {
                    uLogBegin = ctx.log.Lines().size();
                }
                EnrolmentRow row;
                bAllOk = EnrolType(ctx, t, row) && bAllOk;
                if (i == 0) {
                    uLogEnd = ctx.log.Lines().size();
                }
                vecRows.push_back(row);
            }
            if (bProgress) {
                std::fprintf(stderr, "%60s\r", "");
            }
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
                strJson += (i ? "," : "") + RowJson(r);
            }
            ctx.report.Output("enrolments", strJson + "]", true);
            if (ctx.opts.Has("--show-log")) {
                ctx.report.Line("\nthe driver's log of the enrolment of key type %c, as the collector stored it:",
                                vecTypes[0]->cType);
                for (std::size_t i = uLogBegin; i < uLogEnd && i < ctx.log.Lines().size(); ++i) {
                    ctx.report.Line("%s", ctx.log.Lines()[i].c_str());
                }
            }
            ctx.report.Line("%s", bAllOk ? "enrolment finished" : "enrolment FAILED");
            return bAllOk;
        });
}
