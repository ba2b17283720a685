// Copying texts into caller buffers with a size check, and the version text.
#include <windows.h>

#include <gtest/gtest.h>

#include "CaseNames.h"

#include <cstring>
#include <string>

#include "interface/DllInfo.h"
#include "tarn/ResultCodes.h"

namespace {

// bCopied is kept apart from the expected result because a null output succeeds with 0 although
// nothing is copied.
struct CopyCase {
    const char *pszWhy;
    bool bNullOut;
    u32 u4Capacity;
    u32 u4Expected;
    bool bCopied;
};
TARN_PRINT_CASE_AS_WHY(CopyCase)

class CopyOutStringTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyOutStringTest, ReportsTheSizeAndCopiesOnlyWhenItFits)
{
    const CopyCase &c = GetParam();
    const char kText[] = "2.2.1.5";
    // 7 characters without the NUL, so the size reported in each case is 8.
    const u32 u4Len = sizeof(kText) - 1;
    char szOut[16];
    std::memset(szOut, '#', sizeof(szOut));
    // The size goes both ways: the capacity on the way in, the needed size on the way out. A
    // caller can therefore ask first and then allocate.
    u32 u4Size = c.u4Capacity;
    u32 u4Result = CopyOutString(kText, u4Len, c.bNullOut ? nullptr : szOut, &u4Size);
    EXPECT_EQ(u4Result, c.u4Expected) << c.pszWhy;
    EXPECT_EQ(u4Size, u4Len + 1) << "the needed size is reported in every case: " << c.pszWhy;
    if (c.bCopied) {
        EXPECT_STREQ(szOut, kText);
        // The text and its NUL fill indexes 0 to 7. Index 8 must keep its '#', even when the
        // capacity given is 16, so the rest of the buffer isn't padded.
        EXPECT_EQ(szOut[u4Len + 1], '#');
    } else {
        EXPECT_EQ(szOut[0], '#') << c.pszWhy;
    }
}

// Capacity 8 is the smallest that works. 7 would hold the characters but not the NUL, and is
// refused whole instead of being cut.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyOutStringTest,
                         ::testing::Values(CopyCase{"null output asks for the size", true, 0, 0, false},
                                           CopyCase{"exact size", false, 8, 0, true},
                                           CopyCase{"larger buffer", false, 16, 0, true},
                                           CopyCase{"no room for the NUL", false, 7, TARN_E_BUFFER_TOO_SMALL, false},
                                           CopyCase{"zero capacity", false, 0, TARN_E_BUFFER_TOO_SMALL, false}),
    CaseNameFromWhy());

TEST(GetFileVersionString, ModuleWithoutVersionResourceFailsAndLeavesTheBuffer)
{
    // The test program itself carries no version resource.
    char szPath[MAX_PATH] = {};
    // A null module handle gives the path of the running program, a file that surely exists, so
    // the failure isn't about a missing file.
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    char szVersion[128];
    std::memset(szVersion, '#', sizeof(szVersion));
    u32 u4Size = sizeof(szVersion);
    // Any nonzero code passes; the test doesn't tie the failure to one value.
    EXPECT_NE(GetFileVersionString(szPath, szVersion, &u4Size), 0u);
    EXPECT_EQ(szVersion[0], '#');
}

TEST(GetFileVersionString, MissingFileFails)
{
    // A readable start value lets the last check compare the text as a whole.
    char szVersion[128] = "unchanged";
    u32 u4Size = sizeof(szVersion);
    EXPECT_NE(GetFileVersionString("C:\\no\\such\\file.dll", szVersion, &u4Size), 0u);
    EXPECT_STREQ(szVersion, "unchanged");
}

} // namespace
