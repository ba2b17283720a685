// What the token writes, its reader takes back: every kind of key file goes
// through the reader and a restart unchanged, and an import the reader could
// not take back (an RSA exponent beyond its bound) is refused up front.
#include "SoftTokenStoreFixture.h"
#include "SoftTokenStoreKinds.h"
#include "support/CaseNames.h"

#include <sstream>

namespace {

// What the token shows of a key: identifier, counter, and per container its
// number, name, flag, presence bits, public keys and certificate lengths.
std::string Shown(u32 u4SlotId)
{
    std::ostringstream out;
    u8 au1Id[TARN_ID_MAX_LEN];
    u32 u4Len = TARN_ID_MAX_LEN;
    if (Api().list.SlotGetTarnId(u4SlotId, au1Id, &u4Len) != SOFT_OK)
        return "no key";
    out << "id " << std::string(reinterpret_cast<char *>(au1Id), u4Len) << " tries " << Api().PinRetries(u4SlotId);
    u32 au4Ids[CONTAINER_LIST_CAPACITY];
    u32 u4Count = CONTAINER_LIST_CAPACITY;
    if (Api().list.SlotEnumContainers(u4SlotId, au4Ids, &u4Count) != SOFT_OK)
        return out.str() + " no containers";
    for (u32 i = 0; i < u4Count; ++i) {
        BlkCntInfo info{};
        Api().list.SlotGetContainerInfo(au4Ids[i], &info);
        u32 u4Flag = 0;
        std::memcpy(&u4Flag, info.m_au1Opaque0 + 64, sizeof(u4Flag));
        out << "\n  container " << static_cast<u32>(info.m_u1CntNumber) << " '"
            << reinterpret_cast<const char *>(info.m_au1Opaque0) << "' flag " << u4Flag << " sign "
            << info.m_blkAttrSign.m_u4ExistFlag << " exch " << info.m_blkAttrExch.m_u4ExistFlag;
        for (u32 u4Spec : {KEYSPEC_SIGNATURE, KEYSPEC_EXCHANGE}) {
            BlkPubKey pub{};
            if (Api().list.SlotExportPublicKey(au4Ids[i], u4Spec, &pub) == SOFT_OK) {
                const u8 *pu1 = reinterpret_cast<const u8 *>(&pub);
                u32 u4Sum = 0;
                for (size_t b = 0; b < sizeof(pub); ++b)
                    u4Sum = u4Sum * 31 + pu1[b];
                out << " key" << u4Spec << " " << pub.m_u4ModLen << "/" << u4Sum;
            }
            u32 u4CertLen = 0;
            if (Api().list.SlotReadCert(au4Ids[i], u4Spec, nullptr, &u4CertLen) == SOFT_E_BUFFER_TOO_SMALL)
                out << " cert" << u4Spec << " " << u4CertLen;
        }
    }
    return out.str();
}

TEST_F(SoftTokenStoreTest, EveryKindOfKeyFileTheTokenWritesIsReadBack)
{
    StoreKindMaker maker(C(), T());
    std::string strWhy;
    ASSERT_TRUE(maker.MakeAll(&strWhy)) << strWhy;
    std::vector<std::string> before;
    for (const StoreKind &kind : StoreKinds()) {
        Bytes file = ReadWhole(KeyPath(kind.u4SlotId));
        StoredKey key;
        EXPECT_EQ(ParseKeyFile(file.data(), file.size(), &key, &strWhy), STORE_PARSE_OK)
            << kind.pszWhat << ": " << strWhy;
        before.push_back(Shown(kind.u4SlotId));
    }

    Restart();
    const std::string strReport = Report();
    EXPECT_EQ(strReport.find("refused"), std::string::npos) << strReport;
    EXPECT_EQ(strReport.find("kept for it"), std::string::npos) << strReport;
    for (size_t i = 0; i < StoreKinds().size(); ++i)
        EXPECT_EQ(Shown(StoreKinds()[i].u4SlotId), before[i]) << StoreKinds()[i].pszWhat;
}

struct ExponentCase {
    Bytes exponent;
    u32 u4Expected;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(ExponentCase)

class SoftTokenStoreExponentTest : public SoftTokenStoreTest, public ::testing::WithParamInterface<ExponentCase> {};

// One bound for the public exponent, at import and at read: a key the
// import took but the reader refused would be gone, with its whole file, at
// the next start.
TEST_P(SoftTokenStoreExponentTest, ImportTakesOnlyExponentsTheReaderTakes)
{
    const ExponentCase &c = GetParam();
    Insert(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    const u32 u4Cnt = NewContainer(1, "import");
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_RSA, 1024, 5), SOFT_OK);
    BlkPubKey wrap;
    ASSERT_EQ(T().SlotExportPublicKey(u4Cnt, KEYSPEC_SIGNATURE, &wrap), SOFT_OK);
    const RsaFixtureKey key = MakeRsaKeyWithExponent(1024, c.exponent);
    Bytes session(24);
    gcry_randomize(session.data(), session.size(), GCRY_STRONG_RANDOM);
    const Bytes first = OracleRsaEncrypt(wrap, session);
    const Bytes second = Tdea3Encrypt(session, key.der);
    BlkKeyPairEnvelope env = {ENVELOPE_KIND_RSA, ENVELOPE_FLAG_HOST_WRAPPED, first.data(),
                              static_cast<u32>(first.size()), second.data(), static_cast<u32>(second.size())};
    const Bytes fileBefore = ReadWhole(KeyPath(1));
    EXPECT_EQ(T().SlotImportKeyPair(u4Cnt, KEYSPEC_SIGNATURE, &env, 0), c.u4Expected);
    const bool bTaken = c.u4Expected == SOFT_OK;
    EXPECT_EQ(Info(u4Cnt).m_blkAttrExch.m_u4ExistFlag & 7, bTaken ? 3u : 0u);
    if (!bTaken) {
        EXPECT_EQ(ReadWhole(KeyPath(1)), fileBefore) << "a refused import changed the file";
    }

    Restart();
    EXPECT_EQ(Report().find("refused"), std::string::npos) << Report();
    std::vector<u32> ids = Containers(1);
    ASSERT_EQ(ids.size(), 1u) << "the key did not come back";
    EXPECT_EQ(Info(ids[0]).m_blkAttrExch.m_u4ExistFlag & 7, bTaken ? 3u : 0u);
    if (bTaken) {
        BlkPubKey pub;
        ASSERT_EQ(T().SlotExportPublicKey(ids[0], KEYSPEC_EXCHANGE, &pub), SOFT_OK);
        EXPECT_EQ(Bytes(pub.m_rsa.m_au1Exp, pub.m_rsa.m_au1Exp + pub.m_rsa.m_u4ExpLen), c.exponent);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exponents, SoftTokenStoreExponentTest,
    ::testing::Values(ExponentCase{{0x01, 0x00, 0x01}, SOFT_OK, "65537"},
                      ExponentCase{{0x80, 0, 0, 0, 0, 0, 0, 0x01}, SOFT_OK, "eight bytes, the longest"},
                      ExponentCase{{0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}, SOFT_E_BAD_ARGUMENT, "nine bytes"},
                      ExponentCase{Bytes(64, 0xFF), SOFT_E_BAD_ARGUMENT, "as long as half the modulus"}),
    CaseNameFromWhy());

} // namespace
