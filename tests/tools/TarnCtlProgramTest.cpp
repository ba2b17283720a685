// tarnctl.exe run as a person runs it: its usage errors, signatures that an
// independent implementation verifies, and a demonstration beside a log
// collector that already serves the driver's session.
#include <gtest/gtest.h>

#include <windows.h>

#include <gcrypt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "ClientLibrary.h"
#include "messaging/CollectorProcess.h"

namespace {

constexpr DWORD kRunMs = 60000;

struct ProgramRun {
    DWORD dwExitCode = 0xFFFFFFFF;
    DWORD dwProcessId = 0;
    std::string strOutput; // standard output and standard error, in order
};

// Runs tarnctl with the arguments; its output goes to a file, so that no
// pipe held open by a grandchild can stall the test.
ProgramRun RunTarnCtl(const std::string &strArgs)
{
    ProgramRun run;
    const std::string strOutFile = TempFilePath("TarnCtlOut");
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hOut = CreateFileA(strOutFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hOut == INVALID_HANDLE_VALUE) {
        return run;
    }
    std::string strCmd = "\"" + ProgramFolder() + "tarnctl.exe\"" + (strArgs.empty() ? "" : " " + strArgs);
    std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
    vecCmd.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = hOut;
    si.hStdError = hOut;
    PROCESS_INFORMATION pi = {};
    if (CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        run.dwProcessId = pi.dwProcessId;
        if (WaitForSingleObject(pi.hProcess, kRunMs) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 0xDEAD);
            WaitForSingleObject(pi.hProcess, 5000);
        }
        GetExitCodeProcess(pi.hProcess, &run.dwExitCode);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(hOut);
    if (FILE *pFile = std::fopen(strOutFile.c_str(), "rb")) {
        char szBuf[4096];
        std::size_t uGot = 0;
        while ((uGot = std::fread(szBuf, 1, sizeof(szBuf), pFile)) > 0) {
            run.strOutput.append(szBuf, uGot);
        }
        std::fclose(pFile);
    }
    DeleteFileA(strOutFile.c_str());
    return run;
}

struct UsageCase {
    const char *pszArgs;
    DWORD dwExitCode;
    const char *pszSays;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(UsageCase)

class TarnCtlUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(TarnCtlUsageTest, AnswersWithTheUsageOnly)
{
    const UsageCase &c = GetParam();
    ProgramRun run = RunTarnCtl(c.pszArgs);
    EXPECT_EQ(run.dwExitCode, c.dwExitCode) << run.strOutput;
    EXPECT_NE(run.strOutput.find(c.pszSays), std::string::npos) << run.strOutput;
    EXPECT_NE(run.strOutput.find("usage: tarnctl <command>"), std::string::npos) << run.strOutput;
    // Nothing was started: no key event, no key pair.
    EXPECT_EQ(run.strOutput.find("Initialize:"), std::string::npos) << run.strOutput;
    EXPECT_EQ(run.strOutput.find("GenerateKeyPairs:"), std::string::npos) << run.strOutput;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, TarnCtlUsageTest,
    ::testing::Values(UsageCase{"", 2, "no command", "no command"},
                      UsageCase{"bogus", 2, "unknown command bogus", "unknown command"},
                      UsageCase{"info extra", 2, "info takes no arguments", "info with an argument"},
                      UsageCase{"demo now", 2, "demo takes no arguments", "demo with an argument"},
                      UsageCase{"sign --type", 2, "--type takes one type character", "type without a value"},
                      UsageCase{"sign --type 22 hi", 2, "--type takes one type character", "type of two characters"},
                      UsageCase{"sign --port 16 hi", 2, "0 to 15", "port past the token's slots"},
                      UsageCase{"sign --port x hi", 2, "0 to 15", "port not a number"},
                      UsageCase{"sign --port 1x hi", 2, "0 to 15", "port with trailing characters"},
                      UsageCase{"sign --port -1 hi", 2, "0 to 15", "negative port"},
                      UsageCase{"generate --temp-bits many", 2, "--temp-bits takes a bit length", "bits not a number"},
                      UsageCase{"sign", 2, "sign needs a MESSAGE", "sign without a message"},
                      UsageCase{"sign --type 2", 2, "sign needs a MESSAGE", "sign with options only"},
                      UsageCase{"sign one two", 2, "unexpected argument two", "two messages"},
                      UsageCase{"generate hello", 2, "unexpected argument hello", "generate with a message"},
                      UsageCase{"generate --bogus", 2, "unexpected argument --bogus", "unknown option"},
                      UsageCase{"help", 0, "tarnctl <command>", "help asked for"},
                      UsageCase{"verify --help", 0, "verify [--type C] [--port N] [--cert-name NAME]",
                                "verify help asked for"},
                      UsageCase{"verify --cert-name", 2, "--cert-name takes a subject name", "cert name missing"},
                      UsageCase{"verify --port 16", 2, "0 to 15", "verify port past the token's slots"},
                      UsageCase{"verify now", 2, "unexpected argument now", "verify with a message"},
                      UsageCase{"verify --help --port 1", 2, "unexpected argument --help",
                                "verify help among options"},
                      UsageCase{"clear --help", 0, "clear [--type C] [--port N]", "clear help asked for"},
                      UsageCase{"clear --port 16", 2, "0 to 15", "clear port past the token's slots"},
                      UsageCase{"clear now", 2, "unexpected argument now", "clear with a message"},
                      UsageCase{"clear --help --port 1", 2, "unexpected argument --help", "clear help among options"}),
    CaseNameFromWhy());

// The hexadecimal after "label" up to the end of its line.
std::vector<unsigned char> HexAfter(const std::string &strOutput, const std::string &strLabel)
{
    std::vector<unsigned char> vec;
    std::size_t uAt = strOutput.find(strLabel);
    if (uAt == std::string::npos) {
        return vec;
    }
    uAt += strLabel.size();
    std::size_t uEnd = strOutput.find_first_of("\r\n", uAt);
    const std::string strHex = strOutput.substr(uAt, uEnd == std::string::npos ? std::string::npos : uEnd - uAt);
    for (std::size_t i = 0; i + 1 < strHex.size(); i += 2) {
        vec.push_back(static_cast<unsigned char>(std::stoul(strHex.substr(i, 2), nullptr, 16)));
    }
    return vec;
}

// The INTEGER contents of a well-formed SEQUENCE of INTEGERs (the test's own
// reading, apart from tarnctl's).
std::vector<std::vector<unsigned char>> Integers(const std::vector<unsigned char> &der)
{
    std::vector<std::vector<unsigned char>> out;
    auto length = [&der](std::size_t &i) {
        std::size_t uLen = der.at(i++);
        if (uLen & 0x80) {
            std::size_t uOctets = uLen & 0x7F;
            uLen = 0;
            while (uOctets-- > 0) {
                uLen = (uLen << 8) | der.at(i++);
            }
        }
        return uLen;
    };
    std::size_t i = 1;
    if (der.empty() || der[0] != 0x30) {
        return out;
    }
    length(i);
    while (i < der.size() && der[i] == 0x02) {
        ++i;
        std::size_t uLen = length(i);
        if (i + uLen > der.size()) {
            break;
        }
        std::vector<unsigned char> value(der.begin() + i, der.begin() + i + uLen);
        while (value.size() > 1 && value[0] == 0) {
            value.erase(value.begin());
        }
        out.push_back(value);
        i += uLen;
    }
    return out;
}

std::vector<unsigned char> FixedWidth(std::vector<unsigned char> value, std::size_t uWidth)
{
    while (value.size() < uWidth) {
        value.insert(value.begin(), 0);
    }
    return value;
}

void GcryptReady()
{
    static const bool s_bReady = [] {
        gcry_check_version(GCRYPT_VERSION);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)s_bReady;
}

bool RsaVerifies(const std::vector<unsigned char> &publicKey, const std::string &strMessage,
                 const std::vector<unsigned char> &sig)
{
    GcryptReady();
    std::vector<std::vector<unsigned char>> parts = Integers(publicKey);
    if (parts.size() != 2) {
        return false;
    }
    unsigned char au1Digest[32];
    gcry_md_hash_buffer(GCRY_MD_SHA256, au1Digest, strMessage.data(), strMessage.size());
    gcry_sexp_t key = nullptr, data = nullptr, s = nullptr;
    gcry_sexp_build(&key, nullptr, "(public-key (rsa (n %b) (e %b)))", static_cast<int>(parts[0].size()),
                    parts[0].data(), static_cast<int>(parts[1].size()), parts[1].data());
    gcry_sexp_build(&data, nullptr, "(data (flags pkcs1) (hash sha256 %b))", 32, au1Digest);
    gcry_sexp_build(&s, nullptr, "(sig-val (rsa (s %b)))", static_cast<int>(sig.size()), sig.data());
    bool bOk = gcry_pk_verify(s, data, key) == 0;
    gcry_sexp_release(key);
    gcry_sexp_release(data);
    gcry_sexp_release(s);
    return bOk;
}

// One curve parameter of sm2p256v1 as libgcrypt knows it, 32 bytes wide.
std::vector<unsigned char> CurveParam(gcry_sexp_t params, const char *pszName)
{
    std::vector<unsigned char> vec;
    gcry_sexp_t item = gcry_sexp_find_token(params, pszName, 0);
    std::size_t uLen = 0;
    const char *p = item != nullptr ? gcry_sexp_nth_data(item, 1, &uLen) : nullptr;
    if (p != nullptr) {
        vec.assign(reinterpret_cast<const unsigned char *>(p), reinterpret_cast<const unsigned char *>(p) + uLen);
    }
    gcry_sexp_release(item);
    return vec;
}

// e = SM3(Z || M) from libgcrypt's own curve parameters and the default ID.
std::vector<unsigned char> Sm2Digest(const std::vector<unsigned char> &x, const std::vector<unsigned char> &y,
                                     const std::string &strMessage)
{
    gcry_sexp_t params = gcry_pk_get_param(GCRY_PK_ECC, "sm2p256v1");
    std::vector<unsigned char> a = CurveParam(params, "a"), b = CurveParam(params, "b"), g = CurveParam(params, "g");
    gcry_sexp_release(params);
    const std::string strId = "1234567812345678";
    std::vector<unsigned char> z = {0x00, 0x80};
    z.insert(z.end(), strId.begin(), strId.end());
    for (const std::vector<unsigned char> *p : {&a, &b}) {
        std::vector<unsigned char> v = FixedWidth(*p, 32);
        z.insert(z.end(), v.end() - 32, v.end());
    }
    if (g.size() == 65) { // 04 || Gx || Gy
        z.insert(z.end(), g.begin() + 1, g.end());
    }
    z.insert(z.end(), x.begin(), x.end());
    z.insert(z.end(), y.begin(), y.end());
    std::vector<unsigned char> input(32);
    gcry_md_hash_buffer(GCRY_MD_SM3, input.data(), z.data(), z.size());
    input.insert(input.end(), strMessage.begin(), strMessage.end());
    std::vector<unsigned char> e(32);
    gcry_md_hash_buffer(GCRY_MD_SM3, e.data(), input.data(), input.size());
    return e;
}

bool Sm2Verifies(const std::vector<unsigned char> &publicKey, const std::string &strMessage,
                 const std::vector<unsigned char> &sigDer, std::vector<unsigned char> &e)
{
    GcryptReady();
    std::vector<std::vector<unsigned char>> point = Integers(publicKey), rs = Integers(sigDer);
    if (point.size() != 2 || rs.size() != 2) {
        return false;
    }
    std::vector<unsigned char> x = FixedWidth(point[0], 32), y = FixedWidth(point[1], 32);
    e = Sm2Digest(x, y, strMessage);
    std::vector<unsigned char> q = {0x04};
    q.insert(q.end(), x.begin(), x.end());
    q.insert(q.end(), y.begin(), y.end());
    gcry_sexp_t key = nullptr, data = nullptr, s = nullptr;
    gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve sm2p256v1) (q %b)))", static_cast<int>(q.size()), q.data());
    gcry_sexp_build(&data, nullptr, "(data (flags sm2) (hash sm3 %b))", 32, e.data());
    gcry_sexp_build(&s, nullptr, "(sig-val (sm2 (r %b) (s %b)))", static_cast<int>(rs[0].size()), rs[0].data(),
                    static_cast<int>(rs[1].size()), rs[1].data());
    bool bOk = gcry_pk_verify(s, data, key) == 0;
    gcry_sexp_release(key);
    gcry_sexp_release(data);
    gcry_sexp_release(s);
    return bOk;
}

struct SignCase {
    const char *pszArgs;
    bool bSm2;
    std::size_t uSigLen; // RSA: the modulus length
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(SignCase)

class TarnCtlSignTest : public ::testing::TestWithParam<SignCase> {};

TEST_P(TarnCtlSignTest, SignatureVerifiesUnderTheGeneratedKey)
{
    const SignCase &c = GetParam();
    const std::string strMessage = "message to sign";
    ProgramRun run = RunTarnCtl(std::string(c.pszArgs) + " \"" + strMessage + "\"");
    ASSERT_EQ(run.dwExitCode, 0u) << run.strOutput;
    const std::size_t uKeyHex = run.strOutput.find("bytes): ", run.strOutput.find("signature public key"));
    ASSERT_NE(uKeyHex, std::string::npos) << run.strOutput;
    const std::vector<unsigned char> key = HexAfter(run.strOutput.substr(uKeyHex), "bytes): ");
    const std::size_t uSigAt = run.strOutput.find("\nsignature (");
    ASSERT_NE(uSigAt, std::string::npos) << run.strOutput;
    const std::vector<unsigned char> sig = HexAfter(run.strOutput.substr(uSigAt), "bytes): ");
    if (c.bSm2) {
        std::vector<unsigned char> e;
        EXPECT_TRUE(Sm2Verifies(key, strMessage, sig, e)) << run.strOutput;
        // tarnctl's Z over the curve's parameters matches libgcrypt's curve.
        EXPECT_EQ(HexAfter(run.strOutput, "e = SM3(Z || message): "), e) << run.strOutput;
    } else {
        EXPECT_EQ(sig.size(), c.uSigLen) << run.strOutput;
        EXPECT_TRUE(RsaVerifies(key, strMessage, sig)) << run.strOutput;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TarnCtlSignTest,
    ::testing::Values(SignCase{"sign --type 0", false, 128, "RSA 1024"}, SignCase{"sign --type 2", false, 256, "RSA 2048"},
                      SignCase{"sign --type D --port 7", false, 256, "RSA 2048 double on port 7"},
                      SignCase{"sign --type 4 --port 15", true, 0, "SM2 on the last port"}),
    CaseNameFromWhy());

struct VerifyRunCase {
    const char *pszArgs;
    DWORD dwExitCode;
    const char *pszLRet;
    const char *pszBitLine; // "" when no bit is set
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(VerifyRunCase)

class TarnCtlVerifyTest : public ::testing::TestWithParam<VerifyRunCase> {};

TEST_P(TarnCtlVerifyTest, PrintsLRetAndEachFailedCheck)
{
    const VerifyRunCase &c = GetParam();
    ProgramRun run = RunTarnCtl(c.pszArgs);
    EXPECT_EQ(run.dwExitCode, c.dwExitCode) << run.strOutput;
    EXPECT_NE(run.strOutput.find(std::string("VerifyKey: lRet = ") + c.pszLRet), std::string::npos) << run.strOutput;
    if (*c.pszBitLine != '\0') {
        EXPECT_NE(run.strOutput.find(c.pszBitLine), std::string::npos) << run.strOutput;
    } else {
        EXPECT_NE(run.strOutput.find("every check passed"), std::string::npos) << run.strOutput;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TarnCtlVerifyTest,
    ::testing::Values(VerifyRunCase{"verify", 0, "00000000", "", "RSA 1024 single"},
                      VerifyRunCase{"verify --type E --port 3", 0, "00000000", "", "SM2 double on port 3"},
                      VerifyRunCase{"verify --type C --cert-name OTHERNAME0000001", 1, "00000001",
                                    "  00000001 a certificate's subject name is not the authority key identifier",
                                    "certificates of another name"}),
    CaseNameFromWhy());

TEST(TarnCtlDemoTest, UsesTheCollectorThatAlreadyServes)
{
    const std::string strStore = TempFilePath("DemoReuse");
    CollectorProcess collector;
    ASSERT_TRUE(collector.Start("", strStore)) << "tarncollector serving the driver's session";
    ProgramRun run = RunTarnCtl("demo");
    EXPECT_EQ(run.dwExitCode, 0u) << run.strOutput;
    EXPECT_NE(run.strOutput.find("a log collector already serves the driver's log session"), std::string::npos)
        << run.strOutput;
    EXPECT_EQ(run.strOutput.find("log collector started"), std::string::npos) << run.strOutput;
    EXPECT_NE(run.strOutput.find("demo finished"), std::string::npos) << run.strOutput;
    ASSERT_TRUE(collector.Stop());

    // The running collector has the demo's records up to the last one.
    bool bInitialized = false, bUninitialized = false;
    for (const BlkLogRecord &blk : ReadStore(strStore)) {
        if (blk.m_u4ProcessId != run.dwProcessId) {
            continue;
        }
        const std::string strMessage(blk.m_szMessage, strnlen(blk.m_szMessage, sizeof(blk.m_szMessage)));
        bInitialized |= strMessage.find("Vorel Initialize leave u4Result = 00000000") != std::string::npos;
        bUninitialized |= strMessage.find("Vorel Uninitialize leave") != std::string::npos;
    }
    EXPECT_TRUE(bInitialized);
    EXPECT_TRUE(bUninitialized);
    DeleteFileA(strStore.c_str());
}

} // namespace
