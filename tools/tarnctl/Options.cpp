/*
 * Turns a subcommand's argv into options and positionals by matching it against a table of
 * OptionSpec, and lays out help text from a table of the same kind. ParseOptions stores values as
 * plain text without judging them; a caller that wants a number passes that text to
 * ParseStrictNumber. No state is kept between calls.
 */
#include "Options.h"

std::string ParsedOptions::Get(const char *pszName, const std::string &strDefault) const
{
    auto it = mapValues.find(pszName);
    return it == mapValues.end() ? strDefault : it->second;
}

bool ParseOptions(int argc, char **argv, int iFirst, const std::vector<OptionSpec> &vecSpecs,
                  std::size_t uMaxPositional, ParsedOptions &parsed, std::string &strError)
{
    parsed = ParsedOptions{};
    // Once "--" has been seen, later arguments are positional even when they start with a dash.
    bool bOptionsEnd = false;
    for (int i = iFirst; i < argc; ++i) {
        std::string strArg = argv[i];
        if (!bOptionsEnd && strArg == "--") {
            bOptionsEnd = true;
            continue;
        }
        // "-" alone is standard input, a value like any other.
        if (bOptionsEnd || strArg.size() < 2 || strArg[0] != '-') {
            if (parsed.vecPositional.size() >= uMaxPositional) {
                strError = "unexpected argument " + strArg;
                return false;
            }
            parsed.vecPositional.push_back(strArg);
            continue;
        }
        if (strArg == "--help" || strArg == "-h") {
            // Parsing goes on after a help request, so a later unknown option still makes the call
            // fail with bHelp set.
            parsed.bHelp = true;
            continue;
        }
        std::string strValue;
        bool bInline = false;
        // The split is at the first '=', so "--name=a=b" gives the value "a=b". bInline tells
        // "--name=", an empty value, from "--name", whose value is the next argument.
        const std::size_t uEq = strArg.find('=');
        if (strArg.rfind("--", 0) == 0 && uEq != std::string::npos) {
            strValue = strArg.substr(uEq + 1);
            strArg.resize(uEq);
            bInline = true;
        }
        const OptionSpec *pSpec = nullptr;
        for (const OptionSpec &spec : vecSpecs) {
            if (strArg == spec.pszName) {
                pSpec = &spec;
                break;
            }
        }
        if (pSpec == nullptr) {
            strError = "unknown option " + strArg;
            return false;
        }
        if (pSpec->pszValue == nullptr) {
            if (bInline) {
                strError = strArg + " takes no value";
                return false;
            }
            parsed.mapValues[strArg] = "";
            continue;
        }
        if (!bInline) {
            if (i + 1 >= argc) {
                strError = strArg + " needs a value (" + pSpec->pszValue + ")";
                return false;
            }
            // The next argument is taken whatever it looks like, so a value may start with a dash;
            // even "--" is consumed here.
            strValue = argv[++i];
        }
        // A repeated option overwrites the earlier value: the last one wins.
        parsed.mapValues[strArg] = strValue;
    }
    return true;
}

std::string OptionsHelp(const std::vector<OptionSpec> &vecSpecs)
{
    std::string strOut;
    for (const OptionSpec &spec : vecSpecs) {
        std::string strLead = std::string("  ") + spec.pszName;
        if (spec.pszValue != nullptr) {
            strLead += std::string(" ") + spec.pszValue;
        }
        // Help starts at column 22. "  --port N" is padded from 10 characters; a lead of 22 or
        // more gets its help on the next line.
        if (strLead.size() < 22) {
            strLead.resize(22, ' ');
        } else {
            strLead += "\n" + std::string(22, ' ');
        }
        strOut += strLead + spec.pszHelp + "\n";
    }
    strOut += "  --json                print the result as one JSON object\n";
    strOut += "  -h, --help            print this text\n";
    return strOut;
}

bool ParseStrictNumber(const std::string &strText, u32 u4Min, u32 u4Max, u32 &u4Out)
{
    std::size_t i = 0;
    u32 u4Base = 10;
    if (strText.size() > 2 && strText[0] == '0' && (strText[1] == 'x' || strText[1] == 'X')) {
        u4Base = 16;
        i = 2;
    }
    // Catches empty text; a bare "0x" stays decimal and fails at the 'x'.
    if (i >= strText.size()) {
        return false;
    }
    u64 u8Value = 0;
    for (; i < strText.size(); ++i) {
        const char c = strText[i];
        u32 u4Digit;
        if (c >= '0' && c <= '9') {
            u4Digit = static_cast<u32>(c - '0');
        } else if (u4Base == 16 && c >= 'a' && c <= 'f') {
            u4Digit = static_cast<u32>(c - 'a' + 10);
        } else if (u4Base == 16 && c >= 'A' && c <= 'F') {
            u4Digit = static_cast<u32>(c - 'A' + 10);
        } else {
            return false;
        }
        u8Value = u8Value * u4Base + u4Digit;
        // Checked after each digit, so u8Value is at most 0xFFFFFFFF before the next
        // multiplication and cannot wrap. "4294967296" is refused at its last digit. u4Out is
        // written on success alone.
        if (u8Value > 0xFFFFFFFFull) {
            return false;
        }
    }
    if (u8Value < u4Min || u8Value > u4Max) {
        return false;
    }
    u4Out = static_cast<u32>(u8Value);
    return true;
}
