// tarnctl.exe and the log collector it starts or uses, run as people run
// them: a run that is killed leaves no collector behind, runs that overlap
// both keep every detailed code, a run whose collector ends under it fails
// and says why, and a claim of another user is not trusted. Each run is
// held by its standard input (sign --in - reads it once its collector serves
// and before its first export), which the test ends when the other side is
// where the case needs it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "CaseNames.h"
#include "HandMadeClaim.h"
#include "TarnCtlRun.h"
#include "collector/SessionClaim.h"
#include "logging/WinLogger.h"
#include "messaging/CollectorProcess.h"
#include "support/TestBounds.h"
#include "support/UnixProcess.h"

namespace {

// What a run prints once it has its collector and reads its input.
constexpr char kWaitsOnInput[] = "the configuration file";

bool DriverSessionServed()
{
    u32 u4Pid = 0;
    return FindSessionCollector(LOG_COLLECTOR_SESSION, &u4Pid);
}

// Ends a collector a failed case left serving the driver's session, so that
// the next test starts without one.
void EndLeftoverCollector(HANDLE hCollector)
{
    if (WaitForSingleObject(hCollector, 0) != WAIT_OBJECT_0) {
        TerminateProcess(hCollector, 1);
        WaitForSingleObject(hCollector, kEventuallyMs);
    }
}

struct KillCase {
    const char *pszWhy;
    const char *pszSignal; // Unix signal to tarnctl's process; null: TerminateProcess
};
TARN_PRINT_CASE_AS_WHY(KillCase)

class TarnCtlKillTest : public ::testing::TestWithParam<KillCase> {};

} // namespace

// However tarnctl ends, the collector it started for its run ends with it:
// a later run must not find it serving (Wine 8 ends a killed Unix process's
// Windows process, which the collector watches).
TEST_P(TarnCtlKillTest, KilledRunLeavesNoCollectorBehind)
{
    const KillCase &c = GetParam();
    ASSERT_FALSE(DriverSessionServed()) << "no collector serves before the run";
    // The output path marks tarnctl's command line, to find its Unix process.
    const std::string strMarker = MachineUniqueMarker("TarnKill");
    const std::string strOut = TempFilePath(strMarker.c_str());
    CTarnCtlChild run;
    ASSERT_TRUE(run.Start("sign --type 0 --in - --out \"" + strOut + "\""));
    ASSERT_TRUE(run.WaitOutput(kWaitsOnInput, kEventuallyMs)) << "it waits on its input now\n" << run.Output();
    ASSERT_NE(run.Output().find("log collector started for this run"), std::string::npos) << run.Output();
    CollectorClaimInfo info;
    ReadSessionClaim(LOG_COLLECTOR_SESSION, &info);
    ASSERT_TRUE(info.m_bServed && info.m_u4ProcessId != 0);
    HANDLE hCollector = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, info.m_u4ProcessId);
    ASSERT_NE(hCollector, nullptr);

    if (c.pszSignal == nullptr) {
        run.Kill();
    } else {
        const unsigned long ulUnixPid = UnixPidWithMarker(strMarker);
        ASSERT_NE(ulUnixPid, 0u) << "tarnctl's Unix process";
        ASSERT_TRUE(SendUnixSignal(ulUnixPid, c.pszSignal));
        EXPECT_NE(run.Wait(kEventuallyMs), -1) << "tarnctl ended on the signal";
    }
    const bool bEnded = WaitForSingleObject(hCollector, kEventuallyMs) == WAIT_OBJECT_0;
    EXPECT_TRUE(bEnded) << "its collector (process " << info.m_u4ProcessId << ") ended with it";
    EndLeftoverCollector(hCollector);
    CloseHandle(hCollector);
    EXPECT_FALSE(DriverSessionServed());
    DeleteFileA(strOut.c_str());
}

INSTANTIATE_TEST_SUITE_P(Kills, TarnCtlKillTest,
                         ::testing::Values(KillCase{"TerminateProcess", nullptr}, KillCase{"SIGKILL", "KILL"},
                                           KillCase{"SIGTERM", "TERM"}, KillCase{"SIGINT", "INT"}),
                         CaseNameFromWhy());

// The second run attaches to the first one's collector; the first ends while
// the second is in its middle. Both end with every detailed code.
TEST(TarnCtlOverlapTest, TwoOverlappingRunsBothKeepAllTheirCodes)
{
    ASSERT_FALSE(DriverSessionServed()) << "no collector serves before the runs";
    // Wine starts its desktop process (explorer.exe /desktop) for the first
    // program that asks for the desktop, and hands it a duplicate of that
    // program's standard handles: started by the first run, it would hold the
    // run's output pipe open for as long as the desktop lives, which the
    // collector that serves on keeps it. The desktop is asked for here, so
    // that it holds only this test's own handles and lives while the test does.
    ASSERT_NE(GetDesktopWindow(), nullptr);
    CTarnCtlChild first;
    CTarnCtlChild second;
    // The first's output goes into a pipe: it must end when the first ends,
    // although the collector that the first started serves on.
    ASSERT_TRUE(first.Start("sign --type 0 --in -", true));
    ASSERT_TRUE(first.WaitOutput(kWaitsOnInput, kEventuallyMs)) << first.Output();
    ASSERT_TRUE(second.Start("sign --type 4 --in -"));
    ASSERT_TRUE(second.WaitOutput(kWaitsOnInput, kEventuallyMs)) << second.Output();
    EXPECT_NE(second.Output().find("the log collector already serving"), std::string::npos) << second.Output();

    first.FinishInput("the first run's message");
    EXPECT_EQ(first.Wait(kEventuallyMs), 0) << first.Output();
    EXPECT_TRUE(first.PipeEnded(kEventuallyMs)) << "nothing else holds the first run's output";
    EXPECT_TRUE(DriverSessionServed()) << "the second run still uses the collector";

    second.FinishInput("the second run's message");
    EXPECT_EQ(second.Wait(kEventuallyMs), 0) << second.Output();
    for (CTarnCtlChild *pRun : {&first, &second}) {
        const std::string strOut = pRun->Output();
        // Every line was held against its record at the run's end.
        EXPECT_EQ(strOut.find("no leave record"), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("does not confirm"), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("GenerateKeyPairs                            1  00000000"), std::string::npos) << strOut;
    }
    EXPECT_NE(first.Output().find("DoWithRSAPrivateKey                         1  00000000"), std::string::npos)
        << first.Output();
    EXPECT_NE(second.Output().find("DoWithSM2PrivateKey4Sign                    1  00000000"), std::string::npos)
        << second.Output();
    EXPECT_FALSE(DriverSessionServed()) << "the collector ended with the last run that used it";
}

// A collector a person started, stopped while a run uses it: the lines
// printed from the return values have no record to bear them out, so the
// run fails at its end, naming each step and why its record is missing.
TEST(TarnCtlLogTest, RunWhoseCollectorEndsUnderItFailsAndSaysWhy)
{
    const std::string strStore = TempFilePath("EndsUnder");
    CollectorProcess collector;
    ASSERT_TRUE(collector.Start("", strStore));
    const unsigned long ulCollector = collector.ProcessId();
    CTarnCtlChild run;
    ASSERT_TRUE(run.Start("sign --type 0 --in -"));
    ASSERT_TRUE(run.WaitOutput(kWaitsOnInput, kEventuallyMs)) << run.Output();
    ASSERT_NE(run.Output().find("the log collector already serving"), std::string::npos) << run.Output();
    ASSERT_TRUE(collector.Stop());
    run.FinishInput("hello");
    EXPECT_EQ(run.Wait(kEventuallyMs), 1) << run.Output();
    EXPECT_NE(run.Output().find("  Initialize                                  1  00000000 success"), std::string::npos)
        << "printed at once from its return value\n"
        << run.Output();
    EXPECT_NE(run.Output().find("tarnctl: the driver's log does not confirm step 1, Initialize: no leave record of it "
                                "in the driver's log: the log collector (process " +
                                std::to_string(ulCollector) + ") ended during the run"),
              std::string::npos)
        << run.Output();
    DeleteFileA(strStore.c_str());
}

// Another user's claim on the driver's session names a store that user may
// have written: the run does not read it, goes on without detailed codes and
// says why.
TEST(TarnCtlLogTest, ClaimOfAnotherUserIsNotTrustedAndTheRunSaysSo)
{
    ASSERT_FALSE(DriverSessionServed());
    const std::string strStore = TempFilePath("ForeignStore");
    CHandMadeClaim claim(LOG_COLLECTOR_SESSION, "O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)", strStore);
    ASSERT_TRUE(claim.Made());
    // A call that fails (the key identifier does not parse): its code is in the log alone.
    ProgramRun run = RunTarnCtl("get-cert --port 1 --key-id NOSUCHKEY");
    EXPECT_EQ(run.dwExitCode, 1u) << run.strOutput;
    EXPECT_NE(run.strOutput.find("driver's log: no log collector; the detailed result codes of failures are not known: "
                                 "the log "
                                 "collector serving the driver's log (process " +
                                 std::to_string(GetCurrentProcessId()) +
                                 ") is not this user's: its claim record has another user (S-1-5-21-1-2-3-1001)"),
              std::string::npos)
        << run.strOutput;
    EXPECT_NE(run.strOutput.find("its own user can stop it with `tarncollector stop`, an administrator with taskkill "
                                 "/pid " +
                                 std::to_string(GetCurrentProcessId()) + " /f"),
              std::string::npos)
        << "the process it names, and how that is stopped\n"
        << run.strOutput;
    EXPECT_NE(run.strOutput.find("GetCert                                     0  -------- no log collector: the "
                                 "detailed code is not known"),
              std::string::npos)
        << run.strOutput;
    EXPECT_EQ(run.strOutput.find("does not confirm"), std::string::npos) << "nothing to confirm\n" << run.strOutput;
}
