// File operations for the collector's store that fail, cut writes short or
// block on request, over the real file system.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "collector/LogStore.h"

class CFaultyStoreFiles : public ILogStoreFiles {
public:
    enum Op { OP_OPEN, OP_WRITE, OP_TRUNCATE, OP_FLUSH, OP_REPLACE, OP_CREATE_NEW, OP_COUNT };

    struct Fault {
        Op m_op;
        u32 m_u4FirstCall; // 1-based count of calls of this operation
        u32 m_u4Calls;     // how many calls from there fail
    };

    // A failing write first writes this many bytes for real; with
    // bShortIsSuccess it then reports success with the short count, as a
    // write that ran out of room may.
    void SetPartialWrite(u32 u4Bytes, bool bShortIsSuccess)
    {
        m_u4PartBytes = u4Bytes;
        m_bShortIsSuccess = bShortIsSuccess;
    }
    void AddFault(const Fault &blkFault) { m_vecFaults.push_back(blkFault); }
    // Every write sets hEntered and then waits for hRelease (bounded).
    void BlockWrites(HANDLE hEntered, HANDLE hRelease)
    {
        m_hEntered = hEntered;
        m_hRelease = hRelease;
    }
    u32 Calls(Op op) const { return m_au4Calls[op]; }

    HANDLE Open(const std::string &strPath) override
    {
        if (Fails(OP_OPEN)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        return m_real.Open(strPath);
    }
    HANDLE CreateNew(const std::string &strPath) override
    {
        if (Fails(OP_CREATE_NEW)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        return m_real.CreateNew(strPath);
    }
    bool Exists(const std::string &strPath) override { return m_real.Exists(strPath); }
    bool Delete(const std::string &strPath) override { return m_real.Delete(strPath); }
    bool Size(HANDLE hFile, u64 *pu8Size) override { return m_real.Size(hFile, pu8Size); }
    bool ReadAt(HANDLE hFile, u64 u8Offset, u8 *pu1Data, u32 u4Len, u32 *pu4Read) override
    {
        return m_real.ReadAt(hFile, u8Offset, pu1Data, u4Len, pu4Read);
    }
    bool WriteAt(HANDLE hFile, u64 u8Offset, const u8 *pu1Data, u32 u4Len, u32 *pu4Written) override
    {
        if (m_hEntered != nullptr) {
            SetEvent(m_hEntered);
            WaitForSingleObject(m_hRelease, 10000);
        }
        if (Fails(OP_WRITE)) {
            *pu4Written = 0;
            if (m_u4PartBytes != 0) {
                m_real.WriteAt(hFile, u8Offset, pu1Data, std::min(m_u4PartBytes, u4Len), pu4Written);
            }
            if (m_bShortIsSuccess) {
                return true;
            }
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        return m_real.WriteAt(hFile, u8Offset, pu1Data, u4Len, pu4Written);
    }
    bool Truncate(HANDLE hFile, u64 u8Size) override
    {
        if (Fails(OP_TRUNCATE)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        return m_real.Truncate(hFile, u8Size);
    }
    bool Flush(HANDLE hFile) override
    {
        if (Fails(OP_FLUSH)) {
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        return m_real.Flush(hFile);
    }
    void Close(HANDLE hFile) override { m_real.Close(hFile); }
    bool Replace(const std::string &strFrom, const std::string &strTo) override
    {
        if (Fails(OP_REPLACE)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
        return m_real.Replace(strFrom, strTo);
    }

private:
    bool Fails(Op op)
    {
        const u32 u4Call = ++m_au4Calls[op];
        for (const Fault &blk : m_vecFaults) {
            if (blk.m_op == op && u4Call >= blk.m_u4FirstCall && u4Call < blk.m_u4FirstCall + blk.m_u4Calls) {
                return true;
            }
        }
        return false;
    }

    ILogStoreFiles &m_real = WinLogStoreFiles();
    std::vector<Fault> m_vecFaults;
    std::atomic<u32> m_au4Calls[OP_COUNT] = {};
    u32 m_u4PartBytes = 0;
    bool m_bShortIsSuccess = false;
    HANDLE m_hEntered = nullptr;
    HANDLE m_hRelease = nullptr;
};
