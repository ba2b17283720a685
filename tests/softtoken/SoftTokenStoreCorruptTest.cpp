// Key files damaged on disk: each is refused with words that say what is
// wrong, kept aside as *.corrupt, and the other keys load.
#include "SoftTokenStoreFixture.h"

#include <functional>

#include "support/CaseNames.h"

namespace {

// Where the parts of a key file start (the offsets of section contents).
struct Layout {
    size_t uKey = 0;
    size_t uPin = 0;
    size_t uDevAuth = 0;    // the sealed personalisation's section
    size_t uCnt = 0;        // the first container's content
    size_t uSignPair = 0;   // its signature pair
};

// Reads the low byte first. The top byte is cast before the shift because 0x80 or more moved up by
// 24 would not fit a signed int.
u32 Le32(const Bytes &b, size_t uAt)
{
    return b[uAt] | (b[uAt + 1] << 8) | (b[uAt + 2] << 16) | (static_cast<u32>(b[uAt + 3]) << 24);
}

void PutLe32(Bytes &b, size_t uAt, u32 v)
{
    for (u32 i = 0; i < 4; ++i)
        b[uAt + i] = static_cast<u8>(v >> (8 * i));
}

Layout LayoutOf(const Bytes &file)
{
    Layout l;
    l.uKey = STORE_HEADER_LEN + 5;
    l.uPin = l.uKey + Le32(file, STORE_HEADER_LEN + 1) + 5;
    l.uDevAuth = l.uPin + Le32(file, l.uPin - 4) + 5;
    EXPECT_EQ(file[l.uDevAuth - 5], 4) << "the personalisation's section follows the PIN's";
    l.uCnt = l.uDevAuth + Le32(file, l.uDevAuth - 4) + 5;
    u32 u4NameLen = file[l.uCnt + 8] | (file[l.uCnt + 9] << 8);
    l.uSignPair = l.uCnt + 10 + u4NameLen;
    return l;
}

// SM2 pair: present | alg | bits | usage | 2+32 X | 2+32 Y | 2+cert | 2+sealed
constexpr size_t PAIR_X = 1 + 4 + 4 + 1 + 2;
// PAIR_X is 12, so this is 12 + 32 + 2 + 32 = 78, where the two-byte certificate length starts.
// For the 600 bytes written by Enrol (0x0258), flipping 0x08 in the high byte claims 0x0A58, or
// 2648 bytes.
constexpr size_t PAIR_CERT_LEN = PAIR_X + 32 + 2 + 32;

struct CorruptCase {
    // Changes the file in place; the offsets describe the file before the change.
    std::function<void(Bytes &, const Layout &)> mutate;
    const char *pszWords;   // in the report's line for the file
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(CorruptCase)

void Reseal(Bytes &b)
{
    // Makes the checksum match the altered bytes again. Without this, a case aimed at a later
    // check would be refused for its checksum and never reach the words it expects.
    StoreReseal(&b);
}

class SoftTokenStoreCorruptTest : public SoftTokenStoreTest, public ::testing::WithParamInterface<CorruptCase> {
protected:
    // A key with one container: an SM2 signature pair and its certificate.
    static void Enrol(u32 u4SlotId)
    {
        Insert(u4SlotId);
        ASSERT_EQ(Login(u4SlotId), SOFT_OK);
        u32 u4Cnt = NewContainer(u4SlotId, "enrolled");
        ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 5), SOFT_OK);
        // The fill byte depends on the slot, 0x41 for slot 1 and 0x42 for slot 2, so the two
        // certificates differ.
        Bytes cert(600, static_cast<u8>(0x40 + u4SlotId));
        ASSERT_EQ(T().SlotWriteCert(u4Cnt, KEYSPEC_SIGNATURE, cert.data(), static_cast<u32>(cert.size())), SOFT_OK);
    }
};

TEST_P(SoftTokenStoreCorruptTest, DamagedFileIsRefusedKeptAsideAndOtherKeysLoad)
{
    const CorruptCase &cc = GetParam();
    Enrol(1);
    Enrol(2);
    Bytes file = ReadWhole(KeyPath(2));
    // ReadWhole gives an empty buffer for a missing file; stopping here keeps LayoutOf from
    // indexing past the end.
    ASSERT_GT(file.size(), 200u);
    // LayoutOf runs before the body of mutate, so the offsets come from the intact file even when
    // the case empties or cuts it.
    cc.mutate(file, LayoutOf(file));
    WriteWhole(KeyPath(2), file);

    Restart();

    std::string strReport = Report();
    EXPECT_NE(strReport.find("slot02.key: refused: "), std::string::npos) << strReport;
    EXPECT_NE(strReport.find(cc.pszWords), std::string::npos) << strReport;
    EXPECT_NE(strReport.find("kept as slot02.key.corrupt"), std::string::npos) << strReport;
    EXPECT_EQ(C().PinRetries(2), 0xFFFFFFFFu) << "the refused key is not in its slot";
    EXPECT_FALSE(FileThere(KeyPath(2)));
    // Together with the check above, this shows that the file was moved aside and not copied,
    // rewritten or deleted.
    EXPECT_EQ(ReadWhole(KeyPath(2) + ".corrupt"), file) << "the damaged file as it was";
    // The report names a file when something is wrong with it, so the good key must not appear at
    // all.
    EXPECT_EQ(strReport.find("slot01.key"), std::string::npos) << strReport;
    ASSERT_EQ(Containers(1).size(), 1u) << "the other key did not load";
    EXPECT_EQ(Login(1), SOFT_OK);

    // The slot takes a new key, which is stored again.
    Insert(2);
    // Possible because the damaged file no longer holds the name slot02.key.
    EXPECT_TRUE(FileThere(KeyPath(2)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SoftTokenStoreCorruptTest,
    ::testing::Values(
        CorruptCase{[](Bytes &b, const Layout &) { b.clear(); }, "shorter than its header", "EmptyFile"},
        CorruptCase{[](Bytes &b, const Layout &) { b.resize(10); }, "shorter than its header", "TruncatedInHeader"},
        CorruptCase{[](Bytes &b, const Layout &l) { b.resize(l.uKey + 3); }, "header gives", "TruncatedInKeySection"},
        CorruptCase{[](Bytes &b, const Layout &l) { b.resize(l.uPin + 20); }, "header gives", "TruncatedInPinSection"},
        CorruptCase{[](Bytes &b, const Layout &l) { b.resize(l.uSignPair + 40); }, "header gives", "TruncatedInContainer"},
        CorruptCase{[](Bytes &b, const Layout &) { b.pop_back(); }, "header gives", "LastByteMissing"},
        CorruptCase{[](Bytes &b, const Layout &) { b[1] ^= 0x01; }, "no TVSK mark", "FlippedMark"},
        CorruptCase{[](Bytes &b, const Layout &l) { b[l.uKey + 6] ^= 0x01; }, "checksum", "FlippedByteInKeySection"},
        CorruptCase{[](Bytes &b, const Layout &l) { b[l.uPin + 30] ^= 0x80; }, "checksum", "FlippedByteInPinSection"},
        CorruptCase{[](Bytes &b, const Layout &l) { b[l.uSignPair + PAIR_X + 3] ^= 0x01; }, "checksum",
                    "FlippedByteInContainer"},
        CorruptCase{[](Bytes &b, const Layout &) { b[b.size() - 5] ^= 0x10; }, "checksum", "FlippedByteInSealedHalf"},
        CorruptCase{[](Bytes &b, const Layout &) { b[4] = 3; Reseal(b); }, "format version 3", "WrongVersion"},
        CorruptCase{[](Bytes &b, const Layout &l) { b[l.uDevAuth + 2 + 8] ^= 0x10; Reseal(b); },
                    "personalisation cannot be opened by this user", "SealedPersonalisationChangedWithChecksum"},
        CorruptCase{[](Bytes &b, const Layout &) { PutLe32(b, 8, Le32(b, 8) + 100); Reseal(b); }, "header gives",
                    "BodyLengthLies"},
        CorruptCase{[](Bytes &b, const Layout &l) { PutLe32(b, l.uKey - 4, 0x7FFFFFFF); Reseal(b); },
                    "section 1 runs past the end", "SectionLengthBeyondFile"},
        CorruptCase{[](Bytes &b, const Layout &l) { PutLe32(b, l.uKey - 4, Le32(b, l.uKey - 4) - 1); Reseal(b); },
                    "key section: length does not match", "SectionLengthShort"},
        CorruptCase{[](Bytes &b, const Layout &l) { b[l.uCnt + 8] = 0xFF; b[l.uCnt + 9] = 0xFF; Reseal(b); },
                    "container section 1: name", "NameLengthLies"},
        CorruptCase{[](Bytes &b, const Layout &l) { b[l.uSignPair + PAIR_CERT_LEN + 1] ^= 0x08; Reseal(b); },
                    "container section 1", "CertificateLengthLies"},
        CorruptCase{[](Bytes &b, const Layout &l) { PutLe32(b, l.uKey + 52, 99); Reseal(b); },
                    "retry counter outside", "RetryCounterAboveLimit"},
        CorruptCase{[](Bytes &b, const Layout &l) { PutLe32(b, l.uPin + 4, 1); Reseal(b); }, "iteration count",
                    "IterationsTooFew"},
        CorruptCase{[](Bytes &b, const Layout &l) { PutLe32(b, l.uKey, 3); Reseal(b); }, "holds the key of slot 3",
                    "FileOfAnotherSlot"},
        CorruptCase{[](Bytes &b, const Layout &) {
                        const u8 au1Extra[] = {9, 0, 0, 0, 0};
                        b.insert(b.end(), au1Extra, au1Extra + 5);
                        PutLe32(b, 8, static_cast<u32>(b.size() - STORE_HEADER_LEN));
                        Reseal(b);
                    },
                    "unknown or repeated tag 9", "UnknownSection"},
        CorruptCase{[](Bytes &b, const Layout &) { b[b.size() - 5] ^= 0x10; Reseal(b); },
                    "cannot be opened by this user", "SealedHalfChangedWithChecksum"},
        CorruptCase{[](Bytes &b, const Layout &l) { b[l.uSignPair + PAIR_X + 3] ^= 0x01; Reseal(b); },
                    "does not match its public key", "PublicKeyChangedWithChecksum"}),
    CaseNameFromWhy());

} // namespace
