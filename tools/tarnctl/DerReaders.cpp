#include "DerReaders.h"

#include <cstring>
#include <string>

namespace {

constexpr unsigned char kTagInteger = 0x02;
constexpr unsigned char kTagSequence = 0x30;
// Four length octets already reach past anything a key driver hands out.
constexpr std::size_t kMaxLengthOctets = 4;

// An unsigned integer's content into 32 bytes, left-padded; leading zero
// octets beyond 32 bytes are dropped.
bool CopyCoordinate(const unsigned char *pu1Value, std::size_t uLen, unsigned char au1Out[32])
{
    while (uLen > 32 && *pu1Value == 0) {
        ++pu1Value;
        --uLen;
    }
    if (uLen > 32) {
        return false;
    }
    std::memset(au1Out, 0, 32);
    std::memcpy(au1Out + 32 - uLen, pu1Value, uLen);
    return true;
}

bool IsBase64Char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

bool Base64Decode(const std::string &strText, std::vector<u8> &vOut)
{
    vOut.clear();
    u32 u4Acc = 0;
    int iBits = 0;
    bool bPad = false;
    for (unsigned char c : strText) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t' || c == ',') {
            continue;
        }
        if (c == '=') {
            bPad = true;
            continue;
        }
        if (bPad || !IsBase64Char(c)) {
            return false;
        }
        const u32 u4V = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26
                        : c >= '0' && c <= '9' ? c - '0' + 52 : c == '+' ? 62 : 63;
        u4Acc = (u4Acc << 6) | u4V;
        iBits += 6;
        if (iBits >= 8) {
            iBits -= 8;
            vOut.push_back(static_cast<u8>((u4Acc >> iBits) & 0xFF));
        }
    }
    return !vOut.empty();
}

} // namespace

bool ReadTlv(const unsigned char *p, std::size_t uAvail, unsigned char u1Tag, std::size_t &uContentOffset,
             std::size_t &uContentLen)
{
    if (uAvail < 2 || p[0] != u1Tag) {
        return false;
    }
    std::size_t uHeader = 2;
    std::size_t uLen = p[1];
    if (uLen & 0x80) {
        const std::size_t uOctets = uLen & 0x7F;
        if (uOctets == 0 || uOctets > kMaxLengthOctets || uAvail - 2 < uOctets) {
            return false; // indefinite, too long, or cut off
        }
        uLen = 0;
        for (std::size_t k = 0; k < uOctets; ++k) {
            if (uLen > (static_cast<std::size_t>(-1) >> 8)) {
                return false;
            }
            uLen = (uLen << 8) | p[2 + k];
        }
        uHeader += uOctets;
    }
    if (uLen > uAvail - uHeader) {
        return false;
    }
    uContentOffset = uHeader;
    uContentLen = uLen;
    return true;
}

bool ReadIntegerPair(const unsigned char *pu1Der, std::size_t uLen, const unsigned char *&pu1A, std::size_t &uALen,
                     const unsigned char *&pu1B, std::size_t &uBLen)
{
    std::size_t uOffset = 0, uSeqLen = 0;
    if (pu1Der == nullptr || !ReadTlv(pu1Der, uLen, kTagSequence, uOffset, uSeqLen) || uOffset + uSeqLen != uLen) {
        return false;
    }
    const unsigned char *p = pu1Der + uOffset;
    std::size_t uLeft = uSeqLen;
    std::size_t uIntOffset = 0, uIntLen = 0;
    if (!ReadTlv(p, uLeft, kTagInteger, uIntOffset, uIntLen) || uIntLen == 0) {
        return false;
    }
    pu1A = p + uIntOffset;
    uALen = uIntLen;
    p += uIntOffset + uIntLen;
    uLeft -= uIntOffset + uIntLen;
    if (!ReadTlv(p, uLeft, kTagInteger, uIntOffset, uIntLen) || uIntLen == 0 || uIntOffset + uIntLen != uLeft) {
        return false;
    }
    pu1B = p + uIntOffset;
    uBLen = uIntLen;
    return true;
}

std::size_t RsaModulusLength(const unsigned char *pu1Der, std::size_t uLen)
{
    const unsigned char *pu1Modulus = nullptr, *pu1Exponent = nullptr;
    std::size_t uModulusLen = 0, uExponentLen = 0;
    if (!ReadIntegerPair(pu1Der, uLen, pu1Modulus, uModulusLen, pu1Exponent, uExponentLen)) {
        return 0;
    }
    if (pu1Modulus[0] == 0x00) {
        --uModulusLen; // sign octet
    }
    return uModulusLen;
}

bool ParseSm2PublicKey(const unsigned char *pu1Der, std::size_t uLen, unsigned char au1X[32], unsigned char au1Y[32])
{
    std::memset(au1X, 0, 32);
    std::memset(au1Y, 0, 32);
    const unsigned char *pu1XValue = nullptr, *pu1YValue = nullptr;
    std::size_t uXLen = 0, uYLen = 0;
    if (!ReadIntegerPair(pu1Der, uLen, pu1XValue, uXLen, pu1YValue, uYLen) || !CopyCoordinate(pu1XValue, uXLen, au1X) ||
        !CopyCoordinate(pu1YValue, uYLen, au1Y)) {
        std::memset(au1X, 0, 32);
        std::memset(au1Y, 0, 32);
        return false;
    }
    return true;
}

bool RsaParts(const std::vector<u8> &vDer, std::vector<u8> &vN, std::vector<u8> &vE)
{
    std::size_t i = 0;
    auto tlv = [&](u8 u1Tag, std::size_t &uLen) {
        if (i >= vDer.size() || vDer[i++] != u1Tag || i >= vDer.size()) {
            return false;
        }
        uLen = vDer[i++];
        if (uLen & 0x80) {
            std::size_t uOctets = uLen & 0x7F;
            if (uOctets == 0 || uOctets > 2) {
                return false;
            }
            uLen = 0;
            while (uOctets-- > 0) {
                if (i >= vDer.size()) {
                    return false;
                }
                uLen = (uLen << 8) | vDer[i++];
            }
        }
        return uLen <= vDer.size() - i;
    };
    std::size_t uLen = 0;
    if (!tlv(0x30, uLen) || !tlv(0x02, uLen)) {
        return false;
    }
    vN.assign(vDer.begin() + i, vDer.begin() + i + uLen);
    i += uLen;
    if (!tlv(0x02, uLen)) {
        return false;
    }
    vE.assign(vDer.begin() + i, vDer.begin() + i + uLen);
    return true;
}

bool DecodeDerInput(const std::vector<u8> &vIn, std::vector<u8> &vDer)
{
    if (!vIn.empty() && vIn[0] == 0x30) {
        vDer = vIn;
        return true;
    }
    std::string strText(vIn.begin(), vIn.end());
    const std::size_t uBegin = strText.find("-----BEGIN ");
    if (uBegin != std::string::npos) {
        const std::size_t uBody = strText.find('\n', uBegin);
        const std::size_t uEnd = strText.find("-----END ", uBegin);
        if (uBody == std::string::npos || uEnd == std::string::npos || uEnd < uBody) {
            return false;
        }
        strText = strText.substr(uBody + 1, uEnd - uBody - 1);
    }
    return Base64Decode(strText, vDer) && vDer[0] == 0x30;
}
