// Readable names for parameterised cases: the case's pszWhy with every
// character that GoogleTest does not allow in a name turned into '_'.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

struct CaseNameFromWhy {
    template <typename P>
    std::string operator()(const ::testing::TestParamInfo<P> &info) const
    {
        std::string strName;
        for (const char *p = info.param.pszWhy; *p != '\0'; ++p) {
            strName += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return strName + "_" + std::to_string(info.index);
    }
};

// Prints a case as its reason, for test listings and failure messages.
#define TARN_PRINT_CASE_AS_WHY(Type) \
    inline void PrintTo(const Type &c, std::ostream *pOut) { *pOut << c.pszWhy; }
