// Certificate texts: PEM, and Base64 lines as the enrolment client receives them.
#include "authority/TestAuthority.h"

namespace authority {

std::string Base64Encode(const Bytes &vData)
{
    static const char s_szAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string str;
    str.reserve((vData.size() + 2) / 3 * 4);
    for (size_t i = 0; i < vData.size(); i += 3) {
        // Packs three bytes into 24 bits, with zeros for bytes past the end. The input 01 02
        // becomes 0x010200, whose 6-bit groups 0, 16 and 8 give "AQI", and "=" stands for the
        // missing third byte.
        const u32 u4Group = static_cast<u32>(vData[i]) << 16 | (i + 1 < vData.size() ? vData[i + 1] << 8 : 0)
                            | (i + 2 < vData.size() ? vData[i + 2] : 0);
        str += s_szAlphabet[u4Group >> 18 & 0x3F];
        str += s_szAlphabet[u4Group >> 12 & 0x3F];
        str += i + 1 < vData.size() ? s_szAlphabet[u4Group >> 6 & 0x3F] : '=';
        str += i + 2 < vData.size() ? s_szAlphabet[u4Group & 0x3F] : '=';
    }
    return str;
}

std::string ToClientBase64(const Bytes &vDer, const char *pszSeparator, size_t uLineLen)
{
    const std::string strText = Base64Encode(vDer);
    // A line length of 0 would never advance the loop below.
    if (uLineLen == 0 || pszSeparator == nullptr)
        return strText;
    std::string str;
    for (size_t i = 0; i < strText.size(); i += uLineLen) {
        if (i != 0)
            str += pszSeparator;
        str += strText.substr(i, uLineLen);
    }
    return str;
}

std::string ToPem(const Bytes &vDer)
{
    // The text comes back without a final separator, so the line break before the END line is
    // added here.
    return "-----BEGIN CERTIFICATE-----\n" + ToClientBase64(vDer, "\n", 64) + "\n-----END CERTIFICATE-----\n";
}

} // namespace authority
