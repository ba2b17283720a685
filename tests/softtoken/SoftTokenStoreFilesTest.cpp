// The store's files as a disk and other programs leave them: a key file that
// cannot be read at start keeps its slot for it, every damaged file is kept
// under a name of its own, a complete new file left without its old one
// takes its place, and nobody but the user may write the store.
#include <aclapi.h>
#include <sddl.h>

#include <functional>

#include "SoftTokenStoreFixture.h"
#include "softtoken/SoftTokenChannelPipe.h"
#include "support/CaseNames.h"

namespace {

// A key with one container holding an SM2 signature pair.
void Enrol(u32 u4SlotId, SoftKeyConfig *pCfg)
{
    ASSERT_EQ(Api().InsertKey(pCfg), SOFT_OK);
    ASSERT_EQ(Api().list.SlotVerifyPin(u4SlotId, PIN_TYPE_USER, reinterpret_cast<const u8 *>("12345678"), 8), SOFT_OK);
    u32 u4Cnt = 0;
    ASSERT_EQ(Api().list.SlotCreateContainer(u4SlotId, "stored", &u4Cnt), SOFT_OK);
    ASSERT_EQ(Api().list.SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 5), SOFT_OK);
}

std::string TarnIdOf(u32 u4SlotId)
{
    u8 au1Id[TARN_ID_MAX_LEN];
    u32 u4Len = TARN_ID_MAX_LEN;
    if (Api().list.SlotGetTarnId(u4SlotId, au1Id, &u4Len) != SOFT_OK)
        return std::string();
    return std::string(reinterpret_cast<char *>(au1Id), u4Len);
}

// How the file that could not be read at start comes right.
enum class Remedy {
    Readable,       // the other program lets it go: an insertion brings the stored key back
    Reinserted,     // the same, and the stored key is plugged in again
    Removed,        // the user deletes it: the slot takes a new key
};

struct UnreadableCase {
    Remedy remedy;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(UnreadableCase)

class SoftTokenStoreUnreadableTest : public SoftTokenStoreTest, public ::testing::WithParamInterface<UnreadableCase> {};

// A file held open by a backup program or virus scanner (a sharing
// violation, error 32) leaves its slot looking empty; an insertion there must
// not replace the stored key and its containers.
TEST_P(SoftTokenStoreUnreadableTest, SlotOfAKeyFileHeldOpenAtStartIsKeptForIt)
{
    SoftKeyConfig stored = Config(2);
    Enrol(2, &stored);
    const Bytes before = ReadWhole(KeyPath(2));
    HANDLE hHeld = CreateFileA(KeyPath(2).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);

    Restart();
    ASSERT_EQ(T().SlotSetEventCallback(4, 1, &RecordingCallback), SOFT_OK);
    {
        std::lock_guard<std::mutex> lock(SeenMutex());
        Seen().clear();
    }
    const std::string strReport = Report();
    EXPECT_NE(strReport.find("slot02.key: cannot be opened (error 32); slot 2 is kept for it"), std::string::npos)
        << strReport;
    EXPECT_NE(strReport.find("SOFT_E_STORE_UNAVAILABLE"), std::string::npos) << strReport;
    EXPECT_EQ(C().PinRetries(2), 0xFFFFFFFFu) << "no key is present in the slot";
    SoftKeyConfig other = Config(2);
    std::memcpy(other.au1TarnId, "ANOTHERKEY000002", 16);
    EXPECT_EQ(C().InsertKey(&other), SOFT_E_STORE_UNAVAILABLE);
    EXPECT_EQ(C().ReinsertKey(2), SOFT_E_STORE_UNAVAILABLE);
    CloseHandle(hHeld);
    EXPECT_EQ(ReadWhole(KeyPath(2)), before) << "the stored key's file was written over";

    switch (GetParam().remedy) {
    case Remedy::Readable:
        EXPECT_EQ(C().InsertKey(&other), SOFT_E_SLOT_OCCUPIED) << "the stored key is back in its slot";
        break;
    case Remedy::Reinserted:
        EXPECT_EQ(C().ReinsertKey(2), SOFT_OK);
        break;
    case Remedy::Removed:
        ASSERT_TRUE(DeleteFileA(KeyPath(2).c_str()));
        EXPECT_EQ(C().InsertKey(&other), SOFT_OK);
        EXPECT_EQ(TarnIdOf(2), "ANOTHERKEY000002");
        EXPECT_TRUE(Containers(2).empty());
        EXPECT_NE(Report().find("slot02.key: no longer there"), std::string::npos) << Report();
        return;
    }
    EXPECT_NE(Report().find("slot02.key: readable again; the stored key is back"), std::string::npos) << Report();
    EXPECT_EQ(TarnIdOf(2), std::string(reinterpret_cast<const char *>(stored.au1TarnId), 16));
    EXPECT_EQ(Containers(2).size(), 1u) << "the stored key's container";
    std::vector<SeenEvent> seen = SeenCopy();
    ASSERT_EQ(seen.size(), 1u) << "its insertion is announced";
    EXPECT_EQ(seen[0].u4SlotId, 2u);
    EXPECT_EQ(seen[0].u4EventType, KEY_EVENT_INSERTED);
    EXPECT_EQ(Login(2), SOFT_OK);
}

INSTANTIATE_TEST_SUITE_P(Remedies, SoftTokenStoreUnreadableTest,
                         ::testing::Values(UnreadableCase{Remedy::Readable, "readable again, an insertion finds it"},
                                           UnreadableCase{Remedy::Reinserted, "readable again, plugged in again"},
                                           UnreadableCase{Remedy::Removed, "removed by the user"}),
                         CaseNameFromWhy());

// Each damaged file is kept: the first one set aside may be the only copy of
// a key its user still wants back.
TEST_F(SoftTokenStoreTest, EveryDamagedFileKeepsANameOfItsOwn)
{
    std::vector<Bytes> damaged;
    for (u32 u4Round = 0; u4Round < 3; ++u4Round) {
        SoftKeyConfig cfg = Config(2);
        cfg.au1TarnId[0] = static_cast<u8>('A' + u4Round);
        Enrol(2, &cfg);
        Bytes file = ReadWhole(KeyPath(2));
        file[file.size() - 3] ^= 0x40;
        WriteWhole(KeyPath(2), file);
        damaged.push_back(file);
        Restart();
        EXPECT_NE(Report().find("slot02.key: refused: "), std::string::npos) << Report();
    }
    EXPECT_EQ(ReadWhole(KeyPath(2) + ".corrupt"), damaged[0]);
    EXPECT_EQ(ReadWhole(m_strFolder + "\\slot02.key.2.corrupt"), damaged[1]);
    EXPECT_EQ(ReadWhole(m_strFolder + "\\slot02.key.3.corrupt"), damaged[2]);
    EXPECT_NE(Report().find("kept as slot02.key.3.corrupt"), std::string::npos) << Report();
}

struct LeftoverCase {
    std::function<void(Bytes &)> damage;   // what the crash left of the new file
    bool bTakesPlace;
    const char *pszWords;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(LeftoverCase)

class SoftTokenStoreLeftoverTest : public SoftTokenStoreTest, public ::testing::WithParamInterface<LeftoverCase> {};

// Where a replacing rename is not atomic (FAT, some network shares), a crash
// between the old file's removal and the rename leaves only the new one.
TEST_P(SoftTokenStoreLeftoverTest, NewFileLeftWithoutTheOldOneIsTakenWhenWhole)
{
    const LeftoverCase &c = GetParam();
    SoftKeyConfig cfg = Config(1);
    Enrol(1, &cfg);
    Bytes file = ReadWhole(KeyPath(1));
    c.damage(file);
    ASSERT_TRUE(DeleteFileA(KeyPath(1).c_str()));
    WriteWhole(KeyPath(1) + ".tmp", file);

    Restart();
    EXPECT_NE(Report().find(c.pszWords), std::string::npos) << Report();
    EXPECT_FALSE(FileThere(KeyPath(1) + ".tmp"));
    EXPECT_EQ(FileThere(KeyPath(1)), c.bTakesPlace);
    if (c.bTakesPlace) {
        EXPECT_EQ(Containers(1).size(), 1u);
        EXPECT_EQ(ReadWhole(KeyPath(1)), file);
        EXPECT_EQ(Login(1), SOFT_OK);
    } else {
        EXPECT_EQ(C().PinRetries(1), 0xFFFFFFFFu);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, SoftTokenStoreLeftoverTest,
    ::testing::Values(LeftoverCase{[](Bytes &) {}, true, "slot01.key was missing; slot01.key.tmp, complete", "WholeFile"},
                      LeftoverCase{[](Bytes &b) { b.resize(b.size() / 2); }, false, "not a whole key file; removed",
                                   "HalfWritten"},
                      LeftoverCase{[](Bytes &b) { b[b.size() - 2] ^= 0x01; }, false, "not a whole key file; removed",
                                   "ChecksumWrong"}),
    CaseNameFromWhy());

// The entries of an object's access list that allow something, but for the
// system account (which Wine always lists): SIDs and masks.
std::vector<std::pair<std::string, DWORD>> OthersAllowed(const std::string &strPath)
{
    std::vector<std::pair<std::string, DWORD>> out;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    if (GetNamedSecurityInfoA(strPath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl,
                              nullptr, &pSd) != ERROR_SUCCESS) {
        out.emplace_back("no access list could be read", 0);
        return out;
    }
    ChannelUserSid user;
    for (DWORD i = 0; pDacl != nullptr && i < pDacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE *pAce = nullptr;
        if (!GetAce(pDacl, i, reinterpret_cast<void **>(&pAce)) || pAce->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        PSID pSid = reinterpret_cast<PSID>(&pAce->SidStart);
        if (EqualSid(pSid, user.Sid()) || IsWellKnownSid(pSid, WinLocalSystemSid))
            continue;
        char *pszSid = nullptr;
        ConvertSidToStringSidA(pSid, &pszSid);
        out.emplace_back(pszSid != nullptr ? pszSid : "?", pAce->Mask);
        LocalFree(pszSid);
    }
    if (pDacl == nullptr)
        out.emplace_back("a null access list", 0);
    LocalFree(pSd);
    return out;
}

// Gives everyone write access to the object (the Unix mode's "others" bits
// under Wine).
void LetEveryoneWrite(const std::string &strPath)
{
    ChannelUserSid user;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID pEveryone = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &pEveryone));
    alignas(4) u8 au1Acl[512];
    PACL pAcl = reinterpret_cast<PACL>(au1Acl);
    ASSERT_TRUE(InitializeAcl(pAcl, sizeof(au1Acl), ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(pAcl, ACL_REVISION, FILE_ALL_ACCESS, user.Sid()));
    ASSERT_TRUE(AddAccessAllowedAce(pAcl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE, pEveryone));
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, pAcl, FALSE));
    ASSERT_TRUE(SetFileSecurityA(strPath.c_str(), DACL_SECURITY_INFORMATION, &sd)) << GetLastError();
    FreeSid(pEveryone);
    ASSERT_FALSE(OthersAllowed(strPath).empty()) << "the platform does not report the change";
}

void LetOnlyTheUserWrite(const std::string &strPath)
{
    ChannelUserSid user;
    alignas(4) u8 au1Acl[512];
    PACL pAcl = reinterpret_cast<PACL>(au1Acl);
    ASSERT_TRUE(InitializeAcl(pAcl, sizeof(au1Acl), ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(pAcl, ACL_REVISION, FILE_ALL_ACCESS, user.Sid()));
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, pAcl, FALSE));
    ASSERT_TRUE(SetFileSecurityA(strPath.c_str(), DACL_SECURITY_INFORMATION, &sd)) << GetLastError();
}

// A folder the store makes is the user's alone, and so are its key files.
TEST_F(SoftTokenStoreTest, FolderTheStoreMakesIsTheUsersAlone)
{
    const std::string strNew = m_strFolder + "\\made\\by\\the-store";
    ASSERT_EQ(C().OpenStore(strNew.c_str()), SOFT_OK) << Report();
    Insert(1);
    EXPECT_TRUE(OthersAllowed(strNew).empty()) << OthersAllowed(strNew)[0].first;
    EXPECT_TRUE(OthersAllowed(strNew + "\\slot01.key").empty()) << OthersAllowed(strNew + "\\slot01.key")[0].first;
    C().CloseStore();
    RemoveStoreFolder(strNew);
    RemoveDirectoryA((m_strFolder + "\\made\\by").c_str());
    RemoveDirectoryA((m_strFolder + "\\made").c_str());
}

TEST_F(SoftTokenStoreTest, FolderOthersMayWriteIsRefused)
{
    Insert(1);
    C().CloseStore();
    LetEveryoneWrite(m_strFolder);
    EXPECT_EQ(C().OpenStore(m_strFolder.c_str()), SOFT_E_STORE_EXPOSED);
    const std::string strReport = Report();
    EXPECT_EQ(strReport.find("store off\n"), 0u) << strReport;
    EXPECT_NE(strReport.find("refused: others may write the folder (Everyone"), std::string::npos) << strReport;
    EXPECT_EQ(C().PinRetries(1), 0xFFFFFFFFu) << "a key was loaded from a folder others may write";

    LetOnlyTheUserWrite(m_strFolder);
    EXPECT_EQ(C().OpenStore(m_strFolder.c_str()), SOFT_OK) << Report();
    EXPECT_EQ(C().PinRetries(1), 10u);
}

TEST_F(SoftTokenStoreTest, KeyFileOthersMayWriteIsRefusedAndKeepsItsSlot)
{
    SoftKeyConfig cfg = Config(3);
    Enrol(3, &cfg);
    LetEveryoneWrite(KeyPath(3));
    Restart();
    const std::string strReport = Report();
    EXPECT_NE(strReport.find("slot03.key: others may write it (Everyone"), std::string::npos) << strReport;
    EXPECT_EQ(C().PinRetries(3), 0xFFFFFFFFu) << "a key was loaded from a file others may write";
    SoftKeyConfig other = Config(3);
    EXPECT_EQ(C().InsertKey(&other), SOFT_E_STORE_UNAVAILABLE);

    LetOnlyTheUserWrite(KeyPath(3));
    EXPECT_EQ(C().ReinsertKey(3), SOFT_OK);
    EXPECT_EQ(Containers(3).size(), 1u);
}

} // namespace
