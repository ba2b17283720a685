// The store's folder: atomic key-file writes, refused files set aside, the
// lock that keeps one process per folder, who may write it, and the
// per-user protection of private halves.
#include "softtoken/SoftTokenStore.h"

#include <shlobj.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "softtoken/SoftTokenEntries.h"
#include "softtoken/SoftTokenStoreAccess.h"

namespace softtoken {
namespace {

const char kLockName[] = "store.lock";
const char kTempSuffix[] = ".tmp";
const char kCorruptSuffix[] = ".corrupt";
// A damaged file is never written over; past this many kept for one slot,
// the next one stays where it is.
constexpr u32 CORRUPT_NAMES_MAX = 999;
// Binds a sealed half to this use, so that a blob sealed by another program
// of the same user does not open here.
const char kSealEntropy[] = "TarnVorel software token private key";

// Every folder of the path, from its root; the last one, when it is made
// here, for the current user alone.
bool CreateFolders(const std::string &strFolder)
{
    OwnerOnlySecurity security;
    for (size_t i = 0; i <= strFolder.size(); ++i) {
        if (i != strFolder.size() && strFolder[i] != '\\' && strFolder[i] != '/')
            continue;
        std::string strPart = strFolder.substr(0, i);
        if (strPart.empty() || strPart.back() == ':')
            continue;
        SECURITY_ATTRIBUTES *pSa = i == strFolder.size() ? security.Attributes() : nullptr;
        if (!CreateDirectoryA(strPart.c_str(), pSa) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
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

enum class ReadResult { Done, Missing, OpenFailed, ReadFailed };

// The whole file, bounded by the largest key file; *pdwError on a failure.
ReadResult ReadWholeFile(const std::string &strPath, Bytes *pFile, DWORD *pdwError)
{
    pFile->clear();
    FileHandle file(CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.h == INVALID_HANDLE_VALUE) {
        *pdwError = GetLastError();
        return *pdwError == ERROR_FILE_NOT_FOUND || *pdwError == ERROR_PATH_NOT_FOUND ? ReadResult::Missing
                                                                                         : ReadResult::OpenFailed;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.h, &size) || size.QuadPart < 0 || size.QuadPart > STORE_FILE_MAX) {
        // Handed on as it is: the reader refuses its size with the usual words.
        pFile->assign(STORE_FILE_MAX + 1, 0);
        return ReadResult::Done;
    }
    pFile->resize(static_cast<size_t>(size.QuadPart));
    DWORD dwGot = 0;
    if (!pFile->empty() && (!ReadFile(file.h, pFile->data(), static_cast<DWORD>(pFile->size()), &dwGot, nullptr)
                            || dwGot != pFile->size())) {
        *pdwError = GetLastError();
        pFile->clear();
        return ReadResult::ReadFailed;
    }
    return ReadResult::Done;
}

// A new file beside the old one, flushed, then moved over it: a crash
// leaves the old file or the new one, never half of one.
u32 WriteAtomically(const std::string &strPath, const Bytes &file)
{
    const std::string strTemp = strPath + kTempSuffix;
    OwnerOnlySecurity security;
    {
        FileHandle out(CreateFileA(strTemp.c_str(), GENERIC_WRITE, 0, security.Attributes(), CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        if (out.h == INVALID_HANDLE_VALUE)
            return SOFT_E_STORE_WRITE;
        DWORD dwDone = 0;
        if (!WriteFile(out.h, file.data(), static_cast<DWORD>(file.size()), &dwDone, nullptr) || dwDone != file.size()
            || !FlushFileBuffers(out.h)) {
            CloseHandle(out.h);
            out.h = INVALID_HANDLE_VALUE;
            DeleteFileA(strTemp.c_str());
            return SOFT_E_STORE_WRITE;
        }
    }
    u32 u4Code = 0;
    if (EntriesTakeFault(SOFT_ENTRY_STORE_WRITE, &u4Code))
        return SOFT_E_STORE_WRITE;
    if (!MoveFileExA(strTemp.c_str(), strPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(strTemp.c_str());
        return SOFT_E_STORE_WRITE;
    }
    return SOFT_OK;
}

void DebugLine(const std::string &strLine)
{
    // Where an integrator's debugger (or Wine's +debugstr channel) shows it;
    // the lines name folders, files and reasons, never a key or a PIN.
    OutputDebugStringA(("TarnVorel software token: " + strLine + "\n").c_str());
}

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

void SoftStore::Note(const std::string &strLine)
{
    m_report.push_back(strLine);
    DebugLine(strLine);
}

void SoftStore::NoteLines(size_t uFrom)
{
    for (size_t i = uFrom; i < m_report.size(); ++i)
        DebugLine(m_report[i]);
}

u32 SoftStore::Open(const std::string &strFolder)
{
    Close();
    m_report.clear();
    std::string strClean = strFolder;
    while (strClean.size() > 1 && (strClean.back() == '\\' || strClean.back() == '/'))
        strClean.pop_back();
    if (strClean.empty() || !CreateFolders(strClean)) {
        Note("store " + strClean + ": not opened: the folder cannot be created (SOFT_E_STORE_OPEN)");
        return SOFT_E_STORE_OPEN;
    }
    // Whoever may write the folder may plant a key of their own, or an
    // older file with more PIN tries, for this user's token to load.
    std::string strWho;
    if (OthersMayWrite(strClean, &strWho)) {
        Note("store " + strClean + ": refused: others may write the folder (" + strWho
             + "); give it to the current user alone (SOFT_E_STORE_EXPOSED)");
        return SOFT_E_STORE_EXPOSED;
    }
    // Held while the store is open: two tokens writing one folder would
    // overwrite each other's keys.
    HANDLE hLock = CreateFileA((strClean + "\\" + kLockName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hLock == INVALID_HANDLE_VALUE) {
        DWORD dwError = GetLastError();
        Note("store " + strClean
             + (dwError == ERROR_SHARING_VIOLATION
                    ? ": not opened: another process keeps it open (SOFT_E_STORE_BUSY)"
                    : ": not opened: its lock file cannot be opened (error " + std::to_string(dwError)
                          + ", SOFT_E_STORE_OPEN)"));
        return dwError == ERROR_SHARING_VIOLATION ? SOFT_E_STORE_BUSY : SOFT_E_STORE_OPEN;
    }
    {
        std::lock_guard<SrwMutex> lock(m_stateMutex);
        m_hLock = hLock;
        m_strFolder = strClean;
        ++m_u4Generation;
    }
    StartLoad();
    return SOFT_OK;
}

void SoftStore::StartLoad()
{
    {
        std::lock_guard<SrwMutex> lock(m_stateMutex);
        ++m_u4Generation;
    }
    m_report.clear();
    m_settings = StoreSettings();
    if (IsOpen()) {
        ReadStoreSettings(m_strFolder, &m_settings, &m_report);
        NoteLines(0);
    }
}

void SoftStore::Close()
{
    HANDLE hLock = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<SrwMutex> lock(m_stateMutex);
        hLock = m_hLock;
        m_hLock = INVALID_HANDLE_VALUE;
        m_strFolder.clear();
        ++m_u4Generation;
    }
    if (hLock != INVALID_HANDLE_VALUE)
        CloseHandle(hLock);
    m_settings = StoreSettings();
}

StoredFile SoftStore::ReadKeyFile(u32 u4SlotId, Bytes *pFile, std::string *pstrWhy)
{
    pFile->clear();
    pstrWhy->clear();
    std::lock_guard<SrwMutex> lock(m_aFileMutex[u4SlotId]);
    const std::string strName = KeyFileName(u4SlotId);
    const std::string strPath = KeyPath(u4SlotId);
    const std::string strTemp = strPath + kTempSuffix;
    DWORD dwError = 0;
    if (FileExists(strTemp)) {
        Bytes temp;
        StoredKey key;
        if (FileExists(strPath)) {
            // A new file that never replaced the old one: the write it
            // belongs to did not finish, and the old file is the key's state.
            DeleteFileA(strTemp.c_str());
            Note(strName + kTempSuffix + ": left by an unfinished write; removed, " + strName + " kept");
        } else if (ReadWholeFile(strTemp, &temp, &dwError) == ReadResult::Done
                   && ParseKeyFile(temp.data(), temp.size(), &key, nullptr) == STORE_PARSE_OK
                   && key.u4SlotId == u4SlotId
                   && MoveFileExA(strTemp.c_str(), strPath.c_str(), MOVEFILE_WRITE_THROUGH)) {
            // Where a replacing rename is not atomic, a crash between the
            // old file's removal and the rename leaves only the new file.
            Note(strName + " was missing; " + strName + kTempSuffix
                 + ", complete, was left by a write that did not finish its rename and takes its place");
        } else {
            DeleteFileA(strTemp.c_str());
            Note(strName + kTempSuffix + ": left by an unfinished write, and not a whole key file; removed");
        }
    }
    switch (ReadWholeFile(strPath, pFile, &dwError)) {
    case ReadResult::Missing:
        return StoredFile::None;
    case ReadResult::OpenFailed:
        *pstrWhy = "cannot be opened (error " + std::to_string(dwError) + ")";
        return StoredFile::Unavailable;
    case ReadResult::ReadFailed:
        *pstrWhy = "cannot be read (error " + std::to_string(dwError) + ")";
        return StoredFile::Unavailable;
    case ReadResult::Done:
        break;
    }
    std::string strWho;
    if (OthersMayWrite(strPath, &strWho)) {
        pFile->clear();
        *pstrWhy = "others may write it (" + strWho + ")";
        return StoredFile::Unavailable;
    }
    return StoredFile::Read;
}

void SoftStore::SetAside(u32 u4SlotId, const std::string &strWhy)
{
    std::lock_guard<SrwMutex> lock(m_aFileMutex[u4SlotId]);
    const std::string strName = KeyFileName(u4SlotId);
    const std::string strPath = KeyPath(u4SlotId);
    // Each damaged file keeps a name of its own: an earlier one may be the
    // only copy of a key someone still wants back.
    std::string strAside;
    for (u32 u4Number = 1; u4Number <= CORRUPT_NAMES_MAX; ++u4Number) {
        const std::string strTry = strName + (u4Number == 1 ? std::string() : "." + std::to_string(u4Number)) + kCorruptSuffix;
        if (MoveFileExA(strPath.c_str(), (m_strFolder + "\\" + strTry).c_str(), MOVEFILE_WRITE_THROUGH)) {
            strAside = strTry;
            break;
        }
        const DWORD dwError = GetLastError();
        if (dwError != ERROR_ALREADY_EXISTS && dwError != ERROR_FILE_EXISTS)
            break;
    }
    Note(strName + ": refused: " + strWhy + "; " + (strAside.empty() ? std::string("left in place") : "kept as " + strAside));
}

void SoftStore::PrepareWrite(u32 u4SlotId, Bytes file, StoreWrite *pWrite)
{
    *pWrite = StoreWrite();
    if (!IsOpen())
        return;
    pWrite->bActive = true;
    pWrite->u4SlotId = u4SlotId;
    pWrite->u8Seq = m_u8NextSeq++;
    {
        std::lock_guard<SrwMutex> lock(m_stateMutex);
        pWrite->u4Generation = m_u4Generation;
    }
    pWrite->file = std::move(file);
}

void SoftStore::PrepareDelete(u32 u4SlotId, StoreWrite *pWrite)
{
    PrepareWrite(u4SlotId, Bytes(), pWrite);
    pWrite->bDelete = pWrite->bActive;
}

u32 SoftStore::Commit(const StoreWrite &write)
{
    if (!write.bActive)
        return SOFT_OK;
    if (write.u4SlotId < SLOT_ID_MIN || write.u4SlotId > SLOT_ID_MAX)
        return SOFT_E_STORE_WRITE;
    std::lock_guard<SrwMutex> fileLock(m_aFileMutex[write.u4SlotId]);
    std::string strPath;
    {
        std::lock_guard<SrwMutex> lock(m_stateMutex);
        // A store closed or loaded again since: this state is not the key's any more.
        if (m_hLock == INVALID_HANDLE_VALUE || write.u4Generation != m_u4Generation)
            return SOFT_E_STORE_WRITE;
        strPath = m_strFolder + "\\" + KeyFileName(write.u4SlotId);
    }
    if (write.u8Seq <= m_au8Written[write.u4SlotId])
        return SOFT_OK;
    // Tests stop here to show that other slots are served meanwhile.
    EntriesWaitIfHeld(SOFT_ENTRY_STORE_WRITE);
    u32 u4Result = SOFT_OK;
    if (write.bDelete) {
        if (!DeleteFileA(strPath.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
            u4Result = SOFT_E_STORE_WRITE;
    } else {
        u4Result = WriteAtomically(strPath, write.file);
    }
    if (u4Result == SOFT_OK)
        m_au8Written[write.u4SlotId] = write.u8Seq;
    return u4Result;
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
