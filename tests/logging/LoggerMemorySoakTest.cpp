// A minute of logging at 400 records a second with no collector running.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "logging/WinLogger.h"
#include "messaging/CollectorProcess.h"
#include "support/ProcessMemory.h"
#include "support/TestBounds.h"

TEST(LoggerMemorySoakTest, FourHundredPerSecondForAMinuteLeavesMemoryFlat)
{
    const u32 u4Mode = LOG_SINK_COLLECTOR;
    CWinLogger logger(&u4Mode, UniqueTestName("Soak").c_str());
    constexpr DWORD kRunMs = 60000;
    constexpr DWORD kWarmMs = 10000;
    const DWORD u4Start = GetTickCount();
    u64 u8Written = 0;
    u64 u8AtWarm = 0;
    u32 u4MaxQueue = 0;
    u32 u4MaxQueueAtWarm = 0;
    for (;;) {
        const DWORD u4Elapsed = GetTickCount() - u4Start;
        if (u4Elapsed >= kRunMs) {
            break;
        }
        // Paced by the clock: 4 records per 10 ms.
        const u64 u8Due = static_cast<u64>(u4Elapsed) * 400 / 1000;
        while (u8Written < u8Due) {
            logger.Write(1, ".\\TarnVorel", static_cast<u32>(u8Written), "soak record %llu with some text",
                         static_cast<unsigned long long>(u8Written));
            ++u8Written;
        }
        // Sampled right after the writes, when the queue is at its deepest:
        // only this thread adds to it.
        const u32 u4Queue = logger.QueuedCount();
        u4MaxQueue = u4Queue > u4MaxQueue ? u4Queue : u4MaxQueue;
        if (u8AtWarm == 0 && u4Elapsed >= kWarmMs) {
            u8AtWarm = PrivateBytes();
            u4MaxQueueAtWarm = u4MaxQueue;
        }
        Sleep(10);
    }
    const u64 u8AtEnd = PrivateBytes();
    const LogLossCounts blkLoss = logger.LossCounts();
    std::printf("written %llu, deepest queue %lu (%lu at the warm-up), dropped %lu; private bytes %llu after the "
                "warm-up, %llu at the end\n",
                static_cast<unsigned long long>(u8Written), static_cast<unsigned long>(u4MaxQueue),
                static_cast<unsigned long>(u4MaxQueueAtWarm), static_cast<unsigned long>(blkLoss.m_u4Dropped),
                static_cast<unsigned long long>(u8AtWarm), static_cast<unsigned long long>(u8AtEnd));
    ASSERT_NE(u8AtWarm, 0u);
    EXPECT_GE(u8Written, 23000u) << "the producer fell behind its pace";
    // 400 a second is close to what the worker drains by design (ten records
    // a turn, a turn every 20 ms or so). On a machine with more runnable
    // threads than processors its turns come late, the queue deepens, and at
    // its bound the oldest records go: that is the bound working, not a
    // fault, so the depth and the drops are printed, not held to a figure.
    // The heap keeps the blocks of freed records committed, so the private
    // bytes follow the deepest the queue has been: a queue that went deeper
    // after the warm-up costs one record's memory per extra record, and that
    // is not a leak.
    constexpr u64 kRecordCost = sizeof(BlkLogRecord) + 64;
    const u64 u8QueueGrowth = static_cast<u64>(u4MaxQueue - u4MaxQueueAtWarm) * kRecordCost;
    EXPECT_LT(u8AtEnd, u8AtWarm + 2 * 1024 * 1024 + u8QueueGrowth)
        << "warm " << u8AtWarm << " end " << u8AtEnd << ", deepest queue " << u4MaxQueueAtWarm << " at warm, "
        << u4MaxQueue << " in all";

    // A full queue drains in about four seconds at the worker's pace; the
    // bound is for a starved worker.
    const DWORD u4Stop = GetTickCount();
    while (logger.QueuedCount() != 0 && GetTickCount() - u4Stop < kEventuallyMs) {
        Sleep(10);
    }
    EXPECT_EQ(logger.QueuedCount(), 0u) << "the queue did not empty after production stopped";
}
