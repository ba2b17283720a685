// CleanCertText and Base64Decode over any certificate text, in the work areas
// of the certificate imports: the cleaned text (its Base64 form of the
// slot library's largest certificate and a NUL) and the DER area
// (CERT_CAPACITY bytes and the 0x00 the decoder appends). Every area is a heap
// block of exactly its size, so AddressSanitizer sees a byte written past it.
#include <cstring>
#include <vector>

#include "slot/SlotRecords.h"
#include "support/FuzzCheck.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Base64.h"

namespace {

constexpr u32 kTextCapacity = (CERT_CAPACITY + 2) / 3 * 4; // 5464 characters
constexpr char kUntouched = '\x5A';

bool IsSeparator(char ch)
{
    return ch == '\r' || ch == '\n' || ch == ',';
}

// The cleaning rule read again from its description: while 64 characters
// remain, a separator is skipped and anything else starts a run of 64 copied
// as it is; the tail loses every separator.
std::vector<char> RefClean(const char *pszCert, u32 u4Len)
{
    std::vector<char> vOut;
    u32 i = 0;
    while (u4Len - i >= CERT_TEXT_LINE) {
        if (IsSeparator(pszCert[i])) {
            ++i;
        } else {
            vOut.insert(vOut.end(), pszCert + i, pszCert + i + CERT_TEXT_LINE);
            i += CERT_TEXT_LINE;
        }
    }
    for (; i < u4Len; ++i) {
        if (!IsSeparator(pszCert[i])) {
            vOut.push_back(pszCert[i]);
        }
    }
    return vOut;
}

int RefValue(u8 u1)
{
    const char *pszAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char *p = u1 != 0 ? std::strchr(pszAlphabet, u1) : nullptr;
    return p != nullptr ? static_cast<int>(p - pszAlphabet) : -1;
}

// Well-formed Base64 (whole groups, the alphabet, padding only at the end)
// decodes as RFC 4648 says; for other text only the count is promised.
void CheckCanonicalDecode(const u8 *pu1Text, u32 u4Len, const u8 *pu1Decoded, u32 u4Decoded)
{
    if (u4Len == 0 || u4Len % 4 != 0) {
        return;
    }
    u32 u4Pad = 0;
    while (u4Pad < 2 && pu1Text[u4Len - 1 - u4Pad] == '=') ++u4Pad;
    std::vector<u8> vRef;
    u32 u4Bits = 0, u4Acc = 0;
    for (u32 i = 0; i < u4Len - u4Pad; ++i) {
        const int iValue = RefValue(pu1Text[i]);
        if (iValue < 0) {
            return;
        }
        u4Acc = (u4Acc << 6 | static_cast<u32>(iValue)) & 0xFFFFFF;
        u4Bits += 6;
        if (u4Bits >= 8) {
            u4Bits -= 8;
            vRef.push_back(static_cast<u8>(u4Acc >> u4Bits));
        }
    }
    FUZZ_CHECK(u4Decoded == vRef.size() && (vRef.empty() || std::memcmp(pu1Decoded, vRef.data(), vRef.size()) == 0));
}

// The decoder's documented room: 3 * ceil(len / 4) + 1.
void DecodeInExactRoom(const u8 *pu1Text, u32 u4Len)
{
    std::vector<u8> vOut(3 * ((u4Len + 3) / 4) + 1, 0xA5);
    const u32 u4Decoded = Base64Decode(pu1Text, u4Len, vOut.data());
    FUZZ_CHECK(u4Decoded == Base64DecodedLength(pu1Text, u4Len));
    if (u4Len < 4) {
        FUZZ_CHECK(u4Decoded == 0 && vOut[0] == 0xA5);
        return;
    }
    FUZZ_CHECK(u4Decoded >= 1 && u4Decoded + 1 <= vOut.size());
    FUZZ_CHECK(vOut[u4Decoded] == 0x00);
    CheckCanonicalDecode(pu1Text, u4Len, vOut.data(), u4Decoded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    const char *pszCert = reinterpret_cast<const char *>(pu1Data);
    const u32 u4Len = static_cast<u32>(uSize);

    std::vector<char> vCleaned(kTextCapacity + 1, kUntouched);
    u32 u4CleanLen = 0;
    const u32 u4Result = CleanCertText(pszCert, u4Len, vCleaned.data(), static_cast<u32>(vCleaned.size()), &u4CleanLen);
    FUZZ_CHECK(u4CleanLen <= u4Len);
    if (u4Result != 0) {
        FUZZ_CHECK(u4Result == TARN_E_BUFFER_TOO_SMALL && u4CleanLen >= vCleaned.size());
        for (char ch : vCleaned) {
            FUZZ_CHECK(ch == kUntouched);
        }
        DecodeInExactRoom(pu1Data, u4Len);
        return 0;
    }
    FUZZ_CHECK(vCleaned[u4CleanLen] == '\0');
    const std::vector<char> vRef = RefClean(pszCert, u4Len);
    FUZZ_CHECK(vRef.size() == u4CleanLen && (u4CleanLen == 0 || std::memcmp(vRef.data(), vCleaned.data(), u4CleanLen) == 0));
    // A short text goes character by character: no separator stays.
    if (u4Len < CERT_TEXT_LINE) {
        for (u32 i = 0; i < u4CleanLen; ++i) {
            FUZZ_CHECK(!IsSeparator(vCleaned[i]));
        }
    }
    // A text without separators comes out as it went in.
    bool bAnySeparator = false;
    for (u32 i = 0; i < u4Len; ++i) {
        bAnySeparator = bAnySeparator || IsSeparator(pszCert[i]);
    }
    if (!bAnySeparator) {
        FUZZ_CHECK(u4CleanLen == u4Len && std::memcmp(vCleaned.data(), pszCert, u4Len) == 0);
    }

    // As the imports do: measured first, decoded only into room that holds it.
    const u8 *pu1Cleaned = reinterpret_cast<const u8 *>(vCleaned.data());
    const u32 u4Needed = Base64DecodedLength(pu1Cleaned, u4CleanLen);
    if (u4Needed <= CERT_CAPACITY) {
        std::vector<u8> vDer(CERT_CAPACITY + 1, 0xA5);
        const u32 u4Decoded = Base64Decode(pu1Cleaned, u4CleanLen, vDer.data());
        FUZZ_CHECK(u4Decoded == u4Needed);
        if (u4Decoded != 0) {
            FUZZ_CHECK(vDer[u4Decoded] == 0x00);
        }
    }
    DecodeInExactRoom(pu1Cleaned, u4CleanLen);
    DecodeInExactRoom(pu1Data, u4Len);
    return 0;
}
