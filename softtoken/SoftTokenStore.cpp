// The store's folder: atomic key-file writes, refused files set aside, the
// lock that keeps one process per folder, and the per-user protection of
// private halves.
#include "softtoken/SoftTokenStore.h"

#include <shlobj.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>

#include "softtoken/SoftTokenEntries.h"

namespace softtoken {
namespace {

// Keeps one key file per slot in a folder that Open locks and Close releases. A write goes to a
// temporary file that then replaces the key file, and the next read of that slot removes a
// temporary file left behind. Problems are collected as lines in m_report, which Report prints
// below the store's state. SealPrivate and UnsealPrivate stand apart from the folder and turn
// private bytes into blobs bound to the Windows user and back.
const char kLockName[] = "store.lock";
const char kTempSuffix[] = ".tmp";
const char kCorruptSuffix[] = ".corrupt";
// Binds a sealed half to this use, so that a blob sealed by another program
// of the same user does not open here.
const char kSealEntropy[] = "TarnVorel software token private key";

// Every folder of the path, from its root.
bool CreateFolders(const std::string &strFolder)
{
    // Works on growing prefixes: for C:/a/b it skips C: and creates C:/a, then C:/a/b when i
    // reaches the end.
    for (size_t i = 0; i <= strFolder.size(); ++i) {
        if (i != strFolder.size() && strFolder[i] != '\\' && strFolder[i] != '/')
            continue;
        std::string strPart = strFolder.substr(0, i);
        if (strPart.empty() || strPart.back() == ':')
            continue;
        if (!CreateDirectoryA(strPart.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    // ERROR_ALREADY_EXISTS is also what a plain file of that name gives, so the final path is
    // checked to be a folder.
    DWORD dwAttr = GetFileAttributesA(strFolder.c_str());
    return dwAttr != INVALID_FILE_ATTRIBUTES && (dwAttr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FileExists(const std::string &strPath)
{
    return GetFileAttributesA(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Closes the handle at scope end. Code that closes it earlier must set h to INVALID_HANDLE_VALUE,
// or it would be closed twice.
struct FileHandle {
    HANDLE h;
    explicit FileHandle(HANDLE v) : h(v) {}
    ~FileHandle()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
};

} // namespace

// Two digits are a minimum width: slot 3 gives slot03.key and slot 100 gives slot100.key.
std::string KeyFileName(u32 u4SlotId)
{
    char szName[16];
    snprintf(szName, sizeof(szName), "slot%02u.key", u4SlotId);
    return szName;
}

// Returns an empty string when Windows gives no folder; Open refuses that. The subfolders are
// created by Open, not here.
std::string DefaultStoreFolder()
{
    char szFolder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, szFolder)))
        return std::string();
    return std::string(szFolder) + "\\TarnVorel\\SoftToken";
}

SoftStore::~SoftStore()
{
    Close();
}

std::string SoftStore::KeyPath(u32 u4SlotId) const
{
    return m_strFolder + "\\" + KeyFileName(u4SlotId);
}

// Closes any store already open first. The members are set only after the lock is held, so a
// failed Open leaves the store closed with the reason in the report.
u32 SoftStore::Open(const std::string &strFolder)
{
    Close();
    m_report.clear();
    std::string strClean = strFolder;
    while (strClean.size() > 1 && (strClean.back() == '\\' || strClean.back() == '/'))
        strClean.pop_back();
    if (strClean.empty() || !CreateFolders(strClean)) {
        m_report.push_back("store " + strClean + ": the folder cannot be created");
        return SOFT_E_STORE_OPEN;
    }
    // Held while the store is open: two tokens writing one folder would
    // overwrite each other's keys.
    HANDLE hLock = CreateFileA((strClean + "\\" + kLockName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hLock == INVALID_HANDLE_VALUE) {
        // Read at once, because the string work that follows could change the thread's last error.
        DWORD dwError = GetLastError();
        m_report.push_back("store " + strClean + (dwError == ERROR_SHARING_VIOLATION
                                                      ? ": another process keeps it open"
                                                      : ": its lock file cannot be opened"));
        return dwError == ERROR_SHARING_VIOLATION ? SOFT_E_STORE_BUSY : SOFT_E_STORE_OPEN;
    }
    m_hLock = hLock;
    m_strFolder = strClean;
    // Must come after the handle and folder are set, since it reads from m_strFolder and only when
    // IsOpen holds.
    ReadSettings();
    return SOFT_OK;
}

void SoftStore::ReadSettings()
{
    m_report.clear();
    // Starting from defaults keeps values of an earlier read or another folder from surviving. The
    // report starts afresh as well.
    m_settings = StoreSettings();
    if (IsOpen())
        ReadStoreSettings(m_strFolder, &m_settings, &m_report);
}

// Closing the handle is what frees the folder for others; the lock file itself stays on disk.
// m_report is kept, so its lines can still be read after closing.
void SoftStore::Close()
{
    if (m_hLock != INVALID_HANDLE_VALUE)
        CloseHandle(m_hLock);
    m_hLock = INVALID_HANDLE_VALUE;
    m_strFolder.clear();
    m_settings = StoreSettings();
}

// False means there are no bytes to use, whether the file is missing or unreadable; only the
// second case adds a report line. An empty file returns true with an empty buffer and is left to
// the reader to judge.
bool SoftStore::ReadKeyFile(u32 u4SlotId, Bytes *pFile)
{
    pFile->clear();
    const std::string strPath = KeyPath(u4SlotId);
    const std::string strTemp = strPath + kTempSuffix;
    // A new file that never replaced the old one: the write it belongs to
    // did not finish, and the old file is still the key's state.
    if (FileExists(strTemp)) {
        DeleteFileA(strTemp.c_str());
        m_report.push_back(KeyFileName(u4SlotId) + kTempSuffix + ": left by an unfinished write; removed, "
                           + KeyFileName(u4SlotId) + " kept");
    }
    FileHandle file(CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    // A missing file is the normal state of a slot without a key, so it is not reported.
    if (file.h == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            m_report.push_back(KeyFileName(u4SlotId) + ": cannot be opened (error " + std::to_string(GetLastError()) + ")");
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.h, &size) || size.QuadPart < 0 || size.QuadPart > STORE_FILE_MAX) {
        // Handed on as it is: the reader refuses its size with the usual words.
        pFile->assign(STORE_FILE_MAX + 1, 0);
        return true;
    }
    pFile->resize(static_cast<size_t>(size.QuadPart));
    DWORD dwGot = 0;
    if (!pFile->empty() && (!ReadFile(file.h, pFile->data(), static_cast<DWORD>(pFile->size()), &dwGot, nullptr)
                            || dwGot != pFile->size())) {
        m_report.push_back(KeyFileName(u4SlotId) + ": cannot be read");
        pFile->clear();
        return false;
    }
    return true;
}

// Until the final move the old key file is untouched, so a failure at any earlier step leaves the
// slot's previous state.
u32 SoftStore::WriteKeyFile(u32 u4SlotId, const Bytes &file)
{
    if (!IsOpen())
        return SOFT_E_STORE_WRITE;
    const std::string strPath = KeyPath(u4SlotId);
    const std::string strTemp = strPath + kTempSuffix;
    {
        FileHandle out(CreateFileA(strTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
        if (out.h == INVALID_HANDLE_VALUE)
            return SOFT_E_STORE_WRITE;
        DWORD dwDone = 0;
        // The flush puts the data on disk before the rename; otherwise a power loss could leave
        // the new name on incomplete contents.
        if (!WriteFile(out.h, file.data(), static_cast<DWORD>(file.size()), &dwDone, nullptr) || dwDone != file.size()
            || !FlushFileBuffers(out.h)) {
            // The file was opened without sharing, so it can be deleted only after the handle is
            // closed.
            CloseHandle(out.h);
            out.h = INVALID_HANDLE_VALUE;
            DeleteFileA(strTemp.c_str());
            return SOFT_E_STORE_WRITE;
        }
    }
    u32 u4Code = 0;
    // When a fault is taken, the finished temporary file stays behind, as after a process that
    // died before the move; ReadKeyFile clears it away.
    if (EntriesTakeFault(SOFT_ENTRY_STORE_WRITE, &u4Code))
        return SOFT_E_STORE_WRITE;
    if (!MoveFileExA(strTemp.c_str(), strPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(strTemp.c_str());
        return SOFT_E_STORE_WRITE;
    }
    return SOFT_OK;
}

// A file that is already gone counts as deleted, so repeating the call succeeds.
u32 SoftStore::DeleteKeyFile(u32 u4SlotId)
{
    if (!IsOpen())
        return SOFT_E_STORE_WRITE;
    const std::string strPath = KeyPath(u4SlotId);
    if (!DeleteFileA(strPath.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return SOFT_E_STORE_WRITE;
    return SOFT_OK;
}

void SoftStore::SetAside(u32 u4SlotId, const std::string &strWhy)
{
    const std::string strPath = KeyPath(u4SlotId);
    const std::string strAside = strPath + kCorruptSuffix;
    // Replaces an earlier set-aside file of the same slot, so just the latest refused one is kept.
    // After a successful move the slot reads as having no key file.
    bool bMoved = MoveFileExA(strPath.c_str(), strAside.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    m_report.push_back(KeyFileName(u4SlotId) + ": refused: " + strWhy + "; "
                       + (bMoved ? "kept as " + KeyFileName(u4SlotId) + kCorruptSuffix : std::string("left in place")));
}

std::string SoftStore::Report() const
{
    std::string strOut = IsOpen() ? "store " + m_strFolder + "\n" : "store off\n";
    for (const std::string &strLine : m_report)
        strOut += strLine + "\n";
    return strOut;
}

// Uses the data protection of the current Windows user, with prompts forbidden, so it fails
// instead of showing a dialog. The entropy leaves out the terminating zero; UnsealPrivate must
// pass exactly the same bytes, or existing blobs stop opening.
bool SealPrivate(const Bytes &plain, Bytes *pSealed)
{
    DATA_BLOB in = {static_cast<DWORD>(plain.size()), const_cast<BYTE *>(plain.data())};
    DATA_BLOB entropy = {sizeof(kSealEntropy) - 1, reinterpret_cast<BYTE *>(const_cast<char *>(kSealEntropy))};
    DATA_BLOB out = {0, nullptr};
    if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    pSealed->assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    // A blob above STORE_SEALED_MAX is reported as failure although pSealed has been filled, so
    // callers must go by the return value.
    return !pSealed->empty() && pSealed->size() <= STORE_SEALED_MAX;
}

bool UnsealPrivate(const Bytes &sealed, Bytes *pPlain)
{
    DATA_BLOB in = {static_cast<DWORD>(sealed.size()), const_cast<BYTE *>(sealed.data())};
    DATA_BLOB entropy = {sizeof(kSealEntropy) - 1, reinterpret_cast<BYTE *>(const_cast<char *>(kSealEntropy))};
    DATA_BLOB out = {0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    pPlain->assign(out.pbData, out.pbData + out.cbData);
    // This buffer holds the private bytes in the clear, so it is wiped before LocalFree gives the
    // memory back.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return true;
}

} // namespace softtoken
