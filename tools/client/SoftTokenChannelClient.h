// The client's side of the software token's control channel: finds the
// token that a running process has loaded and sends it one request. tarnctl
// and the tests use it.
#pragma once

#include <vector>

#include "softtoken/SoftTokenChannelProtocol.h"
#include "tarn/Types.h"

// How long a client waits for the server to accept it (it serves one
// connection at a time, each for at most a few seconds).
constexpr u32 CHANNEL_CONNECT_WAIT_MS = 8000;
// How long a client waits for its answer: an insertion or removal waits for
// its event to be delivered (up to SOFT_EVENT_WAIT_MS) before it is answered.
constexpr u32 CHANNEL_ANSWER_WAIT_MS = SOFT_EVENT_WAIT_MS + 5000;

// Process ids of the processes whose token serves a channel now.
std::vector<u32> ChannelListServers();
// The process to talk to: u4WantedPid (0: the only one serving). SOFT_OK,
// SOFT_E_CHANNEL_NO_SERVER or SOFT_E_CHANNEL_AMBIGUOUS.
u32 ChannelFindServer(u32 u4WantedPid, u32 *pu4Pid);

// Sends a request of u4ReqLen bytes as it is and reads one answer into
// pu1Resp (capacity u4RespCapacity, at least CHANNEL_RESPONSE_MAX). The
// server is checked first: the pipe's server process is u4Pid and its owner
// is the current user. A channel code for every failure of the exchange.
u32 ChannelExchange(u32 u4Pid, const u8 *pu1Req, u32 u4ReqLen, u8 *pu1Resp, u32 u4RespCapacity, u32 *pu4RespLen);
// Encodes the request, exchanges it and parses the answer into *pResp. SOFT_OK
// when the exchange worked; the token's own result is then pResp->u4Status.
u32 ChannelCall(u32 u4Pid, const ChannelRequest &req, ChannelResponse *pResp);

// A text for the channel's own codes (the client's side of an exchange), or
// null for any other code.
const char *ChannelCodeText(u32 u4Code);
