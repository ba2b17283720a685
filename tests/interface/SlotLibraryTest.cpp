// Binding the slot library's table: stand-ins before and after a library
// filled it, and the folders the library is loaded from.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "SoftTokenApi.h"
#include "slot/SlotLibrary.h"
#include "tarn/ResultCodes.h"

namespace {

// Checks how a slot library's function table is bound and which paths and loader flags are used to
// load the library. The small fill functions play a library that fills its table partly or
// refuses, and SlotBindFunctionList is judged by the table it leaves behind. The load test swaps
// the loader for a recorder and reads the requests from g_vLoads. Tests that change the module's
// global table or hooks put them back, since later tests share them.
u32 SLOTAPI FakeGetTarnId(u32, u8 *pu1Id, u32 *pu4Len)
{
    pu1Id[0] = 'X';
    *pu4Len = 1;
    return 0;
}

// Fills only SlotGetTarnId and leaves every other entry null.
u32 SLOTAPI PartialGetFunctionList(SlotFunctionList *pList)
{
    // Works only if the caller has already filled in size and version. Otherwise the code returned
    // here makes the binding test fail.
    if (pList->u4Size != SLOT_FUNCTION_LIST_SIZE || pList->u4Version != SLOT_FUNCTION_LIST_VERSION) {
        return 0x1234;
    }
    pList->SlotGetTarnId = FakeGetTarnId;
    return 0;
}

u32 SLOTAPI RefusingGetFunctionList(SlotFunctionList *pList)
{
    pList->SlotGetTarnId = FakeGetTarnId; // written, then refused: must not stay bound
    return 0x0A000005;
}

TEST(SlotFunctionTable, EntriesBeforeAnyLibraryFailWithACode)
{
    // The entries can be called at once: each one tried returns a code instead of being a null
    // pointer, whatever its parameters are.
    SlotFunctionList list = MakeUnboundFunctionList();
    u8 au1Id[32] = {};
    u32 u4Len = sizeof(au1Id);
    EXPECT_EQ(list.SlotGetTarnId(1, au1Id, &u4Len), TARN_ERROR_SLOT_NOT_LOADED);
    EXPECT_EQ(list.SlotLock(1), TARN_ERROR_SLOT_NOT_LOADED);
    EXPECT_EQ(list.SlotInitialize(), TARN_ERROR_SLOT_NOT_LOADED);
    EXPECT_EQ(list.SlotSetKeyOperation(1, 5, "00"), TARN_ERROR_SLOT_NOT_LOADED);
    EXPECT_EQ(list.u4Size, SLOT_FUNCTION_LIST_SIZE);
    EXPECT_EQ(list.u4Version, SLOT_FUNCTION_LIST_VERSION);
}

TEST(SlotFunctionTable, EntriesALibraryLeavesNullBecomeStandIns)
{
    SlotFunctionList list;
    ASSERT_EQ(SlotBindFunctionList(PartialGetFunctionList, &list), 0u) << "the header is set before the call";
    u8 au1Id[32] = {};
    u32 u4Len = sizeof(au1Id);
    EXPECT_EQ(list.SlotGetTarnId(1, au1Id, &u4Len), 0u);
    EXPECT_EQ(au1Id[0], 'X');
    EXPECT_EQ(list.SlotUnlock(1), TARN_ERROR_SLOT_NOT_LOADED);
}

TEST(SlotFunctionTable, ARefusingLibraryGivesAnUnboundTableAndTheModulesStaysAsItWas)
{
    // The global table is changed only after the ASSERT below has passed, so a failure there
    // cannot leave it altered. The later checks are EXPECTs, so the restoring line is reached even
    // when one fails.
    const SlotFunctionList saved = g_SlotFunctionList;
    SlotFunctionList list;
    ASSERT_EQ(SlotBindFunctionList(PartialGetFunctionList, &list), 0u);
    SlotPublishFunctionList(list);

    SlotFunctionList refused;
    EXPECT_EQ(SlotBindFunctionList(RefusingGetFunctionList, &refused), 0x0A000005u);
    EXPECT_EQ(SlotBindFunctionList(nullptr, &refused), TARN_ERROR_SLOT_NOT_LOADED);
    u8 au1Id[32] = {};
    u32 u4Len = sizeof(au1Id);
    EXPECT_EQ(refused.SlotGetTarnId(1, au1Id, &u4Len), TARN_ERROR_SLOT_NOT_LOADED)
        << "what the refusing library wrote is not used";
    // The entry published above is still live after two failed bindings, because those worked on a
    // separate table.
    EXPECT_EQ(g_SlotFunctionList.SlotGetTarnId, &FakeGetTarnId) << "binding touches no live entry";
    g_SlotFunctionList = saved;
}

TEST(SlotLibraryPath, CandidatesAreOwnFolderApplicationFolderAndSystemFolderOnly)
{
    char szPath[MAX_PATH] = {};
    // The core library is linked into this program: its own folder is the program's.
    ASSERT_TRUE(SlotLibraryCandidatePath(0, szPath, sizeof(szPath)));
    EXPECT_EQ(std::string(szPath), ProgramFolder() + SLOT_LIBRARY_NAME);
    // Index 1 is the application's folder. It equals index 0 only because the core library is part
    // of this executable.
    ASSERT_TRUE(SlotLibraryCandidatePath(1, szPath, sizeof(szPath)));
    EXPECT_EQ(std::string(szPath), ProgramFolder() + SLOT_LIBRARY_NAME);
    ASSERT_TRUE(SlotLibraryCandidatePath(2, szPath, sizeof(szPath)));
    char szSystem[MAX_PATH] = {};
    GetSystemDirectoryA(szSystem, MAX_PATH);
    // GetSystemDirectoryA gives a path without a trailing backslash, so one is added here.
    // ProgramFolder() already ends in one.
    EXPECT_EQ(std::string(szPath), std::string(szSystem) + "\\" + SLOT_LIBRARY_NAME);
    EXPECT_FALSE(SlotLibraryCandidatePath(3, szPath, sizeof(szPath))) << "no fourth place, no search path";
}

TEST(SlotLibraryPath, APathThatDoesNotFitIsRefused)
{
    // The buffer has room for seven characters and the terminator. Its old text shows that a
    // refusal leaves it untouched, with no cut-off path in it.
    char szPath[8] = "keep";
    EXPECT_FALSE(SlotLibraryCandidatePath(0, szPath, sizeof(szPath)));
    EXPECT_STREQ(szPath, "keep");
}

// What SlotLoadLibrary asked the loader for.
std::vector<std::pair<std::string, DWORD>> g_vLoads;

// Returning null makes each candidate look like a failed load, so SlotLoadLibrary goes on to the
// next one and nothing is really loaded.
HMODULE WINAPI RecordingLoadLibraryExA(LPCSTR pszPath, HANDLE, DWORD dwFlags)
{
    g_vLoads.emplace_back(pszPath, dwFlags);
    return nullptr;
}

// Plays a system whose loader lacks the search flags.
bool NoSearchFlags()
{
    return false;
}

struct LoadFlagsCase {
    PFN_SlotSearchFlagsAvailable pfnAvailable;
    DWORD dwExpected;
    const char *pszWhy;
};

TEST(SlotLibraryLoad, DependenciesOnlyFromTheLibrarysFolderAndSystemWhereTheSystemOffersIt)
{
    EXPECT_TRUE(SlotSearchFlagsAvailable()) << "Wine's kernel32 has AddDllDirectory";
    const LoadFlagsCase rows[] = {
        {SlotSearchFlagsAvailable, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32,
         "system with the search flags"},
        {NoSearchFlags, LOAD_WITH_ALTERED_SEARCH_PATH, "system without them: the altered search path as before"},
    };
    for (const LoadFlagsCase &row : rows) {
        g_vLoads.clear();
        g_pfnSlotSearchFlagsAvailable = row.pfnAvailable;
        g_pfnSlotLoadLibraryExA = RecordingLoadLibraryExA;
        EXPECT_EQ(SlotLoadLibrary(), nullptr) << row.pszWhy;
        // Both hooks are restored before the ASSERT, which would leave the test at once and keep
        // them replaced.
        g_pfnSlotLoadLibraryExA = LoadLibraryExA;
        g_pfnSlotSearchFlagsAvailable = SlotSearchFlagsAvailable;
        // The software token lies beside this program: at least that candidate was tried.
        ASSERT_FALSE(g_vLoads.empty()) << row.pszWhy;
        for (const auto &load : g_vLoads) {
            EXPECT_EQ(load.second, row.dwExpected) << row.pszWhy << ": " << load.first;
            // A drive and backslash show that the path is absolute. Both flag sets need that,
            // because the loader takes the library's own folder for its dependencies from this
            // path.
            EXPECT_NE(load.first.find(":\\"), std::string::npos) << "a full path: " << load.first;
        }
    }
}

} // namespace
