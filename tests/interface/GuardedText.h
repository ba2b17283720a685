// A NUL-terminated text whose terminator is the last readable byte before an
// inaccessible page: a routine that reads past the end faults at once. With
// kNoTerminator the text's own last character is that byte, for routines that
// take a text with its length and no NUL.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>

class GuardedText {
public:
    enum Terminator { kTerminated, kNoTerminator };

    explicit GuardedText(const std::string &strText, Terminator terminator = kTerminated)
    {
        const size_t uSize = strText.size() + (terminator == kTerminated ? 1 : 0);
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        m_uPage = si.dwPageSize;
        m_pu1Base = static_cast<char *>(VirtualAlloc(nullptr, 2 * m_uPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD dwOld = 0;
        VirtualProtect(m_pu1Base + m_uPage, m_uPage, PAGE_NOACCESS, &dwOld);
        m_pszText = m_pu1Base + m_uPage - uSize;
        std::memcpy(m_pszText, strText.c_str(), uSize);
    }
    GuardedText(const GuardedText &) = delete;
    GuardedText &operator=(const GuardedText &) = delete;
    ~GuardedText() { VirtualFree(m_pu1Base, 0, MEM_RELEASE); }
    const char *Get() const { return m_pszText; }

private:
    size_t m_uPage = 0;
    char *m_pu1Base = nullptr;
    char *m_pszText = nullptr;
};
