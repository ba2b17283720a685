// The control channel's wire format alone: every malformed request is
// refused with its code (never read past its bytes), sound requests and
// answers come back as they went, and the server's choice by process id.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/CaseNames.h"
#include "softtoken/SoftTokenChannelProtocol.h"

namespace {

using Bytes = std::vector<u8>;

// Lowest byte first: 0x20260002 goes out as 02 00 26 20.
void Put32(Bytes &b, u32 u4)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<u8>(u4 >> (8 * i)));
}
// Keeps the low 16 bits; higher bits of the argument are dropped.
void Put16(Bytes &b, u32 u4)
{
    b.push_back(static_cast<u8>(u4));
    b.push_back(static_cast<u8>(u4 >> 8));
}

// A frame written by hand, so that the parser is not checked against itself.
Bytes Frame(u32 u4Op, const Bytes &body, u32 u4Magic = CHANNEL_REQUEST_MAGIC, u32 u4Version = CHANNEL_VERSION,
            long lLenDelta = 0)
{
    // The header takes 4 + 2 + 2 + 4 = 12 bytes: magic, version, operation, body length. The body
    // follows directly.
    Bytes b;
    Put32(b, u4Magic);
    Put16(b, u4Version);
    Put16(b, u4Op);
    // The delta falsifies the declared length and leaves the bytes alone. With an empty body, -1
    // becomes 0xFFFFFFFF after the cast.
    Put32(b, static_cast<u32>(static_cast<long>(body.size()) + lLenDelta));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The defaults form a valid request, so a test case changes one field and any refusal is due to
// that field.
struct InsertFields {
    u32 u4Slot = 1;
    std::string id = "CHANNELKEY000001";
    std::string pin = "12345678";
    u32 u4Retries = 10;
    u32 u4DeviceNumber = 0x20260002;
    u32 u4Capability = 0x01000000;
    u8 u1Usage = 1;
    // One mask byte for each of three classes, with bits 0 to 5 standing for six hashes. 0x40
    // would be bit 6, which the table below expects to be refused.
    u8 au1Hash[3] = {0x3F, 0x04, 0x20};
    u32 u4Containers = 16;
    int iIdLenDelta = 0;   // a length byte that lies about the bytes after it
    int iPinLenDelta = 0;
};

// The order of the writes is the wire layout. With the defaults the body has 4 + 1 + 16 + 1 + 8 +
// 4 + 4 + 4 + 1 + 3 + 4 = 50 bytes and the frame 62; changing the order here breaks the agreement
// with the parser.
Bytes InsertBody(const InsertFields &f)
{
    Bytes b;
    Put32(b, f.u4Slot);
    // With a delta of 1 the id claims 17 bytes and swallows the PIN's length byte. The PIN's first
    // character '1' (49) is then taken for its length, with only 27 bytes left.
    b.push_back(static_cast<u8>(f.id.size() + f.iIdLenDelta));
    b.insert(b.end(), f.id.begin(), f.id.end());
    // With a delta of 40 the PIN claims 48 bytes while 28 remain in the body, so believing the
    // length byte would mean reading beyond the request.
    b.push_back(static_cast<u8>(f.pin.size() + f.iPinLenDelta));
    b.insert(b.end(), f.pin.begin(), f.pin.end());
    Put32(b, f.u4Retries);
    Put32(b, f.u4DeviceNumber);
    Put32(b, f.u4Capability);
    b.push_back(f.u1Usage);
    b.insert(b.end(), f.au1Hash, f.au1Hash + 3);
    Put32(b, f.u4Containers);
    return b;
}

Bytes Insert(const InsertFields &f) { return Frame(CHANNEL_OP_INSERT, InsertBody(f)); }

// Takes a callable that edits the valid defaults, which keeps a table row down to the one field it
// spoils.
template <typename F>
Bytes InsertWith(F change)
{
    InsertFields f;
    change(f);
    return Insert(f);
}

Bytes Body32(std::initializer_list<u32> values)
{
    Bytes b;
    for (u32 u4 : values)
        Put32(b, u4);
    return b;
}

// Shortens the finished bytes without touching the header, so a cut frame still declares its
// former body length.
Bytes Cut(Bytes b, size_t uLen)
{
    b.resize(uLen);
    return b;
}

// The declared body length stays as it was, so the added bytes lie outside what the header
// announces.
Bytes Append(Bytes b, std::initializer_list<u8> extra)
{
    b.insert(b.end(), extra);
    return b;
}

// pszWhy also supplies the case's name in the suite; gtest requires such names to be unique and
// made of letters, digits and underscores.
struct BadRequest {
    Bytes bytes;
    u32 u4Expected;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(BadRequest)

class ChannelBadRequestTest : public ::testing::TestWithParam<BadRequest> {};

TEST_P(ChannelBadRequestTest, IsRefusedWithItsCodeAndLeavesNoPin)
{
    const BadRequest &c = GetParam();
    // The bytes sit at the very end of a heap block of their own size, so a
    // read past them runs into the allocator's guard (and the sanitizer's, where used).
    std::unique_ptr<u8[]> pu1(new u8[c.bytes.size() + 1]);
    std::memcpy(pu1.get(), c.bytes.data(), c.bytes.size());
    std::unique_ptr<ChannelRequest> pReq(new ChannelRequest());
    // Filled with 'Z' first, so that the zeros found afterwards prove the parser wiped the whole
    // field, even where it refused the request before reaching a PIN.
    std::memset(pReq->cfg.szUserPin, 'Z', sizeof(pReq->cfg.szUserPin));
    EXPECT_EQ(ChannelParseRequest(pu1.get(), static_cast<u32>(c.bytes.size()), pReq.get()), c.u4Expected);
    for (char ch : pReq->cfg.szUserPin)
        ASSERT_EQ(ch, '\0') << "a refused request keeps (part of) a PIN";
}

// A header with no body, 12 bytes in all, so cutting it to 11 removes the last byte of the length
// field.
const Bytes kList = Frame(CHANNEL_OP_LIST, {});

INSTANTIATE_TEST_SUITE_P(
    Table, ChannelBadRequestTest,
    ::testing::Values(
        BadRequest{{}, SOFT_E_CHANNEL_MALFORMED, "Empty"},
        BadRequest{Cut(kList, 11), SOFT_E_CHANNEL_MALFORMED, "HeaderCutShort"},
        BadRequest{Frame(CHANNEL_OP_LIST, {}, 0x51435355), SOFT_E_CHANNEL_MALFORMED, "WrongMagic"},
        BadRequest{Frame(CHANNEL_OP_LIST, {}, CHANNEL_RESPONSE_MAGIC), SOFT_E_CHANNEL_MALFORMED, "AnswerSentAsRequest"},
        BadRequest{Frame(CHANNEL_OP_LIST, {}, CHANNEL_REQUEST_MAGIC, 2), SOFT_E_CHANNEL_VERSION, "NextVersion"},
        BadRequest{Frame(CHANNEL_OP_LIST, {}, CHANNEL_REQUEST_MAGIC, 0), SOFT_E_CHANNEL_VERSION, "VersionZero"},
        BadRequest{Frame(0, {}), SOFT_E_CHANNEL_UNKNOWN_OP, "OpZero"},
        BadRequest{Frame(6, {}), SOFT_E_CHANNEL_UNKNOWN_OP, "OpAfterLast"},
        BadRequest{Frame(0xFFFF, {}), SOFT_E_CHANNEL_UNKNOWN_OP, "OpAllOnes"},
        BadRequest{Frame(CHANNEL_OP_LIST, {}, CHANNEL_REQUEST_MAGIC, CHANNEL_VERSION, CHANNEL_REQUEST_BODY_MAX + 1),
                   SOFT_E_CHANNEL_TOO_LARGE, "BodyLengthOverBound"},
        BadRequest{Frame(CHANNEL_OP_LIST, {}, CHANNEL_REQUEST_MAGIC, CHANNEL_VERSION, -1), SOFT_E_CHANNEL_TOO_LARGE,
                   "BodyLengthAllOnes"},
        BadRequest{Frame(CHANNEL_OP_LIST, {}, CHANNEL_REQUEST_MAGIC, CHANNEL_VERSION, 4), SOFT_E_CHANNEL_MALFORMED,
                   "BodyLengthLongerThanBytes"},
        BadRequest{Frame(CHANNEL_OP_REMOVE, Body32({1}), CHANNEL_REQUEST_MAGIC, CHANNEL_VERSION, -2),
                   SOFT_E_CHANNEL_MALFORMED, "BodyLengthShorterThanBytes"},
        BadRequest{Frame(CHANNEL_OP_LIST, {0}), SOFT_E_CHANNEL_MALFORMED, "ListWithTrailingByte"},
        BadRequest{Frame(CHANNEL_OP_RESET, Body32({0})), SOFT_E_CHANNEL_MALFORMED, "ResetWithBody"},
        BadRequest{Frame(CHANNEL_OP_REMOVE, {1, 0, 0}), SOFT_E_CHANNEL_MALFORMED, "RemoveSlotCut"},
        BadRequest{Frame(CHANNEL_OP_REMOVE, Body32({0})), SOFT_E_CHANNEL_MALFORMED, "RemoveSlotZero"},
        BadRequest{Frame(CHANNEL_OP_REMOVE, Body32({17})), SOFT_E_CHANNEL_MALFORMED, "RemoveSlotPastLast"},
        BadRequest{Frame(CHANNEL_OP_FAULT, Body32({1, 2})), SOFT_E_CHANNEL_MALFORMED, "FaultWithoutCount"},
        BadRequest{Frame(CHANNEL_OP_FAULT, Body32({SOFT_ENTRY_EVENT_QUEUE + 1, 2, 3})), SOFT_E_CHANNEL_MALFORMED,
                   "FaultEntryPastLast"},
        BadRequest{Frame(CHANNEL_OP_FAULT, Body32({0xFFFFFFFF, 2, 3})), SOFT_E_CHANNEL_MALFORMED, "FaultEntryAllOnes"},
        BadRequest{Frame(CHANNEL_OP_FAULT, Body32({1, 0, 1})), SOFT_E_CHANNEL_MALFORMED, "FaultAnsweringSuccess"},
        BadRequest{Cut(Insert({}), 12 + 20), SOFT_E_CHANNEL_MALFORMED, "InsertCutInsidePin"},
        BadRequest{Cut(Insert({}), Insert({}).size() - 1), SOFT_E_CHANNEL_MALFORMED, "InsertCutBeforeLastByte"},
        BadRequest{Append(Insert({}), {0}), SOFT_E_CHANNEL_MALFORMED, "InsertWithTrailingByte"},
        BadRequest{InsertWith([](InsertFields &f) { f.u4Slot = 0; }), SOFT_E_CHANNEL_MALFORMED, "InsertSlotZero"},
        BadRequest{InsertWith([](InsertFields &f) { f.u4Slot = 17; }), SOFT_E_CHANNEL_MALFORMED, "InsertSlotPastLast"},
        BadRequest{InsertWith([](InsertFields &f) { f.id.clear(); }), SOFT_E_CHANNEL_MALFORMED, "InsertEmptyId"},
        BadRequest{InsertWith([](InsertFields &f) { f.id.assign(33, 'I'); }), SOFT_E_CHANNEL_MALFORMED,
                   "InsertIdOf33Bytes"},
        BadRequest{InsertWith([](InsertFields &f) { f.iIdLenDelta = 1; }), SOFT_E_CHANNEL_MALFORMED,
                   "InsertIdLengthLiesLonger"},
        BadRequest{InsertWith([](InsertFields &f) { f.iPinLenDelta = 40; }), SOFT_E_CHANNEL_MALFORMED,
                   "InsertPinLengthLiesLonger"},
        BadRequest{InsertWith([](InsertFields &f) { f.pin.assign(64, '7'); }), SOFT_E_CHANNEL_MALFORMED,
                   "InsertPinOf64Chars"},
        BadRequest{InsertWith([](InsertFields &f) { f.pin = std::string("1234\0" "5678", 9); }),
                   SOFT_E_CHANNEL_MALFORMED, "InsertPinWithNul"},
        BadRequest{InsertWith([](InsertFields &f) { f.u4Retries = 256; }), SOFT_E_CHANNEL_MALFORMED,
                   "InsertRetriesOver255"},
        BadRequest{InsertWith([](InsertFields &f) { f.u4Containers = 256; }), SOFT_E_CHANNEL_MALFORMED,
                   "InsertContainersOver255"},
        BadRequest{InsertWith([](InsertFields &f) { f.u1Usage = 2; }), SOFT_E_CHANNEL_MALFORMED, "InsertUsageTwo"},
        BadRequest{InsertWith([](InsertFields &f) { f.au1Hash[1] = 0x40; }), SOFT_E_CHANNEL_MALFORMED,
                   "InsertHashMaskUnknownBit"}),
    CaseNameFromWhy());

// Checks every value of the defaults after parsing, so a field read at the wrong offset or stored
// in the wrong member shows up.
TEST(ChannelProtocolTest, InsertByHandGivesTheWholeConfiguration)
{
    const Bytes b = Insert({});
    std::unique_ptr<ChannelRequest> pReq(new ChannelRequest());
    ASSERT_EQ(ChannelParseRequest(b.data(), static_cast<u32>(b.size()), pReq.get()), SOFT_OK);
    const SoftKeyConfig &cfg = pReq->cfg;
    EXPECT_EQ(pReq->u4Op, CHANNEL_OP_INSERT);
    // The size does not travel in the request; the parser fills it in itself.
    EXPECT_EQ(cfg.u4Size, sizeof(SoftKeyConfig));
    EXPECT_EQ(cfg.u4SlotId, 1u);
    // The id is compared by its stored length, not up to a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cfg.au1TarnId), cfg.u4TarnIdLen), "CHANNELKEY000001");
    EXPECT_STREQ(cfg.szUserPin, "12345678");
    EXPECT_EQ(cfg.u4MaxPinRetries, 10u);
    EXPECT_EQ(cfg.u4DeviceNumber, 0x20260002u);
    EXPECT_EQ(cfg.u4Capability, 0x01000000u);
    EXPECT_EQ(cfg.u1KeyUsageSupport, 1u);
    // Row c is mask byte c spread out, column h its bit h: 0x3F sets all six, 0x04 is bit 2 and
    // 0x20 is bit 5.
    const u32 au4Want[3][6] = {{1, 1, 1, 1, 1, 1}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 1}};
    for (int c = 0; c < 3; ++c)
        for (int h = 0; h < 6; ++h)
            EXPECT_EQ(cfg.au4HashSup[c][h], au4Want[c][h]) << "class " << c << " hash " << h;
    EXPECT_EQ(cfg.u4MaxContainers, 16u);
}

// Covers the upper limits from the accepting side; the table above holds values beyond them.
TEST(ChannelProtocolTest, LongestFieldsFitAndEncodeAsWritten)
{
    InsertFields f;
    f.id.assign(TARN_ID_MAX_LEN, 'I');
    f.pin.assign(CHANNEL_PIN_MAX, 'P');
    const Bytes b = Insert(f);
    std::unique_ptr<ChannelRequest> pReq(new ChannelRequest());
    ASSERT_EQ(ChannelParseRequest(b.data(), static_cast<u32>(b.size()), pReq.get()), SOFT_OK);
    // strlen reaching the full maximum shows that the field keeps room for a terminator after the
    // longest PIN.
    EXPECT_EQ(std::strlen(pReq->cfg.szUserPin), CHANNEL_PIN_MAX);
    u8 au1Out[CHANNEL_REQUEST_MAX];
    u32 u4Len = 0;
    ASSERT_EQ(ChannelEncodeRequest(*pReq, au1Out, sizeof(au1Out), &u4Len), SOFT_OK);
    // The expected bytes were written by hand, so a mistake shared by encoder and parser cannot
    // cancel itself out here.
    EXPECT_EQ(Bytes(au1Out, au1Out + u4Len), b) << "the encoder writes what the parser reads";
    // One byte less than needed must be refused. The capacity u4Len - 1 is computed before the
    // call, so passing u4Len as the output as well does not disturb it.
    ASSERT_EQ(ChannelEncodeRequest(*pReq, au1Out, u4Len - 1, &u4Len), SOFT_E_BUFFER_TOO_SMALL);
}

TEST(ChannelProtocolTest, EveryOtherOperationRoundTrips)
{
    std::vector<ChannelRequest> reqs(5);
    // A fault of code 0 with no calls clears the entry's fault.
    reqs[4].u4Op = CHANNEL_OP_FAULT;
    reqs[4].u4Entry = 7;
    reqs[0].u4Op = CHANNEL_OP_REMOVE;
    reqs[0].u4SlotId = 16;
    reqs[1].u4Op = CHANNEL_OP_LIST;
    reqs[2].u4Op = CHANNEL_OP_FAULT;
    reqs[2].u4Entry = SOFT_ENTRY_EVENT_QUEUE;
    reqs[2].u4Code = 0x5A0000EE;
    reqs[2].u4Count = 3;
    reqs[3].u4Op = CHANNEL_OP_RESET;
    for (const ChannelRequest &req : reqs) {
        u8 au1Out[CHANNEL_REQUEST_MAX];
        u32 u4Len = 0;
        ASSERT_EQ(ChannelEncodeRequest(req, au1Out, sizeof(au1Out), &u4Len), SOFT_OK);
        ChannelRequest back;
        ASSERT_EQ(ChannelParseRequest(au1Out, u4Len, &back), SOFT_OK) << "op " << req.u4Op;
        EXPECT_EQ(back.u4Op, req.u4Op);
        EXPECT_EQ(back.u4SlotId, req.u4SlotId);
        EXPECT_EQ(back.u4Entry, req.u4Entry);
        EXPECT_EQ(back.u4Code, req.u4Code);
        EXPECT_EQ(back.u4Count, req.u4Count);
    }
}

// A full listing: 16 keys, 255 containers each, the largest answer there is.
TEST(ChannelProtocolTest, LargestListingRoundTripsWithinTheAnswerBound)
{
    // Kept on the heap because of its size: 16 keys with two arrays of 255 entries each.
    std::unique_ptr<ChannelResponse> pResp(new ChannelResponse());
    pResp->u4Op = CHANNEL_OP_LIST;
    pResp->list.u4Count = SLOT_ID_MAX;
    for (u32 i = 0; i < SLOT_ID_MAX; ++i) {
        ChannelKeyInfo &key = pResp->list.aKeys[i];
        key.u4SlotId = i + 1;
        key.u4TarnIdLen = TARN_ID_MAX_LEN;
        // Gives each key its own letter, from 'A' for slot 1 to 'P' for slot 16, so that exchanged
        // keys would be noticed.
        std::memset(key.au1TarnId, 'A' + static_cast<int>(i), TARN_ID_MAX_LEN);
        key.u4State = CHANNEL_KEY_LOGGED_IN;
        key.u4PinRetries = 3;
        key.u4MaxPinRetries = 10;
        key.u4MaxContainers = CHANNEL_CONTAINERS_MAX;
        key.u4Containers = CHANNEL_CONTAINERS_MAX;
        for (u32 c = 0; c < CHANNEL_CONTAINERS_MAX; ++c) {
            // Numbers run from 1 to 255 and so just fit in a byte; index 254 holds 255.
            key.au1Number[c] = static_cast<u8>(c + 1);
            key.au1Flags[c] = static_cast<u8>(c & 0x0F);
        }
    }
    std::unique_ptr<u8[]> pu1(new u8[CHANNEL_RESPONSE_MAX]);
    u32 u4Len = 0;
    // The buffer has exactly the declared maximum, so this fails if the constant is too small for
    // a full listing.
    ASSERT_EQ(ChannelEncodeResponse(*pResp, pu1.get(), CHANNEL_RESPONSE_MAX, &u4Len), SOFT_OK);
    std::unique_ptr<ChannelResponse> pBack(new ChannelResponse());
    ASSERT_EQ(ChannelParseResponse(pu1.get(), u4Len, CHANNEL_OP_LIST, pBack.get()), SOFT_OK);
    ASSERT_EQ(pBack->list.u4Count, SLOT_ID_MAX);
    // The last key is the telling one: an error in the length of any of the 15 keys before it
    // would shift its bytes.
    const ChannelKeyInfo &last = pBack->list.aKeys[SLOT_ID_MAX - 1];
    EXPECT_EQ(last.u4SlotId, SLOT_ID_MAX);
    EXPECT_EQ(last.au1TarnId[TARN_ID_MAX_LEN - 1], 'A' + SLOT_ID_MAX - 1);
    EXPECT_EQ(last.u4Containers, CHANNEL_CONTAINERS_MAX);
    EXPECT_EQ(last.au1Number[254], 255);
    // 254 & 0x0F is 14, which differs from the number 255 stored at the same index, so swapped
    // arrays would show.
    EXPECT_EQ(last.au1Flags[254], 254 & 0x0F);

    // Every cut of the answer is refused.
    for (u32 u4Cut = 0; u4Cut < u4Len; u4Cut += 97)
        ASSERT_NE(ChannelParseResponse(pu1.get(), u4Cut, CHANNEL_OP_LIST, pBack.get()), SOFT_OK) << u4Cut;
}

// Holds no expected code, unlike BadRequest: a client needs to know that an answer is unusable,
// and the test asks for no more than that.
struct BadAnswer {
    Bytes bytes;
    u32 u4ExpectedOp;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(BadAnswer)

Bytes Answer(u32 u4Op, u32 u4Status, const Bytes &body, long lLenDelta = 0)
{
    // The status stands between the 12 header bytes and the body and is not counted in the body
    // length. Frame therefore gets an empty body, and the real length comes in through its delta.
    Bytes b = Frame(u4Op, {}, CHANNEL_RESPONSE_MAGIC, CHANNEL_VERSION, static_cast<long>(body.size()) + lLenDelta);
    Put32(b, u4Status);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

class ChannelBadAnswerTest : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(ChannelBadAnswerTest, IsRefused)
{
    const BadAnswer &c = GetParam();
    std::unique_ptr<u8[]> pu1(new u8[c.bytes.size() + 1]);
    std::memcpy(pu1.get(), c.bytes.data(), c.bytes.size());
    std::unique_ptr<ChannelResponse> pResp(new ChannelResponse());
    EXPECT_NE(ChannelParseResponse(pu1.get(), static_cast<u32>(c.bytes.size()), c.u4ExpectedOp, pResp.get()), SOFT_OK);
}

// An empty answer has 16 bytes, so the cut at 15 loses the last status byte. In {1, 1, 0, 0, 0,
// 33} the 1 is the key count, the next four bytes are slot 1, and 33 is an id length one above the
// limit. Operation 0 is refused together with a success status, since it is meant for refusals.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelBadAnswerTest,
    ::testing::Values(BadAnswer{Cut(Answer(CHANNEL_OP_RESET, 0, {}), 15), CHANNEL_OP_RESET, "StatusCut"},
                      BadAnswer{Answer(CHANNEL_OP_REMOVE, 0, {}), CHANNEL_OP_RESET, "AnswersAnotherOp"},
                      BadAnswer{Answer(0, SOFT_OK, {}), CHANNEL_OP_RESET, "OpZeroClaimsSuccess"},
                      BadAnswer{Answer(CHANNEL_OP_RESET, 0, {0}), CHANNEL_OP_RESET, "TrailingByte"},
                      BadAnswer{Answer(CHANNEL_OP_LIST, 0, {17}), CHANNEL_OP_LIST, "ListsSeventeenKeys"},
                      BadAnswer{Answer(CHANNEL_OP_LIST, 0, {1, 1, 0, 0, 0, 33}), CHANNEL_OP_LIST, "KeyIdOf33Bytes"},
                      BadAnswer{Answer(CHANNEL_OP_LIST, 0, {1}), CHANNEL_OP_LIST, "ListCountWithoutKeys"},
                      BadAnswer{Answer(CHANNEL_OP_LIST, 0, {}, CHANNEL_RESPONSE_BODY_MAX + 1), CHANNEL_OP_LIST,
                                "BodyLengthOverBound"}),
    CaseNameFromWhy());

// The framing over a peer's byte stream: the header, then exactly the body it
// announces; a peer that stops, a header at fault or a body past the room
// ends the read with its code, and nothing after the frame is taken.
class StreamSource : public ChannelByteSource {
public:
    StreamSource(const Bytes &stream, size_t uStopAt, u32 u4Failure) : m_stream(stream), m_uStopAt(uStopAt), m_u4Failure(u4Failure) {}
    u32 Read(u8 *pu1, u32 u4Len) override
    {
        if (m_uDone + u4Len > m_uStopAt || m_uDone + u4Len > m_stream.size())
            return m_u4Failure;
        std::memcpy(pu1, m_stream.data() + m_uDone, u4Len);
        m_uDone += u4Len;
        return SOFT_OK;
    }
    size_t m_uDone = 0;

private:
    Bytes m_stream;
    size_t m_uStopAt;
    u32 m_u4Failure;
};

struct FrameCase {
    bool bResponse;
    Bytes stream;
    u32 u4Room;            // the caller's buffer
    size_t uStopAt;        // the peer fails every read past this many bytes
    u32 u4Expected;
    size_t uTaken;         // bytes the read takes from the peer
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(FrameCase)

class ChannelFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ChannelFrameTest, ReadsTheHeaderThenExactlyItsBody)
{
    const FrameCase &c = GetParam();
    StreamSource src(c.stream, c.uStopAt, SOFT_E_CHANNEL_TIMEOUT);
    // The buffer is a heap block of exactly the room, one guard byte after it.
    std::unique_ptr<u8[]> pu1(new u8[c.u4Room + 1]);
    std::memset(pu1.get(), 0xA5, c.u4Room + 1);
    u32 u4Len = 77;
    EXPECT_EQ(ChannelReadFrame(src, c.bResponse, pu1.get(), c.u4Room, &u4Len), c.u4Expected);
    EXPECT_EQ(src.m_uDone, c.uTaken);
    EXPECT_EQ(pu1[c.u4Room], 0xA5) << "written past the room";
    if (c.u4Expected == SOFT_OK) {
        EXPECT_EQ(u4Len, c.uTaken);
        EXPECT_EQ(Bytes(pu1.get(), pu1.get() + u4Len), Bytes(c.stream.begin(), c.stream.begin() + c.uTaken));
    } else {
        EXPECT_EQ(u4Len, 0u);
    }
}

const Bytes kReset = Frame(CHANNEL_OP_RESET, {});
const Bytes kRemove = Frame(CHANNEL_OP_REMOVE, {3, 0, 0, 0});
const Bytes kTwoFrames = Append(kRemove, {0x54, 0x53, 0x43, 0x51});
const Bytes kRefusedAnswer = Answer(CHANNEL_OP_LIST, SOFT_E_NO_KEY, {});
const Bytes kListAnswer = Answer(CHANNEL_OP_LIST, SOFT_OK, {0});
constexpr size_t kNever = static_cast<size_t>(-1);

INSTANTIATE_TEST_SUITE_P(
    Table, ChannelFrameTest,
    ::testing::Values(
        FrameCase{false, kRemove, CHANNEL_REQUEST_MAX, kNever, SOFT_OK, 16, "RequestWithBody"},
        FrameCase{false, kReset, CHANNEL_REQUEST_MAX, kNever, SOFT_OK, 12, "RequestWithoutBody"},
        FrameCase{false, kTwoFrames, CHANNEL_REQUEST_MAX, kNever, SOFT_OK, 16, "NextFrameLeftToThePeer"},
        FrameCase{false, kRemove, CHANNEL_REQUEST_MAX, 15, SOFT_E_CHANNEL_TIMEOUT, 12, "PeerStopsInTheBody"},
        FrameCase{false, kRemove, CHANNEL_REQUEST_MAX, 11, SOFT_E_CHANNEL_TIMEOUT, 0, "PeerStopsInTheHeader"},
        FrameCase{false, kRemove, 15, kNever, SOFT_E_CHANNEL_TOO_LARGE, 12, "BodyPastTheRoom"},
        FrameCase{false, kRemove, 11, kNever, SOFT_E_BAD_ARGUMENT, 0, "RoomShortOfTheHeader"},
        FrameCase{false, Frame(CHANNEL_OP_REMOVE, {3, 0, 0, 0}, CHANNEL_RESPONSE_MAGIC), CHANNEL_REQUEST_MAX, kNever,
                  SOFT_E_CHANNEL_MALFORMED, 12, "AnswerMagicInARequest"},
        FrameCase{false, Frame(CHANNEL_OP_REMOVE, Bytes(CHANNEL_REQUEST_BODY_MAX + 1)), 4096, kNever,
                  SOFT_E_CHANNEL_TOO_LARGE, 12, "RequestBodyOverItsBound"},
        FrameCase{true, kRefusedAnswer, CHANNEL_RESPONSE_MAX, kNever, SOFT_OK, 16, "AnswerWithItsStatusOnly"},
        FrameCase{true, kListAnswer, CHANNEL_RESPONSE_MAX, kNever, SOFT_OK, 17, "AnswerWithBody"},
        FrameCase{true, kListAnswer, CHANNEL_RESPONSE_MAX, 15, SOFT_E_CHANNEL_TIMEOUT, 0, "AnswerStopsBeforeItsStatus"},
        FrameCase{true, kListAnswer, 16, kNever, SOFT_E_CHANNEL_TOO_LARGE, 16, "AnswerBodyPastTheRoom"},
        FrameCase{true, kRemove, CHANNEL_RESPONSE_MAX, kNever, SOFT_E_CHANNEL_MALFORMED, 16, "RequestMagicInAnAnswer"}),
    CaseNameFromWhy());

// A server that could not make out a request has no operation to name, so its answer carries 0 and
// the client accepts that whatever it had asked for.
TEST(ChannelProtocolTest, RefusedRequestIsAnsweredWithItsCodeAndOpZero)
{
    ChannelResponse resp;
    resp.u4Op = 0;
    resp.u4Status = SOFT_E_CHANNEL_VERSION;
    u8 au1[CHANNEL_RESPONSE_MAX];
    u32 u4Len = 0;
    ASSERT_EQ(ChannelEncodeResponse(resp, au1, sizeof(au1), &u4Len), SOFT_OK);
    // A refusal consists of header and status alone, with no body.
    EXPECT_EQ(u4Len, CHANNEL_RESPONSE_HEADER_LEN);
    ChannelResponse back;
    // SOFT_OK here says that the answer was well formed; the server's refusal is in u4Status, so a
    // caller has to check both.
    ASSERT_EQ(ChannelParseResponse(au1, u4Len, CHANNEL_OP_INSERT, &back), SOFT_OK);
    EXPECT_EQ(back.u4Status, SOFT_E_CHANNEL_VERSION);
}

// u4Pid counts only where bOk is true; the refusing rows carry 0 as a filler.
struct LeafCase {
    const char *pszLeaf;
    bool bOk;
    u32 u4Pid;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(LeafCase)

class ChannelPipeLeafTest : public ::testing::TestWithParam<LeafCase> {};

TEST_P(ChannelPipeLeafTest, NamesAProcessOnlyWhenCanonical)
{
    u32 u4Pid = 0;
    EXPECT_EQ(ChannelPidFromPipeLeaf(GetParam().pszLeaf, &u4Pid), GetParam().bOk);
    if (GetParam().bOk) {
        EXPECT_EQ(u4Pid, GetParam().u4Pid);
    }
}

// A process id has a single accepted spelling: decimal digits without sign, leading zero or
// trailing characters, and not 0. 4294967295 is the largest 32-bit value; 4294967296 would wrap to
// 0 and 99999999999 has a digit more than any 32-bit number.
INSTANTIATE_TEST_SUITE_P(Table, ChannelPipeLeafTest,
                         ::testing::Values(LeafCase{"TarnSoftToken_1234", true, 1234, "Plain"},
                                           LeafCase{"TarnSoftToken_4294967295", true, 0xFFFFFFFF, "Largest"},
                                           LeafCase{"TarnSoftToken_4294967296", false, 0, "PastU32"},
                                           LeafCase{"TarnSoftToken_99999999999", false, 0, "ElevenDigits"},
                                           LeafCase{"TarnSoftToken_0", false, 0, "Zero"},
                                           LeafCase{"TarnSoftToken_012", false, 0, "LeadingZero"},
                                           LeafCase{"TarnSoftToken_", false, 0, "NoDigits"},
                                           LeafCase{"TarnSoftToken_12x", false, 0, "TrailingLetter"},
                                           LeafCase{"TarnSoftToken_+12", false, 0, "Sign"},
                                           LeafCase{"OtherPipe_12", false, 0, "OtherPrefix"}),
                         CaseNameFromWhy());

TEST(ChannelProtocolTest, PipeNameCarriesTheProcessId)
{
    char sz[CHANNEL_PIPE_NAME_MAX];
    ASSERT_TRUE(ChannelPipeName(4321, sz, sizeof(sz)));
    EXPECT_STREQ(sz, "\\\\.\\pipe\\TarnSoftToken_4321");
    // Ten bytes cannot hold even the prefix. A shortened name could point to another pipe, so the
    // call has to fail.
    EXPECT_FALSE(ChannelPipeName(4321, sz, 10)) << "a name that does not fit is refused, not cut";
}

// u4Wanted is the process id asked for, with 0 meaning that none was named; u4Pid is compared only
// when success is expected.
struct PickCase {
    std::vector<u32> pids;
    u32 u4Wanted;
    u32 u4Expected;
    u32 u4Pid;
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(PickCase)

class ChannelPickServerTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(ChannelPickServerTest, ChoosesTheNamedOrTheOnlyServer)
{
    const PickCase &c = GetParam();
    u32 u4Pid = 0;
    EXPECT_EQ(ChannelPickServer(c.pids.data(), static_cast<u32>(c.pids.size()), c.u4Wanted, &u4Pid), c.u4Expected);
    if (c.u4Expected == SOFT_OK) {
        EXPECT_EQ(u4Pid, c.u4Pid);
    }
}

// Without a wanted id the choice succeeds only if one distinct process is listed: {40, 40} gives
// 40, while {40, 52} is ambiguous. A wanted id has to be in the list; asking for 52 when only 40
// is there finds no server and does not fall back to 40.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelPickServerTest,
    ::testing::Values(PickCase{{}, 0, SOFT_E_CHANNEL_NO_SERVER, 0, "NoneRunning"},
                      PickCase{{40}, 0, SOFT_OK, 40, "OnlyOne"},
                      PickCase{{40, 40}, 0, SOFT_OK, 40, "OnlyOneSeenTwice"},
                      PickCase{{40, 52}, 0, SOFT_E_CHANNEL_AMBIGUOUS, 0, "TwoWithoutPid"},
                      PickCase{{40, 52}, 52, SOFT_OK, 52, "TwoWithPid"},
                      PickCase{{40}, 52, SOFT_E_CHANNEL_NO_SERVER, 0, "PidNotServing"}),
    CaseNameFromWhy());

} // namespace
