// The software token's persistent store: a folder with one key file per
// slot ("slotNN.key"), the token's settings ("token.ini") and a lock file
// that keeps a second process off the same folder. Opening, loading and the
// preparation of writes happen under the model's lock; the writes
// themselves (Commit) run without it, one slot's files at a time, so that a
// slow disk holds up only the slot being written.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "softtoken/SoftTokenControl.h"
#include "softtoken/SoftTokenStoreFormat.h"
#include "softtoken/SoftTokenStoreSettings.h"
#include "softtoken/SoftTokenSync.h"

namespace softtoken {

// Reads token.ini in the folder; lines for the report go to *pReport. A
// missing file gives the built-in settings.
void ReadStoreSettings(const std::string &strFolder, StoreSettings *pSettings, std::vector<std::string> *pReport);

// The per-user folder: %APPDATA%\TarnVorel\SoftToken.
std::string DefaultStoreFolder();

// What the store holds for a slot at load.
enum class StoredFile {
    None,           // no key file
    Read,           // its bytes were read
    Unavailable,    // a key file is there but cannot be used now (held open, unreadable, writable by others)
};

// One key file to write or delete, made under the model's lock (so that it
// is the key's state at one moment) and committed without it. Each gets a
// number in the order the states were taken: a state older than the one a
// slot's file already holds is not written over it.
struct StoreWrite {
    bool bActive = false;   // false: no store is open, nothing to write
    u32 u4SlotId = 0;
    u64 u8Seq = 0;
    u32 u4Generation = 0;   // the store's opening and load it belongs to
    bool bDelete = false;
    Bytes file;
};

class SoftStore {
public:
    SoftStore() = default;
    ~SoftStore();
    SoftStore(const SoftStore &) = delete;
    SoftStore &operator=(const SoftStore &) = delete;

    // Under the model's lock.
    bool IsOpen() const { return m_hLock != INVALID_HANDLE_VALUE; }
    const std::string &Folder() const { return m_strFolder; }
    const StoreSettings &Settings() const { return m_settings; }

    // Creates the folder when needed (for the current user alone), refuses
    // one that someone else may write, takes its lock and reads token.ini.
    u32 Open(const std::string &strFolder);
    void Close();
    // Starts a load: reads token.ini again and starts a new report. Writes
    // prepared before it are no longer committed (their state was replaced).
    void StartLoad();

    // The key file for the slot, with a .tmp left by an unfinished write
    // put right first; *pstrWhy says why a file is unavailable.
    StoredFile ReadKeyFile(u32 u4SlotId, Bytes *pFile, std::string *pstrWhy);
    // Renames a refused file to a .corrupt name of its own and reports why.
    void SetAside(u32 u4SlotId, const std::string &strWhy);

    // Fills *pWrite with the slot's new file (or its deletion); an inactive
    // write when no store is open.
    void PrepareWrite(u32 u4SlotId, Bytes file, StoreWrite *pWrite);
    void PrepareDelete(u32 u4SlotId, StoreWrite *pWrite);

    // Without the model's lock: writes the file atomically (a new file,
    // flushed, then moved over the old) or deletes it. SOFT_OK also when a
    // later state of the key is on disk already.
    u32 Commit(const StoreWrite &write);

    void Note(const std::string &strLine);
    std::string Report() const;

private:
    std::string KeyPath(u32 u4SlotId) const;
    void NoteLines(size_t uFrom);

    std::string m_strFolder;
    HANDLE m_hLock = INVALID_HANDLE_VALUE;
    StoreSettings m_settings;
    std::vector<std::string> m_report;
    u64 m_u8NextSeq = 1;                        // under the model's lock
    // What Commit reads of the store's state, changed under the model's lock
    // and this one together.
    SrwMutex m_stateMutex;
    u32 m_u4Generation = 1;
    // One slot's files are written, read and renamed by one thread at a time.
    SrwMutex m_aFileMutex[SLOT_ID_MAX + 1];
    u64 m_au8Written[SLOT_ID_MAX + 1] = {};     // under the slot's file mutex
};

std::string KeyFileName(u32 u4SlotId);

// The private half of a pair protected for the current user (DPAPI), and back.
bool SealPrivate(const Bytes &plain, Bytes *pSealed);
bool UnsealPrivate(const Bytes &sealed, Bytes *pPlain);

} // namespace softtoken
