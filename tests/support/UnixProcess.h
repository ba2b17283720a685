// The Unix side of a Wine process, for tests of what happens when a program
// is killed as a shell user kills it: its Unix process found by a marker in
// its command line, a Unix signal sent to it, and a file given to another
// Unix user. Wine runs a Unix program that CreateProcess names by its Z:
// path, and the wineserver resolves Z:\proc for the tests.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Text that no other process on the machine carries (other Wine prefixes
// number their processes alike, so process ids and ticks are not enough).
inline std::string MachineUniqueMarker(const char *pszTag)
{
    unsigned int au4Random[2] = {GetTickCount(), GetCurrentProcessId()};
    BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(au4Random), sizeof(au4Random), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    char szMarker[96];
    std::snprintf(szMarker, sizeof(szMarker), "%s%08X%08X", pszTag, au4Random[0], au4Random[1]);
    return szMarker;
}

// Starts a Unix program (a command line beginning with its Z: path). Wine
// runs it beside the prefix: the handle it gives ends at once and carries no
// exit code, so callers look for the program's effect.
inline bool StartUnixProgram(const std::string &strCmdLine)
{
    std::vector<char> vecCmd(strCmdLine.begin(), strCmdLine.end());
    vecCmd.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return false;
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}

// The Unix path of a Windows path (Wine's kernel32 export), empty without one.
inline std::string UnixPathOf(const std::string &strPath)
{
    typedef char *(CDECL * PFN_UnixName)(LPCWSTR);
    HMODULE hKernel = GetModuleHandleA("kernel32.dll");
    auto pfn = hKernel != nullptr ? reinterpret_cast<PFN_UnixName>(
                                        reinterpret_cast<void *>(GetProcAddress(hKernel, "wine_get_unix_file_name")))
                                  : nullptr;
    wchar_t wszPath[MAX_PATH] = {};
    if (pfn == nullptr || MultiByteToWideChar(CP_ACP, 0, strPath.c_str(), -1, wszPath, MAX_PATH) == 0) {
        return "";
    }
    char *pszUnix = pfn(wszPath);
    if (pszUnix == nullptr) {
        return "";
    }
    std::string str = pszUnix;
    HeapFree(GetProcessHeap(), 0, pszUnix);
    return str;
}

// Starts giving the file to the Unix user "nobody" (it needs root); where
// that fails, the file strPath + ".chown-failed" appears instead.
inline bool StartGivingFileToAnotherUnixUser(const std::string &strPath)
{
    const std::string strUnix = UnixPathOf(strPath);
    return !strUnix.empty() && StartUnixProgram("Z:\\bin\\sh -c \"chown nobody '" + strUnix + "' || touch '" +
                                                strUnix + ".chown-failed'\"");
}

// The Unix process whose command line holds the marker; 0 when none does.
inline unsigned long UnixPidWithMarker(const std::string &strMarker)
{
    WIN32_FIND_DATAA blkFind;
    HANDLE hFind = FindFirstFileA("Z:\\proc\\*", &blkFind);
    if (hFind == INVALID_HANDLE_VALUE) {
        return 0;
    }
    unsigned long ulFound = 0;
    do {
        const char *pszName = blkFind.cFileName;
        if (pszName[0] < '1' || pszName[0] > '9' || std::strspn(pszName, "0123456789") != std::strlen(pszName)) {
            continue;
        }
        const std::string strCmdline = std::string("Z:\\proc\\") + pszName + "\\cmdline";
        HANDLE hFile = CreateFileA(strCmdline.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        if (hFile == INVALID_HANDLE_VALUE) {
            continue;
        }
        std::string strText;
        char szBuf[4096];
        DWORD u4Read = 0;
        while (ReadFile(hFile, szBuf, sizeof(szBuf), &u4Read, nullptr) && u4Read > 0) {
            strText.append(szBuf, u4Read);
        }
        CloseHandle(hFile);
        if (strText.find(strMarker) != std::string::npos) {
            ulFound = std::strtoul(pszName, nullptr, 10);
        }
    } while (ulFound == 0 && FindNextFileA(hFind, &blkFind));
    FindClose(hFind);
    return ulFound;
}

// Starts kill -SIGNAL PID on the Unix side; the caller waits for its effect.
inline bool SendUnixSignal(unsigned long ulPid, const char *pszSignal)
{
    return StartUnixProgram("Z:\\bin\\kill -" + std::string(pszSignal) + " " + std::to_string(ulPid));
}
