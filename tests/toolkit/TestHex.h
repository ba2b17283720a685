// Hexadecimal text to bytes and back, for the vector tables of the toolkit tests.
#pragma once

#include <string>
#include <vector>

#include "tarn/Types.h"

// Accepts digits of either case and skips any other character, even inside a pair, so a mistyped
// letter shifts the digits after it instead of failing. A lone last digit is dropped.
inline std::vector<u8> Hex(const std::string &strHex)
{
    std::vector<u8> v;
    // Minus one means no high digit is waiting; 0 would not do, being a digit itself.
    int iHigh = -1;
    for (char c : strHex) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else continue; // blanks separate groups
        if (iHigh < 0) {
            iHigh = d;
        } else {
            v.push_back(static_cast<u8>(iHigh << 4 | d));
            iHigh = -1;
        }
    }
    return v;
}

inline std::string ToHex(const u8 *p, size_t n)
{
    static const char s_ac[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += s_ac[p[i] >> 4];
        s += s_ac[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const std::vector<u8> &v) { return ToHex(v.data(), v.size()); }
