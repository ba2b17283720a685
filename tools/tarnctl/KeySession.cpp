#include "KeySession.h"

#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "Digests.h"
#include "Options.h"
#include "TraceSwitch.h"
#include "tarnvorel/TarnVorel.h"
#include "toolkit/Der.h"

namespace {

// The fields are the type character, the class name, whether the type is double (has a temporary
// key pair as well) and the key class. The name is more than display text: Generate compares it
// with "RSA-2048" to decide on its progress message.
const std::vector<KeyTypeInfo> kKeyTypes = {
    {'0', "RSA-1024", false, authority::KeyClass::Rsa1024}, {'1', "RSA-1024", false, authority::KeyClass::Rsa1024},
    {'9', "RSA-1024", false, authority::KeyClass::Rsa1024}, {'2', "RSA-2048", false, authority::KeyClass::Rsa2048},
    {'3', "RSA-2048", false, authority::KeyClass::Rsa2048}, {'A', "RSA-2048", false, authority::KeyClass::Rsa2048},
    {'4', "SM2", false, authority::KeyClass::Sm2},          {'5', "SM2", false, authority::KeyClass::Sm2},
    {'B', "SM2", false, authority::KeyClass::Sm2},          {'C', "RSA-1024", true, authority::KeyClass::Rsa1024},
    {'F', "RSA-1024", true, authority::KeyClass::Rsa1024},  {'D', "RSA-2048", true, authority::KeyClass::Rsa2048},
    {'G', "RSA-2048", true, authority::KeyClass::Rsa2048},  {'E', "SM2", true, authority::KeyClass::Sm2},
    {'H', "SM2", true, authority::KeyClass::Sm2},
};

// Breaks the base64 text into lines of 64 characters, each ended by a newline, the last one
// included. A text of 124 characters gives lines of 64 and 60; empty data gives no line at all.
std::string Base64Lines(const authority::Bytes &vDer)
{
    std::string strB64 = authority::Base64Encode(vDer), strOut;
    for (std::size_t i = 0; i < strB64.size(); i += 64) {
        strOut += strB64.substr(i, 64) + "\n";
    }
    return strOut;
}

} // namespace

const std::vector<KeyTypeInfo> &KeyTypes()
{
    return kKeyTypes;
}

// The result points into the static table, so it stays valid for the whole run and must not be
// freed. The match is exact, so 'a' does not find 'A', and an unknown character gives null.
const KeyTypeInfo *FindKeyType(char cType)
{
    for (const KeyTypeInfo &t : kKeyTypes) {
        if (t.cType == cType) {
            return &t;
        }
    }
    return nullptr;
}

// Written by hand and not built from kKeyTypes, so a change to the table has to be repeated here.
std::string KeyTypeList()
{
    return "0 1 9 (RSA-1024), 2 3 A (RSA-2048), 4 5 B (SM2), C F (RSA-1024 double), D G (RSA-2048 double), "
           "E H (SM2 double)";
}

std::string PemOf(const char *pszLabel, const authority::Bytes &vDer)
{
    return std::string("-----BEGIN ") + pszLabel + "-----\n" + Base64Lines(vDer) + "-----END " + pszLabel + "-----\n";
}

// An RSA key is already in the PKCS #1 form that its label stands for and is only wrapped. An SM2
// key is taken apart and rebuilt as a SubjectPublicKeyInfo. An SM2 key that cannot be parsed gives
// an empty string.
std::string PublicKeyPem(const authority::Bytes &vDer, bool bSm2)
{
    if (!bSm2) {
        return PemOf("RSA PUBLIC KEY", vDer);
    }
    // SEQUENCE { SEQUENCE { id-ecPublicKey, sm2p256v1 }, BIT STRING 04 || X || Y }
    static const u8 kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                                 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
    unsigned char au1X[32], au1Y[32];
    if (!ParseSm2PublicKey(vDer.data(), vDer.size(), au1X, au1Y)) {
        return "";
    }
    // The 27 fixed bytes end with the marker of an uncompressed point, so X and Y must follow
    // directly and in this order. The total is 27 + 32 + 32 = 91 bytes, and the lengths inside the
    // prefix hold for exactly that size.
    authority::Bytes vSpki(kPrefix, kPrefix + sizeof(kPrefix));
    vSpki.insert(vSpki.end(), au1X, au1X + 32);
    vSpki.insert(vSpki.end(), au1Y, au1Y + 32);
    return PemOf("PUBLIC KEY", vSpki);
}

void ReportFailedStep(Report &report)
{
    for (auto it = report.Steps().rbegin(); it != report.Steps().rend(); ++it) {
        if (it->bOk) {
            continue;
        }
        if (it->bHasCode && it->u4Code == 0) {
            report.Error("%s failed: it returned %08llX, its code is 00000000", it->strStep.c_str(),
                         it->llReturn & 0xFFFFFFFFll);
        } else if (it->bHasCode) {
            report.Error("%s failed: %08X %s", it->strStep.c_str(), it->u4Code,
                         CodeText(it->u4Code, it->u4PinTries, it->bDeviceAuth).c_str());
        } else {
            report.Error("%s failed: %s", it->strStep.c_str(), it->strWhat.c_str());
        }
        return;
    }
}

bool ConfirmLeaveRecords(Report &report, DriverLog &log)
{
    // A lost collector loses every record after it: the first few name their steps.
    constexpr std::size_t kNamed = 8;
    std::size_t uProblems = 0;
    for (const LeaveConfirmation &c : log.Confirm()) {
        if (c.record.bFound) {
            report.SetLeave(c.expected.uStep, c.record.strMessage);
        }
        if (c.strProblem.empty()) {
            continue;
        }
        if (++uProblems <= kNamed) {
            report.Error("the driver's log does not confirm step %u, %s: %s", static_cast<unsigned>(c.expected.uStep + 1),
                         c.expected.strStep.c_str(), c.strProblem.c_str());
        }
    }
    if (uProblems > kNamed) {
        report.Error("the driver's log does not confirm %u further steps", static_cast<unsigned>(uProblems - kNamed));
    }
    return uProblems == 0;
}

ReturnReading ReadReturn(const char *pszExport, long long llReturn)
{
    ReturnReading r;
    const std::string strExport = pszExport;
    if (strExport == "Uninitialize" || strExport == "Finish") {
        r.bDecided = true;
        r.strWhat = "(it always returns 1 and logs no code)";
    } else if (strExport == "VerifyKey") {
        // Every check was carried out unless lRet is 0xFFFFFFFF, and then the code is 0.
        const u32 u4Ret = static_cast<u32>(llReturn);
        if (u4Ret != TARNVOREL_VERIFY_NOT_CARRIED_OUT) {
            r.bDecided = true;
            r.bHasCode = true;
            r.vecFields = {{"u4Result", 0}, {"lRet", u4Ret}};
        }
    } else if (strExport == "WaitKeyEvent") {
        if (llReturn == 1 || llReturn == 2) {
            r.bDecided = true;
            r.strWhat = llReturn == 1 ? "key inserted" : "key removed";
            r.vecFields = {{"u4EventType", static_cast<u32>(llReturn)}};
        }
    } else if (llReturn == 1) {
        // The exports that return 1 when their code is 0.
        r.bDecided = true;
        r.bHasCode = true;
        r.vecFields = {{"u4Result", 0}};
    }
    return r;
}

// Ends a session that a command left early. Uninitialize still logs and reports a step, so the log
// and the report must be alive at this point. The PIN is overwritten before the string gives up
// its memory.
KeySession::~KeySession()
{
    if (m_bInitialized) {
        Uninitialize();
    }
    SecureZeroMemory(&m_strPin[0], m_strPin.size());
}

// Must succeed before any other method is used. The token is loaded only on request; without it
// Call skips the token timing.
bool KeySession::Open(bool bToken, bool bQuiet)
{
    if (!LoadDriver(m_driver)) {
        return false;
    }
    if (bToken && !LoadToken(m_token)) {
        return false;
    }
    char szPin[CLIENT_PIN_MAX_CHARS + 1] = {};
    if (!EnsureConfiguration(szPin, sizeof(szPin), bQuiet || m_report.Json())) {
        return false;
    }
    m_strPin = szPin;
    // The session keeps its own copy of the PIN until the destructor, so the copy on the stack is
    // wiped as soon as it has been taken over.
    SecureZeroMemory(szPin, sizeof(szPin));
    return true;
}

StepResult KeySession::Call(const char *pszExport, const std::function<long long()> &call,
                            const std::function<bool(long long)> &ok,
                            const std::function<ReturnReading(long long)> &read)
{
    StepResult step;
    step.strStep = pszExport;
    const u32 u4Call = m_log.TakeCallNumber(pszExport);
    const DWORD dwStart = GetTickCount();
    const u64 u8Token0 = m_token.pfnEntryTicks != nullptr ? m_token.pfnEntryTicks(SOFT_ENTRY_ALL) : 0;
    const u64 u8Start = TicksNow();
    step.llReturn = call();
    const u64 u8End = TicksNow();
    const u64 u8Token1 = m_token.pfnEntryTicks != nullptr ? m_token.pfnEntryTicks(SOFT_ENTRY_ALL) : 0;
    step.ulMs = GetTickCount() - dwStart;
    step.u8Us = TicksToUs(u8End - u8Start);
    AddExportTime(m_vecTimes, pszExport, u8End - u8Start, u8Token1 - u8Token0);
    NoteProcessPeak();
    step.bOk = ok(step.llReturn);
    const ReturnReading reading = read ? read(step.llReturn) : ReadReturn(pszExport, step.llReturn);
    const bool bLog = m_log.GetMode() != DriverLog::Mode::None;
    bool bExpect = false;
    if (!reading.bReturned) {
        m_log.LoseOrder(pszExport);
        step.strWhat = reading.strWhat;
    } else if (reading.bDecided) {
        step.bHasCode = reading.bHasCode;
        step.u4Code = reading.u4Code;
        step.strWhat = reading.strWhat;
        bExpect = bLog;
    } else if (!bLog) {
        step.strWhat = "no log collector: the detailed code is not known";
    } else {
        // A failure: its detailed code is only in its leave record.
        const LeaveRecord leave = m_log.AwaitLeave(pszExport, u4Call, DRIVER_LOG_LEAVE_WAIT_MS);
        if (leave.bFound) {
            step.strLeave = leave.strMessage;
            step.bHasCode = leave.bHasCode;
            step.u4Code = leave.u4Code;
            if (!step.bHasCode) {
                step.strWhat = "(" + leave.strMessage + ")";
            }
        } else {
            // The run cannot show this step's code: it fails, and says why when that is known.
            const std::string strWhy = m_log.MissingReason(false);
            step.strWhat = strWhy.empty() ? "no leave record in the driver's log within " +
                                                std::to_string(DRIVER_LOG_LEAVE_WAIT_MS) + " ms"
                                          : "no leave record: " + strWhy;
            step.bOk = false;
        }
    }
    // ClearKey presents the device-authentication response, never the user PIN.
    step.bDeviceAuth = std::strcmp(pszExport, "ClearKey") == 0;
    if (step.bHasCode && (step.u4Code == SOFT_E_PIN_INCORRECT || step.u4Code == SOFT_E_PIN_LOCKED) && m_bInserted &&
        !step.bDeviceAuth && m_token.pfnPinRetries != nullptr) {
        // The token counts the tries; 0xFFFFFFFF (no key) is PIN_TRIES_UNKNOWN.
        step.u4PinTries = m_token.pfnPinRetries(m_choice.u4Port + 1);
    }
    const std::size_t uStep = m_report.Step(step);
    if (bExpect) {
        LeaveExpectation expected;
        expected.uStep = uStep;
        expected.strStep = step.strStep;
        expected.strExport = pszExport;
        expected.u4Call = u4Call;
        expected.vecFields = reading.vecFields;
        m_log.Expect(expected);
    }
    return step;
}

StepResult KeySession::ToolStep(const std::string &strStep, const std::function<bool(std::string &)> &work)
{
    StepResult step;
    step.strStep = strStep;
    step.bTool = true;
    const DWORD dwStart = GetTickCount();
    const u64 u8Start = TicksNow();
    std::string strWhat;
    step.bOk = work(strWhat);
    step.llReturn = step.bOk ? 1 : 0;
    step.u8Us = TicksToUs(TicksNow() - u8Start);
    step.ulMs = GetTickCount() - dwStart;
    NoteProcessPeak();
    step.strWhat = strWhat.empty() ? (step.bOk ? "done" : "failed") : strWhat;
    m_report.Step(step);
    return step;
}

bool KeySession::Missing(const char *pszExport)
{
    StepResult step;
    step.strStep = pszExport;
    step.strWhat = std::string("export ") + pszExport + " not in this driver";
    m_report.Step(step);
    return false;
}

std::vector<u32> KeySession::TokenCounts() const
{
    std::vector<u32> vec;
    if (m_token.pfnCallCount != nullptr) {
        for (u32 u4Entry = 0; u4Entry < SLOT_FUNCTION_COUNT; ++u4Entry) {
            vec.push_back(m_token.pfnCallCount(u4Entry));
        }
    }
    return vec;
}

template <typename Work> auto KeySession::OwnTokenCalls(Work work) const -> decltype(work())
{
    if (!SlotTraceWanted()) {
        return work();
    }
    const std::vector<u32> vecBefore = TokenCounts();
    auto result = work();
    const std::vector<u32> vecAfter = TokenCounts();
    m_vecOwnCalls.resize(vecAfter.size());
    for (std::size_t i = 0; i < vecAfter.size() && i < vecBefore.size(); ++i) {
        m_vecOwnCalls[i] += vecAfter[i] - vecBefore[i];
    }
    return result;
}

bool KeySession::Initialize()
{
    if (SlotTraceWanted()) {
        m_vecCountsAtStart = TokenCounts();
        m_vecOwnCalls.assign(m_vecCountsAtStart.size(), 0);
    }
    m_bInitialized = Call("Initialize", [this] { return m_driver.pfnInitialize(GetCurrentThreadId()); },
                          [](long long r) { return r == 1; })
                         .bOk;
    if (m_bInitialized) {
        NoteStore();
    }
    return m_bInitialized;
}

bool KeySession::TokenTable(SlotFunctionList &list, std::string &strError) const
{
    list = SlotFunctionList{};
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    const u32 u4Result = m_token.pfnGetFunctionList != nullptr ? m_token.pfnGetFunctionList(&list) : SOFT_E_INTERNAL;
    if (u4Result != SOFT_OK) {
        char szError[80];
        std::snprintf(szError, sizeof(szError), "the software token gave no slot table (%08X)", u4Result);
        strError = szError;
        return false;
    }
    return true;
}

std::string KeySession::SlotTarnId(u32 u4SlotId) const
{
    SlotFunctionList list;
    std::string strError;
    u8 au1Id[TARN_ID_MAX_LEN] = {};
    u32 u4Len = sizeof(au1Id);
    if (!TokenTable(list, strError) ||
        OwnTokenCalls([&] { return list.SlotGetTarnId(u4SlotId, au1Id, &u4Len); }) != SOFT_OK || u4Len > sizeof(au1Id)) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char *>(au1Id), u4Len);
}

// The store and the keys it loaded, once a run: the token answers for them
// only once the driver has started it.
void KeySession::NoteStore()
{
    static bool s_bNoted = false;
    if (s_bNoted || !TokenStoreChosen() || m_token.pfnPinRetries == nullptr) {
        return;
    }
    s_bNoted = true;
    std::string strKeys, strJson;
    u32 u4Keys = 0;
    for (u32 u4SlotId = 1; u4SlotId <= TARNCTL_LAST_PORT + 1; ++u4SlotId) {
        if (m_token.pfnPinRetries(u4SlotId) == 0xFFFFFFFF) {
            continue;
        }
        const std::string strId = SlotTarnId(u4SlotId);
        strKeys += std::string(u4Keys == 0 ? "" : ", ") + (strId.empty() ? "a key" : strId) + " on port " +
                   std::to_string(u4SlotId - 1);
        strJson += std::string(u4Keys == 0 ? "" : ",") + "{\"port\":" + std::to_string(u4SlotId - 1) +
                   ",\"tarn_id\":" + (strId.empty() ? std::string("null") : JsonString(strId)) + "}";
        ++u4Keys;
    }
    m_report.Line("software token store %s: %s", TokenStoreFolder().c_str(),
                  u4Keys == 0 ? "no key in it yet"
                              : ((u4Keys == 1 ? "1 key loaded: " : std::to_string(u4Keys) + " keys loaded: ") + strKeys)
                                    .c_str());
    m_report.Output("store", "{\"folder\":" + JsonString(TokenStoreFolder()) + ",\"keys\":[" + strJson + "]}", true);
}

namespace {

const char *TypesOfClass(const char *pszClass)
{
    return std::strcmp(pszClass, "SM2") == 0        ? "4 5 B, or E H for two certificates"
           : std::strcmp(pszClass, "RSA-2048") == 0 ? "2 3 A, or D G for two certificates"
                                                    : "0 1 9, or C F for two certificates";
}

const char *ClassOfAttr(const BlkKeyAttr &blk)
{
    if (blk.m_u4KeyType == 1) {
        return "SM2";
    }
    return blk.m_u4ModBits == 2048 ? "RSA-2048" : blk.m_u4ModBits == 1024 ? "RSA-1024" : "RSA";
}

std::string PartsOf(const char *pszKey, const BlkKeyAttr &blk)
{
    const bool bPair = (blk.m_u4ExistFlag & EXIST_KEYPAIR) != 0, bCert = (blk.m_u4ExistFlag & EXIST_CERT) != 0;
    if (!bPair && !bCert) {
        return std::string("no ") + pszKey + " key pair";
    }
    return std::string(bPair ? ClassOfAttr(blk) : "") + (bPair ? " " : "") + pszKey +
           (bPair ? " key pair" : " certificate without its key pair") + (bPair && bCert ? " with its certificate" : "");
}

} // namespace

bool KeySession::InsertAndAwait(const KeyChoice &key)
{
    m_choice = key;
    m_pType = FindKeyType(key.cType);
    const u32 u4SlotId = key.u4Port + 1;
    // A key of the store is in its slot already, unannounced: it is used as it is.
    m_bStored = TokenStoreChosen() && m_token.pfnPinRetries != nullptr && m_token.pfnPinRetries(u4SlotId) != 0xFFFFFFFF;
    std::string strTarnId = key.strTarnId;
    if (m_bStored) {
        strTarnId = SlotTarnId(u4SlotId);
        if (strTarnId.empty()) {
            strTarnId = "(identifier not readable)";
        }
    }
    const bool bInserted = ToolStep("insert key " + strTarnId + " on port " + std::to_string(key.u4Port),
                                    [&](std::string &strWhat) {
                                        u32 u4Result = 0;
                                        const char *pszKey = "";
                                        if (m_bStored) {
                                            // The driver hears of it as of a key just inserted.
                                            u4Result = m_token.pfnRaiseEvent(u4SlotId, KEY_EVENT_INSERTED);
                                            pszKey = "stored key, ";
                                        } else {
                                            SoftKeyConfig cfg;
                                            m_token.pfnDefaultConfig(&cfg, u4SlotId, key.strTarnId.c_str());
                                            std::memset(cfg.szUserPin, 0, sizeof(cfg.szUserPin));
                                            std::strncpy(cfg.szUserPin, m_strPin.c_str(), sizeof(cfg.szUserPin) - 1);
                                            u4Result = m_token.pfnInsertKey(&cfg);
                                            SecureZeroMemory(cfg.szUserPin, sizeof(cfg.szUserPin));
                                        }
                                        char szWhat[64];
                                        std::snprintf(szWhat, sizeof(szWhat), "%ssoftware token %08X", pszKey, u4Result);
                                        strWhat = szWhat;
                                        return u4Result == 0;
                                    })
                               .bOk;
    if (!bInserted) {
        return false;
    }
    m_bInserted = true;
    if (m_bStored && key.bTarnIdGiven && key.strTarnId != strTarnId) {
        m_report.Line("  --tarn-id %s is not used: the port holds the stored key %s", key.strTarnId.c_str(),
                      strTarnId.c_str());
    }
    KeyEventText ev;
    const bool bEvent = AwaitKeyEvent(ev, 1);
    if (!bEvent) {
        m_report.Error("no insertion on USB port %u from WaitKeyEvent within %lu ms", key.u4Port, KEY_EVENT_WAIT_MS);
        return false;
    }
    m_report.Line("  key %s on USB port %ld (%s, %s)", ev.strKeyId.c_str(), ev.lUsbPort, ev.strManufacturer.c_str(),
                  ev.strProduct.c_str());
    m_report.Output("key", "{\"port\":" + std::to_string(ev.lUsbPort) + ",\"tarn_id\":" + JsonString(ev.strKeyId) +
                               ",\"stored\":" + (m_bStored ? "true" : "false") + "}",
                    true);
    m_strKeyId = ev.strKeyId + key.cIndex + key.cType + key.cUsage;
    if (!m_bStored) {
        return true;
    }
    if (!ReadStoredKey()) {
        return false;
    }
    if (m_stored.SignKeyPair() && std::strcmp(ClassOfAttr(m_stored.blkSign), m_pType->pszClass) != 0) {
        // The stored key is used as it is: the driver would refuse the type.
        m_report.Line("  the stored key's container %u holds an %s key pair: key type %c is for %s keys (--type %s)",
                      m_stored.u4CntNumber, ClassOfAttr(m_stored.blkSign), m_pType->cType, m_pType->pszClass,
                      TypesOfClass(ClassOfAttr(m_stored.blkSign)));
    }
    return true;
}

bool KeySession::AwaitKeyEvent(KeyEventText &ev, long long llWanted)
{
    bool bReturned = false;
    return Call(
               "WaitKeyEvent",
               [&] {
                   bReturned = WaitForKeyEvent(m_driver, KEY_EVENT_WAIT_MS, ev);
                   return bReturned ? ev.iResult : -1;
               },
               [&](long long r) { return r == llWanted && ev.lUsbPort == static_cast<long>(m_choice.u4Port); },
               [&](long long r) {
                   ReturnReading reading = ReadReturn("WaitKeyEvent", r);
                   if (!bReturned) {
                       reading.bReturned = false;
                       reading.strWhat = "no event within " + std::to_string(KEY_EVENT_WAIT_MS) + " ms";
                   } else if (reading.bDecided) {
                       reading.strWhat += (r == 1 ? " on USB port " : " from USB port ") + std::to_string(ev.lUsbPort);
                       reading.vecFields.push_back({"u4SlotId", static_cast<u32>(ev.lUsbPort + 1)});
                   }
                   return reading;
               })
        .bOk;
}

bool KeySession::ReadStoredKey()
{
    m_stored = StoredKeyState{};
    const u32 u4SlotId = m_choice.u4Port + 1;
    const u8 u1Index = static_cast<u8>(m_choice.cIndex - '0');
    const u32 u4KeyType = m_pType->keyClass == authority::KeyClass::Sm2 ? 1 : 0;
    return OwnTokenCalls([&] { return ToolStep("read the stored key", [&](std::string &strWhat) {
               SlotFunctionList list;
               if (!TokenTable(list, strWhat)) {
                   return false;
               }
               u32 au4Ids[CONTAINER_LIST_CAPACITY] = {};
               u32 u4Count = CONTAINER_LIST_CAPACITY;
               u32 u4Result = list.SlotEnumContainers(u4SlotId, au4Ids, &u4Count);
               for (u32 i = 0; u4Result == SOFT_OK && i < u4Count && i < CONTAINER_LIST_CAPACITY && !m_stored.bContainer;
                    ++i) {
                   BlkCntInfo blk{};
                   u4Result = list.SlotGetContainerInfo(au4Ids[i], &blk);
                   // The container the driver takes for the identifier's index ('/': the first of the algorithm).
                   const bool bThis = m_choice.cIndex == '/'
                                          ? blk.m_blkAttrSign.m_u4KeyType == u4KeyType || blk.m_blkAttrExch.m_u4KeyType == u4KeyType
                                          : blk.m_u1CntNumber == u1Index + 1u;
                   if (u4Result == SOFT_OK && bThis) {
                       m_stored.bContainer = true;
                       m_stored.u4CntId = au4Ids[i];
                       m_stored.u4CntNumber = blk.m_u1CntNumber;
                       m_stored.blkSign = blk.m_blkAttrSign;
                       m_stored.blkExch = blk.m_blkAttrExch;
                   }
               }
               if (u4Result != SOFT_OK) {
                   char szWhat[80];
                   std::snprintf(szWhat, sizeof(szWhat), "the software token did not list its containers (%08X)", u4Result);
                   strWhat = szWhat;
                   return false;
               }
               if (!m_stored.bContainer) {
                   strWhat = "no container " + std::string(m_choice.cIndex == '/' ? "of the key type" : std::to_string(u1Index + 1u)) +
                             " (not enrolled)";
                   return true;
               }
               // Its public keys, as GenerateKeyPairs would have returned them.
               auto exportKey = [&](u32 u4KeySpec, authority::Bytes &vDer) {
                   BlkPubKey blkPub{};
                   if (list.SlotExportPublicKey(m_stored.u4CntId, u4KeySpec, &blkPub) != SOFT_OK) {
                       return false;
                   }
                   u8 au1Der[TARNVOREL_PUBLIC_KEY_SIZE] = {};
                   u32 u4Len = 0;
                   if (blkPub.m_u4ModLen == 0 || blkPub.m_u4ModLen > BLK_PUBKEY_FIELD) {
                       return false;
                   }
                   BlkPubKey2Der(&blkPub, au1Der, &u4Len);
                   vDer.assign(au1Der, au1Der + std::min<u32>(u4Len, sizeof(au1Der)));
                   return u4Len > 0 && u4Len <= sizeof(au1Der);
               };
               if ((m_stored.SignKeyPair() && !exportKey(KEYSPEC_SIGNATURE, m_vSignPub)) ||
                   (m_stored.ExchKeyPair() && !exportKey(KEYSPEC_EXCHANGE, m_vTempPub))) {
                   strWhat = "the software token did not give a public key of container " +
                             std::to_string(m_stored.u4CntNumber);
                   return false;
               }
               // Without an exchange key pair the signature key pair serves as the
               // temporary one, as GenerateKeyPairs reports it for a double type.
               if (!m_stored.ExchKeyPair() && m_pType->bDouble) {
                   m_vTempPub = m_vSignPub;
               }
               strWhat = "container " + std::to_string(m_stored.u4CntNumber) + ": " + PartsOf("signature", m_stored.blkSign) +
                         "; " + PartsOf("exchange", m_stored.blkExch);
               return true;
           })
        .bOk; });
}

bool KeySession::RemoveAndAwait()
{
    if (!m_bInserted) {
        return true;
    }
    const bool bRemoved = ToolStep("remove key from port " + std::to_string(m_choice.u4Port), [&](std::string &strWhat) {
                              const u32 u4Result = m_token.pfnRemoveKey(m_choice.u4Port + 1);
                              char szWhat[64];
                              std::snprintf(szWhat, sizeof(szWhat), "software token %08X", u4Result);
                              strWhat = szWhat;
                              return u4Result == 0;
                          }).bOk;
    m_bInserted = false;
    if (!bRemoved) {
        return false; // no removal event will come: waiting for one would never end
    }
    KeyEventText ev;
    return AwaitKeyEvent(ev, 2);
}

bool KeySession::Uninitialize()
{
    if (!m_bInitialized) {
        return true;
    }
    m_bInitialized = false;
    const u32 u4Call = m_log.CallsTaken("Uninitialize");
    const bool bOk =
        Call("Uninitialize", [this] { return m_driver.pfnUninitialize(); }, [](long long r) { return r == 1; }).bOk;
    const std::vector<u32> vecEnd = TokenCounts();
    if (SlotTraceWanted() && !vecEnd.empty() && vecEnd.size() == m_vecCountsAtStart.size()) {
        m_tally.bTaken = true;
        m_tally.u4UninitCall = u4Call;
        m_tally.vecToken.assign(vecEnd.size(), 0);
        for (std::size_t i = 0; i < vecEnd.size(); ++i) {
            m_tally.vecToken[i] = vecEnd[i] - m_vecCountsAtStart[i] - m_vecOwnCalls[i];
        }
    }
    return bOk;
}

// Produces the public keys that the report, the files and the certificate requests use. The stored
// keys change only after the call has succeeded and both lengths have been checked.
bool KeySession::Generate()
{
    if (m_driver.pfnGenerateKeyPairs == nullptr) {
        return Missing("GenerateKeyPairs");
    }
    const bool bTerminal = _isatty(_fileno(stderr)) != 0;
    // The notice goes to stderr, and only to a terminal, so redirected output stays free of it. It
    // ends in a carriage return; the 60 blanks printed afterwards cover its 56 characters.
    if (bTerminal && std::strcmp(m_pType->pszClass, "RSA-2048") == 0) {
        std::fprintf(stderr, "generating an RSA-2048 key pair on the software token...\r");
    }
    unsigned char au1Sign[TARNVOREL_PUBLIC_KEY_SIZE] = {}, au1Temp[TARNVOREL_PUBLIC_KEY_SIZE] = {};
    int iSignLen = 0, iTempLen = 0;
    const StepResult step = Call("GenerateKeyPairs",
                                 [&] {
                                     return m_driver.pfnGenerateKeyPairs(m_strKeyId.c_str(), Port(), au1Sign, &iSignLen,
                                                                         m_choice.iTempBits, au1Temp, &iTempLen);
                                 },
                                 [](long long r) { return r == 1; });
    if (bTerminal) {
        std::fprintf(stderr, "%60s\r", "");
    }
    if (!step.bOk) {
        return false;
    }
    // The lengths come from the driver and are used as pointer offsets below, so they are checked
    // against the buffers first. The signature key may not be empty, but a temporary key of length
    // 0 is allowed.
    if (iSignLen <= 0 || iSignLen > static_cast<int>(sizeof(au1Sign)) || iTempLen < 0 ||
        iTempLen > static_cast<int>(sizeof(au1Temp))) {
        m_report.Error("GenerateKeyPairs returned public key lengths %d and %d", iSignLen, iTempLen);
        return false;
    }
    m_vSignPub.assign(au1Sign, au1Sign + iSignLen);
    // For a single type a temporary length reported by the driver is ignored and the vector stays
    // empty. Callers rely on that emptiness to tell whether there is a second key pair.
    m_vTempPub.assign(au1Temp, au1Temp + (m_pType->bDouble ? iTempLen : 0));
    return true;
}

authority::TestAuthority *KeySession::Authority()
{
    // One authority key per class for the whole run: making an RSA-2048 one takes a while.
    static std::map<int, std::unique_ptr<authority::TestAuthority>> s_mapAuthorities;
    // There are at most two authorities, one for SM2 and one for RSA-2048; keys of RSA-1024 types
    // are certified by the RSA-2048 one. The map owns them, so callers must not delete the
    // pointer. A failed creation leaves null, and the next call tries again.
    const authority::KeyClass authClass =
        m_pType->keyClass == authority::KeyClass::Sm2 ? authority::KeyClass::Sm2 : authority::KeyClass::Rsa2048;
    std::unique_ptr<authority::TestAuthority> &p = s_mapAuthorities[static_cast<int>(authClass)];
    if (p == nullptr) {
        p = authority::TestAuthority::Create(authClass);
    }
    return p.get();
}

// Needs the signature public key from Generate. The certificate is issued here by the test
// authority, kept in m_vSignCert and handed to the driver as base64 text.
bool KeySession::ImportSignCert()
{
    if (m_driver.pfnImportSignCert == nullptr) {
        return Missing("ImportSignCert");
    }
    // Without a chosen certificate name the first 16 characters of the key identifier are used,
    // which leaves out index, type and usage.
    const std::string strTarnId = m_strCertName.empty() ? m_strKeyId.substr(0, 16) : m_strCertName;
    if (!ToolStep("authority issues the signing certificate", [&](std::string &) {
             authority::TestAuthority *pAuthority = Authority();
             return pAuthority != nullptr &&
                    pAuthority->Issue(authority::DefaultRequest(m_pType->keyClass, m_vSignPub, strTarnId), &m_vSignCert);
         }).bOk) {
        return false;
    }
    const std::string strText = authority::ToClientBase64(m_vSignCert);
    return Call("ImportSignCert",
                [&] {
                    return m_driver.pfnImportSignCert(m_strKeyId.c_str(), Port(), strText.c_str(),
                                                      static_cast<int>(strText.size()));
                },
                [](long long r) { return r == 1; })
        .bOk;
}

// Makes a second key pair outside the token, certifies it and wraps its private key under the
// temporary public key from Generate, which is kept only for the double types.
bool KeySession::ImportEncryption()
{
    if (m_driver.pfnImportEncryptCertAndPrivateKey == nullptr) {
        return Missing("ImportEncryptCertAndPrivateKey");
    }
    const std::string strTarnId = m_strCertName.empty() ? m_strKeyId.substr(0, 16) : m_strCertName;
    authority::Bytes vMaterial;
    // The software key's default configuration decrypts SM2 in the order C1 C2 C3.
    if (!ToolStep("authority makes the encryption key pair", [&](std::string &) {
             authority::EncryptionKeyPair pair;
             authority::TestAuthority *pAuthority = Authority();
             return pAuthority != nullptr && authority::GenerateEncryptionKeyPair(m_pType->keyClass, &pair) &&
                    pAuthority->Issue(authority::DefaultRequest(m_pType->keyClass, pair.vPublicKeyDer, strTarnId,
                                                                authority::CertUsage::Encryption),
                                      &m_vEncCert) &&
                    authority::BuildKeyMaterial(pair, m_vTempPub, authority::Sm2Order::C1C2C3, &vMaterial);
         }).bOk) {
        // The key material is wiped on the failure path as well, since the step can fail after
        // vMaterial has been filled.
        SecureZeroMemory(vMaterial.data(), vMaterial.size());
        return false;
    }
    const std::string strText = authority::ToClientBase64(m_vEncCert);
    // The result is held in a variable so that the material can be wiped before returning,
    // whatever the driver answered.
    const bool bOk = Call("ImportEncryptCertAndPrivateKey",
                          [&] {
                              return m_driver.pfnImportEncryptCertAndPrivateKey(
                                  m_strKeyId.c_str(), Port(), strText.c_str(), static_cast<int>(strText.size()),
                                  vMaterial.data(), static_cast<int>(vMaterial.size()));
                          },
                          [](long long r) { return r == 1; })
                         .bOk;
    SecureZeroMemory(vMaterial.data(), vMaterial.size());
    return bOk;
}

bool KeySession::Verify(u32 &u4Ret)
{
    // Set first, so that the caller sees a defined value even when the export is absent. Unlike
    // the other exports, VerifyKey reports success with 0, and its return value is itself the
    // result passed back.
    u4Ret = TARNVOREL_VERIFY_NOT_CARRIED_OUT;
    if (m_driver.pfnVerifyKey == nullptr) {
        return Missing("VerifyKey");
    }
    const StepResult step =
        Call("VerifyKey", [&] { return static_cast<long long>(m_driver.pfnVerifyKey(m_strKeyId.c_str(), Port())); },
             [](long long r) { return r == 0; });
    u4Ret = static_cast<u32>(step.llReturn);
    return step.bOk;
}

bool KeySession::GetCerts()
{
    if (m_driver.pfnGetCert == nullptr) {
        return Missing("GetCert");
    }
    authority::Bytes vSign(TARNVOREL_CERT_SIZE), vEnc(TARNVOREL_CERT_SIZE);
    int iSignLen = 0, iEncLen = 0;
    const StepResult step =
        Call("GetCert",
             [&] { return m_driver.pfnGetCert(m_strKeyId.c_str(), Port(), vSign.data(), &iSignLen, vEnc.data(), &iEncLen); },
             [](long long r) { return r == 1; });
    if (!step.bOk) {
        return false;
    }
    // A length of 0 is accepted and ends as an empty certificate. Both lengths are checked before
    // either buffer is cut to size, and the members change only after that, so a failed call keeps
    // the certificates read earlier.
    if (iSignLen < 0 || iSignLen > TARNVOREL_CERT_SIZE || iEncLen < 0 || iEncLen > TARNVOREL_CERT_SIZE) {
        m_report.Error("GetCert returned lengths %d and %d", iSignLen, iEncLen);
        return false;
    }
    vSign.resize(static_cast<std::size_t>(iSignLen));
    vEnc.resize(static_cast<std::size_t>(iEncLen));
    m_vReadSign = vSign;
    m_vReadEnc = vEnc;
    return true;
}

bool KeySession::Serial()
{
    if (m_driver.pfnGetSignCertSerialNumber == nullptr) {
        return Missing("GetSignCertSerialNumber");
    }
    unsigned char au1Serial[TARNVOREL_SERIAL_NUMBER_SIZE] = {};
    int iLen = 0;
    const StepResult step = Call(
        "GetSignCertSerialNumber",
        [&] { return m_driver.pfnGetSignCertSerialNumber(m_strKeyId.c_str(), Port(), au1Serial, &iLen); },
        [](long long r) { return r == 1; });
    if (!step.bOk) {
        return false;
    }
    // Same check as for the certificates: the length must fit the buffer before it is used to
    // copy, and 0 gives an empty serial number.
    if (iLen < 0 || iLen > TARNVOREL_SERIAL_NUMBER_SIZE) {
        m_report.Error("GetSignCertSerialNumber returned the length %d", iLen);
        return false;
    }
    m_vSerial.assign(au1Serial, au1Serial + iLen);
    return true;
}

// Clears the key on the token only. The identifier, public keys and certificates held in this
// object stay as they were, so they no longer describe the key after a successful call.
bool KeySession::Clear()
{
    if (m_driver.pfnClearKey == nullptr) {
        return Missing("ClearKey");
    }
    return Call("ClearKey", [&] { return m_driver.pfnClearKey(m_strKeyId.c_str(), Port()); },
                [](long long r) { return r == 1; })
        .bOk;
}
