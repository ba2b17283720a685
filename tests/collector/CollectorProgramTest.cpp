// tarncollector as a program: one collector per session, a refused one that
// leaves nothing behind, its usage and what it says about a mistake, a torn
// store at start, the intake bound, and show refusing files that are not
// record stores.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/CaseNames.h"
#include "ChildProcess.h"
#include "ServerThread.h"
#include "collector/CollectorServer.h"
#include "collector/IntakeBound.h"
#include "collector/SessionClaim.h"
#include "support/TestBounds.h"
#include "support/UnixProcess.h"

namespace {

// "serve" on a session of its own, with ready and stop events.
class CServeChild {
public:
    // The constructor only makes the events and the command line; nothing runs until
    // StartAndWaitReady. The events exist before the child does, so it can find them by name.
    // strExtra is added as it stands, so a path in it must bring its own quotes.
    CServeChild(const std::string &strSession, const std::string &strStore, const std::string &strExtra = "")
        : m_strReady("Local\\" + UniqueTestName("Ready")), m_strStop("Local\\" + UniqueTestName("Stop"))
    {
        // Both events are manual-reset and start unsignalled: once set, they stay set, however
        // late the other side looks.
        m_hReady = CreateEventA(nullptr, TRUE, FALSE, m_strReady.c_str());
        m_hStop = CreateEventA(nullptr, TRUE, FALSE, m_strStop.c_str());
        m_strArgs = "serve --session \"" + strSession + "\" --store \"" + strStore + "\" --ready-event " + m_strReady +
                    " --stop-event " + m_strStop + (strExtra.empty() ? "" : " " + strExtra);
    }
    ~CServeChild()
    {
        CloseHandle(m_hReady);
        CloseHandle(m_hStop);
    }
    // True means that the collector has signalled that it serves. A process that could not start,
    // one that ended early and one that is silent for 20 seconds all give false; the caller tells
    // them apart by the exit code and standard error.
    bool StartAndWaitReady()
    {
        if (!m_child.Start("tarncollector.exe", m_strArgs)) {
            return false;
        }
        // The process handle is waited on too, so a collector that refuses to start ends the wait
        // at once instead of using up the 20 seconds. The ready event comes first because only
        // index 0 counts as success, and the lowest index wins if both are signalled.
        HANDLE ahWait[2] = {m_hReady, m_child.Process()};
        return WaitForMultipleObjects(2, ahWait, FALSE, 20000) == WAIT_OBJECT_0;
    }
    // Returns the exit code, 0 after an orderly end. A process still running after ten seconds
    // gives -1, which no test takes for success.
    long Stop()
    {
        SetEvent(m_hStop);
        return m_child.Wait(10000);
    }
    CChildProcess &Child() { return m_child; }

private:
    std::string m_strReady;
    std::string m_strStop;
    std::string m_strArgs;
    HANDLE m_hReady;
    HANDLE m_hStop;
    CChildProcess m_child;
};

// The collector reports its store as a full path, so a test has to bring its own path to that form
// before it compares the two. The file need not exist.
std::string FullPathOf(const std::string &strPath)
{
    char szFull[MAX_PATH] = {};
    GetFullPathNameA(strPath.c_str(), sizeof(szFull), szFull, nullptr);
    return szFull;
}

// One command line with the exit code and the output it must give. Help asked for exits with 0 and
// writes to standard output; a mistake exits with 2 and writes to standard error.
struct UsageCase {
    const char *pszWhy;
    const char *pszArgs;
    long lExit;
    bool bOnStdout;            // usage on standard output (asked for) or standard error (a mistake)
    // Text that the usage must contain, which shows that it is the usage of the right command.
    const char *pszMustShow;
    // Empty for help. Otherwise it is compared as a part of the message, so a case may give just
    // the beginning of a long one.
    const char *pszWrong;      // a mistake: what is wrong, said before the usage
};
TARN_PRINT_CASE_AS_WHY(UsageCase)

const UsageCase kUsageCases[] = {
    {"serve help", "serve --help", 0, true, "tarncollector serve", ""},
    {"show help", "show --help", 0, true, "tarncollector show", ""},
    {"show help after a file", "show some.dat --help", 0, true, "tarncollector show", ""},
    {"program help", "--help", 0, true, "tarncollector show", ""},
    {"no command", "", 2, false, "tarncollector serve", "give a command: serve, show, stop or timeline"},
    {"show without a file", "show", 2, false, "tarncollector show", "show needs the file to show"},
    {"serve with an unknown option", "serve --bogus 1", 2, false, "tarncollector serve",
     "unknown option \"--bogus\" for serve"},
    {"unknown command", "print", 2, false, "tarncollector serve", "unknown command \"print\""},
    {"show with a process id that is no number", "show some.dat --pid abc", 2, false, "tarncollector show",
     "--pid needs a process id (a number), not \"abc\""},
    {"show since a time that is no time", "show some.dat --since yesterday", 2, false, "tarncollector show",
     "--since needs a UTC time written \"YYYY-MM-DD HH:MM:SS[.mmm]\", not \"yesterday\""},
    {"show until a date without its time", "show some.dat --until 2026-12-24", 2, false, "tarncollector show",
     "--until needs a UTC time"},
    {"show with a level that is no number", "show some.dat --level high", 2, false, "tarncollector show",
     "--level needs a level number"},
    {"show with an unknown option", "show some.dat --grep x", 2, false, "tarncollector show",
     "unknown option \"--grep\" for show"},
    {"show with an option without its value", "show some.dat --pid", 2, false, "tarncollector show",
     "--pid needs a value"},
    {"show with two files", "show a.dat b.dat", 2, false, "tarncollector show",
     "unexpected argument \"b.dat\" after the file \"a.dat\""},
    {"serve keeping no generation", "serve --keep 0", 2, false, "tarncollector serve",
     "--keep needs a number of generations from 1 to 999, not \"0\""},
    {"serve with a bound below a batch", "serve --max-rate-per-pid 5", 2, false, "tarncollector serve",
     "--max-rate-per-pid needs 0 (no bound) or a number of records per second of at least 10, not \"5\""},
    {"serve with a bound that is no number", "serve --max-rate lots", 2, false, "tarncollector serve",
     "--max-rate needs 0 (no bound)"},
    {"serve with a flood hold that is no number", "serve --flood-hold soon", 2, false, "tarncollector serve",
     "--flood-hold needs 0 (off) or a number of seconds up to 31622400, not \"soon\""},
    {"serve with an interval between discards beyond a year", "serve --min-discard-interval 31622401", 2, false,
     "tarncollector serve", "--min-discard-interval needs 0 (off) or a number of seconds up to 31622400"},
    {"serve with a size that is no number", "serve --max-bytes 64M", 2, false, "tarncollector serve",
     "--max-bytes needs a number of bytes, not \"64M\""},
    {"serve with a stray argument", "serve store.dat", 2, false, "tarncollector serve",
     "unexpected argument \"store.dat\" for serve"},
    {"stop help", "stop --help", 0, true, "tarncollector stop", ""},
    {"stop with an unknown option", "stop --bogus", 2, false, "tarncollector stop",
     "unknown option \"--bogus\" for stop"},
    {"stop with a session option without its value", "stop --session", 2, false, "tarncollector stop",
     "--session needs a value"},
    {"serve for no process", "serve --owner-pid 0", 2, false, "tarncollector serve",
     "--owner-pid needs the process id of the tool it serves, not \"0\""},
    {"timeline help", "timeline --help", 0, true, "tarncollector timeline STORE", ""},
    {"timeline without a store", "timeline --pid 4", 2, false, "tarncollector timeline",
     "timeline needs the store to read"},
    {"timeline with a thread id that is no number", "timeline some.dat --tid main", 2, false,
     "tarncollector timeline", "--tid needs a thread id (a number), not \"main\""},
    {"timeline since a time that is no time", "timeline some.dat --since noon", 2, false, "tarncollector timeline",
     "--since needs a UTC time written"},
    {"timeline with a page but no file name", "timeline some.dat --html", 2, false, "tarncollector timeline",
     "--html needs the page's file name"},
    {"timeline with show's level", "timeline some.dat --level 2", 2, false, "tarncollector timeline",
     "unknown option \"--level\" for timeline"},
};

class CollectorUsageTest : public ::testing::TestWithParam<UsageCase> {};

} // namespace

// The second collector gets a store of its own, so that the session is the one thing the two
// compete for. Its message must name a process that exists and both ways to stop it.
TEST(CollectorProgramTest, SecondCollectorRefusesToStartAndNamesTheProcessThatServes)
{
    const std::string strSession = UniqueTestName("Twice");
    const std::string strStore = TempFilePath("TwiceStore");
    const std::string strOtherStore = TempFilePath("TwiceOther");
    CServeChild first(strSession, strStore);
    ASSERT_TRUE(first.StartAndWaitReady());

    u32 u4Pid = 0;
    std::string strServedStore;
    // The lookup must agree with what the test knows itself: the process id of the child it
    // started and the store it passed.
    EXPECT_TRUE(FindSessionCollector(strSession, &u4Pid, &strServedStore));
    EXPECT_EQ(u4Pid, first.Child().Pid());
    EXPECT_EQ(strServedStore, FullPathOf(strStore));

    CServeChild second(strSession, strOtherStore);
    EXPECT_FALSE(second.StartAndWaitReady());
    // The exit code sets a session already taken apart from other failures to start, which would
    // also make StartAndWaitReady return false.
    EXPECT_EQ(second.Child().Wait(10000), static_cast<long>(SERVE_TAKEN));
    const std::string strErr = second.Child().Err();
    EXPECT_NE(strErr.find("already served by process " + std::to_string(first.Child().Pid())), std::string::npos)
        << strErr;
    // The process it names is one the user can stop.
    EXPECT_NE(strErr.find("stop it with `tarncollector stop --session \"" + strSession + "\"`"), std::string::npos)
        << strErr;
    EXPECT_NE(strErr.find("wine taskkill /pid " + std::to_string(first.Child().Pid()) + " /f"), std::string::npos)
        << strErr;

    EXPECT_EQ(first.Stop(), 0);
    // After an orderly stop the session is free again, so the lookup finds nobody.
    EXPECT_FALSE(FindSessionCollector(strSession, &u4Pid));
    // The result of the deletion is ignored: the refused collector may have made no file, and a
    // missing one is no failure here.
    for (const std::string &str : {strStore, strOtherStore, strStore + ".stats"}) {
        DeleteFileA(str.c_str());
    }
}

// The first collector is killed, so it runs no code of its own to give the session up. Whatever
// marks the session as taken must therefore end with the process, or the second start would be
// refused.
TEST(CollectorProgramTest, CollectorThatDiedLeavesTheSessionToTheNextOne)
{
    const std::string strSession = UniqueTestName("Died");
    const std::string strStore = TempFilePath("DiedStore");
    CServeChild first(strSession, strStore);
    ASSERT_TRUE(first.StartAndWaitReady());
    first.Child().Kill();

    CServeChild next(strSession, strStore);
    ASSERT_TRUE(next.StartAndWaitReady()) << next.Child().Err();
    u32 u4Pid = 0;
    EXPECT_TRUE(FindSessionCollector(strSession, &u4Pid));
    // The lookup must give the new process; the dead one's id must not linger.
    EXPECT_EQ(u4Pid, next.Child().Pid());
    EXPECT_EQ(next.Stop(), 0);
    DeleteFileA(strStore.c_str());
}

namespace {

// Waits (bounded) until the child's standard error holds the text.
bool ErrEventuallyHas(CChildProcess &child, const std::string &strText)
{
    const DWORD u4Start = GetTickCount();
    while (child.Err().find(strText) == std::string::npos) {
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // is 0x20, or 32 ms.
        if (GetTickCount() - u4Start >= kEventuallyMs) {
            return false;
        }
        Sleep(20);
    }
    return true;
}

// The two cases differ in whether the collector is given the process id of a tool, and that alone
// decides what Ctrl+C does to it.
struct CtrlCCase {
    const char *pszWhy;
    bool bServesATool; // --owner-pid
};
TARN_PRINT_CASE_AS_WHY(CtrlCCase)

class CollectorCtrlCTest : public ::testing::TestWithParam<CtrlCCase> {};

} // namespace

// Ctrl+C in the terminal reaches, under Wine, every process of the run: the
// tool and the collector it started. A collector that serves tools follows
// them instead (another run may still use it); one a person started stops.
TEST_P(CollectorCtrlCTest, CtrlCStopsACollectorAPersonStartedOnly)
{
    // The signal is sent to the Unix process of the collector, because under Wine that is where
    // Ctrl+C arrives. The test then follows one of two ways: the collector ends by itself with 0,
    // or it says that it goes on and ends after its tool has.
    const CtrlCCase &c = GetParam();
    const std::string strSession = UniqueTestName("CtrlC");
    // Its command line carries a mark no other process of the machine has.
    const std::string strStore = TempFilePath(MachineUniqueMarker("CtrlCStore").c_str());
    // A process that stands in for the tool. It is started in both cases, but its id is passed on
    // in just one of them.
    CLongChild owner;
    ASSERT_TRUE(owner.Started());
    CServeChild serve(strSession, strStore, c.bServesATool ? "--owner-pid " + std::to_string(owner.Pid()) : "");
    ASSERT_TRUE(serve.StartAndWaitReady()) << serve.Child().Err();
    // The bare file name is the mark looked for. If the path had no backslash, find_last_of would
    // give npos, and npos + 1 wraps to 0, so the whole path would be used.
    const unsigned long ulUnixPid = UnixPidWithMarker(strStore.substr(strStore.find_last_of('\\') + 1));
    ASSERT_NE(ulUnixPid, 0u) << "the collector's Unix process";
    ASSERT_TRUE(SendUnixSignal(ulUnixPid, "INT"));
    if (!c.bServesATool) {
        // Nothing sets the stop event here, so an exit code of 0 shows that the signal itself led
        // to an orderly end.
        EXPECT_EQ(serve.Child().Wait(kEventuallyMs), 0) << serve.Child().Err();
    } else {
        // The message is waited for first: it proves that the signal has arrived and been handled.
        // Checking at once that the collector still runs would prove nothing, as the signal might
        // still be on its way.
        ASSERT_TRUE(ErrEventuallyHas(serve.Child(), "Ctrl+C does not end a collector that serves tools"))
            << serve.Child().Err();
        u32 u4Pid = 0;
        EXPECT_TRUE(FindSessionCollector(strSession, &u4Pid)) << "it serves on";
        // A wait of 0 ms asks without waiting, and -1 means that the process is still running.
        EXPECT_EQ(serve.Child().Wait(0), -1);
        // With its one tool gone the collector has to end by itself, without a stop event or a
        // second signal.
        owner.Kill();
        EXPECT_EQ(serve.Child().Wait(kEventuallyMs), 0) << serve.Child().Err();
        EXPECT_NE(serve.Child().Err().find("the last tool that used this collector has ended"), std::string::npos)
            << serve.Child().Err();
    }
    u32 u4Pid = 0;
    // Whichever way it ended, the session must be free afterwards.
    EXPECT_FALSE(FindSessionCollector(strSession, &u4Pid));
    for (const std::string &str : {strStore, strStore + ".stats"}) {
        DeleteFileA(str.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Collectors, CollectorCtrlCTest,
                         ::testing::Values(CtrlCCase{"started by a person", false},
                                           CtrlCCase{"serving a tool", true}),
                         CaseNameFromWhy());

// The same command runs twice, first with a collector to stop and then with none. Both times it
// must exit with 0, since in both the session ends up unserved, and the text says which it was.
TEST(CollectorProgramTest, StopEndsTheServingCollectorAndSaysSoWhenNoneServes)
{
    const std::string strSession = UniqueTestName("Stop");
    const std::string strStore = TempFilePath("StopStore");
    CLongChild owner;
    ASSERT_TRUE(owner.Started());
    // One that would serve on for its tool: stop ends it all the same.
    CServeChild serve(strSession, strStore, "--owner-pid " + std::to_string(owner.Pid()));
    ASSERT_TRUE(serve.StartAndWaitReady()) << serve.Child().Err();
    const std::string strArgs = "stop --session \"" + strSession + "\"";
    {
        CChildProcess stop;
        ASSERT_TRUE(stop.Start("tarncollector.exe", strArgs));
        EXPECT_EQ(stop.Wait(kEventuallyMs), 0) << stop.Err();
        // The process id in the message is checked against the child's, so the command must have
        // stopped this collector and no other.
        EXPECT_NE(stop.Out().find("(process " + std::to_string(serve.Child().Pid()) + ") has stopped"),
                  std::string::npos)
            << stop.Out() << stop.Err();
    }
    // The command reported an end; this confirms it on the process itself, and the exit code of 0
    // shows that it was not killed.
    EXPECT_EQ(serve.Child().Wait(kEventuallyMs), 0) << "it stops as on its stop event";
    u32 u4Pid = 0;
    EXPECT_FALSE(FindSessionCollector(strSession, &u4Pid));
    {
        CChildProcess stop;
        // A fresh child is used for the second run, so its output holds nothing of the first.
        ASSERT_TRUE(stop.Start("tarncollector.exe", strArgs));
        EXPECT_EQ(stop.Wait(kEventuallyMs), 0) << stop.Err();
        EXPECT_NE(stop.Out().find("no collector serves the session " + strSession), std::string::npos) << stop.Out();
    }
    for (const std::string &str : {strStore, strStore + ".stats"}) {
        DeleteFileA(str.c_str());
    }
}

// The exit code is 1 here and 2 in the usage cases: the command line is right, but the file is
// not. Standard output must stay empty, so the check has to come before anything is printed.
TEST(CollectorProgramTest, ShowRefusesAFileThatIsNotARecordStore)
{
    const std::string strFile = TempFilePath("Text");
    // Binary mode writes the bytes as they are given, without turning the line end into two
    // characters.
    FILE *pFile = std::fopen(strFile.c_str(), "wb");
    ASSERT_NE(pFile, nullptr);
    std::fputs("2026-12-23 13:06:40 this is a text log, not records\n", pFile);
    std::fclose(pFile);
    CChildProcess show;
    ASSERT_TRUE(show.Start("tarncollector.exe", "show \"" + strFile + "\""));
    EXPECT_EQ(show.Wait(10000), 1);
    EXPECT_EQ(show.Out(), "") << "no bytes of it are printed";
    EXPECT_NE(show.Err().find("is not a record store"), std::string::npos) << show.Err();
    DeleteFileA(strFile.c_str());
}

// Each case checks both streams: the usage must be on the one that fits and the other must be
// empty. A script that reads standard output thus never takes an error's usage for data.
TEST_P(CollectorUsageTest, HelpPrintsUsageAndSucceedsAMistakeFails)
{
    const UsageCase &c = GetParam();
    CChildProcess child;
    ASSERT_TRUE(child.Start("tarncollector.exe", c.pszArgs));
    EXPECT_EQ(child.Wait(10000), c.lExit);
    const std::string strShown = c.bOnStdout ? child.Out() : child.Err();
    EXPECT_NE(strShown.find("usage:"), std::string::npos) << strShown;
    EXPECT_NE(strShown.find(c.pszMustShow), std::string::npos) << strShown;
    EXPECT_EQ(c.bOnStdout ? child.Err() : child.Out(), "");
    if (*c.pszWrong != '\0') {
        // The program's name is part of the text looked for, so the message must have the form
        // "tarncollector: " followed by what is wrong.
        const std::size_t uWrong = strShown.find(std::string("tarncollector: ") + c.pszWrong);
        EXPECT_NE(uWrong, std::string::npos) << strShown;
        EXPECT_LT(uWrong, strShown.find("usage:")) << "what is wrong comes first";
    } else {
        // Searching backwards from position 0 can match at the very start or not at all, so this
        // asks whether the output begins with the usage.
        EXPECT_EQ(strShown.rfind("usage:", 0), 0u) << "asked for: the usage alone";
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, CollectorUsageTest, ::testing::ValuesIn(kUsageCases), CaseNameFromWhy());

namespace {


// A batch of u4Count records of one process id.
std::vector<u8> BatchOf(u32 u4Count, u32 u4Pid, u32 u4FirstLine)
{
    std::vector<u8> vec(LOG_BATCH_SIZE, 0);
    std::memcpy(vec.data(), &u4Count, sizeof(u4Count));
    for (u32 i = 0; i < u4Count; ++i) {
        BlkLogRecord blk;
        std::memset(&blk, 0, sizeof(blk));
        blk.m_u4Level = 1;
        std::strcpy(blk.m_szSource, ".\\TarnVorel");
        blk.m_u4ProcessId = u4Pid;
        blk.m_u4Line = u4FirstLine + i;
        std::strcpy(blk.m_szMessage, "Vorel GetCert leave u4Result = 00000000");
        // Record i is copied to its place behind the count, in the same layout that a store holds,
        // where records stand without the count.
        std::memcpy(vec.data() + LOG_BATCH_RECORDS_OFFSET + i * LOG_RECORD_SIZE, &blk, sizeof(blk));
    }
    return vec;
}

// Two kinds of server can hold a session, and the refusal must say which it met: a collector has a
// process to name, the other has not.
struct RefusedServeCase {
    const char *pszWhy;
    bool bCollectorServes; // else a server that is not a collector
    const char *pszSays;
};
TARN_PRINT_CASE_AS_WHY(RefusedServeCase)

const RefusedServeCase kRefusedServeCases[] = {
    {"another collector serves", true, "is already served by process"},
    {"a server that is no collector serves", false, "another server signals the liveness"},
};

class RefusedServeTest : public ::testing::TestWithParam<RefusedServeCase> {};

} // namespace

// The session is taken first, by a collector or by the test's own server, and then a second
// collector tries. It must give the same exit code both times and must not touch the disk, so a
// refused start leaves no empty store that someone could take for a real one.
TEST_P(RefusedServeTest, SaysItIsRefusedAndLeavesNoStoreBehind)
{
    const RefusedServeCase &c = GetParam();
    const std::string strSession = UniqueTestName("Refused");
    const std::string strStore = TempFilePath("RefusedFirst");
    const std::string strOtherStore = TempFilePath("RefusedSecond");
    // Constructing it starts nothing, so in the case without a collector this object has no
    // process and the session stays open for the test's server.
    CServeChild first(strSession, strStore);
    std::unique_ptr<TestSessionServer> other;
    if (c.bCollectorServes) {
        ASSERT_TRUE(first.StartAndWaitReady());
    } else {
        // The pointer lives outside the branch, so the server keeps the session until the test
        // ends, past the second collector's attempt.
        other.reset(new TestSessionServer(strSession));
        ASSERT_EQ(other->Result(), 0u);
    }
    CServeChild second(strSession, strOtherStore);
    EXPECT_FALSE(second.StartAndWaitReady());
    EXPECT_EQ(second.Child().Wait(10000), static_cast<long>(SERVE_TAKEN));
    const std::string strErr = second.Child().Err();
    EXPECT_NE(strErr.find(c.pszSays), std::string::npos) << strErr;
    // A collector that announced itself before it had the session would be caught here. Neither of
    // the expected refusals contains this word.
    EXPECT_EQ(strErr.find("serving"), std::string::npos) << "never says it serves: " << strErr;
    EXPECT_FALSE(FileExists(strOtherStore)) << "no store made for a collector that does not serve";
    if (c.bCollectorServes) {
        EXPECT_EQ(first.Stop(), 0);
    }
    for (const std::string &str : {strStore, strOtherStore}) {
        DeleteFileA(str.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Refused, RefusedServeTest, ::testing::ValuesIn(kRefusedServeCases), CaseNameFromWhy());

// The store is written by hand as two whole records and 100 bytes of a third, as an interrupted
// write would leave it. The collector must cut the file back to the last whole record and keep the
// rest in a file of its own, so that no byte is lost and later records begin where a reader
// expects them.
TEST(CollectorProgramTest, StartsOnAStoreWithATornEndAndKeepsTheTornBytesApart)
{
    const std::string strSession = UniqueTestName("TornStart");
    const std::string strStore = TempFilePath("TornStartStore");
    std::string strContent;
    for (u32 i = 0; i < 2; ++i) {
        const std::vector<u8> vec = BatchOf(1, 1234, i);
        // The part before the records is skipped, because a store holds records alone and no batch
        // counts.
        strContent.append(reinterpret_cast<const char *>(vec.data() + LOG_BATCH_RECORDS_OFFSET), LOG_RECORD_SIZE);
    }
    // The first 100 bytes of a real record, so the torn end looks like one that was begun; just
    // its length gives it away.
    const std::string strTorn = strContent.substr(0, 100);
    {
        FILE *pFile = std::fopen(strStore.c_str(), "wb");
        ASSERT_NE(pFile, nullptr);
        const std::string strAll = strContent + strTorn;
        std::fwrite(strAll.data(), 1, strAll.size(), pFile);
        std::fclose(pFile);
    }
    CServeChild serve(strSession, strStore);
    ASSERT_TRUE(serve.StartAndWaitReady()) << serve.Child().Err();
    // No client has connected, so nothing was added and the file can be compared byte for byte
    // below.
    EXPECT_EQ(serve.Stop(), 0);
    EXPECT_TRUE(ReadFileBytes(strStore) == strContent) << "cut back to its two whole records";
    EXPECT_TRUE(ReadFileBytes(strStore + ".torn.1") == strTorn);
    const std::string strErr = serve.Child().Err();
    EXPECT_NE(strErr.find("ended in a torn record"), std::string::npos) << strErr;
    EXPECT_NE(strErr.find(".torn.1"), std::string::npos) << strErr;

    CChildProcess show;
    ASSERT_TRUE(show.Start("tarncollector.exe", "show \"" + strStore + "\""));
    EXPECT_EQ(show.Wait(10000), 0) << show.Err();
    // An empty standard error shows that nothing about the torn end is left for a reader to
    // complain of.
    EXPECT_EQ(show.Err(), "");
    for (const std::string &str : {strStore, strStore + ".torn.1"}) {
        DeleteFileA(str.c_str());
    }
}

// Every record sent is followed to one of two places, stored or refused, first through the
// statistics line and then through the store itself. The exact split depends on how fast the
// machine sends, so the test compares sums and does not expect fixed numbers.
TEST(CollectorProgramTest, AFloodFromOneProcessIdIsBoundedAndCountedWhileAnotherGetsIn)
{
    const std::string strSession = UniqueTestName("FloodProgram");
    const std::string strStore = TempFilePath("FloodProgramStore");
    const std::string strStats = strStore + ".stats";
    constexpr u32 kFloodBatches = 300;
    // The bound in all is off, so whatever is refused was refused for its process id, and id 7
    // cannot suffer from the flood of 4242.
    CServeChild serve(strSession, strStore, "--max-rate-per-pid 100 --max-rate 0 --stats \"" + strStats + "\"");
    ASSERT_TRUE(serve.StartAndWaitReady()) << serve.Child().Err();
    {
        CRawClient client(strSession);
        ASSERT_EQ(client.Result(), 0u);
        for (u32 i = 0; i < kFloodBatches; ++i) {
            // Sending succeeds for refused batches too: the client gets its answer, and the
            // refusal shows up in the counts.
            ASSERT_TRUE(client.Send(LOG_BATCH_SIZE, 256, BatchOf(10, 4242, 0)));
        }
        // Sent straight after the flood, while id 4242 has hardly any allowance left, so these
        // three get in because they have a bound of their own.
        ASSERT_TRUE(client.Send(LOG_BATCH_SIZE, 256, BatchOf(3, 7, 70)));
    }
    // The client is gone by now. The stop also makes the collector write what it has not told yet,
    // which the sums below rely on.
    EXPECT_EQ(serve.Stop(), 0);

    unsigned long long u8Records = 0, u8OverBound = 0, u8OverBoundRecords = 0;
    const std::string strLine = ReadFileBytes(strStats);
    // The first number is read but not stored, and sscanf does not count it, so a good line gives
    // 1.
    ASSERT_EQ(std::sscanf(strLine.c_str(), "batches=%*u records=%llu", &u8Records), 1) << strLine;
    // The equals sign belongs to the name looked for; without it the search could also stop at
    // over-bound-records.
    const std::size_t uOver = strLine.find("over-bound=");
    ASSERT_NE(uOver, std::string::npos) << strLine;
    ASSERT_EQ(std::sscanf(strLine.c_str() + uOver, "over-bound=%llu over-bound-records=%llu", &u8OverBound,
                          &u8OverBoundRecords),
              2)
        << strLine;
    EXPECT_GT(u8OverBound, 0u) << "3000 records of one id go far past 100 a second";
    EXPECT_EQ(u8OverBoundRecords, u8OverBound * 10);
    // 300 batches of 10 and the last 3 make 3003 records, each either stored or refused.
    EXPECT_EQ(u8Records + u8OverBoundRecords, kFloodBatches * 10u + 3u);

    const std::vector<BlkLogRecord> vecStored = ReadStore(strStore);
    u32 u4Other = 0;
    unsigned long long u8Told = 0;
    u32 u4Counts = 0;
    for (const BlkLogRecord &blk : vecStored) {
        u4Other += blk.m_u4ProcessId == 7;
        unsigned long long u8Count = 0;
        // Two conditions pick out the collector's own counts: the source it writes under, and a
        // message that begins as a refusal does. Other records it may write are left aside.
        if (std::strcmp(blk.m_szSource, COLLECTOR_RECORD_SOURCE) == 0 &&
            std::sscanf(blk.m_szMessage, "tarncollector refused %llu records", &u8Count) == 1) {
            u8Told += u8Count;
            ++u4Counts;
        }
    }
    EXPECT_EQ(u4Other, 3u) << "the other process's records are all stored";
    EXPECT_GE(u4Counts, 1u);
    // There may be several counts, since a pause can end one flood and start another, so their sum
    // is compared.
    EXPECT_EQ(u8Told, u8OverBoundRecords) << "every refused record is counted in the store";
    // The statistics leave the collector's own count records out of records=, so they are added
    // here.
    EXPECT_EQ(vecStored.size(), u8Records + u4Counts);
    for (const std::string &str : {strStore, strStats}) {
        DeleteFileA(str.c_str());
    }
}

namespace {

// The number after "NAME=" in a statistics line; false when it is not there.
bool StatsField(const std::string &strLine, const char *pszName, unsigned long long *pu8Value)
{
    const std::string strName = std::string(" ") + pszName + "=";
    const std::size_t uAt = (" " + strLine).find(strName);
    // uAt is a position in the line with the space before it, one more than in strLine, hence the
    // - 1. For "batches=5" the name with its space and equals sign has 9 characters and is found
    // at 0, so reading starts at index 8, the 5. A name without a number after it gives false.
    return uAt != std::string::npos && std::sscanf(strLine.c_str() + uAt + strName.size() - 1, "%llu", pu8Value) == 1;
}

} // namespace

// A store that discarded its oldest file to make room would lose the quiet process's records to
// the flood. The test stores 20 such records, floods for three seconds, and expects the collector
// to refuse new batches instead, with each refusal counted by its cause.
TEST(CollectorProgramTest, AFloodLongerThanTheStoreLeavesWhatWasStoredBeforeIt)
{
    const std::string strSession = UniqueTestName("LongFloodProgram");
    const std::string strStore = TempFilePath("LongFloodProgramStore");
    const std::string strStats = strStore + ".stats";
    // Three files of 40 records; the flood's id may store 50 a second: a flood
    // of three seconds would fill all three (120 records) well before it ends.
    CServeChild serve(strSession, strStore,
                      "--max-rate-per-pid 50 --max-rate 0 --max-bytes 204800 --keep 2 --stats \"" + strStats + "\"");
    ASSERT_TRUE(serve.StartAndWaitReady()) << serve.Child().Err();
    u32 u4FloodBatches = 0;
    {
        CRawClient client(strSession);
        ASSERT_EQ(client.Result(), 0u);
        for (u32 i = 0; i < 4; ++i) {
            ASSERT_TRUE(client.Send(LOG_BATCH_SIZE, 256, BatchOf(5, 7, i * 5)));
        }
        const DWORD u4Start = GetTickCount();
        // The flood lasts a set time and not a set number of batches, because allowance comes back
        // with time. At 50 a second it gains about 150 records, more than the 100 places that the
        // first 20 records leave free. The batches are counted, as their number depends on the
        // machine.
        while (GetTickCount() - u4Start < 3000) {
            ASSERT_TRUE(client.Send(LOG_BATCH_SIZE, 256, BatchOf(10, 4242, 0)));
            ++u4FloodBatches;
        }
        // Id 8 has sent nothing before and is well within its own bound, so if this batch is
        // refused, the full store is the reason.
        ASSERT_TRUE(client.Send(LOG_BATCH_SIZE, 256, BatchOf(3, 8, 80))) << "answered, whether taken or not";
    }
    EXPECT_EQ(serve.Stop(), 0);

    std::vector<BlkLogRecord> vecAll;
    // The files are read from the oldest, .2, to the live one, so the records line up in the order
    // in which they were written and the lines of id 7 can be compared as a sequence.
    for (const std::string &str : {strStore + ".2", strStore + ".1", strStore}) {
        const std::vector<BlkLogRecord> vec = ReadStore(str);
        vecAll.insert(vecAll.end(), vec.begin(), vec.end());
    }
    std::vector<u32> vecLines;
    u32 u4Late = 0;
    unsigned long long u8Told = 0;
    bool bNamesTheStore = false;
    for (const BlkLogRecord &blk : vecAll) {
        unsigned long long u8Count = 0;
        if (std::strcmp(blk.m_szSource, COLLECTOR_RECORD_SOURCE) == 0 &&
            std::sscanf(blk.m_szMessage, "tarncollector refused %llu records", &u8Count) == 1) {
            // The counts of all causes are added up here, over the bound and store full alike.
            u8Told += u8Count;
            // One count that names the full store is enough; others may have been written before
            // the store filled up.
            bNamesTheStore = bNamesTheStore || std::strstr(blk.m_szMessage, "with the store full during a flood");
        } else if (blk.m_u4ProcessId == 7) {
            vecLines.push_back(blk.m_u4Line);
        }
        u4Late += blk.m_u4ProcessId == 8;
    }
    std::vector<u32> vecExpected;
    for (u32 i = 0; i < 20; ++i) {
        vecExpected.push_back(i);
    }
    // Comparing the whole list finds a lost record as well as one that is doubled or out of order.
    EXPECT_EQ(vecLines, vecExpected) << "every record stored before the flood is still there";
    EXPECT_EQ(u4Late, 0u) << "a batch during the flood found the store full";
    EXPECT_TRUE(bNamesTheStore);
    // With --keep 2 there are at most the live file and two older ones, so a third would mean that
    // the limit was not kept.
    EXPECT_FALSE(FileExists(strStore + ".3"));

    const std::string strLine = ReadFileBytes(strStats);
    unsigned long long u8Records = 0, u8OverBound = 0, u8StoreFull = 0, u8Discards = 0;
    // Each field has to be found; the chain stops at the first that is missing, and the failure
    // then prints the whole line.
    EXPECT_TRUE(StatsField(strLine, "records", &u8Records) && StatsField(strLine, "over-bound-records", &u8OverBound) &&
                StatsField(strLine, "store-full-records", &u8StoreFull) &&
                StatsField(strLine, "discards", &u8Discards))
        << strLine;
    EXPECT_EQ(u8Discards, 0u);
    // At least the three records of id 8 were refused for the full store; how many of the flood's
    // were depends on the timing.
    EXPECT_GE(u8StoreFull, 3u);
    // The 20 early records, ten for each flood batch and the last three must all be found under
    // stored, over the bound or store full, with none counted twice.
    EXPECT_EQ(u8Records + u8OverBound + u8StoreFull, 20u + u4FloodBatches * 10u + 3u);
    // The counts have to reach the store although it is full, or the refusals would leave no trace
    // for someone who reads it later.
    EXPECT_EQ(u8Told, u8OverBound + u8StoreFull) << "every refused record is counted in the store";
    EXPECT_NE(serve.Child().Err().find("is full during a flood"), std::string::npos) << serve.Child().Err();
    for (const std::string &str : {strStore, strStore + ".1", strStore + ".2", strStats}) {
        DeleteFileA(str.c_str());
    }
}
