// The software token's persistent store: a folder with one key file per
// slot ("slotNN.key"), the token's settings ("token.ini") and a lock file
// that keeps a second process off the same folder. The model calls it under
// its own lock; nothing here locks.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "softtoken/SoftTokenControl.h"
#include "softtoken/SoftTokenStoreFormat.h"

namespace softtoken {

// Settings of token.ini: which stored keys are plugged in at start, and the
// settings of new keys ([Defaults], then [SlotN]).
struct StoreSettings {
    u32 u4KeysAtStart = 0xFFFFFFFF;     // bit N: slot N's stored key is present at start
    bool abSet[SLOT_ID_MAX + 1][8] = {};
    u32 au4Value[SLOT_ID_MAX + 1][8] = {};
};

// The settings' names, in the order of their index in StoreSettings.
enum StoreSetting : u32 {
    SET_MAX_PIN_RETRIES, SET_DEVICE_NUMBER, SET_KEY_USAGE_SUPPORT, SET_CAPABILITY, SET_MAX_CONTAINERS,
    SET_HASH_RSA1024, SET_HASH_RSA2048, SET_HASH_SM2, SET_COUNT
};

// Reads token.ini in the folder; lines for the report go to *pReport. A
// missing file gives the built-in settings.
void ReadStoreSettings(const std::string &strFolder, StoreSettings *pSettings, std::vector<std::string> *pReport);
// Applies the settings for the configuration's slot over it.
void ApplyStoreSettings(const StoreSettings &settings, SoftKeyConfig *pCfg);

// The per-user folder: %APPDATA%\TarnVorel\SoftToken.
std::string DefaultStoreFolder();

class SoftStore {
public:
    SoftStore() = default;
    ~SoftStore();
    SoftStore(const SoftStore &) = delete;
    SoftStore &operator=(const SoftStore &) = delete;

    bool IsOpen() const { return m_hLock != INVALID_HANDLE_VALUE; }
    const std::string &Folder() const { return m_strFolder; }
    const StoreSettings &Settings() const { return m_settings; }

    // Creates the folder when needed, takes its lock and reads token.ini.
    u32 Open(const std::string &strFolder);
    void Close();
    // Reads token.ini again and starts a new report (at each load).
    void ReadSettings();

    // The key file's bytes for the slot: false when there is none; on a
    // file that cannot be read, a line in the report.
    bool ReadKeyFile(u32 u4SlotId, Bytes *pFile);
    // Writes the file atomically: a new file, flushed, then moved over the old.
    u32 WriteKeyFile(u32 u4SlotId, const Bytes &file);
    u32 DeleteKeyFile(u32 u4SlotId);
    // Renames a refused file to *.corrupt and reports why.
    void SetAside(u32 u4SlotId, const std::string &strWhy);

    void Note(const std::string &strLine) { m_report.push_back(strLine); }
    void ClearReport() { m_report.clear(); }
    std::string Report() const;

private:
    std::string KeyPath(u32 u4SlotId) const;
    std::string m_strFolder;
    HANDLE m_hLock = INVALID_HANDLE_VALUE;
    StoreSettings m_settings;
    std::vector<std::string> m_report;
};

std::string KeyFileName(u32 u4SlotId);

// The private half of a pair protected for the current user (DPAPI), and back.
bool SealPrivate(const Bytes &plain, Bytes *pSealed);
bool UnsealPrivate(const Bytes &sealed, Bytes *pPlain);

} // namespace softtoken
