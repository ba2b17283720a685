// tarnctl.exe run as a person runs it: its usage errors, signatures that an
// independent implementation verifies, failed calls with the driver's own
// detailed code, the JSON output, and the driver's last record in the store
// of a collector that already serves the driver's session.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "ClientLibrary.h"
#include "KeySession.h"
#include "TarnCtlChecks.h"
#include "TarnCtlRun.h"
#include "messaging/CollectorProcess.h"

namespace {

using namespace tarnctl_checks;

// One command line that ends in the usage text, with the exit code it must give: 2 where the
// arguments are refused, 0 where help was asked for. pszSays is the part of the output particular
// to the case; the usage line itself is required of every case by the test body.
struct UsageCase {
    const char *pszArgs;
    DWORD dwExitCode;
    const char *pszSays;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(UsageCase)

class TarnCtlUsageTest : public ::testing::TestWithParam<UsageCase> {};

// Refused (or answered with help) before any driver call: nothing is started.
TEST_P(TarnCtlUsageTest, AnswersWithTheUsageOnly)
{
    const UsageCase &c = GetParam();
    ProgramRun run = RunTarnCtl(c.pszArgs);
    EXPECT_EQ(run.dwExitCode, c.dwExitCode) << run.strOutput;
    EXPECT_NE(run.strOutput.find(c.pszSays), std::string::npos) << run.strOutput;
    EXPECT_NE(run.strOutput.find("usage: tarnctl "), std::string::npos) << run.strOutput;
    // A run that reached the driver would show a step line for Initialize and a line on the
    // driver's log. The search is case-sensitive and includes the trailing space, so it looks for
    // the step's name as printed in the step table. Both must be absent, which is how the test
    // sees that the arguments were judged first.
    EXPECT_EQ(run.strOutput.find("Initialize "), std::string::npos) << run.strOutput;
    EXPECT_EQ(run.strOutput.find("driver's log:"), std::string::npos) << run.strOutput;
}

// Refusals quote the offending value where the message does so, and the expected text includes it:
// "--port 3x" must answer (not "3x"), so a parser that stopped at the 3 and went on with port 3
// would fail here. The port cases stand just outside both ends of the range, -1 and 16.
INSTANTIATE_TEST_SUITE_P(
    Arguments, TarnCtlUsageTest,
    ::testing::Values(
        UsageCase{"", 2, "no command", "no command"},
        UsageCase{"bogus", 2, "unknown command bogus", "unknown command"},
        UsageCase{"help", 0, "tarnctl <command>", "help asked for"},
        UsageCase{"-h", 0, "enroll ", "short help lists the commands"},
        UsageCase{"help sign", 0, "usage: tarnctl sign", "help for one command"},
        UsageCase{"info extra", 2, "unexpected argument extra", "info with an argument"},
        UsageCase{"info --help", 0, "usage: tarnctl info", "info help is not the command"},
        UsageCase{"wait -h", 0, "usage: tarnctl wait", "wait help"},
        UsageCase{"generate --help", 0, "--temp-bits B", "generate help names its options"},
        UsageCase{"sign --help", 0, "--in FILE", "sign help"},
        UsageCase{"decrypt --help", 0, "usage: tarnctl decrypt", "decrypt help"},
        UsageCase{"sm2-sign --help", 0, "--digest", "sm2-sign help"},
        UsageCase{"import-sign-cert --help", 0, "--as-is", "import-sign-cert help"},
        UsageCase{"import-enc --help", 0, "--material FILE", "import-enc help"},
        UsageCase{"get-cert --help", 0, "usage: tarnctl get-cert", "get-cert help"},
        UsageCase{"serial --help", 0, "usage: tarnctl serial", "serial help"},
        UsageCase{"verify --help", 0, "--cert-name NAME", "verify help"},
        UsageCase{"clear --help", 0, "usage: tarnctl clear", "clear help"},
        UsageCase{"finish --help", 0, "usage: tarnctl finish", "finish help"},
        UsageCase{"issue --help", 0, "--cert-usage", "issue help"},
        UsageCase{"enroll --help", 0, "--all", "enroll help"},
        UsageCase{"demo --help", 0, "usage: tarnctl demo", "demo help"},
        UsageCase{"generate --port abc", 2, "--port takes a port of the software token, 0 to 15 (not \"abc\")",
                  "port not a number"},
        UsageCase{"generate --port 3x", 2, "(not \"3x\")", "port with trailing characters"},
        UsageCase{"sign --port 16 hi", 2, "0 to 15", "port past the token's slots"},
        UsageCase{"sign --port -1 hi", 2, "0 to 15 (not \"-1\")", "negative port"},
        UsageCase{"enroll --type Z", 2, "0 1 9 (RSA-1024), 2 3 A (RSA-2048)", "type that does not exist"},
        UsageCase{"enroll --type 22", 2, "--type takes one key type character", "type of two characters"},
        UsageCase{"enroll --temp-bits 512", 2, "--temp-bits takes 1024 or 2048 (not \"512\")", "temp bits refused"},
        UsageCase{"enroll --all --type 0", 2, "--all and --type exclude each other", "all with a type"},
        UsageCase{"enroll --port", 2, "--port needs a value (N)", "option without its value"},
        UsageCase{"verify --bogus", 2, "unknown option --bogus", "unknown option named"},
        UsageCase{"verify --cert-name", 2, "--cert-name needs a value", "cert name missing"},
        UsageCase{"sign", 2, "no input: give --in FILE", "sign without input"},
        UsageCase{"sign --in x.bin hello", 2, "either with --in or as MESSAGE", "two inputs"},
        UsageCase{"sign one two", 2, "unexpected argument two", "two messages"},
        UsageCase{"sm2-sign --type 0 hi", 2, "sm2-sign takes an SM2 key type", "RSA type for SM2"},
        UsageCase{"sm2-sign", 2, "no input: give --in FILE", "SM2 signature without input"},
        UsageCase{"decrypt --type 4", 2, "decrypt takes an RSA key type", "SM2 type for decryption"},
        UsageCase{"import-enc --type 0", 2, "double-certificate key type", "single type for the encryption import"},
        UsageCase{"import-enc --cert c.der", 2, "--cert and --material go together", "certificate without material"},
        UsageCase{"issue", 2, "issue needs --in FILE", "issue without a key"},
        UsageCase{"issue --in k.der --serial 1", 2, "--serial takes 1 to 20 bytes", "odd serial digits"},
        UsageCase{"issue --in k.der --form txt", 2, "--form takes der, pem or base64", "unknown form"},
        UsageCase{"generate --index x", 2, "--index takes a container index character", "bad index"},
        UsageCase{"generate --usage 2", 2, "--usage takes 0 or 1", "bad usage character"},
        UsageCase{"generate --tarn-id SHORT", 2, "16 characters", "short tarn id"},
        UsageCase{"generate --json=yes", 2, "--json takes no value", "flag with a value"}),
    CaseNameFromWhy());

// One signing command, to which the test appends the message. uSigLen is read for RSA keys alone,
// so the SM2 case carries 0 there.
struct SignCase {
    const char *pszArgs;
    bool bSm2;
    std::size_t uSigLen; // RSA: the modulus length
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(SignCase)

class TarnCtlSignTest : public ::testing::TestWithParam<SignCase> {};

// Checks a signature from nothing but what the run printed: the public key and the signature are
// cut out of the output as hex and verified here over the same message. Each position is asserted
// before it is used, because substr with npos would throw instead of showing the output.
TEST_P(TarnCtlSignTest, SignatureVerifiesUnderTheGeneratedKey)
{
    const SignCase &c = GetParam();
    const std::string strMessage = "message to sign";
    // The message holds spaces, so it is quoted to stay one argument; a second bare word is
    // refused as an unexpected argument.
    ProgramRun run = RunTarnCtl(std::string(c.pszArgs) + " \"" + strMessage + "\"");
    ASSERT_EQ(run.dwExitCode, 0u) << run.strOutput;
    // The inner find goes to the key's heading and the outer one takes the first "bytes): " after
    // it, so the length label of an earlier hex dump is not picked up. If the heading is missing,
    // the inner find gives npos, a search from npos also gives npos, and the single assertion
    // below covers both.
    const std::size_t uKeyHex = run.strOutput.find("bytes): ", run.strOutput.find("signature public key"));
    ASSERT_NE(uKeyHex, std::string::npos) << run.strOutput;
    const std::vector<unsigned char> key = HexAfter(run.strOutput.substr(uKeyHex), "bytes): ");
    // The leading newline ties the match to the start of a line, so the same words inside another
    // line do not count as the signature's own line.
    const std::size_t uSigAt = run.strOutput.find("\nsignature (");
    ASSERT_NE(uSigAt, std::string::npos) << run.strOutput;
    const std::vector<unsigned char> sig = HexAfter(run.strOutput.substr(uSigAt), "bytes): ");
    if (c.bSm2) {
        std::vector<unsigned char> e;
        // Sm2Verifies is handed e to fill in, and the digest tarnctl printed is then held against
        // it. A wrong Z therefore shows up as a mismatch of its own beside the failed signature.
        EXPECT_TRUE(Sm2Verifies(key, strMessage, sig, e)) << run.strOutput;
        // tarnctl's Z over the curve's parameters matches libgcrypt's curve.
        EXPECT_EQ(HexAfter(run.strOutput, "e = SM3(Z || message): "), e) << run.strOutput;
    } else {
        // An RSA signature is as long as the modulus: 1024 bits give 128 bytes and 2048 bits give
        // 256. The length is checked apart from the verification so that a failure tells the two
        // apart.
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

// A verify run and the mask it must print. pszLRet is the eight hex digits as text, and pszBitLine
// is the whole line for a failed check, indentation included.
struct VerifyRunCase {
    const char *pszArgs;
    DWORD dwExitCode;
    const char *pszLRet;
    const char *pszBitLine; // "" when no bit is set
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(VerifyRunCase)

class TarnCtlVerifyTest : public ::testing::TestWithParam<VerifyRunCase> {};

// With no bit expected, the run must say that every check passed, so an output that merely leaves
// out the failed checks is not enough. With a bit expected, the exit code is 1 and the line
// explaining that bit must appear.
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
                                    "  00000001 CERT_NAME    a certificate's subject name is not the authority key identifier",
                                    "certificates of another name"}),
    CaseNameFromWhy());

// A long message of every byte value reaches the driver as bytes, from a
// file and from standard input alike.
TEST(TarnCtlInputTest, SignsTheBytesOfAFileAndOfStandardInput)
{
    // 40 rounds of 256 values make 10240 bytes, among them zero bytes, line ends and 0x1A, which
    // text handling would cut short or alter. Appending one char at a time keeps the zeros, which
    // building the string from a C string would not.
    std::string strMessage;
    for (int i = 0; i < 40; ++i) {
        for (int b = 0; b < 256; ++b) {
            strMessage += static_cast<char>(b);
        }
    }
    const std::string strFile = TempFilePath("SignInput");
    // Binary mode matters on Windows: in text mode each 0x0A would be written as 0x0D 0x0A, and
    // the file would no longer hold the bytes that the signature is verified over.
    if (FILE *pFile = std::fopen(strFile.c_str(), "wb")) {
        std::fwrite(strMessage.data(), 1, strMessage.size(), pFile);
        std::fclose(pFile);
    }
    // The file goes first with key type 2, then standard input with key type 0. Both signatures
    // are verified over strMessage in memory, not over what tarnctl reports having read, so a byte
    // changed on either way in fails the case.
    for (const bool bStdin : {false, true}) {
        ProgramRun run = bStdin ? RunTarnCtl("sign --type 0 --in -", std::string(), strFile)
                                : RunTarnCtl("sign --type 2 --in \"" + strFile + "\"");
        ASSERT_EQ(run.dwExitCode, 0u) << run.strOutput;
        const std::size_t uKeyHex = run.strOutput.find("bytes): ", run.strOutput.find("signature public key"));
        ASSERT_NE(uKeyHex, std::string::npos) << run.strOutput;
        const std::vector<unsigned char> key = HexAfter(run.strOutput.substr(uKeyHex), "bytes): ");
        const std::size_t uSigAt = run.strOutput.find("\nsignature (");
        ASSERT_NE(uSigAt, std::string::npos) << run.strOutput;
        EXPECT_TRUE(RsaVerifies(key, strMessage, HexAfter(run.strOutput.substr(uSigAt), "bytes): ")))
            << (bStdin ? "standard input" : "file");
    }
    DeleteFileA(strFile.c_str());
}

// The length is bounded by the array, so a message that fills m_szMessage without a terminating
// zero is still read within the record.
std::string MessageOf(const BlkLogRecord &blk)
{
    return std::string(blk.m_szMessage, strnlen(blk.m_szMessage, sizeof(blk.m_szMessage)));
}

// The store of a collector that serves on: what tarnctl's process left in it
// by the time tarnctl exited.
TEST(TarnCtlLogTest, LastLeaveRecordIsStoredBeforeTarnCtlExits)
{
    const std::string strStore = TempFilePath("LastRecord");
    CollectorProcess collector;
    ASSERT_TRUE(collector.Start("", strStore)) << "tarncollector serving the driver's session";
    ProgramRun run = RunTarnCtl("wait --port 3");
    // The order carries the test: the store is read after tarnctl has exited but while the
    // collector still runs. Read after Stop, it could also hold records written during the
    // shutdown, and would no longer show what was stored by the time of the exit.
    std::vector<BlkLogRecord> vecRecords = ReadStore(strStore); // read before the collector stops
    ASSERT_TRUE(collector.Stop());
    EXPECT_EQ(run.dwExitCode, 0u) << run.strOutput;
    EXPECT_NE(run.strOutput.find("the log collector already serving"), std::string::npos) << run.strOutput;
    std::string strLast;
    bool bInitialized = false;
    for (const BlkLogRecord &blk : vecRecords) {
        // Records are picked by process id, since the store need not hold this run's records
        // alone. strLast is overwritten by each match and so ends as the last one in the store's
        // order, while bInitialized stays set once the successful Initialize has been seen.
        if (blk.m_u4ProcessId == run.dwProcessId) {
            strLast = MessageOf(blk);
            bInitialized |= strLast.find("Vorel Initialize leave u4Result = 00000000") != std::string::npos;
        }
    }
    EXPECT_TRUE(bInitialized) << run.strOutput;
    // rfind with position 0 is a test for a prefix. If no record of the run was found, strLast is
    // empty and the comparison fails, so an empty store does not pass.
    EXPECT_EQ(strLast.rfind("Vorel Uninitialize leave", 0), 0u) << "last record: " << strLast;
    DeleteFileA(strStore.c_str());
}

// A command whose driver call fails, and the text that must name the call, its detailed code and
// the meaning of that code.
struct FailureCase {
    const char *pszArgs;
    const char *pszSays;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(FailureCase)

class TarnCtlFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The export returns 0 only; the code comes from its leave record.
TEST_P(TarnCtlFailureTest, PrintsTheDetailedCodeAndFails)
{
    const FailureCase &c = GetParam();
    ProgramRun run = RunTarnCtl(c.pszArgs);
    // A failed call exits with 1, unlike refused arguments, which exit with 2.
    EXPECT_EQ(run.dwExitCode, 1u) << run.strOutput;
    EXPECT_NE(run.strOutput.find(c.pszSays), std::string::npos) << run.strOutput;
    // The session still ends as a client's does.
    EXPECT_NE(run.strOutput.find("Uninitialize "), std::string::npos) << run.strOutput;
}

// The three cases expect three different codes, E06F0001, E06F0000 and E06F0006, from three
// different calls, so a fixed code or the code of another step would not pass.
INSTANTIATE_TEST_SUITE_P(
    Calls, TarnCtlFailureTest,
    ::testing::Values(
        FailureCase{"sign --type 0 --key-id WRONGKEYID000000000 hello",
                    "DoWithRSAPrivateKey failed: E06F0001 the key on the USB port does not carry the identifier",
                    "sign with another key's identifier"},
        FailureCase{"sm2-sign --key-id TARNDEMO000000010Z0 hi",
                    "DoWithSM2PrivateKey4Sign failed: E06F0000 key identifier cannot be parsed",
                    "unparsable key type character"},
        FailureCase{"get-cert --type 4 --key-id TARNDEMO00000001340",
                    "GetCert failed: E06F0006 no container with the wanted index", "container that does not exist"}),
    CaseNameFromWhy());

// Just enough JSON to hold tarnctl's output to the grammar: objects, arrays,
// strings with escapes, numbers, true/false/null.
class JsonReader {
public:
    // A recursive descent over the text with one shared cursor, m_i: Value looks at the next
    // character, hands over to String, Literal or Number, and calls itself for members. The text
    // is held by reference and must outlive the reader, so a temporary string must not be passed.
    explicit JsonReader(const std::string &strText) : m_str(strText) {}
    // Parses one value and requires only white space after it; top-level keys into vecKeys.
    bool ParseDocument(std::vector<std::string> &vecKeys)
    {
        // Has to be set before Value runs, which stores the outermost object's keys through it.
        // Keys are appended, so the caller passes an empty vector.
        m_pKeys = &vecKeys;
        const bool bOk = Value(0);
        Space();
        // The cursor must have reached the end, which refuses anything after the first value. For
        // the text {} {} the value ends at 2, the space moves the cursor to 3, and 3 is not the
        // size 5, so the result is false.
        return bOk && m_i == m_str.size();
    }

private:
    // May leave the cursor at the end of the text, which is why the callers test m_i against the
    // size again before they look at a character.
    void Space()
    {
        while (m_i < m_str.size() && std::strchr(" \t\r\n", m_str[m_i]) != nullptr) {
            ++m_i;
        }
    }
    bool Literal(const char *psz)
    {
        const std::size_t uLen = std::strlen(psz);
        // The cursor moves on a match alone, so Value can try the literals one after another from
        // the same place. Near the end of the text compare uses the characters that are left, so a
        // cut-off "tru" simply does not match.
        if (m_str.compare(m_i, uLen, psz) != 0) {
            return false;
        }
        m_i += uLen;
        return true;
    }
    // Starts on the opening quote and, on success, leaves the cursor just past the closing one.
    // pOut collects the characters for a key; it is null for a string value, whose content nobody
    // needs.
    bool String(std::string *pOut)
    {
        if (m_i >= m_str.size() || m_str[m_i] != '"') {
            return false;
        }
        for (++m_i; m_i < m_str.size(); ++m_i) {
            const char c = m_str[m_i];
            if (c == '"') {
                ++m_i;
                return true;
            }
            // JSON wants control characters escaped. The cast is needed where char is signed: the
            // UTF-8 byte 0xC3 would otherwise be -61, fall below 0x20 and be refused.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c == '\\') {
                // Steps onto the character after the backslash, so an escaped quote is consumed
                // here and does not end the string. A backslash at the very end of the text fails.
                if (++m_i >= m_str.size() || std::strchr("\"\\/bfnrtu", m_str[m_i]) == nullptr) {
                    return false;
                }
                // The cursor is on the u, so the last of the four characters after it is at m_i +
                // 4 and must lie inside the text. The loop's own increment then moves past it.
                if (m_str[m_i] == 'u') {
                    if (m_i + 4 >= m_str.size()) {
                        return false;
                    }
                    m_i += 4;
                }
                // Escapes are stepped over without being added to pOut, so a key containing one is
                // collected without it. The names the tests look up contain none.
                continue;
            }
            if (pOut != nullptr) {
                *pOut += c;
            }
        }
        return false;
    }
    // Takes the longest run of characters that can occur in a number. An empty run gives false,
    // and that is also how Value refuses an unknown start such as x, since everything it does not
    // recognise ends up here.
    bool Number()
    {
        const std::size_t uStart = m_i;
        if (m_i < m_str.size() && m_str[m_i] == '-') {
            ++m_i;
        }
        while (m_i < m_str.size() && std::strchr("0123456789.eE+-", m_str[m_i]) != nullptr) {
            ++m_i;
        }
        return m_i > uStart;
    }
    bool Value(int iDepth)
    {
        Space();
        // The depth limit bounds the recursion: the outermost value has depth 0, and a value at
        // depth 21 is refused.
        if (m_i >= m_str.size() || iDepth > 20) {
            return false;
        }
        const char c = m_str[m_i];
        if (c == '{' || c == '[') {
            const char cEnd = c == '{' ? '}' : ']';
            ++m_i;
            Space();
            // The empty object or array is settled before the loop, because the loop demands a
            // member each time round. For the same reason a trailing comma is refused: in [1,] the
            // comma leads back to Value, which finds a bracket where a value must start.
            if (m_i < m_str.size() && m_str[m_i] == cEnd) {
                ++m_i;
                return true;
            }
            for (;;) {
                if (c == '{') {
                    Space();
                    std::string strKey;
                    if (!String(&strKey)) {
                        return false;
                    }
                    // Keys are collected at depth 0 alone, so a nested "ok" cannot stand in for
                    // the outer one. An outermost array has its members at depth 1 and yields no
                    // keys, which makes the test's key checks fail as they should for anything but
                    // an object.
                    if (iDepth == 0) {
                        m_pKeys->push_back(strKey);
                    }
                    Space();
                    // The size test comes first, so the character is read inside the text alone;
                    // the increment in the same expression then steps past the colon. The closing
                    // bracket below is handled the same way.
                    if (m_i >= m_str.size() || m_str[m_i++] != ':') {
                        return false;
                    }
                }
                if (!Value(iDepth + 1)) {
                    return false;
                }
                Space();
                if (m_i < m_str.size() && m_str[m_i] == ',') {
                    ++m_i;
                    continue;
                }
                return m_i < m_str.size() && m_str[m_i++] == cEnd;
            }
        }
        if (c == '"') {
            return String(nullptr);
        }
        if (Literal("true") || Literal("false") || Literal("null")) {
            return true;
        }
        return Number();
    }

    const std::string &m_str;
    std::size_t m_i = 0;
    std::vector<std::string> *m_pKeys = nullptr;
};

struct QuietCase {
    const char *pszArgs;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(QuietCase)

class TarnCtlQuietTest : public ::testing::TestWithParam<QuietCase> {};

// tarnctl's own copy of libgcrypt gathers entropy for the commands below;
// under Wine its gatherer then prints a note by itself unless a log handler
// takes it. Neither stream may carry it.
TEST_P(TarnCtlQuietTest, LibgcryptPrintsNothingOnEitherStream)
{
    const QuietCase &c = GetParam();
    const std::string strOutFile = TempFilePath("TarnCtlQuiet");
    ProgramRun run = RunTarnCtl(c.pszArgs, strOutFile);
    EXPECT_EQ(run.dwExitCode, 0u) << run.strOutput;
    // The first letter is left out so that the search finds both Libgcrypt and libgcrypt.
    for (const char *pszNote : {"diskperf", "ibgcrypt"}) {
        EXPECT_EQ(run.strOutput.find(pszNote), std::string::npos) << pszNote << "\n" << run.strOutput;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TarnCtlQuietTest,
    ::testing::Values(QuietCase{"decrypt --type 0", "ciphertext made by tarnctl"},
                      QuietCase{"enroll --type 1", "authority keys made by tarnctl"}),
    CaseNameFromWhy());

// A command run with --json. pszOutputKey names something particular to the command's result,
// beyond the six keys that each run must have.
struct JsonCase {
    const char *pszArgs;
    DWORD dwExitCode;
    const char *pszOutputKey; // a key that must stand in the output ("" for none)
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(JsonCase)

class TarnCtlJsonTest : public ::testing::TestWithParam<JsonCase> {};

// Parses the whole of standard output, so a stray progress line before or after the object fails
// the case. The six outer keys are required of failing runs too, since a script reading the output
// has to find "ok" and "errors" there above all.
TEST_P(TarnCtlJsonTest, StandardOutputIsOneJsonObject)
{
    const JsonCase &c = GetParam();
    const std::string strOutFile = TempFilePath("TarnCtlJson");
    // Standard output alone, apart from standard error.
    ProgramRun run = RunTarnCtl(std::string(c.pszArgs) + " --json", strOutFile);
    EXPECT_EQ(run.dwExitCode, c.dwExitCode) << run.strOutput;
    std::vector<std::string> vecKeys;
    JsonReader reader(run.strStdout);
    ASSERT_TRUE(reader.ParseDocument(vecKeys)) << run.strStdout;
    for (const char *pszKey : {"command", "ok", "exit", "steps", "outputs", "errors"}) {
        EXPECT_NE(std::find(vecKeys.begin(), vecKeys.end(), pszKey), vecKeys.end()) << pszKey << "\n" << run.strStdout;
    }
    EXPECT_NE(run.strStdout.find(std::string("\"exit\":") + std::to_string(c.dwExitCode)), std::string::npos)
        << run.strStdout;
    if (*c.pszOutputKey != '\0') {
        // Looked for as text, because the reader collects the outermost keys alone and this one
        // may stand deeper. The quotes and the colon keep a string value of the same wording from
        // matching.
        EXPECT_NE(run.strStdout.find(std::string("\"") + c.pszOutputKey + "\":"), std::string::npos) << run.strStdout;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TarnCtlJsonTest,
    ::testing::Values(JsonCase{"info", 0, "version", "info"},
                      JsonCase{"generate --type C", 0, "temp_public_key", "generate with a temporary key"},
                      JsonCase{"sign --type 0 --key-id WRONGKEYID000000000 hello", 1, "", "failed signature"},
                      JsonCase{"get-cert --type E", 0, "encryption certificate", "both certificates"},
                      JsonCase{"verify --type 4 --cert-name OTHER", 1, "failed_checks", "verification with bits"},
                      JsonCase{"enroll --type 1", 0, "enrolments", "enrolment table"},
                      JsonCase{"enroll --type 4 --figures", 0, "process", "enrolment with its figures"}),
    CaseNameFromWhy());

// enroll --all --figures: one well-formed figures line per key type and the
// process's three samples, whatever the times are.
constexpr DWORD kEnrollAllMs = 240000;

// The words of a figures line after "figures": name=value into the map, a
// bare word (the line's kind) with an empty value.
std::map<std::string, std::string> FiguresFields(const std::string &strLine)
{
    // The line must begin with "figures ", which the caller has checked: substr past the end of a
    // shorter line would throw. For example, "figures run wall_us=5000 steps=7" gives run with an
    // empty value, wall_us with 5000 and steps with 7.
    std::map<std::string, std::string> fields;
    std::istringstream words(strLine.substr(std::strlen("figures ")));
    std::string strWord;
    while (words >> strWord) {
        const std::size_t uEq = strWord.find('=');
        // Without an equals sign uEq is npos, and substr(0, npos) is the whole word, which becomes
        // the name. A name that occurs twice keeps its later value.
        fields[strWord.substr(0, uEq)] = uEq == std::string::npos ? "" : strWord.substr(uEq + 1);
    }
    return fields;
}

// A whole number (with a sign where bSigned), nothing else.
bool WholeNumber(const std::string &strText, bool bSigned, long long &llOut)
{
    // uFirst is where the digits must begin. "-12" with bSigned starts at 1 and passes; "-" alone
    // has size 1, which is not past uFirst, and fails, as does the empty text. On false llOut is
    // left as it was.
    const std::size_t uFirst = bSigned && !strText.empty() && strText[0] == '-' ? 1 : 0;
    if (strText.size() <= uFirst || strText.find_first_not_of("0123456789", uFirst) != std::string::npos) {
        return false;
    }
    llOut = std::stoll(strText);
    return true;
}

// Reads the figures lines into maps first and judges them afterwards, so that missing, repeated
// and malformed lines are each reported. No time is compared with a fixed limit; the checks are on
// counts, signs and how the numbers relate to each other.
TEST(TarnCtlFiguresTest, EnrollAllPrintsFiguresForEveryKeyTypeAndTheProcess)
{
    const std::string strOutFile = TempFilePath("TarnCtlFigures");
    ProgramRun run = RunTarnCtl("enroll --all --figures", strOutFile, std::string(), kEnrollAllMs);
    ASSERT_EQ(run.dwExitCode, 0u) << run.strOutput;
    std::map<std::string, std::map<std::string, long long>> mapTypes, mapSamples;
    std::map<std::string, long long> mapRun;
    std::string strRatio;
    std::istringstream lines(run.strStdout);
    std::string strLine;
    while (std::getline(lines, strLine)) {
        // getline cuts at the line feed and leaves the carriage return of a Windows line end,
        // which is dropped here.
        if (!strLine.empty() && strLine.back() == '\r') {
            strLine.pop_back();
        }
        if (strLine.rfind("figures ", 0) != 0) {
            continue;
        }
        std::map<std::string, std::string> fields = FiguresFields(strLine);
        // There are three kinds of line, told apart by their bare word: run, process with its
        // sample named by at, and otherwise a key type named by type. Here and below, a missing
        // name is caught because fields[...] yields an empty text, which WholeNumber refuses.
        if (fields.count("run") != 0) {
            EXPECT_TRUE(mapRun.empty()) << "a second run line: " << strLine;
            for (const char *pszName : {"wall_us", "steps_us", "steps"}) {
                long long llValue = 0;
                EXPECT_TRUE(WholeNumber(fields[pszName], false, llValue)) << pszName << " in: " << strLine;
                mapRun[pszName] = llValue;
            }
            strRatio = fields["wall_over_steps"];
            continue;
        }
        const bool bProcess = fields.count("process") != 0;
        const std::string strKey = bProcess ? fields["at"] : fields["type"];
        // The reference creates the entry on first use, so a map that already holds numbers means
        // a second line for the same type or sample.
        std::map<std::string, long long> &numbers = bProcess ? mapSamples[strKey] : mapTypes[strKey];
        EXPECT_TRUE(numbers.empty()) << "a second line for " << strKey << ": " << strLine;
        const std::vector<const char *> vecNames =
            bProcess ? std::vector<const char *>{"private_bytes", "peak_private_bytes", "handles"}
                     : std::vector<const char *>{"calls", "driver_us", "token_us", "outside_us", "session_calls",
                                                 "session_us", "session_token_us", "wait_calls", "wait_us"};
        for (const char *pszName : vecNames) {
            long long llValue = 0;
            // outside_us alone may be negative: it is the driver's time less the token's, two
            // separately measured sums.
            EXPECT_TRUE(WholeNumber(fields[pszName], std::strcmp(pszName, "outside_us") == 0, llValue))
                << pszName << " in: " << strLine;
            numbers[pszName] = llValue;
        }
        if (!bProcess) {
            // The length is checked before the first character is taken, so a line without a type
            // gives a null pointer and stops at the assertion instead of reading an empty string.
            const KeyTypeInfo *pType = strKey.size() == 1 ? FindKeyType(strKey[0]) : nullptr;
            ASSERT_NE(pType, nullptr) << strLine;
            EXPECT_EQ(fields["class"], pType->pszClass) << strLine;
            EXPECT_EQ(fields["certificates"], pType->bDouble ? "double" : "single") << strLine;
        }
    }
    // An equal count here, together with each known type being present in the loop below, means
    // that the lines cover exactly the known key types.
    ASSERT_EQ(mapTypes.size(), KeyTypes().size()) << run.strStdout;
    for (const KeyTypeInfo &t : KeyTypes()) {
        const std::string strType(1, t.cType);
        ASSERT_EQ(mapTypes.count(strType), 1u) << "no figures for key type " << strType << "\n" << run.strStdout;
        std::map<std::string, long long> &f = mapTypes[strType];
        // GenerateKeyPairs, ImportSignCert, VerifyKey, GetCert, GetSignCertSerialNumber, and
        // ImportEncryptCertAndPrivateKey for the double types.
        EXPECT_EQ(f["calls"], t.bDouble ? 6 : 5) << strType;
        EXPECT_EQ(f["session_calls"], 2) << strType;
        EXPECT_EQ(f["wait_calls"], 2) << strType;
        EXPECT_GT(f["token_us"], 0) << "the key generation runs in the token: " << strType;
        // All three are whole microseconds, so the difference must hold exactly, without a
        // tolerance.
        EXPECT_EQ(f["outside_us"], f["driver_us"] - f["token_us"]) << strType;
    }
    ASSERT_EQ(mapSamples.size(), 3u) << run.strStdout;
    for (const char *pszAt : {"start", "peak", "end"}) {
        ASSERT_EQ(mapSamples.count(pszAt), 1u) << pszAt << "\n" << run.strStdout;
        EXPECT_GT(mapSamples[pszAt]["private_bytes"], 0) << pszAt;
        EXPECT_GE(mapSamples[pszAt]["peak_private_bytes"], mapSamples[pszAt]["private_bytes"]) << pszAt;
        EXPECT_GT(mapSamples[pszAt]["handles"], 0) << pszAt;
    }
    // The sample called peak must be at least as high as the other two in each of the three
    // figures, handles included.
    for (const char *pszName : {"private_bytes", "peak_private_bytes", "handles"}) {
        EXPECT_GE(mapSamples["peak"][pszName], mapSamples["start"][pszName]) << pszName;
        EXPECT_GE(mapSamples["peak"][pszName], mapSamples["end"][pszName]) << pszName;
    }
    // The driver and the token loaded after the start sample hold memory and handles of their own.
    EXPECT_GT(mapSamples["peak"]["private_bytes"], mapSamples["start"]["private_bytes"]);
    EXPECT_GT(mapSamples["peak"]["handles"], mapSamples["start"]["handles"]);
    // The run against its steps: every step printed is counted, and the steps
    // run one after another inside the run's wall time.
    ASSERT_EQ(mapRun.size(), 3u) << run.strStdout;
    // Counts the printed steps by the " ms)" of their times. Each search starts one past the last
    // hit, so the same one is not counted twice, and the total must equal the number of steps in
    // the run line.
    std::size_t uStepLines = 0;
    for (std::size_t uAt = run.strStdout.find(" ms)"); uAt != std::string::npos; uAt = run.strStdout.find(" ms)", uAt + 1)) {
        ++uStepLines;
    }
    EXPECT_EQ(mapRun["steps"], static_cast<long long>(uStepLines));
    EXPECT_GT(mapRun["steps_us"], 0);
    EXPECT_GE(mapRun["wall_us"], mapRun["steps_us"]);
    // The ratio is worked out again from the two printed sums and compared as text, so its three
    // decimals are checked as well: 1500 over 1200 must read 1.250.
    char szRatio[32];
    std::snprintf(szRatio, sizeof(szRatio), "%.3f",
                  static_cast<double>(mapRun["wall_us"]) / static_cast<double>(mapRun["steps_us"]));
    EXPECT_EQ(strRatio, szRatio);
}

} // namespace
