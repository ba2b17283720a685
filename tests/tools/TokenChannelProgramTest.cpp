// tarnctl token against the software token loaded in another process: a
// child program stands in for an integrator's client, waiting in
// WaitKeyEvent; tarnctl (and the channel client tarnctl uses) reach its
// token from here. Also tarnctl token's usage errors.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "ClientLibrary.h"
#include "SoftTokenApi.h"
#include "SoftTokenChannelClient.h"
#include "TarnCtlRun.h"
#include "TestConfig.h"
#include "collector/ChildProcess.h"
#include "messaging/CollectorProcess.h"

namespace {

// kRunMs bounds a whole tarnctl run; kStepMs bounds a single wait on the child, for one of its
// events or for its exit.
constexpr DWORD kRunMs = 60000;
constexpr DWORD kStepMs = 30000;
// SetUp writes this PIN to the configuration file and the test gives it to the inserted key, so
// both hold the same one. The insert's output is also searched for it, so it must stay a string
// that would not turn up there by chance.
constexpr const char *kPin = "13572468";

// Runs tarnctl with the arguments and the given bytes on standard input.
ProgramRun RunTokenCommand(const std::string &strArgs, const std::string &strStdin = std::string())
{
    return RunTarnCtlWithInput(strArgs, strStdin, kRunMs);
}

// A named manual-reset event, created unset. Once set it stays set, so a side that comes to its
// wait late still gets through. If the name already exists, CreateEventA opens that event and
// leaves its state as it is.
class Event {
public:
    Event(const std::string &strName) : m_h(CreateEventA(nullptr, TRUE, FALSE, strName.c_str())) {}
    ~Event()
    {
        if (m_h != nullptr)
            CloseHandle(m_h);
    }
    // A timeout and a failed wait both give false.
    bool Wait(DWORD dwMs) const { return WaitForSingleObject(m_h, dwMs) == WAIT_OBJECT_0; }
    void Set() const { SetEvent(m_h); }
    bool Valid() const { return m_h != nullptr; }

private:
    HANDLE m_h;
};

// The PIN is in the configuration file before the test body starts the child. TearDown also runs
// after a failed ASSERT in the body, so the file does not stay behind.
class TokenChannelProgramTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(WriteConfigPin(kPin)); }
    void TearDown() override { RemoveConfigFile(); }
};

// The two processes go forward in turns: ready, insert, generated, list and fault, faultset,
// faultseen, remove, exit. A step that looks at the client's token first waits for the event that
// says the client has got that far.
TEST_F(TokenChannelProgramTest, TarnCtlReachesTheTokenOfAWaitingClient)
{
    // The process id keeps the events of test programs running at the same time apart. The child
    // gets the prefix as its argument.
    const std::string strPrefix = "Local\\TarnTokenChannelTest_" + std::to_string(GetCurrentProcessId());
    Event ready(strPrefix + "_ready"), generated(strPrefix + "_generated");
    Event faultSet(strPrefix + "_faultset"), faultSeen(strPrefix + "_faultseen");
    // All four events exist before the child starts.
    ASSERT_TRUE(ready.Valid() && generated.Valid() && faultSet.Valid() && faultSeen.Valid());
    CChildProcess child;
    ASSERT_TRUE(child.Start("token_client_child.exe", strPrefix));
    // The text after << is evaluated only on failure; Wait(0) then asks for the exit code without
    // waiting any longer.
    ASSERT_TRUE(ready.Wait(kStepMs)) << "the client did not start the driver; exit " << child.Wait(0);
    const std::string strPid = std::to_string(child.Pid());
    const std::vector<u32> servers = ChannelListServers();
    EXPECT_NE(std::find(servers.begin(), servers.end(), child.Pid()), servers.end())
        << "the client's token is not among the servers found";

    // The PIN's line ends in CR LF, and those two bytes are not part of the PIN in the
    // configuration file.
    ProgramRun ins = RunTokenCommand("token insert --pid " + strPid + " --port 2 --id CHANNELCHILD0001 --pin-stdin",
                                     std::string(kPin) + "\r\n");
    ASSERT_EQ(ins.dwExitCode, 0u) << ins.strOutput;
    EXPECT_NE(ins.strOutput.find("inserted key CHANNELCHILD0001 on USB port 2 in process " + strPid), std::string::npos)
        << ins.strOutput;
    EXPECT_EQ(ins.strOutput.find(kPin), std::string::npos) << "the PIN was echoed";
    // The listing below expects a logged-in key with one container, which is there only after the
    // client has generated its key pair.
    ASSERT_TRUE(generated.Wait(kStepMs)) << "the client did not see the key; exit " << child.Wait(0) << "\n"
                                         << child.Out();

    ProgramRun list = RunTokenCommand("token list --pid " + strPid);
    ASSERT_EQ(list.dwExitCode, 0u) << list.strOutput;
    EXPECT_NE(list.strOutput.find("process " + strPid + ": 1 key"), std::string::npos) << list.strOutput;
    // The insert named no --retries, so 10 is the limit a key gets without it; 10 left means no
    // wrong PIN was tried.
    EXPECT_NE(list.strOutput.find("port 2  id CHANNELCHILD0001  state logged-in  PIN tries left 10 of 10  containers 1/16"),
              std::string::npos)
        << list.strOutput;
    EXPECT_NE(list.strOutput.find("container 1: signature-pair"), std::string::npos) << list.strOutput;

    // The client's next call of that entry fails with the code set from here.
    ProgramRun fault = RunTokenCommand("token fault --pid " + strPid + " --entry " +
                                       std::to_string(SLOT_ENTRY_GETTOKENINFO) + " --code 0x5A0000EE --count 1");
    ASSERT_EQ(fault.dwExitCode, 0u) << fault.strOutput;
    // Set only once the fault is in place. With --count 1 a single call of the entry uses the
    // fault up, and the client prints that call's result as 5A0000EE, checked below.
    faultSet.Set();
    ASSERT_TRUE(faultSeen.Wait(kStepMs)) << "exit " << child.Wait(0);

    // The removal through the client library's side, the same code tarnctl runs.
    ChannelRequest remove;
    remove.u4Op = CHANNEL_OP_REMOVE;
    // Slot ids count from 1 and USB ports from 0, so the key on port 2 is in slot 3.
    remove.u4SlotId = 3;
    std::unique_ptr<ChannelResponse> pResp(new ChannelResponse());
    // Two results are checked: that of the call over the channel, and the status the response
    // carries.
    ASSERT_EQ(ChannelCall(child.Pid(), remove, pResp.get()), SOFT_OK);
    EXPECT_EQ(pResp->u4Status, SOFT_OK);

    // The output is read after the child has ended, so it holds everything the child printed.
    ASSERT_EQ(child.Wait(kStepMs), 0) << "the client stopped early (its exit code says where)\n" << child.Out();
    const std::string strOut = child.Out();
    // The newline in each expected text pins the end of the line: port=2 does not match port=21.
    EXPECT_NE(strOut.find("inserted id=CHANNELCHILD0001 port=2\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("GenerateKeyPairs=1 length=140\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("next call: 5A0000EE\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("removed port=2\n"), std::string::npos) << strOut;

    ProgramRun gone = RunTokenCommand("token list --pid " + strPid);
    EXPECT_EQ(gone.dwExitCode, 1u) << gone.strOutput;
    EXPECT_NE(gone.strOutput.find("5A000034"), std::string::npos) << "an ended client serves no channel\n"
                                                                 << gone.strOutput;
}

// The listing gives each key's tries left apart from its limit, and the
// state they make: a user about to lock a key sees it coming.
TEST(TokenListTest, ShowsEachKeysTriesLeftAndTheStateTheyMake)
{
    // Tries left are the limit of 5 less u4WrongTries: two wrong tries leave 3 of 5 and the key
    // ready, five leave 0 of 5 and the key PIN-locked.
    struct KeyCase {
        u32 u4Port;
        u32 u4WrongTries;
        const char *pszLine;
    };
    const KeyCase aKeys[] = {
        {0, 0, "port 0  id TOKENLISTKEY0000  state ready  PIN tries left 5 of 5"},
        {1, 2, "port 1  id TOKENLISTKEY0001  state ready  PIN tries left 3 of 5"},
        {2, 5, "port 2  id TOKENLISTKEY0002  state PIN-locked  PIN tries left 0 of 5"},
    };
    // This process's own token serves the channel tarnctl reaches.
    SoftTokenApi token;
    ASSERT_TRUE(token.Load());
    SlotFunctionList list{};
    // Size and version are filled in before the call that gets the entries.
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    ASSERT_EQ(token.pfnGetFunctionList(&list), 0u);
    ASSERT_EQ(list.SlotInitialize(), 0u);
    for (const KeyCase &key : aKeys) {
        const u32 u4Slot = key.u4Port + 1;
        SoftKeyConfig cfg;
        token.pfnDefaultConfig(&cfg, u4Slot, ("TOKENLISTKEY000" + std::to_string(key.u4Port)).c_str());
        // The limit is part of the configuration passed to pfnInsertKey, so it is set before the
        // insertion.
        cfg.u4MaxPinRetries = 5;
        ASSERT_EQ(token.pfnInsertKey(&cfg), 0u);
        // Every wrong try is expected to answer SOFT_E_PIN_INCORRECT, even the fifth on port 2,
        // which takes the last one; the lock is then seen in the listing's state.
        for (u32 i = 0; i < key.u4WrongTries; ++i)
            ASSERT_EQ(list.SlotVerifyPin(u4Slot, PIN_TYPE_USER, reinterpret_cast<const u8 *>("0000"), 4),
                      SOFT_E_PIN_INCORRECT);
    }
    // This thread waits here for tarnctl to end while the token in this same process answers it.
    ProgramRun run = RunTokenCommand("token list --pid " + std::to_string(GetCurrentProcessId()));
    ASSERT_EQ(run.dwExitCode, 0u) << run.strOutput;
    for (const KeyCase &key : aKeys)
        EXPECT_NE(run.strOutput.find(key.pszLine), std::string::npos) << key.pszLine << "\n" << run.strOutput;
    token.pfnReset();
}

// pszSays is a part of the output, not the whole of it. In the table, exit code 2 is a usage
// error, 0 is help, and 1 is a well-formed command that found no token.
struct UsageCase {
    const char *pszArgs;
    DWORD dwExitCode;
    const char *pszSays;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(UsageCase)

class TokenUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(TokenUsageTest, ExitsWithItsCodeAndSaysWhy)
{
    ProgramRun run = RunTokenCommand(GetParam().pszArgs);
    EXPECT_EQ(run.dwExitCode, GetParam().dwExitCode) << run.strOutput;
    EXPECT_NE(run.strOutput.find(GetParam().pszSays), std::string::npos) << run.strOutput;
}

// Several rows sit just past a limit: port 16 after 15, entry 101 after 100, an id of 33 bytes
// after 32. The process id 4294967296 is 2^32 and is refused as an argument, while 4294967295
// still fits 32 bits, so it is accepted and fails later with exit code 1. The row with 3x shows
// that digits followed by other text are refused, not cut short to 3.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenUsageTest,
    ::testing::Values(
        UsageCase{"token", 2, "token needs a subcommand", "NoSubcommand"},
        UsageCase{"token frob", 2, "unknown token subcommand frob", "UnknownSubcommand"},
        UsageCase{"token --help", 0, "usage: tarnctl token <insert|remove|list|fault|reset>", "GeneralHelp"},
        UsageCase{"token insert --help", 0, "--pin-stdin", "InsertHelp"},
        UsageCase{"token list -h", 0, "usage: tarnctl token list", "ListHelpShort"},
        UsageCase{"token list --bogus", 2, "unknown option --bogus for token list", "UnknownOption"},
        UsageCase{"token list --port 1", 2, "unknown option --port for token list", "OptionOfAnotherSubcommand"},
        UsageCase{"token list --pid abc", 2, "--pid takes a process id", "PidNotANumber"},
        UsageCase{"token list --pid 3x", 2, "--pid takes a process id", "PidWithTrailingLetter"},
        UsageCase{"token list --pid -4", 2, "--pid takes a process id", "PidNegative"},
        UsageCase{"token list --pid 4294967296", 2, "--pid takes a process id", "PidPastU32"},
        UsageCase{"token list --pid", 2, "--pid takes a process id", "PidWithoutValue"},
        UsageCase{"token remove --port 16", 2, "--port takes a USB port, 0 to 15", "PortPastLast"},
        UsageCase{"token insert --id K --pin 1 --retries 0", 2, "--retries takes a count of tries", "RetriesZero"},
        UsageCase{"token insert --id K --pin 1 --hash-sm2 0x40", 2, "--hash-sm2 takes a mask", "HashMaskUnknownBit"},
        UsageCase{"token insert --id K --pin 1 --containers 0x", 2, "--containers takes", "HexWithoutDigits"},
        UsageCase{"token insert --id K", 2, "one of --pin-stdin and --pin", "InsertWithoutPin"},
        UsageCase{"token insert --id K --pin 1 --pin-stdin", 2, "one of --pin-stdin and --pin", "InsertWithTwoPins"},
        UsageCase{"token insert --pin 1", 2, "token insert needs --id", "InsertWithoutId"},
        UsageCase{"token insert --id 123456789012345678901234567890123 --pin 1", 2, "1 to 32 bytes", "IdOf33Bytes"},
        UsageCase{"token fault --code 1", 2, "token fault needs --entry", "FaultWithoutEntry"},
        UsageCase{"token fault --entry 101", 2, "--entry takes an entry index, 0 to 100", "FaultEntryPastLast"},
        UsageCase{"token fault --entry 7 --code 0", 2, "--code takes a 32-bit result code other than 0",
                  "FaultAnsweringSuccess"},
        UsageCase{"token list --pid 4294967295", 1, "5A000034 no software token serves", "PidThatServesNothing"}),
    CaseNameFromWhy());

} // namespace
