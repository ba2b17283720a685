// tarnctl: calls the driver's exports from the command line and runs a
// demonstration against the software token.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ClientSession.h"
#include "Digests.h"
#include "authority/TestAuthority.h"

namespace {

constexpr const char *kDemoTarnId = "TARNDEMO00000001";
constexpr const char *kDefaultPin = "12345678";
constexpr u32 kDemoPort = 0;

void PrintUsage()
{
    std::printf(
        "usage: tarnctl <command>\n"
        "  info        print the driver's manufacturer, product and version (GetDllInfo)\n"
        "  demo        start the driver, insert a software key on port 0, report its insertion\n"
        "              and removal through WaitKeyEvent, stop the driver\n"
        "  generate [--type C] [--port N] [--temp-bits B]\n"
        "              insert a software key, generate its key pairs with GenerateKeyPairs and\n"
        "              print the DER public keys (type characters: 0 1 9 RSA-1024, 2 3 A RSA-2048,\n"
        "              4 5 B SM2, C F RSA-1024 double, D G RSA-2048 double, E H SM2 double)\n"
        "  sign [--type C] [--port N] MESSAGE\n"
        "              as generate, then sign MESSAGE: RSA with a SHA-256 PKCS #1 block through\n"
        "              DoWithRSAPrivateKey, SM2 over SM3(Z || MESSAGE) through DoWithSM2PrivateKey4Sign\n"
        "  import-enc [--type D] [--port N] [--temp-bits B] FOLDER\n"
        "              a double-certificate enrolment: as generate (type C to H), then the test\n"
        "              authority writes the certificates (Base64 in CR LF lines) and the key\n"
        "              material into FOLDER, and the driver imports them from those files with\n"
        "              ImportEncryptCertAndPrivateKey and ImportSignCert; GetCert reads both back.\n"
        "              The material of a 1024-bit RSA key is the private key itself and is not\n"
        "              written to a file\n");
}

struct KeyEventText {
    int iResult = 0;
    std::string strKeyId;
    long lUsbPort = -1;
    std::string strManufacturer;
    std::string strProduct;
};

std::string PrintableKeyId(const std::string &strKeyId)
{
    for (unsigned char c : strKeyId) {
        if (c < 0x20 || c > 0x7E) {
            return "hex:" + Hex(reinterpret_cast<const unsigned char *>(strKeyId.data()), strKeyId.size());
        }
    }
    return strKeyId;
}

KeyEventText WaitForKeyEvent(const DriverExports &driver)
{
    char szKeyId[TARN_KEYID_OUT_SIZE] = {};
    char szManufacturer[TARN_MANUFACTURER_SIZE] = {};
    char szProduct[TARN_PRODUCT_SIZE] = {};
    KeyEventText ev;
    ev.iResult = driver.pfnWaitKeyEvent(szKeyId, &ev.lUsbPort, szManufacturer, szProduct);
    ev.strKeyId.assign(szKeyId, strnlen(szKeyId, sizeof(szKeyId)));
    ev.strManufacturer.assign(szManufacturer, strnlen(szManufacturer, sizeof(szManufacturer)));
    ev.strProduct.assign(szProduct, strnlen(szProduct, sizeof(szProduct)));
    return ev;
}

void PrintKeyEvent(const KeyEventText &ev)
{
    const char *pszType = ev.iResult == 1 ? "inserted" : ev.iResult == 2 ? "removed" : "failed";
    std::printf("WaitKeyEvent: %d (key %s)\n", ev.iResult, pszType);
    std::printf("  key identifier : %s\n", PrintableKeyId(ev.strKeyId).c_str());
    std::printf("  USB port       : %ld\n", ev.lUsbPort);
    std::printf("  manufacturer   : %s\n", ev.strManufacturer.c_str());
    std::printf("  product        : %s\n", ev.strProduct.c_str());
}

int CommandInfo()
{
    DriverExports driver;
    if (!LoadDriver(driver)) {
        return 1;
    }
    char szManufacturer[TARN_MANUFACTURER_SIZE] = {};
    char szProduct[TARN_PRODUCT_SIZE] = {};
    char szVersion[TARN_VERSION_SIZE] = "(no version resource)";
    driver.pfnGetDllInfo(szManufacturer, szProduct, szVersion);
    std::printf("manufacturer : %s\nproduct      : %s\nversion      : %s\n", szManufacturer, szProduct, szVersion);
    return 0;
}

// The PIN the driver will present: the configured one, or the software
// token's default written into a new configuration file.
bool EnsureConfiguration(std::string &strPin)
{
    if (!ConfigFileExists()) {
        if (!WriteConfigFile(kDefaultPin)) {
            std::fprintf(stderr, "tarnctl: cannot write %s\n", ConfigFilePath().c_str());
            return false;
        }
        std::printf("wrote the configuration file %s (the software token's default PIN)\n", ConfigFilePath().c_str());
    } else {
        std::printf("using the configuration file %s\n", ConfigFilePath().c_str());
    }
    char szPin[64] = {};
    GetPrivateProfileStringA("Vorel\xC5\xE4\xD6\xC3", "UserPin", "", szPin, sizeof(szPin), ConfigFilePath().c_str());
    strPin = szPin;
    SecureZeroMemory(szPin, sizeof(szPin));
    return true;
}

// The project's log collector, serving the driver's log session for the
// demonstration; the driver's records are shown after the run.
class DemoCollector {
public:
    ~DemoCollector() { Stop(); }

    bool Start()
    {
        DWORD dwPid = GetCurrentProcessId();
        char szTemp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, szTemp);
        m_strStore = std::string(szTemp) + "tarnctl_demo_" + std::to_string(dwPid) + ".dat";
        DeleteFileA(m_strStore.c_str());
        std::string strStop = "Local\\TarnCtlDemoStop_" + std::to_string(dwPid);
        std::string strReady = "Local\\TarnCtlDemoReady_" + std::to_string(dwPid);
        m_hStop = CreateEventA(nullptr, TRUE, FALSE, strStop.c_str());
        HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, strReady.c_str());
        std::string strCmd = "\"" + ProgramFolder() + "tarncollector.exe\" serve --store \"" + m_strStore +
                             "\" --stop-event " + strStop + " --ready-event " + strReady;
        std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
        vecCmd.push_back('\0');
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        bool bStarted = m_hStop != nullptr && hReady != nullptr &&
                        CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &m_pi);
        bool bReady = bStarted && WaitForSingleObject(hReady, 10000) == WAIT_OBJECT_0;
        if (hReady != nullptr) {
            CloseHandle(hReady);
        }
        return bReady;
    }

    // Stops the collector once the driver's last batch has left (a record
    // waits at most about 270 ms in the driver's queue).
    void Stop()
    {
        if (m_pi.hProcess == nullptr) {
            return;
        }
        Sleep(800);
        SetEvent(m_hStop);
        if (WaitForSingleObject(m_pi.hProcess, 10000) != WAIT_OBJECT_0) {
            TerminateProcess(m_pi.hProcess, 1);
        }
        CloseHandle(m_pi.hProcess);
        CloseHandle(m_pi.hThread);
        CloseHandle(m_hStop);
        m_pi = PROCESS_INFORMATION{};
    }

    // Prints the stored records as text lines.
    void Show()
    {
        std::string strCmd = "\"" + ProgramFolder() + "tarncollector.exe\" show \"" + m_strStore + "\"";
        std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
        vecCmd.push_back('\0');
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            WaitForSingleObject(pi.hProcess, 10000);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        DeleteFileA(m_strStore.c_str());
    }

private:
    std::string m_strStore;
    HANDLE m_hStop = nullptr;
    PROCESS_INFORMATION m_pi = {};
};

int CommandDemo()
{
    if (CommandInfo() != 0) {
        return 1;
    }
    DemoCollector collector;
    bool bCollector = collector.Start();
    std::printf("%s\n", bCollector ? "log collector started (tarncollector serve)"
                                    : "the log collector did not start: the driver's records are not shown");
    DriverExports driver;
    TokenControls token;
    if (!LoadDriver(driver) || !LoadToken(token)) {
        return 1;
    }
    std::string strPin;
    if (!EnsureConfiguration(strPin)) {
        return 1;
    }
    int iInit = driver.pfnInitialize(GetCurrentThreadId());
    std::printf("Initialize: %d\n", iInit);
    if (iInit != 1) {
        std::fprintf(stderr, "tarnctl: Initialize failed; see the driver's log\n");
        return 1;
    }

    SoftKeyConfig cfg;
    token.pfnDefaultConfig(&cfg, kDemoPort + 1, kDemoTarnId);
    std::memset(cfg.szUserPin, 0, sizeof(cfg.szUserPin));
    std::strncpy(cfg.szUserPin, strPin.c_str(), sizeof(cfg.szUserPin) - 1);
    std::printf("\ninserting a software key %s on USB port %u\n", kDemoTarnId, kDemoPort);
    u32 u4Insert = token.pfnInsertKey(&cfg);
    SecureZeroMemory(cfg.szUserPin, sizeof(cfg.szUserPin));
    if (u4Insert != 0) {
        std::fprintf(stderr, "tarnctl: the software token refused the key (%08X)\n", u4Insert);
        driver.pfnUninitialize();
        return 1;
    }
    KeyEventText inserted = WaitForKeyEvent(driver);
    PrintKeyEvent(inserted);

    std::printf("\nremoving the key from USB port %u\n", kDemoPort);
    token.pfnRemoveKey(kDemoPort + 1);
    KeyEventText removed = WaitForKeyEvent(driver);
    PrintKeyEvent(removed);

    std::printf("\nUninitialize: %d\n", driver.pfnUninitialize());
    if (bCollector) {
        collector.Stop();
        std::printf("\nthe driver's log, as the collector stored it (the first enter message comes before\n"
                    "logging has started and is not in it):\n");
        collector.Show();
    }
    bool bOk = inserted.iResult == 1 && inserted.strKeyId == kDemoTarnId && removed.iResult == 2;
    std::printf("%s\n", bOk ? "demo finished" : "demo FAILED");
    return bOk ? 0 : 1;
}

struct KeyOptions {
    char cType = '0';
    u32 u4Port = kDemoPort;
    int iTempBits = 1024;
    std::string strMessage;
};

bool IsSm2Type(char cType)
{
    return std::strchr("45BEH", cType) != nullptr;
}

bool IsDoubleType(char cType)
{
    return std::strchr("CDEFGH", cType) != nullptr;
}

bool ParseKeyOptions(int argc, char **argv, bool bWantMessage, KeyOptions &opts)
{
    for (int i = 2; i < argc; ++i) {
        std::string strArg = argv[i];
        if (strArg == "--type" && i + 1 < argc && std::strlen(argv[i + 1]) == 1) {
            opts.cType = argv[++i][0];
        } else if (strArg == "--port" && i + 1 < argc) {
            opts.u4Port = static_cast<u32>(std::strtoul(argv[++i], nullptr, 10));
        } else if (strArg == "--temp-bits" && i + 1 < argc) {
            opts.iTempBits = std::atoi(argv[++i]);
        } else if (bWantMessage && opts.strMessage.empty() && strArg.rfind("--", 0) != 0) {
            opts.strMessage = strArg;
        } else {
            return false;
        }
    }
    if (opts.u4Port > 15) {
        std::fprintf(stderr, "tarnctl: the software token has ports 0 to 15\n");
        return false;
    }
    return !bWantMessage || !opts.strMessage.empty();
}

// Driver started, a software key inserted and handed out, key pairs generated.
struct PreparedKey {
    DriverExports driver;
    TokenControls token;
    std::string strKeyId;
    std::vector<unsigned char> signPublicKey;
    std::vector<unsigned char> tempPublicKey;
};

bool PrepareKey(const KeyOptions &opts, PreparedKey &key)
{
    if (!LoadDriver(key.driver) || !LoadToken(key.token) || key.driver.pfnGenerateKeyPairs == nullptr) {
        return false;
    }
    std::string strPin;
    if (!EnsureConfiguration(strPin) || key.driver.pfnInitialize(GetCurrentThreadId()) != 1) {
        std::fprintf(stderr, "tarnctl: Initialize failed; see the driver's log\n");
        return false;
    }
    SoftKeyConfig cfg;
    key.token.pfnDefaultConfig(&cfg, opts.u4Port + 1, kDemoTarnId);
    std::memset(cfg.szUserPin, 0, sizeof(cfg.szUserPin));
    std::strncpy(cfg.szUserPin, strPin.c_str(), sizeof(cfg.szUserPin) - 1);
    u32 u4Insert = key.token.pfnInsertKey(&cfg);
    SecureZeroMemory(cfg.szUserPin, sizeof(cfg.szUserPin));
    if (u4Insert != 0) {
        std::fprintf(stderr, "tarnctl: the software token refused the key (%08X)\n", u4Insert);
        return false;
    }
    KeyEventText inserted = WaitForKeyEvent(key.driver);
    if (inserted.iResult != 1) {
        std::fprintf(stderr, "tarnctl: WaitKeyEvent did not report the key\n");
        return false;
    }
    // Container index 0, the key type, usage character '0'.
    key.strKeyId = inserted.strKeyId + "0" + opts.cType + "0";
    std::printf("key identifier %s on USB port %ld\n", key.strKeyId.c_str(), inserted.lUsbPort);

    unsigned char au1Sign[600] = {}, au1Temp[600] = {};
    int iSignLen = 0, iTempLen = 0;
    int iOk = key.driver.pfnGenerateKeyPairs(key.strKeyId.c_str(), inserted.lUsbPort, au1Sign, &iSignLen,
                                            opts.iTempBits, au1Temp, &iTempLen);
    std::printf("GenerateKeyPairs: %d\n", iOk);
    if (iOk != 1 || iSignLen <= 0 || iSignLen > static_cast<int>(sizeof(au1Sign))) {
        std::fprintf(stderr, "tarnctl: GenerateKeyPairs failed; see the driver's log\n");
        return false;
    }
    key.signPublicKey.assign(au1Sign, au1Sign + iSignLen);
    std::printf("signature public key (DER, %d bytes): %s\n", iSignLen, Hex(au1Sign, iSignLen).c_str());
    if (IsDoubleType(opts.cType) && iTempLen > 0 && iTempLen <= static_cast<int>(sizeof(au1Temp))) {
        key.tempPublicKey.assign(au1Temp, au1Temp + iTempLen);
        std::printf("temporary public key (DER, %d bytes): %s\n", iTempLen, Hex(au1Temp, iTempLen).c_str());
    }
    return true;
}

int CommandGenerate(int argc, char **argv)
{
    KeyOptions opts;
    if (!ParseKeyOptions(argc, argv, false, opts)) {
        PrintUsage();
        return 2;
    }
    PreparedKey key;
    bool bOk = PrepareKey(opts, key);
    if (key.driver.pfnUninitialize != nullptr) {
        key.driver.pfnUninitialize();
    }
    return bOk ? 0 : 1;
}

// Length in bytes of the RSA modulus in SEQUENCE { INTEGER n, INTEGER e }.
unsigned RsaModulusLength(const std::vector<unsigned char> &der)
{
    size_t i = 1;
    if (der.size() < 8) {
        return 0;
    }
    i += (der[i] & 0x80) ? 1 + (der[i] & 0x7F) : 1; // SEQUENCE length
    if (der[i] != 0x02) {
        return 0;
    }
    ++i;
    unsigned uLen = der[i];
    if (uLen & 0x80) {
        unsigned uBytes = uLen & 0x7F;
        uLen = 0;
        for (unsigned k = 0; k < uBytes; ++k) {
            uLen = (uLen << 8) | der[++i];
        }
    }
    ++i;
    if (i < der.size() && der[i] == 0x00) {
        --uLen; // sign octet
    }
    return uLen;
}

int CommandSign(int argc, char **argv)
{
    KeyOptions opts;
    if (!ParseKeyOptions(argc, argv, true, opts)) {
        PrintUsage();
        return 2;
    }
    PreparedKey key;
    bool bOk = PrepareKey(opts, key);
    if (bOk) {
        unsigned char au1Sig[256] = {};
        int iSigLen = 0;
        int iSigned = 0;
        if (IsSm2Type(opts.cType)) {
            unsigned char au1X[32], au1Y[32];
            bOk = ParseSm2PublicKey(key.signPublicKey.data(), key.signPublicKey.size(), au1X, au1Y);
            std::vector<unsigned char> e = Sm2SignatureDigest(opts.strMessage, au1X, au1Y);
            std::printf("e = SM3(Z || message): %s\n", Hex(e.data(), e.size()).c_str());
            iSigned = bOk ? key.driver.pfnDoWithSM2PrivateKey4Sign(key.strKeyId.c_str(), static_cast<int>(opts.u4Port),
                                                                  e.data(), static_cast<int>(e.size()), au1Sig, &iSigLen)
                          : 0;
            std::printf("DoWithSM2PrivateKey4Sign: %d\n", iSigned);
        } else {
            std::vector<unsigned char> block = Sha256SignatureBlock(opts.strMessage, RsaModulusLength(key.signPublicKey));
            iSigned = key.driver.pfnDoWithRSAPrivateKey(key.strKeyId.c_str(), static_cast<int>(opts.u4Port),
                                                        block.data(), static_cast<int>(block.size()), 0, au1Sig, &iSigLen);
            std::printf("DoWithRSAPrivateKey: %d\n", iSigned);
        }
        bOk = iSigned == 1 && iSigLen > 0 && iSigLen <= static_cast<int>(sizeof(au1Sig));
        if (bOk) {
            std::printf("signature (%d bytes): %s\n", iSigLen, Hex(au1Sig, iSigLen).c_str());
        } else {
            std::fprintf(stderr, "tarnctl: signing failed; see the driver's log\n");
        }
    }
    if (key.driver.pfnUninitialize != nullptr) {
        key.driver.pfnUninitialize();
    }
    return bOk ? 0 : 1;
}

bool WriteFileBytes(const std::string &strPath, const std::vector<unsigned char> &v)
{
    FILE *pFile = std::fopen(strPath.c_str(), "wb");
    if (pFile == nullptr) {
        return false;
    }
    const bool bOk = std::fwrite(v.data(), 1, v.size(), pFile) == v.size();
    return std::fclose(pFile) == 0 && bOk;
}

bool ReadFileBytes(const std::string &strPath, std::vector<unsigned char> &v)
{
    FILE *pFile = std::fopen(strPath.c_str(), "rb");
    if (pFile == nullptr) {
        return false;
    }
    v.clear();
    unsigned char au1Chunk[4096];
    size_t uRead = 0;
    while ((uRead = std::fread(au1Chunk, 1, sizeof(au1Chunk), pFile)) > 0) {
        v.insert(v.end(), au1Chunk, au1Chunk + uRead);
    }
    const bool bOk = std::ferror(pFile) == 0;
    std::fclose(pFile);
    return bOk;
}

authority::KeyClass ClassOfType(char cType)
{
    if (IsSm2Type(cType)) {
        return authority::KeyClass::Sm2;
    }
    return std::strchr("CF", cType) != nullptr ? authority::KeyClass::Rsa1024 : authority::KeyClass::Rsa2048;
}

// The authority's part of the enrolment: certificates and key material in the
// folder, as a client receives them. The material of a 1024-bit RSA key is
// the private key in the clear and stays in memory.
bool WriteAuthorityFiles(const PreparedKey &key, char cType, const std::string &strFolder,
                         std::vector<unsigned char> &vMaterial)
{
    const authority::KeyClass keyClass = ClassOfType(cType);
    const std::string strTarnId = key.strKeyId.substr(0, 16);
    std::unique_ptr<authority::TestAuthority> pAuthority = authority::TestAuthority::Create(
        keyClass == authority::KeyClass::Sm2 ? authority::KeyClass::Sm2 : authority::KeyClass::Rsa2048);
    authority::EncryptionKeyPair pair;
    authority::Bytes vSignCert, vEncCert;
    bool bOk = pAuthority != nullptr
               && pAuthority->Issue(authority::DefaultRequest(keyClass, key.signPublicKey, strTarnId), &vSignCert)
               && authority::GenerateEncryptionKeyPair(keyClass, &pair)
               && pAuthority->Issue(authority::DefaultRequest(keyClass, pair.vPublicKeyDer, strTarnId,
                                                              authority::CertUsage::Encryption),
                                    &vEncCert)
               && authority::BuildKeyMaterial(pair, key.tempPublicKey, authority::Sm2Order::C1C2C3, &vMaterial);
    if (!bOk) {
        std::fprintf(stderr, "tarnctl: the test authority failed\n");
        return false;
    }
    const std::string strSign = authority::ToClientBase64(vSignCert);
    const std::string strEnc = authority::ToClientBase64(vEncCert);
    bOk = WriteFileBytes(strFolder + "\\sign-cert.txt", std::vector<unsigned char>(strSign.begin(), strSign.end()))
          && WriteFileBytes(strFolder + "\\enc-cert.txt", std::vector<unsigned char>(strEnc.begin(), strEnc.end()))
          && WriteFileBytes(strFolder + "\\sign-cert.der", vSignCert)
          && WriteFileBytes(strFolder + "\\enc-cert.der", vEncCert);
    if (bOk && keyClass != authority::KeyClass::Rsa1024) {
        bOk = WriteFileBytes(strFolder + "\\enc-key.der", vMaterial);
    }
    if (!bOk) {
        std::fprintf(stderr, "tarnctl: cannot write into %s\n", strFolder.c_str());
        return false;
    }
    std::printf("authority wrote sign-cert.txt, enc-cert.txt%s into %s\n",
                keyClass != authority::KeyClass::Rsa1024 ? ", enc-key.der" : "", strFolder.c_str());
    return true;
}

int CommandImportEnc(int argc, char **argv)
{
    KeyOptions opts;
    opts.cType = 'D';
    if (!ParseKeyOptions(argc, argv, true, opts) || !IsDoubleType(opts.cType)) {
        PrintUsage();
        return 2;
    }
    const std::string &strFolder = opts.strMessage;
    PreparedKey key;
    std::vector<unsigned char> vMaterial;
    bool bOk = PrepareKey(opts, key) && WriteAuthorityFiles(key, opts.cType, strFolder, vMaterial);
    std::vector<unsigned char> vSignText, vEncText, vSignDer, vEncDer;
    bOk = bOk && ReadFileBytes(strFolder + "\\sign-cert.txt", vSignText)
          && ReadFileBytes(strFolder + "\\enc-cert.txt", vEncText) && ReadFileBytes(strFolder + "\\sign-cert.der", vSignDer)
          && ReadFileBytes(strFolder + "\\enc-cert.der", vEncDer)
          && (ClassOfType(opts.cType) == authority::KeyClass::Rsa1024
              || ReadFileBytes(strFolder + "\\enc-key.der", vMaterial));
    const int iPort = static_cast<int>(opts.u4Port);
    if (bOk) {
        const int iEnc = key.driver.pfnImportEncryptCertAndPrivateKey(
            key.strKeyId.c_str(), iPort, reinterpret_cast<const char *>(vEncText.data()),
            static_cast<int>(vEncText.size()), vMaterial.data(), static_cast<int>(vMaterial.size()));
        std::printf("ImportEncryptCertAndPrivateKey: %d\n", iEnc);
        const int iSign = key.driver.pfnImportSignCert(key.strKeyId.c_str(), iPort,
                                                       reinterpret_cast<const char *>(vSignText.data()),
                                                       static_cast<int>(vSignText.size()));
        std::printf("ImportSignCert: %d\n", iSign);
        std::vector<unsigned char> vSignBack(4096), vEncBack(4096);
        int iSignLen = 0, iEncLen = 0;
        const int iGet = key.driver.pfnGetCert(key.strKeyId.c_str(), iPort, vSignBack.data(), &iSignLen,
                                               vEncBack.data(), &iEncLen);
        vSignBack.resize(iGet == 1 ? static_cast<size_t>(iSignLen) : 0);
        vEncBack.resize(iGet == 1 ? static_cast<size_t>(iEncLen) : 0);
        std::printf("GetCert: %d\n", iGet);
        bOk = iEnc == 1 && iSign == 1 && iGet == 1 && vSignBack == vSignDer && vEncBack == vEncDer;
        if (bOk) {
            std::printf("both certificates read back as issued (%d and %d bytes)\n", iSignLen, iEncLen);
        } else {
            std::fprintf(stderr, "tarnctl: the double-certificate enrolment failed; see the driver's log\n");
        }
    }
    SecureZeroMemory(vMaterial.data(), vMaterial.size());
    if (key.driver.pfnUninitialize != nullptr) {
        key.driver.pfnUninitialize();
    }
    return bOk ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) {
        PrintUsage();
        return 2;
    }
    std::string strCommand = argv[1];
    if (strCommand == "info") {
        return CommandInfo();
    }
    if (strCommand == "demo") {
        return CommandDemo();
    }
    if (strCommand == "generate") {
        return CommandGenerate(argc, argv);
    }
    if (strCommand == "sign") {
        return CommandSign(argc, argv);
    }
    if (strCommand == "import-enc") {
        return CommandImportEnc(argc, argv);
    }
    PrintUsage();
    return 2;
}
