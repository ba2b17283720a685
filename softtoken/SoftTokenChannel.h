// The token's control channel: a named pipe per process
// ("\\.\pipe\TarnSoftToken_<pid>"), open to the current user only, on which tarnctl
// and other tools of that user insert, remove and list keys, inject faults
// and reset the token that a client has loaded. One thread serves it, one
// request per connection, each read and write bounded in time.
#pragma once

#include "softtoken/SoftTokenChannelProtocol.h"
#include "tarn/Types.h"

namespace softtoken {

// How long the server waits for a connected peer to send its request, take
// its answer or close its end.
constexpr u32 CHANNEL_SERVER_IO_WAIT_MS = 2000;

// Starts the server thread on first call (later calls return at once). A
// channel that cannot be set up is left out: the token works without it.
void ChannelStart();

// Runs one parsed request against the token and fills the answer.
void ChannelExecute(const ChannelRequest &req, ChannelResponse *pResp);

} // namespace softtoken
