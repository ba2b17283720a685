#include "TokenCommand.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ClientLibrary.h" // Hex()
#include "SoftTokenChannelClient.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Ports count from 0 and slots from 1, so the highest port is one below the highest slot: port 15
// is slot 16.
constexpr u32 kLastPort = SLOT_ID_MAX - 1;
constexpr u32 kDefaultRetries = 10;
constexpr u32 kDefaultContainers = 16;

// The help texts spell out defaults and ranges as plain words. A change to kDefaultRetries,
// kDefaultContainers or a channel limit has to be made here too, and in the messages of
// ParseOptions.
const char *const kGeneralHelp =
    "usage: tarnctl token <insert|remove|list|fault|reset> [--pid N] [options]\n"
    "  Reaches the software token that a running process (an enrolment client) has loaded,\n"
    "  through the token's control channel. --pid N names the process; without it, the only\n"
    "  process serving a token is used. --help after a subcommand describes it.\n";

const char *const kInsertHelp =
    "usage: tarnctl token insert [--pid N] --id TEXT (--pin-stdin | --pin PIN) [options]\n"
    "  Inserts a software key; the client's WaitKeyEvent reports it.\n"
    "  --port N            USB port 0 to 15 (default 0)\n"
    "  --id TEXT           the key's authority key identifier, 1 to 32 bytes\n"
    "  --pin-stdin         read the user PIN from the first line of standard input\n"
    "  --pin PIN           the user PIN (visible to other programs; prefer --pin-stdin)\n"
    "  --retries N         wrong PINs before it locks, 1 to 255 (default 10)\n"
    "  --device-number N   the device number (default 0x20260001 + slot)\n"
    "  --capability N      the capability word (bit 24 C1C3C2, bit 25 self-test; default 0)\n"
    "  --key-usage 0|1     key-usage support (default 0)\n"
    "  --hash-rsa1024 M, --hash-rsa2048 M, --hash-sm2 M\n"
    "                      supported hashes per key class, bits 0 md5, 1 sha1, 2 sha256,\n"
    "                      3 sha384, 4 sha512, 5 sm3 (default 0x3F, all)\n"
    "  --containers N      containers allowed, 1 to 255 (default 16)\n"
    "  Numbers are decimal or 0x-prefixed hexadecimal.\n";

const char *const kRemoveHelp =
    "usage: tarnctl token remove [--pid N] [--port N]\n"
    "  Removes the key on the USB port (default 0); the client's WaitKeyEvent reports it.\n";

const char *const kListHelp =
    "usage: tarnctl token list [--pid N]\n"
    "  Lists the keys present: port, identifier, state (ready, logged-in, PIN-locked),\n"
    "  the PIN tries left of the key's limit, containers.\n";

const char *const kFaultHelp =
    "usage: tarnctl token fault [--pid N] --entry N [--code C] [--count K]\n"
    "  The next K calls (default 1) of the slot library's entry N (0 to 98, 99 for\n"
    "  SlotGetFunctionList, 100 for the event queue) return code C (default 0x5A0000FF,\n"
    "  never 0); --count 0 clears the entry's fault. Test-only: the process must have\n"
    "  started the token with TARN_SOFTTOKEN_TEST_CONTROLS=1 in its environment.\n";

const char *const kResetHelp =
    "usage: tarnctl token reset [--pid N]\n"
    "  Removes every key (the client hears each removal) and clears faults and call counts.\n";

// Returns the exit code, so that a caller can complain and leave in one statement. The help goes
// to stderr here; help that was asked for goes to stdout with exit code 0.
int Usage(const std::string &strWhy, const char *pszHelp)
{
    std::fprintf(stderr, "tarnctl: %s\n%s", strWhy.c_str(), pszHelp);
    return kExitUsage;
}

// A whole number, decimal or 0x-prefixed hexadecimal, in [u4Min, u4Max];
// nothing else counts (no sign, no spaces, no trailing characters).
bool ParseNumber(const char *psz, u32 u4Min, u32 u4Max, u32 *pu4Out)
{
    // A null pointer stands for a missing value, which is how an option at the end of the command
    // line is refused.
    if (psz == nullptr || *psz == '\0')
        return false;
    // A leading zero alone does not change the base: "010" is ten, not eight.
    u32 u4Base = 10;
    if (psz[0] == '0' && (psz[1] == 'x' || psz[1] == 'X')) {
        u4Base = 16;
        psz += 2;
        if (*psz == '\0')
            return false;
    }
    u64 u8Value = 0;
    for (; *psz != '\0'; ++psz) {
        u32 u4Digit;
        if (*psz >= '0' && *psz <= '9')
            u4Digit = static_cast<u32>(*psz - '0');
        else if (u4Base == 16 && *psz >= 'a' && *psz <= 'f')
            u4Digit = static_cast<u32>(*psz - 'a' + 10);
        else if (u4Base == 16 && *psz >= 'A' && *psz <= 'F')
            u4Digit = static_cast<u32>(*psz - 'A' + 10);
        else
            return false;
        // "0x3F" gives 3, then 3 * 16 + 15 = 63. The value is at most 32 bits before each step, so
        // the 64-bit product cannot wrap, and the test below stops a long run of digits at the
        // first excess.
        u8Value = u8Value * u4Base + u4Digit;
        if (u8Value > 0xFFFFFFFFull)
            return false;
    }
    // The output is written after this last test, so on failure it keeps the value it had, such as
    // a default.
    if (u8Value < u4Min || u8Value > u4Max)
        return false;
    *pu4Out = static_cast<u32>(u8Value);
    return true;
}

// The PIN from the first line of standard input, without its line end.
bool ReadPinFromStdin(char *pszPin, u32 u4Capacity, std::string &strError)
{
    // Reads through the Windows handle a byte at a time, so nothing after the first line is
    // consumed and no stdio buffer holds a copy of the PIN.
    HANDLE hIn = GetStdHandle(STD_INPUT_HANDLE);
    if (hIn == nullptr || hIn == INVALID_HANDLE_VALUE) {
        strError = "--pin-stdin: no standard input";
        return false;
    }
    u32 u4Len = 0;
    for (;;) {
        char c = 0;
        DWORD dwGot = 0;
        // End of input and a failed read end the PIN just as a newline does; an empty first line
        // gives an empty PIN and still succeeds.
        if (!ReadFile(hIn, &c, 1, &dwGot, nullptr) || dwGot == 0 || c == '\n')
            break;
        // Keeps one byte free for the terminator. Past that the read is refused rather than cut
        // short, as a shortened PIN would be set on the key without notice; the part already read
        // is cleared first.
        if (u4Len + 1 >= u4Capacity) {
            SecureZeroMemory(pszPin, u4Capacity);
            strError = "--pin-stdin: the PIN is longer than " + std::to_string(CHANNEL_PIN_MAX) + " characters";
            return false;
        }
        pszPin[u4Len++] = c;
    }
    // Input with CR LF line ends leaves a carriage return before the newline, which would
    // otherwise become part of the PIN.
    if (u4Len > 0 && pszPin[u4Len - 1] == '\r')
        --u4Len;
    pszPin[u4Len] = '\0';
    return true;
}

// Holds the parsed command line with the defaults for what was not given. The bHave flags exist
// because a value cannot show whether it was given: entry 0 and device number 0 are both valid.
struct TokenOptions {
    // 0 means that no process was named; --pid refuses 0, so the two cases stay apart.
    u32 u4Pid = 0;
    u32 u4Port = 0;
    bool bHaveId = false;
    bool bHavePin = false;
    bool bPinStdin = false;
    bool bHaveEntry = false;
    bool bHaveDeviceNumber = false;
    SoftKeyConfig cfg{};
    u32 u4Entry = 0;
    u32 u4Code = SOFT_E_INJECTED;
    u32 u4Count = 1;
    // Runs on every way out of CommandToken once the options exist. SecureZeroMemory is used
    // because a plain memset on memory about to be freed may be optimised away.
    ~TokenOptions() { SecureZeroMemory(cfg.szUserPin, sizeof(cfg.szUserPin)); }
};

// Which options a subcommand takes.
enum OptionSet : u32 {
    // Single bits, so that a subcommand can combine them: insert takes OPT_PORT | OPT_INSERT,
    // which is 3. An option outside the set falls through to the unknown option message.
    OPT_PORT = 1,
    OPT_INSERT = 2,
    OPT_FAULT = 4,
};

bool ParseOptions(int argc, char **argv, u32 u4Set, TokenOptions &opts, std::string &strError)
{
    u32 au4HashMask[CHANNEL_HASH_CLASSES] = {CHANNEL_HASH_MASK_ALL, CHANNEL_HASH_MASK_ALL, CHANNEL_HASH_MASK_ALL};
    opts.cfg.u4MaxPinRetries = kDefaultRetries;
    opts.cfg.u4MaxContainers = kDefaultContainers;
    for (int i = 3; i < argc; ++i) {
        const std::string strArg = argv[i];
        const char *pszValue = i + 1 < argc ? argv[i + 1] : nullptr;
        auto number = [&](u32 u4Min, u32 u4Max, u32 *pu4Out, const char *pszWhat) {
            if (!ParseNumber(pszValue, u4Min, u4Max, pu4Out)) {
                strError = strArg + " takes " + pszWhat;
                return false;
            }
            ++i;
            return true;
        };
        if (strArg == "--pid") {
            if (!number(1, 0xFFFFFFFF, &opts.u4Pid, "a process id"))
                return false;
        } else if (strArg == "--port" && (u4Set & OPT_PORT)) {
            if (!number(0, kLastPort, &opts.u4Port, "a USB port, 0 to 15"))
                return false;
        } else if (strArg == "--id" && (u4Set & OPT_INSERT)) {
            const size_t uLen = pszValue == nullptr ? 0 : std::strlen(pszValue);
            if (uLen == 0 || uLen > TARN_ID_MAX_LEN) {
                strError = "--id takes an identifier of 1 to 32 bytes";
                return false;
            }
            std::memcpy(opts.cfg.au1TarnId, pszValue, uLen);
            opts.cfg.u4TarnIdLen = static_cast<u32>(uLen);
            opts.bHaveId = true;
            ++i;
        } else if (strArg == "--pin" && (u4Set & OPT_INSERT)) {
            const size_t uLen = pszValue == nullptr ? 0 : std::strlen(pszValue);
            if (pszValue == nullptr || uLen > CHANNEL_PIN_MAX) {
                strError = "--pin takes a PIN of at most 63 characters";
                return false;
            }
            std::memcpy(opts.cfg.szUserPin, pszValue, uLen);
            opts.bHavePin = true;
            ++i;
        } else if (strArg == "--pin-stdin" && (u4Set & OPT_INSERT)) {
            opts.bPinStdin = true;
        } else if (strArg == "--retries" && (u4Set & OPT_INSERT)) {
            if (!number(1, CHANNEL_RETRIES_MAX, &opts.cfg.u4MaxPinRetries, "a count of tries, 1 to 255"))
                return false;
        } else if (strArg == "--device-number" && (u4Set & OPT_INSERT)) {
            if (!number(0, 0xFFFFFFFF, &opts.cfg.u4DeviceNumber, "a 32-bit number"))
                return false;
            opts.bHaveDeviceNumber = true;
        } else if (strArg == "--capability" && (u4Set & OPT_INSERT)) {
            if (!number(0, 0xFFFFFFFF, &opts.cfg.u4Capability, "a 32-bit word"))
                return false;
        } else if (strArg == "--key-usage" && (u4Set & OPT_INSERT)) {
            u32 u4Usage = 0;
            if (!number(0, 1, &u4Usage, "0 or 1"))
                return false;
            opts.cfg.u1KeyUsageSupport = static_cast<u8>(u4Usage);
        } else if ((strArg == "--hash-rsa1024" || strArg == "--hash-rsa2048" || strArg == "--hash-sm2")
                   && (u4Set & OPT_INSERT)) {
            const u32 u4Class = strArg == "--hash-rsa1024" ? SOFT_HASHSUP_RSA1024
                                : strArg == "--hash-rsa2048" ? SOFT_HASHSUP_RSA2048
                                                             : SOFT_HASHSUP_SM2;
            if (!number(0, CHANNEL_HASH_MASK_ALL, &au4HashMask[u4Class], "a mask of hashes, 0 to 0x3F"))
                return false;
        } else if (strArg == "--containers" && (u4Set & OPT_INSERT)) {
            if (!number(1, CHANNEL_CONTAINERS_MAX, &opts.cfg.u4MaxContainers, "a count of containers, 1 to 255"))
                return false;
        } else if (strArg == "--entry" && (u4Set & OPT_FAULT)) {
            if (!number(0, SOFT_ENTRY_EVENT_QUEUE, &opts.u4Entry, "an entry index, 0 to 100"))
                return false;
            opts.bHaveEntry = true;
        } else if (strArg == "--code" && (u4Set & OPT_FAULT)) {
            // A fault answering 0 would be a success that did nothing.
            if (!number(1, 0xFFFFFFFF, &opts.u4Code, "a 32-bit result code other than 0"))
                return false;
        } else if (strArg == "--count" && (u4Set & OPT_FAULT)) {
            if (!number(0, 0xFFFFFFFF, &opts.u4Count, "a count of calls"))
                return false;
        } else {
            strError = "unknown option " + strArg + " for token " + argv[2];
            return false;
        }
    }
    if (u4Set & OPT_INSERT) {
        if (!opts.bHaveId) {
            strError = "token insert needs --id";
            return false;
        }
        if (opts.bHavePin == opts.bPinStdin) {
            strError = "token insert needs one of --pin-stdin and --pin";
            return false;
        }
        for (u32 c = 0; c < CHANNEL_HASH_CLASSES; ++c)
            for (u32 h = 0; h < 6; ++h)
                opts.cfg.au4HashSup[c][h] = (au4HashMask[c] >> h) & 1;
        opts.cfg.u4Size = sizeof(SoftKeyConfig);
        opts.cfg.u4SlotId = opts.u4Port + 1;
        if (!opts.bHaveDeviceNumber)
            opts.cfg.u4DeviceNumber = 0x20260001 + opts.cfg.u4SlotId; // as SoftTokenDefaultConfig
    }
    if ((u4Set & OPT_FAULT) && !opts.bHaveEntry) {
        strError = "token fault needs --entry";
        return false;
    }
    return true;
}

const char *TokenCodeName(u32 u4Code)
{
    switch (u4Code) {
    case SOFT_E_NO_SLOT: return "SOFT_E_NO_SLOT: no such slot";
    case SOFT_E_NO_KEY: return "SOFT_E_NO_KEY: no key on that port";
    case SOFT_E_SLOT_OCCUPIED: return "SOFT_E_SLOT_OCCUPIED: a key is on that port already";
    case SOFT_E_BAD_ARGUMENT: return "SOFT_E_BAD_ARGUMENT: the token refused the configuration";
    case SOFT_E_INTERNAL: return "SOFT_E_INTERNAL: the token failed inside (the event was not queued)";
    case SOFT_E_EVENT_TIMEOUT:
        return "SOFT_E_EVENT_TIMEOUT: done, but the client's callback did not take the event in time";
    case SOFT_E_CRYPTO: return "SOFT_E_CRYPTO: the token's cryptography did not start";
    case SOFT_E_TEST_ONLY:
        return "SOFT_E_TEST_ONLY: a test-only control, and that process did not start the token with "
               "TARN_SOFTTOKEN_TEST_CONTROLS=1";
    case SOFT_E_STORE_UNAVAILABLE:
        return "SOFT_E_STORE_UNAVAILABLE: the stored key file of that port cannot be read now (see the token's store "
               "report); the insertion would replace the stored key";
    case SOFT_E_STORE_WRITE: return "SOFT_E_STORE_WRITE: the token's store could not be written";
    default: return ChannelCodeText(u4Code);
    }
}

// Serves errors of the channel and of the token alike. SOFT_E_EVENT_TIMEOUT also ends here with
// exit code 1 although its text says the operation was done, so that code does not prove that
// nothing changed.
int Failed(const char *pszSub, u32 u4Code)
{
    const char *pszText = TokenCodeName(u4Code);
    std::fprintf(stderr, "tarnctl: token %s failed: %08X%s%s\n", pszSub, static_cast<unsigned>(u4Code),
                 pszText != nullptr ? " " : "", pszText != nullptr ? pszText : "");
    return kExitFailed;
}

std::string PrintableId(const u8 *pu1, u32 u4Len)
{
    // One byte outside 0x20 to 0x7E turns the whole identifier into hexadecimal, so control
    // characters never reach the terminal. The bytes 41 42 print as AB; 41 0A gets the hex: form.
    for (u32 i = 0; i < u4Len; ++i)
        if (pu1[i] < 0x20 || pu1[i] > 0x7E)
            return "hex:" + Hex(pu1, u4Len);
    return std::string(reinterpret_cast<const char *>(pu1), u4Len);
}

const char *StateText(u32 u4State)
{
    switch (u4State) {
    case CHANNEL_KEY_READY: return "ready";
    case CHANNEL_KEY_LOGGED_IN: return "logged-in";
    case CHANNEL_KEY_PIN_LOCKED: return "PIN-locked";
    default: return "?";
    }
}

void PrintList(u32 u4Pid, const ChannelKeyList &list)
{
    std::printf("process %lu: %lu key%s\n", static_cast<unsigned long>(u4Pid), static_cast<unsigned long>(list.u4Count),
                list.u4Count == 1 ? "" : "s");
    for (u32 i = 0; i < list.u4Count; ++i) {
        const ChannelKeyInfo &key = list.aKeys[i];
        std::printf("  port %lu  id %s  state %s  PIN tries left %lu of %lu  containers %lu/%lu\n",
                    static_cast<unsigned long>(key.u4SlotId - 1), PrintableId(key.au1TarnId, key.u4TarnIdLen).c_str(),
                    StateText(key.u4State), static_cast<unsigned long>(key.u4PinRetries),
                    static_cast<unsigned long>(key.u4MaxPinRetries), static_cast<unsigned long>(key.u4Containers),
                    static_cast<unsigned long>(key.u4MaxContainers));
        for (u32 c = 0; c < key.u4Containers; ++c) {
            const u8 u1 = key.au1Flags[c];
            std::printf("    container %u:%s%s%s%s%s\n", key.au1Number[c], u1 == 0 ? " empty" : "",
                        (u1 & CHANNEL_CNT_SIGN_PAIR) ? " signature-pair" : "",
                        (u1 & CHANNEL_CNT_SIGN_CERT) ? " signature-cert" : "",
                        (u1 & CHANNEL_CNT_EXCH_PAIR) ? " exchange-pair" : "",
                        (u1 & CHANNEL_CNT_EXCH_CERT) ? " exchange-cert" : "");
        }
    }
}

} // namespace

int CommandToken(int argc, char **argv)
{
    if (argc < 3)
        return Usage("token needs a subcommand", kGeneralHelp);
    const std::string strSub = argv[2];
    if (strSub == "--help" || strSub == "-h" || strSub == "help") {
        std::printf("%s", kGeneralHelp);
        return 0;
    }
    // One row per subcommand ties its name to the operation sent, the options it accepts and its
    // help. A new one also needs a case in the switch at the end, or it succeeds without printing
    // anything.
    struct Sub {
        const char *pszName;
        u32 u4Op;
        u32 u4Set;
        const char *pszHelp;
    };
    static const Sub s_aSubs[] = {
        {"insert", CHANNEL_OP_INSERT, OPT_PORT | OPT_INSERT, kInsertHelp},
        {"remove", CHANNEL_OP_REMOVE, OPT_PORT, kRemoveHelp},
        {"list", CHANNEL_OP_LIST, 0, kListHelp},
        {"fault", CHANNEL_OP_FAULT, OPT_FAULT, kFaultHelp},
        {"reset", CHANNEL_OP_RESET, 0, kResetHelp},
    };
    const Sub *pSub = nullptr;
    for (const Sub &sub : s_aSubs)
        if (strSub == sub.pszName)
            pSub = &sub;
    if (pSub == nullptr)
        return Usage("unknown token subcommand " + strSub, kGeneralHelp);
    // Looked for before parsing, so --help works beside incomplete or wrong options and needs no
    // running token.
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s", pSub->pszHelp);
            return 0;
        }
    }
    std::unique_ptr<TokenOptions> pOpts(new TokenOptions());
    TokenOptions &opts = *pOpts;
    std::string strError;
    if (!ParseOptions(argc, argv, pSub->u4Set, opts, strError))
        return Usage(strError, pSub->pszHelp);
    // Comes after parsing, so a faulty command line does not wait for input. The capacity is the
    // longest PIN plus its terminator.
    if (opts.bPinStdin && !ReadPinFromStdin(opts.cfg.szUserPin, CHANNEL_PIN_MAX + 1, strError))
        return Usage(strError, pSub->pszHelp);

    u32 u4Pid = 0;
    // Given 0, it has to find the process by itself; the id it returns, not the option, is used
    // from here on.
    u32 u4Result = ChannelFindServer(opts.u4Pid, &u4Pid);
    if (u4Result != SOFT_OK)
        return Failed(pSub->pszName, u4Result);
    std::unique_ptr<ChannelRequest> pReq(new ChannelRequest());
    // The fields are filled alike for every operation; those a subcommand has no option for carry
    // the defaults of TokenOptions.
    pReq->u4Op = pSub->u4Op;
    pReq->cfg = opts.cfg;
    pReq->u4SlotId = opts.u4Port + 1;
    pReq->u4Entry = opts.u4Entry;
    pReq->u4Code = opts.u4Code;
    pReq->u4Count = opts.u4Count;
    std::unique_ptr<ChannelResponse> pResp(new ChannelResponse());
    u4Result = ChannelCall(u4Pid, *pReq, pResp.get());
    // The request holds a second copy of the PIN, so it is cleared right after the call, before
    // the result is looked at and any return is taken.
    ChannelWipeRequest(pReq.get());
    // Two results are in play: whether the call got through, and what the token answered. The
    // status in the response is read just when the call itself succeeded.
    if (u4Result == SOFT_OK)
        u4Result = pResp->u4Status;
    if (u4Result != SOFT_OK)
        return Failed(pSub->pszName, u4Result);
    const unsigned long ulPid = u4Pid;
    // Reached on success alone. Apart from the list, the messages repeat what was asked for, taken
    // from the options and not from the response.
    switch (pSub->u4Op) {
    case CHANNEL_OP_INSERT:
        std::printf("inserted key %s on USB port %lu in process %lu\n",
                    PrintableId(opts.cfg.au1TarnId, opts.cfg.u4TarnIdLen).c_str(),
                    static_cast<unsigned long>(opts.u4Port), ulPid);
        break;
    case CHANNEL_OP_REMOVE:
        std::printf("removed the key on USB port %lu in process %lu\n", static_cast<unsigned long>(opts.u4Port), ulPid);
        break;
    case CHANNEL_OP_LIST:
        PrintList(u4Pid, pResp->list);
        break;
    case CHANNEL_OP_FAULT:
        std::printf("process %lu: the next %lu calls of entry %lu return %08lX\n", ulPid,
                    static_cast<unsigned long>(opts.u4Count), static_cast<unsigned long>(opts.u4Entry),
                    static_cast<unsigned long>(opts.u4Code));
        break;
    case CHANNEL_OP_RESET:
        std::printf("process %lu: every key removed, faults and call counts cleared\n", ulPid);
        break;
    }
    return 0;
}
