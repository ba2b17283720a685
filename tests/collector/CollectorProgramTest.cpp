// tarncollector as a program: one collector per session, its usage, and show
// refusing files that are not record stores.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/CaseNames.h"
#include "ChildProcess.h"
#include "collector/CollectorServer.h"
#include "collector/SessionClaim.h"

namespace {

// "serve" on a session of its own, with ready and stop events.
class CServeChild {
public:
    CServeChild(const std::string &strSession, const std::string &strStore)
        : m_strReady("Local\\" + UniqueTestName("Ready")), m_strStop("Local\\" + UniqueTestName("Stop"))
    {
        m_hReady = CreateEventA(nullptr, TRUE, FALSE, m_strReady.c_str());
        m_hStop = CreateEventA(nullptr, TRUE, FALSE, m_strStop.c_str());
        m_strArgs = "serve --session \"" + strSession + "\" --store \"" + strStore + "\" --ready-event " + m_strReady +
                    " --stop-event " + m_strStop;
    }
    ~CServeChild()
    {
        CloseHandle(m_hReady);
        CloseHandle(m_hStop);
    }
    bool StartAndWaitReady()
    {
        if (!m_child.Start("tarncollector.exe", m_strArgs)) {
            return false;
        }
        HANDLE ahWait[2] = {m_hReady, m_child.Process()};
        return WaitForMultipleObjects(2, ahWait, FALSE, 20000) == WAIT_OBJECT_0;
    }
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

std::string FullPathOf(const std::string &strPath)
{
    char szFull[MAX_PATH] = {};
    GetFullPathNameA(strPath.c_str(), sizeof(szFull), szFull, nullptr);
    return szFull;
}

struct UsageCase {
    const char *pszWhy;
    const char *pszArgs;
    long lExit;
    bool bOnStdout;            // usage on standard output (asked for) or standard error (a mistake)
    const char *pszMustShow;
};
TARN_PRINT_CASE_AS_WHY(UsageCase)

const UsageCase kUsageCases[] = {
    {"serve help", "serve --help", 0, true, "tarncollector serve"},
    {"show help", "show --help", 0, true, "tarncollector show"},
    {"show help after a file", "show some.dat --help", 0, true, "tarncollector show"},
    {"program help", "--help", 0, true, "tarncollector show"},
    {"show without a file", "show", 2, false, "tarncollector show"},
    {"serve with an unknown option", "serve --bogus 1", 2, false, "tarncollector serve"},
    {"unknown command", "print", 2, false, "tarncollector serve"},
};

class CollectorUsageTest : public ::testing::TestWithParam<UsageCase> {};

} // namespace

TEST(CollectorProgramTest, SecondCollectorRefusesToStartAndNamesTheProcessThatServes)
{
    const std::string strSession = UniqueTestName("Twice");
    const std::string strStore = TempFilePath("TwiceStore");
    const std::string strOtherStore = TempFilePath("TwiceOther");
    CServeChild first(strSession, strStore);
    ASSERT_TRUE(first.StartAndWaitReady());

    u32 u4Pid = 0;
    std::string strServedStore;
    EXPECT_TRUE(FindSessionCollector(strSession, &u4Pid, &strServedStore));
    EXPECT_EQ(u4Pid, first.Child().Pid());
    EXPECT_EQ(strServedStore, FullPathOf(strStore));

    CServeChild second(strSession, strOtherStore);
    EXPECT_FALSE(second.StartAndWaitReady());
    EXPECT_EQ(second.Child().Wait(10000), static_cast<long>(SERVE_TAKEN));
    const std::string strErr = second.Child().Err();
    EXPECT_NE(strErr.find("already served by process " + std::to_string(first.Child().Pid())), std::string::npos)
        << strErr;

    EXPECT_EQ(first.Stop(), 0);
    EXPECT_FALSE(FindSessionCollector(strSession, &u4Pid));
    for (const std::string &str : {strStore, strOtherStore, strStore + ".stats"}) {
        DeleteFileA(str.c_str());
    }
}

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
    EXPECT_EQ(u4Pid, next.Child().Pid());
    EXPECT_EQ(next.Stop(), 0);
    DeleteFileA(strStore.c_str());
}

TEST(CollectorProgramTest, ShowRefusesAFileThatIsNotARecordStore)
{
    const std::string strFile = TempFilePath("Text");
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
}

INSTANTIATE_TEST_SUITE_P(Commands, CollectorUsageTest, ::testing::ValuesIn(kUsageCases), CaseNameFromWhy());
