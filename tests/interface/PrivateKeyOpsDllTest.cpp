// DoWithRSAPrivateKey and DoWithSM2PrivateKey4Sign through the real DLL and
// the software token; signatures and ciphertexts checked with Windows' bcrypt.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DllFixture.h"
#include "TestKeyMaterial.h"
#include "interface/PrivateKeyOps.h"

namespace {

// Generates keys, signs and decrypts through the exports of the loaded DLL and lets Windows'
// bcrypt judge the results, so no check relies on the driver's own cryptography. SetUp puts a
// default key into the token; Generate then creates the key pair that a tail names and returns its
// public halves as DER, and Rsa uses the private half under the same tail. A tail must therefore
// be generated before a call on it can succeed. The token's call counters and injected faults are
// shared by the steps of a test, and they show whether locks and hash objects were given back.
constexpr char kTarnId[] = "QUILLONKEY000042";
// Ports count from 0 and slots from 1, so this must stay kPort + 1; otherwise the key is inserted
// where the calls do not look for it.
constexpr u32 kSlot = 3; // USB port 2
constexpr int kPort = 2;

class PrivateKeyOpsDll : public DllFixture {
protected:
    void SetUp() override
    {
        DllFixture::SetUp();
        StartDriver();
        // Comes after the driver has started and before any test body. The serial must be kTarnId,
        // because every identifier built by KeyId begins with it.
        ASSERT_EQ(0u, m_token.InsertDefaultKey(kSlot, kTarnId));
        InitGcrypt();
    }
    // Sixteen characters of serial and a two-character tail: "0D" gives QUILLONKEY0000420D.
    std::string KeyId(const char *pszTail) const { return std::string(kTarnId) + pszTail; }

    // Generates and returns the signature and temporary DER public keys.
    void Generate(const char *pszTail, int iTempBits, std::vector<u8> *pSign, std::vector<u8> *pTemp)
    {
        std::array<u8, 300> au1Sign{}, au1Temp{};
        int iSignLen = 0, iTempLen = 0;
        // ASSERT_EQ works only in a function returning void, so the keys go out through pointers.
        // When generation fails, the caller's vectors keep what they held.
        ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(KeyId(pszTail).c_str(), kPort, au1Sign.data(), &iSignLen, iTempBits,
                                               au1Temp.data(), &iTempLen));
        pSign->assign(au1Sign.begin(), au1Sign.begin() + iSignLen);
        // Callers of a single key pass a temporary length of 0 and no vector, as the SM2 test
        // does.
        if (pTemp != nullptr) {
            pTemp->assign(au1Temp.begin(), au1Temp.begin() + iTempLen);
        }
    }
    // Flag 0 signs a padded block, flag 1 decrypts. The result is the export's own return value,
    // and pOut is replaced only when that is 1, so after a failure it still holds its earlier
    // content.
    int Rsa(const char *pszTail, const std::vector<u8> &vIn, int iFlag, std::vector<u8> *pOut)
    {
        std::array<u8, RSA_OUTPUT_CAPACITY> au1Out{};
        int iOutLen = 0;
        int iReturned = m_dll.pfnDoWithRSAPrivateKey(KeyId(pszTail).c_str(), kPort, vIn.data(),
                                                     static_cast<int>(vIn.size()), iFlag, au1Out.data(), &iOutLen);
        if (iReturned == 1) {
            pOut->assign(au1Out.begin(), au1Out.begin() + iOutLen);
        }
        return iReturned;
    }
    // Compares running totals in pairs, so it can be called after any number of operations, failed
    // ones included. One lock or hash object left behind makes the totals differ from then on.
    void ExpectBalancedSlotUse()
    {
        EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_LOCK), m_token.pfnCallCount(SLOT_ENTRY_UNLOCK));
        EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_CREATEHASH), m_token.pfnCallCount(SLOT_ENTRY_DESTROYHASH));
    }
};

// One RSA-2048 double key with a 1024-bit temporary key serves the whole test,
// so that only one 2048-bit generation runs.
TEST_F(PrivateKeyOpsDll, Rsa2048SignaturesVerifyWithBcryptAndTheTemporaryKeyDecrypts)
{
    std::vector<u8> vSignKey, vTempKey;
    Generate("0D", 1024, &vSignKey, &vTempKey);
    // A 2048-bit modulus takes 257 bytes with its leading 0x00 and 4 of header, a three-byte
    // exponent takes 5, and the sequence header 4: 270. For 1024 bits it is 129 + 3, 5 and 3: 140.
    ASSERT_EQ(270u, vSignKey.size());
    ASSERT_EQ(140u, vTempKey.size());

    const std::vector<u8> vMessage = {'e', 'n', 'r', 'o', 'l', 'm', 'e', 'n', 't'};
    const struct { u32 u4HashId; const wchar_t *pszAlg; std::vector<u8> vHash; } rows[] = {
        {HASH_SHA256, BCRYPT_SHA256_ALGORITHM, Sha256(vMessage)},
        {HASH_SHA1, BCRYPT_SHA1_ALGORITHM, Sha1(vMessage)},
    };
    for (const auto &row : rows) {
        std::vector<u8> vSignature;
        ASSERT_EQ(1, Rsa("0D", SignatureBlock(row.u4HashId, row.vHash, 256), 0, &vSignature));
        ASSERT_EQ(256u, vSignature.size());
        EXPECT_TRUE(BcryptVerifyPkcs1(vSignKey, row.pszAlg, row.vHash, vSignature)) << std::hex << row.u4HashId;
        EXPECT_FALSE(BcryptVerifyPkcs1(vTempKey, row.pszAlg, row.vHash, vSignature));
    }

    // The authority encrypts under the temporary key; the client gets a fresh
    // type-2 block of the identifier's modulus length around the message.
    const std::vector<u8> vSecret = {0x24, 0x00, 0x13, 0x37, 0x42, 0x99, 0x01, 0x02};
    // 128 bytes go in because the temporary key has 1024 bits, yet the blocks below are 256 long:
    // their length follows the identifier's 2048-bit key, not the key that decrypts.
    const std::vector<u8> vCipher = BcryptEncryptPkcs1(vTempKey, vSecret);
    ASSERT_EQ(128u, vCipher.size());
    std::vector<u8> vBlock1, vBlock2;
    ASSERT_EQ(1, Rsa("0D", vCipher, 1, &vBlock1));
    ASSERT_EQ(1, Rsa("0D", vCipher, 1, &vBlock2));
    for (const std::vector<u8> *pBlock : {&vBlock1, &vBlock2}) {
        ASSERT_EQ(256u, pBlock->size());
        EXPECT_EQ(0x00, (*pBlock)[0]);
        EXPECT_EQ(0x02, (*pBlock)[1]);
        // The secret contains a 0x00 itself, so the separator is looked for at its computed place,
        // 256 - 8 - 1 = 247, and not by searching for a zero.
        EXPECT_EQ(0x00, (*pBlock)[256 - vSecret.size() - 1]);
        EXPECT_TRUE(std::equal(vSecret.begin(), vSecret.end(), pBlock->end() - vSecret.size()));
    }
    EXPECT_NE(vBlock1, vBlock2);
    // A ciphertext under the signature key does not decrypt with the exchange key.
    std::vector<u8> vWrong;
    EXPECT_EQ(0, Rsa("0D", BcryptEncryptPkcs1(vSignKey, vSecret), 1, &vWrong));
    ExpectBalancedSlotUse();
}

TEST_F(PrivateKeyOpsDll, Rsa1024KeyWithoutExchangeKeyDecryptsWithTheSignatureKey)
{
    std::vector<u8> vSignKey, vTempKey;
    Generate("0C", 1024, &vSignKey, &vTempKey);
    // With no exchange key in the container, the signature key is handed out in both places, so
    // encrypting under either one reaches the same private key.
    ASSERT_EQ(vSignKey, vTempKey);
    const std::vector<u8> vSecret(24, 0x5C);
    std::vector<u8> vBlock;
    ASSERT_EQ(1, Rsa("0C", BcryptEncryptPkcs1(vSignKey, vSecret), 1, &vBlock));
    ASSERT_EQ(128u, vBlock.size());
    EXPECT_TRUE(std::equal(vSecret.begin(), vSecret.end(), vBlock.end() - vSecret.size()));

    const std::vector<u8> vHash = Sha256({'x'});
    std::vector<u8> vSignature;
    ASSERT_EQ(1, Rsa("0C", SignatureBlock(HASH_SHA256, vHash, 128), 0, &vSignature));
    EXPECT_TRUE(BcryptVerifyPkcs1(vSignKey, BCRYPT_SHA256_ALGORITHM, vHash, vSignature));
    // A 2048-bit block on this 1024-bit key is refused before the device signs.
    const u32 u4SignsBefore = m_token.pfnCallCount(SLOT_ENTRY_SIGNHASH);
    // The earlier signature is already in the counter, so the refusal is shown by an unchanged
    // count and not by zero.
    EXPECT_EQ(0, Rsa("0C", SignatureBlock(HASH_SHA256, vHash, 256), 0, &vSignature));
    EXPECT_EQ(u4SignsBefore, m_token.pfnCallCount(SLOT_ENTRY_SIGNHASH));
    ExpectBalancedSlotUse();
}

TEST_F(PrivateKeyOpsDll, TokenFailuresReturnZeroAndReleaseLockAndHash)
{
    std::vector<u8> vSignKey;
    Generate("14", 0, &vSignKey, nullptr); // SM2 single key in container 2
    const std::vector<u8> vDigest(32, 0x31);
    std::array<u8, SM2_OUTPUT_CAPACITY> au1Out{};
    for (u32 u4Entry : {static_cast<u32>(SLOT_ENTRY_SETHASHVALUE), static_cast<u32>(SLOT_ENTRY_VERIFYPIN),
                        static_cast<u32>(SLOT_ENTRY_SIGNHASH)}) {
        m_token.pfnInjectFault(u4Entry, 0x5A0000F3, 1);
        int iOutLen = -5;
        EXPECT_EQ(0, m_dll.pfnDoWithSM2PrivateKey4Sign(KeyId("14").c_str(), kPort, vDigest.data(), 32, au1Out.data(),
                                                       &iOutLen))
            << u4Entry;
        EXPECT_EQ(-5, iOutLen) << u4Entry;
        ExpectBalancedSlotUse();
        if (u4Entry == SLOT_ENTRY_VERIFYPIN) {
            // A refused PIN is held back from the key until it is put in again.
            ASSERT_EQ(0u, m_token.pfnRemoveKey(kSlot));
            ASSERT_EQ(0u, m_token.pfnReinsertKey(kSlot));
        }
    }
    int iOutLen = 0;
    EXPECT_EQ(1, m_dll.pfnDoWithSM2PrivateKey4Sign(KeyId("14").c_str(), kPort, vDigest.data(), 32, au1Out.data(),
                                                   &iOutLen));
    DerInteger r, s;
    EXPECT_TRUE(ParseDerIntegerPair(std::vector<u8>(au1Out.begin(), au1Out.begin() + iOutLen), &r, &s));
    // Fixed-width integers: 32 content bytes, 33 with a 0x00 before a set top bit.
    EXPECT_TRUE(r.vContent.size() == 32 || (r.vContent.size() == 33 && r.vContent[0] == 0));
    EXPECT_TRUE(s.vContent.size() == 32 || (s.vContent.size() == 33 && s.vContent[0] == 0));
    ExpectBalancedSlotUse();
}

TEST_F(PrivateKeyOpsDll, NullPointersAndWrongKeysReturnZeroWithoutTouchingTheDevice)
{
    const std::vector<u8> vIn(128, 1);
    std::array<u8, 256> au1Out{};
    int iLen = 0;
    EXPECT_EQ(0, m_dll.pfnDoWithRSAPrivateKey(KeyId("00").c_str(), kPort, vIn.data(), 128, 0, au1Out.data(), nullptr));
    EXPECT_EQ(0, m_dll.pfnDoWithRSAPrivateKey(KeyId("00").c_str(), kPort, nullptr, 128, 1, au1Out.data(), &iLen));
    EXPECT_EQ(0, m_dll.pfnDoWithSM2PrivateKey4Sign(KeyId("04").c_str(), kPort, vIn.data(), 32, nullptr, &iLen));
    EXPECT_EQ(0, m_dll.pfnDoWithSM2PrivateKey4Sign(nullptr, kPort, vIn.data(), 32, au1Out.data(), &iLen));
    // The count is compared with zero, not with an earlier value, so nothing that locks the slot
    // may be added above this in the test.
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_LOCK));
    // Another key's identifier, or the right one on another port.
    EXPECT_EQ(0, m_dll.pfnDoWithRSAPrivateKey("QUILLONKEY00004300", kPort, vIn.data(), 128, 0, au1Out.data(), &iLen));
    // Port 3 stands for slot 4, where this test has inserted no key.
    EXPECT_EQ(0, m_dll.pfnDoWithRSAPrivateKey(KeyId("00").c_str(), kPort + 1, vIn.data(), 128, 0, au1Out.data(), &iLen));
    EXPECT_EQ(0u, m_token.pfnCallCount(SLOT_ENTRY_LOCK));
}

} // namespace
