// Encoder and bounded reader of the key file.
#include "softtoken/SoftTokenStoreFormat.h"

#include <cstring>

namespace softtoken {
namespace {

const u8 kMagic[4] = {'T', 'V', 'S', 'K'};
constexpr u8 TAG_KEY = 1;
constexpr u8 TAG_PIN = 2;
constexpr u8 TAG_CONTAINER = 3;
constexpr u8 TAG_DEVAUTH = 4;
constexpr u32 PUBLIC_FIELD_MAX = 256;   // a 2048-bit modulus
constexpr u32 SM2_COORD_LEN = 32;
constexpr u8 PRIVATE_VERSION = 1;
constexpr u32 PRIVATE_FIELD_MAX = 512;

// Reads fields in order; once a read fails every later one fails too, so a
// caller checks ok() once after a group of reads.
class Reader {
public:
    // Borrows the bytes without copying them, so the buffer must outlive this reader and its
    // sub-readers.
    Reader(const u8 *pu1, size_t uLen) : m_pu1(pu1), m_uLen(uLen) {}
    bool ok() const { return m_bOk; }
    bool AtEnd() const { return m_uPos == m_uLen; }
    // m_uPos never passes m_uLen, so this cannot wrap. Lengths are compared with Left() rather
    // than added to the position, where a huge length could overflow.
    size_t Left() const { return m_uLen - m_uPos; }
    u8 U8()
    {
        u8 v = 0;
        Raw(&v, 1);
        return v;
    }
    u16 U16()
    {
        u8 a[2] = {};
        Raw(a, 2);
        // Low byte first: 0x34 0x12 reads as 0x1234.
        return static_cast<u16>(a[0] | (a[1] << 8));
    }
    u32 U32()
    {
        u8 a[4] = {};
        Raw(a, 4);
        return static_cast<u32>(a[0]) | (static_cast<u32>(a[1]) << 8) | (static_cast<u32>(a[2]) << 16)
               | (static_cast<u32>(a[3]) << 24);
    }
    void Raw(u8 *pu1Out, size_t uLen)
    {
        // A failed read zeroes the output and leaves the position alone, so the integer readers
        // return 0 after a failure. Only the input is bounded here; the caller must make sure that
        // pu1Out has room for uLen bytes.
        if (!m_bOk || uLen > Left()) {
            m_bOk = false;
            std::memset(pu1Out, 0, uLen);
            return;
        }
        std::memcpy(pu1Out, m_pu1 + m_uPos, uLen);
        m_uPos += uLen;
    }
    // uLen bytes, refused above uMax before anything is copied.
    void Take(size_t uLen, size_t uMax, Bytes *pOut)
    {
        pOut->clear();
        if (!m_bOk || uLen > uMax || uLen > Left()) {
            m_bOk = false;
            return;
        }
        pOut->assign(m_pu1 + m_uPos, m_pu1 + m_uPos + uLen);
        m_uPos += uLen;
    }
    // A sub-reader over the next uLen bytes.
    Reader Sub(size_t uLen)
    {
        // On failure the sub-reader starts out failed and empty, so reading from it cannot succeed
        // even if the caller has not yet checked the parent.
        if (!m_bOk || uLen > Left()) {
            m_bOk = false;
            return Reader(m_pu1, 0, false);
        }
        Reader sub(m_pu1 + m_uPos, uLen);
        // The parent moves past the whole section at once, however much of it the sub-reader goes
        // on to consume.
        m_uPos += uLen;
        return sub;
    }
private:
    Reader(const u8 *pu1, size_t uLen, bool bOk) : m_pu1(pu1), m_uLen(uLen), m_bOk(bOk) {}
    const u8 *m_pu1;
    size_t m_uLen;
    size_t m_uPos = 0;
    bool m_bOk = true;
};

// Appends fields to a growing buffer, the counterpart of Reader. Each Open must be paired with a
// Close that gets the offset Open returned.
class Writer {
public:
    void U8(u8 v) { m_out.push_back(v); }
    void U16(u16 v)
    {
        U8(static_cast<u8>(v));
        U8(static_cast<u8>(v >> 8));
    }
    void U32(u32 v)
    {
        for (u32 i = 0; i < 4; ++i)
            U8(static_cast<u8>(v >> (8 * i)));
    }
    void Raw(const u8 *pu1, size_t uLen) { m_out.insert(m_out.end(), pu1, pu1 + uLen); }
    void Field16(const Bytes &b)
    {
        // The length is cut to 16 bits, so a field must not exceed 65535 bytes or its length would
        // no longer match the data.
        U16(static_cast<u16>(b.size()));
        Raw(b.data(), b.size());
    }
    // Starts a section; Close fills in its length.
    size_t Open(u8 u1Tag)
    {
        U8(u1Tag);
        // An offset, not a pointer, because later appends may reallocate the buffer.
        size_t uAt = m_out.size();
        U32(0);
        return uAt;
    }
    void Close(size_t uAt)
    {
        // The 4 bytes of the length field are not counted, and the tag lies before uAt. A PIN
        // section holds 4 + 4 + 1 + 16 + 1 + 32 bytes, so 58 is stored.
        u32 u4Len = static_cast<u32>(m_out.size() - uAt - 4);
        for (u32 i = 0; i < 4; ++i)
            m_out[uAt + i] = static_cast<u8>(u4Len >> (8 * i));
    }
    Bytes &Out() { return m_out; }
private:
    Bytes m_out;
};

void PutLe32(u8 *pu1, u32 v)
{
    for (u32 i = 0; i < 4; ++i)
        pu1[i] = static_cast<u8>(v >> (8 * i));
}

u32 GetLe32(const u8 *pu1)
{
    return static_cast<u32>(pu1[0]) | (static_cast<u32>(pu1[1]) << 8) | (static_cast<u32>(pu1[2]) << 16)
           | (static_cast<u32>(pu1[3]) << 24);
}

// Hands eResult back so that a caller can record the reason and return in one statement; pstrWhy
// may be null.
StoreParseResult Fail(StoreParseResult eResult, std::string *pstrWhy, const std::string &strWhy)
{
    if (pstrWhy != nullptr)
        *pstrWhy = strWhy;
    return eResult;
}

bool PairShapeValid(const StoredPair &pair)
{
    if (pair.u4AlgId == ALG_RSA)
        return (pair.u4Bits == 1024 || pair.u4Bits == 2048) && pair.pubA.size() == pair.u4Bits / 8
               && pair.pubA[0] != 0 && !pair.pubB.empty() && pair.pubB.size() <= RSA_EXPONENT_MAX_LEN;
    if (pair.u4AlgId == ALG_SM2)
        return pair.u4Bits == 256 && pair.pubA.size() == SM2_COORD_LEN && pair.pubB.size() == SM2_COORD_LEN;
    return false;
}

// One pair; its failure text names the part it was in.
bool ReadPair(Reader &r, StoredPair *pPair, std::string *pstrWhy)
{
    u8 u1Present = r.U8();
    // Checked before the value is used: a failed read gives 0, which would otherwise pass for an
    // absent pair.
    if (!r.ok()) {
        *pstrWhy = "truncated";
        return false;
    }
    if (u1Present > 1) {
        *pstrWhy = "presence byte not 0 or 1";
        return false;
    }
    // An absent pair is this single byte, and its other fields keep their defaults.
    pPair->bPresent = u1Present == 1;
    if (!pPair->bPresent)
        return true;
    pPair->u4AlgId = r.U32();
    pPair->u4Bits = r.U32();
    pPair->u1Usage = r.U8();
    // The length is read before Take runs. If that read fails, Take sees the failed state and
    // fails too, so one ok() check after the group covers all eight reads.
    r.Take(r.U16(), PUBLIC_FIELD_MAX, &pPair->pubA);
    r.Take(r.U16(), PUBLIC_FIELD_MAX, &pPair->pubB);
    r.Take(r.U16(), CERT_CAPACITY, &pPair->cert);
    r.Take(r.U16(), STORE_SEALED_MAX, &pPair->sealed);
    if (!r.ok()) {
        *pstrWhy = "truncated, or a length beyond its bound";
        return false;
    }
    if (!PairShapeValid(*pPair)) {
        *pstrWhy = "algorithm, length or public key out of range";
        return false;
    }
    // The sealed bytes are opaque to this code, so nothing beyond their presence and size is
    // checked.
    if (pPair->sealed.empty()) {
        *pstrWhy = "no private half";
        return false;
    }
    return true;
}

void WritePair(Writer &w, const StoredPair &pair)
{
    w.U8(pair.bPresent ? 1 : 0);
    if (!pair.bPresent)
        return;
    w.U32(pair.u4AlgId);
    w.U32(pair.u4Bits);
    w.U8(pair.u1Usage);
    w.Field16(pair.pubA);
    w.Field16(pair.pubB);
    w.Field16(pair.cert);
    w.Field16(pair.sealed);
}

StoreParseResult ReadKeySection(Reader &r, StoredKey *pOut, std::string *pstrWhy)
{
    pOut->u4SlotId = r.U32();
    pOut->u4TarnIdLen = r.U8();
    // This must precede the copy below: Raw bounds the input but not the fixed array au1TarnId. A
    // truncated length byte reads as 0 and is reported by the later ok() check.
    if (r.ok() && pOut->u4TarnIdLen > TARN_ID_MAX_LEN)
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, "key section: identifier longer than 32 bytes");
    r.Raw(pOut->au1TarnId, pOut->u4TarnIdLen);
    pOut->u4DeviceNumber = r.U32();
    pOut->u1KeyUsageSupport = r.U8();
    r.Raw(pOut->au1HashSup, STORE_HASHSUP_COUNT);
    pOut->u4Capability = r.U32();
    pOut->u4MaxPinRetries = r.U32();
    pOut->u4PinRetries = r.U32();
    pOut->u4MaxContainers = r.U32();
    // The fields must use up the section exactly. With a 16-byte identifier that is 44 + 16 = 60
    // bytes; one more or one less is refused. The range checks come afterwards, so zeros from
    // failed reads are not mistaken for bad values.
    if (!r.ok() || !r.AtEnd())
        return Fail(STORE_PARSE_TRUNCATED, pstrWhy, "key section: length does not match its fields");
    if (pOut->u4SlotId < SLOT_ID_MIN || pOut->u4SlotId > SLOT_ID_MAX)
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, "key section: slot outside 1..16");
    // Zero tries left is accepted, while a limit of zero is not.
    if (pOut->u4MaxPinRetries == 0 || pOut->u4PinRetries > pOut->u4MaxPinRetries)
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, "key section: retry counter outside 0..limit");
    if (pOut->u4MaxContainers == 0 || pOut->u4MaxContainers > STORE_CONTAINERS_MAX)
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, "key section: container limit outside 1..255");
    if (pOut->u1KeyUsageSupport > 1)
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, "key section: usage support not 0 or 1");
    for (u8 u1Flag : pOut->au1HashSup)
        if (u1Flag > 1)
            return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, "key section: hash support flag not 0 or 1");
    return STORE_PARSE_OK;
}

StoreParseResult ReadPinSection(Reader &r, PinVerifier *pPin, std::string *pstrWhy)
{
    pPin->u4Kdf = r.U32();
    pPin->u4Iterations = r.U32();
    u8 u1SaltLen = r.U8();
    // The file carries the salt and hash lengths, but just one value of each is accepted because
    // both go into fixed arrays.
    if (r.ok() && u1SaltLen != PIN_SALT_LEN)
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, "PIN section: salt is not 16 bytes");
    r.Raw(pPin->au1Salt, PIN_SALT_LEN);
    u8 u1HashLen = r.U8();
    if (r.ok() && u1HashLen != PIN_HASH_LEN)
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, "PIN section: verifier is not 32 bytes");
    r.Raw(pPin->au1Hash, PIN_HASH_LEN);
    if (!r.ok() || !r.AtEnd())
        return Fail(STORE_PARSE_TRUNCATED, pstrWhy, "PIN section: length does not match its fields");
    if (pPin->u4Kdf != PIN_KDF_PBKDF2_SHA256)
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, "PIN section: unknown key derivation");
    // The count comes from the file and sets the cost of a PIN check, so it is bounded before the
    // verifier is marked as set.
    if (pPin->u4Iterations < PIN_ITERATIONS_MIN || pPin->u4Iterations > PIN_ITERATIONS_MAX)
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, "PIN section: iteration count out of range");
    // bSet is not stored in the file; it becomes true only when the whole section has passed.
    pPin->bSet = true;
    return STORE_PARSE_OK;
}

StoreParseResult ReadDevAuthSection(Reader &r, StoredKey *pOut, std::string *pstrWhy)
{
    r.Take(r.U16(), STORE_SEALED_MAX, &pOut->devAuthSealed);
    if (!r.ok() || !r.AtEnd())
        return Fail(STORE_PARSE_TRUNCATED, pstrWhy, "device authentication section: length does not match its fields");
    if (pOut->devAuthSealed.empty())
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, "device authentication section: empty");
    pOut->bHasDevAuth = true;
    return STORE_PARSE_OK;
}

StoreParseResult ReadContainerSection(Reader &r, const StoredKey &key, StoredContainer *pCnt, std::string *pstrWhy)
{
    const std::string strWhere = "container section " + std::to_string(key.containers.size() + 1) + ": ";
    pCnt->u4Number = r.U32();
    pCnt->u4Flag = r.U32();
    Bytes name;
    r.Take(r.U16(), STORE_NAME_MAX, &name);
    if (!r.ok())
        return Fail(STORE_PARSE_TRUNCATED, pstrWhy, strWhere + "name truncated or longer than 255 bytes");
    // An empty name has no buffer, and memchr is not defined on a null one.
    if (!name.empty() && std::memchr(name.data(), 0, name.size()) != nullptr)
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, strWhere + "name holds a NUL");
    pCnt->name.assign(name.begin(), name.end());
    if (pCnt->u4Number == 0 || pCnt->u4Number > key.u4MaxContainers)
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, strWhere + "number outside 1..limit");
    if (!key.containers.empty() && key.containers.back().u4Number >= pCnt->u4Number)
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, strWhere + "numbers not ascending");
    std::string strPair;
    if (!ReadPair(r, &pCnt->sign, &strPair))
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, strWhere + "signature pair: " + strPair);
    if (!ReadPair(r, &pCnt->exch, &strPair))
        return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, strWhere + "exchange pair: " + strPair);
    if (!r.AtEnd())
        return Fail(STORE_PARSE_TRUNCATED, pstrWhy, strWhere + "length does not match its fields");
    return STORE_PARSE_OK;
}

} // namespace

u32 StoreCrc32(const u8 *pu1Data, size_t uLen, u32 u4Crc)
{
    // Inverting on entry and on exit lets a call continue an earlier one: passing the previous
    // result as u4Crc gives the checksum of both buffers joined. The header and body are chained
    // this way.
    u4Crc = ~u4Crc;
    for (size_t i = 0; i < uLen; ++i) {
        u4Crc ^= pu1Data[i];
        // 0u - (u4Crc & 1) is all ones when the low bit is set and zero otherwise, so it applies
        // the polynomial without a branch.
        for (u32 b = 0; b < 8; ++b)
            u4Crc = (u4Crc >> 1) ^ (0xEDB88320u & (0u - (u4Crc & 1)));
    }
    return ~u4Crc;
}

bool StoreReseal(Bytes *pFile)
{
    if (pFile->size() < STORE_HEADER_LEN)
        return false;
    u8 *pu1 = pFile->data();
    // Bytes 12 to 15 hold the checksum itself and are left out, so the result does not depend on
    // what was there. The body length at offset 8 is covered and must be final before this runs.
    u32 u4Crc = StoreCrc32(pu1, 12);
    u4Crc = StoreCrc32(pu1 + STORE_HEADER_LEN, pFile->size() - STORE_HEADER_LEN, u4Crc);
    PutLe32(pu1 + 12, u4Crc);
    return true;
}

StoreParseResult ParseKeyFile(const u8 *pu1Data, size_t uLen, StoredKey *pOut, std::string *pstrWhy)
{
    *pOut = StoredKey();
    if (pu1Data == nullptr || uLen < STORE_HEADER_LEN)
        return Fail(STORE_PARSE_TOO_SHORT, pstrWhy, "shorter than its header");
    if (uLen > STORE_FILE_MAX)
        return Fail(STORE_PARSE_TOO_LONG, pstrWhy, "longer than any key file");
    if (std::memcmp(pu1Data, kMagic, sizeof(kMagic)) != 0)
        return Fail(STORE_PARSE_BAD_MAGIC, pstrWhy, "not a key file (no TVSK mark)");
    u32 u4Version = GetLe32(pu1Data + 4);
    if (u4Version < STORE_FORMAT_VERSION_MIN || u4Version > STORE_FORMAT_VERSION)
        return Fail(STORE_PARSE_BAD_VERSION, pstrWhy, "format version " + std::to_string(u4Version) + ", this token reads "
                                                          + std::to_string(STORE_FORMAT_VERSION_MIN) + " to "
                                                          + std::to_string(STORE_FORMAT_VERSION));
    u32 u4BodyLen = GetLe32(pu1Data + 8);
    if (u4BodyLen != uLen - STORE_HEADER_LEN)
        return Fail(STORE_PARSE_BAD_LENGTH, pstrWhy, "header gives " + std::to_string(u4BodyLen) + " body bytes, the file has "
                                                         + std::to_string(uLen - STORE_HEADER_LEN));
    u32 u4Crc = StoreCrc32(pu1Data, 12);
    u4Crc = StoreCrc32(pu1Data + STORE_HEADER_LEN, u4BodyLen, u4Crc);
    if (u4Crc != GetLe32(pu1Data + 12))
        return Fail(STORE_PARSE_BAD_CHECKSUM, pstrWhy, "checksum does not match the content");

    Reader body(pu1Data + STORE_HEADER_LEN, u4BodyLen);
    u32 u4Section = 0;
    while (!body.AtEnd()) {
        u8 u1Tag = body.U8();
        u32 u4Len = body.U32();
        Reader section = body.Sub(u4Len);
        if (!body.ok())
            return Fail(STORE_PARSE_TRUNCATED, pstrWhy, "section " + std::to_string(u4Section + 1) + " runs past the end of the file");
        StoreParseResult eResult = STORE_PARSE_OK;
        if (u4Section == 0) {
            if (u1Tag != TAG_KEY)
                return Fail(STORE_PARSE_BAD_SECTION, pstrWhy, "the key section does not come first");
            eResult = ReadKeySection(section, pOut, pstrWhy);
        } else if (u4Section == 1) {
            if (u1Tag != TAG_PIN)
                return Fail(STORE_PARSE_BAD_SECTION, pstrWhy, "the PIN section does not come second");
            eResult = ReadPinSection(section, &pOut->pin, pstrWhy);
        } else if (u4Section == 2 && u1Tag == TAG_DEVAUTH && u4Version >= 2) {
            eResult = ReadDevAuthSection(section, pOut, pstrWhy);
        } else {
            if (u1Tag != TAG_CONTAINER)
                return Fail(STORE_PARSE_BAD_SECTION, pstrWhy, "section " + std::to_string(u4Section + 1) + ": unknown or repeated tag "
                                                                  + std::to_string(u1Tag));
            if (pOut->containers.size() >= pOut->u4MaxContainers)
                return Fail(STORE_PARSE_BAD_VALUE, pstrWhy, "more containers than the key allows");
            StoredContainer cnt;
            eResult = ReadContainerSection(section, *pOut, &cnt, pstrWhy);
            if (eResult == STORE_PARSE_OK)
                pOut->containers.push_back(std::move(cnt));
        }
        if (eResult != STORE_PARSE_OK)
            return eResult;
        ++u4Section;
    }
    if (u4Section < 2)
        return Fail(STORE_PARSE_BAD_SECTION, pstrWhy, "key or PIN section missing");
    return STORE_PARSE_OK;
}

Bytes EncodeKeyFile(const StoredKey &key)
{
    Writer w;
    w.Raw(kMagic, sizeof(kMagic));
    w.U32(STORE_FORMAT_VERSION);
    w.U32(0);   // body length, below
    w.U32(0);   // checksum, below

    size_t uAt = w.Open(TAG_KEY);
    w.U32(key.u4SlotId);
    w.U8(static_cast<u8>(key.u4TarnIdLen));
    w.Raw(key.au1TarnId, key.u4TarnIdLen);
    w.U32(key.u4DeviceNumber);
    w.U8(key.u1KeyUsageSupport);
    w.Raw(key.au1HashSup, STORE_HASHSUP_COUNT);
    w.U32(key.u4Capability);
    w.U32(key.u4MaxPinRetries);
    w.U32(key.u4PinRetries);
    w.U32(key.u4MaxContainers);
    w.Close(uAt);

    uAt = w.Open(TAG_PIN);
    w.U32(key.pin.u4Kdf);
    w.U32(key.pin.u4Iterations);
    w.U8(static_cast<u8>(PIN_SALT_LEN));
    w.Raw(key.pin.au1Salt, PIN_SALT_LEN);
    w.U8(static_cast<u8>(PIN_HASH_LEN));
    w.Raw(key.pin.au1Hash, PIN_HASH_LEN);
    w.Close(uAt);

    if (key.bHasDevAuth) {
        uAt = w.Open(TAG_DEVAUTH);
        w.Field16(key.devAuthSealed);
        w.Close(uAt);
    }

    for (const StoredContainer &cnt : key.containers) {
        uAt = w.Open(TAG_CONTAINER);
        w.U32(cnt.u4Number);
        w.U32(cnt.u4Flag);
        w.U16(static_cast<u16>(cnt.name.size()));
        w.Raw(reinterpret_cast<const u8 *>(cnt.name.data()), cnt.name.size());
        WritePair(w, cnt.sign);
        WritePair(w, cnt.exch);
        w.Close(uAt);
    }
    Bytes &out = w.Out();
    PutLe32(out.data() + 8, static_cast<u32>(out.size() - STORE_HEADER_LEN));
    StoreReseal(&out);
    return out;
}

bool ParsePrivate(const u8 *pu1Data, size_t uLen, StoredPrivate *pOut)
{
    *pOut = StoredPrivate();
    Reader r(pu1Data, uLen);
    u8 u1Version = r.U8();
    pOut->u4AlgId = r.U32();
    r.Take(r.U16(), PRIVATE_FIELD_MAX, &pOut->d);
    // On false, *pOut may already hold some fields, so it is to be used only after true.
    if (!r.ok() || u1Version != PRIVATE_VERSION || pOut->d.empty())
        return false;
    // An SM2 record ends after d and is always 1 + 4 + 2 + 32 = 39 bytes; an RSA record goes on
    // with p and q.
    if (pOut->u4AlgId == ALG_SM2)
        return pOut->d.size() == SM2_COORD_LEN && r.AtEnd();
    if (pOut->u4AlgId != ALG_RSA)
        return false;
    r.Take(r.U16(), PRIVATE_FIELD_MAX, &pOut->p);
    r.Take(r.U16(), PRIVATE_FIELD_MAX, &pOut->q);
    // The RSA numbers are checked for presence and size only, not for whether they belong
    // together.
    return r.ok() && r.AtEnd() && !pOut->p.empty() && !pOut->q.empty();
}

Bytes EncodePrivate(const StoredPrivate &priv)
{
    Writer w;
    w.U8(PRIVATE_VERSION);
    w.U32(priv.u4AlgId);
    w.Field16(priv.d);
    // Only RSA adds p and q, which matches where ParsePrivate expects the record to end.
    if (priv.u4AlgId == ALG_RSA) {
        w.Field16(priv.p);
        w.Field16(priv.q);
    }
    return w.Out();
}

} // namespace softtoken
