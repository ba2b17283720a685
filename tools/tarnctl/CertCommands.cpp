// The subcommands of the certificate exports and of the test authority:
// import-sign-cert, import-enc, get-cert, serial, verify, issue.
#include <windows.h>

#include <cstdio>

#include "CommandSupport.h"
#include "Commands.h"
#include "Digests.h"
#include "tarnvorel/TarnVorel.h"

namespace {

// The option names here are the strings that CommandImportSignCert looks up, so a rename has to be
// made in both places. A null value name, as for --as-is, belongs to an option that is a plain
// switch.
const CommandDef kImportSignCert = {
    "import-sign-cert", "[key options] [--in FILE|-] [--as-is] [--json]", "import the signing certificate (ImportSignCert)",
    "As generate, then ImportSignCert. The certificate: --in FILE (- for standard input) in DER, PEM\n"
    "or Base64, handed to the driver as Base64 in 64-character CR LF lines (--as-is: the file's bytes\n"
    "unchanged); without --in the test authority issues one for the generated key.\n",
    true,
    {{"--in", "FILE", "the certificate from FILE (DER, PEM or Base64), - for standard input"},
     {"--as-is", nullptr, "hand the input to the driver as it is"}},
    0};

// The list of key types and the default D are repeated in CommandImportEnc, in its error text and
// in the type it sets when --type is absent. Keep them in step.
const CommandDef kImportEnc = {
    "import-enc", "[key options] [--cert FILE --material FILE] [--out DIR] [--json]",
    "import the encryption certificate and key pair (ImportEncryptCertAndPrivateKey)",
    "For double-certificate key types (C F D G E H, default D): as generate, the signing certificate\n"
    "from the test authority (ImportSignCert), then ImportEncryptCertAndPrivateKey with the encryption\n"
    "certificate (--cert, DER/PEM/Base64) and key material (--material, bytes) or, without them, the\n"
    "authority's encryption key pair; GetCert reads both certificates back. --out DIR writes them.\n",
    true,
    {{"--cert", "FILE", "the encryption certificate (DER, PEM or Base64)"},
     {"--material", "FILE", "the key material, as bytes"},
     {"--out", "DIR", "write sign-cert.der and enc-cert.der (as read back) into DIR"}},
    0};

const CommandDef kGetCert = {
    "get-cert", "[key options] [--out DIR] [--json]", "read the certificates back (GetCert)",
    "A whole enrolment with the test authority's certificates, then GetCert; prints each certificate's\n"
    "subject, serial number and validity as the platform's certificate decoder reads them.\n",
    true, {{"--out", "DIR", "write sign-cert.der/.pem (and enc-cert.*) into DIR"}}, 0};

const CommandDef kSerial = {
    "serial", "[key options] [--json]", "the signing certificate's serial number (GetSignCertSerialNumber)",
    "A signing certificate imported from the test authority, then GetSignCertSerialNumber; prints the\n"
    "bytes as returned (least significant first) and the number they give.\n",
    true, {}, 0};

const CommandDef kVerify = {
    "verify", "[key options] [--cert-name NAME] [--json]", "verify a key (VerifyKey) and name its failed checks",
    "A whole enrolment with the test authority's certificates, then VerifyKey; prints lRet and each\n"
    "failed check by name. --cert-name issues the certificates for another subject name.\n",
    true, {{"--cert-name", "NAME", "subject common name of the certificates (default: the tarn id)"}}, 0};

// The defaults named in this help (sign, pem, 01) are not read from here. CommandIssue passes them
// again as fallbacks to Get, in the option check and in the command body, so a changed default has
// to be changed in each place.
const CommandDef kIssue = {
    "issue", "--in FILE|- [--cn NAME] [--serial HEX] [--cert-usage sign|enc] [--form der|pem|base64] [--out FILE] [--json]",
    "the test authority: a certificate for a DER public key",
    "Issues an X.509 certificate for a public key in the driver's DER form (RSA SEQUENCE {n, e} or SM2\n"
    "SEQUENCE {X, Y}; DER, PEM or Base64), valid 2025-01-01 to 2045-12-31. The authority's key is made\n"
    "for the run. No driver call.\n",
    false,
    {{"--in", "FILE", "the public key, - for standard input"},
     {"--cn", "NAME", "subject common name (default TARNDEMO00000001)"},
     {"--serial", "HEX", "serial number, 1 to 20 bytes in hexadecimal (default 01)"},
     {"--cert-usage", "sign|enc", "key usage of the certificate (default sign)"},
     {"--form", "der|pem|base64", "output form (default pem; base64 is the client's CR LF form)"},
     {"--out", "FILE", "write the certificate to FILE (default: standard output)"}},
    0};

// Ties one bit of VerifyKey's result to the short name used in JSON and the sentence printed for
// people.
struct VerifyBit {
    u32 u4Bit;
    const char *pszName;
    const char *pszMeaning;
};
// VerifyBitNames walks the table from top to bottom, so the order here is the order in which
// failed checks are listed. A bit without an entry is not named in the output.
constexpr VerifyBit kVerifyBits[] = {
    {TARNVOREL_VERIFY_CERT_NAME, "CERT_NAME", "a certificate's subject name is not the authority key identifier"},
    {TARNVOREL_VERIFY_CERT_PUBKEY, "CERT_PUBKEY", "a certificate's public key is not its key's in the container"},
    {TARNVOREL_VERIFY_EXCH_CERT, "EXCH_CERT", "the exchange key's certificate is not present as the key type requires"},
    {TARNVOREL_VERIFY_EXCH_KEYPAIR, "EXCH_KEYPAIR", "the exchange key pair is not present as the key type requires"},
    {TARNVOREL_VERIFY_SIGN_TEST, "SIGN_TEST", "the signature key failed the sign-and-verify test"},
    {TARNVOREL_VERIFY_ENC_TEST, "ENC_TEST", "the exchange key failed the encrypt-and-decrypt test"},
    {TARNVOREL_VERIFY_KEY_USAGE, "KEY_USAGE", "a key's usage on the device is not the expected one"},
};

// Whole bytes only: "01" and "a0FF" pass, while "1", "0x01" and the empty string fail.
bool IsHexText(const std::string &str)
{
    return !str.empty() && str.size() % 2 == 0 && str.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

// Expects text that IsHexText has accepted, because std::stoul throws when a pair does not start
// with a digit. "01A0" gives the bytes 01 and A0. The loop condition adds to i rather than
// subtracting from size(), which would wrap around for an empty string.
authority::Bytes FromHex(const std::string &str)
{
    authority::Bytes v;
    for (std::size_t i = 0; i + 1 < str.size(); i += 2) {
        v.push_back(static_cast<u8>(std::stoul(str.substr(i, 2), nullptr, 16)));
    }
    return v;
}

// Writes the same certificate twice, as DER and as PEM, under one base name: "sign-cert" gives
// sign-cert.der and sign-cert.pem. If the DER file cannot be written the PEM file is not tried; if
// only the PEM file fails, the DER file stays behind.
bool WriteCertFiles(CommandContext &ctx, const std::string &strDir, const char *pszName, const authority::Bytes &vDer)
{
    // The result is ignored on purpose of the common case that the folder already exists. A folder
    // that could not be made shows up as a failed write below. Only the last level of the path is
    // created.
    CreateDirectoryA(strDir.c_str(), nullptr);
    const std::string strBase = strDir + "\\" + pszName;
    if (!WriteFileBytes(strBase + ".der", vDer) || !WriteFileText(strBase + ".pem", authority::ToPem(vDer))) {
        ctx.report.Error("cannot write into %s", strDir.c_str());
        return false;
    }
    return true;
}

} // namespace

// The names of VerifyKey's bits in lRet, for people and for JSON.
std::string VerifyBitNames(u32 u4Ret, bool bLines)
{
    std::string strOut;
    // This value is compared as a whole before any bit is tested, so that it is never broken down
    // into names of single checks.
    if (u4Ret == TARNVOREL_VERIFY_NOT_CARRIED_OUT) {
        return bLines ? "  NOT_CARRIED_OUT the verification could not be carried out (the code is in the leave record)\n"
                      : "NOT_CARRIED_OUT";
    }
    for (const VerifyBit &bit : kVerifyBits) {
        if ((u4Ret & bit.u4Bit) == 0) {
            continue;
        }
        if (bLines) {
            // The longest line comes to about 95 characters (two spaces, eight digits, a name
            // padded to 12, a meaning of up to 70), so 200 leaves room. A longer text would be cut
            // off by snprintf, newline included, not overflow.
            char szLine[200];
            std::snprintf(szLine, sizeof(szLine), "  %08X %-12s %s\n", bit.u4Bit, bit.pszName, bit.pszMeaning);
            strOut += szLine;
        } else {
            // The separator goes before each name but the first, so two failed checks give
            // "CERT_NAME KEY_USAGE" and a result of 0 gives an empty string.
            strOut += (strOut.empty() ? "" : " ") + std::string(bit.pszName);
        }
    }
    return strOut;
}

std::string VerifyBitNamesJson(u32 u4Ret)
{
    std::string strOut = "[";
    if (u4Ret == TARNVOREL_VERIFY_NOT_CARRIED_OUT) {
        return "[\"NOT_CARRIED_OUT\"]";
    }
    for (const VerifyBit &bit : kVerifyBits) {
        if ((u4Ret & bit.u4Bit) != 0) {
            strOut += (strOut.size() > 1 ? "," : "") + JsonString(bit.pszName);
        }
    }
    return strOut + "]";
}

int CommandImportSignCert(int argc, char **argv)
{
    return RunCommand(kImportSignCert, argc, argv, true, nullptr, [](CommandContext &ctx) {
        std::string strText;
        if (ctx.opts.Has("--in")) {
            authority::Bytes vIn, vDer;
            std::string strError;
            if (!ReadInput(ctx.opts.Get("--in"), vIn, strError)) {
                ctx.report.Error("%s", strError.c_str());
                return false;
            }
            if (ctx.opts.Has("--as-is")) {
                strText.assign(vIn.begin(), vIn.end());
            } else if (DecodeDerInput(vIn, vDer)) {
                strText = authority::ToClientBase64(vDer);
            } else {
                ctx.report.Error("%s is no certificate in DER, PEM or Base64", ctx.opts.Get("--in").c_str());
                return false;
            }
        }
        if (!PrepareKeyPairs(ctx)) {
            return false;
        }
        UseChosenKeyId(ctx);
        if (strText.empty()) {
            return ctx.session.ImportSignCert();
        }
        if (ctx.session.Driver().pfnImportSignCert == nullptr) {
            return ctx.session.Missing("ImportSignCert");
        }
        return ctx.session
            .Call("ImportSignCert",
                  [&] {
                      return ctx.session.Driver().pfnImportSignCert(ctx.session.KeyId().c_str(), ctx.session.Port(),
                                                                    strText.c_str(), static_cast<int>(strText.size()));
                  },
                  [](long long r) { return r == 1; })
            .bOk;
    });
}

int CommandImportEnc(int argc, char **argv)
{
    return RunCommand(
        kImportEnc, argc, argv, true,
        [](const ParsedOptions &opts, const KeyChoice &key) {
            const KeyTypeInfo *p = FindKeyType(key.cType);
            if (opts.Has("--type") && !p->bDouble) {
                return std::string("import-enc takes a double-certificate key type: C F D G E H");
            }
            if (opts.Has("--cert") != opts.Has("--material")) {
                return std::string("--cert and --material go together");
            }
            return std::string();
        },
        [](CommandContext &ctx) {
            if (!ctx.opts.Has("--type")) {
                ctx.key.cType = 'D';
            }
            authority::Bytes vCertDer, vMaterial;
            if (ctx.opts.Has("--cert")) {
                authority::Bytes vIn;
                std::string strError;
                if (!ReadInput(ctx.opts.Get("--cert"), vIn, strError) || !DecodeDerInput(vIn, vCertDer) ||
                    !ReadInput(ctx.opts.Get("--material"), vMaterial, strError)) {
                    ctx.report.Error("%s", strError.empty() ? "the certificate is not in DER, PEM or Base64" : strError.c_str());
                    return false;
                }
            }
            if (!PrepareKeyPairs(ctx)) {
                return false;
            }
            // A stored key's signing certificate stays as it is.
            const bool bStoredSignCert = ctx.session.Stored() && ctx.session.StoredState().SignCert();
            if (!bStoredSignCert && !ctx.session.ImportSignCert()) {
                return false;
            }
            UseChosenKeyId(ctx);
            bool bOk = false;
            if (vCertDer.empty()) {
                bOk = ctx.session.ImportEncryption();
            } else if (ctx.session.Driver().pfnImportEncryptCertAndPrivateKey == nullptr) {
                bOk = ctx.session.Missing("ImportEncryptCertAndPrivateKey");
            } else {
                const std::string strText = authority::ToClientBase64(vCertDer);
                bOk = ctx.session
                          .Call("ImportEncryptCertAndPrivateKey",
                                [&] {
                                    return ctx.session.Driver().pfnImportEncryptCertAndPrivateKey(
                                        ctx.session.KeyId().c_str(), ctx.session.Port(), strText.c_str(),
                                        static_cast<int>(strText.size()), vMaterial.data(),
                                        static_cast<int>(vMaterial.size()));
                                },
                                [](long long r) { return r == 1; })
                          .bOk;
            }
            SecureZeroMemory(vMaterial.data(), vMaterial.size());
            if (!bOk || !ctx.session.GetCerts()) {
                return false;
            }
            const bool bSame = (bStoredSignCert || ctx.session.ReadSignCert() == ctx.session.SignCert()) &&
                               ctx.session.ReadEncCert() == (vCertDer.empty() ? ctx.session.EncCert() : vCertDer);
            if (bStoredSignCert) {
                ctx.report.Line("%s", bSame ? "the encryption certificate read back as imported, beside the stored "
                                              "signing certificate"
                                            : "the encryption certificate read back differs from the one imported");
            } else {
                ctx.report.Line("%s", bSame ? "both certificates read back as imported"
                                            : "the certificates read back differ from those imported");
            }
            ReportCert(ctx.report, "signing certificate", ctx.session.ReadSignCert());
            ReportCert(ctx.report, "encryption certificate", ctx.session.ReadEncCert());
            if (ctx.opts.Has("--out") &&
                (!WriteCertFiles(ctx, ctx.opts.Get("--out"), "sign-cert", ctx.session.ReadSignCert()) ||
                 !WriteCertFiles(ctx, ctx.opts.Get("--out"), "enc-cert", ctx.session.ReadEncCert()))) {
                return false;
            }
            return bSame;
        });
}

int CommandGetCert(int argc, char **argv)
{
    return RunCommand(kGetCert, argc, argv, true, nullptr, [](CommandContext &ctx) {
        if (!PrepareEnrolled(ctx)) {
            return false;
        }
        UseChosenKeyId(ctx);
        // The Read... accessors used below return what this call fetched, so it has to succeed
        // first.
        if (!ctx.session.GetCerts()) {
            return false;
        }
        ReportCert(ctx.report, "signing certificate", ctx.session.ReadSignCert());
        // A key type with one certificate leaves the encryption certificate empty. That is no
        // error: it is left out of both the report and the files.
        if (!ctx.session.ReadEncCert().empty()) {
            ReportCert(ctx.report, "encryption certificate", ctx.session.ReadEncCert());
        }
        if (ctx.opts.Has("--out")) {
            if (!WriteCertFiles(ctx, ctx.opts.Get("--out"), "sign-cert", ctx.session.ReadSignCert()) ||
                (!ctx.session.ReadEncCert().empty() &&
                 !WriteCertFiles(ctx, ctx.opts.Get("--out"), "enc-cert", ctx.session.ReadEncCert()))) {
                return false;
            }
        }
        return true;
    });
}

int CommandSerial(int argc, char **argv)
{
    return RunCommand(kSerial, argc, argv, true, nullptr, [](CommandContext &ctx) {
        if (!PrepareGenerated(ctx) || (!ctx.session.Stored() && !ctx.session.ImportSignCert())) {
            return false;
        }
        UseChosenKeyId(ctx);
        if (!ctx.session.Serial()) {
            return false;
        }
        const authority::Bytes &v = ctx.session.SerialNumber();
        authority::Bytes vNumber(v.rbegin(), v.rend());
        ctx.report.Line("serial number bytes as returned (%u, least significant first): %s",
                        static_cast<unsigned>(v.size()), Hex(v.data(), v.size()).c_str());
        ctx.report.Line("serial number: %s", Hex(vNumber.data(), vNumber.size()).c_str());
        ctx.report.Output("serial_returned", Hex(v.data(), v.size()));
        ctx.report.Output("serial", Hex(vNumber.data(), vNumber.size()));
        return true;
    });
}

int CommandVerify(int argc, char **argv)
{
    return RunCommand(
        kVerify, argc, argv, true,
        [](const ParsedOptions &opts, const KeyChoice &) {
            return opts.Has("--cert-name") && opts.Get("--cert-name").empty() ? "--cert-name takes a subject name"
                                                                               : "";
        },
        [](CommandContext &ctx) {
            if (ctx.opts.Has("--cert-name")) {
                ctx.session.UseCertName(ctx.opts.Get("--cert-name"));
            }
            if (!PrepareEnrolled(ctx)) {
                return false;
            }
            if (ctx.session.Stored() && ctx.opts.Has("--cert-name")) {
                ctx.report.Line("  --cert-name is not used: the stored key's certificates are verified as they are");
            }
            UseChosenKeyId(ctx);
            u32 u4Ret = 0;
            const bool bOk = ctx.session.Verify(u4Ret);
            ctx.report.Line("VerifyKey: lRet = %08X%s", u4Ret, u4Ret == 0 ? " (every check passed)" : "");
            if (u4Ret != 0) {
                ctx.report.Line("%s", VerifyBitNames(u4Ret, true).c_str());
            }
            ctx.report.Output("lRet", std::to_string(u4Ret), true);
            ctx.report.Output("failed_checks", VerifyBitNamesJson(u4Ret), true);
            return bOk;
        });
}

// Works without the driver: false stands here and in kIssue where the other commands have true.
// The option check settles every combination first, so the body can take the values of --serial,
// --cert-usage and --form as valid.
int CommandIssue(int argc, char **argv)
{
    return RunCommand(
        kIssue, argc, argv, false,
        [](const ParsedOptions &opts, const KeyChoice &) {
            if (!opts.Has("--in")) {
                return std::string("issue needs --in FILE (- for standard input)");
            }
            // Two digits make a byte, so 40 digits are the 20 bytes allowed at most.
            if (opts.Has("--serial") && (!IsHexText(opts.Get("--serial")) || opts.Get("--serial").size() > 40)) {
                return std::string("--serial takes 1 to 20 bytes in hexadecimal (an even number of digits)");
            }
            const std::string strUsage = opts.Get("--cert-usage", "sign");
            if (strUsage != "sign" && strUsage != "enc") {
                return std::string("--cert-usage takes sign or enc");
            }
            const std::string strForm = opts.Get("--form", "pem");
            if (strForm != "der" && strForm != "pem" && strForm != "base64") {
                return std::string("--form takes der, pem or base64");
            }
            // DER is binary and the body prints only text to standard output, so this form needs a
            // file.
            if (strForm == "der" && !opts.Has("--out")) {
                return std::string("--form der needs --out FILE");
            }
            return std::string();
        },
        [](CommandContext &ctx) {
            authority::Bytes vIn, vKey;
            std::string strError;
            if (!ReadInput(ctx.opts.Get("--in"), vIn, strError)) {
                ctx.report.Error("%s", strError.c_str());
                return false;
            }
            if (!DecodeDerInput(vIn, vKey)) {
                ctx.report.Error("the input is no public key in DER, PEM or Base64");
                return false;
            }
            unsigned char au1X[32], au1Y[32];
            authority::KeyClass keyClass;
            // RSA and SM2 keys both arrive as a SEQUENCE of two integers, so the length of the
            // first one decides. 128 bytes are RSA-1024 and 256 bytes RSA-2048; anything else is
            // tried as an SM2 point. The parsed X and Y serve only as that test, and the request
            // carries the DER in vKey.
            const std::size_t uModLen = RsaModulusLength(vKey.data(), vKey.size());
            if (uModLen == 128) {
                keyClass = authority::KeyClass::Rsa1024;
            } else if (uModLen == 256) {
                keyClass = authority::KeyClass::Rsa2048;
            } else if (ParseSm2PublicKey(vKey.data(), vKey.size(), au1X, au1Y)) {
                keyClass = authority::KeyClass::Sm2;
            } else {
                ctx.report.Error("the input is neither an RSA-1024/2048 key SEQUENCE {n, e} nor an SM2 key SEQUENCE {X, Y}");
                return false;
            }
            // An SM2 key is certified by an SM2 authority, and both RSA sizes by an RSA-2048 one.
            // Create may return null, which is checked together with Issue below.
            std::unique_ptr<authority::TestAuthority> pAuthority = authority::TestAuthority::Create(
                keyClass == authority::KeyClass::Sm2 ? authority::KeyClass::Sm2 : authority::KeyClass::Rsa2048);
            authority::CertRequest request = authority::DefaultRequest(
                keyClass, vKey, ctx.opts.Get("--cn", TARNCTL_DEFAULT_TARN_ID),
                ctx.opts.Get("--cert-usage", "sign") == "enc" ? authority::CertUsage::Encryption
                                                               : authority::CertUsage::Signing);
            // The option check has already ensured an even number of hexadecimal digits, which
            // FromHex depends on.
            request.vSerial = FromHex(ctx.opts.Get("--serial", "01"));
            authority::Bytes vCert;
            if (pAuthority == nullptr || !pAuthority->Issue(request, &vCert)) {
                ctx.report.Error("the test authority issued no certificate");
                return false;
            }
            const std::string strForm = ctx.opts.Get("--form", "pem");
            // For der this holds Base64 text that is not used: that form always comes with --out,
            // and the branch below then writes vCert itself.
            const std::string strText = strForm == "pem" ? authority::ToPem(vCert) : authority::ToClientBase64(vCert);
            if (ctx.opts.Has("--out")) {
                const bool bOk = strForm == "der" ? WriteFileBytes(ctx.opts.Get("--out"), vCert)
                                                  : WriteFileText(ctx.opts.Get("--out"), strText);
                if (!bOk) {
                    ctx.report.Error("cannot write %s", ctx.opts.Get("--out").c_str());
                    return false;
                }
            } else if (!ctx.report.Json()) {
                std::fputs(strText.c_str(), stdout);
                std::fputs("\n", stdout);
            }
            ReportCert(ctx.report, "certificate", vCert);
            return true;
        });
}
