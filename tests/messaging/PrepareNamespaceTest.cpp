// The private-namespace path, driven through a table of stand-in functions:
// the platform under test does not offer them.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "messaging/OxNamedObjects.h"
#include "tarn/ResultCodes.h"
#include "support/TestBounds.h"

namespace {

// Counts the calls and keeps what their arguments carried. bCreateFails goes the other way: a test
// sets it to make the create fail.
struct FakeNamespace {
    int iCreateBoundary = 0;
    int iDeleteBoundary = 0;
    int iAddSid = 0;
    int iOpen = 0;
    int iCreate = 0;
    bool bCreateFails = false;
    std::string strSid;
    std::string strAlias;
    bool bCreateHadDacl = false;
};
// Global because the functions in the table have fixed signatures that leave no room for a
// context.
FakeNamespace g_fake;

HANDLE WINAPI FakeCreateBoundary(LPCSTR, ULONG)
{
    ++g_fake.iCreateBoundary;
    // A real event handle stands for the boundary: it is not null, and FakeDeleteBoundary can
    // close it.
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}
VOID WINAPI FakeDeleteBoundary(HANDLE h)
{
    ++g_fake.iDeleteBoundary;
    CloseHandle(h);
}
BOOL WINAPI FakeAddSid(HANDLE *, PSID pSid)
{
    ++g_fake.iAddSid;
    LPSTR psz = nullptr;
    if (ConvertSidToStringSidA(pSid, &psz)) {
        g_fake.strSid = psz;
        LocalFree(psz);
    }
    return TRUE;
}
HANDLE WINAPI FakeOpen(LPVOID, LPCSTR)
{
    ++g_fake.iOpen;
    // Reports that no such namespace exists, which sends the caller on to create one.
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
}
HANDLE WINAPI FakeCreate(LPSECURITY_ATTRIBUTES pSa, LPVOID, LPCSTR pszAlias)
{
    ++g_fake.iCreate;
    g_fake.strAlias = pszAlias;
    BOOL bPresent = FALSE, bDefaulted = FALSE;
    PACL pDacl = nullptr;
    // True only for a DACL that is present, not null and has two entries. A null DACL would admit
    // everyone, so being present is not enough.
    g_fake.bCreateHadDacl = pSa != nullptr && GetSecurityDescriptorDacl(pSa->lpSecurityDescriptor, &bPresent, &pDacl,
                                                                        &bDefaulted) &&
                            bPresent && pDacl != nullptr && pDacl->AceCount == 2;
    // Comes after the recording, so failed creates are counted too.
    if (g_fake.bCreateFails) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

class PrepareNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears the counts but not the namespace that the process itself caches.
        g_fake = FakeNamespace{};
        OxNamespaceApi blkApi = {GetModuleHandleA("kernel32.dll"), FakeCreateBoundary, FakeDeleteBoundary, FakeAddSid,
                                 FakeCreate, FakeOpen};
        OxSetNamespaceApiForTest(&blkApi);
    }
    void TearDown() override { OxSetNamespaceApiForTest(nullptr); }
};

} // namespace

// Runs first: a namespace opened by a later test stays cached in the process.
TEST_F(PrepareNamespaceTest, FailureStandsForNamesAndIsRetriedNextTime)
{
    g_fake.bCreateFails = true;
    // With the table installed the functions count as present, so names depend on the namespace
    // and its failure matters.
    EXPECT_FALSE(OxProcessUsesGlobalPrefix());
    EXPECT_EQ(PrepareNamespace(nullptr), static_cast<u32>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(g_fake.iDeleteBoundary, 1) << "a failed attempt gives its boundary descriptor back";

    char szName[256] = "untouched";
    // The name build passes the namespace's error on and does not fall back to the Global prefix.
    EXPECT_EQ(BuildObjectName("\\Event", "Session", szName, sizeof(szName)), static_cast<u32>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(g_fake.iCreate, 2) << "the namespace handle stayed 0, so the name build tried again";
}

TEST_F(PrepareNamespaceTest, SecondPrepareReusesTheCachedNamespace)
{
    // Both start zeroed, so bytes that the call does not write also compare equal in the memcmp.
    BlkNamespaceInfo blkFirst = {};
    BlkNamespaceInfo blkSecond = {};
    ASSERT_EQ(PrepareNamespace(reinterpret_cast<u8 *>(&blkFirst)), 0u);
    ASSERT_EQ(PrepareNamespace(reinterpret_cast<u8 *>(&blkSecond)), 0u);
    EXPECT_EQ(std::memcmp(&blkFirst, &blkSecond, sizeof(blkFirst)), 0);
    // One call of each kind for two preparations: the second was served from the cache. The
    // boundary is not deleted, since the cached record still refers to it.
    EXPECT_EQ(g_fake.iCreateBoundary, 1);
    EXPECT_EQ(g_fake.iOpen, 1);
    EXPECT_EQ(g_fake.iCreate, 1);
    EXPECT_EQ(g_fake.iDeleteBoundary, 0);
    EXPECT_EQ(g_fake.strSid, "S-1-5-11");
    EXPECT_TRUE(g_fake.bCreateHadDacl);
    EXPECT_EQ(g_fake.strAlias, OX_NAMESPACE_ALIAS);

    EXPECT_NE(blkFirst.m_u4Namespace, 0u);
    EXPECT_NE(blkFirst.m_u4Boundary, 0u);
    // The record holds handles as 32-bit values, so the module handle is reduced to its low 32
    // bits before the comparison.
    EXPECT_EQ(blkFirst.m_u4Kernel32, static_cast<u32>(reinterpret_cast<uintptr_t>(GetModuleHandleA("kernel32.dll"))));
    EXPECT_STREQ(blkFirst.m_szBoundaryName, OX_BOUNDARY_NAME);
    EXPECT_STREQ(blkFirst.m_szAlias, OX_NAMESPACE_ALIAS);

    char szName[256];
    ASSERT_EQ(BuildObjectName(OX_CATEGORY_EVENT, "{CBF824D9-7526-4a1b-8105-BC0F0A0C7C14}_Event_Request", szName,
                              sizeof(szName)),
              0u);
    EXPECT_STREQ(szName, OX_NAMESPACE_ALIAS "\\Event{CBF824D9-7526-4a1b-8105-BC0F0A0C7C14}_Event_Request");
    // Building the name used the cached namespace too, so the count has not moved.
    EXPECT_EQ(g_fake.iCreate, 1);
}

TEST_F(PrepareNamespaceTest, PerProcessMutexKeptByAnotherFailsThePreparationWithinItsBound)
{
    // Any process can open the mutex by its name; a thread stands in for one.
    char szMutexName[64];
    std::snprintf(szMutexName, sizeof(szMutexName), OX_PROCESS_MUTEX_FORMAT, static_cast<int>(GetCurrentProcessId()));
    HANDLE hTaken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread thrHolder([&] {
        // Opens the mutex if it exists and makes it otherwise, without owning it; the wait takes
        // it. Ownership belongs to a thread, so this one shuts out the test's main thread as
        // another process would.
        HANDLE hMutex = CreateMutexA(nullptr, FALSE, szMutexName);
        WaitForSingleObject(hMutex, INFINITE);
        SetEvent(hTaken);
        WaitForSingleObject(hRelease, 20000);
        ReleaseMutex(hMutex);
        CloseHandle(hMutex);
    });
    ASSERT_EQ(WaitForSingleObject(hTaken, kEventuallyMs), WAIT_OBJECT_0);
    const DWORD u4Start = GetTickCount();
    // The wait for the mutex comes before any use of the cache: this must fail even when an
    // earlier test has left a namespace open.
    EXPECT_EQ(PrepareNamespace(nullptr), TARN_E_WAIT_FAILED);
    const DWORD u4Took = GetTickCount() - u4Start;
    // The 100 ms of slack covers the coarse steps of GetTickCount, and the larger margin above
    // allows for a busy machine.
    EXPECT_GE(u4Took, OX_PROCESS_MUTEX_WAIT_MS - 100);
    EXPECT_LE(u4Took, OX_PROCESS_MUTEX_WAIT_MS + 1000);
    EXPECT_EQ(g_fake.iCreateBoundary, 0) << "nothing was touched without the mutex";
    SetEvent(hRelease);
    thrHolder.join();
    EXPECT_EQ(PrepareNamespace(nullptr), 0u) << "and the next preparation works";
    CloseHandle(hTaken);
    CloseHandle(hRelease);
}
