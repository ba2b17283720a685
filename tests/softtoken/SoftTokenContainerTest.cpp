// Containers: ids, numbers (lowest free), flags, enumeration and the BlkCntInfo record.
#include "SoftTokenFixture.h"

#include <set>

namespace {

// Checks how containers are created on an inserted key, looked up, listed, flagged and lost. A
// container is known by two values: the id that creation returns, which differs across slots, and
// a number that counts from 1 within its key and is reused after deletion. The tests insert a key
// first, since container calls on an empty slot fail, and later steps in a test build on the state
// that earlier ones left.
class SoftTokenContainerTest : public SoftTokenTest {};

TEST_F(SoftTokenContainerTest, NumbersAreLowestFreeAndFillGaps)
{
    Insert(1);
    u32 au4Ids[4];
    for (u32 &u4Id : au4Ids)
        u4Id = NewContainer(1);
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(Info(au4Ids[i]).m_u1CntNumber, i + 1);
    ASSERT_EQ(C().DeleteContainer(au4Ids[1]), SOFT_OK);
    ASSERT_EQ(C().DeleteContainer(au4Ids[2]), SOFT_OK);
    // The container is already deleted here, so this result also shows that the null record
    // pointer is rejected before the id is looked up.
    EXPECT_EQ(T().SlotGetContainerInfo(au4Ids[1], nullptr), SOFT_E_BAD_ARGUMENT);
    BlkCntInfo info;
    EXPECT_EQ(T().SlotGetContainerInfo(au4Ids[1], &info), SOFT_E_NO_CONTAINER);

    // Numbers 1 and 4 are in use at this point, so the next two containers take 2 and then 3, and
    // the one after them takes 5.
    u32 u4New2 = NewContainer(1);
    u32 u4New3 = NewContainer(1);
    EXPECT_EQ(Info(u4New2).m_u1CntNumber, 2);
    EXPECT_EQ(Info(u4New3).m_u1CntNumber, 3);
    EXPECT_EQ(Info(NewContainer(1)).m_u1CntNumber, 5);
    // A reused id would collapse in the set and bring its size below six.
    std::set<u32> ids = {au4Ids[0], au4Ids[1], au4Ids[2], au4Ids[3], u4New2, u4New3};
    EXPECT_EQ(ids.size(), 6u) << "a deleted container's id is never given again";

    // Enumeration runs in container-number order.
    u32 au4Enum[CONTAINER_LIST_CAPACITY];
    // The count goes in as the capacity of the array and comes back as the number of containers.
    u32 u4Count = CONTAINER_LIST_CAPACITY;
    ASSERT_EQ(T().SlotEnumContainers(1, au4Enum, &u4Count), SOFT_OK);
    ASSERT_EQ(u4Count, 5u);
    // The containers were created in the number order 1, 4, 2, 3, 5, so a listing by age would
    // fail here.
    for (u32 i = 0; i < u4Count; ++i)
        EXPECT_EQ(Info(au4Enum[i]).m_u1CntNumber, i + 1);
}

TEST_F(SoftTokenContainerTest, IdsAreUniqueAcrossSlotsAndNotContainerNumbers)
{
    Insert(1);
    Insert(2);
    std::set<u32> ids;
    // Creation alternates between the slots, so both keys use the same numbers 1 to 5 while the
    // ten ids must still differ.
    for (u32 i = 0; i < 5; ++i) {
        ids.insert(NewContainer(1));
        ids.insert(NewContainer(2));
    }
    EXPECT_EQ(ids.size(), 10u);
    for (u32 u4Id : ids)
        EXPECT_GT(u4Id, 255u) << "ids are kept apart from container numbers";
}

TEST_F(SoftTokenContainerTest, LimitFromConfiguration)
{
    SoftKeyConfig cfg = Config(1);
    // The limit has to be set before InsertKey, which receives the configuration. With a limit of
    // 2 the third creation fails.
    cfg.u4MaxContainers = 2;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    NewContainer(1);
    NewContainer(1);
    u32 u4Id = 0;
    EXPECT_EQ(T().SlotCreateContainer(1, "third", &u4Id), SOFT_E_CONTAINER_FULL);
}

TEST_F(SoftTokenContainerTest, EnumerationReportsNeededCountWhenTooSmall)
{
    Insert(1);
    for (u32 i = 0; i < 3; ++i)
        NewContainer(1);
    // The zeros are markers: ids lie above 255, so a partial write would show in the check below.
    u32 au4Ids[2] = {0, 0};
    u32 u4Count = 2;
    EXPECT_EQ(T().SlotEnumContainers(1, au4Ids, &u4Count), SOFT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(u4Count, 3u);
    EXPECT_EQ(au4Ids[0], 0u) << "nothing written on failure";
    u4Count = 0;
    EXPECT_EQ(T().SlotEnumContainers(1, nullptr, &u4Count), SOFT_OK);
    EXPECT_EQ(u4Count, 3u) << "a null array asks for the count";
    EXPECT_EQ(T().SlotEnumContainers(2, au4Ids, &u4Count), SOFT_E_NO_KEY);
}

TEST_F(SoftTokenContainerTest, FlagIsStoredPerContainer)
{
    Insert(1);
    u32 u4A = NewContainer(1);
    u32 u4B = NewContainer(1);
    ASSERT_EQ(T().SlotSetContainerFlag(u4A, CONTAINER_FLAG_PLACEHOLDER), SOFT_OK);
    u32 u4Flag = 1;
    ASSERT_EQ(C().ContainerFlag(u4A, &u4Flag), SOFT_OK);
    EXPECT_EQ(u4Flag, CONTAINER_FLAG_PLACEHOLDER);
    // u4Flag still holds the first container's flag, so the call must overwrite it with zero to
    // pass.
    ASSERT_EQ(C().ContainerFlag(u4B, &u4Flag), SOFT_OK);
    EXPECT_EQ(u4Flag, 0u);
    EXPECT_EQ(T().SlotSetContainerFlag(0x12345, 0x33), SOFT_E_NO_CONTAINER);
}

TEST_F(SoftTokenContainerTest, EmptyContainerRecordLayout)
{
    Insert(1);
    u32 u4Id = NewContainer(1, "0a8f6a4e-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
    BlkCntInfo info = Info(u4Id);
    // The record is read by byte offset rather than by field, so a moved or resized field fails
    // the test even where the code still compiles.
    const u8 *pu1 = reinterpret_cast<const u8 *>(&info);
    u32 u4Word;
    EXPECT_EQ(pu1[72], 1) << "container number at byte 72";
    std::memcpy(&u4Word, pu1 + 76, 4);
    EXPECT_EQ(u4Word, 0u) << "signature key: no presence bits";
    std::memcpy(&u4Word, pu1 + 80, 4);
    EXPECT_EQ(u4Word, 0xFFFFFFFFu) << "an absent key's type matches no algorithm";
    std::memcpy(&u4Word, pu1 + 84, 4);
    EXPECT_EQ(u4Word, 0u);
    std::memcpy(&u4Word, pu1 + 104, 4);
    EXPECT_EQ(u4Word, 0u) << "exchange key: no presence bits";
    std::memcpy(&u4Word, pu1 + 108, 4);
    EXPECT_EQ(u4Word, 0xFFFFFFFFu);
    // The signature key's part starts at 76 and the exchange key's at 104, 28 bytes apart; a
    // second part of that size ends at 132, where this loop starts.
    for (u32 i = 132; i < sizeof(info); ++i)
        EXPECT_EQ(pu1[i], 0) << "byte " << i << " is written (no stale caller bytes)";
}

TEST_F(SoftTokenContainerTest, ContainersFollowTheirKey)
{
    Insert(1);
    u32 u4Id = NewContainer(1);
    ASSERT_EQ(C().RemoveKey(1), SOFT_OK);
    BlkCntInfo info;
    EXPECT_EQ(T().SlotGetContainerInfo(u4Id, &info), SOFT_E_NO_CONTAINER) << "the key is gone";
    ASSERT_EQ(C().ReinsertKey(1), SOFT_OK);
    EXPECT_EQ(Info(u4Id).m_u1CntNumber, 1) << "a key put back keeps its containers";
    // The second removal empties the slot again, so that Insert brings in a new key instead of
    // putting the old one back.
    ASSERT_EQ(C().RemoveKey(1), SOFT_OK);
    Insert(1);
    EXPECT_EQ(T().SlotGetContainerInfo(u4Id, &info), SOFT_E_NO_CONTAINER) << "a fresh key is blank";
}

TEST_F(SoftTokenContainerTest, RejectsBadArguments)
{
    Insert(1);
    u32 u4Id = 0;
    std::string longName(300, 'n');
    EXPECT_EQ(T().SlotCreateContainer(1, nullptr, &u4Id), SOFT_E_BAD_ARGUMENT);
    EXPECT_EQ(T().SlotCreateContainer(1, "x", nullptr), SOFT_E_BAD_ARGUMENT);
    EXPECT_EQ(T().SlotCreateContainer(1, longName.c_str(), &u4Id), SOFT_E_BAD_ARGUMENT);
    // The arguments are valid from here on, so the slot decides: slot 2 exists but holds no key,
    // while 0 is no slot at all.
    EXPECT_EQ(T().SlotCreateContainer(2, "x", &u4Id), SOFT_E_NO_KEY);
    EXPECT_EQ(T().SlotCreateContainer(0, "x", &u4Id), SOFT_E_NO_SLOT);
}

} // namespace
