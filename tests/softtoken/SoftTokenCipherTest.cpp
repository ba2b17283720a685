// Asymmetric encryption and decryption: RSA PKCS #1 v1.5 and SM2 in the
// key's native ciphertext order, checked against libgcrypt's encryption.
#include "SoftTokenCryptoOracle.h"
#include "SoftTokenFixture.h"
#include "support/CaseNames.h"

namespace {

// MakeKey comes first in a test that uses Encrypt and Decrypt: it fills m_u4Cnt, which they pass
// on, and m_pub, which the oracle encrypts to. They work with one exchange key pair in slot 1.
class SoftTokenCipherTest : public SoftTokenTest {
protected:
    u32 m_u4Cnt = 0;
    BlkPubKey m_pub{};

    void MakeKey(u32 u4Capability, u32 u4Alg, u32 u4Bits)
    {
        SoftKeyConfig cfg = Config(1);
        cfg.u4Capability = u4Capability;
        ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
        m_u4Cnt = NewContainer(1);
        ASSERT_EQ(Login(1), SOFT_OK);
        ASSERT_EQ(T().SlotGenKeyPair(m_u4Cnt, KEYSPEC_EXCHANGE, u4Alg, u4Bits, 0), SOFT_OK);
        ASSERT_EQ(T().SlotExportPublicKey(m_u4Cnt, KEYSPEC_EXCHANGE, &m_pub), SOFT_OK);
    }
    u32 Encrypt(const Bytes &plain, Bytes *pCipher)
    {
        // The output is cleared before the input is used, so plain and *pCipher must be different
        // vectors; the same holds in Decrypt. On success the vector shrinks to the reported
        // length, on failure to nothing, so stale bytes cannot pass for a result. The literal 1 is
        // the mode.
        pCipher->assign(512, 0);
        u32 u4Len = 512;
        u32 u4Result = T().SlotAsymEncrypt(m_u4Cnt, KEYSPEC_EXCHANGE, 1, plain.data(), static_cast<u32>(plain.size()),
                                           pCipher->data(), &u4Len);
        pCipher->resize(u4Result == SOFT_OK ? u4Len : 0);
        return u4Result;
    }
    u32 Decrypt(const Bytes &cipher, Bytes *pPlain)
    {
        pPlain->assign(512, 0);
        u32 u4Len = 512;
        u32 u4Result = T().SlotAsymDecrypt(m_u4Cnt, KEYSPEC_EXCHANGE, 1, cipher.data(), static_cast<u32>(cipher.size()),
                                           pPlain->data(), &u4Len);
        pPlain->resize(u4Result == SOFT_OK ? u4Len : 0);
        return u4Result;
    }
};

// Bytes at the very end of a readable page that an inaccessible page
// follows: a read past them faults at once instead of going unseen.
class PageEndBytes {
public:
    // Data() stays null if the allocation or the protection change fails or the data is longer
    // than a page, so tests check it before use. The destructor releases the pages in that case
    // too.
    explicit PageEndBytes(const Bytes &data)
    {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        m_uPage = si.dwPageSize;
        m_pu1Base = static_cast<u8 *>(VirtualAlloc(nullptr, 2 * m_uPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD dwOld = 0;
        if (m_pu1Base == nullptr || data.size() > m_uPage
            || !VirtualProtect(m_pu1Base + m_uPage, m_uPage, PAGE_NOACCESS, &dwOld))
            return;
        // The data ends exactly where the second page begins: with 4096-byte pages, 16 bytes start
        // at offset 4080 and the first byte past them is at 4096, which cannot be read. The start
        // has no particular alignment.
        m_pu1Data = m_pu1Base + m_uPage - data.size();
        std::memcpy(m_pu1Data, data.data(), data.size());
    }
    ~PageEndBytes()
    {
        if (m_pu1Base != nullptr)
            VirtualFree(m_pu1Base, 0, MEM_RELEASE);
    }
    PageEndBytes(const PageEndBytes &) = delete;
    PageEndBytes &operator=(const PageEndBytes &) = delete;
    const u8 *Data() const { return m_pu1Data; }
private:
    size_t m_uPage = 0;
    u8 *m_pu1Base = nullptr;
    u8 *m_pu1Data = nullptr;
};

// C1 takes 64 bytes, C3 takes 32 and C2 the rest, so the input needs at least 96 bytes or uC2
// wraps. For a 21-byte plaintext the ciphertext has 117 bytes: C1C2C3 has C2 at 64 to 84 and C3 at
// 85 to 116, and the result has C3 at 64 to 95 and C2 at 96 to 116.
Bytes Reorder(const Bytes &cipher, bool bToC1C3C2)
{
    size_t uC2 = cipher.size() - 96;
    Bytes out(cipher.begin(), cipher.begin() + 64);
    if (bToC1C3C2) {  // from C1 C2 C3
        out.insert(out.end(), cipher.end() - 32, cipher.end());
        out.insert(out.end(), cipher.begin() + 64, cipher.begin() + 64 + static_cast<std::ptrdiff_t>(uC2));
    } else {          // from C1 C3 C2
        out.insert(out.end(), cipher.begin() + 96, cipher.end());
        out.insert(out.end(), cipher.begin() + 64, cipher.begin() + 96);
    }
    return out;
}

TEST_F(SoftTokenCipherTest, RsaRoundTripsAndDecryptsLibgcryptCiphertext)
{
    MakeKey(0, ALG_RSA, 1024);
    const Bytes plain(117, '1');  // modulus length - 11, as the driver's self-test uses
    Bytes cipher, back;
    ASSERT_EQ(Encrypt(plain, &cipher), SOFT_OK);
    EXPECT_EQ(cipher.size(), 128u);
    ASSERT_EQ(Decrypt(cipher, &back), SOFT_OK);
    EXPECT_EQ(back, plain);
    Bytes cipher2;
    ASSERT_EQ(Encrypt(plain, &cipher2), SOFT_OK);
    EXPECT_NE(cipher, cipher2) << "fresh padding";

    const Bytes key24 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    Bytes foreign = OracleRsaEncrypt(m_pub, key24);
    ASSERT_EQ(foreign.size(), 128u);
    ASSERT_EQ(Decrypt(foreign, &back), SOFT_OK);
    EXPECT_EQ(back, key24);

    // One changed ciphertext bit scrambles the whole decrypted block, which then all but surely
    // lacks the leading 00 02 of the padding.
    foreign[5] ^= 0x40;
    EXPECT_EQ(Decrypt(foreign, &back), SOFT_E_CRYPTO) << "broken padding";
    EXPECT_EQ(Encrypt(Bytes(118, '1'), &cipher), SOFT_E_BAD_ARGUMENT) << "longer than modulus - 11";
    EXPECT_EQ(Decrypt(Bytes(127, 1), &back), SOFT_E_BAD_ARGUMENT) << "not the modulus length";
}

TEST_F(SoftTokenCipherTest, Rsa2048RoundTrip)
{
    MakeKey(0, ALG_RSA, 2048);
    // 256 - 11 = 245, the longest plaintext for a 2048-bit modulus.
    const Bytes plain(245, '1');
    Bytes cipher, back;
    ASSERT_EQ(Encrypt(plain, &cipher), SOFT_OK);
    EXPECT_EQ(cipher.size(), 256u);
    ASSERT_EQ(Decrypt(cipher, &back), SOFT_OK);
    EXPECT_EQ(back, plain);
}

// bNativeC1C3C2 restates what u4Capability tells the token, so the two have to agree in each case.
struct OrderCase {
    u32 u4Capability;
    bool bNativeC1C3C2;
    const char *pszName;
};

class SoftTokenSm2OrderTest : public SoftTokenCipherTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SoftTokenSm2OrderTest, NativeOrderOnlyAndLibgcryptInterop)
{
    const OrderCase &oc = GetParam();
    MakeKey(oc.u4Capability, ALG_SM2, 256);
    const Bytes plain(21, '1');
    Bytes cipher, back;
    ASSERT_EQ(Encrypt(plain, &cipher), SOFT_OK);
    ASSERT_EQ(cipher.size(), 96u + plain.size());
    // Encryption emits C1C2C3 whatever the capability; decryption takes the native order.
    const Bytes native = oc.bNativeC1C3C2 ? Reorder(cipher, true) : cipher;
    // With a C1C2C3 key, native is cipher itself, so this check would contradict the successful
    // decryption that follows.
    if (oc.bNativeC1C3C2) {
        EXPECT_EQ(Decrypt(cipher, &back), SOFT_E_CRYPTO) << "its own C1C2C3 is not taken back";
    }
    ASSERT_EQ(Decrypt(native, &back), SOFT_OK);
    EXPECT_EQ(back, plain);
    // The inverted flag turns the native order into the other one: C1C3C2 goes back to C1C2C3, and
    // C1C2C3 becomes C1C3C2. The token then takes bytes of C2 for C3 and the hash does not match.
    EXPECT_EQ(Decrypt(Reorder(native, !oc.bNativeC1C3C2), &back), SOFT_E_CRYPTO) << "the other order fails";

    // libgcrypt's ciphertext (C1 = 04||x||y without the 04) in the native order.
    const Bytes secret = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    Bytes foreign;
    u32 u4Result = SOFT_E_CRYPTO;
    // A libgcrypt ciphertext may be refused, so the loop makes new ones until one decrypts, up to
    // OracleSm2Tries times. Starting from SOFT_E_CRYPTO gets the loop going and fails the test if
    // no try succeeds. Afterwards foreign holds the accepted ciphertext, which the off-curve check
    // relies on.
    for (int i = 0; i < OracleSm2Tries && u4Result != SOFT_OK; ++i) {
        foreign = OracleSm2Encrypt(m_pub, secret, oc.bNativeC1C3C2);
        ASSERT_EQ(foreign.size(), 128u);
        u4Result = Decrypt(foreign, &back);
    }
    ASSERT_EQ(u4Result, SOFT_OK);
    EXPECT_EQ(back, secret);
    Bytes otherOrder = OracleSm2Encrypt(m_pub, secret, !oc.bNativeC1C3C2);
    EXPECT_EQ(Decrypt(otherOrder, &back), SOFT_E_CRYPTO);

    Bytes offCurve = foreign;
    // Byte 10 lies in the x half of C1. The unchanged ciphertext has just decrypted, so this bit
    // alone causes the refusal.
    offCurve[10] ^= 1;
    EXPECT_EQ(Decrypt(offCurve, &back), SOFT_E_CRYPTO) << "C1 not on the curve";
}

INSTANTIATE_TEST_SUITE_P(Orders, SoftTokenSm2OrderTest,
                         ::testing::Values(OrderCase{0, false, "C1C2C3"},
                                           OrderCase{TOKEN_CAP_SM2_C1C3C2, true, "C1C3C2"}),
                         [](const ::testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.pszName); });

// A device that decrypts C1C3C2 (capability bit 24) but encrypts in an order
// a test fixes; by default it encrypts C1C2C3.
TEST_F(SoftTokenCipherTest, EncryptOrderCanBeFixedApartFromNativeOrder)
{
    MakeKey(TOKEN_CAP_SM2_C1C3C2, ALG_SM2, 256);
    ASSERT_EQ(C().SetSm2EncryptOrder(1, SOFT_SM2_ENCRYPT_C1C2C3), SOFT_OK);
    const Bytes plain(21, '1');
    Bytes cipher, back;
    ASSERT_EQ(Encrypt(plain, &cipher), SOFT_OK);
    EXPECT_EQ(Decrypt(cipher, &back), SOFT_E_CRYPTO) << "decryption stays in the native order";
    ASSERT_EQ(Decrypt(Reorder(cipher, true), &back), SOFT_OK);
    EXPECT_EQ(back, plain);
    ASSERT_EQ(C().SetSm2EncryptOrder(1, SOFT_SM2_ENCRYPT_C1C3C2), SOFT_OK);
    ASSERT_EQ(Encrypt(plain, &cipher), SOFT_OK);
    ASSERT_EQ(Decrypt(cipher, &back), SOFT_OK);
    EXPECT_EQ(back, plain);
    // SOFT_SM2_ENCRYPT_NATIVE returns to the default output, C1C2C3, even on a key that decrypts
    // C1C3C2, so the result needs Reorder again.
    ASSERT_EQ(C().SetSm2EncryptOrder(1, SOFT_SM2_ENCRYPT_NATIVE), SOFT_OK);
    ASSERT_EQ(Encrypt(plain, &cipher), SOFT_OK);
    EXPECT_EQ(Decrypt(cipher, &back), SOFT_E_CRYPTO) << "the default emits C1C2C3";
    ASSERT_EQ(Decrypt(Reorder(cipher, true), &back), SOFT_OK);
    EXPECT_EQ(C().SetSm2EncryptOrder(1, 3), SOFT_E_BAD_ARGUMENT);
    EXPECT_EQ(C().SetSm2EncryptOrder(2, SOFT_SM2_ENCRYPT_NATIVE), SOFT_E_NO_KEY);
}

TEST_F(SoftTokenCipherTest, DecryptionNeedsPinEncryptionDoesNot)
{
    MakeKey(0, ALG_SM2, 256);
    // Taking the key out and putting it back ends the login but keeps the key pair and the
    // validity of m_u4Cnt: encryption still works, while decryption has to wait for the PIN.
    ASSERT_EQ(C().RemoveKey(1), SOFT_OK);
    ASSERT_EQ(C().ReinsertKey(1), SOFT_OK);
    Bytes cipher, back;
    ASSERT_EQ(Encrypt(Bytes(8, 'p'), &cipher), SOFT_OK);
    EXPECT_EQ(Decrypt(cipher, &back), SOFT_E_NOT_LOGGED_IN);
    ASSERT_EQ(Login(1), SOFT_OK);
    EXPECT_EQ(Decrypt(cipher, &back), SOFT_OK);
}

TEST_F(SoftTokenCipherTest, OutputCapacityAndArguments)
{
    MakeKey(0, ALG_SM2, 256);
    const Bytes plain(40, 'q');
    Bytes out(200);
    // A 40-byte plaintext needs 40 + 96 = 136 bytes, so 135 is one short. The failed call writes
    // the needed size to u4Len, which is therefore set again before the next call.
    u32 u4Len = 135;
    EXPECT_EQ(T().SlotAsymEncrypt(m_u4Cnt, KEYSPEC_EXCHANGE, 1, plain.data(), 40, out.data(), &u4Len), SOFT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(u4Len, 136u);
    u4Len = 200;
    EXPECT_EQ(T().SlotAsymEncrypt(m_u4Cnt, KEYSPEC_EXCHANGE, 2, plain.data(), 40, out.data(), &u4Len), SOFT_E_BAD_ARGUMENT)
        << "mode other than 1";
    EXPECT_EQ(T().SlotAsymEncrypt(m_u4Cnt, KEYSPEC_SIGNATURE, 1, plain.data(), 40, out.data(), &u4Len), SOFT_E_NO_KEYPAIR);
    ASSERT_EQ(T().SlotAsymEncrypt(m_u4Cnt, KEYSPEC_EXCHANGE, 1, plain.data(), 40, out.data(), &u4Len), SOFT_OK);
    Bytes back(39);
    u32 u4Back = 39;
    EXPECT_EQ(T().SlotAsymDecrypt(m_u4Cnt, KEYSPEC_EXCHANGE, 1, out.data(), u4Len, back.data(), &u4Back), SOFT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(u4Back, 40u);
    EXPECT_EQ(T().SlotAsymDecrypt(m_u4Cnt, KEYSPEC_EXCHANGE, 1, out.data(), 96, back.data(), &u4Back), SOFT_E_CRYPTO)
        << "no room for any C2";
}

// Lengths from outside are checked against the modulus or the SM2 cap
// before the input is read: the 16 real bytes end at an inaccessible page.
TEST_F(SoftTokenCipherTest, LyingLengthsAreRefusedBeforeTheInputIsRead)
{
    Insert(1);
    ASSERT_EQ(Login(1), SOFT_OK);
    u32 u4Rsa = NewContainer(1, "rsa");
    u32 u4Sm2 = NewContainer(1, "sm2");
    ASSERT_EQ(T().SlotGenKeyPair(u4Rsa, KEYSPEC_EXCHANGE, ALG_RSA, 1024, 0), SOFT_OK);
    ASSERT_EQ(T().SlotGenKeyPair(u4Sm2, KEYSPEC_EXCHANGE, ALG_SM2, 256, 0), SOFT_OK);
    PageEndBytes input(Bytes(16, 0x31));
    ASSERT_NE(input.Data(), nullptr);
    struct Row { u32 u4Cnt; bool bEncrypt; u32 u4Len; const char *pszWhy; };
    // The limits follow from the fixed overheads. For RSA, 118 + 11 = 129 passes 128, and
    // 0xFFFFFFFF + 11 wraps to 10 in 32 bits. For SM2, 417 + 96 = 513 passes 512, and 0xFFFFFFA0 +
    // 96 wraps to 0. A check that adds in 32 bits and then compares would let the wrapped values
    // through.
    const Row rows[] = {
        {u4Rsa, true, 118, "RSA plaintext longer than modulus - 11"},
        {u4Rsa, true, 0xFFFFFFFF, "RSA plaintext length that wraps past the padding check"},
        {u4Rsa, false, 129, "RSA ciphertext longer than the modulus"},
        {u4Rsa, false, 0x80000000, "RSA ciphertext of 2 GB"},
        {u4Sm2, true, 417, "SM2 plaintext whose ciphertext exceeds 512 bytes"},
        {u4Sm2, true, 0xFFFFFFA0, "SM2 plaintext whose ciphertext length wraps to 0"},
        {u4Sm2, false, 513, "SM2 ciphertext longer than 512 bytes"},
        {u4Sm2, false, 0xFFFFFFFF, "SM2 ciphertext of 4 GB"},
    };
    for (const Row &row : rows) {
        Bytes out(512);
        u32 u4OutLen = 512;
        // Each row's length exceeds the 16 bytes behind input.Data(), so a token that read them
        // all first would hit the inaccessible page instead of returning a code.
        u32 u4Result = row.bEncrypt
                           ? T().SlotAsymEncrypt(row.u4Cnt, KEYSPEC_EXCHANGE, 1, input.Data(), row.u4Len, out.data(), &u4OutLen)
                           : T().SlotAsymDecrypt(row.u4Cnt, KEYSPEC_EXCHANGE, 1, input.Data(), row.u4Len, out.data(), &u4OutLen);
        EXPECT_EQ(u4Result, SOFT_E_BAD_ARGUMENT) << row.pszWhy;
    }

    // The cap itself: 416 bytes make a 512-byte ciphertext, read to the last byte and no further.
    const Bytes plain(416, 0x5C);
    PageEndBytes longest(plain);
    Bytes cipher(512);
    u32 u4Len = 512;
    ASSERT_EQ(T().SlotAsymEncrypt(u4Sm2, KEYSPEC_EXCHANGE, 1, longest.Data(), 416, cipher.data(), &u4Len), SOFT_OK);
    ASSERT_EQ(u4Len, 512u);
    PageEndBytes cipherAtEnd(cipher);
    Bytes back(512);
    u32 u4Back = 512;
    ASSERT_EQ(T().SlotAsymDecrypt(u4Sm2, KEYSPEC_EXCHANGE, 1, cipherAtEnd.Data(), 512, back.data(), &u4Back), SOFT_OK);
    back.resize(u4Back);
    EXPECT_EQ(back, plain);
}

// u4Coord chooses the coordinate that starts with a zero byte: 0 for x2, 1 for y2.
struct ZeroLeadCase {
    u32 u4Coord;
    u32 u4Capability;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(ZeroLeadCase)

class SoftTokenSm2ZeroLeadTest : public SoftTokenCipherTest, public ::testing::WithParamInterface<ZeroLeadCase> {};

// x2 and y2 keep their leading zero bytes in the KDF and in C3; the form that
// strips them (as some libraries do) is another ciphertext and fails.
TEST_P(SoftTokenSm2ZeroLeadTest, DecryptsStandardFormRefusesStrippedForm)
{
    const ZeroLeadCase &zc = GetParam();
    MakeKey(zc.u4Capability, ALG_SM2, 256);
    const Bytes secret = {0x7E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    OracleSm2Cipher cipher;
    // The oracle looks for a k that gives the chosen coordinate a leading zero, and the search can
    // come up empty, hence the assertion.
    ASSERT_TRUE(OracleSm2EncryptStandard(m_pub, secret, zc.u4Coord, &cipher)) << "no k gave the leading zero";
    ASSERT_NE(cipher.standard, cipher.stripped);
    bool bC1C3C2 = (zc.u4Capability & TOKEN_CAP_SM2_C1C3C2) != 0;
    Bytes back;
    // The oracle's ciphertexts are in C1C2C3 order, so a key with the other native order gets them
    // through Reorder.
    ASSERT_EQ(Decrypt(bC1C3C2 ? Reorder(cipher.standard, true) : cipher.standard, &back), SOFT_OK);
    EXPECT_EQ(back, secret);
    // Stripping a zero changes the input of both the KDF and the hash, so C2 and C3 differ from
    // what the token derives and the hash check fails.
    EXPECT_EQ(Decrypt(bC1C3C2 ? Reorder(cipher.stripped, true) : cipher.stripped, &back), SOFT_E_CRYPTO);
}

// The two cases pair each coordinate with a different native order, so both orders are covered
// without running all four combinations.
INSTANTIATE_TEST_SUITE_P(Coordinates, SoftTokenSm2ZeroLeadTest,
                         ::testing::Values(ZeroLeadCase{0, 0, "x2 zero first C1C2C3"},
                                           ZeroLeadCase{1, TOKEN_CAP_SM2_C1C3C2, "y2 zero first C1C3C2"}),
                         CaseNameFromWhy());

} // namespace
