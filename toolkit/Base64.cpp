/*
 * Turns Base64 text into bytes, predicts the decoded size, and strips line separators from
 * certificate text. Decoding treats the last group apart from the others because only there does
 * '=' shorten the output. Base64DecodedLength repeats that group rule without writing, so the two
 * must change together. CleanCertText runs the same pass twice, first to measure and then to copy.
 */
#include "toolkit/Base64.h"

#include <cstring>

#include "tarn/ResultCodes.h"

namespace {

// Characters outside the alphabet (and '=') read as 0: the count of bytes
// still follows the group rules, and well-formed text never holds them.
u8 Base64Value(u8 u1Char)
{
    if (u1Char >= 'A' && u1Char <= 'Z') return static_cast<u8>(u1Char - 'A');
    if (u1Char >= 'a' && u1Char <= 'z') return static_cast<u8>(u1Char - 'a' + 26);
    if (u1Char >= '0' && u1Char <= '9') return static_cast<u8>(u1Char - '0' + 52);
    if (u1Char == '+') return 62;
    if (u1Char == '/') return 63;
    return 0;
}

bool IsCertSeparator(char chChar)
{
    return chChar == '\r' || chChar == '\n' || chChar == ',';
}

// One pass of the cleaning rule; copies only when pszOut is not null, so the
// same pass measures the text before anything is written.
u32 CleanPass(const char *pszCert, u32 u4Len, char *pszOut)
{
    u32 u4In = 0;
    u32 u4Out = 0;
    // u4In never passes u4Len, so the subtraction cannot wrap. With 64 characters, CR LF and 10
    // more, one run is copied, 12 characters remain, and the tail loop drops the CR LF for a total
    // of 74.
    while (u4Len - u4In >= CERT_TEXT_LINE) {
        if (IsCertSeparator(pszCert[u4In])) {
            ++u4In;
            continue;
        }
        if (pszOut != nullptr) {
            std::memcpy(pszOut + u4Out, pszCert + u4In, CERT_TEXT_LINE);
        }
        u4In += CERT_TEXT_LINE;
        u4Out += CERT_TEXT_LINE;
    }
    for (; u4In < u4Len; ++u4In) {
        if (!IsCertSeparator(pszCert[u4In])) {
            if (pszOut != nullptr) {
                pszOut[u4Out] = pszCert[u4In];
            }
            ++u4Out;
        }
    }
    return u4Out;
}

} // namespace

u32 Base64Decode(const u8 *pu1In, u32 u4InLen, u8 *pu1Out)
{
    if (pu1In == nullptr || pu1Out == nullptr || u4InLen < 4) {
        return 0;
    }
    // Holds back the last one to four characters: lengths 5 to 8 all give 4 here, and length 4
    // gives 0.
    const u32 u4FullLen = 4 * ((u4InLen - 4 + 3) / 4);
    u32 u4Out = 0;
    for (u32 i = 0; i < u4FullLen; i += 4) {
        const u8 w = Base64Value(pu1In[i]);
        const u8 x = Base64Value(pu1In[i + 1]);
        const u8 y = Base64Value(pu1In[i + 2]);
        const u8 z = Base64Value(pu1In[i + 3]);
        pu1Out[u4Out++] = static_cast<u8>(w << 2 | x >> 4);
        pu1Out[u4Out++] = static_cast<u8>((x & 0x0F) << 4 | y >> 2);
        pu1Out[u4Out++] = static_cast<u8>((y & 0x03) << 6 | z);
    }

    // Positions past the end of the text stay 0, which is not '=', so a short last group still
    // yields three bytes.
    u8 au1Last[4] = {0, 0, 0, 0};
    for (u32 i = 0; u4FullLen + i < u4InLen && i < 4; ++i) {
        au1Last[i] = pu1In[u4FullLen + i];
    }
    const u8 x = Base64Value(au1Last[1]);
    const u8 y = Base64Value(au1Last[2]);
    const u8 z = Base64Value(au1Last[3]);
    pu1Out[u4Out++] = static_cast<u8>(Base64Value(au1Last[0]) << 2 | x >> 4);
    // "QUI=" passes this test but not the next and gives two bytes, 0x41 0x42; "QQ==" fails both
    // and gives only 0x41.
    if (au1Last[1] != '=' && au1Last[2] != '=') {
        pu1Out[u4Out++] = static_cast<u8>((x & 0x0F) << 4 | y >> 2);
    }
    if (au1Last[2] != '=' && au1Last[3] != '=') {
        pu1Out[u4Out++] = static_cast<u8>((y & 0x03) << 6 | z);
    }
    pu1Out[u4Out] = 0x00;
    return u4Out;
}

u32 Base64DecodedLength(const u8 *pu1In, u32 u4InLen)
{
    if (pu1In == nullptr || u4InLen < 4) {
        return 0;
    }
    const u32 u4FullLen = 4 * ((u4InLen - 4 + 3) / 4);
    u8 au1Last[4] = {0, 0, 0, 0};
    for (u32 i = 0; u4FullLen + i < u4InLen && i < 4; ++i) {
        au1Last[i] = pu1In[u4FullLen + i];
    }
    u32 u4Count = 3 * (u4FullLen / 4) + 1;
    if (au1Last[1] != '=' && au1Last[2] != '=') {
        ++u4Count;
    }
    if (au1Last[2] != '=' && au1Last[3] != '=') {
        ++u4Count;
    }
    return u4Count;
}

u32 CleanCertText(const char *pszCert, u32 u4Len, char *pszOut, u32 u4OutCapacity, u32 *pu4OutLen)
{
    if (pszCert == nullptr || pszOut == nullptr || pu4OutLen == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    const u32 u4Needed = CleanPass(pszCert, u4Len, nullptr);
    *pu4OutLen = u4Needed;
    // Equality is refused too, because the NUL needs a place: 64 characters need a capacity of 65.
    if (u4Needed >= u4OutCapacity) {
        return TARN_E_BUFFER_TOO_SMALL;
    }
    CleanPass(pszCert, u4Len, pszOut);
    pszOut[u4Needed] = '\0';
    return 0;
}
