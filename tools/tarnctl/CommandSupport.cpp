#include "CommandSupport.h"

#include <windows.h>
#include <wincrypt.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

#include "SlotTraceCheck.h"

namespace {

// Parsing, help and KeyOptionSpecs share this one table. The defaults named in these texts are set
// elsewhere, by KeyChoice, and have to be kept equal by hand.
const std::vector<OptionSpec> kKeyOptions = {
    {"--port", "N", "USB port of the software key, 0 to 15 (default 0)"},
    {"--type", "T", "key type character (default 0): 0 1 9 2 3 A 4 5 B C F D G E H"},
    {"--index", "I", "container index character, 0 to 9 or / (default 0)"},
    {"--usage", "U", "key usage character, 0 or 1 (default 0)"},
    {"--temp-bits", "B", "temporary key pair bits for GenerateKeyPairs, 1024 or 2048 (default 1024)"},
    {"--tarn-id", "ID", "authority key identifier of the inserted key, 16 characters (default TARNDEMO00000001)"},
    {"--key-id", "TEXT", "key identifier for this subcommand's own call, as given (default: tarn id, index, type, usage)"},
};

std::string FileTimeText(const FILETIME &ft)
{
    SYSTEMTIME st = {};
    if (!FileTimeToSystemTime(&ft, &st)) {
        return "?";
    }
    char sz[40];
    std::snprintf(sz, sizeof(sz), "%04u-%02u-%02u %02u:%02u:%02u UTC", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return sz;
}

std::string LogModeLine(const DriverLog &log)
{
    const std::string strNote = log.Note().empty() ? std::string() : " (" + log.Note() + ")";
    switch (log.GetMode()) {
    case DriverLog::Mode::Attached:
        return "driver's log: the log collector already serving, store " + log.StorePath() + strNote;
    case DriverLog::Mode::Started:
        return "driver's log: log collector started for this run (it ends with the last run that uses it), store " +
               log.StorePath() + strNote;
    case DriverLog::Mode::None:
        break;
    }
    return "driver's log: no log collector; the detailed result codes of failures are not known" +
           (log.Note().empty() ? std::string() : ": " + log.Note());
}

} // namespace

const std::vector<OptionSpec> &KeyOptionSpecs()
{
    return kKeyOptions;
}

std::string CommandHelp(const CommandDef &def)
{
    std::string strOut = std::string("usage: tarnctl ") + def.pszName + " " + def.pszSynopsis + "\n" + def.pszDetails;
    std::vector<OptionSpec> vecAll = def.vecOptions;
    if (def.bKeyOptions) {
        vecAll.insert(vecAll.end(), kKeyOptions.begin(), kKeyOptions.end());
    }
    strOut += "options:\n" + OptionsHelp(vecAll);
    return strOut;
}

bool ReadKeyChoice(const ParsedOptions &opts, KeyChoice &key, std::string &strError)
{
    u32 u4 = 0;
    if (opts.Has("--port")) {
        if (!ParseStrictNumber(opts.Get("--port"), 0, TARNCTL_LAST_PORT, u4)) {
            strError = "--port takes a port of the software token, 0 to 15 (not \"" + opts.Get("--port") + "\")";
            return false;
        }
        key.u4Port = u4;
    }
    if (opts.Has("--type")) {
        const std::string strType = opts.Get("--type");
        if (strType.size() != 1 || FindKeyType(strType[0]) == nullptr) {
            strError = "--type takes one key type character: " + KeyTypeList() + " (not \"" + strType + "\")";
            return false;
        }
        key.cType = strType[0];
    }
    if (opts.Has("--index")) {
        const std::string strIndex = opts.Get("--index");
        if (strIndex.size() != 1 || ((strIndex[0] < '0' || strIndex[0] > '9') && strIndex[0] != '/')) {
            strError = "--index takes a container index character, 0 to 9 or / (not \"" + strIndex + "\")";
            return false;
        }
        key.cIndex = strIndex[0];
    }
    if (opts.Has("--usage")) {
        const std::string strUsage = opts.Get("--usage");
        if (strUsage != "0" && strUsage != "1") {
            strError = "--usage takes 0 or 1 (not \"" + strUsage + "\")";
            return false;
        }
        key.cUsage = strUsage[0];
    }
    if (opts.Has("--temp-bits")) {
        if (!ParseStrictNumber(opts.Get("--temp-bits"), 0, 0xFFFF, u4) || (u4 != 1024 && u4 != 2048)) {
            strError = "--temp-bits takes 1024 or 2048 (not \"" + opts.Get("--temp-bits") + "\")";
            return false;
        }
        key.iTempBits = static_cast<int>(u4);
    }
    if (opts.Has("--tarn-id")) {
        key.strTarnId = opts.Get("--tarn-id");
        key.bTarnIdGiven = true;
        if (key.strTarnId.size() != 16) {
            strError = "--tarn-id takes an authority key identifier of 16 characters";
            return false;
        }
    }
    if (opts.Has("--key-id")) {
        key.strKeyId = opts.Get("--key-id");
        if (key.strKeyId.empty() || key.strKeyId.size() > 64) {
            strError = "--key-id takes a key identifier of 1 to 64 characters";
            return false;
        }
    }
    return true;
}

bool ReadInput(const std::string &strSpec, authority::Bytes &vOut, std::string &strError)
{
    vOut.clear();
    FILE *pFile = nullptr;
    const bool bStdin = strSpec == "-";
    if (bStdin) {
        // Text mode would turn CR LF into LF and take byte 0x1A as the end, which would damage DER
        // input.
        _setmode(_fileno(stdin), _O_BINARY);
        pFile = stdin;
    } else {
        pFile = std::fopen(strSpec.c_str(), "rb");
    }
    if (pFile == nullptr) {
        strError = "cannot open " + strSpec;
        return false;
    }
    unsigned char au1Chunk[4096];
    std::size_t uRead = 0;
    while ((uRead = std::fread(au1Chunk, 1, sizeof(au1Chunk), pFile)) > 0) {
        vOut.insert(vOut.end(), au1Chunk, au1Chunk + uRead);
    }
    // fread returns 0 both at the end and on an error, so the error flag decides, and it is read
    // before the file is closed. An empty input is a success; after a read error vOut keeps the
    // bytes read so far.
    const bool bOk = std::ferror(pFile) == 0;
    if (!bStdin) {
        std::fclose(pFile);
    }
    if (!bOk) {
        strError = "cannot read " + strSpec;
    }
    return bOk;
}

bool WriteFileBytes(const std::string &strPath, const authority::Bytes &vData)
{
    FILE *pFile = std::fopen(strPath.c_str(), "wb");
    if (pFile == nullptr) {
        return false;
    }
    const bool bOk = std::fwrite(vData.data(), 1, vData.size(), pFile) == vData.size();
    // fclose comes first so that the file is closed after a short write too, and its result counts
    // because buffered bytes may fail to be written only then.
    return std::fclose(pFile) == 0 && bOk;
}

bool WriteFileText(const std::string &strPath, const std::string &strText)
{
    return WriteFileBytes(strPath, authority::Bytes(strText.begin(), strText.end()));
}

CertSummary SummariseCert(const authority::Bytes &vDer)
{
    CertSummary sum;
    PCCERT_CONTEXT pCert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, vDer.data(),
                                                        static_cast<DWORD>(vDer.size()));
    if (pCert == nullptr) {
        return sum;
    }
    char szName[1024] = {};
    CertGetNameStringA(pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, szName, sizeof(szName));
    sum.strSubject = szName;
    const CRYPT_INTEGER_BLOB &serial = pCert->pCertInfo->SerialNumber;
    // Counting down turns the bytes 39 30 into "3039"; an empty serial gives an empty text.
    for (DWORD i = serial.cbData; i-- > 0;) { // the decoder gives it least significant byte first
        char szByte[4];
        std::snprintf(szByte, sizeof(szByte), "%02X", serial.pbData[i]);
        sum.strSerialHex += szByte;
    }
    sum.strNotBefore = FileTimeText(pCert->pCertInfo->NotBefore);
    sum.strNotAfter = FileTimeText(pCert->pCertInfo->NotAfter);
    sum.bOk = true;
    // serial and pCertInfo point into the context, so it is freed only after the fields are
    // copied.
    CertFreeCertificateContext(pCert);
    return sum;
}

void ReportCert(Report &report, const std::string &strName, const authority::Bytes &vDer)
{
    const CertSummary sum = SummariseCert(vDer);
    if (!sum.bOk) {
        report.Line("%s: %u bytes, not decodable as a certificate", strName.c_str(), static_cast<unsigned>(vDer.size()));
        report.Output(strName, "{\"bytes\":" + std::to_string(vDer.size()) + ",\"decoded\":false}", true);
        return;
    }
    report.Line("%s: %u bytes", strName.c_str(), static_cast<unsigned>(vDer.size()));
    report.Line("  subject  : CN=%s", sum.strSubject.c_str());
    report.Line("  serial   : %s", sum.strSerialHex.c_str());
    report.Line("  validity : %s to %s", sum.strNotBefore.c_str(), sum.strNotAfter.c_str());
    report.Output(strName, "{\"bytes\":" + std::to_string(vDer.size()) + ",\"decoded\":true,\"subject\":" +
                               JsonString(sum.strSubject) + ",\"serial\":" + JsonString(sum.strSerialHex) +
                               ",\"not_before\":" + JsonString(sum.strNotBefore) + ",\"not_after\":" +
                               JsonString(sum.strNotAfter) + ",\"der\":" +
                               JsonString(Hex(vDer.data(), vDer.size())) + "}",
                  true);
}

void ReportPublicKey(Report &report, const std::string &strLabel, const std::string &strName,
                     const authority::Bytes &vDer, bool bSm2)
{
    const std::string strPem = PublicKeyPem(vDer, bSm2);
    report.Line("%s (DER, %u bytes): %s", strLabel.c_str(), static_cast<unsigned>(vDer.size()),
                Hex(vDer.data(), vDer.size()).c_str());
    if (!strPem.empty()) {
        // The last character is dropped from the printed copy only; the JSON output keeps the
        // whole PEM text.
        report.Line("%s", strPem.substr(0, strPem.size() - 1).c_str());
    }
    report.Output(strName, "{\"der\":" + JsonString(Hex(vDer.data(), vDer.size())) + ",\"pem\":" + JsonString(strPem) + "}",
                  true);
}

bool PrepareGenerated(CommandContext &ctx)
{
    if (!ctx.session.Initialize() || !ctx.session.InsertAndAwait(ctx.key)) {
        return false;
    }
    // A stored key is used as it is: no step of this run changes it first.
    return ctx.session.Stored() || ctx.session.Generate();
}

bool PrepareKeyPairs(CommandContext &ctx)
{
    if (!ctx.session.Initialize() || !ctx.session.InsertAndAwait(ctx.key)) {
        return false;
    }
    return (ctx.session.Stored() && ctx.session.StoredState().SignKeyPair()) || ctx.session.Generate();
}

bool PrepareNewKeyPairs(CommandContext &ctx)
{
    if (!ctx.session.Initialize() || !ctx.session.InsertAndAwait(ctx.key)) {
        return false;
    }
    NoteNewKeyPairs(ctx.report, ctx.session);
    return true;
}

void NoteNewKeyPairs(Report &report, const KeySession &session)
{
    if (session.Stored()) {
        report.Line("  the port holds a stored key: GenerateKeyPairs makes new key pairs on it, in place of those it has");
    }
}

bool PrepareEnrolled(CommandContext &ctx)
{
    return PrepareGenerated(ctx) &&
           (ctx.session.Stored() || (ctx.session.ImportSignCert() &&
                                     (!ctx.session.Type().bDouble || ctx.session.ImportEncryption())));
}

void UseChosenKeyId(CommandContext &ctx)
{
    // Neither the Prepare functions nor RunCommand calls this, so a body that honours --key-id has
    // to do so itself, before its own driver call.
    if (!ctx.key.strKeyId.empty()) {
        ctx.report.Line("  the next call names the key %s (--key-id)", ctx.key.strKeyId.c_str());
        ctx.session.UseKeyId(ctx.key.strKeyId);
    }
}

int RunCommand(const CommandDef &def, int argc, char **argv, bool bDriver, const CommandCheck &check,
               const CommandBody &body)
{
    std::vector<OptionSpec> vecAll = def.vecOptions;
    vecAll.push_back({"--json", nullptr, ""});
    if (def.bKeyOptions) {
        vecAll.insert(vecAll.end(), kKeyOptions.begin(), kKeyOptions.end());
    }
    ParsedOptions opts;
    std::string strError;
    KeyChoice key;
    if (!ParseOptions(argc, argv, 2, vecAll, def.uMaxPositional, opts, strError) ||
        (!opts.bHelp && def.bKeyOptions && !ReadKeyChoice(opts, key, strError)) ||
        (!opts.bHelp && check && !(strError = check(opts, key)).empty())) {
        std::fprintf(stderr, "tarnctl %s: %s\n%s", def.pszName, strError.c_str(), CommandHelp(def).c_str());
        return TARNCTL_EXIT_USAGE;
    }
    if (opts.bHelp) {
        std::fputs(CommandHelp(def).c_str(), stdout);
        return TARNCTL_EXIT_OK;
    }
    Report report(def.pszName, opts.Has("--json"));
    DriverLog log;
    bool bOk = false;
    {
        KeySession session(report, log);
        if (bDriver) {
            log.Start();
            // The process id first: the collector's show --pid picks this run's records by it.
            report.Line("tarnctl process %lu, %s", GetCurrentProcessId(), LogModeLine(log).c_str());
            report.Output("log_store", log.StorePath().empty() ? "null" : JsonString(log.StorePath()), true);
            report.Output("process_id", std::to_string(GetCurrentProcessId()), true);
        }
        if (!bDriver || session.Open(def.bKeyOptions)) {
            CommandContext ctx{def, opts, key, report, log, session};
            bOk = body(ctx);
            // The session ends as a client's does; a failed removal fails the command.
            bOk = session.RemoveAndAwait() && bOk;
            bOk = session.Uninitialize() && bOk;
        }
        if (!bOk) {
            ReportFailedStep(report);
        }
        // The one wait of the run: every line printed at once is held against its record.
        bOk = ConfirmLeaveRecords(report, log) && bOk;
        if (session.Tally().bTaken) {
            std::string strJson;
            // After the failed-step report above: this step names its own failure.
            if (!ReportSlotTrace(report, log, session.Tally(), "the session", &strJson)) {
                ReportFailedStep(report);
                bOk = false;
            }
            report.Output("slot_calls", strJson, true);
        }
    }
    log.Stop();
    return report.Finish(bOk);
}
