// Writes the seeds of the software token's targets (chanreq, storeread) with
// the token's own encoders, from the shapes its tests use: one request of
// every operation, a refusal and a listing as answers, pipe names, and key
// files with RSA and SM2 pairs (version 1, and version 2 with the sealed
// personalisation). Run once (see make_corpus.py); the files are kept in the
// repository. The key files the token itself wrote come from
// tests/softtoken/SoftTokenStoreSeeds.cpp.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "softtoken/SoftTokenChannelProtocol.h"
#include "softtoken/SoftTokenStoreFormat.h"

using namespace softtoken;

namespace {

// Builds each seed in memory, encodes it and writes it to a named file in the corpus folder of its
// target under g_strRoot, which main sets before the first write. Channel seeds pass through
// WriteChannel, which puts two selector bytes in front, while store seeds go to Write as they are.
// A file that cannot be opened, or a channel message that does not encode, ends the program with
// status 1 and leaves the files already written in place.
std::string g_strRoot;

void Write(const char *pszTarget, const std::string &strName, const std::vector<u8> &v)
{
    const std::string strPath = g_strRoot + "/" + pszTarget + "/corpus/" + strName;
    // Replaces a file of the same name, but does not create folders: the corpus folder of each
    // target must already exist.
    FILE *pFile = std::fopen(strPath.c_str(), "wb");
    if (pFile == nullptr) {
        std::perror(strPath.c_str());
        std::exit(1);
    }
    std::fwrite(v.data(), 1, v.size(), pFile);
    std::fclose(pFile);
}

// Byte 0 picks the reader of the chanreq target, byte 1 the awaited operation.
void WriteChannel(const std::string &strName, u8 u1Reader, u8 u1Op, const u8 *pu1, u32 u4Len)
{
    std::vector<u8> v = {u1Reader, u1Op};
    v.insert(v.end(), pu1, pu1 + u4Len);
    Write("chanreq", strName, v);
}

void WriteRequest(const std::string &strName, const ChannelRequest &req)
{
    u8 au1Out[CHANNEL_REQUEST_MAX];
    u32 u4Len = 0;
    if (ChannelEncodeRequest(req, au1Out, sizeof(au1Out), &u4Len) != SOFT_OK) {
        std::exit(1);
    }
    // Reader 0 takes requests; only the u4Len bytes the encoder filled are kept, not the whole
    // buffer.
    WriteChannel(strName, 0, 0, au1Out, u4Len);
}

void WriteResponse(const std::string &strName, const ChannelResponse &resp)
{
    std::vector<u8> vOut(CHANNEL_RESPONSE_MAX);
    u32 u4Len = 0;
    if (ChannelEncodeResponse(resp, vOut.data(), static_cast<u32>(vOut.size()), &u4Len) != SOFT_OK) {
        std::exit(1);
    }
    // The awaited operation is the answer's own, so the two agree in each of these seeds; a
    // refusal with operation 0 is stored with 0 as its second byte.
    WriteChannel(strName, 1, static_cast<u8>(resp.u4Op), vOut.data(), u4Len);
}

// Sizes follow the algorithm, contents are filler. Pair(ALG_RSA, 0x10) has 128 bytes of 0x10 for
// its 1024 bits, the exponent 65537, a certificate of 120 bytes of 0x12 and a sealed part of 200
// bytes of 0x13. An SM2 pair has two 32-byte halves, filled with the seed and the seed plus one.
StoredPair Pair(u32 u4AlgId, u8 u1Seed)
{
    StoredPair pair;
    pair.bPresent = true;
    pair.u4AlgId = u4AlgId;
    pair.u4Bits = u4AlgId == ALG_RSA ? 1024 : 256;
    pair.u1Usage = 5;
    pair.pubA.assign(u4AlgId == ALG_RSA ? 128 : 32, u1Seed);
    pair.pubB = u4AlgId == ALG_RSA ? Bytes{0x01, 0x00, 0x01} : Bytes(32, static_cast<u8>(u1Seed + 1));
    pair.cert.assign(u4AlgId == ALG_RSA ? 120 : 60, static_cast<u8>(u1Seed + 2));
    pair.sealed.assign(u4AlgId == ALG_RSA ? 200 : 80, static_cast<u8>(u1Seed + 3));
    return pair;
}

StoredKey Key(u32 u4Containers)
{
    StoredKey key;
    key.u4SlotId = 7;
    key.u4TarnIdLen = 16;
    // Copies the 16 characters without a NUL; u4TarnIdLen alone says where the identifier ends.
    std::memcpy(key.au1TarnId, "AAAABBBBCCCCDDDD", 16);
    key.u4DeviceNumber = 0x20260008;
    key.u1KeyUsageSupport = 1;
    for (u32 i = 0; i < STORE_HASHSUP_COUNT; ++i) {
        key.au1HashSup[i] = i % 2;
    }
    key.u4Capability = 0x03000000;
    key.u4MaxPinRetries = 5;
    key.u4PinRetries = 4;
    key.u4MaxContainers = 4;
    key.pin.bSet = true;
    key.pin.u4Iterations = 2000;
    std::memset(key.pin.au1Salt, 0x71, PIN_SALT_LEN);
    std::memset(key.pin.au1Hash, 0x72, PIN_HASH_LEN);
    for (u32 i = 0; i < u4Containers; ++i) {
        StoredContainer cnt;
        // Numbers leave gaps, so a container's number differs from its place in the list. Key(3)
        // gives numbers 1, 3 and 5 with RSA, SM2 and RSA signing pairs; only the middle one also
        // has an exchange pair, with seed 0x40.
        cnt.u4Number = 1 + 2 * i;
        cnt.u4Flag = i == 0 ? 0x33 : 0;
        cnt.name = "container" + std::to_string(i);
        cnt.sign = Pair(i % 2 == 0 ? ALG_RSA : ALG_SM2, static_cast<u8>(0x10 * (i + 1)));
        if (i % 2 == 1) {
            cnt.exch = Pair(ALG_SM2, static_cast<u8>(0x20 * (i + 1)));
        }
        key.containers.push_back(cnt);
    }
    return key;
}

// Works on its own copy of the encoded file. The reseal has to follow the change to byte 4, so
// that the checksum is made for the file as changed.
Bytes VersionOne(Bytes vFile)
{
    vFile[4] = 1;
    StoreReseal(&vFile);
    return vFile;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FUZZ_FOLDER\n", argv[0]);
        return 2;
    }
    g_strRoot = argv[1];

    std::unique_ptr<ChannelRequest> pReq(new ChannelRequest());
    pReq->u4Op = CHANNEL_OP_INSERT;
    // A reference into the request, so later changes to cfg show up in the next WriteRequest of
    // the same object.
    SoftKeyConfig &cfg = pReq->cfg;
    cfg.u4Size = sizeof(cfg);
    cfg.u4SlotId = 3;
    std::memcpy(cfg.au1TarnId, "AAAABBBBCCCCDDDD", 16);
    cfg.u4TarnIdLen = 16;
    std::strcpy(cfg.szUserPin, "12345678");
    cfg.u4MaxPinRetries = 10;
    cfg.u4DeviceNumber = 0x20260001;
    cfg.u1KeyUsageSupport = 1;
    for (u32 c = 0; c < CHANNEL_HASH_CLASSES; ++c) {
        for (u32 h = 0; h < 6; ++h) {
            // Alternates along both indexes: class 0 gets 0 1 0 1 0 1, class 1 gets 1 0 1 0 1 0.
            cfg.au4HashSup[c][h] = (c + h) % 2;
        }
    }
    cfg.u4Capability = 0x01000000;
    cfg.u4MaxContainers = 16;
    WriteRequest("insert", *pReq);
    // Only the identifier and the PIN change here; the other settings stay as in the insert seed.
    cfg.u4TarnIdLen = TARN_ID_MAX_LEN;
    std::memset(cfg.au1TarnId, 'I', TARN_ID_MAX_LEN);
    std::memset(cfg.szUserPin, 'P', CHANNEL_PIN_MAX);
    WriteRequest("insert-longest", *pReq);

    ChannelRequest req;
    req.u4Op = CHANNEL_OP_REMOVE;
    req.u4SlotId = 16;
    WriteRequest("remove", req);
    // Starting from a fresh request keeps the slot number of the removal out of the listing; the
    // requests below do the same.
    req = ChannelRequest();
    req.u4Op = CHANNEL_OP_LIST;
    WriteRequest("list", req);
    req = ChannelRequest();
    req.u4Op = CHANNEL_OP_FAULT;
    req.u4Entry = 5;
    req.u4Code = 0x5A0000EE;
    req.u4Count = 3;
    WriteRequest("fault", req);
    req = ChannelRequest();
    req.u4Op = CHANNEL_OP_RESET;
    WriteRequest("reset", req);

    std::unique_ptr<ChannelResponse> pResp(new ChannelResponse());
    pResp->u4Op = 0;
    pResp->u4Status = SOFT_E_CHANNEL_VERSION;
    WriteResponse("answer-refused", *pResp);
    pResp->u4Op = CHANNEL_OP_LIST;
    pResp->u4Status = SOFT_OK;
    pResp->list.u4Count = 2;
    for (u32 k = 0; k < 2; ++k) {
        ChannelKeyInfo &info = pResp->list.aKeys[k];
        info.u4SlotId = 1 + k;
        info.u4TarnIdLen = 16;
        std::memcpy(info.au1TarnId, "AAAABBBBCCCCDDDD", 16);
        // The first key is in the ready state, the second in the state numbered one above it.
        info.u4State = CHANNEL_KEY_READY + k;
        info.u4PinRetries = 9;
        info.u4MaxPinRetries = 10;
        info.u4MaxContainers = 16;
        info.u4Containers = 2 + k;
        for (u32 c = 0; c < info.u4Containers; ++c) {
            info.au1Number[c] = static_cast<u8>(c + 1);
            // Each container has a signing pair, and those at odd indexes a certificate too: of
            // the second key's three containers, only number 2 has one.
            info.au1Flags[c] = static_cast<u8>(CHANNEL_CNT_SIGN_PAIR | (c % 2 != 0 ? CHANNEL_CNT_SIGN_CERT : 0));
        }
    }
    WriteResponse("answer-list", *pResp);
    // The response object is reused, so the count of 2 from the listing must be cleared; the
    // entries in aKeys stay filled.
    pResp->list.u4Count = 0;
    pResp->u4Op = CHANNEL_OP_RESET;
    WriteResponse("answer-reset", *pResp);

    // Around the edges of a 32-bit decimal number: 4294967295 is the largest that fits and
    // 4294967296 the first that does not, next to zero, a leading zero and no digits at all.
    const char *apszLeaves[] = {"TarnSoftToken_1234", "TarnSoftToken_4294967295", "TarnSoftToken_0",
                                "TarnSoftToken_01", "TarnSoftToken_4294967296", "TarnSoftToken_"};
    for (u32 i = 0; i < sizeof(apszLeaves) / sizeof(apszLeaves[0]); ++i) {
        WriteChannel("pipe-" + std::to_string(i), 2, 0, reinterpret_cast<const u8 *>(apszLeaves[i]),
                     static_cast<u32>(std::strlen(apszLeaves[i])));
    }

    // Files of version 1, without the personalisation section, as older
    // tokens wrote them.
    Write("storeread", "key-no-containers", VersionOne(EncodeKeyFile(Key(0))));
    Write("storeread", "key-three-containers", VersionOne(EncodeKeyFile(Key(3))));
    Bytes vBadSum = VersionOne(EncodeKeyFile(Key(1)));
    // Flipped after VersionOne has resealed the file; a reseal after this line would make the
    // checksum right again.
    vBadSum[STORE_HEADER_LEN + 2] ^= 0x01;
    Write("storeread", "key-bad-checksum", vBadSum);
    // Not passed through VersionOne, since this key carries the personalisation section that
    // version 1 files lack.
    StoredKey personalised = Key(2);
    personalised.bHasDevAuth = true;
    personalised.devAuthSealed.assign(150, 0x6D);
    Write("storeread", "key-with-personalisation", EncodeKeyFile(personalised));
    StoredPrivate priv;
    priv.u4AlgId = ALG_RSA;
    // Sizes of a 1024-bit key: 128 bytes for d and 64 for each of p and q.
    priv.d.assign(128, 0x44);
    priv.p.assign(64, 0x45);
    priv.q.assign(64, 0x46);
    Write("storeread", "private-rsa", EncodePrivate(priv));
    // Reset so that p and q are empty in the SM2 record, which sets d alone.
    priv = StoredPrivate();
    priv.u4AlgId = ALG_SM2;
    priv.d.assign(32, 0x47);
    Write("storeread", "private-sm2", EncodePrivate(priv));
    return 0;
}
