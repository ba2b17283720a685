// Key pair import: the three envelope kinds, built here with libgcrypt as
// the authority and the driver would build them.
#include "SoftTokenCryptoOracle.h"
#include "SoftTokenEnvelopes.h"
#include "SoftTokenFixture.h"

namespace {

class SoftTokenImportTest : public SoftTokenTest {
protected:
    // Container that MakeWrappingKey creates; it holds the wrapping key and later receives the
    // imported pair.
    u32 m_u4Cnt = 0;

    // Leaves slot 1 with a key inserted, the user logged in and a fresh pair in m_u4Cnt, whose
    // public half goes to pPub. It calls InsertKey itself rather than Insert, because the
    // capability and the usage support have to be in the configuration before the key goes in. A
    // failed ASSERT here ends only this helper, not the test that called it.
    void MakeWrappingKey(u32 u4Capability, u32 u4KeySpec, u32 u4Alg, u32 u4Bits, BlkPubKey *pPub)
    {
        SoftKeyConfig cfg = Config(1);
        cfg.u4Capability = u4Capability;
        cfg.u1KeyUsageSupport = 1;
        ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
        m_u4Cnt = NewContainer(1);
        ASSERT_EQ(Login(1), SOFT_OK);
        ASSERT_EQ(T().SlotGenKeyPair(m_u4Cnt, u4KeySpec, u4Alg, u4Bits, 5), SOFT_OK);
        ASSERT_EQ(T().SlotExportPublicKey(m_u4Cnt, u4KeySpec, pPub), SOFT_OK);
    }
    // The envelope holds pointers into first and second, not copies, so both must outlive its use.
    // An empty first block becomes a null pointer with length 0, which is why a temporary empty
    // Bytes may be passed there for SM2.
    static BlkKeyPairEnvelope Envelope(u32 u4Kind, u32 u4Flag, const Bytes &first, const Bytes &second)
    {
        BlkKeyPairEnvelope env;
        env.m_u4Kind = u4Kind;
        env.m_u4Flag = u4Flag;
        env.m_pu1First = first.empty() ? nullptr : first.data();
        env.m_u4FirstLen = static_cast<u32>(first.size());
        env.m_pu1Second = second.data();
        env.m_u4SecondLen = static_cast<u32>(second.size());
        return env;
    }
    // The imported exchange key must decrypt what libgcrypt encrypts to its public key.
    void ExpectExchangeKeyWorks()
    {
        BlkPubKey pub;
        ASSERT_EQ(T().SlotExportPublicKey(m_u4Cnt, KEYSPEC_EXCHANGE, &pub), SOFT_OK);
        const Bytes plain(16, 'z');
        BlkTokenInfo info;
        ASSERT_EQ(T().SlotGetTokenInfo(1, &info), SOFT_OK);
        u32 u4Result = SOFT_E_CRYPTO;
        Bytes out;
        // Every pass encrypts afresh with new randomness, so a single refused ciphertext does not
        // decide the test. The starting value SOFT_E_CRYPTO lets the first pass run, and the loop
        // ends at the first success.
        for (int i = 0; i < OracleSm2Tries && u4Result != SOFT_OK; ++i) {
            // For SM2 the order of the ciphertext parts follows the capability that the token
            // itself reports.
            Bytes cipher = pub.m_u4AlgId == ALG_RSA
                               ? OracleRsaEncrypt(pub, plain)
                               : OracleSm2Encrypt(pub, plain, (info.m_u4Capability & TOKEN_CAP_SM2_C1C3C2) != 0);
            ASSERT_FALSE(cipher.empty());
            out.assign(512, 0);
            u32 u4Len = 512;
            u4Result = T().SlotAsymDecrypt(m_u4Cnt, KEYSPEC_EXCHANGE, 1, cipher.data(), static_cast<u32>(cipher.size()),
                                           out.data(), &u4Len);
            // Cuts the 512-byte buffer to the length the token wrote, so the comparison below
            // checks the length as well as the bytes.
            out.resize(u4Result == SOFT_OK ? u4Len : 0);
        }
        ASSERT_EQ(u4Result, SOFT_OK);
        EXPECT_EQ(out, plain);
    }
};

struct RsaCase {
    u32 u4Flag;
    u32 u4KeySpec;      // key that wraps the session key
    // Size of the wrapping key, which need not match u4ImportBits: it only has to carry the
    // 24-byte session key.
    u32 u4WrapBits;
    u32 u4ImportBits;
    const char *pszName;
};

// The first base brings the token fixture and the second supplies GetParam.
class SoftTokenRsaImportTest : public SoftTokenImportTest, public ::testing::WithParamInterface<RsaCase> {};

TEST_P(SoftTokenRsaImportTest, BecomesExchangeKeyWithoutCertificate)
{
    const RsaCase &rc = GetParam();
    BlkPubKey wrapPub;
    MakeWrappingKey(0, rc.u4KeySpec, ALG_RSA, rc.u4WrapBits, &wrapPub);
    // Here the import replaces the very key that unwraps it. That key is given a certificate
    // first, so that the flag check after the import shows that the old certificate has gone.
    if (rc.u4KeySpec == KEYSPEC_EXCHANGE) {
        const u8 au1Cert[] = {0x30, 0x00};
        ASSERT_EQ(T().SlotWriteCert(m_u4Cnt, KEYSPEC_EXCHANGE, au1Cert, 2), SOFT_OK);
    }
    RsaFixtureKey key = MakeRsaPrivateKeyDer(rc.u4ImportBits);
    Bytes session(24);
    gcry_randomize(session.data(), session.size(), GCRY_STRONG_RANDOM);
    Bytes first = OracleRsaEncrypt(wrapPub, session);
    Bytes second = Tdea3Encrypt(session, key.der);
    BlkKeyPairEnvelope env = Envelope(ENVELOPE_KIND_RSA, rc.u4Flag, first, second);
    // The key spec names the key that unwraps. The imported pair goes to the exchange place in
    // either case, so the checks below look only there.
    ASSERT_EQ(T().SlotImportKeyPair(m_u4Cnt, rc.u4KeySpec, &env, 0), SOFT_OK);

    BlkCntInfo info = Info(m_u4Cnt);
    EXPECT_EQ(info.m_blkAttrExch.m_u4ExistFlag & 7, 3u) << "key pair, no certificate";
    EXPECT_EQ(info.m_blkAttrExch.m_u4KeyType, 0u);
    EXPECT_EQ(info.m_blkAttrExch.m_u4ModBits, rc.u4ImportBits);
    BlkPubKey pub;
    ASSERT_EQ(T().SlotExportPublicKey(m_u4Cnt, KEYSPEC_EXCHANGE, &pub), SOFT_OK);
    ASSERT_EQ(pub.m_u4ModLen, key.modulus.size());
    EXPECT_EQ(std::memcmp(pub.m_rsa.m_au1Mod, key.modulus.data(), key.modulus.size()), 0);
    ExpectExchangeKeyWorks();

    const u32 au4Sel[3] = {1, 1, KEYSPEC_EXCHANGE};
    const u32 au4Sel2[2] = {1, 0};
    u8 au1Usage[4] = {};
    u32 u4Len = 4;
    ASSERT_EQ(T().SlotGetKeyAttribute(1, au4Sel, au4Sel2, au1Usage, &u4Len), SOFT_OK);
    EXPECT_EQ(au1Usage[0], 4) << "an imported key on a usage device is an encryption key";
}

// The rows cover a signature key and an exchange key as the wrapping key, and in the second row a
// 1024-bit key brings in a 2048-bit one.
INSTANTIATE_TEST_SUITE_P(Envelopes, SoftTokenRsaImportTest,
                         ::testing::Values(RsaCase{ENVELOPE_FLAG_HOST_WRAPPED, KEYSPEC_SIGNATURE, 1024, 1024, "Rsa1024HostWrapped"},
                                           RsaCase{ENVELOPE_FLAG_AUTHORITY, KEYSPEC_EXCHANGE, 1024, 2048, "Rsa2048UnderTempKey"},
                                           RsaCase{ENVELOPE_FLAG_AUTHORITY, KEYSPEC_SIGNATURE, 2048, 2048, "Rsa2048UnderSignKey"}),
                         [](const ::testing::TestParamInfo<RsaCase> &info) { return std::string(info.param.pszName); });

TEST_F(SoftTokenImportTest, RsaEnvelopeFaultsAreRefused)
{
    BlkPubKey wrapPub;
    MakeWrappingKey(0, KEYSPEC_SIGNATURE, ALG_RSA, 1024, &wrapPub);
    RsaFixtureKey key = MakeRsaPrivateKeyDer(1024);
    Bytes session(24, 0x3C);
    Bytes first = OracleRsaEncrypt(wrapPub, session);
    Bytes second = Tdea3Encrypt(session, key.der);
    // Correctly encrypted RSA block with the wrong content: 16 bytes instead of 24, so the fault
    // shows only after decryption.
    Bytes wrongSession = OracleRsaEncrypt(wrapPub, Bytes(16, 1));
    Bytes otherKeyCipher = Tdea3Encrypt(Bytes(24, 0x5D), key.der);
    // Eight bytes less still leaves whole blocks, so the fault lies in the deciphered content and
    // gives SOFT_E_CRYPTO. One byte less breaks the block length and gives SOFT_E_BAD_ARGUMENT.
    Bytes truncated(second.begin(), second.end() - 8);
    Bytes notBlock(second.begin(), second.end() - 1);
    struct Row { BlkKeyPairEnvelope env; u32 u4Expected; const char *pszWhy; };
    const Row rows[] = {
        {Envelope(ENVELOPE_KIND_RSA, ENVELOPE_FLAG_HOST_WRAPPED, wrongSession, second), SOFT_E_CRYPTO, "16-byte session key"},
        {Envelope(ENVELOPE_KIND_RSA, ENVELOPE_FLAG_HOST_WRAPPED, first, otherKeyCipher), SOFT_E_CRYPTO, "other session key"},
        {Envelope(ENVELOPE_KIND_RSA, ENVELOPE_FLAG_HOST_WRAPPED, first, truncated), SOFT_E_CRYPTO, "truncated key"},
        {Envelope(ENVELOPE_KIND_RSA, ENVELOPE_FLAG_HOST_WRAPPED, first, notBlock), SOFT_E_BAD_ARGUMENT, "not whole blocks"},
        {Envelope(ENVELOPE_KIND_RSA, 2, first, second), SOFT_E_BAD_ARGUMENT, "unknown flag"},
        {Envelope(ENVELOPE_KIND_SM2, ENVELOPE_FLAG_SM2, first, second), SOFT_E_BAD_ARGUMENT, "SM2 envelope on an RSA key"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(T().SlotImportKeyPair(m_u4Cnt, KEYSPEC_SIGNATURE, &row.env, 0), row.u4Expected) << row.pszWhy;
    EXPECT_EQ(Info(m_u4Cnt).m_blkAttrExch.m_u4ExistFlag, 0u) << "nothing imported by a refused envelope";
    BlkKeyPairEnvelope good = Envelope(ENVELOPE_KIND_RSA, ENVELOPE_FLAG_HOST_WRAPPED, first, second);
    EXPECT_EQ(T().SlotImportKeyPair(m_u4Cnt, KEYSPEC_SIGNATURE, &good, 1), SOFT_E_BAD_ARGUMENT) << "fourth argument not 0";
    EXPECT_EQ(T().SlotImportKeyPair(m_u4Cnt, KEYSPEC_EXCHANGE, &good, 0), SOFT_E_NO_KEYPAIR) << "no exchange key to unwrap with";
    // Taking the key out and putting it back ends the login but keeps the container and its
    // wrapping key, so m_u4Cnt remains usable.
    ASSERT_EQ(C().RemoveKey(1), SOFT_OK);
    ASSERT_EQ(C().ReinsertKey(1), SOFT_OK);
    EXPECT_EQ(T().SlotImportKeyPair(m_u4Cnt, KEYSPEC_SIGNATURE, &good, 0), SOFT_E_NOT_LOGGED_IN);
    ASSERT_EQ(Login(1), SOFT_OK);
    // The same envelope that was refused three times above now imports, so those refusals came
    // from the argument, the key spec and the missing login.
    EXPECT_EQ(T().SlotImportKeyPair(m_u4Cnt, KEYSPEC_SIGNATURE, &good, 0), SOFT_OK);
}

struct Sm2Case {
    u32 u4Capability;
    // The order expected of a token with u4Capability, stated by hand so that the test does not
    // take it from the token under test.
    bool bC1C3C2;
    const char *pszName;
};

class SoftTokenSm2ImportTest : public SoftTokenImportTest, public ::testing::WithParamInterface<Sm2Case> {};

TEST_P(SoftTokenSm2ImportTest, ScalarInNativeOrderOnly)
{
    const Sm2Case &sc = GetParam();
    BlkPubKey wrapPub;
    MakeWrappingKey(sc.u4Capability, KEYSPEC_SIGNATURE, ALG_SM2, 256, &wrapPub);
    OracleInit();
    // The imported pair, made here; its scalar's first byte is nonzero so libgcrypt keeps all 32 bytes.
    gcry_sexp_t spec = nullptr, pair = nullptr;
    gcry_sexp_new(&spec, "(genkey (ecc (curve sm2p256v1)))", 0, 1);
    Bytes scalar, q;
    // Repeats until the scalar fills 32 bytes with a nonzero first byte, which about one key in
    // 256 fails to do. The release at the top frees the rejected pair; on the first pass it gets a
    // null pointer, which libgcrypt accepts.
    do {
        gcry_sexp_release(pair);
        gcry_pk_genkey(&pair, spec);
        scalar = OracleSexpBytes(pair, "d");
        q = OracleSexpBytes(pair, "q");
    } while (scalar.size() != 32 || scalar[0] == 0);
    gcry_sexp_release(spec);
    gcry_sexp_release(pair);

    // With C2 and C3 swapped, the hash no longer matches the deciphered text, so the token has to
    // refuse the block instead of importing a wrong scalar.
    Bytes wrong = OracleSm2Encrypt(wrapPub, scalar, !sc.bC1C3C2);
    Bytes none;
    BlkKeyPairEnvelope envWrong = Envelope(ENVELOPE_KIND_SM2, ENVELOPE_FLAG_SM2, none, wrong);
    EXPECT_EQ(T().SlotImportKeyPair(m_u4Cnt, KEYSPEC_SIGNATURE, &envWrong, 0), SOFT_E_CRYPTO) << "the other order";

    u32 u4Result = SOFT_E_CRYPTO;
    for (int i = 0; i < OracleSm2Tries && u4Result != SOFT_OK; ++i) {
        Bytes cipher = OracleSm2Encrypt(wrapPub, scalar, sc.bC1C3C2);
        // 64 bytes for the point, 32 for the hash and 32 for the enciphered scalar; the point has
        // no leading 04 byte here.
        ASSERT_EQ(cipher.size(), 128u);
        BlkKeyPairEnvelope env = Envelope(ENVELOPE_KIND_SM2, ENVELOPE_FLAG_SM2, none, cipher);
        u4Result = T().SlotImportKeyPair(m_u4Cnt, KEYSPEC_SIGNATURE, &env, 0);
    }
    ASSERT_EQ(u4Result, SOFT_OK);
    BlkPubKey pub;
    ASSERT_EQ(T().SlotExportPublicKey(m_u4Cnt, KEYSPEC_EXCHANGE, &pub), SOFT_OK);
    // An uncompressed point is 04, X, Y: X starts at byte 1 and Y at byte 33.
    ASSERT_EQ(q.size(), 65u);
    EXPECT_EQ(std::memcmp(pub.m_sm2.m_au1X, q.data() + 1, 32), 0);
    EXPECT_EQ(std::memcmp(pub.m_sm2.m_au1Y, q.data() + 33, 32), 0);
    EXPECT_EQ(Info(m_u4Cnt).m_blkAttrExch.m_u4ExistFlag & 7, 3u);
    ExpectExchangeKeyWorks();
}

INSTANTIATE_TEST_SUITE_P(Orders, SoftTokenSm2ImportTest,
                         ::testing::Values(Sm2Case{0, false, "C1C2C3"}, Sm2Case{TOKEN_CAP_SM2_C1C3C2, true, "C1C3C2"}),
                         [](const ::testing::TestParamInfo<Sm2Case> &info) { return std::string(info.param.pszName); });

// Lengths inside the envelope that lie: each is refused and imports nothing.
TEST_F(SoftTokenImportTest, RsaEnvelopeWithLyingLengthsIsRefused)
{
    BlkPubKey wrapPub;
    MakeWrappingKey(0, KEYSPEC_SIGNATURE, ALG_RSA, 1024, &wrapPub);
    RsaFixtureKey key = MakeRsaPrivateKeyDer(1024);
    Bytes session(24);
    gcry_randomize(session.data(), session.size(), GCRY_STRONG_RANDOM);
    Bytes first = OracleRsaEncrypt(wrapPub, session);
    ASSERT_EQ(first.size(), 128u);
    const Bytes body = Concat(key.integers);

    std::vector<Bytes> longLast = key.integers;
    ASSERT_LT(longLast.back()[1], 0x7F) << "the last INTEGER has a short-form length";
    // Raises the length octet by one while the content stays the same. DerTlv later gives the
    // SEQUENCE its true length, so the only lie is that this INTEGER runs one byte past the end.
    ++longLast.back()[1];
    std::vector<Bytes> tenElements = key.integers;
    tenElements.push_back({0x02, 0x01, 0x00});
    // Four length octets claiming 0x7FFFFFFF bytes, the largest signed 32-bit value: adding even a
    // small offset to it overflows a signed 32-bit sum.
    Bytes longForm = {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF};
    longForm.insert(longForm.end(), body.begin(), body.end());
    Bytes oneMore = {0x30, 0x82, static_cast<u8>((body.size() + 1) >> 8), static_cast<u8>(body.size() + 1)};
    oneMore.insert(oneMore.end(), body.begin(), body.end());
    // The length value itself is right; only its form, with three needless zero octets, is to be
    // refused.
    Bytes fiveOctets = {0x30, 0x85, 0x00, 0x00, 0x00, static_cast<u8>(body.size() >> 8), static_cast<u8>(body.size())};
    fiveOctets.insert(fiveOctets.end(), body.begin(), body.end());
    Bytes trailing = key.der;
    trailing.push_back(0x00);

    // PKCS #7 padding of key.der, then spoiled.
    const size_t uPad = 8 - key.der.size() % 8;
    Bytes padded = key.der;
    padded.insert(padded.end(), uPad, static_cast<u8>(uPad));
    Bytes padZero = padded;
    padZero.back() = 0x00;
    // Nine is more than a block can hold, so the value is out of range even though all the padding
    // bytes agree.
    Bytes padNine = key.der;
    padNine.insert(padNine.end(), uPad, 0x09);
    Bytes padDisagrees = padded;
    // Stays within 1 to 8, so a range check alone does not catch it: five bytes of padding become
    // 05 05 05 05 06. For a full block the last byte becomes 7, as 9 would repeat the case above.
    padDisagrees.back() = static_cast<u8>(uPad == 8 ? 7 : uPad + 1);

    Bytes short127(first.begin(), first.end() - 1);
    Bytes long129 = first;
    long129.push_back(0x00);
    const Bytes second = Tdea3Encrypt(session, key.der);

    // Rows own their bytes, because the envelope made in the loop only points at them.
    struct Row { Bytes first; Bytes second; u32 u4Expected; const char *pszWhy; };
    const Row rows[] = {
        {first, Tdea3Encrypt(session, longForm), SOFT_E_CRYPTO, "long-form SEQUENCE length past the end"},
        {first, Tdea3Encrypt(session, oneMore), SOFT_E_CRYPTO, "SEQUENCE one byte longer than the data"},
        {first, Tdea3Encrypt(session, fiveOctets), SOFT_E_CRYPTO, "five length octets"},
        {first, Tdea3Encrypt(session, DerTlv(0x30, Concat(longLast))), SOFT_E_CRYPTO, "INTEGER past its SEQUENCE"},
        {first, Tdea3Encrypt(session, DerTlv(0x30, Concat(tenElements))), SOFT_E_CRYPTO, "tenth element in the SEQUENCE"},
        {first, Tdea3Encrypt(session, trailing), SOFT_E_CRYPTO, "trailing byte after the SEQUENCE"},
        {first, Tdea3EncryptRaw(session, padZero), SOFT_E_CRYPTO, "padding byte 0"},
        {first, Tdea3EncryptRaw(session, padNine), SOFT_E_CRYPTO, "padding byte 9"},
        {first, Tdea3EncryptRaw(session, padDisagrees), SOFT_E_CRYPTO, "padding bytes that disagree"},
        {short127, second, SOFT_E_BAD_ARGUMENT, "first block of 127 bytes"},
        {long129, second, SOFT_E_BAD_ARGUMENT, "first block of 129 bytes"},
    };
    for (const Row &row : rows) {
        BlkKeyPairEnvelope env = Envelope(ENVELOPE_KIND_RSA, ENVELOPE_FLAG_HOST_WRAPPED, row.first, row.second);
        EXPECT_EQ(T().SlotImportKeyPair(m_u4Cnt, KEYSPEC_SIGNATURE, &env, 0), row.u4Expected) << row.pszWhy;
    }
    EXPECT_EQ(Info(m_u4Cnt).m_blkAttrExch.m_u4ExistFlag, 0u) << "nothing imported by a refused envelope";
    // The control case: the spoiled paddings above were copied from these same bytes, so its
    // success ties each refusal to the byte that was changed.
    const Bytes paddedHere = Tdea3EncryptRaw(session, padded);
    BlkKeyPairEnvelope good = Envelope(ENVELOPE_KIND_RSA, ENVELOPE_FLAG_HOST_WRAPPED, first, paddedHere);
    EXPECT_EQ(T().SlotImportKeyPair(m_u4Cnt, KEYSPEC_SIGNATURE, &good, 0), SOFT_OK) << "the unspoiled material imports";
}

// The SM2 block is exactly C1 C3 C2 of a 32-byte scalar, and the scalar lies in [1, n - 2].
TEST_F(SoftTokenImportTest, Sm2EnvelopeBlockLengthAndScalarRange)
{
    BlkPubKey wrapPub;
    MakeWrappingKey(0, KEYSPEC_SIGNATURE, ALG_SM2, 256, &wrapPub);
    // Reads 32 pairs of hex digits, so the string must have all 64, leading zeros included.
    auto cipherOf = [&wrapPub](const char *pszHex) {
        Bytes scalar(32);
        for (size_t i = 0; i < 32; ++i)
            scalar[i] = static_cast<u8>(std::stoul(std::string(pszHex + 2 * i, 2), nullptr, 16));
        OracleSm2Cipher cipher;
        EXPECT_TRUE(OracleSm2EncryptStandard(wrapPub, scalar, OracleSm2AnyCoord, &cipher));
        return cipher.standard;
    };
    const Bytes good = cipherOf("0000000000000000000000000000000000000000000000000000000000000001");
    ASSERT_EQ(good.size(), 128u);
    Bytes short127(good.begin(), good.end() - 1);
    Bytes long129 = good;
    long129.push_back(0x00);
    struct Row { Bytes block; u32 u4Expected; const char *pszWhy; };
    // The order matters at the end: the two accepted scalars come last, and scalar 1 replaces n -
    // 2, so the public key read after the loop belongs to scalar 1. The upper bound is n - 2
    // because SM2 signing needs the inverse of 1 + d, which does not exist for d = n - 1.
    const Row rows[] = {
        {short127, SOFT_E_BAD_ARGUMENT, "block of 127 bytes"},
        {long129, SOFT_E_BAD_ARGUMENT, "block of 129 bytes"},
        {cipherOf("0000000000000000000000000000000000000000000000000000000000000000"), SOFT_E_CRYPTO, "scalar 0"},
        {cipherOf("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122"), SOFT_E_CRYPTO, "scalar n - 1"},
        {cipherOf("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123"), SOFT_E_CRYPTO, "scalar n"},
        {cipherOf("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), SOFT_E_CRYPTO, "scalar above n"},
        {cipherOf("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121"), SOFT_OK, "scalar n - 2"},
        {good, SOFT_OK, "scalar 1"},
    };
    for (const Row &row : rows) {
        BlkKeyPairEnvelope env = Envelope(ENVELOPE_KIND_SM2, ENVELOPE_FLAG_SM2, Bytes(), row.block);
        EXPECT_EQ(T().SlotImportKeyPair(m_u4Cnt, KEYSPEC_SIGNATURE, &env, 0), row.u4Expected) << row.pszWhy;
    }
    BlkPubKey pub;
    ASSERT_EQ(T().SlotExportPublicKey(m_u4Cnt, KEYSPEC_EXCHANGE, &pub), SOFT_OK);
    OracleInit();
    gcry_ctx_t ctx = nullptr;
    ASSERT_EQ(gcry_mpi_ec_new(&ctx, nullptr, "sm2p256v1"), 0u);
    // The last argument asks for a copy of the point, so it is released apart from the context.
    gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ctx, 1);
    gcry_mpi_t gx = gcry_mpi_new(0), gy = gcry_mpi_new(0);
    gcry_mpi_ec_get_affine(gx, gy, g, ctx);
    // The public key is the scalar times the base point, so scalar 1 must give the base point's
    // own coordinates. This shows that the scalar was read in the right byte order.
    EXPECT_EQ(Bytes(pub.m_sm2.m_au1X, pub.m_sm2.m_au1X + 32), OracleFixed32(gx)) << "scalar 1 gives the base point";
    EXPECT_EQ(Bytes(pub.m_sm2.m_au1Y, pub.m_sm2.m_au1Y + 32), OracleFixed32(gy));
    gcry_mpi_release(gx);
    gcry_mpi_release(gy);
    gcry_mpi_point_release(g);
    gcry_ctx_release(ctx);
}

} // namespace
