// The command line of every tarnctl subcommand: one table of options per
// subcommand, one parser, strict numbers. A value is checked here, before
// any driver call, so that a mistyped option never reaches a key.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tarn/Types.h"

constexpr int TARNCTL_EXIT_OK = 0;
constexpr int TARNCTL_EXIT_FAILED = 1;
constexpr int TARNCTL_EXIT_USAGE = 2;

struct OptionSpec {
    const char *pszName;   // "--port"
    const char *pszValue;  // "N", or nullptr for a flag
    const char *pszHelp;
};

struct ParsedOptions {
    std::map<std::string, std::string> mapValues; // flags map to ""
    std::vector<std::string> vecPositional;
    bool bHelp = false;

    bool Has(const char *pszName) const { return mapValues.count(pszName) != 0; }
    std::string Get(const char *pszName, const std::string &strDefault = std::string()) const;
};

// Parses argv[iFirst..argc). "--help" and "-h" set bHelp. "--name=value" is
// taken like "--name value". False with strError naming the option for an
// unknown option, a missing value, or a positional argument beyond
// uMaxPositional.
bool ParseOptions(int argc, char **argv, int iFirst, const std::vector<OptionSpec> &vecSpecs,
                  std::size_t uMaxPositional, ParsedOptions &parsed, std::string &strError);

// The options as help lines.
std::string OptionsHelp(const std::vector<OptionSpec> &vecSpecs);

// A whole number, decimal or 0x-prefixed hexadecimal, in [u4Min, u4Max]:
// no sign, no spaces, nothing after it.
bool ParseStrictNumber(const std::string &strText, u32 u4Min, u32 u4Max, u32 &u4Out);

// Options shared by the subcommands that work on a key.
constexpr u32 TARNCTL_LAST_PORT = 15; // the software token's slots 1 to 16
