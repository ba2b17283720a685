// The control channel's wire format: bounded readers and writers over byte
// buffers. Every read is checked against the bytes that are there, every
// write against the capacity given; nothing here trusts a length it read.
#include "softtoken/SoftTokenChannelProtocol.h"

#include <cstdio>
#include <cstring>

namespace {

class Reader {
public:
    Reader(const u8 *pu1, u32 u4Len) : m_pu1(pu1), m_u4Len(u4Len) {}
    bool U8(u8 *pu1Out)
    {
        if (m_u4Len - m_u4Pos < 1)
            return false;
        *pu1Out = m_pu1[m_u4Pos++];
        return true;
    }
    bool U16(u32 *pu4Out)
    {
        if (m_u4Len - m_u4Pos < 2)
            return false;
        *pu4Out = static_cast<u32>(m_pu1[m_u4Pos]) | static_cast<u32>(m_pu1[m_u4Pos + 1]) << 8;
        m_u4Pos += 2;
        return true;
    }
    bool U32(u32 *pu4Out)
    {
        if (m_u4Len - m_u4Pos < 4)
            return false;
        *pu4Out = static_cast<u32>(m_pu1[m_u4Pos]) | static_cast<u32>(m_pu1[m_u4Pos + 1]) << 8
                  | static_cast<u32>(m_pu1[m_u4Pos + 2]) << 16 | static_cast<u32>(m_pu1[m_u4Pos + 3]) << 24;
        m_u4Pos += 4;
        return true;
    }
    // u4Len bytes into a buffer of u4Capacity: refused when they do not fit.
    bool Bytes(u8 *pu1Out, u32 u4Capacity, u32 u4Len)
    {
        if (u4Len > u4Capacity || m_u4Len - m_u4Pos < u4Len)
            return false;
        std::memcpy(pu1Out, m_pu1 + m_u4Pos, u4Len);
        m_u4Pos += u4Len;
        return true;
    }
    bool AtEnd() const { return m_u4Pos == m_u4Len; }
    u32 Pos() const { return m_u4Pos; }

private:
    const u8 *m_pu1;
    u32 m_u4Len;
    u32 m_u4Pos = 0;
};

class Writer {
public:
    Writer(u8 *pu1, u32 u4Capacity) : m_pu1(pu1), m_u4Capacity(u4Capacity) {}
    void U8(u32 u4) { Put(static_cast<u8>(u4)); }
    void U16(u32 u4)
    {
        Put(static_cast<u8>(u4));
        Put(static_cast<u8>(u4 >> 8));
    }
    void U32(u32 u4)
    {
        for (int i = 0; i < 4; ++i)
            Put(static_cast<u8>(u4 >> (8 * i)));
    }
    void Bytes(const u8 *pu1, u32 u4Len)
    {
        for (u32 i = 0; i < u4Len; ++i)
            Put(pu1[i]);
    }
    // Writes a u32 over bytes already written (a length known only at the end).
    void PatchU32(u32 u4Pos, u32 u4)
    {
        for (u32 i = 0; i < 4; ++i)
            if (u4Pos + i < m_u4Capacity)
                m_pu1[u4Pos + i] = static_cast<u8>(u4 >> (8 * i));
    }
    bool Ok() const { return !m_bOverflow; }
    u32 Pos() const { return m_u4Pos; }

private:
    void Put(u8 u1)
    {
        if (m_u4Pos >= m_u4Capacity) {
            m_bOverflow = true;
            return;
        }
        m_pu1[m_u4Pos++] = u1;
    }
    u8 *m_pu1;
    u32 m_u4Capacity;
    u32 m_u4Pos = 0;
    bool m_bOverflow = false;
};

bool IsKnownOp(u32 u4Op)
{
    return u4Op >= CHANNEL_OP_INSERT && u4Op <= CHANNEL_OP_RESET;
}

// Magic, version and body length, shared by both directions.
u32 ParseFrameHeader(Reader &rd, u32 u4Magic, u32 u4BodyMax, u32 *pu4Op, u32 *pu4BodyLen)
{
    u32 u4GotMagic = 0, u4Version = 0, u4Op = 0, u4BodyLen = 0;
    if (!rd.U32(&u4GotMagic) || !rd.U16(&u4Version) || !rd.U16(&u4Op) || !rd.U32(&u4BodyLen))
        return SOFT_E_CHANNEL_MALFORMED;
    if (u4GotMagic != u4Magic)
        return SOFT_E_CHANNEL_MALFORMED;
    if (u4Version != CHANNEL_VERSION)
        return SOFT_E_CHANNEL_VERSION;
    if (u4BodyLen > u4BodyMax)
        return SOFT_E_CHANNEL_TOO_LARGE;
    *pu4Op = u4Op;
    *pu4BodyLen = u4BodyLen;
    return SOFT_OK;
}

u32 ParseInsert(Reader &rd, SoftKeyConfig *pCfg)
{
    u8 u1IdLen = 0, u1PinLen = 0, u1Usage = 0;
    u32 u4Slot = 0;
    if (!rd.U32(&u4Slot) || u4Slot < SLOT_ID_MIN || u4Slot > SLOT_ID_MAX)
        return SOFT_E_CHANNEL_MALFORMED;
    pCfg->u4SlotId = u4Slot;
    if (!rd.U8(&u1IdLen) || u1IdLen == 0 || !rd.Bytes(pCfg->au1TarnId, sizeof(pCfg->au1TarnId), u1IdLen))
        return SOFT_E_CHANNEL_MALFORMED;
    pCfg->u4TarnIdLen = u1IdLen;
    // One byte short of the field, so that the PIN keeps its NUL.
    if (!rd.U8(&u1PinLen) || u1PinLen > CHANNEL_PIN_MAX
        || !rd.Bytes(reinterpret_cast<u8 *>(pCfg->szUserPin), CHANNEL_PIN_MAX, u1PinLen))
        return SOFT_E_CHANNEL_MALFORMED;
    // A NUL inside would cut the PIN the token keeps.
    if (std::memchr(pCfg->szUserPin, '\0', u1PinLen) != nullptr)
        return SOFT_E_CHANNEL_MALFORMED;
    u8 au1Hash[CHANNEL_HASH_CLASSES] = {};
    if (!rd.U32(&pCfg->u4MaxPinRetries) || !rd.U32(&pCfg->u4DeviceNumber) || !rd.U32(&pCfg->u4Capability)
        || !rd.U8(&u1Usage) || !rd.Bytes(au1Hash, sizeof(au1Hash), sizeof(au1Hash))
        || !rd.U32(&pCfg->u4MaxContainers))
        return SOFT_E_CHANNEL_MALFORMED;
    if (pCfg->u4MaxPinRetries > CHANNEL_RETRIES_MAX || pCfg->u4MaxContainers > CHANNEL_CONTAINERS_MAX || u1Usage > 1)
        return SOFT_E_CHANNEL_MALFORMED;
    pCfg->u1KeyUsageSupport = u1Usage;
    for (u32 c = 0; c < CHANNEL_HASH_CLASSES; ++c) {
        if (au1Hash[c] > CHANNEL_HASH_MASK_ALL)
            return SOFT_E_CHANNEL_MALFORMED;
        for (u32 h = 0; h < 6; ++h)
            pCfg->au4HashSup[c][h] = (au1Hash[c] >> h) & 1;
    }
    pCfg->u4Size = sizeof(SoftKeyConfig);
    return SOFT_OK;
}

u32 ParseBody(Reader &rd, u32 u4Op, ChannelRequest *pReq)
{
    switch (u4Op) {
    case CHANNEL_OP_INSERT:
        return ParseInsert(rd, &pReq->cfg);
    case CHANNEL_OP_REMOVE:
        if (!rd.U32(&pReq->u4SlotId) || pReq->u4SlotId < SLOT_ID_MIN || pReq->u4SlotId > SLOT_ID_MAX)
            return SOFT_E_CHANNEL_MALFORMED;
        return SOFT_OK;
    case CHANNEL_OP_FAULT:
        // A fault answering 0 would be a success that did nothing.
        if (!rd.U32(&pReq->u4Entry) || !rd.U32(&pReq->u4Code) || !rd.U32(&pReq->u4Count)
            || pReq->u4Entry > SOFT_ENTRY_EVENT_QUEUE || (pReq->u4Code == SOFT_OK && pReq->u4Count != 0))
            return SOFT_E_CHANNEL_MALFORMED;
        return SOFT_OK;
    case CHANNEL_OP_LIST:
    case CHANNEL_OP_RESET:
        return SOFT_OK;
    default:
        return SOFT_E_CHANNEL_UNKNOWN_OP;
    }
}

u8 HashMask(const SoftKeyConfig &cfg, u32 u4Class)
{
    u8 u1Mask = 0;
    for (u32 h = 0; h < 6; ++h)
        if (cfg.au4HashSup[u4Class][h] != 0)
            u1Mask = static_cast<u8>(u1Mask | (1u << h));
    return u1Mask;
}

u32 ParseKeyInfo(Reader &rd, ChannelKeyInfo *pKey)
{
    u8 u1IdLen = 0;
    u32 u4Containers = 0;
    if (!rd.U32(&pKey->u4SlotId) || pKey->u4SlotId < SLOT_ID_MIN || pKey->u4SlotId > SLOT_ID_MAX)
        return SOFT_E_CHANNEL_MALFORMED;
    if (!rd.U8(&u1IdLen) || !rd.Bytes(pKey->au1TarnId, sizeof(pKey->au1TarnId), u1IdLen))
        return SOFT_E_CHANNEL_MALFORMED;
    pKey->u4TarnIdLen = u1IdLen;
    if (!rd.U32(&pKey->u4State) || !rd.U32(&pKey->u4PinRetries) || !rd.U32(&pKey->u4MaxPinRetries)
        || !rd.U16(&pKey->u4MaxContainers) || !rd.U16(&u4Containers))
        return SOFT_E_CHANNEL_MALFORMED;
    if (pKey->u4State < CHANNEL_KEY_READY || pKey->u4State > CHANNEL_KEY_PIN_LOCKED
        || u4Containers > CHANNEL_CONTAINERS_MAX)
        return SOFT_E_CHANNEL_MALFORMED;
    pKey->u4Containers = u4Containers;
    for (u32 i = 0; i < u4Containers; ++i)
        if (!rd.U8(&pKey->au1Number[i]) || !rd.U8(&pKey->au1Flags[i]))
            return SOFT_E_CHANNEL_MALFORMED;
    return SOFT_OK;
}

} // namespace

u32 ChannelParseRequestHeader(const u8 *pu1Buf, u32 u4Len, u32 *pu4Op, u32 *pu4BodyLen)
{
    if (pu1Buf == nullptr || pu4Op == nullptr || pu4BodyLen == nullptr)
        return SOFT_E_CHANNEL_MALFORMED;
    Reader rd(pu1Buf, u4Len < CHANNEL_REQUEST_HEADER_LEN ? u4Len : CHANNEL_REQUEST_HEADER_LEN);
    return ParseFrameHeader(rd, CHANNEL_REQUEST_MAGIC, CHANNEL_REQUEST_BODY_MAX, pu4Op, pu4BodyLen);
}

u32 ChannelParseRequest(const u8 *pu1Buf, u32 u4Len, ChannelRequest *pReq)
{
    if (pReq == nullptr)
        return SOFT_E_CHANNEL_MALFORMED;
    *pReq = ChannelRequest{};
    u32 u4Op = 0, u4BodyLen = 0;
    u32 u4Result = ChannelParseRequestHeader(pu1Buf, u4Len, &u4Op, &u4BodyLen);
    if (u4Result != SOFT_OK)
        return u4Result;
    if (u4Len - CHANNEL_REQUEST_HEADER_LEN != u4BodyLen)
        return SOFT_E_CHANNEL_MALFORMED;
    Reader rd(pu1Buf + CHANNEL_REQUEST_HEADER_LEN, u4BodyLen);
    pReq->u4Op = u4Op;
    u4Result = ParseBody(rd, u4Op, pReq);
    if (u4Result == SOFT_OK && !rd.AtEnd())
        u4Result = SOFT_E_CHANNEL_MALFORMED;
    if (u4Result != SOFT_OK)
        ChannelWipeRequest(pReq);
    return u4Result;
}

u32 ChannelEncodeRequest(const ChannelRequest &req, u8 *pu1Out, u32 u4Capacity, u32 *pu4Len)
{
    if (pu1Out == nullptr || pu4Len == nullptr || !IsKnownOp(req.u4Op))
        return SOFT_E_BAD_ARGUMENT;
    Writer wr(pu1Out, u4Capacity);
    wr.U32(CHANNEL_REQUEST_MAGIC);
    wr.U16(CHANNEL_VERSION);
    wr.U16(req.u4Op);
    wr.U32(0);
    switch (req.u4Op) {
    case CHANNEL_OP_INSERT: {
        const SoftKeyConfig &cfg = req.cfg;
        const u32 u4PinLen = static_cast<u32>(strnlen(cfg.szUserPin, sizeof(cfg.szUserPin)));
        if (cfg.u4TarnIdLen == 0 || cfg.u4TarnIdLen > TARN_ID_MAX_LEN || u4PinLen > CHANNEL_PIN_MAX)
            return SOFT_E_BAD_ARGUMENT;
        wr.U32(cfg.u4SlotId);
        wr.U8(cfg.u4TarnIdLen);
        wr.Bytes(cfg.au1TarnId, cfg.u4TarnIdLen);
        wr.U8(u4PinLen);
        wr.Bytes(reinterpret_cast<const u8 *>(cfg.szUserPin), u4PinLen);
        wr.U32(cfg.u4MaxPinRetries);
        wr.U32(cfg.u4DeviceNumber);
        wr.U32(cfg.u4Capability);
        wr.U8(cfg.u1KeyUsageSupport);
        for (u32 c = 0; c < CHANNEL_HASH_CLASSES; ++c)
            wr.U8(HashMask(cfg, c));
        wr.U32(cfg.u4MaxContainers);
        break;
    }
    case CHANNEL_OP_REMOVE:
        wr.U32(req.u4SlotId);
        break;
    case CHANNEL_OP_FAULT:
        wr.U32(req.u4Entry);
        wr.U32(req.u4Code);
        wr.U32(req.u4Count);
        break;
    default:
        break;
    }
    if (!wr.Ok() || wr.Pos() - CHANNEL_REQUEST_HEADER_LEN > CHANNEL_REQUEST_BODY_MAX)
        return SOFT_E_BUFFER_TOO_SMALL;
    wr.PatchU32(8, wr.Pos() - CHANNEL_REQUEST_HEADER_LEN);
    *pu4Len = wr.Pos();
    return SOFT_OK;
}

u32 ChannelParseResponseHeader(const u8 *pu1Buf, u32 u4Len, u32 *pu4Op, u32 *pu4BodyLen)
{
    if (pu1Buf == nullptr || pu4Op == nullptr || pu4BodyLen == nullptr)
        return SOFT_E_CHANNEL_MALFORMED;
    Reader rd(pu1Buf, u4Len < CHANNEL_REQUEST_HEADER_LEN ? u4Len : CHANNEL_REQUEST_HEADER_LEN);
    return ParseFrameHeader(rd, CHANNEL_RESPONSE_MAGIC, CHANNEL_RESPONSE_BODY_MAX, pu4Op, pu4BodyLen);
}

u32 ChannelReadFrame(ChannelByteSource &src, bool bResponse, u8 *pu1Buf, u32 u4Capacity, u32 *pu4Len)
{
    const u32 u4HeaderLen = bResponse ? CHANNEL_RESPONSE_HEADER_LEN : CHANNEL_REQUEST_HEADER_LEN;
    if (pu4Len != nullptr)
        *pu4Len = 0;
    if (pu1Buf == nullptr || pu4Len == nullptr || u4Capacity < u4HeaderLen)
        return SOFT_E_BAD_ARGUMENT;
    u32 u4Result = src.Read(pu1Buf, u4HeaderLen);
    if (u4Result != SOFT_OK)
        return u4Result;
    u32 u4Op = 0, u4BodyLen = 0;
    u4Result = bResponse ? ChannelParseResponseHeader(pu1Buf, u4HeaderLen, &u4Op, &u4BodyLen)
                         : ChannelParseRequestHeader(pu1Buf, u4HeaderLen, &u4Op, &u4BodyLen);
    if (u4Result != SOFT_OK)
        return u4Result;
    if (u4BodyLen > u4Capacity - u4HeaderLen)
        return SOFT_E_CHANNEL_TOO_LARGE;
    if (u4BodyLen != 0) {
        u4Result = src.Read(pu1Buf + u4HeaderLen, u4BodyLen);
        if (u4Result != SOFT_OK)
            return u4Result;
    }
    *pu4Len = u4HeaderLen + u4BodyLen;
    return SOFT_OK;
}

u32 ChannelParseResponse(const u8 *pu1Buf, u32 u4Len, u32 u4ExpectedOp, ChannelResponse *pResp)
{
    if (pResp == nullptr)
        return SOFT_E_CHANNEL_MALFORMED;
    pResp->u4Op = 0;
    pResp->u4Status = 0;
    pResp->list.u4Count = 0;
    u32 u4Op = 0, u4BodyLen = 0;
    u32 u4Result = ChannelParseResponseHeader(pu1Buf, u4Len, &u4Op, &u4BodyLen);
    if (u4Result != SOFT_OK)
        return u4Result;
    if (u4Len < CHANNEL_RESPONSE_HEADER_LEN || u4Len - CHANNEL_RESPONSE_HEADER_LEN != u4BodyLen)
        return SOFT_E_CHANNEL_MALFORMED;
    // A request the token could not read is answered with operation 0.
    if (u4Op != u4ExpectedOp && u4Op != 0)
        return SOFT_E_CHANNEL_MALFORMED;
    Reader rd(pu1Buf + CHANNEL_REQUEST_HEADER_LEN, u4Len - CHANNEL_REQUEST_HEADER_LEN);
    if (!rd.U32(&pResp->u4Status) || (u4Op == 0 && pResp->u4Status == SOFT_OK))
        return SOFT_E_CHANNEL_MALFORMED;
    pResp->u4Op = u4Op;
    if (u4Op == CHANNEL_OP_LIST && pResp->u4Status == SOFT_OK) {
        u8 u1Count = 0;
        if (!rd.U8(&u1Count) || u1Count > SLOT_ID_MAX)
            return SOFT_E_CHANNEL_MALFORMED;
        for (u32 i = 0; i < u1Count; ++i) {
            pResp->list.aKeys[i] = ChannelKeyInfo{};
            u4Result = ParseKeyInfo(rd, &pResp->list.aKeys[i]);
            if (u4Result != SOFT_OK)
                return u4Result;
        }
        pResp->list.u4Count = u1Count;
    }
    return rd.AtEnd() ? SOFT_OK : SOFT_E_CHANNEL_MALFORMED;
}

u32 ChannelEncodeResponse(const ChannelResponse &resp, u8 *pu1Out, u32 u4Capacity, u32 *pu4Len)
{
    if (pu1Out == nullptr || pu4Len == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Writer wr(pu1Out, u4Capacity);
    wr.U32(CHANNEL_RESPONSE_MAGIC);
    wr.U16(CHANNEL_VERSION);
    wr.U16(resp.u4Op);
    wr.U32(0);
    wr.U32(resp.u4Status);
    if (resp.u4Op == CHANNEL_OP_LIST && resp.u4Status == SOFT_OK) {
        const ChannelKeyList &list = resp.list;
        if (list.u4Count > SLOT_ID_MAX)
            return SOFT_E_BAD_ARGUMENT;
        wr.U8(list.u4Count);
        for (u32 i = 0; i < list.u4Count; ++i) {
            const ChannelKeyInfo &key = list.aKeys[i];
            if (key.u4TarnIdLen > TARN_ID_MAX_LEN || key.u4Containers > CHANNEL_CONTAINERS_MAX)
                return SOFT_E_BAD_ARGUMENT;
            wr.U32(key.u4SlotId);
            wr.U8(key.u4TarnIdLen);
            wr.Bytes(key.au1TarnId, key.u4TarnIdLen);
            wr.U32(key.u4State);
            wr.U32(key.u4PinRetries);
            wr.U32(key.u4MaxPinRetries);
            wr.U16(key.u4MaxContainers);
            wr.U16(key.u4Containers);
            for (u32 c = 0; c < key.u4Containers; ++c) {
                wr.U8(key.au1Number[c]);
                wr.U8(key.au1Flags[c]);
            }
        }
    }
    if (!wr.Ok() || wr.Pos() - CHANNEL_RESPONSE_HEADER_LEN > CHANNEL_RESPONSE_BODY_MAX)
        return SOFT_E_BUFFER_TOO_SMALL;
    wr.PatchU32(8, wr.Pos() - CHANNEL_RESPONSE_HEADER_LEN);
    *pu4Len = wr.Pos();
    return SOFT_OK;
}

void ChannelWipe(void *pv, u32 u4Len)
{
    volatile u8 *pu1 = static_cast<volatile u8 *>(pv);
    for (u32 i = 0; i < u4Len; ++i)
        pu1[i] = 0;
}

bool ChannelPipeName(u32 u4Pid, char *pszOut, u32 u4Capacity)
{
    if (pszOut == nullptr || u4Capacity == 0)
        return false;
    int iLen = std::snprintf(pszOut, u4Capacity, "%s%s%lu", CHANNEL_PIPE_FOLDER, CHANNEL_PIPE_PREFIX,
                             static_cast<unsigned long>(u4Pid));
    return iLen > 0 && static_cast<u32>(iLen) < u4Capacity;
}

bool ChannelPidFromPipeLeaf(const char *pszLeaf, u32 *pu4Pid)
{
    if (pszLeaf == nullptr || pu4Pid == nullptr)
        return false;
    const size_t uPrefix = std::strlen(CHANNEL_PIPE_PREFIX);
    if (std::strncmp(pszLeaf, CHANNEL_PIPE_PREFIX, uPrefix) != 0)
        return false;
    const char *psz = pszLeaf + uPrefix;
    // Canonical only: no sign, no leading zero, at most ten digits.
    if (*psz < '1' || *psz > '9')
        return false;
    u64 u8Value = 0;
    u32 u4Digits = 0;
    for (; *psz != '\0'; ++psz) {
        if (*psz < '0' || *psz > '9' || ++u4Digits > 10)
            return false;
        u8Value = u8Value * 10 + static_cast<u32>(*psz - '0');
    }
    if (u8Value > 0xFFFFFFFFull)
        return false;
    *pu4Pid = static_cast<u32>(u8Value);
    return true;
}

u32 ChannelPickServer(const u32 *pu4Pids, u32 u4Count, u32 u4WantedPid, u32 *pu4Pid)
{
    if (pu4Pid == nullptr || (pu4Pids == nullptr && u4Count != 0))
        return SOFT_E_CHANNEL_NO_SERVER;
    if (u4WantedPid != 0) {
        for (u32 i = 0; i < u4Count; ++i) {
            if (pu4Pids[i] == u4WantedPid) {
                *pu4Pid = u4WantedPid;
                return SOFT_OK;
            }
        }
        return SOFT_E_CHANNEL_NO_SERVER;
    }
    if (u4Count == 0)
        return SOFT_E_CHANNEL_NO_SERVER;
    // The same server may be seen twice (two ways of finding pipes).
    for (u32 i = 1; i < u4Count; ++i)
        if (pu4Pids[i] != pu4Pids[0])
            return SOFT_E_CHANNEL_AMBIGUOUS;
    *pu4Pid = pu4Pids[0];
    return SOFT_OK;
}
