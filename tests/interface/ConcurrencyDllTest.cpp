// Client threads on two keys through the real DLL while a thread loops on
// WaitKeyEvent and keys come and go: calls on a key that stays in give what
// they give alone, a call on a held slot waits for it, a call whose key is
// pulled out fails and leaves the slot free, and no key event is lost or
// handed out twice. Every wait is bounded; a stuck call fails the test.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "DllFixture.h"
#include "TestKeyMaterial.h"
#include "interface/PrivateKeyOps.h"
#include "DetachedThread.h"

namespace {

constexpr const char *kIdA = "CONCURKEYA000001";
constexpr const char *kIdB = "CONCURKEYB000002";
constexpr u32 kSlotA = 1; // USB port 0
constexpr u32 kSlotB = 2; // USB port 1
constexpr const char *kRsa1024Single = "00";
constexpr DWORD kCallBoundMs = 15000;   // one export call, however contended
constexpr DWORD kRunBoundMs = 120000;   // the whole threaded run
constexpr int kChurnRounds = 6;
constexpr int kWorkers = 3;

bool PollUntil(DWORD u4Ms, const std::function<bool()> &fnDone)
{
    const DWORD u4Start = GetTickCount();
    while (!fnDone()) {
        if (GetTickCount() - u4Start >= u4Ms) {
            return fnDone();
        }
        Sleep(1);
    }
    return true;
}

// The result of one export call made on a thread of its own. The thread is
// detached and owns its state with the test: a call that never returns fails
// the test instead of hanging the program.
class AsyncCall {
public:
    explicit AsyncCall(std::function<int(std::vector<u8> *)> fnCall) : m_pState(std::make_shared<State>())
    {
        std::shared_ptr<State> pState = m_pState;
        StartDetachedThread([fnCall, pState] {
            std::vector<u8> vOut;
            const int iResult = fnCall(&vOut);
            std::lock_guard<std::mutex> lock(pState->mutex);
            pState->iResult = iResult;
            pState->vOut = vOut;
            pState->bDone = true;
        });
    }
    bool Done() const
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        return m_pState->bDone;
    }
    bool WaitDone(DWORD u4Ms) const { return PollUntil(u4Ms, [this] { return Done(); }); }
    int Result() const { return m_pState->iResult; }
    std::vector<u8> Output() const { return m_pState->vOut; }

private:
    struct State {
        std::mutex mutex;
        bool bDone = false;
        int iResult = -1;
        std::vector<u8> vOut;
    };
    std::shared_ptr<State> m_pState;
};

class ConcurrencyDll : public DllFixture {
protected:
    void SetUp() override
    {
        DllFixture::SetUp();
        InitGcrypt();
        m_vBlock = SignatureBlock(HASH_SHA256, Sha256({'c', 'o', 'n', 'c', 'u', 'r'}), 128);
    }
    void TearDown() override
    {
        m_token.pfnReleaseHeld();
        DllFixture::TearDown();
    }
    // A key in the slot with an RSA-1024 signature key pair, and its
    // signature of the test block made with no other call running.
    void PrepareKey(u32 u4SlotId, const char *pszId, std::vector<u8> *pvAlone, bool bInsert = true)
    {
        if (bInsert) {
            ASSERT_EQ(0u, m_token.InsertDefaultKey(u4SlotId, pszId));
        }
        std::array<u8, 300> au1Sign{};
        int iSignLen = 0;
        ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(KeyId(pszId).c_str(), Port(u4SlotId), au1Sign.data(), &iSignLen, 0,
                                               nullptr, nullptr));
        ASSERT_EQ(1, Sign(pszId, u4SlotId, pvAlone));
        ASSERT_EQ(128u, pvAlone->size());
    }
    static std::string KeyId(const char *pszId) { return std::string(pszId) + kRsa1024Single; }
    static int Port(u32 u4SlotId) { return static_cast<int>(u4SlotId) - 1; }
    int Sign(const char *pszId, u32 u4SlotId, std::vector<u8> *pvOut) const
    {
        std::array<u8, RSA_OUTPUT_CAPACITY> au1Out{};
        int iOutLen = 0;
        const int iResult = m_dll.pfnDoWithRSAPrivateKey(KeyId(pszId).c_str(), Port(u4SlotId), m_vBlock.data(),
                                                         static_cast<int>(m_vBlock.size()), 0, au1Out.data(), &iOutLen);
        pvOut->clear();
        if (iResult == 1 && iOutLen >= 0 && iOutLen <= static_cast<int>(au1Out.size())) {
            pvOut->assign(au1Out.begin(), au1Out.begin() + iOutLen);
        }
        return iResult;
    }
    AsyncCall SignAsync(const char *pszId, u32 u4SlotId) const
    {
        return AsyncCall([this, pszId, u4SlotId](std::vector<u8> *pvOut) { return Sign(pszId, u4SlotId, pvOut); });
    }
    void ExpectBalancedSlotUse() const
    {
        EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_LOCK), m_token.pfnCallCount(SLOT_ENTRY_UNLOCK)) << "a slot stays locked";
        EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_CREATEHASH), m_token.pfnCallCount(SLOT_ENTRY_DESTROYHASH))
            << "a hash object stays";
    }

    std::vector<u8> m_vBlock;
};

// What the WaitKeyEvent thread saw, in order.
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> vEvents; // "+<port>" inserted, "-<port>" removed, "!" failed
    std::atomic<int> aiInserted[2] = {{0}, {0}};
    std::atomic<int> aiRemoved[2] = {{0}, {0}};
};

// Shared by the threads of the run; kept alive by every thread so that a
// thread still stuck when the run's bound ends touches nothing freed.
struct ThreadRun {
    DriverExports dll;
    SoftTokenControls token;
    std::vector<u8> vBlock, vAloneA, vAloneB;
    EventLog events;
    std::atomic<bool> bChurnDone{false};
    std::atomic<int> iWorkersDone{0};
    std::atomic<bool> bWaiterDone{false};
    std::atomic<int> iCallsA{0}, iCallsB{0}, iBFailed{0};
    std::mutex mutex;
    std::vector<std::string> vFaults;
    void Fault(const std::string &str)
    {
        std::lock_guard<std::mutex> lock(mutex);
        vFaults.push_back(str);
    }
};

int SignOn(ThreadRun &run, const char *pszId, int iPort, std::vector<u8> *pvOut, DWORD *pu4Ms)
{
    std::array<u8, RSA_OUTPUT_CAPACITY> au1Out{};
    int iOutLen = 0;
    const DWORD u4Start = GetTickCount();
    const int iResult =
        run.dll.pfnDoWithRSAPrivateKey((std::string(pszId) + kRsa1024Single).c_str(), iPort, run.vBlock.data(),
                                       static_cast<int>(run.vBlock.size()), 0, au1Out.data(), &iOutLen);
    *pu4Ms = GetTickCount() - u4Start;
    pvOut->assign(au1Out.begin(), au1Out.begin() + (iResult == 1 ? iOutLen : 0));
    return iResult;
}

} // namespace

// Worker threads sign with key A (always in) and key B (pulled out and put
// back in a round at a time) while a thread loops on WaitKeyEvent. Every call
// on A succeeds with A's own signature; a call on B either gives B's
// signature or fails; the event thread
// sees exactly the insertions and removals made, in order. It comes first:
// the driver's event queue lasts as long as the process, and the tests below
// leave their events in it when the whole program runs.
TEST_F(ConcurrencyDll, WorkersOnTwoKeysWhileKeysComeAndGoLoseAndDuplicateNothing)
{
    auto pRun = std::make_shared<ThreadRun>();
    pRun->dll = m_dll;
    pRun->token = m_token;
    pRun->vBlock = m_vBlock;
    // A is in before the driver starts and is not announced: the driver hands
    // out one inserted key at a time until it is finished, and the exports
    // offer no other way to finish a key than pulling it out.
    m_token.pfnSetStartupAnnounce(0);
    ASSERT_EQ(0u, m_token.InsertDefaultKey(kSlotA, kIdA));
    StartDriver();
    ASSERT_NO_FATAL_FAILURE(PrepareKey(kSlotA, kIdA, &pRun->vAloneA, false));
    ASSERT_NO_FATAL_FAILURE(PrepareKey(kSlotB, kIdB, &pRun->vAloneB));
    const int iExpectedEvents = 1 + 2 * kChurnRounds;

    // The event thread: takes every event and finishes each inserted key.
    StartDetachedThread([pRun, iExpectedEvents] {
        ThreadRun &run = *pRun;
        for (int i = 0; i < iExpectedEvents; ++i) {
            char szKeyId[64] = {}, szManufacturer[64] = {}, szProduct[64] = {};
            long lPort = -1;
            const int iResult = run.dll.pfnWaitKeyEvent(szKeyId, &lPort, szManufacturer, szProduct);
            std::string strEvent;
            if ((iResult == 1 || iResult == 2) && (lPort == 0 || lPort == 1)) {
                strEvent = (iResult == 1 ? "+" : "-") + std::to_string(lPort);
                (iResult == 1 ? run.events.aiInserted : run.events.aiRemoved)[lPort]++;
            } else {
                strEvent = "!" + std::to_string(iResult) + "/" + std::to_string(lPort);
            }
            {
                std::lock_guard<std::mutex> lock(run.events.mutex);
                run.events.vEvents.push_back(strEvent);
            }
        }
        run.bWaiterDone = true;
    });

    // The key churn: B out, its removal seen, B in again, its insertion seen.
    StartDetachedThread([pRun] {
        ThreadRun &run = *pRun;
        const int iB = static_cast<int>(kSlotB) - 1;
        if (!PollUntil(kCallBoundMs, [&] { return run.events.aiInserted[iB].load() == 1; })) {
            run.Fault("the first insertion of B was never handed out");
        }
        for (int i = 0; i < kChurnRounds && run.vFaults.empty(); ++i) {
            if (run.token.pfnRemoveKey(kSlotB) != 0) {
                run.Fault("B could not be removed");
            }
            if (!PollUntil(kCallBoundMs, [&] { return run.events.aiRemoved[iB] == i + 1; })) {
                run.Fault("removal " + std::to_string(i + 1) + " of B was never handed out");
            }
            if (run.token.pfnReinsertKey(kSlotB) != 0) {
                run.Fault("B could not be put back in");
            }
            if (!PollUntil(kCallBoundMs, [&] { return run.events.aiInserted[iB] == i + 2; })) {
                run.Fault("insertion " + std::to_string(i + 2) + " of B was never handed out");
            }
        }
        run.bChurnDone = true;
    });

    for (int iWorker = 0; iWorker < kWorkers; ++iWorker) {
        StartDetachedThread([pRun, iWorker] {
            ThreadRun &run = *pRun;
            for (int i = 0; !run.bChurnDone || i < 4; ++i) {
                std::vector<u8> vOut;
                DWORD u4Ms = 0;
                const bool bOnA = (i + iWorker) % 2 == 0;
                const int iResult = bOnA ? SignOn(run, kIdA, static_cast<int>(kSlotA) - 1, &vOut, &u4Ms)
                                         : SignOn(run, kIdB, static_cast<int>(kSlotB) - 1, &vOut, &u4Ms);
                if (u4Ms > kCallBoundMs) {
                    run.Fault("a call took " + std::to_string(u4Ms) + " ms");
                }
                if (bOnA) {
                    ++run.iCallsA;
                    if (iResult != 1 || vOut != run.vAloneA) {
                        run.Fault("a call on key A, which stayed in, gave " + std::to_string(iResult) +
                                  (iResult == 1 ? " with another signature" : ""));
                    }
                } else {
                    ++run.iCallsB;
                    if (iResult == 1 && vOut != run.vAloneB) {
                        run.Fault("a call on key B gave another signature");
                    }
                    if (iResult != 1) {
                        ++run.iBFailed;
                    }
                }
            }
            ++run.iWorkersDone;
        });
    }

    const bool bFinished = PollUntil(kRunBoundMs, [&] {
        return pRun->bChurnDone && pRun->bWaiterDone && pRun->iWorkersDone == kWorkers;
    });
    std::ostringstream os;
    {
        std::lock_guard<std::mutex> lock(pRun->events.mutex);
        for (const std::string &str : pRun->events.vEvents) {
            os << str << ' ';
        }
    }
    ASSERT_TRUE(bFinished) << "not finished within " << kRunBoundMs << " ms (a deadlock?): churn "
                           << pRun->bChurnDone << ", event thread " << pRun->bWaiterDone << ", workers "
                           << pRun->iWorkersDone << "/" << kWorkers << "; events " << os.str();
    for (const std::string &str : pRun->vFaults) {
        ADD_FAILURE() << str;
    }
    std::string strExpected = "+1 ";
    for (int i = 0; i < kChurnRounds; ++i) {
        strExpected += "-1 +1 ";
    }
    EXPECT_EQ(strExpected, os.str()) << "key events lost, duplicated or out of order";
    EXPECT_GT(pRun->iCallsA.load(), kWorkers);
    EXPECT_GT(pRun->iCallsB.load(), 0);
    std::printf("calls on A %d, on B %d (%d failed while B was out or pulled)\n", pRun->iCallsA.load(),
                pRun->iCallsB.load(), pRun->iBFailed.load());
    // Only the locks can be balanced here: a hash creation that met the
    // missing key failed, is counted, and rightly has no destruction.
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_LOCK), m_token.pfnCallCount(SLOT_ENTRY_UNLOCK)) << "a slot stays locked";

    // Nothing left locked: both keys sign from a fresh thread.
    AsyncCall lastA = SignAsync(kIdA, kSlotA);
    AsyncCall lastB = SignAsync(kIdB, kSlotB);
    ASSERT_TRUE(lastA.WaitDone(kCallBoundMs) && lastB.WaitDone(kCallBoundMs)) << "a slot stayed locked";
    EXPECT_EQ(1, lastA.Result());
    EXPECT_EQ(1, lastB.Result());
    EXPECT_EQ(pRun->vAloneA, lastA.Output());
    EXPECT_EQ(pRun->vAloneB, lastB.Output());
}

// The first call is held inside the token with the slot locked; a second call
// on the same key reaches SlotLock and waits there, then both give the
// signature the key gives alone.
TEST_F(ConcurrencyDll, SecondCallOnAHeldSlotWaitsThenGivesTheResultItGivesAlone)
{
    StartDriver();
    std::vector<u8> vAlone;
    ASSERT_NO_FATAL_FAILURE(PrepareKey(kSlotA, kIdA, &vAlone));

    ASSERT_EQ(0u, m_token.pfnHoldEntry(SLOT_ENTRY_VERIFYPIN));
    AsyncCall first = SignAsync(kIdA, kSlotA);
    ASSERT_EQ(0u, m_token.pfnAwaitHeld(kCallBoundMs)) << "the first call never reached the PIN check";
    const u32 u4Locks = m_token.pfnCallCount(SLOT_ENTRY_LOCK);
    AsyncCall second = SignAsync(kIdA, kSlotA);
    ASSERT_TRUE(PollUntil(kCallBoundMs, [&] { return m_token.pfnCallCount(SLOT_ENTRY_LOCK) == u4Locks + 1; }))
        << "the second call never asked for the slot";
    EXPECT_FALSE(second.Done()) << "the second call got the slot while the first held it";
    EXPECT_FALSE(first.Done());

    m_token.pfnReleaseHeld();
    ASSERT_TRUE(first.WaitDone(kCallBoundMs)) << "the first call did not return after its release";
    ASSERT_TRUE(second.WaitDone(kCallBoundMs)) << "the second call stayed waiting for the slot";
    EXPECT_EQ(1, first.Result());
    EXPECT_EQ(1, second.Result());
    EXPECT_EQ(vAlone, first.Output());
    EXPECT_EQ(vAlone, second.Output());
    ExpectBalancedSlotUse();
}

// The key is pulled out while a call holds its slot: the call fails, unlocks
// the slot and destroys its hash object; put back in, the key signs again,
// from another thread (the token's slot lock is recursive for its owner, so
// only another thread sees a lock left behind).
TEST_F(ConcurrencyDll, KeyPulledOutMidCallFailsAndLeavesNothingLocked)
{
    StartDriver();
    std::vector<u8> vAlone;
    ASSERT_NO_FATAL_FAILURE(PrepareKey(kSlotA, kIdA, &vAlone));

    struct Row {
        u32 u4Entry;
        const char *pszWhy;
    };
    const Row rows[] = {
        {SLOT_ENTRY_VERIFYPIN, "before the PIN check"},
        {SLOT_ENTRY_SETHASHVALUE, "with a hash object made"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.pszWhy);
        ASSERT_EQ(0u, m_token.pfnHoldEntry(row.u4Entry));
        AsyncCall call = SignAsync(kIdA, kSlotA);
        ASSERT_EQ(0u, m_token.pfnAwaitHeld(kCallBoundMs)) << "the call never reached the held entry";
        ASSERT_EQ(0u, m_token.pfnRemoveKey(kSlotA));
        m_token.pfnReleaseHeld();
        ASSERT_TRUE(call.WaitDone(kCallBoundMs)) << "the call on the pulled key did not return";
        EXPECT_EQ(0, call.Result());
        ExpectBalancedSlotUse();

        ASSERT_EQ(0u, m_token.pfnReinsertKey(kSlotA));
        AsyncCall after = SignAsync(kIdA, kSlotA);
        ASSERT_TRUE(after.WaitDone(kCallBoundMs)) << "the slot stayed locked after the failed call";
        EXPECT_EQ(1, after.Result());
        EXPECT_EQ(vAlone, after.Output());
    }
}
