// Runs as a program that Wine reports as Windows XP (5.1): see the fixture
// that registers its version in CMakeLists.txt.
#include <windows.h>

#include <gtest/gtest.h>

#include "messaging/OxNamedObjects.h"

namespace {
// A boundary descriptor is needed before a SID can be added or a namespace opened or created, so a
// wrong turn onto that path shows up here. The other functions only fill the table.
HANDLE WINAPI NeverCreateBoundary(LPCSTR, ULONG) { ADD_FAILURE() << "XP names never touch the namespace"; return nullptr; }
VOID WINAPI NeverDelete(HANDLE) {}
BOOL WINAPI NeverAddSid(HANDLE *, PSID) { return FALSE; }
HANDLE WINAPI NeverCreate(LPSECURITY_ATTRIBUTES, LPVOID, LPCSTR) { return nullptr; }
HANDLE WINAPI NeverOpen(LPVOID, LPCSTR) { return nullptr; }
} // namespace

TEST(NamedObjectsXpTest, XpNamesUseGlobalEvenWhereNamespaceFunctionsExist)
{
    OSVERSIONINFOA blkVersion = {};
    blkVersion.dwOSVersionInfoSize = sizeof(blkVersion);
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_TRUE(GetVersionExA(&blkVersion));
    // Asserted, not skipped: under another version the test would prove nothing about the XP rule.
    ASSERT_EQ(blkVersion.dwMajorVersion, 5u) << "the version fixture did not take effect";
    ASSERT_EQ(blkVersion.dwMinorVersion, 1u);
    EXPECT_TRUE(OxSystemUsesGlobalPrefix());

    // With every entry filled the namespace functions count as present, so the Global prefix below
    // can come only from the version rule.
    OxNamespaceApi blkApi = {GetModuleHandleA("kernel32.dll"), NeverCreateBoundary, NeverDelete, NeverAddSid,
                             NeverCreate, NeverOpen};
    OxSetNamespaceApiForTest(&blkApi);
    char szName[256];
    ASSERT_EQ(BuildObjectName(OX_CATEGORY_EVENT, "{CBF824D9-7526-4a1b-8105-BC0F0A0C7C14}_Event_Request", szName,
                              sizeof(szName)),
              0u);
    OxSetNamespaceApiForTest(nullptr);
    EXPECT_STREQ(szName, "Global\\Event{CBF824D9-7526-4a1b-8105-BC0F0A0C7C14}_Event_Request");
}
