// What a child that has ended left in the pipe of its standard streams.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>

// Reads only what is in the pipe, without waiting for the pipe's end: a
// program the child started can hold the write end it inherited. Under Wine
// that is explorer.exe, started as the desktop by the first program of a
// session that touches user32 (libgcrypt's entropy gatherer does), with the
// starter's standard handles; it stays, and a read until the end never ends.
inline std::string ReadEndedChildPipe(HANDLE hRead)
{
    std::string strOut;
    for (;;) {
        DWORD dwAvail = 0;
        if (!PeekNamedPipe(hRead, nullptr, 0, nullptr, &dwAvail, nullptr) || dwAvail == 0)
            break;
        char szBuf[4096];
        DWORD dwGot = 0;
        const DWORD dwWant = std::min<DWORD>(dwAvail, sizeof(szBuf));
        if (!ReadFile(hRead, szBuf, dwWant, &dwGot, nullptr) || dwGot == 0)
            break;
        strOut.append(szBuf, dwGot);
    }
    return strOut;
}
