// tarnctl --trace run as a program: a traced enrolment of every key type,
// whose slot calls in the collector's store (read here, apart from tarnctl's
// own reading) are those the software token counted per entry, shown by
// enroll --show-log; the user's configuration file untouched by a run and by
// a run killed in its middle, whatever its own switch says; and --timeline,
// which has tarncollector write the run's page.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>

#include "CaseNames.h"
#include "ClientConfig.h"
#include "TarnCtlRun.h"
#include "collector/SessionClaim.h"
#include "logging/WinLogger.h"
#include "messaging/CollectorProcess.h"
#include "slot/SlotTrace.h"
#include "support/TestBounds.h"
#include "support/UnixProcess.h"

namespace {

constexpr char kTracedLine[] = "counted by the software token: ";

// The text after strLabel up to the end of its line.
std::string RestOfLine(const std::string &strOutput, const std::string &strLabel)
{
    const std::size_t uAt = strOutput.find(strLabel);
    if (uAt == std::string::npos) {
        return std::string();
    }
    const std::size_t uFrom = uAt + strLabel.size();
    const std::size_t uEnd = strOutput.find_first_of("\r\n", uFrom);
    return strOutput.substr(uFrom, uEnd == std::string::npos ? std::string::npos : uEnd - uFrom);
}

// The store the run's first line names ("... store C:\...\tarnctl.dat").
std::string StoreOfRun(const std::string &strOutput)
{
    std::string strStore = RestOfLine(strOutput, ", store ");
    const std::size_t uNote = strStore.find(" (");
    return uNote == std::string::npos ? strStore : strStore.substr(0, uNote);
}

// "SlotLock 5, SlotUnlock 5" as entry name -> count.
std::map<std::string, unsigned> CountsOfLine(const std::string &strLine)
{
    std::map<std::string, unsigned> map;
    std::size_t uFrom = 0;
    while (uFrom < strLine.size()) {
        std::size_t uEnd = strLine.find(", ", uFrom);
        const std::string strItem = strLine.substr(uFrom, uEnd == std::string::npos ? std::string::npos : uEnd - uFrom);
        const std::size_t uSpace = strItem.rfind(' ');
        if (uSpace != std::string::npos) {
            map[strItem.substr(0, uSpace)] = static_cast<unsigned>(std::stoul(strItem.substr(uSpace + 1)));
        }
        uFrom = uEnd == std::string::npos ? strLine.size() : uEnd + 2;
    }
    return map;
}

// The process's trace records in the store, per entry, counted from the
// records themselves; the opening record of each traced start apart.
struct StoredTrace {
    std::map<std::string, unsigned> mapCalls;
    unsigned uOpenings = 0;
    unsigned uRecords = 0; // every .\slottrace record
};

StoredTrace TraceInStore(const std::string &strStore, DWORD dwPid)
{
    StoredTrace trace;
    for (const BlkLogRecord &blk : ReadStore(strStore)) {
        const std::string strSource(blk.m_szSource, strnlen(blk.m_szSource, sizeof(blk.m_szSource)));
        if (blk.m_u4ProcessId != dwPid || strSource != LOG_SRC_SLOTTRACE) {
            continue;
        }
        ++trace.uRecords;
        const std::string strText(blk.m_szMessage, strnlen(blk.m_szMessage, sizeof(blk.m_szMessage)));
        if (strText.rfind(SLOT_TRACE_ON_TEXT, 0) == 0) {
            ++trace.uOpenings;
        } else {
            ++trace.mapCalls[strText.substr(0, strText.find('('))];
        }
    }
    return trace;
}

std::size_t Occurrences(const std::string &strText, const std::string &strPart)
{
    std::size_t uCount = 0;
    for (std::size_t uAt = strText.find(strPart); uAt != std::string::npos; uAt = strText.find(strPart, uAt + 1)) {
        ++uCount;
    }
    return uCount;
}

// The configuration file's bytes and last write time.
struct ConfigState {
    bool bExists = false;
    std::string strBytes;
    FILETIME ftWrite = {};
};

ConfigState ReadConfigState()
{
    ConfigState state;
    WIN32_FILE_ATTRIBUTE_DATA fad = {};
    const std::string strPath = ConfigFilePath();
    if (!GetFileAttributesExA(strPath.c_str(), GetFileExInfoStandard, &fad)) {
        return state;
    }
    state.bExists = true;
    state.ftWrite = fad.ftLastWriteTime;
    if (FILE *pFile = std::fopen(strPath.c_str(), "rb")) {
        char szBuf[1024];
        std::size_t uGot = 0;
        while ((uGot = std::fread(szBuf, 1, sizeof(szBuf), pFile)) > 0) {
            state.strBytes.append(szBuf, uGot);
        }
        std::fclose(pFile);
    }
    return state;
}

void ExpectSameConfig(const ConfigState &before, const char *pszWhen)
{
    const ConfigState after = ReadConfigState();
    ASSERT_TRUE(after.bExists) << pszWhen;
    EXPECT_EQ(before.strBytes, after.strBytes) << pszWhen;
    // A file written and put back would have a later write time.
    EXPECT_EQ(0, CompareFileTime(&before.ftWrite, &after.ftWrite)) << pszWhen << ": the file was written";
}

struct TypeCase {
    char cType;
    bool bDouble;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(TypeCase)

class TarnCtlTracedEnrolment : public ::testing::TestWithParam<TypeCase> {};

} // namespace

TEST_P(TarnCtlTracedEnrolment, StoredTraceIsWhatTheTokenCountedAndShowLogShowsIt)
{
    const TypeCase &c = GetParam();
    DefaultConfigAtEnd restore;
    ASSERT_TRUE(WriteConfigFileBody("UserPin=12345678"));
    const ProgramRun run = RunTarnCtl(std::string("--trace enroll --show-log --port 4 --type ") + c.cType);
    ASSERT_EQ(0u, run.dwExitCode) << run.strOutput;
    const std::string strStore = StoreOfRun(run.strOutput);
    ASSERT_FALSE(strStore.empty()) << run.strOutput;

    // What tarnctl says the token counted, against the store's own records.
    const std::map<std::string, unsigned> mapToken = CountsOfLine(RestOfLine(run.strOutput, kTracedLine));
    ASSERT_FALSE(mapToken.empty()) << run.strOutput;
    const StoredTrace trace = TraceInStore(strStore, run.dwProcessId);
    EXPECT_EQ(1u, trace.uOpenings) << "one traced Initialize";
    EXPECT_EQ(mapToken, trace.mapCalls);
    EXPECT_EQ(c.bDouble, mapToken.count("SlotImportKeyPair") == 1) << "the encryption key pair's import";
    for (const char *pszEntry : {"SlotInitialize", "SlotGenKeyPair", "SlotWriteCert", "SlotReadCert", "SlotFinalize"}) {
        EXPECT_EQ(1u, mapToken.count(pszEntry)) << pszEntry << " is called in every enrolment";
    }

    // --show-log prints the enrolment's records, every trace record among them.
    const std::size_t uLog = run.strOutput.find("the driver's log of the enrolment");
    ASSERT_NE(std::string::npos, uLog) << run.strOutput;
    EXPECT_EQ(trace.uRecords, Occurrences(run.strOutput.substr(uLog), " L1 " LOG_SRC_SLOTTRACE ":"));
}

INSTANTIATE_TEST_SUITE_P(
    KeyTypes, TarnCtlTracedEnrolment,
    ::testing::Values(TypeCase{'0', false, "type 0 RSA-1024"}, TypeCase{'1', false, "type 1 RSA-1024"},
                      TypeCase{'9', false, "type 9 RSA-1024"}, TypeCase{'2', false, "type 2 RSA-2048"},
                      TypeCase{'3', false, "type 3 RSA-2048"}, TypeCase{'A', false, "type A RSA-2048"},
                      TypeCase{'4', false, "type 4 SM2"}, TypeCase{'5', false, "type 5 SM2"},
                      TypeCase{'B', false, "type B SM2"}, TypeCase{'C', true, "type C RSA-1024 double"},
                      TypeCase{'F', true, "type F RSA-1024 double"}, TypeCase{'D', true, "type D RSA-2048 double"},
                      TypeCase{'G', true, "type G RSA-2048 double"}, TypeCase{'E', true, "type E SM2 double"},
                      TypeCase{'H', true, "type H SM2 double"}),
    CaseNameFromWhy());

namespace {

struct SwitchCase {
    const char *pszWhy;
    const char *pszFileLines; // after UserPin
    const char *pszGlobal;    // before the subcommand
    bool bTraced;
};
TARN_PRINT_CASE_AS_WHY(SwitchCase)

class TarnCtlTraceSwitch : public ::testing::TestWithParam<SwitchCase> {};

} // namespace

// The run's trace follows --trace, or the file's own switch without it, and
// the file is the same bytes, never written, afterwards.
TEST_P(TarnCtlTraceSwitch, TraceAsAskedAndTheFileUntouched)
{
    const SwitchCase &c = GetParam();
    DefaultConfigAtEnd restore;
    ASSERT_TRUE(WriteConfigFileBody(std::string("UserPin=12345678") + c.pszFileLines));
    const ConfigState before = ReadConfigState();
    ASSERT_TRUE(before.bExists);
    const ProgramRun run = RunTarnCtl(std::string(c.pszGlobal) + "sign --type 4 --port 6 hello");
    ASSERT_EQ(0u, run.dwExitCode) << run.strOutput;
    const StoredTrace trace = TraceInStore(StoreOfRun(run.strOutput), run.dwProcessId);
    EXPECT_EQ(c.bTraced ? 1u : 0u, trace.uOpenings) << run.strOutput;
    EXPECT_EQ(c.bTraced, trace.mapCalls.count("SlotSignHash") == 1);
    ExpectSameConfig(before, "after the run");
}

INSTANTIATE_TEST_SUITE_P(
    Switches, TarnCtlTraceSwitch,
    ::testing::Values(SwitchCase{"no key in the file, --trace", "", "--trace ", true},
                      SwitchCase{"SlotTrace 0 in the file, --trace", "\r\nSlotTrace=0\r\n; kept as written", "--trace ",
                                 true},
                      SwitchCase{"no key in the file, no --trace", "", "", false},
                      SwitchCase{"SlotTrace 1 in the file, no --trace", "\r\nSlotTrace=1", "", true}),
    CaseNameFromWhy());

namespace {

struct KillCase {
    const char *pszWhy;
    const char *pszSignal; // Unix signal to tarnctl's process; null: TerminateProcess
};
TARN_PRINT_CASE_AS_WHY(KillCase)

class TarnCtlTraceKill : public ::testing::TestWithParam<KillCase> {};

} // namespace

// Killed once the driver has read its configuration and runs traced, the run
// leaves the file as it was, and the next run without --trace is untraced.
TEST_P(TarnCtlTraceKill, KilledTracedRunLeavesTheFileAsItWas)
{
    const KillCase &c = GetParam();
    DefaultConfigAtEnd restore;
    ASSERT_TRUE(WriteConfigFileBody("UserPin=12345678\r\nSlotTrace=0"));
    const ConfigState before = ReadConfigState();
    // The output folder marks tarnctl's command line, to find its Unix process.
    const std::string strMarker = MachineUniqueMarker("TarnTraceKill");
    const std::string strOut = TempFilePath(strMarker.c_str());
    {
        CTarnCtlChild run;
        ASSERT_TRUE(run.Start("--trace enroll --all --out \"" + strOut + "\""));
        ASSERT_TRUE(run.WaitOutput("GenerateKeyPairs", kEventuallyMs)) << "the driver runs traced now\n" << run.Output();
        if (c.pszSignal == nullptr) {
            run.Kill();
        } else {
            const unsigned long ulUnixPid = UnixPidWithMarker(strMarker);
            ASSERT_NE(ulUnixPid, 0u) << "tarnctl's Unix process";
            ASSERT_TRUE(SendUnixSignal(ulUnixPid, c.pszSignal));
            ASSERT_NE(run.Wait(kEventuallyMs), -1) << "tarnctl ended on the signal";
        }
        ASSERT_EQ(std::string::npos, run.Output().find("enrolment finished")) << "killed in its middle";
    }
    ExpectSameConfig(before, "after the killed run");

    // The killed run's collector ends with it; the next run starts its own.
    const DWORD dwStart = GetTickCount();
    u32 u4Pid = 0;
    while (FindSessionCollector(LOG_COLLECTOR_SESSION, &u4Pid)) {
        ASSERT_LT(GetTickCount() - dwStart, kEventuallyMs) << "the killed run's collector still serves";
        Sleep(20);
    }

    const ProgramRun next = RunTarnCtl("sign --type 0 --port 6 hello");
    ASSERT_EQ(0u, next.dwExitCode) << next.strOutput;
    EXPECT_EQ(0u, TraceInStore(StoreOfRun(next.strOutput), next.dwProcessId).uRecords) << "the file's own SlotTrace=0";
    TarnCtlStoreFolder::RemoveTree(strOut);
}

INSTANTIATE_TEST_SUITE_P(Kills, TarnCtlTraceKill,
                         ::testing::Values(KillCase{"TerminateProcess", nullptr}, KillCase{"SIGKILL", "KILL"},
                                           KillCase{"SIGINT", "INT"}),
                         CaseNameFromWhy());

// --timeline runs tarncollector's timeline for the run's own records and
// leaves the page there.
TEST(TarnCtlTimeline, WritesThePageOfItsRun)
{
    DefaultConfigAtEnd restore;
    ASSERT_TRUE(WriteConfigFileBody("UserPin=12345678"));
    const std::string strPage = TempFilePath("TarnCtlTimeline") + ".html";
    DeleteFileA(strPage.c_str());
    const ProgramRun run = RunTarnCtl("enroll --type E --port 3 --timeline \"" + strPage + "\"");
    EXPECT_EQ(0u, run.dwExitCode) << run.strOutput;
    EXPECT_TRUE(HasStep(run.strOutput, "timeline page " + strPage)) << run.strOutput;
    const std::string strHtml = ReadWholeFile(strPage);
    ASSERT_FALSE(strHtml.empty()) << "no page at " << strPage << "\n" << run.strOutput;
    std::string strLower(strHtml.size(), '\0');
    std::transform(strHtml.begin(), strHtml.end(), strLower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(std::string::npos, strLower.find("<html")) << "an HTML page";
    // The page is of this run, traced: its double-certificate export and the
    // slot call inside it that only the trace shows.
    EXPECT_NE(std::string::npos, strHtml.find("ImportEncryptCertAndPrivateKey"));
    EXPECT_NE(std::string::npos, strHtml.find("SlotImportKeyPair"));
    // The page was made from a traced run: the trace is in the store.
    EXPECT_GT(TraceInStore(StoreOfRun(run.strOutput), run.dwProcessId).uRecords, 0u);
}

// A page that cannot be written fails the run, and the run says so.
TEST(TarnCtlTimeline, PageThatCannotBeWrittenFailsTheRunAndSaysSo)
{
    DefaultConfigAtEnd restore;
    ASSERT_TRUE(WriteConfigFileBody("UserPin=12345678"));
    const std::string strPage = TempFilePath("TarnCtlNoFolder") + "\\no such folder\\page.html";
    const ProgramRun run = RunTarnCtl("enroll --type 0 --port 3 --timeline \"" + strPage + "\"");
    EXPECT_EQ(1u, run.dwExitCode) << run.strOutput;
    EXPECT_NE(std::string::npos, run.strOutput.find("the page could not be written")) << run.strOutput;
    EXPECT_NE(std::string::npos, run.strOutput.find("enrolment FAILED")) << run.strOutput;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(strPage.c_str()));
}
