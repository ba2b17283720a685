// One client session against the driver as tarnctl runs it: the driver and
// the software token loaded in this process, the driver's log read back for
// each call's detailed code, a software key inserted (or the store's key of
// the port plugged in) and handed out, and the enrolment steps a client
// performs on it. Every subcommand that works on a key runs the steps it
// needs, then its own export call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ClientSession.h"
#include "DriverLog.h"
#include "KeyEventWait.h"
#include "Report.h"
#include "RunFigures.h"
#include "authority/TestAuthority.h"
#include "slot/SlotRecords.h"

struct KeyTypeInfo {
    char cType;
    const char *pszClass;   // "RSA-1024", "RSA-2048", "SM2"
    bool bDouble;
    authority::KeyClass keyClass;
};

// Every key type character, in the order enroll --all runs them.
const std::vector<KeyTypeInfo> &KeyTypes();
// Null for a character that is no key type.
const KeyTypeInfo *FindKeyType(char cType);
// "0 1 9 (RSA-1024), ..." for usage messages.
std::string KeyTypeList();

constexpr const char *TARNCTL_DEFAULT_TARN_ID = "TARNDEMO00000001";

// The key a subcommand works on, as its options name it.
struct KeyChoice {
    u32 u4Port = 0;
    char cType = '0';
    char cIndex = '0';
    char cUsage = '0';
    int iTempBits = 1024;
    std::string strTarnId = TARNCTL_DEFAULT_TARN_ID;
    bool bTarnIdGiven = false; // --tarn-id was given
    std::string strKeyId; // --key-id: used as given for the subcommand's own call
};

// What an export's return value alone tells by the driver's contract, so that
// its line is printed at once: the exports that return 1 have code 0,
// VerifyKey's mask and WaitKeyEvent's event are the return value itself.
struct ReturnReading {
    bool bDecided = false;  // printed at once; else the leave record gives the code
    bool bHasCode = false;  // ... with this code
    u32 u4Code = 0;
    bool bReturned = true;  // false: the call did not return (given up on), it leaves no record now
    std::string strWhat;    // without a code: what the return value says
    std::vector<LeaveField> vecFields; // what the leave record must then say
};
ReturnReading ReadReturn(const char *pszExport, long long llReturn);

// What the container a key identifier names holds on a stored key, as the
// token's own table tells it (the driver's rule: the container numbered
// index + 1; '/' the first of the algorithm).
struct StoredKeyState {
    bool bContainer = false;
    u32 u4CntId = 0;
    u32 u4CntNumber = 0;
    BlkKeyAttr blkSign{};
    BlkKeyAttr blkExch{};
    bool SignKeyPair() const { return (blkSign.m_u4ExistFlag & EXIST_KEYPAIR) != 0; }
    bool SignCert() const { return (blkSign.m_u4ExistFlag & EXIST_CERT) != 0; }
    bool ExchKeyPair() const { return (blkExch.m_u4ExistFlag & EXIST_KEYPAIR) != 0; }
    bool ExchCert() const { return (blkExch.m_u4ExistFlag & EXIST_CERT) != 0; }
};

// What the software token counted per slot-library entry during one
// session (Initialize to Uninitialize) of a traced run, without tarnctl's own
// reads of the token: the calls the driver made, which its trace must show.
struct SlotCallTally {
    bool bTaken = false;      // the session ran Uninitialize with the trace on
    u32 u4UninitCall = 0;     // its Uninitialize's call number in the run
    std::vector<u32> vecToken; // per entry (SLOT_ENTRY_*), SLOT_FUNCTION_COUNT of them
};

class KeySession {
public:
    KeySession(Report &report, DriverLog &log) : m_report(report), m_log(log) {}
    ~KeySession();
    KeySession(const KeySession &) = delete;
    KeySession &operator=(const KeySession &) = delete;

    // Loads the driver (and the token when bToken), writes or reads the
    // configuration file. False with a message.
    bool Open(bool bToken, bool bQuiet = false);
    const DriverExports &Driver() const { return m_driver; }
    const SoftTokenControls &Token() const { return m_token; }

    // A driver call as one step: its return value, its code, its duration.
    // ok decides success from the return value. What the return value decides
    // (ReadReturn, or read when given) is printed at once and confirmed by the
    // leave record at the run's end; otherwise the step waits for its leave
    // record, whose code it needs.
    StepResult Call(const char *pszExport, const std::function<long long()> &call,
                    const std::function<bool(long long)> &ok,
                    const std::function<ReturnReading(long long)> &read = nullptr);
    // A step of the tool itself (the token, the authority), without a leave record.
    StepResult ToolStep(const std::string &strStep, const std::function<bool(std::string &)> &work);
    // "export X not in this driver" as a failed step; false.
    bool Missing(const char *pszExport);

    bool Initialize();
    // Inserts a software key on the port, or with a store plugs in the
    // store's key of the port, and takes its insertion from WaitKeyEvent.
    bool InsertAndAwait(const KeyChoice &key);
    // The port held a key of the store: the subcommand works on it as it is.
    bool Stored() const { return m_bStored; }
    const StoredKeyState &StoredState() const { return m_stored; }
    // Removes the key and takes its removal from WaitKeyEvent.
    bool RemoveAndAwait();
    // Uninitialize, once, if Initialize succeeded; its leave record is the
    // last record of the session.
    bool Uninitialize();

    // The enrolment steps on the inserted key, with the identifier the
    // choice names (tarn id + index + type + usage).
    bool Generate();
    bool ImportSignCert();
    bool ImportEncryption();
    bool Verify(u32 &u4Ret);
    bool GetCerts();
    bool Serial();
    bool Clear();

    const std::string &KeyId() const { return m_strKeyId; }
    // The identifier of the calls that follow (a subcommand's --key-id).
    void UseKeyId(const std::string &strKeyId) { m_strKeyId = strKeyId; }
    // The subject of the certificates the authority issues (default: the tarn id).
    void UseCertName(const std::string &strName) { m_strCertName = strName; }
    int Port() const { return static_cast<int>(m_choice.u4Port); }
    const KeyTypeInfo &Type() const { return *m_pType; }
    const authority::Bytes &SignPublicKey() const { return m_vSignPub; }
    const authority::Bytes &TempPublicKey() const { return m_vTempPub; }
    const authority::Bytes &SignCert() const { return m_vSignCert; }
    const authority::Bytes &EncCert() const { return m_vEncCert; }
    const authority::Bytes &ReadSignCert() const { return m_vReadSign; }
    const authority::Bytes &ReadEncCert() const { return m_vReadEnc; }
    const authority::Bytes &SerialNumber() const { return m_vSerial; }
    // Time inside each export this session called, and in the token meanwhile.
    const std::vector<ExportTime> &ExportTimes() const { return m_vecTimes; }
    // The token's counts of the session's slot calls (traced runs only).
    const SlotCallTally &Tally() const { return m_tally; }
    // The test authority of the key's class (made on first use).
    authority::TestAuthority *Authority();

private:
    // The token's own slot table, for what the driver does not report.
    bool TokenTable(SlotFunctionList &list, std::string &strError) const;
    // The identifier the key in the slot carries, or empty.
    std::string SlotTarnId(u32 u4SlotId) const;
    // Reads the stored key's container and public keys; a tool step.
    bool ReadStoredKey();
    void NoteStore();
    // The token's count of every entry now (empty without the token's count).
    std::vector<u32> TokenCounts() const;
    // Runs work, which calls the token's own table, and keeps the calls it
    // made apart from the driver's.
    template <typename Work> auto OwnTokenCalls(Work work) const -> decltype(work());
    // WaitKeyEvent, bounded, as one step that succeeds on event llWanted of the port.
    bool AwaitKeyEvent(KeyEventText &ev, long long llWanted);

    Report &m_report;
    DriverLog &m_log;
    DriverExports m_driver;
    SoftTokenControls m_token;
    std::string m_strPin;
    bool m_bInitialized = false;
    bool m_bInserted = false;
    KeyChoice m_choice;
    const KeyTypeInfo *m_pType = nullptr;
    std::string m_strKeyId;
    std::string m_strCertName;
    authority::Bytes m_vSignPub, m_vTempPub, m_vSignCert, m_vEncCert, m_vReadSign, m_vReadEnc, m_vSerial;
    bool m_bStored = false;
    StoredKeyState m_stored;
    std::unique_ptr<authority::TestAuthority> m_pAuthority;
    std::vector<ExportTime> m_vecTimes;
    std::vector<u32> m_vecCountsAtStart;
    mutable std::vector<u32> m_vecOwnCalls;
    SlotCallTally m_tally;
};

// Prints "GenerateKeyPairs failed: E06F0001 <meaning>" for the last failed step.
void ReportFailedStep(Report &report);
// Holds the steps printed at once against their leave records (waiting once
// for those still to come) and reports each that a record does not confirm;
// false when one is missing or says otherwise.
bool ConfirmLeaveRecords(Report &report, DriverLog &log);

// Numbers in the text form people read: hex of bytes, PEM of DER.
std::string PemOf(const char *pszLabel, const authority::Bytes &vDer);
// The driver's DER public key (RSA SEQUENCE {n, e} or SM2 SEQUENCE {X, Y}) as
// PEM: RSA as "RSA PUBLIC KEY" (PKCS #1), SM2 as a SubjectPublicKeyInfo
// "PUBLIC KEY" on the SM2 curve.
std::string PublicKeyPem(const authority::Bytes &vDer, bool bSm2);
