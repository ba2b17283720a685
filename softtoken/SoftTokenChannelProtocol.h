// The software token's control channel on the wire: a small, versioned,
// length-prefixed binary format for requests from tarnctl (or any tool of
// the same user) to the token loaded in another process, and the answers.
// Everything here is pure work over byte buffers, without Windows headers,
// so that the parser can be exercised on any input alone.
//
// All integers are little-endian.
//   request  = u32 magic "TSCQ", u16 version, u16 op, u32 body length, body
//   response = u32 magic "TSCA", u16 version, u16 op, u32 body length,
//              u32 status, body
// The body length counts the bytes after the header (after the status in a
// response). A peer never learns more than the status of a bad request.
#pragma once

#include "softtoken/SoftTokenControl.h"
#include "tarn/Types.h"

constexpr u32 CHANNEL_REQUEST_MAGIC = 0x51435354;  // "TSCQ"
constexpr u32 CHANNEL_RESPONSE_MAGIC = 0x41435354; // "TSCA"
constexpr u32 CHANNEL_VERSION = 1;

constexpr u32 CHANNEL_REQUEST_HEADER_LEN = 12;
constexpr u32 CHANNEL_RESPONSE_HEADER_LEN = 16;
// The largest insertion is 121 bytes; nothing longer is ever read.
constexpr u32 CHANNEL_REQUEST_BODY_MAX = 256;
constexpr u32 CHANNEL_REQUEST_MAX = CHANNEL_REQUEST_HEADER_LEN + CHANNEL_REQUEST_BODY_MAX;
// A listing of 16 keys with 255 containers each takes 9009 bytes.
constexpr u32 CHANNEL_RESPONSE_BODY_MAX = 12288;
constexpr u32 CHANNEL_RESPONSE_MAX = CHANNEL_RESPONSE_HEADER_LEN + CHANNEL_RESPONSE_BODY_MAX;

enum ChannelOp : u32 {
    CHANNEL_OP_INSERT = 1,
    CHANNEL_OP_REMOVE = 2,
    CHANNEL_OP_LIST = 3,
    CHANNEL_OP_FAULT = 4,
    CHANNEL_OP_RESET = 5,
};

// Bounds of an insertion's fields, checked by the parser.
constexpr u32 CHANNEL_PIN_MAX = 63;               // as the token keeps it
constexpr u32 CHANNEL_RETRIES_MAX = 255;          // 0 = the token's default (10)
constexpr u32 CHANNEL_CONTAINERS_MAX = 255;       // 0 = the token's default (16)
constexpr u32 CHANNEL_HASH_MASK_ALL = 0x3F;       // bit i: md5, sha1, sha256, sha384, sha512, sm3
constexpr u32 CHANNEL_HASH_CLASSES = 3;           // RSA-1024, RSA-2048, SM2

// Codes of the channel, in the token's own family.
constexpr u32 SOFT_E_CHANNEL_MALFORMED = 0x5A000030;  // truncated, lengths that disagree, trailing bytes, a field out of range
constexpr u32 SOFT_E_CHANNEL_VERSION = 0x5A000031;    // a version this token does not speak
constexpr u32 SOFT_E_CHANNEL_UNKNOWN_OP = 0x5A000032; // an operation this token does not know
constexpr u32 SOFT_E_CHANNEL_TOO_LARGE = 0x5A000033;  // a body longer than the bound of its direction
constexpr u32 SOFT_E_CHANNEL_NO_SERVER = 0x5A000034;  // no token serves a channel (for that process)
constexpr u32 SOFT_E_CHANNEL_AMBIGUOUS = 0x5A000035;  // several tokens serve and no process id was given
constexpr u32 SOFT_E_CHANNEL_TIMEOUT = 0x5A000036;    // the peer did not connect, send or take its bytes in time
constexpr u32 SOFT_E_CHANNEL_IO = 0x5A000037;         // the pipe failed or closed early
constexpr u32 SOFT_E_CHANNEL_NOT_TOKEN = 0x5A000038;  // the pipe's server is not the process its name says

// Key states in a listing.
constexpr u32 CHANNEL_KEY_READY = 1;      // PIN not verified since insertion
constexpr u32 CHANNEL_KEY_LOGGED_IN = 2;
constexpr u32 CHANNEL_KEY_PIN_LOCKED = 3;

// Container flags in a listing.
constexpr u8 CHANNEL_CNT_SIGN_PAIR = 0x01;
constexpr u8 CHANNEL_CNT_EXCH_PAIR = 0x02;
constexpr u8 CHANNEL_CNT_SIGN_CERT = 0x04;
constexpr u8 CHANNEL_CNT_EXCH_CERT = 0x08;

// A parsed request. For an insertion, cfg is complete (u4Size set) and holds
// the PIN: wipe it with ChannelWipeRequest once used.
struct ChannelRequest {
    u32 u4Op = 0;
    SoftKeyConfig cfg{};      // insert
    u32 u4SlotId = 0;         // remove
    u32 u4Entry = 0;          // fault (test-only: the token refuses it without its test setting)
    u32 u4Code = 0;           // never 0 with a count above 0: the parser refuses that
    u32 u4Count = 0;
};

struct ChannelKeyInfo {
    u32 u4SlotId = 0;
    u8 au1TarnId[TARN_ID_MAX_LEN] = {};
    u32 u4TarnIdLen = 0;
    u32 u4State = 0;
    u32 u4PinRetries = 0;
    u32 u4MaxPinRetries = 0;
    u32 u4MaxContainers = 0;
    u32 u4Containers = 0;
    u8 au1Number[CHANNEL_CONTAINERS_MAX] = {};
    u8 au1Flags[CHANNEL_CONTAINERS_MAX] = {};
};

struct ChannelKeyList {
    u32 u4Count = 0;
    ChannelKeyInfo aKeys[SLOT_ID_MAX];
};

struct ChannelResponse {
    u32 u4Op = 0;
    u32 u4Status = 0;
    ChannelKeyList list;      // list, when u4Status is SOFT_OK
};

// The fixed part of a request: SOFT_OK with the operation and the body
// length when the header is sound (the operation itself is checked later).
u32 ChannelParseRequestHeader(const u8 *pu1Buf, u32 u4Len, u32 *pu4Op, u32 *pu4BodyLen);
// A whole request of u4Len bytes; SOFT_OK and *pReq filled, or a channel code
// (*pReq then holds no PIN).
u32 ChannelParseRequest(const u8 *pu1Buf, u32 u4Len, ChannelRequest *pReq);
// Encodes a request into pu1Out (capacity u4Capacity); SOFT_OK with its length.
u32 ChannelEncodeRequest(const ChannelRequest &req, u8 *pu1Out, u32 u4Capacity, u32 *pu4Len);

u32 ChannelParseResponseHeader(const u8 *pu1Buf, u32 u4Len, u32 *pu4Op, u32 *pu4BodyLen);
// A whole response; SOFT_OK when it is sound and answers u4ExpectedOp (its
// own status is then in pResp->u4Status).
u32 ChannelParseResponse(const u8 *pu1Buf, u32 u4Len, u32 u4ExpectedOp, ChannelResponse *pResp);
u32 ChannelEncodeResponse(const ChannelResponse &resp, u8 *pu1Out, u32 u4Capacity, u32 *pu4Len);

// Where a frame's bytes come from (the pipe, in the token and its clients):
// Read fills exactly u4Len bytes and answers SOFT_OK, or answers the code of
// its failure (SOFT_E_CHANNEL_TIMEOUT, SOFT_E_CHANNEL_IO).
class ChannelByteSource {
public:
    virtual ~ChannelByteSource() = default;
    virtual u32 Read(u8 *pu1, u32 u4Len) = 0;
};

// Reads one frame into pu1Buf (u4Capacity bytes): its fixed header (a
// request's, or with bResponse a response's with its status), then as many
// body bytes as the header says, never more than the direction's bound or
// the room left. SOFT_OK with *pu4Len the frame's whole length; else the
// source's code, or the header's fault (no body byte is then read), with
// *pu4Len 0.
u32 ChannelReadFrame(ChannelByteSource &src, bool bResponse, u8 *pu1Buf, u32 u4Capacity, u32 *pu4Len);

// Zeroes the request, PIN included, in a way the compiler keeps.
void ChannelWipe(void *pv, u32 u4Len);
inline void ChannelWipeRequest(ChannelRequest *pReq) { ChannelWipe(pReq, sizeof(*pReq)); }

// Pipe names: "\\.\pipe\" CHANNEL_PIPE_PREFIX "<decimal process id>".
#define CHANNEL_PIPE_FOLDER "\\\\.\\pipe\\"
#define CHANNEL_PIPE_PREFIX "TarnSoftToken_"
constexpr u32 CHANNEL_PIPE_NAME_MAX = 64;
// The full pipe name of a process's channel, NUL-terminated into pszOut.
bool ChannelPipeName(u32 u4Pid, char *pszOut, u32 u4Capacity);
// The process id in a pipe's leaf name (without the folder): true only for
// the prefix followed by a canonical decimal number in 1..0xFFFFFFFF.
bool ChannelPidFromPipeLeaf(const char *pszLeaf, u32 *pu4Pid);
// Which server to talk to among the running ones: the given process id
// (u4WantedPid != 0) when it serves, else the only one. SOFT_OK with
// *pu4Pid, SOFT_E_CHANNEL_NO_SERVER or SOFT_E_CHANNEL_AMBIGUOUS.
u32 ChannelPickServer(const u32 *pu4Pids, u32 u4Count, u32 u4WantedPid, u32 *pu4Pid);
