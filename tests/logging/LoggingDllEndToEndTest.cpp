// One Initialize ... Uninitialize through the real TarnVorel.dll while the
// collector serves the driver's session: the driver's own log calls arrive.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriverDll.h"
#include "TestConfig.h"
#include "messaging/CollectorProcess.h"

namespace {

// Reads the whole store again on each call. The process id keeps out records that other programs
// sent to the same session, and file order is kept. A store that does not exist yet gives an empty
// vector.
std::vector<BlkLogRecord> OwnRecords(const std::string &strStore)
{
    std::vector<BlkLogRecord> vec;
    for (const BlkLogRecord &blk : ReadStore(strStore)) {
        if (blk.m_u4ProcessId == GetCurrentProcessId()) {
            vec.push_back(blk);
        }
    }
    return vec;
}

// Returns the first match as a pointer into vec, valid only until vec is changed or destroyed. The
// match is on the prefix, so text after it is ignored.
const BlkLogRecord *FindMessage(const std::vector<BlkLogRecord> &vec, const std::string &strPrefix)
{
    for (const BlkLogRecord &blk : vec) {
        if (std::string(blk.m_szMessage).compare(0, strPrefix.size(), strPrefix) == 0) {
            return &blk;
        }
    }
    return nullptr;
}

} // namespace

TEST(LoggingDllEndToEndTest, InitializeAndUninitializeLogToTheCollector)
{
    const std::string strStore = TempFilePath("DllStore");
    CollectorProcess collector;
    ASSERT_TRUE(collector.Start("", strStore));
    ASSERT_TRUE(WriteConfigPin("12345678"));

    DriverDll dll;
    ASSERT_TRUE(dll.Load()) << "TarnVorel.dll beside the test program";
    FILETIME ftBefore;
    GetSystemTimeAsFileTime(&ftBefore);
    // The result is kept, not asserted: the leave message is expected after success and failure
    // alike, and iInit picks its expected text below.
    const int iInit = dll.pfnInitialize(GetCurrentThreadId());
    EXPECT_EQ(dll.pfnUninitialize(), 1);

    const BlkLogRecord *pLeave = nullptr;
    const BlkLogRecord *pUninit = nullptr;
    std::vector<BlkLogRecord> vecOwn;
    const DWORD u4Start = GetTickCount();
    while (GetTickCount() - u4Start < 5000) {
        // This assignment invalidates the pointers of the previous turn, so both messages are
        // looked up again even if one was already found.
        vecOwn = OwnRecords(strStore);
        pLeave = FindMessage(vecOwn, "Vorel Initialize leave");
        pUninit = FindMessage(vecOwn, "Vorel Uninitialize");
        if (pLeave != nullptr && pUninit != nullptr) {
            break;
        }
        Sleep(20);
    }
    ASSERT_NE(pLeave, nullptr) << "Initialize's leave message never reached the collector (" << vecOwn.size()
                               << " records of this process)";
    ASSERT_NE(pUninit, nullptr) << "Uninitialize's messages never reached the collector";
    // Both pointers lie in vecOwn, so comparing addresses compares positions in the store.
    EXPECT_LT(pLeave, pUninit) << "in call order";
    EXPECT_EQ(pLeave->m_u4Level, 1u);
    EXPECT_STREQ(pLeave->m_szSource, ".\\TarnVorel");
    EXPECT_NE(pLeave->m_u4Line, 0u);
    EXPECT_EQ(pLeave->m_u4ThreadId, GetCurrentThreadId());
    // Success must show a zero result in full. After a failure only the text before the code is
    // compared.
    const std::string strExpectedLeave = iInit == 1 ? "Vorel Initialize leave u4Result = 00000000"
                                                    : "Vorel Initialize leave u4Result = ";
    EXPECT_EQ(std::string(pLeave->m_szMessage).compare(0, strExpectedLeave.size(), strExpectedLeave), 0)
        << pLeave->m_szMessage;
    // A FILETIME counts 100 ns units in two 32-bit halves. The check below lets a stamp lie up to
    // 10000 units, 1 ms, before ftBefore: 9000 units early passes, 10001 fails.
    const u64 u8Before = (static_cast<u64>(ftBefore.dwHighDateTime) << 32) | ftBefore.dwLowDateTime;
    EXPECT_GE(LogRecordFileTime(*pLeave) + 10000, u8Before);
    EXPECT_LT(LogRecordFileTime(*pLeave), u8Before + 10000000u) << "within a second of the call";
    // The PIN never reaches a record.
    for (const BlkLogRecord &blk : vecOwn) {
        // strnlen stops at the end of the array, so a message without a terminator is not read
        // past its field.
        EXPECT_EQ(std::string(blk.m_szMessage, strnlen(blk.m_szMessage, sizeof(blk.m_szMessage))).find("12345678"),
                  std::string::npos)
            << blk.m_szMessage;
    }
    ASSERT_TRUE(collector.Stop());
    DeleteFileA(strStore.c_str());
}
