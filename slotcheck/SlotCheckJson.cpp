#include "slotcheck/SlotCheckJson.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace slotcheck {
namespace {

class Parser {
public:
    explicit Parser(const std::string &strText) : m_str(strText) {}

    bool Parse(JsonValue *pOut, std::string *pstrWhy)
    {
        SkipSpace();
        if (!Value(pOut, 0)) {
            *pstrWhy = Why();
            return false;
        }
        SkipSpace();
        if (m_uPos != m_str.size()) {
            m_strWhy = "text after the value";
            *pstrWhy = Why();
            return false;
        }
        return true;
    }

private:
    std::string Why() const
    {
        char szPos[32];
        std::snprintf(szPos, sizeof(szPos), " at byte %zu", m_uPos);
        return m_strWhy + szPos;
    }

    bool Fail(const char *pszWhy)
    {
        if (m_strWhy.empty()) {
            m_strWhy = pszWhy;
        }
        return false;
    }

    void SkipSpace()
    {
        while (m_uPos < m_str.size() && (m_str[m_uPos] == ' ' || m_str[m_uPos] == '\t' || m_str[m_uPos] == '\n'
                                         || m_str[m_uPos] == '\r')) {
            ++m_uPos;
        }
    }

    bool Literal(const char *pszWord)
    {
        const size_t uLen = std::strlen(pszWord);
        if (m_str.compare(m_uPos, uLen, pszWord) != 0) {
            return Fail("unknown word");
        }
        m_uPos += uLen;
        return true;
    }

    bool Value(JsonValue *pOut, unsigned uDepth)
    {
        if (uDepth > JSON_MAX_DEPTH) {
            return Fail("nested too deep");
        }
        if (m_uPos >= m_str.size()) {
            return Fail("value missing");
        }
        const char c = m_str[m_uPos];
        switch (c) {
        case '{': return Object(pOut, uDepth);
        case '[': return Array(pOut, uDepth);
        case '"':
            pOut->type = JsonValue::Type::String;
            return String(&pOut->strValue);
        case 't':
            pOut->type = JsonValue::Type::Bool;
            pOut->bValue = true;
            return Literal("true");
        case 'f':
            pOut->type = JsonValue::Type::Bool;
            pOut->bValue = false;
            return Literal("false");
        case 'n':
            pOut->type = JsonValue::Type::Null;
            return Literal("null");
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                return Number(pOut);
            }
            return Fail("unexpected character");
        }
    }

    bool Object(JsonValue *pOut, unsigned uDepth)
    {
        pOut->type = JsonValue::Type::Object;
        ++m_uPos;
        SkipSpace();
        if (m_uPos < m_str.size() && m_str[m_uPos] == '}') {
            ++m_uPos;
            return true;
        }
        for (;;) {
            SkipSpace();
            if (m_uPos >= m_str.size() || m_str[m_uPos] != '"') {
                return Fail("member name expected");
            }
            std::pair<std::string, JsonValue> member;
            if (!String(&member.first)) {
                return false;
            }
            SkipSpace();
            if (m_uPos >= m_str.size() || m_str[m_uPos] != ':') {
                return Fail("':' expected");
            }
            ++m_uPos;
            SkipSpace();
            if (!Value(&member.second, uDepth + 1)) {
                return false;
            }
            pOut->vMembers.push_back(std::move(member));
            SkipSpace();
            if (m_uPos < m_str.size() && m_str[m_uPos] == ',') {
                ++m_uPos;
                continue;
            }
            if (m_uPos < m_str.size() && m_str[m_uPos] == '}') {
                ++m_uPos;
                return true;
            }
            return Fail("',' or '}' expected");
        }
    }

    bool Array(JsonValue *pOut, unsigned uDepth)
    {
        pOut->type = JsonValue::Type::Array;
        ++m_uPos;
        SkipSpace();
        if (m_uPos < m_str.size() && m_str[m_uPos] == ']') {
            ++m_uPos;
            return true;
        }
        for (;;) {
            SkipSpace();
            JsonValue item;
            if (!Value(&item, uDepth + 1)) {
                return false;
            }
            pOut->vItems.push_back(std::move(item));
            SkipSpace();
            if (m_uPos < m_str.size() && m_str[m_uPos] == ',') {
                ++m_uPos;
                continue;
            }
            if (m_uPos < m_str.size() && m_str[m_uPos] == ']') {
                ++m_uPos;
                return true;
            }
            return Fail("',' or ']' expected");
        }
    }

    static int HexDigit(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool Hex4(unsigned *puOut)
    {
        if (m_uPos + 4 > m_str.size()) {
            return Fail("short \\u escape");
        }
        unsigned u = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = HexDigit(m_str[m_uPos + i]);
            if (d < 0) {
                return Fail("bad \\u escape");
            }
            u = u * 16 + static_cast<unsigned>(d);
        }
        m_uPos += 4;
        *puOut = u;
        return true;
    }

    static void PutUtf8(unsigned uCode, std::string *pOut)
    {
        if (uCode < 0x80) {
            *pOut += static_cast<char>(uCode);
        } else if (uCode < 0x800) {
            *pOut += static_cast<char>(0xC0 | (uCode >> 6));
            *pOut += static_cast<char>(0x80 | (uCode & 0x3F));
        } else if (uCode < 0x10000) {
            *pOut += static_cast<char>(0xE0 | (uCode >> 12));
            *pOut += static_cast<char>(0x80 | ((uCode >> 6) & 0x3F));
            *pOut += static_cast<char>(0x80 | (uCode & 0x3F));
        } else {
            *pOut += static_cast<char>(0xF0 | (uCode >> 18));
            *pOut += static_cast<char>(0x80 | ((uCode >> 12) & 0x3F));
            *pOut += static_cast<char>(0x80 | ((uCode >> 6) & 0x3F));
            *pOut += static_cast<char>(0x80 | (uCode & 0x3F));
        }
    }

    bool String(std::string *pOut)
    {
        ++m_uPos; // the opening quote
        for (;;) {
            if (m_uPos >= m_str.size()) {
                return Fail("unterminated string");
            }
            const unsigned char c = static_cast<unsigned char>(m_str[m_uPos++]);
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                return Fail("control character in a string");
            }
            if (c != '\\') {
                *pOut += static_cast<char>(c);
                continue;
            }
            if (m_uPos >= m_str.size()) {
                return Fail("unterminated escape");
            }
            const char e = m_str[m_uPos++];
            switch (e) {
            case '"': *pOut += '"'; break;
            case '\\': *pOut += '\\'; break;
            case '/': *pOut += '/'; break;
            case 'b': *pOut += '\b'; break;
            case 'f': *pOut += '\f'; break;
            case 'n': *pOut += '\n'; break;
            case 'r': *pOut += '\r'; break;
            case 't': *pOut += '\t'; break;
            case 'u': {
                unsigned uCode = 0;
                if (!Hex4(&uCode)) {
                    return false;
                }
                if (uCode >= 0xD800 && uCode < 0xDC00) {
                    unsigned uLow = 0;
                    if (m_uPos + 2 > m_str.size() || m_str[m_uPos] != '\\' || m_str[m_uPos + 1] != 'u') {
                        return Fail("lone surrogate");
                    }
                    m_uPos += 2;
                    if (!Hex4(&uLow) || uLow < 0xDC00 || uLow >= 0xE000) {
                        return Fail("lone surrogate");
                    }
                    uCode = 0x10000 + ((uCode - 0xD800) << 10) + (uLow - 0xDC00);
                } else if (uCode >= 0xDC00 && uCode < 0xE000) {
                    return Fail("lone surrogate");
                }
                PutUtf8(uCode, pOut);
                break;
            }
            default: return Fail("unknown escape");
            }
        }
    }

    bool Number(JsonValue *pOut)
    {
        const size_t uStart = m_uPos;
        if (m_str[m_uPos] == '-') {
            ++m_uPos;
        }
        auto Digits = [this]() {
            const size_t uFrom = m_uPos;
            while (m_uPos < m_str.size() && m_str[m_uPos] >= '0' && m_str[m_uPos] <= '9') {
                ++m_uPos;
            }
            return m_uPos - uFrom;
        };
        if (Digits() == 0) {
            return Fail("digits expected");
        }
        if (m_uPos < m_str.size() && m_str[m_uPos] == '.') {
            ++m_uPos;
            if (Digits() == 0) {
                return Fail("digits expected after '.'");
            }
        }
        if (m_uPos < m_str.size() && (m_str[m_uPos] == 'e' || m_str[m_uPos] == 'E')) {
            ++m_uPos;
            if (m_uPos < m_str.size() && (m_str[m_uPos] == '+' || m_str[m_uPos] == '-')) {
                ++m_uPos;
            }
            if (Digits() == 0) {
                return Fail("digits expected in the exponent");
            }
        }
        pOut->type = JsonValue::Type::Number;
        pOut->dValue = std::strtod(m_str.substr(uStart, m_uPos - uStart).c_str(), nullptr);
        return true;
    }

    const std::string &m_str;
    size_t m_uPos = 0;
    std::string m_strWhy;
};

} // namespace

const JsonValue *JsonValue::Member(const std::string &strName) const
{
    if (type != Type::Object) {
        return nullptr;
    }
    for (const auto &member : vMembers) {
        if (member.first == strName) {
            return &member.second;
        }
    }
    return nullptr;
}

bool ParseJson(const std::string &strText, JsonValue *pOut, std::string *pstrWhy)
{
    *pOut = JsonValue();
    Parser parser(strText);
    return parser.Parse(pOut, pstrWhy);
}

std::string JsonQuote(const std::string &str)
{
    std::string strOut = "\"";
    for (const char ch : str) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': strOut += "\\\""; break;
        case '\\': strOut += "\\\\"; break;
        case '\n': strOut += "\\n"; break;
        case '\r': strOut += "\\r"; break;
        case '\t': strOut += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char szEsc[8];
                std::snprintf(szEsc, sizeof(szEsc), "\\u%04X", c);
                strOut += szEsc;
            } else {
                strOut += static_cast<char>(c);
            }
        }
    }
    return strOut + "\"";
}

} // namespace slotcheck
