// The software token's control channel over any bytes: the request parser (as
// the token reads what a peer sent), the response parser (as tarnctl reads
// the answer) and the pipe-name reader. Byte 0 picks the reader; byte 1 is
// the operation a response must answer. What a parser takes must encode
// again, within the bounds of its direction, and parse to the same thing.
#include <cstring>
#include <string>
#include <vector>

#include "softtoken/SoftTokenChannelProtocol.h"
#include "support/FuzzCheck.h"

namespace {

std::vector<u8> EncodedRequest(const ChannelRequest &req)
{
    std::vector<u8> vOut(CHANNEL_REQUEST_MAX);
    u32 u4Len = 0;
    FUZZ_CHECK(ChannelEncodeRequest(req, vOut.data(), static_cast<u32>(vOut.size()), &u4Len) == SOFT_OK);
    FUZZ_CHECK(u4Len >= CHANNEL_REQUEST_HEADER_LEN && u4Len <= vOut.size());
    vOut.resize(u4Len);
    return vOut;
}

void FuzzRequest(const u8 *pu1In, u32 u4Len)
{
    ChannelRequest req;
    const u32 u4Result = ChannelParseRequest(pu1In, u4Len, &req);
    if (u4Result != SOFT_OK) {
        FUZZ_CHECK(u4Result == SOFT_E_CHANNEL_MALFORMED || u4Result == SOFT_E_CHANNEL_VERSION ||
                   u4Result == SOFT_E_CHANNEL_UNKNOWN_OP || u4Result == SOFT_E_CHANNEL_TOO_LARGE);
        // A refused request leaves no PIN behind.
        for (char ch : req.cfg.szUserPin) {
            FUZZ_CHECK(ch == '\0');
        }
        return;
    }
    FUZZ_CHECK(u4Len <= CHANNEL_REQUEST_MAX);
    FUZZ_CHECK(req.u4Op >= CHANNEL_OP_INSERT && req.u4Op <= CHANNEL_OP_RESET);
    if (req.u4Op == CHANNEL_OP_INSERT) {
        FUZZ_CHECK(req.cfg.u4Size == sizeof(SoftKeyConfig));
        FUZZ_CHECK(req.cfg.u4SlotId >= SLOT_ID_MIN && req.cfg.u4SlotId <= SLOT_ID_MAX);
        FUZZ_CHECK(req.cfg.u4TarnIdLen >= 1 && req.cfg.u4TarnIdLen <= TARN_ID_MAX_LEN);
        FUZZ_CHECK(strnlen(req.cfg.szUserPin, sizeof(req.cfg.szUserPin)) <= CHANNEL_PIN_MAX);
    }
    u32 u4Op = 0, u4BodyLen = 0;
    FUZZ_CHECK(ChannelParseRequestHeader(pu1In, u4Len, &u4Op, &u4BodyLen) == SOFT_OK);
    FUZZ_CHECK(u4Op == req.u4Op && u4BodyLen == u4Len - CHANNEL_REQUEST_HEADER_LEN);

    const std::vector<u8> vAgain = EncodedRequest(req);
    ChannelRequest reqAgain;
    FUZZ_CHECK(ChannelParseRequest(vAgain.data(), static_cast<u32>(vAgain.size()), &reqAgain) == SOFT_OK);
    FUZZ_CHECK(EncodedRequest(reqAgain) == vAgain);
    ChannelWipeRequest(&req);
    ChannelWipeRequest(&reqAgain);
}

void FuzzResponse(u32 u4ExpectedOp, const u8 *pu1In, u32 u4Len)
{
    static ChannelResponse s_resp;
    s_resp = ChannelResponse();
    if (ChannelParseResponse(pu1In, u4Len, u4ExpectedOp, &s_resp) != SOFT_OK) {
        return;
    }
    // A request the token could not read is answered with operation 0 and
    // its refusal, whatever was asked.
    FUZZ_CHECK(u4Len <= CHANNEL_RESPONSE_MAX);
    FUZZ_CHECK(s_resp.u4Op == u4ExpectedOp || (s_resp.u4Op == 0 && s_resp.u4Status != SOFT_OK));
    FUZZ_CHECK(s_resp.list.u4Count <= SLOT_ID_MAX);
    for (u32 i = 0; i < s_resp.list.u4Count; ++i) {
        FUZZ_CHECK(s_resp.list.aKeys[i].u4TarnIdLen <= TARN_ID_MAX_LEN);
        FUZZ_CHECK(s_resp.list.aKeys[i].u4Containers <= CHANNEL_CONTAINERS_MAX);
    }
    std::vector<u8> vOut(CHANNEL_RESPONSE_MAX);
    u32 u4OutLen = 0;
    FUZZ_CHECK(ChannelEncodeResponse(s_resp, vOut.data(), static_cast<u32>(vOut.size()), &u4OutLen) == SOFT_OK);
    FUZZ_CHECK(u4OutLen <= vOut.size());
    static ChannelResponse s_again;
    s_again = ChannelResponse();
    FUZZ_CHECK(ChannelParseResponse(vOut.data(), u4OutLen, u4ExpectedOp, &s_again) == SOFT_OK);
    std::vector<u8> vOut2(CHANNEL_RESPONSE_MAX);
    u32 u4OutLen2 = 0;
    FUZZ_CHECK(ChannelEncodeResponse(s_again, vOut2.data(), static_cast<u32>(vOut2.size()), &u4OutLen2) == SOFT_OK);
    FUZZ_CHECK(u4OutLen2 == u4OutLen && std::memcmp(vOut.data(), vOut2.data(), u4OutLen) == 0);
}

void FuzzPipeLeaf(const u8 *pu1In, u32 u4Len)
{
    const std::string strLeaf(reinterpret_cast<const char *>(pu1In), u4Len);
    u32 u4Pid = 0;
    if (!ChannelPidFromPipeLeaf(strLeaf.c_str(), &u4Pid)) {
        return;
    }
    // Canonical: the name made from the number is the name read.
    FUZZ_CHECK(u4Pid != 0);
    char szName[CHANNEL_PIPE_NAME_MAX];
    FUZZ_CHECK(ChannelPipeName(u4Pid, szName, sizeof(szName)));
    FUZZ_CHECK(std::string(CHANNEL_PIPE_FOLDER) + strLeaf.c_str() == szName);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    if (uSize < 2) {
        return 0;
    }
    const u8 *pu1In = pu1Data + 2;
    const u32 u4Len = static_cast<u32>(uSize - 2);
    switch (pu1Data[0] % 3) {
    case 0:
        FuzzRequest(pu1In, u4Len);
        break;
    case 1:
        FuzzResponse(pu1Data[1] % 7, pu1In, u4Len);
        break;
    default:
        FuzzPipeLeaf(pu1In, u4Len);
        break;
    }
    return 0;
}
