// The subcommands of the driver's start-up, key events and private-key
// exports: info, wait, finish, generate, sign, decrypt, sm2-sign, clear, demo.
#include <windows.h>

#include <gcrypt.h>

#include <cstdio>
#include <cstring>

#include "CommandSupport.h"
#include "Commands.h"
#include "Digests.h"
#include "tarnvorel/TarnVorel.h"
#include "toolkit/BigNum.h"

namespace {

// Defines the single-purpose subcommands: each pairs a CommandDef with a body that RunCommand
// runs, some with a check that refuses bad options first. The sign and decrypt bodies share one
// path: read the input, let PrepareGenerated ready a key, apply the chosen identifier, make the
// export call through the session, then test the returned length before using the buffer. Input is
// read first, so an unreadable file costs no key generation. sign hands SM2 types to the body that
// sm2-sign uses. info loads the driver alone and touches no session.
const CommandDef kInfo = {"info", "[--json]", "the driver's manufacturer, product and version (GetDllInfo)",
                          "Calls GetDllInfo without Initialize; it always returns 1 and logs nothing.\n", false, {}, 0};

const CommandDef kWait = {
    "wait", "[key options] [--json]", "insert a software key and take its insertion and removal from WaitKeyEvent",
    "Initialize, a software key inserted on the port, WaitKeyEvent for its insertion, the removal and\n"
    "WaitKeyEvent for it, Uninitialize. Each WaitKeyEvent is awaited at most 10 s.\n",
    true, {}, 0};

const CommandDef kFinish = {"finish", "[key options] [--json]", "call Finish on an inserted key",
                            "Initialize, a software key inserted, Finish(key identifier, port), which always returns 1.\n",
                            true, {}, 0};

const CommandDef kGenerate = {
    "generate", "[key options] [--out DIR] [--json]", "generate the key pairs (GenerateKeyPairs)",
    "Initialize, a software key inserted, GenerateKeyPairs; prints the DER public keys, also as PEM.\n",
    true, {{"--out", "DIR", "write sign-public-key.der/.pem (and temp-public-key.*) into DIR"}}, 0};

const CommandDef kSign = {
    "sign", "[key options] [--in FILE|-] [--block] [MESSAGE] [--json]",
    "sign with the signature key (DoWithRSAPrivateKey flag 0; SM2 types as sm2-sign)",
    "As generate, then sign the message: the bytes of --in FILE (- for standard input) or the MESSAGE\n"
    "argument. RSA: a PKCS #1 type-1 block over the message's SHA-256 DigestInfo (--block: the input is\n"
    "the finished block), through DoWithRSAPrivateKey. SM2 key types: as sm2-sign.\n",
    true,
    {{"--in", "FILE", "the message (or block) from FILE, - for standard input, as bytes"},
     {"--block", nullptr, "the input is the finished type-1 block of the modulus length"},
     {"--out", "FILE", "write the signature (binary) to FILE"}},
    1};

// The default text "tarnctl" is named here twice and applied in CommandDecrypt; the places have to
// agree.
const CommandDef kDecrypt = {
    "decrypt", "[key options] [--in FILE|-] [--text TEXT] [--out FILE] [--json]",
    "RSA private-key decryption (DoWithRSAPrivateKey flag 1)",
    "As generate, then DoWithRSAPrivateKey with iPrivateKeyFlag 1 on a ciphertext: the bytes of --in\n"
    "(- for standard input), or else TEXT (default \"tarnctl\") encrypted here with PKCS #1 v1.5 under the\n"
    "generated key. Prints the type-2 block the driver returns and the plaintext in it.\n",
    true,
    {{"--in", "FILE", "the ciphertext from FILE, - for standard input"},
     {"--text", "TEXT", "the plaintext to encrypt when there is no --in (default tarnctl)"},
     {"--out", "FILE", "write the driver's output block to FILE"}},
    0};

// The default type 4 is set in CommandSm2Sign, not by the option parser.
const CommandDef kSm2Sign = {
    "sm2-sign", "[key options] [--in FILE|-] [--digest] [MESSAGE] [--json]",
    "SM2 signature (DoWithSM2PrivateKey4Sign)",
    "As generate (default type 4), then DoWithSM2PrivateKey4Sign over e = SM3(Z || message) with the\n"
    "default ID 1234567812345678; --digest: the input is the 32-byte digest e itself.\n",
    true,
    {{"--in", "FILE", "the message (or digest) from FILE, - for standard input, as bytes"},
     {"--digest", nullptr, "the input is the 32-byte digest"},
     {"--out", "FILE", "write the DER signature to FILE"}},
    1};

const CommandDef kClear = {
    "clear", "[key options] [--json]", "clear a key (ClearKey) and show the containers left",
    "As generate, then ClearKey (device authentication with the driver's personalisation, then\n"
    "SlotInitToken); prints the containers on the key before and after.\n",
    true, {}, 0};

// The identifier and port in this text have to match the default key choice, since the body simply
// inserts ctx.key.
const CommandDef kDemo = {
    "demo", "[--json]", "a key insertion and removal, with the driver's log",
    "Prints the driver's identity, inserts the software key TARNDEMO00000001 on port 0, reports its\n"
    "insertion and removal through WaitKeyEvent and prints the driver's records of this run.\n",
    true, {}, 0};

bool IsSm2(const KeyChoice &key)
{
    // A type character that is not in the table counts as not SM2, so callers then take the RSA
    // path.
    const KeyTypeInfo *p = FindKeyType(key.cType);
    return p != nullptr && p->keyClass == authority::KeyClass::Sm2;
}

// Demands exactly one source of input and returns the refusal, or an empty string when the options
// are fine. ReadMessage relies on this.
std::string MessageCheck(const ParsedOptions &opts)
{
    if (opts.Has("--in") && !opts.vecPositional.empty()) {
        return "give the input either with --in or as MESSAGE, not both";
    }
    if (!opts.Has("--in") && opts.vecPositional.empty()) {
        return "no input: give --in FILE (- for standard input) or MESSAGE";
    }
    return "";
}

bool ReadMessage(CommandContext &ctx, authority::Bytes &vMessage)
{
    if (!ctx.opts.Has("--in")) {
        // Index 0 needs no test: MessageCheck has already refused a run that has neither --in nor
        // MESSAGE.
        const std::string &str = ctx.opts.vecPositional[0];
        vMessage.assign(str.begin(), str.end());
        return true;
    }
    std::string strError;
    if (!ReadInput(ctx.opts.Get("--in"), vMessage, strError)) {
        ctx.report.Error("%s", strError.c_str());
        return false;
    }
    return true;
}

// PKCS #1 v1.5 encryption under the driver's DER public key, by libgcrypt.
bool RsaEncrypt(const authority::Bytes &vPub, const authority::Bytes &vPlain, authority::Bytes &vCipher)
{
    // Stands before the first libgcrypt call below, since the library has to be initialised before
    // it is used.
    BigNumInit();
    authority::Bytes vN, vE;
    if (!RsaParts(vPub, vN, vE)) {
        return false;
    }
    // All three start as null so that the releases at the end serve every path; gcry_sexp_release
    // accepts null and does nothing.
    gcry_sexp_t key = nullptr, data = nullptr, result = nullptr;
    // The %b conversions each take an int length followed by a pointer, which is why the sizes are
    // cast: a size_t passed through the variable arguments would have the wrong width in a 64-bit
    // build. The chain stops at the first call that returns an error.
    bool bOk = gcry_sexp_build(&key, nullptr, "(public-key (rsa (n %b) (e %b)))", static_cast<int>(vN.size()), vN.data(),
                               static_cast<int>(vE.size()), vE.data()) == 0 &&
               gcry_sexp_build(&data, nullptr, "(data (flags pkcs1) (value %b))", static_cast<int>(vPlain.size()),
                               vPlain.data()) == 0 &&
               gcry_pk_encrypt(&result, data, key) == 0;
    if (bOk) {
        // For RSA, libgcrypt returns the ciphertext as the value of the token "a" inside the
        // result expression.
        gcry_sexp_t a = gcry_sexp_find_token(result, "a", 0);
        std::size_t uLen = 0;
        const char *p = a != nullptr ? gcry_sexp_nth_data(a, 1, &uLen) : nullptr;
        bOk = p != nullptr;
        if (bOk) {
            // Left-padded to the modulus length, as a client sends it.
            std::size_t uModLen = vN.size() - (vN.size() > 0 && vN[0] == 0 ? 1 : 0);
            // A modulus starting with a zero sign byte counts without it: 257 bytes stand for 256.
            // A ciphertext of 255 bytes then gets one zero byte in front. One that already has the
            // full length gets none, since the comparison avoids an unsigned underflow.
            vCipher.assign(uModLen > uLen ? uModLen - uLen : 0, 0);
            vCipher.insert(vCipher.end(), p, p + uLen);
        }
        // Released only after the copy, because p points into this expression's own memory.
        gcry_sexp_release(a);
    }
    gcry_sexp_release(key);
    gcry_sexp_release(data);
    gcry_sexp_release(result);
    return bOk;
}

bool WriteOut(CommandContext &ctx, const authority::Bytes &vData)
{
    // Without --out there is nothing to write and that counts as success, so callers can return
    // this function's result as their own.
    if (!ctx.opts.Has("--out")) {
        return true;
    }
    if (!WriteFileBytes(ctx.opts.Get("--out"), vData)) {
        ctx.report.Error("cannot write %s", ctx.opts.Get("--out").c_str());
        return false;
    }
    ctx.report.Line("written to %s", ctx.opts.Get("--out").c_str());
    return true;
}

// The key pair a stored key would have to have: tarnctl needs its public key.
bool HaveSignPublicKey(CommandContext &ctx)
{
    // PrepareGenerated can succeed on a stored key without yielding a public key. Only the paths
    // that compute something from that key ask here; signing a finished block or digest goes on
    // without it.
    if (!ctx.session.SignPublicKey().empty()) {
        return true;
    }
    ctx.report.Error("the stored key on port %d has no signature key pair in the identifier's container (tarnctl "
                     "--store DIR generate makes one)",
                     ctx.session.Port());
    return false;
}

// Serves both sm2-sign and sign with an SM2 type. The caller has to have settled ctx.key.cType,
// because the key is prepared here.
bool Sm2SignBody(CommandContext &ctx)
{
    authority::Bytes vInput;
    if (!ReadMessage(ctx, vInput) || !PrepareGenerated(ctx)) {
        return false;
    }
    // A missing public key is no error yet: with --digest the driver can sign without tarnctl
    // knowing it.
    if (!ctx.session.SignPublicKey().empty()) {
        ReportPublicKey(ctx.report, "signature public key", "sign_public_key", ctx.session.SignPublicKey(), true);
    }
    if (!ctx.opts.Has("--digest")) {
        // Z is itself a hash that takes in the signer's public key, so e cannot be computed from
        // the message alone.
        if (!HaveSignPublicKey(ctx)) {
            return false;
        }
        unsigned char au1X[32] = {}, au1Y[32] = {};
        if (!ParseSm2PublicKey(ctx.session.SignPublicKey().data(), ctx.session.SignPublicKey().size(), au1X, au1Y)) {
            ctx.report.Error("the signature public key is not an SM2 key");
            return false;
        }
        // From here vInput holds e instead of the message, so both ways lead to the same driver
        // call. The first argument keeps the message's bytes as they are, zeros included.
        vInput = Sm2SignatureDigest(std::string(vInput.begin(), vInput.end()), au1X, au1Y);
        ctx.report.Line("e = SM3(Z || message): %s", Hex(vInput.data(), vInput.size()).c_str());
    }
    // Reports exactly what goes to the driver, whether it was computed here or given with
    // --digest.
    ctx.report.Output("digest", Hex(vInput.data(), vInput.size()));
    // An export that the loaded driver lacks leaves a null pointer, and calling through it would
    // crash.
    if (ctx.session.Driver().pfnDoWithSM2PrivateKey4Sign == nullptr) {
        return ctx.session.Missing("DoWithSM2PrivateKey4Sign");
    }
    // Has to come before the call, whose lambda reads KeyId(), and after the key has been
    // prepared.
    UseChosenKeyId(ctx);
    unsigned char au1Sig[TARNVOREL_SM2_SIGNATURE_SIZE + 8] = {};
    int iSigLen = 0;
    // The first lambda makes the export call and fills au1Sig and iSigLen by reference; the second
    // decides success, which for this export is a return value of exactly 1.
    const StepResult step = ctx.session.Call(
        "DoWithSM2PrivateKey4Sign",
        [&] {
            return ctx.session.Driver().pfnDoWithSM2PrivateKey4Sign(ctx.session.KeyId().c_str(), ctx.session.Port(),
                                                                    vInput.data(), static_cast<int>(vInput.size()),
                                                                    au1Sig, &iSigLen);
        },
        [](long long r) { return r == 1; });
    if (!step.bOk) {
        return false;
    }
    // The length comes from the driver and is tested before it is used: a negative one would turn
    // into a huge std::size_t in Hex, and one above the limit would read past what the buffer is
    // meant to hold.
    if (iSigLen <= 0 || iSigLen > TARNVOREL_SM2_SIGNATURE_SIZE) {
        ctx.report.Error("DoWithSM2PrivateKey4Sign returned the length %d", iSigLen);
        return false;
    }
    ctx.report.Line("signature (%d bytes): %s", iSigLen, Hex(au1Sig, static_cast<std::size_t>(iSigLen)).c_str());
    ctx.report.Output("signature", Hex(au1Sig, static_cast<std::size_t>(iSigLen)));
    return WriteOut(ctx, authority::Bytes(au1Sig, au1Sig + iSigLen));
}

} // namespace

// Passes false where the other commands pass true, and loads the driver by itself, because
// GetDllInfo works without Initialize and leaves no record to collect.
int CommandInfo(int argc, char **argv)
{
    return RunCommand(kInfo, argc, argv, false, nullptr, [](CommandContext &ctx) {
        DriverExports driver;
        if (!LoadDriver(driver)) {
            return false;
        }
        char szManufacturer[TARNVOREL_MANUFACTURER_SIZE] = {};
        char szProduct[TARNVOREL_PRODUCT_SIZE] = {};
        // The preset text remains, and is printed, when the driver writes no version into the
        // buffer.
        char szVersion[TARNVOREL_VERSION_SIZE] = "(no version resource)";
        const int iRet = driver.pfnGetDllInfo(szManufacturer, szProduct, szVersion);
        ctx.report.Line("manufacturer : %s\nproduct      : %s\nversion      : %s", szManufacturer, szProduct, szVersion);
        ctx.report.Line("GetDllInfo: %d (it logs no result code)", iRet);
        ctx.report.Output("manufacturer", szManufacturer);
        ctx.report.Output("product", szProduct);
        ctx.report.Output("version", szVersion);
        return iRet == 1;
    });
}

int CommandWait(int argc, char **argv)
{
    // A chain of three steps: when the insertion is not reported, the removal is not tried.
    // InsertAndAwait and RemoveAndAwait each include the wait for their event.
    return RunCommand(kWait, argc, argv, true, nullptr, [](CommandContext &ctx) {
        return ctx.session.Initialize() && ctx.session.InsertAndAwait(ctx.key) && ctx.session.RemoveAndAwait();
    });
}

int CommandFinish(int argc, char **argv)
{
    return RunCommand(kFinish, argc, argv, true, nullptr, [](CommandContext &ctx) {
        // Finish needs only an inserted key, so no key pairs are generated for it.
        if (!ctx.session.Initialize() || !ctx.session.InsertAndAwait(ctx.key)) {
            return false;
        }
        UseChosenKeyId(ctx);
        return ctx.session
            .Call("Finish", [&] { return ctx.session.Driver().pfnFinish(ctx.session.KeyId().c_str(), ctx.session.Port()); },
                  [](long long r) { return r == 1; })
            .bOk;
    });
}

int CommandGenerate(int argc, char **argv)
{
    return RunCommand(kGenerate, argc, argv, true, nullptr, [](CommandContext &ctx) {
        // Unlike the signing commands this one prepares the key without generating, since the
        // Generate call below is itself the point of the command and should run under the chosen
        // identifier.
        if (!PrepareNewKeyPairs(ctx)) {
            return false;
        }
        UseChosenKeyId(ctx);
        if (!ctx.session.Generate()) {
            return false;
        }
        // Chooses between the RSA and SM2 forms for printing and for PEM; both public keys of one
        // type are of the same kind.
        const bool bSm2 = IsSm2(ctx.key);
        ReportPublicKey(ctx.report, "signature public key", "sign_public_key", ctx.session.SignPublicKey(), bSm2);
        // Only some key types produce a temporary key pair; an empty key means that this one has
        // none.
        if (!ctx.session.TempPublicKey().empty()) {
            ReportPublicKey(ctx.report, "temporary public key", "temp_public_key", ctx.session.TempPublicKey(), bSm2);
        }
        if (ctx.opts.Has("--out")) {
            const std::string strDir = ctx.opts.Get("--out");
            // Failing because the directory already exists does not matter; a directory that is
            // truly missing makes the first write fail.
            CreateDirectoryA(strDir.c_str(), nullptr);
            bool bOk = WriteFileBytes(strDir + "\\sign-public-key.der", ctx.session.SignPublicKey()) &&
                       WriteFileText(strDir + "\\sign-public-key.pem", PublicKeyPem(ctx.session.SignPublicKey(), bSm2));
            if (!ctx.session.TempPublicKey().empty()) {
                bOk = bOk && WriteFileBytes(strDir + "\\temp-public-key.der", ctx.session.TempPublicKey()) &&
                      WriteFileText(strDir + "\\temp-public-key.pem", PublicKeyPem(ctx.session.TempPublicKey(), bSm2));
            }
            // The command fails although the key pairs have been generated and printed, so a
            // script does not go on without the files.
            if (!bOk) {
                ctx.report.Error("cannot write into %s", strDir.c_str());
                return false;
            }
        }
        return true;
    });
}

int CommandSign(int argc, char **argv)
{
    return RunCommand(
        kSign, argc, argv, true, [](const ParsedOptions &opts, const KeyChoice &) { return MessageCheck(opts); },
        [](CommandContext &ctx) {
            // Branches off before the message is read, because Sm2SignBody reads it too. With --in
            // - a second read of standard input would find it already at its end.
            if (IsSm2(ctx.key)) {
                return Sm2SignBody(ctx);
            }
            authority::Bytes vMessage;
            if (!ReadMessage(ctx, vMessage) || !PrepareGenerated(ctx)) {
                return false;
            }
            if (!ctx.session.SignPublicKey().empty()) {
                ReportPublicKey(ctx.report, "signature public key", "sign_public_key", ctx.session.SignPublicKey(),
                                false);
            }
            std::vector<unsigned char> vBlock;
            if (ctx.opts.Has("--block")) {
                // The block goes to the driver as given, with no padding added, and so needs no
                // public key.
                vBlock = vMessage;
            } else if (!HaveSignPublicKey(ctx)) {
                return false;
            } else {
                // The block has to be as long as the modulus. For a 2048-bit key that is 256
                // bytes: 00 01, 202 bytes FF, 00 and the 51-byte DigestInfo of SHA-256.
                const std::size_t uModLen =
                    RsaModulusLength(ctx.session.SignPublicKey().data(), ctx.session.SignPublicKey().size());
                // Fails when the modulus length is outside the supported range, which includes a
                // key that is not RSA. It stops before the driver is called.
                if (!Sha256SignatureBlock(std::string(vMessage.begin(), vMessage.end()), uModLen, vBlock)) {
                    ctx.report.Error("the signature public key is not an RSA key of %u to %u bytes; nothing signed",
                                     static_cast<unsigned>(RSA_SHA256_BLOCK_MIN), static_cast<unsigned>(RSA_BLOCK_MAX));
                    return false;
                }
            }
            if (ctx.session.Driver().pfnDoWithRSAPrivateKey == nullptr) {
                return ctx.session.Missing("DoWithRSAPrivateKey");
            }
            UseChosenKeyId(ctx);
            unsigned char au1Sig[TARNVOREL_RSA_OUTPUT_SIZE] = {};
            int iSigLen = 0;
            // Flag 0 selects the signature key; CommandDecrypt calls the same export with 1.
            const StepResult step = ctx.session.Call(
                "DoWithRSAPrivateKey",
                [&] {
                    return ctx.session.Driver().pfnDoWithRSAPrivateKey(ctx.session.KeyId().c_str(), ctx.session.Port(),
                                                                       vBlock.data(), static_cast<int>(vBlock.size()),
                                                                       0, au1Sig, &iSigLen);
                },
                [](long long r) { return r == 1; });
            if (!step.bOk) {
                return false;
            }
            // Checked before the length is cast and used for the hex text and the file, since a
            // negative or oversized value would run past the buffer.
            if (iSigLen <= 0 || iSigLen > TARNVOREL_RSA_OUTPUT_SIZE) {
                ctx.report.Error("DoWithRSAPrivateKey returned the length %d", iSigLen);
                return false;
            }
            ctx.report.Line("signature (%d bytes): %s", iSigLen, Hex(au1Sig, static_cast<std::size_t>(iSigLen)).c_str());
            ctx.report.Output("signature", Hex(au1Sig, static_cast<std::size_t>(iSigLen)));
            return WriteOut(ctx, authority::Bytes(au1Sig, au1Sig + iSigLen));
        });
}

int CommandSm2Sign(int argc, char **argv)
{
    return RunCommand(
        kSm2Sign, argc, argv, true,
        [](const ParsedOptions &opts, const KeyChoice &key) {
            // Without --type the body takes type 4.
            if (opts.Has("--type") && !IsSm2(key)) {
                // These characters are written out by hand and have to follow the key type table
                // that IsSm2 looks in.
                return std::string("sm2-sign takes an SM2 key type: 4 5 B E H");
            }
            return MessageCheck(opts);
        },
        [](CommandContext &ctx) {
            if (!ctx.opts.Has("--type")) {
                // Set here because the check function gets the key choice as const. It must
                // precede Sm2SignBody, which prepares the key by this type.
                ctx.key.cType = '4';
            }
            return Sm2SignBody(ctx);
        });
}

int CommandDecrypt(int argc, char **argv)
{
    return RunCommand(
        kDecrypt, argc, argv, true,
        [](const ParsedOptions &opts, const KeyChoice &key) {
            // Tested even without --type, so the default type of the command line has to be an RSA
            // one.
            if (IsSm2(key)) {
                return std::string("decrypt takes an RSA key type: 0 1 9 2 3 A C F D G");
            }
            // Giving neither is allowed: the default text is then encrypted.
            if (opts.Has("--in") && opts.Has("--text")) {
                return std::string("give either --in or --text");
            }
            return std::string();
        },
        [](CommandContext &ctx) {
            authority::Bytes vCipher;
            std::string strError;
            // Reads the ciphertext before the key is prepared, so that a wrong file name ends the
            // command early.
            if (ctx.opts.Has("--in") && !ReadInput(ctx.opts.Get("--in"), vCipher, strError)) {
                ctx.report.Error("%s", strError.c_str());
                return false;
            }
            if (!PrepareGenerated(ctx)) {
                return false;
            }
            if (!ctx.opts.Has("--in")) {
                // Only the encryption done here needs a public key. A ciphertext from --in goes
                // straight to the driver.
                if (!HaveSignPublicKey(ctx)) {
                    return false;
                }
                const std::string strText = ctx.opts.Get("--text", "tarnctl");
                // Without an exchange key pair the driver decrypts with the signature key.
                const authority::Bytes &vKey =
                    ctx.session.TempPublicKey().empty() ? ctx.session.SignPublicKey() : ctx.session.TempPublicKey();
                // Also fails for a text that is too long: PKCS #1 v1.5 needs 11 bytes of the
                // modulus, so a 2048-bit key takes at most 245 bytes.
                if (!RsaEncrypt(vKey, authority::Bytes(strText.begin(), strText.end()), vCipher)) {
                    ctx.report.Error("cannot encrypt the text under the generated key");
                    return false;
                }
                ctx.report.Line("ciphertext of \"%s\" (%u bytes): %s", strText.c_str(),
                                static_cast<unsigned>(vCipher.size()), Hex(vCipher.data(), vCipher.size()).c_str());
            }
            if (ctx.session.Driver().pfnDoWithRSAPrivateKey == nullptr) {
                return ctx.session.Missing("DoWithRSAPrivateKey");
            }
            UseChosenKeyId(ctx);
            unsigned char au1Out[TARNVOREL_RSA_OUTPUT_SIZE] = {};
            int iOutLen = 0;
            // Flag 1 asks for decryption. The driver returns the whole padded block and not just
            // the plaintext, so the padding is taken off below.
            const StepResult step = ctx.session.Call(
                "DoWithRSAPrivateKey",
                [&] {
                    return ctx.session.Driver().pfnDoWithRSAPrivateKey(ctx.session.KeyId().c_str(), ctx.session.Port(),
                                                                       vCipher.data(), static_cast<int>(vCipher.size()),
                                                                       1, au1Out, &iOutLen);
                },
                [](long long r) { return r == 1; });
            if (!step.bOk) {
                return false;
            }
            if (iOutLen <= 0 || iOutLen > TARNVOREL_RSA_OUTPUT_SIZE) {
                ctx.report.Error("DoWithRSAPrivateKey returned the length %d", iOutLen);
                return false;
            }
            const std::size_t uLen = static_cast<std::size_t>(iOutLen);
            ctx.report.Line("output block (%d bytes): %s", iOutLen, Hex(au1Out, uLen).c_str());
            ctx.report.Output("block", Hex(au1Out, uLen));
            // 00 02, non-zero padding, 00, the plaintext.
            std::size_t uZero = 2;
            // Starts behind the two header bytes and stops at the first zero or at the end.
            // Example for "tarnctl" under a 2048-bit key: 2 header bytes and 246 of padding put
            // the zero at index 248, which leaves 256 - 248 - 1 = 7 bytes.
            while (uZero < uLen && au1Out[uZero] != 0) {
                ++uZero;
            }
            // 11 is the smallest block the padding allows: 00 02, eight padding bytes and the 00.
            // A block of another shape is not an error here; it is printed as it came and only the
            // plaintext is left out.
            if (uLen >= 11 && au1Out[0] == 0 && au1Out[1] == 2 && uZero < uLen) {
                const std::string strPlain(reinterpret_cast<const char *>(au1Out) + uZero + 1, uLen - uZero - 1);
                ctx.report.Line("plaintext (%u bytes): %s", static_cast<unsigned>(strPlain.size()),
                                Hex(reinterpret_cast<const unsigned char *>(strPlain.data()), strPlain.size()).c_str());
                // Given as hexadecimal because a ciphertext from --in may decrypt to arbitrary
                // bytes.
                ctx.report.Output("plaintext", Hex(reinterpret_cast<const unsigned char *>(strPlain.data()), strPlain.size()));
            }
            // Writes the whole block, padding included, as the help text of --out says.
            return WriteOut(ctx, authority::Bytes(au1Out, au1Out + uLen));
        });
}

namespace {

// Containers on the key in the port's slot, through the token's own table.
bool CountContainers(CommandContext &ctx, u32 &u4Count)
{
    SlotFunctionList list{};
    // Size and version are filled in before the token is asked for its table, so it can tell which
    // layout the caller expects.
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    u32 au4Ids[CONTAINER_LIST_CAPACITY] = {};
    // Goes in as the capacity of au4Ids and comes back as the number of containers. The
    // identifiers themselves are not used.
    u4Count = CONTAINER_LIST_CAPACITY;
    u32 u4Result = ctx.session.Token().pfnGetFunctionList(&list);
    if (u4Result == 0) {
        // Slots count from 1 and ports from 0, so port 0 is slot 1. The call goes to the token
        // directly and not through the driver, which makes it an independent check of what
        // ClearKey did.
        u4Result = list.SlotEnumContainers(static_cast<u32>(ctx.session.Port()) + 1, au4Ids, &u4Count);
    }
    // Covers both calls: when the table could not be had, the enumeration is skipped and the first
    // code is reported.
    if (u4Result != 0) {
        ctx.report.Error("the software token did not list the key's containers (%08X)", u4Result);
        return false;
    }
    return true;
}

} // namespace

int CommandClear(int argc, char **argv)
{
    return RunCommand(kClear, argc, argv, true, nullptr, [](CommandContext &ctx) {
        u32 u4Before = 0, u4After = 0;
        // The first count comes after the generation, so that there is something on the key for
        // ClearKey to remove.
        if (!PrepareGenerated(ctx) || !CountContainers(ctx, u4Before)) {
            return false;
        }
        ctx.report.Line("containers before ClearKey: %u", u4Before);
        UseChosenKeyId(ctx);
        // The outcome is kept instead of returned at once, so that a failed ClearKey still shows
        // how many containers remain.
        const bool bCleared = ctx.session.Clear();
        if (!CountContainers(ctx, u4After)) {
            return false;
        }
        ctx.report.Line("containers after ClearKey: %u", u4After);
        ctx.report.Output("containers_before", std::to_string(u4Before), true);
        ctx.report.Output("containers_after", std::to_string(u4After), true);
        // Success needs both: the export reported it and the token lists no container any more.
        return bCleared && u4After == 0;
    });
}

int CommandDemo(int argc, char **argv)
{
    return RunCommand(kDemo, argc, argv, true, nullptr, [](CommandContext &ctx) {
        char szManufacturer[TARNVOREL_MANUFACTURER_SIZE] = {}, szProduct[TARNVOREL_PRODUCT_SIZE] = {};
        char szVersion[TARNVOREL_VERSION_SIZE] = {};
        ctx.session.Driver().pfnGetDllInfo(szManufacturer, szProduct, szVersion);
        ctx.report.Line("manufacturer : %s\nproduct      : %s\nversion      : %s", szManufacturer, szProduct, szVersion);
        // Uninitialize is called here explicitly so that its record belongs to the ones printed
        // below. After a failed step the rest of the chain is skipped, but the log is still
        // confirmed and shown.
        bool bOk = ctx.session.Initialize() && ctx.session.InsertAndAwait(ctx.key) && ctx.session.RemoveAndAwait() &&
                   ctx.session.Uninitialize();
        // The records are shown as stored: every one of the run first.
        bOk = ConfirmLeaveRecords(ctx.report, ctx.log) && bOk;
        ctx.report.Line("\nthe driver's records of this run, as the collector stored them (the first enter message\n"
                        "comes before logging has started and is not among them):");
        for (const std::string &strLine : ctx.log.Lines()) {
            // Printed through "%s" because a record may contain percent signs.
            ctx.report.Line("%s", strLine.c_str());
        }
        ctx.report.Line("%s", bOk ? "demo finished" : "demo FAILED");
        return bOk;
    });
}
