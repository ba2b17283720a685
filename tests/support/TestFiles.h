// Files as the tests read them: whole, as bytes, and whether one is there.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

// The file's bytes; empty when it cannot be opened.
inline std::string ReadFileBytes(const std::string &strPath)
{
    std::string str;
    if (FILE *pFile = std::fopen(strPath.c_str(), "rb")) {
        char ac[4096];
        std::size_t u = 0;
        while ((u = std::fread(ac, 1, sizeof(ac), pFile)) > 0) {
            str.append(ac, u);
        }
        std::fclose(pFile);
    }
    return str;
}

inline bool FileExists(const std::string &strPath)
{
    return GetFileAttributesA(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}
