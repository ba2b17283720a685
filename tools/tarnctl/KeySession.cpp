/*
 * Drives one software key through the driver's exports and keeps what each step yields for the
 * next. Open loads the libraries and the PIN, Initialize starts the driver, and InsertAndAwait
 * fixes the key type and identifier on which the later calls depend. Generate then supplies the
 * public keys that the two certificate imports build on. Driver calls go through Call, which times
 * them, judges the return value and adds the driver's log record, while the tool's own work goes
 * through ToolStep; both leave a step in the report, where ReportFailedStep finds the failure to
 * explain.
 */
#include "KeySession.h"

#include <windows.h>

#include <io.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "Digests.h"
#include "tarnvorel/TarnVorel.h"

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

// Walks the steps from the newest back and explains the first failed one it meets, so later
// successful steps do not hide it. With no failed step it reports nothing.
void ReportFailedStep(Report &report)
{
    for (auto it = report.Steps().rbegin(); it != report.Steps().rend(); ++it) {
        if (it->bOk) {
            continue;
        }
        // A call can be judged failed although its logged code is 0, and the meaning of 0 would
        // then explain nothing, so the return value is shown. The mask keeps a negative value to
        // eight digits: -1 prints as FFFFFFFF.
        if (it->bHasCode && it->u4Code == 0) {
            report.Error("%s failed: it returned %08llX, its code is 00000000", it->strStep.c_str(),
                         it->llReturn & 0xFFFFFFFFll);
        } else if (it->bHasCode) {
            report.Error("%s failed: %08X %s", it->strStep.c_str(), it->u4Code, ResultCodeMeaning(it->u4Code));
        } else {
            report.Error("%s failed: %s", it->strStep.c_str(), it->strLeave.c_str());
        }
        return;
    }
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

// The ok function alone decides whether the step succeeded; the log only adds the code and the
// text. It runs after the call, so it may also test variables that the call has filled, as
// InsertAndAwait does with the port.
StepResult KeySession::Call(const char *pszExport, const std::function<long long()> &call,
                            const std::function<bool(long long)> &ok)
{
    StepResult step;
    step.strStep = pszExport;
    const DWORD dwStart = GetTickCount();
    // The token's counter is read outside the driver's interval on both sides. The differences
    // give the time of the whole export and the part of it spent in the token, and AddExportTime
    // receives both.
    const u64 u8Token0 = m_token.pfnEntryTicks != nullptr ? m_token.pfnEntryTicks(SOFT_ENTRY_ALL) : 0;
    const u64 u8Start = TicksNow();
    step.llReturn = call();
    const u64 u8End = TicksNow();
    const u64 u8Token1 = m_token.pfnEntryTicks != nullptr ? m_token.pfnEntryTicks(SOFT_ENTRY_ALL) : 0;
    // Unsigned subtraction stays right when the tick counter wraps: from FFFFFFF0 to 00000010 it
    // gives 32 ms.
    step.ulMs = GetTickCount() - dwStart;
    AddExportTime(m_vecTimes, pszExport, u8End - u8Start, u8Token1 - u8Token0);
    NoteProcessPeak();
    step.bOk = ok(step.llReturn);
    if (m_log.GetMode() == DriverLog::Mode::None) {
        step.strLeave = "no log collector: the detailed code is not known";
    } else {
        // The record may arrive after the export has returned, so this waits for it up to a limit.
        // If it does not come, only the text changes and the step keeps its result.
        LeaveRecord leave = m_log.AwaitLeave(pszExport);
        if (leave.bFound) {
            step.strLeave = leave.strMessage;
            step.bHasCode = leave.bHasCode;
            step.u4Code = leave.u4Code;
        } else {
            step.strLeave = "no leave record in the driver's log within " + std::to_string(DRIVER_LOG_LEAVE_WAIT_MS) + " ms";
        }
    }
    // A prefix test, since rfind from position 0 can match only there. Such a message without a
    // code is put in brackets to set it apart from a decoded result.
    if (!step.bHasCode && step.strLeave.rfind("Vorel ", 0) == 0) {
        step.strLeave = "(" + step.strLeave + ")";
    }
    m_report.Step(step);
    return step;
}

// For work the tool does itself, where there is no driver log record to wait for. The callback
// returns success and may fill in a text; if it leaves the text empty, "done" or "failed" is used.
StepResult KeySession::ToolStep(const std::string &strStep, const std::function<bool(std::string &)> &work)
{
    StepResult step;
    step.strStep = strStep;
    const DWORD dwStart = GetTickCount();
    std::string strWhat;
    step.bOk = work(strWhat);
    step.llReturn = step.bOk ? 1 : 0;
    step.ulMs = GetTickCount() - dwStart;
    NoteProcessPeak();
    step.strLeave = strWhat.empty() ? (step.bOk ? "done" : "failed") : strWhat;
    m_report.Step(step);
    return step;
}

// Records the absent export as a step and returns false, so a method can end with it in a single
// return statement.
bool KeySession::Missing(const char *pszExport)
{
    StepResult step;
    step.strStep = pszExport;
    step.strLeave = std::string("export ") + pszExport + " not in this driver";
    m_report.Step(step);
    return false;
}

// The flag is set only when the driver returned 1, and it decides whether Uninitialize has
// anything to do later.
bool KeySession::Initialize()
{
    m_bInitialized = Call("Initialize", [this] { return m_driver.pfnInitialize(GetCurrentThreadId()); },
                          [](long long r) { return r == 1; })
                         .bOk;
    return m_bInitialized;
}

// Plugs the key in and waits until the driver announces it on the expected port. Generate and the
// import methods use m_pType without a null check, so the type must be one from the table and this
// method must run before them.
bool KeySession::InsertAndAwait(const KeyChoice &key)
{
    m_choice = key;
    m_pType = FindKeyType(key.cType);
    // The token numbers its slots from 1, so port 0 is slot 1. RemoveAndAwait applies the same
    // offset.
    const u32 u4SlotId = key.u4Port + 1;
    const bool bInserted = ToolStep("insert key " + key.strTarnId + " on port " + std::to_string(key.u4Port),
                                    [&](std::string &strWhat) {
                                        SoftKeyConfig cfg;
                                        m_token.pfnDefaultConfig(&cfg, u4SlotId, key.strTarnId.c_str());
                                        std::memset(cfg.szUserPin, 0, sizeof(cfg.szUserPin));
                                        // The field was cleared first and one byte less than its
                                        // size is copied, so the PIN always ends in a zero byte.
                                        std::strncpy(cfg.szUserPin, m_strPin.c_str(), sizeof(cfg.szUserPin) - 1);
                                        u32 u4Result = m_token.pfnInsertKey(&cfg);
                                        SecureZeroMemory(cfg.szUserPin, sizeof(cfg.szUserPin));
                                        const char *pszKey = "";
                                        // An occupied slot is accepted only when a token store was
                                        // chosen. The key is then already in the slot, and raising
                                        // the event by hand gives the wait below something to
                                        // receive. Without a store it remains an error.
                                        if (u4Result == SOFT_E_SLOT_OCCUPIED && TokenStoreChosen()) {
                                            // The store's key of that port, plugged in at start: the
                                            // driver hears of it as of a key just inserted.
                                            u4Result = m_token.pfnRaiseEvent(u4SlotId, KEY_EVENT_INSERTED);
                                            pszKey = "stored key, ";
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
    // Set before the event is awaited: the key is in the slot even if the driver never announces
    // it, and RemoveAndAwait must then still take it out.
    m_bInserted = true;
    KeyEventText ev;
    const bool bEvent =
        Call("WaitKeyEvent",
             [&] { return WaitForKeyEvent(m_driver, KEY_EVENT_WAIT_MS, ev) ? ev.iResult : -1; },
             [&](long long r) { return r == 1 && ev.lUsbPort == static_cast<long>(key.u4Port); })
            .bOk;
    if (!bEvent) {
        m_report.Error("no insertion on USB port %u from WaitKeyEvent within %lu ms", key.u4Port, KEY_EVENT_WAIT_MS);
        return false;
    }
    m_report.Line("  key %s on USB port %ld (%s, %s)", ev.strKeyId.c_str(), ev.lUsbPort, ev.strManufacturer.c_str(),
                  ev.strProduct.c_str());
    // The exports take the key's own identifier followed by index, type and usage. For
    // TARNDEMO00000001 the type character therefore stands at offset 17, and the first 16
    // characters give the bare identifier back, as the certificate methods use it.
    m_strKeyId = ev.strKeyId + key.cIndex + key.cType + key.cUsage;
    return true;
}

// With no key inserted this succeeds at once, so it can be called again without harm.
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
    // Cleared whether or not the removal worked, so a failed removal is not tried a second time.
    m_bInserted = false;
    if (!bRemoved) {
        return false; // no removal event will come: waiting for one would never end
    }
    KeyEventText ev;
    return Call("WaitKeyEvent",
                [&] { return WaitForKeyEvent(m_driver, KEY_EVENT_WAIT_MS, ev) ? ev.iResult : -1; },
                [&](long long r) { return r == 2 && ev.lUsbPort == static_cast<long>(m_choice.u4Port); })
        .bOk;
}

bool KeySession::Uninitialize()
{
    if (!m_bInitialized) {
        return true;
    }
    // Cleared before the call, so that a failing Uninitialize is not repeated by the destructor.
    m_bInitialized = false;
    return Call("Uninitialize", [this] { return m_driver.pfnUninitialize(); }, [](long long r) { return r == 1; }).bOk;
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
