// The table of checks and the run over it.
#include <windows.h>

#include <cstring>
#include <exception>

#include "authority/TestAuthority.h"
#include "slot/SlotLibrary.h"
#include "slotcheck/CheckContext.h"
#include "slotcheck/CheckedTable.h"
#include "slotcheck/SlotEntries.h"

namespace slotcheck {
namespace {

#define KEY_OPS "GenerateKeyPairs DoWithRSAPrivateKey DoWithSM2PrivateKey4Sign ImportSignCert " \
                "ImportEncryptCertAndPrivateKey VerifyKey GetCert GetSignCertSerialNumber"
#define ALL_EXPORTS "Initialize Uninitialize WaitKeyEvent " KEY_OPS " ClearKey"

const std::vector<CheckDef> kChecks = {
    // The function table.
    {"table.header", "SlotGetFunctionList takes the driver's header (0x194, 2)", CheckLevel::ReadOnly,
     "Initialize",
     "Initialize returns 0: the driver never starts and every export fails", CheckTableHeader},
    {"table.entries", "no entry the driver calls is null", CheckLevel::ReadOnly, ALL_EXPORTS,
     "each export that calls a null entry fails with 0xE06F0010 (the driver's stand-in answers for the device)",
     CheckTableEntries},
    // The start and the key list.
    {"start.callback", "SlotSetEventCallback(4, 1, cb) as Initialize registers it", CheckLevel::ReadOnly,
     "Initialize WaitKeyEvent", "Initialize returns 0, and WaitKeyEvent never hears of a key",
     CheckStartCallback},
    {"start.initialize", "SlotInitialize answers 0", CheckLevel::ReadOnly, "Initialize",
     "Initialize returns 0 with the device's code in its leave message", CheckStartInitialize},
    {"start.slotlist", "SlotGetSlotList lists the keys present, ids 1 to 16", CheckLevel::ReadOnly, "WaitKeyEvent",
     "after a removal WaitKeyEvent waits on for the key it handed out, or takes a key for gone that is present",
     CheckStartSlotList},
    // The identity.
    {"identity.room", "SlotGetTarnId writes within its 32 bytes", CheckLevel::ReadOnly,
     "WaitKeyEvent " KEY_OPS " ClearKey",
     "the identifier overruns the driver's 32-byte buffer: the client's memory is corrupted in WaitKeyEvent and "
     "in every key operation",
     CheckIdentityRoom},
    {"identity.length", "SlotGetTarnId reports the length it wrote", CheckLevel::ReadOnly,
     "WaitKeyEvent " KEY_OPS " ClearKey",
     "the driver compares and hands out bytes the device never wrote: every key operation fails with 0xE06F0001 "
     "and WaitKeyEvent reports a wrong identifier",
     CheckIdentityLength},
    {"identity.text", "the identifier is 16 printable characters, stable", CheckLevel::ReadOnly,
     "WaitKeyEvent " KEY_OPS " ClearKey",
     "the authority's key identifiers never match the key: every key operation fails with 0xE06F0001",
     CheckIdentityText},
    // The records.
    {"records.device", "SlotGetDeviceInfo: number, usage, hashes, stable", CheckLevel::ReadOnly,
     "GenerateKeyPairs ImportEncryptCertAndPrivateKey VerifyKey ClearKey",
     "GenerateKeyPairs and VerifyKey take the key for one without key usage or sign their test with another hash; "
     "ClearKey derives its response from a wrong device number and is refused",
     CheckRecordsDevice},
    {"records.token", "SlotGetTokenInfo: capability bits 24, 25, stable", CheckLevel::ReadOnly, "VerifyKey",
     "VerifyKey's tests take the wrong path and report 0x1000 or 0x10000 on good keys", CheckRecordsToken},
    // The containers.
    {"containers.list", "SlotEnumContainers (room 32) and SlotGetContainerInfo", CheckLevel::ReadOnly, KEY_OPS,
     "the driver finds no container or the wrong one (0xE06F0006, 0xE06F0003 to 0xE06F0005)",
     CheckContainersList},
    {"containers.pubkeys", "SlotExportPublicKey agrees with the presence bits", CheckLevel::ReadOnly,
     "GenerateKeyPairs ImportSignCert ImportEncryptCertAndPrivateKey VerifyKey",
     "GenerateKeyPairs hands the authority a key the device does not use; ImportEncryptCertAndPrivateKey wraps "
     "the RSA-1024 session key under 65537 whatever the key's exponent; certificates do not match the key "
     "(0xE06F0008)",
     CheckContainersPublicKeys},
    // The certificates.
    {"certs.read", "SlotReadCert (4096): the length written, the key's own", CheckLevel::ReadOnly,
     "VerifyKey GetCert GetSignCertSerialNumber",
     "GetCert returns a cut or padded certificate; VerifyKey reports 0x1 or 0x2", CheckCertsRead},
    {"certs.room", "SlotReadCert, room too small: needed length, no overrun", CheckLevel::ReadOnly,
     "VerifyKey GetCert GetSignCertSerialNumber",
     "a certificate longer than the room overruns the caller's buffer, or its length cannot be learnt",
     CheckCertsSmallRoom},
    // The hash objects.
    {"hash.objects", "advertised hashes made, set, destroyed; unknown refused", CheckLevel::ReadOnly,
     "DoWithRSAPrivateKey DoWithSM2PrivateKey4Sign VerifyKey",
     "DoWithRSAPrivateKey fails for signature blocks of that hash, DoWithSM2PrivateKey4Sign for SM3; VerifyKey "
     "reports 0x1000 when it is the first advertised",
     CheckHashObjects},
    // The slot lock.
    {"lock.exclusive", "SlotLock on one slot excludes a second thread", CheckLevel::ReadOnly, KEY_OPS " ClearKey",
     "two exports on the same key run their device work at once: one call's PIN, container and hash state mix "
     "with the other's",
     CheckLockExclusive},
    {"lock.slots", "SlotLock on two slots: neither waits", CheckLevel::ReadOnly, KEY_OPS " ClearKey",
     "a call on one key waits for a call on another key", CheckLockSlots},
    // With the PIN.
    {"pin.verify", "SlotVerifyPin accepts the PIN (presented once)", CheckLevel::Pin,
     "GenerateKeyPairs DoWithRSAPrivateKey DoWithSM2PrivateKey4Sign ImportEncryptCertAndPrivateKey VerifyKey",
     "every private-key operation and key generation fails with the device's PIN code", CheckPinVerify},
    {"sign.existing", "existing signature keys sign every advertised hash", CheckLevel::Pin,
     "DoWithRSAPrivateKey DoWithSM2PrivateKey4Sign VerifyKey",
     "the authority refuses what the client signs with the key; VerifyKey reports 0x1000", CheckSignExisting},
    // Destructive.
    {"gen.container", "SlotCreateContainer: lowest free number; flag 0x33", CheckLevel::Destructive,
     "GenerateKeyPairs",
     "GenerateKeyPairs cannot reach the container the key identifier names (it creates at most 8)",
     CheckGenContainer},
    {"gen.rsa1024", "RSA-1024 key generation, both key pairs", CheckLevel::Destructive, "GenerateKeyPairs",
     "GenerateKeyPairs fails for key types 0, 1, 9, C, F, or returns a key the device does not use",
     CheckGenRsa1024},
    {"gen.rsa2048", "RSA-2048 key generation, both key pairs", CheckLevel::Destructive, "GenerateKeyPairs",
     "GenerateKeyPairs fails for key types 2, 3, A, D, G, or returns a key the device does not use",
     CheckGenRsa2048},
    {"gen.sm2", "SM2 key generation, both key pairs", CheckLevel::Destructive, "GenerateKeyPairs",
     "GenerateKeyPairs fails for key types 4, 5, B, E, H, or returns a point the device does not use",
     CheckGenSm2},
    {"gen.signverify", "the generated keys sign; host and device verify", CheckLevel::Destructive,
     "DoWithRSAPrivateKey DoWithSM2PrivateKey4Sign VerifyKey",
     "the authority refuses what the client signs with a new key; VerifyKey reports 0x1000", CheckGenSignVerify},
    {"gen.encdec", "the generated keys decrypt what the host encrypts", CheckLevel::Destructive,
     "DoWithRSAPrivateKey VerifyKey",
     "DoWithRSAPrivateKey's decryptions fail; VerifyKey reports 0x10000", CheckGenEncDec},
    {"import.rsa1024", "SlotImportKeyPair RSA-1024, wrapped on the host", CheckLevel::Destructive,
     "ImportEncryptCertAndPrivateKey",
     "ImportEncryptCertAndPrivateKey fails for key types C and F", CheckImportRsa1024},
    {"import.rsa2048", "SlotImportKeyPair RSA-2048, the authority's envelope", CheckLevel::Destructive,
     "ImportEncryptCertAndPrivateKey",
     "ImportEncryptCertAndPrivateKey fails for key types D and G", CheckImportRsa2048},
    {"import.sm2", "SlotImportKeyPair SM2, both ciphertext orders", CheckLevel::Destructive,
     "ImportEncryptCertAndPrivateKey",
     "ImportEncryptCertAndPrivateKey fails for key types E and H", CheckImportSm2},
    {"sm2.order", "SM2 ciphertext orders against capability bit 24", CheckLevel::Destructive,
     "VerifyKey ImportEncryptCertAndPrivateKey",
     "VerifyKey reports 0x10000 on good SM2 keys, or the encryption key import needs its retries or fails",
     CheckSm2Order},
    {"certs.write", "certificates written and read back, up to 4096 bytes", CheckLevel::Destructive,
     "ImportSignCert ImportEncryptCertAndPrivateKey GetCert VerifyKey",
     "ImportSignCert fails, or GetCert returns another certificate than the one imported", CheckCertsWrite},
    {"keyop.usage", "SlotSetKeyOperation 5, 9, 10 and usage read back", CheckLevel::Destructive,
     "GenerateKeyPairs ImportEncryptCertAndPrivateKey VerifyKey",
     "VerifyKey reports 0x100000 on good keys", CheckKeyOperation},
    {"keypair.selftest", "SlotTestKeyPair on good keys (bit 25)", CheckLevel::Destructive, "VerifyKey",
     "VerifyKey reports 0x1000 on good keys", CheckKeyPairSelfTest},
    {"devauth", "device authentication: fresh challenges, responses once", CheckLevel::Destructive,
     "ClearKey", "ClearKey fails, or a recorded response clears the key again", CheckDeviceAuth},
    {"inittoken", "SlotInitToken removes containers, keeps identity and PIN", CheckLevel::Destructive, "ClearKey",
     "a cleared key keeps its old keys and certificates, or loses its identity or PIN and cannot be enrolled again",
     CheckInitToken},
    // Events.
    {"events.remove", "removal event, on another thread, right slot", CheckLevel::Events, "WaitKeyEvent",
     "WaitKeyEvent never reports the removal: the client waits on for the key it handed out", CheckEventRemove},
    {"events.insert", "insertion event, on another thread, right slot", CheckLevel::Events, "WaitKeyEvent",
     "WaitKeyEvent never reports the key: the client cannot start its enrolment", CheckEventInsert},
    // Last: it judges every call of the run.
    {"table.stdcall", "every entry called returns with the stack as it found it", CheckLevel::ReadOnly,
     ALL_EXPORTS,
     "a cdecl entry leaves its arguments on the client's stack: the client crashes in the first export that "
     "calls it",
     CheckCallingConvention},
};

bool LevelAllowed(const CheckOptions &opt, CheckLevel level)
{
    switch (level) {
    case CheckLevel::ReadOnly: return true;
    case CheckLevel::Pin: return opt.bPin;
    case CheckLevel::Destructive: return opt.bDestructive && opt.bPin;
    case CheckLevel::Events: return opt.bEvents;
    }
    return false;
}

const char *LevelOption(CheckLevel level)
{
    switch (level) {
    case CheckLevel::Pin: return "--pin-stdin";
    case CheckLevel::Destructive: return "--destructive";
    case CheckLevel::Events: return "--events";
    default: return "";
    }
}

std::string VersionOf(const std::string &strPath)
{
    DWORD dwHandle = 0;
    const DWORD dwSize = GetFileVersionInfoSizeA(strPath.c_str(), &dwHandle);
    if (dwSize == 0) {
        return "none";
    }
    std::vector<u8> vInfo(dwSize);
    VS_FIXEDFILEINFO *pFixed = nullptr;
    UINT uLen = 0;
    if (!GetFileVersionInfoA(strPath.c_str(), 0, dwSize, vInfo.data())
        || !VerQueryValueA(vInfo.data(), "\\", reinterpret_cast<void **>(&pFixed), &uLen) || pFixed == nullptr
        || uLen < sizeof(VS_FIXEDFILEINFO)) {
        return "none";
    }
    return Fmt("%u.%u.%u.%u", HIWORD(pFixed->dwFileVersionMS), LOWORD(pFixed->dwFileVersionMS),
               HIWORD(pFixed->dwFileVersionLS), LOWORD(pFixed->dwFileVersionLS));
}

std::string ProgramFolderPath()
{
    char szPath[MAX_PATH] = {};
    const DWORD dwLen = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    if (dwLen == 0 || dwLen >= MAX_PATH) {
        return std::string();
    }
    char *pSlash = std::strrchr(szPath, '\\');
    if (pSlash != nullptr) {
        pSlash[1] = '\0';
    }
    return szPath;
}

// Loads the library by its full path, with the driver's flags for its own
// dependencies. False with the message to stop on.
bool LoadForCheck(CheckContext &ctx, RunIdentity *pIdentity, std::string *pstrWhy)
{
    std::string strGiven = ctx.opt.strLibraryPath.empty() ? ProgramFolderPath() + SLOT_LIBRARY_NAME
                                                          : ctx.opt.strLibraryPath;
    char szFull[MAX_PATH] = {};
    char *pszFile = nullptr;
    const DWORD dwLen = GetFullPathNameA(strGiven.c_str(), MAX_PATH, szFull, &pszFile);
    if (dwLen == 0 || dwLen >= MAX_PATH) {
        *pstrWhy = "the slot library path is too long or not valid: " + strGiven;
        return false;
    }
    ctx.strPath = szFull;
    pIdentity->strLibraryPath = szFull;
    pIdentity->strLibraryFile = pszFile != nullptr ? pszFile : szFull;
    const DWORD dwAttr = GetFileAttributesA(szFull);
    if (dwAttr == INVALID_FILE_ATTRIBUTES || (dwAttr & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *pstrWhy = std::string("no slot library at ") + szFull;
        return false;
    }
    pIdentity->strLibraryVersion = VersionOf(szFull);
    ctx.hModule = LoadLibraryExA(szFull, nullptr, SlotLoadLibraryFlags());
    if (ctx.hModule == nullptr) {
        *pstrWhy = Fmt("the slot library %s does not load (error %lu)", szFull, GetLastError());
        return false;
    }
    ctx.pfnGetFunctionList =
        reinterpret_cast<PFN_SlotGetFunctionList>(
        reinterpret_cast<void *>(GetProcAddress(ctx.hModule, SLOT_GET_FUNCTION_LIST_NAME)));
    if (ctx.pfnGetFunctionList == nullptr) {
        *pstrWhy = Fmt("the slot library %s has no export %s", szFull, SLOT_GET_FUNCTION_LIST_NAME);
        return false;
    }
    return true;
}

// What stops the run after a check, or empty.
std::string StopAfter(const CheckContext &ctx, const CheckDef &def)
{
    const std::string strId = def.pszId;
    if (strId == "table.header" && !ctx.bTableTaken) {
        return "the slot library refuses the table the driver sets (result " + Code(ctx.u4GetListResult)
               + "): nothing more can be checked";
    }
    if (strId == "start.slotlist" && ctx.bStarted && !ctx.bKey) {
        if (ctx.opt.u4SlotId != 0) {
            return Fmt("no key present in slot %u", ctx.opt.u4SlotId);
        }
        return "no key present: insert the key and run again";
    }
    if (strId == "identity.text" && ctx.opt.bDestructive && ctx.opt.bPin && !ctx.bDestructiveAllowed) {
        return "--destructive refused: the key in slot " + std::to_string(ctx.u4SlotId) + " carries "
               + (ctx.bTarnId ? "\"" + ctx.TarnIdText() + "\"" : "no readable identifier") + ", not \""
               + ctx.opt.strDestructiveTarnId + "\"; nothing was changed";
    }
    return std::string();
}

void FillIdentity(const CheckContext &ctx, RunIdentity *pIdentity)
{
    pIdentity->u4SlotId = ctx.u4SlotId;
    if (ctx.bTarnId) {
        pIdentity->strTarnId = ctx.TarnIdText();
    }
    if (ctx.bDev) {
        pIdentity->u4DeviceNumber = ctx.dev.m_u4DeviceNumber;
        pIdentity->bHaveDeviceNumber = true;
    }
}

CheckOutcome OutcomeOf(const CheckDef &def)
{
    CheckOutcome out;
    out.strId = def.pszId;
    out.strTitle = def.pszTitle;
    out.vExports = SplitNames(def.pszExports);
    out.strConsequence = def.pszConsequence;
    return out;
}

void Emit(const CheckContext &ctx, RunReport &report, CheckOutcome &&out)
{
    report.vOutcomes.push_back(std::move(out));
    if (ctx.opt.pfnOnOutcome) {
        ctx.opt.pfnOnOutcome(report.vOutcomes.back());
    }
}

// Uninitialize's part: the library is stopped before the last check, so
// that SlotFinalize's call counts too.
void FinalizeLibrary(CheckContext &ctx)
{
    if (ctx.bStarted) {
        ctx.T().SlotFinalize();
        ctx.bStarted = false;
    }
}

void RunChecks(CheckContext &ctx, RunReport &report)
{
    std::string strWhy;
    if (!LoadForCheck(ctx, &report.identity, &strWhy)) {
        report.bAborted = true;
        report.strAbort = strWhy;
        return;
    }
    for (const CheckDef &def : kChecks) {
        if (&def == &kChecks.back()) {
            FinalizeLibrary(ctx);
        }
        CheckOutcome out = OutcomeOf(def);
        if (!LevelAllowed(ctx.opt, def.level)) {
            SetSkip(out, std::string("needs ") + LevelOption(def.level)
                             + (def.level == CheckLevel::Destructive && !ctx.opt.bPin ? " and --pin-stdin" : ""));
        } else {
            try {
                def.pfnCheck(ctx, out);
            } catch (const std::exception &e) {
                SetFail(out, std::string("the check stopped: ") + e.what());
            } catch (...) {
                SetFail(out, "the check stopped");
            }
        }
        if (std::string(def.pszId) == "identity.text" && ctx.opt.bDestructive && ctx.opt.bPin) {
            ctx.bDestructiveAllowed = ctx.bTarnId && ctx.TarnIdText() == ctx.opt.strDestructiveTarnId
                                      && ctx.u4TarnIdLen == ctx.opt.strDestructiveTarnId.size();
            if (ctx.bDestructiveAllowed && ctx.opt.pfnOnNotice) {
                ctx.opt.pfnOnNotice(
                    "--destructive: the key " + ctx.TarnIdText() + " in slot " + std::to_string(ctx.u4SlotId)
                    + " will be changed: containers made, key pairs generated and imported, certificates "
                      "written, and at the end every container of the key removed (SlotInitToken).");
            }
        }
        FillIdentity(ctx, &report.identity);
        const std::string strStop = StopAfter(ctx, def);
        Emit(ctx, report, std::move(out));
        if (!strStop.empty()) {
            report.bAborted = true;
            report.strAbort = strStop;
            // The calling convention of what was called still counts.
            const CheckDef &last = kChecks.back();
            if (ctx.bTableCalled && std::string(def.pszId) != last.pszId) {
                FinalizeLibrary(ctx);
                CheckOutcome outLast = OutcomeOf(last);
                last.pfnCheck(ctx, outLast);
                Emit(ctx, report, std::move(outLast));
            }
            return;
        }
    }
}

} // namespace

const char *CheckResultText(CheckResult result)
{
    switch (result) {
    case CheckResult::Pass: return "PASS";
    case CheckResult::Fail: return "FAIL";
    default: return "SKIP";
    }
}

u32 RunReport::Count(CheckResult result) const
{
    u32 u4Count = 0;
    for (const CheckOutcome &out : vOutcomes) {
        u4Count += out.result == result ? 1 : 0;
    }
    return u4Count;
}

const std::vector<CheckDef> &CheckTable()
{
    return kChecks;
}

const CheckDef *FindCheck(const std::string &strId)
{
    for (const CheckDef &def : kChecks) {
        if (strId == def.pszId) {
            return &def;
        }
    }
    return nullptr;
}

RunReport RunSlotCheck(const CheckOptions &options)
{
    RunReport report;
    report.level = options.bDestructive && options.bPin ? CheckLevel::Destructive
                   : options.bPin                      ? CheckLevel::Pin
                                                       : CheckLevel::ReadOnly;
    report.bEvents = options.bEvents;
    try {
        CheckContext ctx(options);
        ctx.dwCheckThread = GetCurrentThreadId();
        ResetCheckedRecords();
        ResetSeenEvents();
        RunChecks(ctx, report);
    } catch (const std::exception &e) {
        report.bAborted = true;
        report.strAbort = std::string("the run stopped: ") + e.what();
    } catch (...) {
        report.bAborted = true;
        report.strAbort = "the run stopped";
    }
    return report;
}

} // namespace slotcheck
