// Binding the slot library's table: stand-ins before and after a library
// filled it, and the folders the library is loaded from.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "SoftTokenApi.h"
#include "slot/SlotLibrary.h"
#include "tarn/ResultCodes.h"

namespace {

u32 SLOTAPI FakeGetTarnId(u32, u8 *pu1Id, u32 *pu4Len)
{
    pu1Id[0] = 'X';
    *pu4Len = 1;
    return 0;
}

// Fills only SlotGetTarnId and leaves every other entry null.
u32 SLOTAPI PartialGetFunctionList(SlotFunctionList *pList)
{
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
    ASSERT_EQ(SlotBindFunctionList(PartialGetFunctionList), 0u) << "the header is set before the call";
    u8 au1Id[32] = {};
    u32 u4Len = sizeof(au1Id);
    EXPECT_EQ(g_SlotFunctionList.SlotGetTarnId(1, au1Id, &u4Len), 0u);
    EXPECT_EQ(au1Id[0], 'X');
    EXPECT_EQ(g_SlotFunctionList.SlotUnlock(1), TARN_ERROR_SLOT_NOT_LOADED);
}

TEST(SlotFunctionTable, ARefusingLibraryLeavesTheTableUnbound)
{
    EXPECT_EQ(SlotBindFunctionList(RefusingGetFunctionList), 0x0A000005u);
    u8 au1Id[32] = {};
    u32 u4Len = sizeof(au1Id);
    EXPECT_EQ(g_SlotFunctionList.SlotGetTarnId(1, au1Id, &u4Len), TARN_ERROR_SLOT_NOT_LOADED);
    EXPECT_EQ(SlotBindFunctionList(nullptr), TARN_ERROR_SLOT_NOT_LOADED);
}

TEST(SlotLibraryPath, CandidatesAreOwnFolderApplicationFolderAndSystemFolderOnly)
{
    char szPath[MAX_PATH] = {};
    // The core library is linked into this program: its own folder is the program's.
    ASSERT_TRUE(SlotLibraryCandidatePath(0, szPath, sizeof(szPath)));
    EXPECT_EQ(std::string(szPath), ProgramFolder() + SLOT_LIBRARY_NAME);
    ASSERT_TRUE(SlotLibraryCandidatePath(1, szPath, sizeof(szPath)));
    EXPECT_EQ(std::string(szPath), ProgramFolder() + SLOT_LIBRARY_NAME);
    ASSERT_TRUE(SlotLibraryCandidatePath(2, szPath, sizeof(szPath)));
    char szSystem[MAX_PATH] = {};
    GetSystemDirectoryA(szSystem, MAX_PATH);
    EXPECT_EQ(std::string(szPath), std::string(szSystem) + "\\" + SLOT_LIBRARY_NAME);
    EXPECT_FALSE(SlotLibraryCandidatePath(3, szPath, sizeof(szPath))) << "no fourth place, no search path";
}

TEST(SlotLibraryPath, APathThatDoesNotFitIsRefused)
{
    char szPath[8] = "keep";
    EXPECT_FALSE(SlotLibraryCandidatePath(0, szPath, sizeof(szPath)));
    EXPECT_STREQ(szPath, "keep");
}

} // namespace
