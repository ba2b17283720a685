// token.ini in the store: which stored keys are present at start, and the
// settings a new key gets.
#include "SoftTokenStoreFixture.h"

namespace {

class SoftTokenStoreConfigTest : public SoftTokenStoreTest {
protected:
    // Writes into the open store's folder; the tests call Restart afterwards, since the settings
    // are read when the token starts.
    void WriteIni(const std::string &strText)
    {
        WriteWhole(m_strFolder + "\\token.ini", Bytes(strText.begin(), strText.end()));
    }
};

TEST_F(SoftTokenStoreConfigTest, SettingsApplyToNewKeysPerSlotOverDefaults)
{
    // MaxContainers=12x checks that a number with trailing characters is refused whole, not read
    // as 12.
    WriteIni("[Defaults]\r\nMaxPinRetries=3\r\nHashSm2=0x04\r\n"
             "[Slot1]\r\nCapability=0x01000000\r\nDeviceNumber=0x11223344\r\nMaxContainers=12x\r\n");
    Restart();
    SoftKeyConfig cfg1 = Config(1);
    EXPECT_EQ(cfg1.u4Capability, 0x01000000u);
    EXPECT_EQ(cfg1.u4DeviceNumber, 0x11223344u);
    EXPECT_EQ(cfg1.u4MaxPinRetries, 3u);
    EXPECT_EQ(cfg1.u4MaxContainers, 16u) << "a bad value keeps the built-in one";
    // HashSm2=0x04 has only bit 2 set, so only the third entry of the SM2 row may be 1.
    const u32 au4Sm2[6] = {0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(cfg1.au4HashSup[2], au4Sm2, sizeof(au4Sm2)), 0) << "bit 2 is SHA-256";
    EXPECT_EQ(cfg1.au4HashSup[0][0], 1u) << "RSA-1024 hashes not configured";
    SoftKeyConfig cfg2 = Config(2);
    EXPECT_EQ(cfg2.u4Capability, 0u) << "[Slot1] is for slot 1 only";
    EXPECT_EQ(cfg2.u4MaxPinRetries, 3u);
    EXPECT_NE(Report().find("token.ini [Slot1] MaxContainers=12x: not a valid value; ignored"), std::string::npos)
        << Report();
    // The PIN never comes from the file.
    EXPECT_STREQ(cfg1.szUserPin, "12345678");
}

// A number is decimal, or 0x and hexadecimal, in 32 bits: a leading zero is
// no octal prefix, and no sign or other character is taken. One slot a row.
TEST_F(SoftTokenStoreConfigTest, NumbersAreDecimalOrHexadecimalWithin32Bits)
{
    struct Row {
        const char *pszText;
        bool bTaken;
        u32 u4Value;
    };
    const Row aRows[] = {
        {"010", true, 10},  {"08", true, 8},           {"0x0A", true, 10},        {"0X1f", true, 31},
        {"4294967295", true, 0xFFFFFFFF},              {"0x00000000FFFFFFFF", true, 0xFFFFFFFF},
        {"4294967296", false, 0},                      {"0x100000000", false, 0}, {"0x", false, 0},
        {"-1", false, 0},   {"+1", false, 0},          {"1 2", false, 0},         {"0b1", false, 0},
    };
    constexpr u32 kDefault = 0x5EED0001;
    std::string strIni = "[Defaults]\r\nDeviceNumber=0x5EED0001\r\n";
    for (size_t i = 0; i < sizeof(aRows) / sizeof(aRows[0]); ++i)
        strIni += "[Slot" + std::to_string(i + 1) + "]\r\nDeviceNumber=" + aRows[i].pszText + "\r\n";
    WriteIni(strIni);
    Restart();
    const std::string strReport = Report();
    for (size_t i = 0; i < sizeof(aRows) / sizeof(aRows[0]); ++i) {
        const Row &row = aRows[i];
        const std::string strLine = "token.ini [Slot" + std::to_string(i + 1) + "] DeviceNumber=" + row.pszText +
                                    ": not a valid value; ignored";
        EXPECT_EQ(Config(static_cast<u32>(i + 1)).u4DeviceNumber, row.bTaken ? row.u4Value : kDefault) << row.pszText;
        EXPECT_EQ(strReport.find(strLine) != std::string::npos, !row.bTaken) << row.pszText << "\n" << strReport;
    }
}

TEST_F(SoftTokenStoreConfigTest, OnlyListedStoredKeysArePresentAtStartOthersWaitAside)
{
    Insert(1);
    Insert(2);
    NewContainer(1, "kept");
    WriteIni("[SoftToken]\r\nKeysAtStart=2\r\n");
    Restart();
    // PinRetries gives 0xFFFFFFFF for a slot without a key, which tells an absent key from one
    // with no tries left.
    EXPECT_EQ(C().PinRetries(1), 0xFFFFFFFFu) << "slot 1 is not listed";
    EXPECT_EQ(C().PinRetries(2), 10u);
    // The unlisted key was only left out, not deleted: it comes back with its container.
    ASSERT_EQ(C().ReinsertKey(1), SOFT_OK);
    EXPECT_EQ(Containers(1).size(), 1u);

    WriteIni("[SoftToken]\r\nKeysAtStart=none\r\n");
    Restart();
    EXPECT_EQ(C().PinRetries(1), 0xFFFFFFFFu);
    EXPECT_EQ(C().PinRetries(2), 0xFFFFFFFFu);
    // Slot 17 makes the whole list invalid. Slot 2, which the list does not name, shows that the
    // valid 1 is not applied alone.
    WriteIni("[SoftToken]\r\nKeysAtStart=1, 17\r\n");
    Restart();
    EXPECT_EQ(C().PinRetries(2), 10u) << "a bad list keeps every key";
    EXPECT_NE(Report().find("KeysAtStart=1, 17: not all, none or slot numbers"), std::string::npos) << Report();
}

} // namespace
