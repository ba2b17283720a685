// tarnctl prints each step from its return value at once and holds every
// such line against the driver's leave record at the end of the run: here the
// driver's session is served by this test process, into a store whose files
// garble or lose one record as they write it, and the run must fail naming
// the step whose line the log does not bear out.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "TarnCtlRun.h"
#include "collector/LogStore.h"
#include "collector/ServerThread.h"
#include "logging/LogRecord.h"
#include "logging/WinLogger.h"

namespace {

// The real files, with each record passed through a change on its way in.
class AlteringFiles : public ILogStoreFiles {
public:
    explicit AlteringFiles(std::function<void(BlkLogRecord &)> change) : m_change(std::move(change)) {}
    HANDLE Open(const std::string &strPath) override { return WinLogStoreFiles().Open(strPath); }
    HANDLE CreateNew(const std::string &strPath) override { return WinLogStoreFiles().CreateNew(strPath); }
    bool Exists(const std::string &strPath) override { return WinLogStoreFiles().Exists(strPath); }
    bool Delete(const std::string &strPath) override { return WinLogStoreFiles().Delete(strPath); }
    bool ReadAt(HANDLE hFile, u64 u8Offset, u8 *pu1Data, u32 u4Len, u32 *pu4Read) override
    {
        return WinLogStoreFiles().ReadAt(hFile, u8Offset, pu1Data, u4Len, pu4Read);
    }
    bool Size(HANDLE hFile, u64 *pu8Size) override { return WinLogStoreFiles().Size(hFile, pu8Size); }
    bool WriteAt(HANDLE hFile, u64 u8Offset, const u8 *pu1Data, u32 u4Len, u32 *pu4Written) override
    {
        std::vector<u8> vecData(pu1Data, pu1Data + u4Len);
        for (u32 u4At = 0; u4At + LOG_RECORD_SIZE <= u4Len; u4At += LOG_RECORD_SIZE) {
            BlkLogRecord blk;
            std::memcpy(&blk, vecData.data() + u4At, sizeof(blk));
            m_change(blk);
            std::memcpy(vecData.data() + u4At, &blk, sizeof(blk));
        }
        return WinLogStoreFiles().WriteAt(hFile, u8Offset, vecData.data(), u4Len, pu4Written);
    }
    bool Truncate(HANDLE hFile, u64 u8Size) override { return WinLogStoreFiles().Truncate(hFile, u8Size); }
    bool Flush(HANDLE hFile) override { return WinLogStoreFiles().Flush(hFile); }
    void Close(HANDLE hFile) override { WinLogStoreFiles().Close(hFile); }
    bool Replace(const std::string &strFrom, const std::string &strTo) override
    {
        return WinLogStoreFiles().Replace(strFrom, strTo);
    }

private:
    std::function<void(BlkLogRecord &)> m_change;
};

struct ConfirmCase {
    const char *pszArgs;
    const char *pszRecord; // the record's message as the driver writes it ("" for none)
    const char *pszAltered; // what the store keeps instead; nullptr: another process's record
    DWORD dwExit;
    const char *pszSays;    // on standard error ("" for nothing)
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(ConfirmCase)

class TarnCtlConfirmTest : public ::testing::TestWithParam<ConfirmCase> {};

TEST_P(TarnCtlConfirmTest, ALineTheLogDoesNotBearOutFailsTheRun)
{
    const ConfirmCase &c = GetParam();
    const std::string strStore = TempFilePath("AlteredStore");
    const std::string strRecord = c.pszRecord;
    AlteringFiles files([&c, &strRecord](BlkLogRecord &blk) {
        if (strRecord.empty() || std::strcmp(blk.m_szMessage, strRecord.c_str()) != 0) {
            return;
        }
        if (c.pszAltered == nullptr) {
            blk.m_u4ProcessId ^= 0x40000000; // no longer the run's own record
        } else {
            std::memset(blk.m_szMessage, 0, sizeof(blk.m_szMessage));
            std::strcpy(blk.m_szMessage, c.pszAltered);
        }
    });
    CLogStore store(strStore, 64ull << 20, false, files, [](const std::string &) {});
    ASSERT_TRUE(store.Open());
    CServerThread server(LOG_COLLECTOR_SESSION, store, strStore);
    ASSERT_TRUE(server.Start()) << "the driver's log session served by the test";
    ProgramRun run = RunTarnCtl(c.pszArgs);
    server.Stop();
    EXPECT_EQ(run.dwExitCode, c.dwExit) << run.strOutput;
    EXPECT_NE(run.strOutput.find("the log collector already serving"), std::string::npos) << run.strOutput;
    if (*c.pszSays != '\0') {
        EXPECT_NE(run.strOutput.find(c.pszSays), std::string::npos) << run.strOutput;
    } else {
        EXPECT_EQ(run.strOutput.find("does not confirm"), std::string::npos) << run.strOutput;
    }
    DeleteFileA(strStore.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Records, TarnCtlConfirmTest,
    ::testing::Values(
        ConfirmCase{"wait --port 2", "", "", 0, "", "every record as the driver wrote it"},
        ConfirmCase{"generate --type 4", "Vorel GenerateKeyPairs leave u4Result = 00000000",
                    "Vorel GenerateKeyPairs leave u4Result = E06F0001", 1,
                    "tarnctl: the driver's log does not confirm step 4, GenerateKeyPairs: its leave record \"Vorel "
                    "GenerateKeyPairs leave u4Result = E06F0001\" does not say u4Result = 00000000",
                    "a code other than the success printed"},
        ConfirmCase{"serial --type 4", "Vorel ImportSignCert leave u4Result = 00000000", nullptr, 1,
                    "tarnctl: the driver's log does not confirm step 6, ImportSignCert: no leave record of it in the "
                    "driver's log: records of this run were lost on the way: later ones arrived without it",
                    "a record lost between two that arrived"},
        ConfirmCase{"verify --type 4", "Vorel VerifyKey leave u4Result = 00000000 lRet = 00000000",
                    "Vorel VerifyKey leave u4Result = 00000000 lRet = 00000040", 1,
                    "does not confirm step 7, VerifyKey: its leave record", "a mask other than the one returned"},
        ConfirmCase{"wait --port 2", "Vorel WaitKeyEvent leave u4SlotId = 00000003 u4EventType = 00000002",
                    "Vorel WaitKeyEvent leave u4SlotId = 00000004 u4EventType = 00000002", 1,
                    "does not confirm step 5, WaitKeyEvent: its leave record", "a removal from another port"},
        ConfirmCase{"wait --port 2", "Vorel Uninitialize leave", nullptr, 1,
                    "does not confirm step 6, Uninitialize: no leave record of it in the driver's log within 4000 ms, "
                    "although the log collector (process ",
                    "the run's last record lost"}),
    CaseNameFromWhy());

// The first line names the process, whose records collector show --pid picks.
TEST(TarnCtlFirstLineTest, NamesItsProcessId)
{
    ProgramRun run = RunTarnCtl("wait --port 1");
    ASSERT_EQ(run.dwExitCode, 0u) << run.strOutput;
    const std::string strFirst = run.strOutput.substr(0, run.strOutput.find('\n'));
    EXPECT_EQ(strFirst.rfind("tarnctl process " + std::to_string(run.dwProcessId) + ", driver's log: ", 0), 0u)
        << strFirst;
}

} // namespace
