// Bytes whose last one is the last readable byte before an inaccessible page:
// a parser that reads past the end faults at once instead of reading on.
#pragma once

#include <windows.h>

#include <cstring>
#include <vector>

class GuardedBytes {
public:
    explicit GuardedBytes(const std::vector<unsigned char> &vecBytes)
    {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        m_uPage = si.dwPageSize;
        m_pu1Base = static_cast<unsigned char *>(
            VirtualAlloc(nullptr, 2 * m_uPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD dwOld = 0;
        VirtualProtect(m_pu1Base + m_uPage, m_uPage, PAGE_NOACCESS, &dwOld);
        m_uLen = vecBytes.size();
        m_pu1Data = m_pu1Base + m_uPage - m_uLen;
        if (m_uLen != 0) {
            std::memcpy(m_pu1Data, vecBytes.data(), m_uLen);
        }
    }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    ~GuardedBytes() { VirtualFree(m_pu1Base, 0, MEM_RELEASE); }

    const unsigned char *Data() const { return m_pu1Data; }
    std::size_t Size() const { return m_uLen; }

private:
    std::size_t m_uPage = 0;
    unsigned char *m_pu1Base = nullptr;
    unsigned char *m_pu1Data = nullptr;
    std::size_t m_uLen = 0;
};
