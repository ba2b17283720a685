// The control channel's framing (ChannelReadFrame): the fixed header first,
// then as many body bytes as it announces, from a peer that may send
// anything, stop at any byte or fail. Input: byte 0 bit 0 the direction
// (response), bytes 1..2 the room the caller gives (little-endian, 0: the
// direction's largest frame), bytes 3..4 where the peer stops (0xFFFF: never,
// else the byte count after which every read fails), byte 5 bit 0 how (a
// time-out or a broken pipe); the rest is the byte stream. The frame buffer
// is a heap block of exactly its room, and the source hands out the stream
// in reads of the sizes asked for, counting every byte.
#include <cstring>
#include <vector>

#include "softtoken/SoftTokenChannelProtocol.h"
#include "support/FuzzCheck.h"

namespace {

constexpr size_t kPrefix = 6;

class StreamSource : public ChannelByteSource {
public:
    StreamSource(const u8 *pu1, size_t uLen, size_t uStopAt, u32 u4Failure)
        : m_pu1(pu1), m_uLen(uLen), m_uStopAt(uStopAt), m_u4Failure(u4Failure)
    {
    }
    u32 Read(u8 *pu1, u32 u4Len) override
    {
        ++m_u4Reads;
        FUZZ_CHECK(u4Len > 0);
        // A peer that closes its end before the bytes asked for is a broken pipe.
        if (m_uDone + u4Len > m_uStopAt)
            return m_u4Failure;
        if (m_uDone + u4Len > m_uLen)
            return SOFT_E_CHANNEL_IO;
        std::memcpy(pu1, m_pu1 + m_uDone, u4Len);
        m_uDone += u4Len;
        return SOFT_OK;
    }
    size_t Done() const { return m_uDone; }
    u32 Reads() const { return m_u4Reads; }

private:
    const u8 *m_pu1;
    size_t m_uLen, m_uStopAt;
    u32 m_u4Failure;
    size_t m_uDone = 0;
    u32 m_u4Reads = 0;
};

u32 Le32(const u8 *pu1)
{
    return static_cast<u32>(pu1[0]) | static_cast<u32>(pu1[1]) << 8 | static_cast<u32>(pu1[2]) << 16 |
           static_cast<u32>(pu1[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    if (uSize < kPrefix)
        return 0;
    const bool bResponse = (pu1Data[0] & 1) != 0;
    const u32 u4HeaderLen = bResponse ? CHANNEL_RESPONSE_HEADER_LEN : CHANNEL_REQUEST_HEADER_LEN;
    const u32 u4BodyMax = bResponse ? CHANNEL_RESPONSE_BODY_MAX : CHANNEL_REQUEST_BODY_MAX;
    const u32 u4Room = static_cast<u32>(pu1Data[1] | pu1Data[2] << 8);
    const u32 u4Capacity = u4Room == 0 ? u4HeaderLen + u4BodyMax : u4Room;
    const u32 u4Stop = static_cast<u32>(pu1Data[3] | pu1Data[4] << 8);
    const size_t uStopAt = u4Stop == 0xFFFF ? static_cast<size_t>(-1) : u4Stop;
    const u32 u4Failure = (pu1Data[5] & 1) != 0 ? SOFT_E_CHANNEL_TIMEOUT : SOFT_E_CHANNEL_IO;
    // The stream in a block of its own, so that a read past it is seen too.
    const std::vector<u8> vStream(pu1Data + kPrefix, pu1Data + uSize);
    const size_t uStream = vStream.size();

    std::vector<u8> vBuf(u4Capacity, 0xA5);
    StreamSource src(vStream.data(), uStream, uStopAt, u4Failure);
    u32 u4Len = 0xDEAD;
    const u32 u4Result = ChannelReadFrame(src, bResponse, vBuf.data(), u4Capacity, &u4Len);

    // The framing read again.
    const auto Available = [&](size_t uBytes) { return uBytes <= uStopAt && uBytes <= uStream; };
    const auto Failure = [&](size_t uBytes) { return uBytes > uStopAt ? u4Failure : static_cast<u32>(SOFT_E_CHANNEL_IO); };
    u32 u4Ref = SOFT_OK;
    size_t uRefDone = 0;
    u32 u4RefLen = 0;
    if (u4Capacity < u4HeaderLen) {
        u4Ref = SOFT_E_BAD_ARGUMENT;
    } else if (!Available(u4HeaderLen)) {
        u4Ref = Failure(u4HeaderLen);
    } else {
        uRefDone = u4HeaderLen;
        const u8 *pu1 = vStream.data();
        const u32 u4Version = static_cast<u32>(pu1[4] | pu1[5] << 8);
        const u32 u4BodyLen = Le32(pu1 + 8);
        if (Le32(pu1) != (bResponse ? CHANNEL_RESPONSE_MAGIC : CHANNEL_REQUEST_MAGIC)) {
            u4Ref = SOFT_E_CHANNEL_MALFORMED;
        } else if (u4Version != CHANNEL_VERSION) {
            u4Ref = SOFT_E_CHANNEL_VERSION;
        } else if (u4BodyLen > u4BodyMax || u4HeaderLen + static_cast<unsigned long long>(u4BodyLen) > u4Capacity) {
            u4Ref = SOFT_E_CHANNEL_TOO_LARGE;
        } else if (!Available(u4HeaderLen + static_cast<size_t>(u4BodyLen))) {
            u4Ref = Failure(u4HeaderLen + static_cast<size_t>(u4BodyLen));
        } else {
            uRefDone = u4HeaderLen + u4BodyLen;
            u4RefLen = u4HeaderLen + u4BodyLen;
        }
    }
    FUZZ_CHECK(u4Result == u4Ref);
    // At most one read for the header and one for the body.
    FUZZ_CHECK(src.Reads() <= 2);
    if (u4Result == SOFT_E_BAD_ARGUMENT) {
        FUZZ_CHECK(src.Reads() == 0 && u4Len == 0);
        return 0;
    }
    // Nothing beyond the frame the header announced is taken from the peer.
    FUZZ_CHECK(src.Done() == uRefDone);
    if (u4Result != SOFT_OK) {
        FUZZ_CHECK(u4Len == 0);
        return 0;
    }
    FUZZ_CHECK(u4Len == u4RefLen && u4Len <= u4Capacity);
    FUZZ_CHECK(std::memcmp(vBuf.data(), vStream.data(), u4Len) == 0);
    for (size_t i = u4Len; i < vBuf.size(); ++i)
        FUZZ_CHECK(vBuf[i] == 0xA5);
    // The frame as the token and tarnctl then parse it.
    if (bResponse) {
        static ChannelResponse s_resp;
        const u32 u4Op = static_cast<u32>(vBuf[6] | vBuf[7] << 8);
        (void)ChannelParseResponse(vBuf.data(), u4Len, u4Op, &s_resp);
    } else {
        ChannelRequest req;
        (void)ChannelParseRequest(vBuf.data(), u4Len, &req);
        ChannelWipeRequest(&req);
    }
    return 0;
}
