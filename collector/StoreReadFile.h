// A store file opened for reading by show, its follower and the timeline.
#pragma once

#include <windows.h>

#include <string>

#include "collector/StoreWalk.h"

class CStoreReadFile : public IStoreReader {
public:
    explicit CStoreReadFile(const std::string &strFile)
    {
        // Shared for deletion: a reader must never keep the collector from rotating.
        m_hFile = CreateFileA(strFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~CStoreReadFile()
    {
        if (m_hFile != INVALID_HANDLE_VALUE) {
            CloseHandle(m_hFile);
        }
    }
    CStoreReadFile(const CStoreReadFile &) = delete;
    CStoreReadFile &operator=(const CStoreReadFile &) = delete;

    bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }
    bool Size(u64 *pu8Size) const
    {
        LARGE_INTEGER liSize = {};
        if (!GetFileSizeEx(m_hFile, &liSize)) {
            return false;
        }
        *pu8Size = static_cast<u64>(liSize.QuadPart);
        return true;
    }
    // Which file this is (on the store's volume): a rotation puts a new file
    // under the same name.
    u64 Identity() const
    {
        BY_HANDLE_FILE_INFORMATION blkInfo = {};
        if (!GetFileInformationByHandle(m_hFile, &blkInfo)) {
            return 0;
        }
        return (static_cast<u64>(blkInfo.nFileIndexHigh) << 32) | blkInfo.nFileIndexLow;
    }
    bool ReadBytes(u64 u8Offset, u8 *pu1Data, u32 u4Bytes) const override
    {
        OVERLAPPED blkAt = {};
        blkAt.Offset = static_cast<DWORD>(u8Offset);
        blkAt.OffsetHigh = static_cast<DWORD>(u8Offset >> 32);
        DWORD u4Read = 0;
        return ReadFile(m_hFile, pu1Data, u4Bytes, &u4Read, &blkAt) && u4Read == u4Bytes;
    }
    unsigned long LastError() const override { return GetLastError(); }

private:
    HANDLE m_hFile;
};
