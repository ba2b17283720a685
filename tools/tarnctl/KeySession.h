// One client session against the driver as tarnctl runs it: the driver and
// the software token loaded in this process, the driver's log read back for
// each call's detailed code, a software key inserted and handed out, and the
// enrolment steps a client performs on it. Every subcommand that works on a
// key runs the steps it needs, then its own export call.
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
    std::string strKeyId; // --key-id: used as given for the subcommand's own call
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

    // A driver call as one step: its return value, its leave record's code,
    // its duration. bOk decides success from the return value.
    StepResult Call(const char *pszExport, const std::function<long long()> &call,
                    const std::function<bool(long long)> &ok);
    // A step of the tool itself (the token, the authority), without a leave record.
    StepResult ToolStep(const std::string &strStep, const std::function<bool(std::string &)> &work);
    // "export X not in this driver" as a failed step; false.
    bool Missing(const char *pszExport);

    bool Initialize();
    // Inserts a software key on the port and takes its insertion from WaitKeyEvent.
    bool InsertAndAwait(const KeyChoice &key);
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
    // The test authority of the key's class (made on first use).
    authority::TestAuthority *Authority();

private:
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
    std::unique_ptr<authority::TestAuthority> m_pAuthority;
    std::vector<ExportTime> m_vecTimes;
};

// Prints "GenerateKeyPairs failed: E06F0001 <meaning>" for the last failed step.
void ReportFailedStep(Report &report);

// Numbers in the text form people read: hex of bytes, PEM of DER.
std::string PemOf(const char *pszLabel, const authority::Bytes &vDer);
// The driver's DER public key (RSA SEQUENCE {n, e} or SM2 SEQUENCE {X, Y}) as
// PEM: RSA as "RSA PUBLIC KEY" (PKCS #1), SM2 as a SubjectPublicKeyInfo
// "PUBLIC KEY" on the SM2 curve.
std::string PublicKeyPem(const authority::Bytes &vDer, bool bSm2);
