/*
 * Checks how names of kernel objects are built and how events, mutexes and file mappings are
 * created, opened, waited on and secured. A version rule and the presence of the namespace
 * functions decide the prefix, and BuildObjectName puts it before the category and the name.
 * Access lists are read back from the live handles, while integrity labels are caught by an
 * observer as they are set and gathered in a global list.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "messaging/CollectorProcess.h"
#include "messaging/OxNamedObjects.h"
#include "tarn/ResultCodes.h"
#include "support/TestBounds.h"

namespace {

// One input of the version rule with its expected answer; pszWhy is printed when the row fails.
struct VersionRow {
    u32 u4Major, u4Minor, u4Platform;
    bool bGlobal;
    const char *pszWhy;
};

const VersionRow kVersionRows[] = {
    {4, 0, VER_PLATFORM_WIN32_WINDOWS, true, "Windows 95"},
    {4, 0, VER_PLATFORM_WIN32_NT, true, "NT 4.0"},
    {4, 0, VER_PLATFORM_WIN32s, false, "4.0 on Win32s is not listed"},
    {4, 10, VER_PLATFORM_WIN32_WINDOWS, true, "Windows 98"},
    {4, 90, VER_PLATFORM_WIN32_WINDOWS, false, "Windows Me is not listed"},
    {5, 0, VER_PLATFORM_WIN32_NT, true, "2000"},
    {5, 1, VER_PLATFORM_WIN32_NT, true, "XP"},
    {5, 2, VER_PLATFORM_WIN32_NT, true, "Server 2003"},
    {5, 3, VER_PLATFORM_WIN32_NT, false, "unknown 5.x"},
    {6, 0, VER_PLATFORM_WIN32_NT, false, "Vista has private namespaces"},
    {6, 0, VER_PLATFORM_WIN32_WINDOWS, true, "6.0 off the NT platform"},
    {6, 1, VER_PLATFORM_WIN32_NT, false, "Windows 7"},
    {6, 2, VER_PLATFORM_WIN32_NT, false, "Windows 8"},
    {10, 0, VER_PLATFORM_WIN32_NT, false, "Windows 10"},
    {3, 51, VER_PLATFORM_WIN32_NT, false, "unknown old version"},
};

// A SID that cannot be converted gives "?", which equals no expected SID, so the comparison fails
// with a readable value.
std::string SidText(PSID pSid)
{
    LPSTR pszSid = nullptr;
    if (!ConvertSidToStringSidA(pSid, &pszSid)) {
        return "?";
    }
    std::string str = pszSid;
    LocalFree(pszSid);
    return str;
}

// The SIDs of the access-allowed entries of an object's DACL, in order.
std::vector<std::string> DaclSids(HANDLE hObject)
{
    std::vector<std::string> vec;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    // The DACL pointer points into the descriptor, so only pSd is freed, and only after the
    // entries have been read. A failed query and a null DACL both give an empty list, which never
    // equals the two expected entries.
    if (GetSecurityInfo(hObject, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl, nullptr,
                        &pSd) != ERROR_SUCCESS) {
        return vec;
    }
    for (DWORD i = 0; pDacl != nullptr && i < pDacl->AceCount; ++i) {
        void *pvAce = nullptr;
        if (GetAce(pDacl, i, &pvAce) && static_cast<ACE_HEADER *>(pvAce)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            ACCESS_ALLOWED_ACE *pAce = static_cast<ACCESS_ALLOWED_ACE *>(pvAce);
            // The SID lies inline at the end of the entry, and SidStart is merely its first four
            // bytes, so its address serves as the SID pointer.
            vec.push_back(SidText(&pAce->SidStart));
        }
    }
    LocalFree(pSd);
    return vec;
}

// Authenticated Users, then the low integrity level. Vectors are compared element by element, so
// the order of the entries counts as well.
const std::vector<std::string> kSharedSids = {"S-1-5-11", "S-1-16-4096"};

} // namespace

TEST(NamedObjectsTest, VersionRuleFollowsTheTable)
{
    for (const VersionRow &row : kVersionRows) {
        EXPECT_EQ(OxVersionUsesGlobalPrefix(row.u4Major, row.u4Minor, row.u4Platform), row.bGlobal) << row.pszWhy;
    }
}

TEST(NamedObjectsTest, WineReportsSixOneWithoutNamespaceFunctionsSoNamesStayGlobal)
{
    OSVERSIONINFOA blkVersion = {};
    // GetVersionExA fails unless the structure's size is filled in first.
    blkVersion.dwOSVersionInfoSize = sizeof(blkVersion);
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_TRUE(GetVersionExA(&blkVersion));
    if (blkVersion.dwMajorVersion != 6 || blkVersion.dwMinorVersion != 1) {
        GTEST_SKIP() << "the platform does not report 6.1";
    }
    OxNamespaceApi blkApi = {};
    if (OxGetNamespaceApi(&blkApi)) {
        GTEST_SKIP() << "the platform offers private namespaces";
    }
    // The version alone says no prefix for 6.1, but the process rule also looks at the namespace
    // functions and falls back to the prefix when they are absent.
    EXPECT_FALSE(OxSystemUsesGlobalPrefix());
    EXPECT_TRUE(OxProcessUsesGlobalPrefix());
    // Preparing a namespace reports the absent function, yet the name build below still succeeds,
    // because a global name needs no namespace.
    EXPECT_EQ(PrepareNamespace(nullptr), static_cast<u32>(ERROR_PROC_NOT_FOUND));

    char szName[256];
    ASSERT_EQ(BuildObjectName(OX_CATEGORY_EVENT, "{CBF824D9-7526-4a1b-8105-BC0F0A0C7C14}_Event_Request", szName,
                              sizeof(szName)),
              0u);
    EXPECT_STREQ(szName, "Global\\Event{CBF824D9-7526-4a1b-8105-BC0F0A0C7C14}_Event_Request");
}

TEST(NamedObjectsTest, OverlongNameIsCutAtTheCapacity)
{
    // Ten bytes hold nine characters and the terminator, so the name ends as Global\Ev. Cutting
    // counts as success: the result is still 0.
    char szName[10];
    ASSERT_EQ(BuildObjectName(OX_CATEGORY_EVENT, "Session", szName, sizeof(szName)), 0u);
    EXPECT_EQ(std::string(szName), std::string("Global\\Event").substr(0, 9));

    // The 12 characters of Global\Event and 300 of the name make 312, which are cut to 255 plus
    // the terminator.
    std::string strLong(300, 'x');
    char szEvent[256];
    ASSERT_EQ(BuildObjectName(OX_CATEGORY_EVENT, strLong.c_str(), szEvent, sizeof(szEvent)), 0u);
    EXPECT_EQ(std::strlen(szEvent), 255u);
    EXPECT_EQ(BuildObjectName(OX_CATEGORY_EVENT, "x", nullptr, 10), TARN_E_INVALID_ARG);
}

TEST(NamedObjectsTest, EventsMutexesAndMappingsGetTheSharedTwoEntryAcl)
{
    const std::string strName = UniqueTestName("Acl");
    HANDLE hEvent = nullptr;
    OxEventCreate(strName.c_str(), &hEvent);
    ASSERT_NE(hEvent, nullptr);
    EXPECT_EQ(DaclSids(hEvent), kSharedSids);

    // The mutex gets the same ACL, not a null one that admits everyone.
    HANDLE hMutex = nullptr;
    ASSERT_EQ(OxMutexCreate(strName.c_str(), &hMutex), 0u);
    EXPECT_EQ(DaclSids(hMutex), kSharedSids);

    // Events and mutexes take the bare name, while the mapping call is given a full name, so that
    // one is built here first.
    char szMap[260];
    ASSERT_EQ(BuildObjectName(OX_CATEGORY_SHMEM, strName.c_str(), szMap, sizeof(szMap)), 0u);
    HANDLE hMap = nullptr;
    ASSERT_EQ(OxFileMappingCreate(szMap, 4096, &hMap), 0u);
    EXPECT_EQ(DaclSids(hMap), kSharedSids);

    CloseHandle(hMap);
    OxMutexDestroy(hMutex);
    OxEventClose(hEvent);
}

TEST(NamedObjectsTest, OpenFindsWhatCreateMadeAndFailsOtherwise)
{
    const std::string strName = UniqueTestName("Open");
    // Starts as a junk value that is not null, so the null below proves that a failed open clears
    // the output.
    HANDLE hOpen = reinterpret_cast<HANDLE>(1);
    EXPECT_NE(OxEventOpen(strName.c_str(), &hOpen), 0u);
    EXPECT_EQ(hOpen, nullptr);
    EXPECT_NE(OxMutexOpen(strName.c_str(), &hOpen), 0u);

    HANDLE hEvent = nullptr;
    OxEventCreate(strName.c_str(), &hEvent);
    ASSERT_NE(hEvent, nullptr);
    // Both handles refer to one event: it is set through hOpen and seen through hEvent, then reset
    // through hEvent and seen through hOpen.
    ASSERT_EQ(OxEventOpen(strName.c_str(), &hOpen), 0u);
    // Manual reset: a set event stays set for every waiter.
    ASSERT_EQ(OxEventSet(hOpen), 0u);
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), WAIT_OBJECT_0);
    ASSERT_EQ(OxEventReset(hEvent), 0u);
    EXPECT_EQ(WaitForSingleObject(hOpen, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    OxEventClose(hOpen);
    OxEventClose(hEvent);

    EXPECT_EQ(OxEventOpen(strName.c_str(), nullptr), TARN_E_INVALID_ARG);
    EXPECT_EQ(OxMutexOpen(strName.c_str(), nullptr), TARN_E_INVALID_ARG);
    EXPECT_EQ(OxMutexCreate(strName.c_str(), nullptr), TARN_E_INVALID_ARG);
    EXPECT_EQ(OxEventCreate(strName.c_str(), nullptr), TARN_E_INVALID_ARG);
}

TEST(NamedObjectsTest, MutexWaitTakesAbandonedMutexAndReportsTimeOut)
{
    EXPECT_EQ(OxMutexWait(nullptr, 0), TARN_E_INVALID_ARG);
    EXPECT_EQ(OxMutexRelease(nullptr), TARN_E_INVALID_ARG);
    EXPECT_EQ(OxMutexDestroy(nullptr), TARN_E_INVALID_ARG);

    HANDLE hMutex = nullptr;
    // A null name is accepted and makes a nameless mutex, which the thread reaches through the
    // shared handle.
    ASSERT_EQ(OxMutexCreate(nullptr, &hMutex), 0u);
    HANDLE hTaken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread thrHolder([&] {
        OxMutexWait(hMutex, INFINITE);
        SetEvent(hTaken);
        WaitForSingleObject(hDone, 10000);
        // Ends while owning it: the mutex is abandoned.
    });
    // The holder must own the mutex before the short wait below, or that wait could take it and
    // succeed.
    ASSERT_EQ(WaitForSingleObject(hTaken, kEventuallyMs), WAIT_OBJECT_0);
    EXPECT_EQ(OxMutexWait(hMutex, 20), TARN_E_WAIT_FAILED);
    SetEvent(hDone);
    thrHolder.join();
    // Windows hands an abandoned mutex to the waiter with a status of its own, which OxMutexWait
    // turns into 0. This thread then owns it, and so the release that follows succeeds.
    EXPECT_EQ(OxMutexWait(hMutex, 1000), 0u);
    EXPECT_EQ(OxMutexRelease(hMutex), 0u);
    OxMutexDestroy(hMutex);
    CloseHandle(hTaken);
    CloseHandle(hDone);
}

namespace {

struct AppliedLabel {
    HANDLE hObject;
    std::string strSid;
    DWORD u4Mask;
};
// Global because the observer is a plain function with no context argument; the test that uses it
// clears the list first.
std::vector<AppliedLabel> g_vecLabels;

// The mandatory label entries of each list the helpers set.
void RecordLabel(HANDLE hObject, const ACL *pSacl)
{
    for (DWORD i = 0; pSacl != nullptr && i < pSacl->AceCount; ++i) {
        void *pvAce = nullptr;
        // GetAce takes a list that is not const; the cast only satisfies its signature, and the
        // list is not changed.
        if (GetAce(const_cast<ACL *>(pSacl), i, &pvAce) &&
            static_cast<ACE_HEADER *>(pvAce)->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
            SYSTEM_MANDATORY_LABEL_ACE *pAce = static_cast<SYSTEM_MANDATORY_LABEL_ACE *>(pvAce);
            g_vecLabels.push_back({hObject, SidText(&pAce->SidStart), pAce->Mask});
        }
    }
}

// Matches by handle value, so the objects must stay open until the checks are done: Windows may
// give a closed handle's value to a new object.
std::vector<AppliedLabel> LabelsOf(HANDLE hObject)
{
    std::vector<AppliedLabel> vec;
    for (const AppliedLabel &lbl : g_vecLabels) {
        if (lbl.hObject == hObject) {
            vec.push_back(lbl);
        }
    }
    return vec;
}

} // namespace

// Wine accepts a label and keeps none to read back, so the labels are seen
// as the helpers set them.
TEST(NamedObjectsTest, EventsAndMappingsGetTheLowIntegrityLabelMutexesNone)
{
    g_vecLabels.clear();
    OxSetLabelObserverForTest(&RecordLabel);
    const std::string strName = UniqueTestName("Label");
    HANDLE hEvent = nullptr;
    OxEventCreate(strName.c_str(), &hEvent);
    char szMap[260];
    ASSERT_EQ(BuildObjectName(OX_CATEGORY_SHMEM, strName.c_str(), szMap, sizeof(szMap)), 0u);
    HANDLE hMap = nullptr;
    const u32 u4Map = OxFileMappingCreate(szMap, 4096, &hMap);
    HANDLE hMutex = nullptr;
    const u32 u4Mutex = OxMutexCreate(strName.c_str(), &hMutex);
    // The results of the creates are kept in variables and asserted after this call, since a
    // failed ASSERT leaves the test at once and would skip it.
    OxSetLabelObserverForTest(nullptr);
    ASSERT_NE(hEvent, nullptr);
    ASSERT_EQ(u4Map, 0u);
    ASSERT_EQ(u4Mutex, 0u);

    // Low integrity, no write up: a collector at low integrity can use them.
    for (HANDLE h : {hEvent, hMap}) {
        auto vec = LabelsOf(h);
        ASSERT_EQ(vec.size(), 1u) << "one label entry";
        EXPECT_EQ(vec[0].strSid, "S-1-16-4096");
        EXPECT_EQ(vec[0].u4Mask, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
    }
    EXPECT_TRUE(LabelsOf(hMutex).empty()) << "mutexes get no label";
    // The total also catches a label set on a handle that the checks above do not look up.
    EXPECT_EQ(g_vecLabels.size(), 2u);

    CloseHandle(hMap);
    OxMutexDestroy(hMutex);
    OxEventClose(hEvent);
}

TEST(NamedObjectsTest, MappingCreateTellsWhetherTheMappingExisted)
{
    char szMap[260];
    ASSERT_EQ(BuildObjectName(OX_CATEGORY_SHMEM, UniqueTestName("Exist").c_str(), szMap, sizeof(szMap)), 0u);
    HANDLE hFirst = nullptr;
    HANDLE hSecond = nullptr;
    // Starts as true, so the false after the first create must have been written by the call.
    bool bExisted = true;
    // hFirst stays open through the second create, because a mapping vanishes with its last
    // reference and would then be made anew.
    ASSERT_EQ(OxFileMappingCreate(szMap, 4096, &hFirst, &bExisted), 0u);
    EXPECT_FALSE(bExisted);
    // The label is applied after the create: the answer must not come from
    // the error the labelling left behind.
    ASSERT_EQ(OxFileMappingCreate(szMap, 65536, &hSecond, &bExisted), 0u);
    // The second call asks for 65536 bytes under the name of a 4096-byte mapping; it still
    // succeeds and reports the existing one.
    EXPECT_TRUE(bExisted);
    CloseHandle(hSecond);
    CloseHandle(hFirst);
}
