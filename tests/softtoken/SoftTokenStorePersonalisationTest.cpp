// A key's device-authentication personalisation over a restart and over the
// control channel: the key file keeps it sealed for the user, a file written
// before files kept it answers with the build's, and an insertion over the
// channel gets the build's. The response anyone can compute from an all-zero
// personalisation never opens SlotInitToken.
#include <memory>

#include "SoftTokenChannelClient.h"
#include "SoftTokenDeviceResponse.h"
#include "SoftTokenStoreFixture.h"
#include "support/CaseNames.h"

using softtoken::EncodeKeyFile;
using softtoken::STORE_FORMAT_VERSION;

namespace {

const u8 kau1Zero[16] = {};

Bytes Joined(const u8 *pu1Root, const u8 *pu1Filler, const u8 *pu1Mask)
{
    Bytes out(pu1Root, pu1Root + 16);
    out.insert(out.end(), pu1Filler, pu1Filler + 4);
    out.insert(out.end(), pu1Mask, pu1Mask + 8);
    return out;
}
const u8 kau1OwnRoot[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const u8 kau1OwnFiller[4] = {0xA1, 0xB2, 0xC3, 0xD4};
const u8 kau1OwnMask[8] = {0x0F, 0xF0, 0x0F, 0xF0, 0x55, 0xAA, 0x55, 0xAA};

Bytes Challenge(u32 u4SlotId)
{
    u8 au1Buf[CHALLENGE_CAPACITY];
    u32 u4Len = CHALLENGE_CAPACITY;
    EXPECT_EQ(Api().list.SlotGetChallenge(u4SlotId, au1Buf, &u4Len), SOFT_OK);
    return Bytes(au1Buf, au1Buf + 8);
}

// The key's answer to a fresh challenge, for a response computed from the
// given personalisation; then whether SlotInitToken opens.
struct Answer {
    u32 u4Response;
    u32 u4InitToken;
};

Answer Authenticate(u32 u4SlotId, u32 u4DeviceNumber, const u8 *pu1Root, const u8 *pu1Filler, const u8 *pu1Mask)
{
    const Bytes challenge = Challenge(u4SlotId);
    const Bytes response = ExpectedResponse(u4DeviceNumber, challenge.data(), pu1Root, pu1Filler, pu1Mask);
    Answer answer;
    answer.u4Response = Api().list.SlotVerifyPin(u4SlotId, PIN_TYPE_DEVICE_AUTH, response.data(), 16);
    BlkTokenInfo info{};
    answer.u4InitToken = Api().list.SlotInitToken(u4SlotId, &info);
    return answer;
}

void ExpectOnlyItsOwnResponseOpens(u32 u4SlotId, u32 u4DeviceNumber, const u8 *pu1Root, const u8 *pu1Filler,
                                   const u8 *pu1Mask)
{
    Answer zero = Authenticate(u4SlotId, u4DeviceNumber, kau1Zero, kau1Zero, kau1Zero);
    EXPECT_EQ(zero.u4Response, SOFT_E_PIN_INCORRECT) << "the all-zero response was taken";
    EXPECT_EQ(zero.u4InitToken, SOFT_E_AUTH_REQUIRED);
    Answer own = Authenticate(u4SlotId, u4DeviceNumber, pu1Root, pu1Filler, pu1Mask);
    EXPECT_EQ(own.u4Response, SOFT_OK) << "the key's own response was refused";
    EXPECT_EQ(own.u4InitToken, SOFT_OK);
}

struct PersonalisationCase {
    bool bOwn;          // the key's own personalisation, else the build's
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(PersonalisationCase)

class SoftTokenStorePersonalisationTest : public SoftTokenStoreTest,
                                          public ::testing::WithParamInterface<PersonalisationCase> {};

TEST_P(SoftTokenStorePersonalisationTest, KeyAnswersWithItsPersonalisationAfterARestart)
{
    SoftKeyConfig cfg = Config(3);
    const u8 *pu1Root = kau1BuildRoot, *pu1Filler = kau1BuildFiller, *pu1Mask = kau1BuildMask;
    if (GetParam().bOwn) {
        std::memcpy(cfg.au1DevAuthRootKey, kau1OwnRoot, 16);
        std::memcpy(cfg.au1DevAuthFiller, kau1OwnFiller, 4);
        std::memcpy(cfg.au1DevAuthMask, kau1OwnMask, 8);
        pu1Root = kau1OwnRoot;
        pu1Filler = kau1OwnFiller;
        pu1Mask = kau1OwnMask;
    }
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    NewContainer(3, "kept");

    // Sealed like the private halves: the root key is not in the file.
    const Bytes file = ReadWhole(KeyPath(3));
    EXPECT_FALSE(Contains(file, Bytes(pu1Root, pu1Root + 16))) << "the root key is in the file in the clear";
    StoredKey key = Stored(3);
    ASSERT_TRUE(key.bHasDevAuth);
    Bytes plain;
    ASSERT_TRUE(OpenSealed(key.devAuthSealed, kTokenSealEntropy, &plain));
    EXPECT_EQ(plain, Joined(pu1Root, pu1Filler, pu1Mask));

    Restart();
    ASSERT_EQ(Containers(3).size(), 1u);
    ExpectOnlyItsOwnResponseOpens(3, cfg.u4DeviceNumber, pu1Root, pu1Filler, pu1Mask);
    EXPECT_TRUE(Containers(3).empty()) << "the initialisation did not clear the key";
}

INSTANTIATE_TEST_SUITE_P(Keys, SoftTokenStorePersonalisationTest,
                         ::testing::Values(PersonalisationCase{false, "the build's personalisation"},
                                           PersonalisationCase{true, "a personalisation of its own"}),
                         CaseNameFromWhy());

// Files of version 1 keep no personalisation: their keys were made with the
// build's, which they answer with again; their next write keeps it.
TEST_F(SoftTokenStoreTest, FileWithoutPersonalisationAnswersWithTheBuilds)
{
    Insert(4);
    NewContainer(4, "old");
    StoredKey key = Stored(4);
    key.bHasDevAuth = false;
    key.devAuthSealed.clear();
    Bytes file = EncodeKeyFile(key);
    file[4] = 1;    // the version of those files
    ASSERT_TRUE(StoreReseal(&file));
    StoredKey old;
    ASSERT_EQ(ParseKeyFile(file.data(), file.size(), &old, nullptr), STORE_PARSE_OK);
    WriteWhole(KeyPath(4), file);

    Restart();
    EXPECT_EQ(Report().find("refused"), std::string::npos) << Report();
    ASSERT_EQ(Containers(4).size(), 1u);
    ExpectOnlyItsOwnResponseOpens(4, Config(4).u4DeviceNumber, kau1BuildRoot, kau1BuildFiller, kau1BuildMask);
    key = Stored(4);
    EXPECT_TRUE(key.bHasDevAuth) << "the next write keeps the personalisation";
    Bytes written = ReadWhole(KeyPath(4));
    EXPECT_EQ(written[4], STORE_FORMAT_VERSION);
}

class SoftTokenChannelPersonalisationTest : public SoftTokenTest {};

// The channel's insertion names no personalisation: the key answers with the
// build's, the one the driver computes.
TEST_F(SoftTokenChannelPersonalisationTest, InsertionOverTheChannelAnswersWithTheBuilds)
{
    std::unique_ptr<ChannelRequest> pReq(new ChannelRequest());
    pReq->u4Op = CHANNEL_OP_INSERT;
    C().DefaultConfig(&pReq->cfg, 6, "CHANNELKEY000006");
    pReq->cfg.u4DeviceNumber = 0x01020304;
    std::unique_ptr<ChannelResponse> pResp(new ChannelResponse());
    ASSERT_EQ(ChannelCall(GetCurrentProcessId(), *pReq, pResp.get()), SOFT_OK);
    ASSERT_EQ(pResp->u4Status, SOFT_OK);
    ExpectOnlyItsOwnResponseOpens(6, 0x01020304, kau1BuildRoot, kau1BuildFiller, kau1BuildMask);
}

} // namespace
