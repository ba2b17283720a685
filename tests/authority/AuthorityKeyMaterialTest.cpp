// The authority's encryption key pairs and key material, taken apart the way
// the driver walks them and opened with keys the test holds.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "AuthorityOracle.h"
#include "authority/TestAuthority.h"
#include "support/CaseNames.h"

namespace authority {
inline void PrintTo(Sm2Order order, std::ostream *pOut)
{
    *pOut << (order == Sm2Order::C1C3C2 ? "C1C3C2" : "C1C2C3");
}
} // namespace authority

namespace {

using authority::Bytes;
using authority::KeyClass;
using authority::Sm2Order;

Bytes Reversed(const u8 *pu1, size_t uLen)
{
    return Bytes(std::reverse_iterator<const u8 *>(pu1 + uLen), std::reverse_iterator<const u8 *>(pu1));
}

// crypt32 decodes the RSAPrivateKey; its fields are consistent (p q = n,
// e d = 1 mod p - 1 and q - 1, the CRT values) and its modulus is the public key's.
void ExpectRsaPrivateKeyOf(const Bytes &vPrivateKeyDer, const Bytes &vPublicKeyDer, u32 u4Bits)
{
    BYTE *pbBlob = nullptr;
    DWORD cbBlob = 0;
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, vPrivateKeyDer.data(),
                                    static_cast<DWORD>(vPrivateKeyDer.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr,
                                    &pbBlob, &cbBlob))
        << "crypt32 does not decode the RSAPrivateKey: " << GetLastError();
    const RSAPUBKEY *pRsa = reinterpret_cast<const RSAPUBKEY *>(pbBlob + sizeof(BLOBHEADER));
    EXPECT_EQ(u4Bits, pRsa->bitlen);
    EXPECT_EQ(65537u, pRsa->pubexp);
    const size_t uMod = u4Bits / 8, uHalf = u4Bits / 16;
    const u8 *pu1 = pbBlob + sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    const Bytes n = Reversed(pu1, uMod), p = Reversed(pu1 + uMod, uHalf), q = Reversed(pu1 + uMod + uHalf, uHalf),
                dp = Reversed(pu1 + uMod + 2 * uHalf, uHalf), dq = Reversed(pu1 + uMod + 3 * uHalf, uHalf),
                qInv = Reversed(pu1 + uMod + 4 * uHalf, uHalf), d = Reversed(pu1 + uMod + 5 * uHalf, uMod);
    LocalFree(pbBlob);

    std::vector<oracle::Bytes> vPub = oracle::SequenceElements(vPublicKeyDer);
    ASSERT_EQ(2u, vPub.size());
    Bytes vPubN = oracle::ContentOf(vPub[0]);
    if (vPubN.size() > uMod && vPubN[0] == 0)
        vPubN.erase(vPubN.begin());
    EXPECT_EQ(vPubN, n) << "the private key is not the certified key's";

    gcry_mpi_t mn = oracle::MpiOf(n), mp = oracle::MpiOf(p), mq = oracle::MpiOf(q), md = oracle::MpiOf(d),
               mdp = oracle::MpiOf(dp), mdq = oracle::MpiOf(dq), mqi = oracle::MpiOf(qInv);
    gcry_mpi_t me = gcry_mpi_set_ui(nullptr, 65537), t = gcry_mpi_new(0), m1 = gcry_mpi_new(0), one = gcry_mpi_set_ui(nullptr, 1);
    gcry_mpi_mul(t, mp, mq);
    EXPECT_EQ(0, gcry_mpi_cmp(t, mn)) << "p q != n";
    for (gcry_mpi_t prime : {mp, mq}) {
        gcry_mpi_sub_ui(m1, prime, 1);
        gcry_mpi_mulm(t, md, me, m1);
        EXPECT_EQ(0, gcry_mpi_cmp(t, one)) << "e d != 1 mod a prime - 1";
        gcry_mpi_mod(t, md, m1);
        EXPECT_EQ(0, gcry_mpi_cmp(t, prime == mp ? mdp : mdq)) << "CRT exponent";
    }
    gcry_mpi_mulm(t, mqi, mq, mp);
    EXPECT_EQ(0, gcry_mpi_cmp(t, one)) << "qInv q != 1 mod p";
    for (gcry_mpi_t m : {mn, mp, mq, md, mdp, mdq, mqi, me, t, m1, one})
        gcry_mpi_release(m);
}

TEST(AuthorityKeyMaterial, Rsa1024MaterialIsTheRsaPrivateKeyOfTheCertifiedKey)
{
    authority::EncryptionKeyPair pair;
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(KeyClass::Rsa1024, &pair));
    Bytes vMaterial;
    ASSERT_TRUE(authority::BuildKeyMaterial(pair, Bytes(), Sm2Order::C1C3C2, &vMaterial));
    EXPECT_EQ(pair.vPrivateKey, vMaterial);
    ExpectRsaPrivateKeyOf(vMaterial, pair.vPublicKeyDer, 1024);
}

class Rsa2048Envelope : public ::testing::TestWithParam<u32> {};

// The driver passes the contents of the fourth and fifth elements to the
// device; the device unwraps the session key with the key named by keySpec
// and deciphers the private key with it.
TEST_P(Rsa2048Envelope, OpensWithTheWrappingKeyToTheRsaPrivateKey)
{
    const u32 u4WrapBits = GetParam();
    oracle::TestKey wrapping;
    ASSERT_TRUE(wrapping.GenerateRsa(u4WrapBits));
    authority::EncryptionKeyPair pair;
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(KeyClass::Rsa2048, &pair));
    ExpectRsaPrivateKeyOf(pair.vPrivateKey, pair.vPublicKeyDer, 2048);
    Bytes vMaterial;
    ASSERT_TRUE(authority::BuildKeyMaterial(pair, wrapping.Der(), Sm2Order::C1C3C2, &vMaterial));

    ASSERT_GE(vMaterial.size(), 4u);
    EXPECT_EQ(0x30, vMaterial[0]);
    EXPECT_EQ(0x82, vMaterial[1]) << "the outer length has the long form";
    const std::vector<Bytes> vElements = oracle::SequenceElements(vMaterial);
    ASSERT_EQ(5u, vElements.size());
    EXPECT_EQ((Bytes{0x02, 0x01, 0x01}), vElements[0]) << "version 1";
    EXPECT_EQ((Bytes{0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x11, 0x05, 0x00}), vElements[1])
        << "symmetric algorithm desEDE";
    EXPECT_EQ((Bytes{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00}),
              vElements[2])
        << "key algorithm rsaEncryption";
    ASSERT_EQ(0x04, vElements[3][0]);
    ASSERT_EQ(0x04, vElements[4][0]);
    const Bytes vWrapped = oracle::ContentOf(vElements[3]);
    const Bytes vEnciphered = oracle::ContentOf(vElements[4]);
    EXPECT_EQ(u4WrapBits / 8, vWrapped.size()) << "the first block is one RSA block of the wrapping key";
    EXPECT_EQ((pair.vPrivateKey.size() / 8 + 1) * 8, vEnciphered.size()) << "1 to 8 bytes of padding";

    Bytes vSessionKey;
    ASSERT_TRUE(wrapping.RsaDecrypt(vWrapped, &vSessionKey));
    ASSERT_EQ(24u, vSessionKey.size()) << "three-key TDEA";
    Bytes vPadded;
    ASSERT_TRUE(oracle::TdeaEcbDecrypt(vSessionKey, vEnciphered, &vPadded));
    const u8 u1Pad = vPadded.back();
    ASSERT_TRUE(u1Pad >= 1 && u1Pad <= 8) << "PKCS #7 padding";
    EXPECT_TRUE(std::all_of(vPadded.end() - u1Pad, vPadded.end(), [u1Pad](u8 u1) { return u1 == u1Pad; }));
    vPadded.resize(vPadded.size() - u1Pad);
    EXPECT_EQ(pair.vPrivateKey, vPadded);
}

INSTANTIATE_TEST_SUITE_P(WrappingKeyBits, Rsa2048Envelope, ::testing::Values(1024u, 2048u));

TEST(AuthorityKeyMaterial, Rsa2048EnvelopesOfOneKeyDifferInSessionKeyAndCiphertext)
{
    oracle::TestKey wrapping;
    ASSERT_TRUE(wrapping.GenerateRsa(1024));
    authority::EncryptionKeyPair pair;
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(KeyClass::Rsa2048, &pair));
    Bytes vFirst, vSecond;
    ASSERT_TRUE(authority::BuildKeyMaterial(pair, wrapping.Der(), Sm2Order::C1C3C2, &vFirst));
    ASSERT_TRUE(authority::BuildKeyMaterial(pair, wrapping.Der(), Sm2Order::C1C3C2, &vSecond));
    const std::vector<Bytes> a = oracle::SequenceElements(vFirst), b = oracle::SequenceElements(vSecond);
    ASSERT_TRUE(a.size() == 5 && b.size() == 5);
    EXPECT_NE(a[3], b[3]);
    EXPECT_NE(a[4], b[4]);
}

struct WrappingKeyCase {
    const char *pszWhy;
    Bytes vDer;
};
TARN_PRINT_CASE_AS_WHY(WrappingKeyCase)

Bytes Integer(size_t uLen, u8 u1First)
{
    Bytes v{0x02, static_cast<u8>(uLen)};
    v.push_back(u1First);
    v.insert(v.end(), uLen - 1, 0x5A);
    return v;
}

Bytes Sequence(const Bytes &a, const Bytes &b)
{
    Bytes v{0x30, static_cast<u8>(a.size() + b.size())};
    v.insert(v.end(), a.begin(), a.end());
    v.insert(v.end(), b.begin(), b.end());
    return v;
}

class Rsa2048EnvelopeRefuses : public ::testing::TestWithParam<WrappingKeyCase> {};

TEST_P(Rsa2048EnvelopeRefuses, AWrappingKeyItCannotUse)
{
    authority::EncryptionKeyPair pair;
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(KeyClass::Rsa2048, &pair));
    Bytes vMaterial{0xAA};
    EXPECT_FALSE(authority::BuildKeyMaterial(pair, GetParam().vDer, Sm2Order::C1C3C2, &vMaterial));
    EXPECT_EQ(Bytes{0xAA}, vMaterial) << "nothing written on failure";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rsa2048EnvelopeRefuses,
    ::testing::Values(WrappingKeyCase{"empty", {}},
                      WrappingKeyCase{"512-bit modulus", Sequence(Integer(64, 0xC1), {0x02, 0x03, 0x01, 0x00, 0x01})},
                      WrappingKeyCase{"trailing byte", [] {
                                          Bytes v = Sequence(Integer(100, 0x41), {0x02, 0x03, 0x01, 0x00, 0x01});
                                          v.push_back(0x00);
                                          return v;
                                      }()},
                      WrappingKeyCase{"one integer", {0x30, 0x03, 0x02, 0x01, 0x05}},
                      WrappingKeyCase{"length past the end", {0x30, 0x20, 0x02, 0x01, 0x05}}),
    CaseNameFromWhy());

class Sm2Material : public ::testing::TestWithParam<Sm2Order> {};

TEST_P(Sm2Material, DecryptsToTheScalarInTheOrderAskedAndNotInTheOther)
{
    const oracle::Order asked = GetParam() == Sm2Order::C1C3C2 ? oracle::Order::C1C3C2 : oracle::Order::C1C2C3;
    const oracle::Order other = GetParam() == Sm2Order::C1C3C2 ? oracle::Order::C1C2C3 : oracle::Order::C1C3C2;
    oracle::TestKey wrapping;
    ASSERT_TRUE(wrapping.GenerateSm2());
    authority::EncryptionKeyPair pair;
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(KeyClass::Sm2, &pair));
    ASSERT_EQ(32u, pair.vPrivateKey.size());
    // The public key is d G in the driver's DER form.
    BlkPubKey blk{};
    blk.m_u4AlgId = 2;
    blk.m_u4ModLen = 32;
    const Bytes vPoint = oracle::Sm2PointOf(pair.vPrivateKey);
    std::copy(vPoint.begin() + 1, vPoint.begin() + 33, blk.m_sm2.m_au1X);
    std::copy(vPoint.begin() + 33, vPoint.end(), blk.m_sm2.m_au1Y);
    EXPECT_EQ(oracle::DriverPublicKeyDer(blk), pair.vPublicKeyDer);

    Bytes vMaterial;
    ASSERT_TRUE(authority::BuildKeyMaterial(pair, wrapping.Der(), GetParam(), &vMaterial));
    ASSERT_EQ(131u, vMaterial.size());
    EXPECT_EQ((Bytes{0x04, 0x81, 0x80}), Bytes(vMaterial.begin(), vMaterial.begin() + 3)) << "an OCTET STRING";
    const Bytes vCipher(vMaterial.begin() + 3, vMaterial.end());
    Bytes vPlain;
    ASSERT_TRUE(oracle::Sm2Decrypt(wrapping.vD, vCipher, asked, &vPlain));
    EXPECT_EQ(pair.vPrivateKey, vPlain);
    EXPECT_FALSE(oracle::Sm2Decrypt(wrapping.vD, vCipher, other, &vPlain)) << "the hash does not match in the other order";

    // For a 32-byte scalar the two orders differ by swapping bytes 64-95 with 96-127.
    Bytes vSwapped = vCipher;
    std::swap_ranges(vSwapped.begin() + 64, vSwapped.begin() + 96, vSwapped.begin() + 96);
    ASSERT_TRUE(oracle::Sm2Decrypt(wrapping.vD, vSwapped, other, &vPlain));
    EXPECT_EQ(pair.vPrivateKey, vPlain);
}

INSTANTIATE_TEST_SUITE_P(Orders, Sm2Material, ::testing::Values(Sm2Order::C1C3C2, Sm2Order::C1C2C3),
                         [](const ::testing::TestParamInfo<Sm2Order> &info) {
                             return std::string(info.param == Sm2Order::C1C3C2 ? "C1C3C2" : "C1C2C3");
                         });

// About one ciphertext in 128 has an x2 or y2 that begins with a zero byte; a
// hash over the coordinates without their leading zeros would break exactly those.
TEST(AuthorityKeyMaterial, Sm2CiphertextsWhoseX2OrY2BeginsWithZeroDecrypt)
{
    oracle::TestKey wrapping;
    ASSERT_TRUE(wrapping.GenerateSm2());
    const Bytes vPlain(32, 0xC3);
    u32 u4Short = 0;
    for (u32 u4Try = 0; u4Try < 4000 && u4Short < 2; ++u4Try) {
        Bytes vCipher, vOut;
        ASSERT_TRUE(authority::Sm2Encrypt(wrapping.Der(), vPlain, Sm2Order::C1C3C2, &vCipher));
        bool bShort = false;
        ASSERT_TRUE(oracle::Sm2Decrypt(wrapping.vD, vCipher, oracle::Order::C1C3C2, &vOut, &bShort))
            << "attempt " << u4Try << (bShort ? " (x2 or y2 with a leading zero)" : "");
        ASSERT_EQ(vPlain, vOut);
        u4Short += bShort ? 1 : 0;
    }
    EXPECT_EQ(2u, u4Short) << "no ciphertext with a short x2 or y2 came up in 4000 tries";
}

TEST(AuthorityKeyMaterial, Sm2EncryptionRefusesAPointOffTheCurve)
{
    oracle::TestKey wrapping;
    ASSERT_TRUE(wrapping.GenerateSm2());
    BlkPubKey blk = wrapping.blk;
    blk.m_sm2.m_au1Y[31] ^= 0x01;
    Bytes vCipher;
    EXPECT_FALSE(authority::Sm2Encrypt(oracle::DriverPublicKeyDer(blk), Bytes(32, 1), Sm2Order::C1C3C2, &vCipher));
    authority::EncryptionKeyPair pair;
    ASSERT_TRUE(authority::GenerateEncryptionKeyPair(KeyClass::Sm2, &pair));
    EXPECT_FALSE(authority::BuildKeyMaterial(pair, oracle::DriverPublicKeyDer(blk), Sm2Order::C1C3C2, &vCipher));
}

} // namespace
