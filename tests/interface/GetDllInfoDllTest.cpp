// Product identification through the real DLL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DriverDll.h"
#include "TarnBuildSettings.h"

namespace {

// Loads the real DLL and checks the three texts that GetDllInfo copies into buffers supplied by
// the caller. The buffers are filled with '#', so the first byte after each terminator shows
// whether too much was copied: 42 characters and their NUL end at index 42, which leaves index 43
// untouched. A second test builds the version text from its four numbers and compares.
TEST(GetDllInfoDll, CopiesTheTextsWithTheirNulAndTheFileVersion)
{
    DriverDll dll;
    ASSERT_TRUE(dll.Load());
    char szManufacturer[64], szProduct[64], szVersion[160];
    std::memset(szManufacturer, '#', sizeof(szManufacturer));
    std::memset(szProduct, '#', sizeof(szProduct));
    std::memset(szVersion, '#', sizeof(szVersion));
    EXPECT_EQ(dll.pfnGetDllInfo(szManufacturer, szProduct, szVersion), 1);

    EXPECT_EQ(std::strlen(szManufacturer), 42u);
    EXPECT_STREQ(szManufacturer, TARN_MANUFACTURER_TEXT);
    EXPECT_EQ(szManufacturer[43], '#') << "43 bytes are copied, no more";
    EXPECT_STREQ(szProduct, "OxStandardKey_V01");
    EXPECT_EQ(szProduct[18], '#') << "18 bytes are copied, no more";
    EXPECT_STREQ(szVersion, TARN_VERSION_TEXT) << "the file version comes from the project's version";
    EXPECT_EQ(szVersion[std::strlen(TARN_VERSION_TEXT) + 1], '#');
}

// The first two buffers have exactly the 43 and 18 bytes that are copied, the least a caller must
// supply.
TEST(GetDllInfoDll, VersionTextIsMajorMinorPatchTweak)
{
    DriverDll dll;
    ASSERT_TRUE(dll.Load());
    char szManufacturer[43], szProduct[18], szVersion[128] = {};
    ASSERT_EQ(dll.pfnGetDllInfo(szManufacturer, szProduct, szVersion), 1);
    char szExpected[64];
    std::snprintf(szExpected, sizeof(szExpected), "%d.%d.%d.%d", TARN_VERSION_MAJOR, TARN_VERSION_MINOR,
                  TARN_VERSION_PATCH, TARN_VERSION_TWEAK);
    EXPECT_STREQ(szVersion, szExpected);
}

} // namespace
