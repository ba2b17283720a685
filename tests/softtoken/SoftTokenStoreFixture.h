// A token with a store of its own: a fresh folder per test, opened through
// the control export, removed at the end. Key files are read back with the
// store's own reader, which the test program links.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "SoftTokenCryptoOracle.h"
#include "SoftTokenFixture.h"
#include "softtoken/SoftTokenStoreFormat.h"

using softtoken::ParseKeyFile;
using softtoken::ParsePrivate;
using softtoken::PIN_KDF_PBKDF2_SHA256;
using softtoken::STORE_HEADER_LEN;
using softtoken::STORE_PARSE_OK;
using softtoken::StoredKey;
using softtoken::StoredPrivate;
using softtoken::StoreReseal;

// Process id and tick count keep parallel or repeated runs apart, and the counter separates tests
// of one process that start within the same tick. GetTempPathA ends its result with a backslash,
// so the name is appended directly.
inline std::string FreshStoreFolder()
{
    static u32 s_u4Count = 0;
    char szTemp[MAX_PATH] = {};
    GetTempPathA(sizeof(szTemp), szTemp);
    char szName[64];
    snprintf(szName, sizeof(szName), "tarn-store-%lu-%lu-%u", GetCurrentProcessId(), GetTickCount(), ++s_u4Count);
    std::string strFolder = std::string(szTemp) + szName;
    CreateDirectoryA(strFolder.c_str(), nullptr);
    return strFolder;
}

// Deletes only the files directly in the folder, which suits the store's flat layout; with a
// subfolder inside, RemoveDirectoryA would fail and the folder would stay.
inline void RemoveStoreFolder(const std::string &strFolder)
{
    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA((strFolder + "\\*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                DeleteFileA((strFolder + "\\" + fd.cFileName).c_str());
        } while (FindNextFileA(hFind, &fd));
        // Must come before RemoveDirectoryA, as an open search handle keeps the folder in use.
        FindClose(hFind);
    }
    RemoveDirectoryA(strFolder.c_str());
}

inline bool FileThere(const std::string &strPath)
{
    return GetFileAttributesA(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// An empty result can mean a missing file, an empty one or a failed read; use FileThere where the
// difference matters.
inline Bytes ReadWhole(const std::string &strPath)
{
    Bytes out;
    HANDLE h = CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    DWORD dwSize = GetFileSize(h, nullptr);
    out.resize(dwSize);
    DWORD dwGot = 0;
    if (dwSize != 0 && (!ReadFile(h, out.data(), dwSize, &dwGot, nullptr) || dwGot != dwSize))
        out.clear();
    CloseHandle(h);
    return out;
}

// Replaces any earlier content. Since ASSERT returns from this function only, a caller carries on
// after a failed write, though the test is marked as failed.
inline void WriteWhole(const std::string &strPath, const Bytes &data)
{
    HANDLE h = CreateFileA(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << strPath;
    DWORD dwDone = 0;
    // Empty data still leaves a file of length zero, as the empty key file case needs; dwDone then
    // stays 0 and matches the size.
    if (!data.empty())
        WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &dwDone, nullptr);
    CloseHandle(h);
    ASSERT_EQ(dwDone, data.size()) << strPath;
}

inline bool Contains(const Bytes &hay, const Bytes &needle)
{
    // An empty needle counts as not found, so a value that was never filled in cannot pass as
    // present.
    if (needle.empty() || needle.size() > hay.size())
        return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (std::memcmp(hay.data() + i, needle.data(), needle.size()) == 0)
            return true;
    return false;
}

// CryptUnprotectData with the entropy the token binds its blobs to; false
// when the blob does not open.
inline bool OpenSealed(const Bytes &sealed, const char *pszEntropy, Bytes *pPlain)
{
    DATA_BLOB in = {static_cast<DWORD>(sealed.size()), const_cast<BYTE *>(sealed.data())};
    DATA_BLOB entropy = {static_cast<DWORD>(strlen(pszEntropy)), reinterpret_cast<BYTE *>(const_cast<char *>(pszEntropy))};
    DATA_BLOB out = {0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    pPlain->assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return true;
}
// Has to equal the token's own entropy byte for byte, or no blob opens. OpenSealed passes it
// without the terminating zero.
constexpr const char *kTokenSealEntropy = "TarnVorel software token private key";

class SoftTokenStoreTest : public SoftTokenTest {
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        // An ASSERT in the base SetUp leaves only that function; without this check the store
        // would be opened on a token that did not start.
        if (HasFatalFailure())
            return;
        m_strFolder = FreshStoreFolder();
        ASSERT_EQ(C().OpenStore(m_strFolder.c_str()), SOFT_OK) << m_strFolder;
        // Taken after the store is open, since the configuration for a slot can depend on the
        // store's settings.
        m_cfg1 = Config(1);
    }
    void TearDown() override
    {
        // GoogleTest does not run TearDown after a crash, but does after a fatal failure in SetUp,
        // so the library may not be loaded here. The store is closed before its folder is removed,
        // because files held open could not be deleted.
        if (Api().hModule != nullptr)
            C().CloseStore();
        RemoveStoreFolder(m_strFolder);
        SoftTokenTest::TearDown();
    }

    std::string KeyPath(u32 u4SlotId) const
    {
        char szName[16];
        // The slot number is padded to two digits, as in slot02.key for slot 2.
        snprintf(szName, sizeof(szName), "slot%02u.key", u4SlotId);
        return m_strFolder + "\\" + szName;
    }
    // The key file as the store's reader takes it.
    StoredKey Stored(u32 u4SlotId) const
    {
        Bytes file = ReadWhole(KeyPath(u4SlotId));
        StoredKey key;
        std::string strWhy;
        EXPECT_EQ(ParseKeyFile(file.data(), file.size(), &key, &strWhy), STORE_PARSE_OK) << strWhy;
        return key;
    }
    static std::string Report()
    {
        char szText[8192] = {};
        // Passes the buffer's capacity in; a report that does not fit would fail the check below.
        u32 u4Len = sizeof(szText);
        EXPECT_EQ(C().StoreReport(szText, &u4Len), SOFT_OK);
        return szText;
    }
    static std::vector<u32> Containers(u32 u4SlotId)
    {
        u32 au4Ids[CONTAINER_LIST_CAPACITY];
        // Capacity on the way in, number of containers found on the way out.
        u32 u4Count = CONTAINER_LIST_CAPACITY;
        EXPECT_EQ(T().SlotEnumContainers(u4SlotId, au4Ids, &u4Count), SOFT_OK);
        return std::vector<u32>(au4Ids, au4Ids + u4Count);
    }
    // The token started again over the same folder, as after a restart.
    static void Restart()
    {
        // The folder and its files stay, so SlotInitialize loads the keys again from disk and
        // picks up changes made in between. Handles from before, such as container ids, should be
        // fetched anew.
        C().Reset();
        ASSERT_EQ(T().SlotInitialize(), SOFT_OK);
    }

    std::string m_strFolder;
    SoftKeyConfig m_cfg1{};
};
