// Device authentication (challenge and type-3 response) and token initialisation.
#include "SoftTokenCryptoOracle.h"
#include "SoftTokenFixture.h"
#include "SoftTokenDeviceResponse.h"

namespace {

// Drives the exchange that unlocks token initialisation: fetch a challenge, derive the response
// from it and the device number, send it, then initialise. Challenge, Respond and InitToken wrap
// the slot calls for these steps, and ExpectedResponse supplies the answer a genuine caller would
// give. The order matters, because the key holds state between calls: a challenge serves one
// response, right or wrong, and a success allows one initialisation. Fetching another challenge
// voids both the earlier challenge and an authentication not yet used.
class SoftTokenDeviceAuthTest : public SoftTokenTest {
protected:
    // Fetching changes the key's state, so some tests call this for its effect and drop the
    // result. It uses EXPECT because the ASSERT macros need a function that returns void.
    static Bytes Challenge(u32 u4SlotId)
    {
        u8 au1Buf[CHALLENGE_CAPACITY];
        u32 u4Len = CHALLENGE_CAPACITY;
        EXPECT_EQ(T().SlotGetChallenge(u4SlotId, au1Buf, &u4Len), SOFT_OK);
        EXPECT_EQ(u4Len, 8u);
        return Bytes(au1Buf, au1Buf + 8);
    }
    // The response travels through the PIN call, with the PIN type marking it as device
    // authentication. A wrong one therefore gives the PIN error code.
    static u32 Respond(u32 u4SlotId, const Bytes &response)
    {
        return T().SlotVerifyPin(u4SlotId, PIN_TYPE_DEVICE_AUTH, response.data(), static_cast<u32>(response.size()));
    }
    // Passes a zeroed record, because the call rejects a null pointer.
    static u32 InitToken(u32 u4SlotId)
    {
        BlkTokenInfo zero;
        std::memset(&zero, 0, sizeof(zero));
        return T().SlotInitToken(u4SlotId, &zero);
    }
};

TEST_F(SoftTokenDeviceAuthTest, ResponseFromPersonalisationOpensInitToken)
{
    SoftKeyConfig cfg = Config(1);
    cfg.u4DeviceNumber = 0x0A0B0C0D;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    // Before a challenge has been answered, initialisation is refused.
    EXPECT_EQ(InitToken(1), SOFT_E_AUTH_REQUIRED);
    Bytes challenge = Challenge(1);
    ASSERT_EQ(Respond(1, ExpectedResponse(0x0A0B0C0D, challenge.data())), SOFT_OK);
    EXPECT_EQ(InitToken(1), SOFT_OK);
    EXPECT_EQ(InitToken(1), SOFT_E_AUTH_REQUIRED) << "one initialisation per authentication";
}

// One response computed once, apart from this code and the token's (OpenSSL's
// des-ede and Python's TripleDES agree), for the TEST personalisation:
// root key "TESTROOTKEY-0001", filler "TSTF", mask FF x 8; device number
// 0x12345678, challenge 01 23 45 67 89 AB CD EF.
TEST_F(SoftTokenDeviceAuthTest, KnownAnswerWithTestPersonalisation)
{
    const u8 au1TestRoot[16] = {0x54, 0x45, 0x53, 0x54, 0x52, 0x4F, 0x4F, 0x54,
                                0x4B, 0x45, 0x59, 0x2D, 0x30, 0x30, 0x30, 0x31};
    const u8 au1TestFiller[4] = {0x54, 0x53, 0x54, 0x46};
    const u8 au1TestMask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const u8 au1Root[16] = TARN_DEVAUTH_ROOT_KEY_BYTES;
    const u8 au1Filler[4] = TARN_DEVAUTH_FILLER_BYTES;
    const u8 au1Mask[8] = TARN_DEVAUTH_MASK_BYTES;
    // The fixed response holds for the TEST personalisation alone, so a build with other values
    // skips the test instead of failing it.
    if (std::memcmp(au1Root, au1TestRoot, 16) != 0 || std::memcmp(au1Filler, au1TestFiller, 4) != 0
        || std::memcmp(au1Mask, au1TestMask, 8) != 0)
        GTEST_SKIP() << "built with another personalisation than the TEST one";
    const Bytes challenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const Bytes response = {0xF3, 0xA1, 0x48, 0x36, 0x33, 0x5C, 0x99, 0x9E,
                            0xDA, 0xBD, 0xB0, 0xE5, 0xFE, 0xE8, 0x1B, 0xD2};
    // The helper is checked before the token, so a failure tells whether the tests' derivation or
    // the token departs from the known answer.
    EXPECT_EQ(ExpectedResponse(0x12345678, challenge.data()), response) << "the other tests' derivation agrees";

    SoftKeyConfig cfg = Config(1);
    cfg.u4DeviceNumber = 0x12345678;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    ASSERT_EQ(C().SetNextChallenge(1, challenge.data()), SOFT_OK);
    // SetNextChallenge fixes what the next fetch returns; the challenge still has to be fetched
    // before a response is sent.
    ASSERT_EQ(Challenge(1), challenge);
    ASSERT_EQ(Respond(1, response), SOFT_OK);
    EXPECT_EQ(InitToken(1), SOFT_OK);
    EXPECT_NE(Challenge(1), challenge) << "a fixed challenge serves once";
    EXPECT_EQ(C().SetNextChallenge(2, challenge.data()), SOFT_E_NO_KEY);
    EXPECT_EQ(C().SetNextChallenge(1, nullptr), SOFT_E_BAD_ARGUMENT);
}

TEST_F(SoftTokenDeviceAuthTest, ChallengeIsFreshAndServesOneResponse)
{
    Insert(1);
    Bytes first = Challenge(1);
    Bytes second = Challenge(1);
    EXPECT_NE(first, second);
    // This response was right for the first challenge, but the second has replaced it. It counts
    // as a wrong try and uses up the second challenge as well.
    EXPECT_EQ(Respond(1, ExpectedResponse(Config(1).u4DeviceNumber, first.data())), SOFT_E_PIN_INCORRECT)
        << "the older challenge is void";
    // This response fits the second challenge, so the error is a missing challenge rather than a
    // wrong response.
    EXPECT_EQ(Respond(1, ExpectedResponse(Config(1).u4DeviceNumber, second.data())), SOFT_E_NO_CHALLENGE)
        << "the failed try used the challenge up";
    Bytes third = Challenge(1);
    Bytes response = ExpectedResponse(Config(1).u4DeviceNumber, third.data());
    ASSERT_EQ(Respond(1, response), SOFT_OK);
    EXPECT_EQ(Respond(1, response), SOFT_E_NO_CHALLENGE) << "a response is never replayed";
    // One wrong response was sent above, yet the user PIN still has its 10 tries.
    EXPECT_EQ(C().PinRetries(1), 10u) << "device authentication does not touch the user PIN counter";
}

TEST_F(SoftTokenDeviceAuthTest, ResponseDependsOnDeviceNumber)
{
    SoftKeyConfig cfg = Config(1);
    cfg.u4DeviceNumber = 1;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    Bytes challenge = Challenge(1);
    // Confirms that the helper's result depends on the number; without that, the rejection below
    // would prove nothing.
    EXPECT_NE(ExpectedResponse(1, challenge.data()), ExpectedResponse(2, challenge.data()));
    EXPECT_EQ(Respond(1, ExpectedResponse(2, challenge.data())), SOFT_E_PIN_INCORRECT);
    // The wrong response spent the first challenge, so another is needed before the length can be
    // tested.
    Bytes again = Challenge(1);
    Bytes response = ExpectedResponse(1, again.data());
    // Apart from the missing last byte the response is right, so the length alone must cause the
    // rejection.
    response.pop_back();
    EXPECT_EQ(Respond(1, response), SOFT_E_PIN_INCORRECT) << "15 bytes";
}

TEST_F(SoftTokenDeviceAuthTest, TwoKeysWithDifferentNumbersExpectDifferentResponsesToOneChallenge)
{
    SoftKeyConfig cfgA = Config(1), cfgB = Config(2);
    cfgA.u4DeviceNumber = 0x00000100;
    cfgB.u4DeviceNumber = 0x00000200;
    ASSERT_EQ(C().InsertKey(&cfgA), SOFT_OK);
    ASSERT_EQ(C().InsertKey(&cfgB), SOFT_OK);
    // Both keys get the same challenge, so a difference in the expected responses must come from
    // the keys themselves.
    const Bytes challenge = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const Bytes responseA = ExpectedResponse(cfgA.u4DeviceNumber, challenge.data());
    ASSERT_EQ(C().SetNextChallenge(1, challenge.data()), SOFT_OK);
    ASSERT_EQ(C().SetNextChallenge(2, challenge.data()), SOFT_OK);
    ASSERT_EQ(Challenge(1), challenge);
    ASSERT_EQ(Challenge(2), challenge);
    // The wrong try goes to key B first; key A accepting afterwards shows that the failure did not
    // spend A's challenge.
    EXPECT_EQ(Respond(2, responseA), SOFT_E_PIN_INCORRECT) << "key A's response does not open key B";
    EXPECT_EQ(Respond(1, responseA), SOFT_OK);
    // Authentication belongs to one key: success in slot 1 does not open slot 2.
    EXPECT_EQ(InitToken(2), SOFT_E_AUTH_REQUIRED);
    EXPECT_EQ(InitToken(1), SOFT_OK);
}

TEST_F(SoftTokenDeviceAuthTest, KeyAnswersFromItsOwnPersonalisation)
{
    SoftKeyConfig cfg = Config(1);
    EXPECT_EQ(0, std::memcmp(cfg.au1DevAuthRootKey, kau1BuildRoot, 16)) << "the default is the build's";
    EXPECT_EQ(0, std::memcmp(cfg.au1DevAuthFiller, kau1BuildFiller, 4));
    EXPECT_EQ(0, std::memcmp(cfg.au1DevAuthMask, kau1BuildMask, 8));
    const u8 au1Root[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const u8 au1Filler[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    const u8 au1Mask[8] = {0x0F, 0xF0, 0x0F, 0xF0, 0x55, 0xAA, 0x55, 0xAA};
    // The values must be replaced before InsertKey, which hands the configuration to the key.
    std::memcpy(cfg.au1DevAuthRootKey, au1Root, 16);
    std::memcpy(cfg.au1DevAuthFiller, au1Filler, 4);
    std::memcpy(cfg.au1DevAuthMask, au1Mask, 8);
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    Bytes challenge = Challenge(1);
    EXPECT_EQ(Respond(1, ExpectedResponse(cfg.u4DeviceNumber, challenge.data())), SOFT_E_PIN_INCORRECT)
        << "the build's personalisation is not this key's";
    challenge = Challenge(1);
    // The same derivation with this key's own root key, filler and mask is accepted. The challenge
    // is new because the failed try used up the one before.
    ASSERT_EQ(Respond(1, ExpectedResponse(cfg.u4DeviceNumber, challenge.data(), au1Root, au1Filler, au1Mask)),
              SOFT_OK);
    EXPECT_EQ(InitToken(1), SOFT_OK);
}

TEST_F(SoftTokenDeviceAuthTest, NewChallengeWithdrawsUnusedAuthentication)
{
    Insert(1);
    Bytes challenge = Challenge(1);
    ASSERT_EQ(Respond(1, ExpectedResponse(Config(1).u4DeviceNumber, challenge.data())), SOFT_OK);
    // The returned bytes do not matter here; fetching them is what withdraws the authentication
    // gained above.
    Challenge(1);
    EXPECT_EQ(InitToken(1), SOFT_E_AUTH_REQUIRED);
}

TEST_F(SoftTokenDeviceAuthTest, InitTokenClearsContentKeepsIdentityAndPinEndsLogin)
{
    Insert(1);
    u32 u4Cnt = NewContainer(1);
    // A wrong and then a right PIN come before initialisation; the retry count is expected to be
    // 10 afterwards.
    ASSERT_EQ(Login(1, "bad"), SOFT_E_PIN_INCORRECT);
    ASSERT_EQ(Login(1), SOFT_OK);
    // The login above is needed for key generation, and the same call is repeated after
    // initialisation to show that the login has ended.
    ASSERT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_OK);
    const u8 au1Cert[] = {0x30, 0x00};
    ASSERT_EQ(T().SlotWriteCert(u4Cnt, KEYSPEC_SIGNATURE, au1Cert, 2), SOFT_OK);

    Bytes challenge = Challenge(1);
    ASSERT_EQ(Respond(1, ExpectedResponse(Config(1).u4DeviceNumber, challenge.data())), SOFT_OK);
    ASSERT_EQ(InitToken(1), SOFT_OK);

    u32 u4Count = CONTAINER_LIST_CAPACITY;
    u32 au4Ids[CONTAINER_LIST_CAPACITY];
    ASSERT_EQ(T().SlotEnumContainers(1, au4Ids, &u4Count), SOFT_OK);
    EXPECT_EQ(u4Count, 0u);
    BlkCntInfo info;
    // The old id must stop working too, not merely vanish from the list.
    EXPECT_EQ(T().SlotGetContainerInfo(u4Cnt, &info), SOFT_E_NO_CONTAINER);
    u8 au1Id[TARN_ID_MAX_LEN];
    u32 u4Len = TARN_ID_MAX_LEN;
    ASSERT_EQ(T().SlotGetTarnId(1, au1Id, &u4Len), SOFT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(au1Id), u4Len), "TESTKEY000000001");
    u4Cnt = NewContainer(1);
    EXPECT_EQ(Info(u4Cnt).m_u1CntNumber, 1) << "numbers start again at 1";
    EXPECT_EQ(T().SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_E_NOT_LOGGED_IN);
    EXPECT_EQ(C().PinRetries(1), 10u);
    EXPECT_EQ(Login(1), SOFT_OK) << "the PIN is kept";
}

TEST_F(SoftTokenDeviceAuthTest, ChallengeArguments)
{
    Insert(1);
    u8 au1Buf[8];
    // One byte short of the 8-byte challenge; the call fails and writes the needed size back.
    u32 u4Len = 7;
    EXPECT_EQ(T().SlotGetChallenge(1, au1Buf, &u4Len), SOFT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(u4Len, 8u);
    // u4Len is 8 by now, so the null buffer is what fails. Unlike the container list, a null
    // buffer is not a way to ask for the size.
    EXPECT_EQ(T().SlotGetChallenge(1, nullptr, &u4Len), SOFT_E_BAD_ARGUMENT);
    EXPECT_EQ(T().SlotGetChallenge(2, au1Buf, &u4Len), SOFT_E_NO_KEY);
    // No authentication has taken place, so this error shows that the null record is rejected
    // before the authentication check.
    EXPECT_EQ(T().SlotInitToken(1, nullptr), SOFT_E_BAD_ARGUMENT);
}

} // namespace
