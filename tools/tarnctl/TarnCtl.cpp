// tarnctl: calls the driver's exports from the command line and runs a
// demonstration against the software token.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ClientSession.h"
#include "DemoCollector.h"
#include "Digests.h"
#include "KeyEventWait.h"
#include "authority/TestAuthority.h"
#include "TokenCommand.h"

namespace {

constexpr const char *kDemoTarnId = "TARNDEMO00000001";
constexpr u32 kDemoPort = 0;
constexpr u32 kLastPort = 15; // the software token's slots 1 to 16
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void PrintUsage(FILE *pOut)
{
    std::fprintf(pOut,
        "usage: tarnctl <command>\n"
        "  help        print this text\n"
        "  info        print the driver's manufacturer, product and version (GetDllInfo)\n"
        "  demo        start the driver, insert a software key on port 0, report its insertion\n"
        "              and removal through WaitKeyEvent, stop the driver, and show the driver's\n"
        "              log (a log collector already serving is used; else one is started)\n"
        "  generate [--type C] [--port N] [--temp-bits B]\n"
        "              insert a software key, generate its key pairs with GenerateKeyPairs and\n"
        "              print the DER public keys (type characters: 0 1 9 RSA-1024, 2 3 A RSA-2048,\n"
        "              4 5 B SM2, C F RSA-1024 double, D G RSA-2048 double, E H SM2 double)\n"
        "  sign [--type C] [--port N] MESSAGE\n"
        "              as generate, then sign MESSAGE: RSA with a SHA-256 PKCS #1 block through\n"
        "              DoWithRSAPrivateKey, SM2 over SM3(Z || MESSAGE) through DoWithSM2PrivateKey4Sign\n"
        "  verify [--type C] [--port N] [--cert-name NAME]\n"
        "              as generate, then enrol the key with the test authority (ImportSignCert; for\n"
        "              double types also ImportEncryptCertAndPrivateKey) and print VerifyKey's lRet and\n"
        "              each failed check; --cert-name issues the certificates for another subject name\n"
        "  import-enc [--type D] [--port N] [--temp-bits B] FOLDER\n"
        "              a double-certificate enrolment: as generate (type C to H), then the test\n"
        "              authority writes the certificates (Base64 in CR LF lines) and the key\n"
        "              material into FOLDER, and the driver imports them from those files with\n"
        "              ImportEncryptCertAndPrivateKey and ImportSignCert; GetCert reads both back.\n"
        "              The material of a 1024-bit RSA key is the private key itself and is not\n"
        "              written to a file\n"
        "  clear [--type C] [--port N] [--temp-bits B]\n"
        "              as generate, then clear the key with ClearKey (device authentication with\n"
        "              the driver's personalisation, then SlotInitToken) and print the containers\n"
        "              left on it; clear --help prints this text\n"

        "%s", kTokenUsageLine);
}

int UsageError(const char *pszWhy)
{
    std::fprintf(stderr, "tarnctl: %s\n", pszWhy);
    PrintUsage(stderr);
    return kExitUsage;
}

std::string PrintableKeyId(const std::string &strKeyId)
{
    for (unsigned char c : strKeyId) {
        if (c < 0x20 || c > 0x7E) {
            return "hex:" + Hex(reinterpret_cast<const unsigned char *>(strKeyId.data()), strKeyId.size());
        }
    }
    return strKeyId;
}

void PrintKeyEvent(const KeyEventText &ev)
{
    const char *pszType = ev.iResult == 1 ? "inserted" : ev.iResult == 2 ? "removed" : "failed";
    std::printf("WaitKeyEvent: %d (key %s)\n", ev.iResult, pszType);
    std::printf("  key identifier : %s%s\n", PrintableKeyId(ev.strKeyId).c_str(),
                ev.iResult == 2 && IsRemovalKeyId(ev.strKeyId) ? " (a removal carries no identifier)" : "");
    std::printf("  USB port       : %ld\n", ev.lUsbPort);
    std::printf("  manufacturer   : %s\n", ev.strManufacturer.c_str());
    std::printf("  product        : %s\n", ev.strProduct.c_str());
}

bool AwaitKeyEvent(const DriverExports &driver, KeyEventText &ev)
{
    if (!WaitForKeyEvent(driver, KEY_EVENT_WAIT_MS, ev)) {
        std::fprintf(stderr, "tarnctl: no key event from WaitKeyEvent within %lu ms\n", KEY_EVENT_WAIT_MS);
        return false;
    }
    return true;
}

// A key with the token's default configuration and the configured PIN in the
// slot of the port; false with a message.
bool InsertKey(const SoftTokenControls &token, u32 u4Port, const char *pszPin)
{
    SoftKeyConfig cfg;
    token.pfnDefaultConfig(&cfg, u4Port + 1, kDemoTarnId);
    std::memset(cfg.szUserPin, 0, sizeof(cfg.szUserPin));
    std::strncpy(cfg.szUserPin, pszPin, sizeof(cfg.szUserPin) - 1);
    u32 u4Insert = token.pfnInsertKey(&cfg);
    SecureZeroMemory(cfg.szUserPin, sizeof(cfg.szUserPin));
    if (u4Insert != 0) {
        std::fprintf(stderr, "tarnctl: the software token refused the key (%08X)\n", u4Insert);
        return false;
    }
    return true;
}

int CommandInfo()
{
    DriverExports driver;
    if (!LoadDriver(driver)) {
        return kExitFailed;
    }
    char szManufacturer[TARN_MANUFACTURER_SIZE] = {};
    char szProduct[TARN_PRODUCT_SIZE] = {};
    char szVersion[TARN_VERSION_SIZE] = "(no version resource)";
    driver.pfnGetDllInfo(szManufacturer, szProduct, szVersion);
    std::printf("manufacturer : %s\nproduct      : %s\nversion      : %s\n", szManufacturer, szProduct, szVersion);
    return 0;
}

// Insertion and removal of one key, with the driver started; true when both
// were reported as they should be.
bool RunDemoKey(const DriverExports &driver, const SoftTokenControls &token, const char *pszPin)
{
    std::printf("\ninserting a software key %s on USB port %u\n", kDemoTarnId, kDemoPort);
    if (!InsertKey(token, kDemoPort, pszPin)) {
        return false;
    }
    KeyEventText inserted;
    if (!AwaitKeyEvent(driver, inserted)) {
        return false;
    }
    PrintKeyEvent(inserted);

    std::printf("\nremoving the key from USB port %u\n", kDemoPort);
    u32 u4Remove = token.pfnRemoveKey(kDemoPort + 1);
    if (u4Remove != 0) {
        // No removal event will come: waiting for one would never end.
        std::fprintf(stderr, "tarnctl: the software token refused the removal (%08X)\n", u4Remove);
        return false;
    }
    KeyEventText removed;
    if (!AwaitKeyEvent(driver, removed)) {
        return false;
    }
    PrintKeyEvent(removed);
    return inserted.iResult == 1 && inserted.strKeyId == kDemoTarnId && inserted.lUsbPort == static_cast<long>(kDemoPort) &&
           removed.iResult == 2 && IsRemovalKeyId(removed.strKeyId) && removed.lUsbPort == static_cast<long>(kDemoPort);
}

int CommandDemo()
{
    if (CommandInfo() != 0) {
        return kExitFailed;
    }
    DemoCollector collector;
    switch (collector.Start()) {
    case DemoCollector::Mode::Reused:
        std::printf("a log collector already serves the driver's log session: the driver's records go to its store\n");
        break;
    case DemoCollector::Mode::Started:
        std::printf("log collector started (tarncollector serve --store %s)\n", DemoCollector::StorePath().c_str());
        break;
    case DemoCollector::Mode::None:
        std::printf("the log collector did not start: the driver's records are not shown\n");
        break;
    }
    DriverExports driver;
    SoftTokenControls token;
    if (!LoadDriver(driver) || !LoadToken(token)) {
        return kExitFailed;
    }
    char szPin[CLIENT_PIN_MAX_CHARS + 1] = {};
    if (!EnsureConfiguration(szPin, sizeof(szPin))) {
        return kExitFailed;
    }
    int iInit = driver.pfnInitialize(GetCurrentThreadId());
    std::printf("Initialize: %d\n", iInit);
    if (iInit != 1) {
        SecureZeroMemory(szPin, sizeof(szPin));
        std::fprintf(stderr, "tarnctl: Initialize failed; see the driver's log\n");
        return kExitFailed;
    }
    bool bOk = RunDemoKey(driver, token, szPin);
    SecureZeroMemory(szPin, sizeof(szPin));

    std::printf("\nUninitialize: %d\n", driver.pfnUninitialize());
    collector.Stop();
    if (collector.Started()) {
        std::printf("\nthe driver's log, as the collector stored it (the first enter message comes before\n"
                    "logging has started and is not in it):\n");
        if (!collector.Show()) {
            std::fprintf(stderr, "tarnctl: tarncollector show did not finish\n");
        }
        std::printf("(kept in %s until the next demo that starts a collector)\n", DemoCollector::StorePath().c_str());
    }
    std::printf("%s\n", bOk ? "demo finished" : "demo FAILED");
    return bOk ? 0 : kExitFailed;
}

struct KeyOptions {
    char cType = '0';
    u32 u4Port = kDemoPort;
    int iTempBits = 1024;
    std::string strMessage;
};

bool IsSm2Type(char cType)
{
    return cType != '\0' && std::strchr("45BEH", cType) != nullptr;
}

bool IsDoubleType(char cType)
{
    return cType != '\0' && std::strchr("CDEFGH", cType) != nullptr;
}

// A whole decimal number in [0, lMax]; nothing else counts.
bool ParseDecimal(const char *psz, long lMax, long &lOut)
{
    if (psz == nullptr || *psz < '0' || *psz > '9') {
        return false;
    }
    char *pszEnd = nullptr;
    errno = 0;
    long l = std::strtol(psz, &pszEnd, 10);
    if (errno != 0 || *pszEnd != '\0' || l < 0 || l > lMax) {
        return false;
    }
    lOut = l;
    return true;
}

// Parses the options after the command; a usage message (not printed) when
// they do not parse.
bool ParseKeyOptions(int argc, char **argv, bool bWantMessage, KeyOptions &opts, std::string &strError)
{
    for (int i = 2; i < argc; ++i) {
        const std::string strArg = argv[i];
        const bool bHasValue = i + 1 < argc;
        long lValue = 0;
        if (strArg == "--type") {
            if (!bHasValue || std::strlen(argv[i + 1]) != 1) {
                strError = "--type takes one type character";
                return false;
            }
            opts.cType = argv[++i][0];
        } else if (strArg == "--port") {
            if (!bHasValue || !ParseDecimal(argv[i + 1], kLastPort, lValue)) {
                strError = "--port takes a port of the software token, 0 to 15";
                return false;
            }
            opts.u4Port = static_cast<u32>(lValue);
            ++i;
        } else if (strArg == "--temp-bits") {
            if (!bHasValue || !ParseDecimal(argv[i + 1], 0x7FFFFFFF, lValue)) {
                strError = "--temp-bits takes a bit length";
                return false;
            }
            opts.iTempBits = static_cast<int>(lValue);
            ++i;
        } else if (bWantMessage && opts.strMessage.empty() && !strArg.empty() && strArg.rfind("--", 0) != 0) {
            opts.strMessage = strArg;
        } else {
            strError = "unexpected argument " + strArg;
            return false;
        }
    }
    if (bWantMessage && opts.strMessage.empty()) {
        strError = "sign needs a MESSAGE";
        return false;
    }
    return true;
}

// Driver started, a software key inserted and handed out, key pairs generated.
struct PreparedKey {
    DriverExports driver;
    SoftTokenControls token;
    std::string strKeyId;
    int iUsbPort = -1; // the one port of every call on this key
    std::vector<unsigned char> signPublicKey;
    std::vector<unsigned char> tempPublicKey;
};

bool PrepareKey(const KeyOptions &opts, PreparedKey &key)
{
    if (!LoadDriver(key.driver) || !LoadToken(key.token)) {
        return false;
    }
    if (key.driver.pfnGenerateKeyPairs == nullptr) {
        std::fprintf(stderr, "tarnctl: the driver has no GenerateKeyPairs\n");
        return false;
    }
    char szPin[CLIENT_PIN_MAX_CHARS + 1] = {};
    if (!EnsureConfiguration(szPin, sizeof(szPin))) {
        return false;
    }
    if (key.driver.pfnInitialize(GetCurrentThreadId()) != 1) {
        SecureZeroMemory(szPin, sizeof(szPin));
        std::fprintf(stderr, "tarnctl: Initialize failed; see the driver's log\n");
        return false;
    }
    bool bInserted = InsertKey(key.token, opts.u4Port, szPin);
    SecureZeroMemory(szPin, sizeof(szPin));
    if (!bInserted) {
        return false;
    }
    KeyEventText inserted;
    if (!AwaitKeyEvent(key.driver, inserted)) {
        return false;
    }
    if (inserted.iResult != 1 || inserted.lUsbPort != static_cast<long>(opts.u4Port)) {
        std::fprintf(stderr, "tarnctl: WaitKeyEvent did not report the key on USB port %u (result %d, port %ld)\n",
                     opts.u4Port, inserted.iResult, inserted.lUsbPort);
        return false;
    }
    key.iUsbPort = static_cast<int>(opts.u4Port);
    // Container index 0, the key type, usage character '0'.
    key.strKeyId = inserted.strKeyId + "0" + opts.cType + "0";
    std::printf("key identifier %s on USB port %d\n", key.strKeyId.c_str(), key.iUsbPort);

    unsigned char au1Sign[600] = {}, au1Temp[600] = {};
    int iSignLen = 0, iTempLen = 0;
    int iOk = key.driver.pfnGenerateKeyPairs(key.strKeyId.c_str(), key.iUsbPort, au1Sign, &iSignLen, opts.iTempBits,
                                            au1Temp, &iTempLen);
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
    std::string strError;
    if (!ParseKeyOptions(argc, argv, false, opts, strError)) {
        return UsageError(strError.c_str());
    }
    PreparedKey key;
    bool bOk = PrepareKey(opts, key);
    if (key.driver.pfnUninitialize != nullptr) {
        key.driver.pfnUninitialize();
    }
    return bOk ? 0 : kExitFailed;
}

// The driver's signature into au1Sig; false with a message.
bool SignPrepared(const KeyOptions &opts, const PreparedKey &key, unsigned char (&au1Sig)[RSA_BLOCK_MAX], int &iSigLen)
{
    int iSigned = 0;
    if (IsSm2Type(opts.cType)) {
        if (key.driver.pfnDoWithSM2PrivateKey4Sign == nullptr) {
            std::fprintf(stderr, "tarnctl: the driver has no DoWithSM2PrivateKey4Sign\n");
            return false;
        }
        unsigned char au1X[32] = {}, au1Y[32] = {};
        if (!ParseSm2PublicKey(key.signPublicKey.data(), key.signPublicKey.size(), au1X, au1Y)) {
            std::fprintf(stderr, "tarnctl: the signature public key is not an SM2 key; nothing signed\n");
            return false;
        }
        std::vector<unsigned char> e = Sm2SignatureDigest(opts.strMessage, au1X, au1Y);
        std::printf("e = SM3(Z || message): %s\n", Hex(e.data(), e.size()).c_str());
        iSigned = key.driver.pfnDoWithSM2PrivateKey4Sign(key.strKeyId.c_str(), key.iUsbPort, e.data(),
                                                         static_cast<int>(e.size()), au1Sig, &iSigLen);
        std::printf("DoWithSM2PrivateKey4Sign: %d\n", iSigned);
    } else {
        if (key.driver.pfnDoWithRSAPrivateKey == nullptr) {
            std::fprintf(stderr, "tarnctl: the driver has no DoWithRSAPrivateKey\n");
            return false;
        }
        std::vector<unsigned char> block;
        const std::size_t uModulusLen = RsaModulusLength(key.signPublicKey.data(), key.signPublicKey.size());
        if (!Sha256SignatureBlock(opts.strMessage, uModulusLen, block)) {
            std::fprintf(stderr,
                         "tarnctl: the signature public key is not an RSA key of %u to %u bytes; nothing signed\n",
                         static_cast<unsigned>(RSA_SHA256_BLOCK_MIN), static_cast<unsigned>(RSA_BLOCK_MAX));
            return false;
        }
        iSigned = key.driver.pfnDoWithRSAPrivateKey(key.strKeyId.c_str(), key.iUsbPort, block.data(),
                                                    static_cast<int>(block.size()), 0, au1Sig, &iSigLen);
        std::printf("DoWithRSAPrivateKey: %d\n", iSigned);
    }
    if (iSigned != 1 || iSigLen <= 0 || iSigLen > static_cast<int>(sizeof(au1Sig))) {
        std::fprintf(stderr, "tarnctl: signing failed; see the driver's log\n");
        return false;
    }
    return true;
}

int CommandSign(int argc, char **argv)
{
    KeyOptions opts;
    std::string strError;
    if (!ParseKeyOptions(argc, argv, true, opts, strError)) {
        return UsageError(strError.c_str());
    }
    PreparedKey key;
    bool bOk = PrepareKey(opts, key);
    if (bOk) {
        unsigned char au1Sig[RSA_BLOCK_MAX] = {};
        int iSigLen = 0;
        bOk = SignPrepared(opts, key, au1Sig, iSigLen);
        if (bOk) {
            std::printf("signature (%d bytes): %s\n", iSigLen, Hex(au1Sig, iSigLen).c_str());
        }
    }
    if (key.driver.pfnUninitialize != nullptr) {
        key.driver.pfnUninitialize();
    }
    return bOk ? 0 : kExitFailed;
}

// What each bit of VerifyKey's result says.
struct VerifyBit {
    u32 u4Bit;
    const char *pszMeaning;
};
constexpr VerifyBit kVerifyBits[] = {
    {0x00000001, "a certificate's subject name is not the authority key identifier"},
    {0x00000002, "a certificate's public key is not the public key of its key in the container"},
    {0x00000010, "the exchange key's certificate is not present as the key type requires"},
    {0x00000100, "the exchange key pair is not present as the key type requires"},
    {0x00001000, "the signature key failed the sign-and-verify test"},
    {0x00010000, "the exchange key failed the encrypt-and-decrypt test"},
    {0x00100000, "a key's usage on the device is not the expected one"},
};
constexpr u32 kVerifyNotCarriedOut = 0xFFFFFFFF;

void PrintVerifyResult(u32 u4Ret)
{
    std::printf("VerifyKey: lRet = %08X\n", u4Ret);
    if (u4Ret == 0) {
        std::printf("  every check passed\n");
    } else if (u4Ret == kVerifyNotCarriedOut) {
        std::printf("  the verification could not be carried out (the code is in the driver's log)\n");
    } else {
        for (const VerifyBit &bit : kVerifyBits) {
            if ((u4Ret & bit.u4Bit) != 0) {
                std::printf("  %08X %s\n", bit.u4Bit, bit.pszMeaning);
            }
        }
    }
}

authority::KeyClass KeyClassOf(char cType)
{
    if (IsSm2Type(cType)) {
        return authority::KeyClass::Sm2;
    }
    return std::strchr("019CF", cType) != nullptr ? authority::KeyClass::Rsa1024 : authority::KeyClass::Rsa2048;
}

// The test authority's certificates (and for double types the encryption key
// pair) imported into the prepared key; false with a message.
bool EnrolPrepared(const KeyOptions &opts, const PreparedKey &key, const std::string &strCertName)
{
    if (key.driver.pfnImportSignCert == nullptr ||
        (IsDoubleType(opts.cType) && key.driver.pfnImportEncryptCertAndPrivateKey == nullptr)) {
        std::fprintf(stderr, "tarnctl: the driver has no certificate import\n");
        return false;
    }
    const authority::KeyClass keyClass = KeyClassOf(opts.cType);
    std::unique_ptr<authority::TestAuthority> pAuthority = authority::TestAuthority::Create(
        keyClass == authority::KeyClass::Sm2 ? authority::KeyClass::Sm2 : authority::KeyClass::Rsa2048);
    authority::Bytes vSignCert;
    if (pAuthority == nullptr ||
        !pAuthority->Issue(authority::DefaultRequest(keyClass, key.signPublicKey, strCertName), &vSignCert)) {
        std::fprintf(stderr, "tarnctl: the test authority issued no signing certificate\n");
        return false;
    }
    const std::string strSignText = authority::ToClientBase64(vSignCert);
    const int iSign = key.driver.pfnImportSignCert(key.strKeyId.c_str(), key.iUsbPort, strSignText.c_str(),
                                                   static_cast<int>(strSignText.size()));
    std::printf("ImportSignCert: %d\n", iSign);
    if (iSign != 1) {
        std::fprintf(stderr, "tarnctl: ImportSignCert failed; see the driver's log\n");
        return false;
    }
    if (!IsDoubleType(opts.cType)) {
        return true;
    }
    authority::EncryptionKeyPair pair;
    authority::Bytes vEncCert, vMaterial;
    // The software key's default configuration decrypts SM2 in the order C1 C2 C3.
    if (!authority::GenerateEncryptionKeyPair(keyClass, &pair) ||
        !pAuthority->Issue(authority::DefaultRequest(keyClass, pair.vPublicKeyDer, strCertName,
                                                     authority::CertUsage::Encryption),
                           &vEncCert) ||
        !authority::BuildKeyMaterial(pair, key.tempPublicKey, authority::Sm2Order::C1C2C3, &vMaterial)) {
        std::fprintf(stderr, "tarnctl: the test authority made no encryption key pair\n");
        return false;
    }
    const std::string strEncText = authority::ToClientBase64(vEncCert);
    const int iEnc = key.driver.pfnImportEncryptCertAndPrivateKey(
        key.strKeyId.c_str(), key.iUsbPort, strEncText.c_str(), static_cast<int>(strEncText.size()),
        vMaterial.data(), static_cast<int>(vMaterial.size()));
    SecureZeroMemory(vMaterial.data(), vMaterial.size());
    std::printf("ImportEncryptCertAndPrivateKey: %d\n", iEnc);
    if (iEnc != 1) {
        std::fprintf(stderr, "tarnctl: ImportEncryptCertAndPrivateKey failed; see the driver's log\n");
        return false;
    }
    return true;
}

int CommandVerify(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[2], "--help") == 0) {
        PrintUsage(stdout);
        return 0;
    }
    // --cert-name NAME is taken out before the shared options are parsed.
    std::vector<char *> vArgs(argv, argv + argc);
    std::string strCertName;
    bool bCertName = false;
    for (size_t i = 2; i < vArgs.size(); ++i) {
        if (std::strcmp(vArgs[i], "--cert-name") == 0) {
            if (i + 1 >= vArgs.size() || vArgs[i + 1][0] == '\0') {
                return UsageError("--cert-name takes a subject name");
            }
            strCertName = vArgs[i + 1];
            bCertName = true;
            vArgs.erase(vArgs.begin() + static_cast<std::ptrdiff_t>(i), vArgs.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            break;
        }
    }
    KeyOptions opts;
    std::string strError;
    if (!ParseKeyOptions(static_cast<int>(vArgs.size()), vArgs.data(), false, opts, strError)) {
        return UsageError(strError.c_str());
    }
    PreparedKey key;
    bool bOk = PrepareKey(opts, key);
    if (bOk && key.driver.pfnVerifyKey == nullptr) {
        std::fprintf(stderr, "tarnctl: the driver has no VerifyKey\n");
        bOk = false;
    }
    bOk = bOk && EnrolPrepared(opts, key, bCertName ? strCertName : key.strKeyId.substr(0, 16));
    if (bOk) {
        const u32 u4Ret = key.driver.pfnVerifyKey(key.strKeyId.c_str(), key.iUsbPort);
        PrintVerifyResult(u4Ret);
        bOk = u4Ret == 0;
    }
    if (key.driver.pfnUninitialize != nullptr) {
        key.driver.pfnUninitialize();
    }
    return bOk ? 0 : kExitFailed;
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
    std::string strError;
    if (!ParseKeyOptions(argc, argv, true, opts, strError)) {
        return UsageError(opts.strMessage.empty() ? "import-enc needs a FOLDER" : strError.c_str());
    }
    if (!IsDoubleType(opts.cType)) {
        return UsageError("import-enc takes a double-certificate key type, C to H");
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
    const int iPort = key.iUsbPort;
    if (bOk && (key.driver.pfnImportEncryptCertAndPrivateKey == nullptr || key.driver.pfnImportSignCert == nullptr
                || key.driver.pfnGetCert == nullptr)) {
        std::fprintf(stderr, "tarnctl: the driver lacks the certificate exports\n");
        bOk = false;
    }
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
    return bOk ? 0 : kExitFailed;
}

// Containers on the key in the port's slot, through the token's own table;
// false with a message when they cannot be counted.
bool CountContainers(const SoftTokenControls &token, int iUsbPort, u32 &u4Count)
{
    SlotFunctionList list{};
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    u32 au4Ids[CONTAINER_LIST_CAPACITY] = {};
    u4Count = CONTAINER_LIST_CAPACITY;
    u32 u4Result = token.pfnGetFunctionList(&list);
    if (u4Result == 0) {
        u4Result = list.SlotEnumContainers(static_cast<u32>(iUsbPort) + 1, au4Ids, &u4Count);
    }
    if (u4Result != 0) {
        std::fprintf(stderr, "tarnctl: the software token did not list the key's containers (%08X)\n", u4Result);
        return false;
    }
    return true;
}

int CommandClear(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[2], "--help") == 0) {
        PrintUsage(stdout);
        return 0;
    }
    KeyOptions opts;
    std::string strError;
    if (!ParseKeyOptions(argc, argv, false, opts, strError)) {
        return UsageError(strError.c_str());
    }
    PreparedKey key;
    bool bOk = PrepareKey(opts, key);
    if (bOk && key.driver.pfnClearKey == nullptr) {
        std::fprintf(stderr, "tarnctl: the driver has no ClearKey\n");
        bOk = false;
    }
    u32 u4Before = 0, u4After = 0;
    bOk = bOk && CountContainers(key.token, key.iUsbPort, u4Before);
    if (bOk) {
        std::printf("containers before ClearKey: %u\n", u4Before);
        const int iCleared = key.driver.pfnClearKey(key.strKeyId.c_str(), key.iUsbPort);
        std::printf("ClearKey: %d\n", iCleared);
        bOk = CountContainers(key.token, key.iUsbPort, u4After);
        if (bOk) {
            std::printf("containers after ClearKey: %u\n", u4After);
        }
        if (iCleared != 1) {
            std::fprintf(stderr, "tarnctl: ClearKey failed; see the driver's log\n");
        }
        bOk = bOk && iCleared == 1 && u4After == 0;
    }
    if (key.driver.pfnUninitialize != nullptr) {
        key.driver.pfnUninitialize();
    }
    return bOk ? 0 : kExitFailed;
}

int Run(int argc, char **argv)
{
    if (argc < 2) {
        return UsageError("no command");
    }
    const std::string strCommand = argv[1];
    if (argc == 2 && (strCommand == "help" || strCommand == "--help" || strCommand == "-h")) {
        PrintUsage(stdout);
        return 0;
    }
    if (strCommand == "info" || strCommand == "demo") {
        if (argc > 2) {
            return UsageError((strCommand + " takes no arguments").c_str());
        }
        return strCommand == "info" ? CommandInfo() : CommandDemo();
    }
    if (strCommand == "generate") {
        return CommandGenerate(argc, argv);
    }
    if (strCommand == "sign") {
        return CommandSign(argc, argv);
    }
    if (strCommand == "verify") {
        return CommandVerify(argc, argv);
    }
    if (strCommand == "import-enc") {
        return CommandImportEnc(argc, argv);
    }
    if (strCommand == "clear") {
        return CommandClear(argc, argv);
    }
    if (strCommand == "token") {
        return CommandToken(argc, argv);
    }
    return UsageError(("unknown command " + strCommand).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    try {
        return Run(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "tarnctl: out of memory\n");
        return kExitFailed;
    }
}
