// tarnctl: the enrolment client's side for people. One subcommand per export
// of TarnVorel.dll, the test authority, and the whole enrolment.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ClientSession.h"
#include "Commands.h"
#include "Options.h"
#include "TokenCommand.h"
#include "TraceSwitch.h"
#include "toolkit/BigNum.h"

namespace {

// Subcommands slot in here, one line each.
const CommandEntry kCommands[] = {
    {"info", CommandInfo, "the driver's manufacturer, product and version (GetDllInfo)"},
    {"wait", CommandWait, "a key's insertion and removal through WaitKeyEvent"},
    {"generate", CommandGenerate, "generate the key pairs (GenerateKeyPairs)"},
    {"sign", CommandSign, "RSA signature (DoWithRSAPrivateKey, flag 0)"},
    {"decrypt", CommandDecrypt, "RSA decryption (DoWithRSAPrivateKey, flag 1)"},
    {"sm2-sign", CommandSm2Sign, "SM2 signature (DoWithSM2PrivateKey4Sign)"},
    {"import-sign-cert", CommandImportSignCert, "import the signing certificate (ImportSignCert)"},
    {"import-enc", CommandImportEnc, "import the encryption certificate and key (ImportEncryptCertAndPrivateKey)"},
    {"get-cert", CommandGetCert, "read the certificates back (GetCert)"},
    {"serial", CommandSerial, "the signing certificate's serial number (GetSignCertSerialNumber)"},
    {"verify", CommandVerify, "verify a key and name its failed checks (VerifyKey)"},
    {"clear", CommandClear, "clear a key (ClearKey)"},
    {"finish", CommandFinish, "Finish on an inserted key"},
    {"issue", CommandIssue, "the test authority: a certificate for a DER public key"},
    {"enroll", CommandEnroll, "the whole enrolment of a key, or of every key type (--all)"},
    {"demo", CommandDemo, "a key insertion and removal, with the driver's log"},
    {"token", CommandToken, "the software token loaded in another running process (insert|remove|list|fault|reset)"},
};

void PrintUsage(FILE *pOut)
{
    std::fprintf(pOut, "usage: tarnctl [--store DIR] [--trace] <command> [options]\n"
                       "Calls TarnVorel.dll's exports against the software token beside it, each call shown with\n"
                       "the detailed result code from the driver's log. tarnctl <command> --help describes a command.\n"
                       "commands:\n");
    for (const CommandEntry &c : kCommands) {
        std::fprintf(pOut, "  %-17s %s\n", c.pszName, c.pszSummary);
    }
    std::fprintf(pOut, "options before the command:\n"
                       "  --store DIR       keep the software token's keys in DIR across runs (default: the per-user\n"
                       "                    folder %%APPDATA%%\\TarnVorel\\SoftToken); without it they last one run\n"
                       "  --trace           the driver's slot-call trace on for this run (the configuration file\n"
                       "                    is not changed); each session's traced calls are held against the\n"
                       "                    software token's counts\n");
    std::fprintf(pOut, "exit codes: 0 done, 1 failed (the code and its meaning are printed), 2 usage error\n");
}

// Options before the command that hold for the whole run: --store DIR (or
// --store=DIR) and --trace. They are taken out of argv, so that each command sees its own.
bool TakeGlobalOptions(int &argc, char **argv)
{
    while (argc >= 2) {
        const std::string strArg = argv[1];
        int iUsed = 0;
        std::string strFolder;
        if (strArg == "--trace") {
            SetSlotTraceWanted(true);
            for (int i = 1; i + 1 < argc; ++i) {
                argv[i] = argv[i + 1];
            }
            --argc;
            argv[argc] = nullptr;
            continue;
        }
        if (strArg == "--store") {
            if (argc < 3 || argv[2][0] == '\0' || std::strncmp(argv[2], "--", 2) == 0) {
                std::fprintf(stderr, "tarnctl: --store takes a folder (or default)\n");
                return false;
            }
            strFolder = argv[2];
            iUsed = 2;
        } else if (strArg.compare(0, 8, "--store=") == 0) {
            strFolder = strArg.substr(8);
            if (strFolder.empty()) {
                std::fprintf(stderr, "tarnctl: --store takes a folder (or default)\n");
                return false;
            }
            iUsed = 1;
        } else {
            return true;
        }
        SetTokenStore(strFolder);
        for (int i = 1; i + iUsed < argc; ++i) {
            argv[i] = argv[i + iUsed];
        }
        argc -= iUsed;
        argv[argc] = nullptr;
    }
    return true;
}

int Run(int argc, char **argv)
{
    // Must come before argv[1] is read as the command, since until then it may still be a store
    // option.
    if (!TakeGlobalOptions(argc, argv)) {
        PrintUsage(stderr);
        return TARNCTL_EXIT_USAGE;
    }
    // Also reached when store options were the whole command line.
    if (argc < 2) {
        std::fprintf(stderr, "tarnctl: no command\n");
        PrintUsage(stderr);
        return TARNCTL_EXIT_USAGE;
    }
    const std::string strCommand = argv[1];
    if (strCommand == "help" || strCommand == "--help" || strCommand == "-h") {
        if (argc > 2) {
            // "tarnctl help sign" is "tarnctl sign --help".
            for (const CommandEntry &c : kCommands) {
                if (std::strcmp(argv[2], c.pszName) == 0) {
                    // A writable array, because argv elements are char * and a string literal is
                    // const.
                    char szHelp[] = "--help";
                    char *apsz[] = {argv[0], argv[2], szHelp};
                    // The command gets the same layout as in a direct call: program, command name,
                    // option. Its result becomes the exit code; arguments after the name are
                    // ignored.
                    return c.pfnRun(3, apsz);
                }
            }
            std::fprintf(stderr, "tarnctl: unknown command %s\n", argv[2]);
            PrintUsage(stderr);
            return TARNCTL_EXIT_USAGE;
        }
        PrintUsage(stdout);
        return TARNCTL_EXIT_OK;
    }
    for (const CommandEntry &c : kCommands) {
        if (strCommand == c.pszName) {
            // The command sees its own name at argv[1] and its options from argv[2] on, and its
            // return value becomes the process's exit code.
            return c.pfnRun(argc, argv);
        }
    }
    std::fprintf(stderr, "tarnctl: unknown command %s\n", strCommand.c_str());
    PrintUsage(stderr);
    return TARNCTL_EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv)
{
    // Has to precede the first output to stdout. Unbuffered, each line leaves the process at once
    // and keeps its place among the lines on stderr, even when both go to a pipe or file.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // tarnctl's own libgcrypt (digests, ciphertexts, the test authority's
    // keys) starts with the toolkit's log handler in place before any other
    // use, so that its notes never reach tarnctl's streams.
    BigNumInit();
    // An exception that no command handled ends here as exit code 1 instead of terminating the
    // process without one.
    try {
        return Run(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "tarnctl: out of memory\n");
        return TARNCTL_EXIT_FAILED;
    }
}
