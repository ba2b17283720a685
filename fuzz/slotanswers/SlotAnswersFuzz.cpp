// What a hostile slot library hands back, fed to certificate retrieval
// (GetCert, GetSignCertSerialNumber), the certificate checks and the
// container finders (FindContainerByCertKey, CompareKeyWithCertKey), and key
// verification with its self-tests (VerifyKey). The driver's own code runs
// against a slot library whose every answer comes from the input: result
// codes, lengths past the room it was given, counts past the list, keys and
// certificates of any form. Certificates are in the stand-in layout of
// support/StandInCert.h.
//
// The slot library here keeps the interface's side of the contract: it
// writes no more than the room the driver declares, and reads every byte of
// what the driver hands it for the length the driver gives. So AddressSanitizer
// sees a declared room or length larger than the driver's buffer. It also
// checks the driver's side: each lock is released, each hash object
// destroyed, the PIN presented is the configured one and is not presented
// again to a key that refused it, and verification never writes to the key.
//
// Input: byte 0 the routine, bytes 1..3 the identifier's index, key type and
// usage characters (byte 3 also its authority key identifier), byte 4 the port, then the slot library's answers, read
// one by one as its entries are called (zeros past the end: the answers of a
// well-behaved key).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "interface/CertRetrieval.h"
#include "interface/ContainerFinders.h"
#include "interface/KeyIdParse.h"
#include "interface/KeyVerification.h"
#include "interface/ModuleState.h"
#include "interface/TarnVorel.h"
#include "interface/UserPin.h"
#include "logging/WriteLog.h"
#include "slot/SlotTable.h"
#include "support/FuzzCheck.h"
#include "support/StandInCert.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Der.h"

namespace {

// Authority key identifiers: a plain one, an issuer's ("73184", then 'M' at
// position 6) and one of the prefix that picks MD5 for the self-test.
const char *const kTarnIds[] = {"AAAABBBBCCCCDDDD", "73184AMBCCCCDDDD", "BANKQXAACCCCDDDD"};
constexpr char kPin[] = "PIN-7531";
constexpr u32 kFirstCntId = 0x1000;
constexpr u32 kFailure = 0x5A000000;

// ---------------------------------------------------------------- the answers

struct Script {
    const u8 *pu1 = nullptr;
    size_t uLen = 0;
    size_t uAt = 0;
    u8 Next() { return uAt < uLen ? pu1[uAt++] : 0; }
    u32 Next32()
    {
        u32 u4 = 0;
        for (int i = 0; i < 4; ++i) {
            u4 = u4 << 8 | Next();
        }
        return u4;
    }
};

// What one input's slot library knows and has seen.
struct Device {
    Script script;
    const char *pszTarnId = kTarnIds[0];
    u32 u4AlgId = ALG_RSA;
    u32 u4ModBits = 1024;
    u32 u4Locks[SLOT_ID_MAX + 2] = {};
    std::set<u32> setHashes;
    u32 u4NextHash = 1;
    std::set<u32> setRefused;       // slots whose key refused the PIN
    std::set<u32> setEnumerated;    // container ids the driver was given
    std::map<u32, std::vector<u8>> mapCert;  // last certificate handed out, by container and key
    std::vector<u8> vPlain;         // the encryption test's plaintext
    u32 u4CipherLen = 0;
    u32 u4Calls = 0;
};

Device *g_pDevice = nullptr;

Device &Dev()
{
    return *g_pDevice;
}

// Reads every byte the driver hands over, for the length it gives.
u32 Touch(const void *pv, size_t uLen)
{
    const u8 *pu1 = static_cast<const u8 *>(pv);
    u32 u4Sum = 0;
    for (size_t i = 0; i < uLen; ++i) {
        u4Sum += pu1[i];
    }
    return u4Sum;
}

// A length as a hostile key reports it: the true one, the room, past the
// room, all ones, or any.
u32 ReportedLength(u8 u1Mode, u32 u4True, u32 u4Room)
{
    switch (u1Mode % 6) {
    case 1: return u4Room;
    case 2: return u4Room + 1;
    case 3: return 0xFFFFFFFF;
    case 4: return Dev().script.Next32();
    case 5: return 0;
    default: return u4True;
    }
}

void Fill(u8 *pu1, u32 u4Len, u8 u1Seed)
{
    for (u32 i = 0; i < u4Len; ++i) {
        pu1[i] = static_cast<u8>(u1Seed + i * 29);
    }
}

// The key a container really holds: of the identifier's algorithm and length.
BlkPubKey RealKey(u32 u4CntId, u32 u4KeySpec)
{
    BlkPubKey blk;
    std::memset(&blk, 0, sizeof(blk));
    blk.m_u4AlgId = Dev().u4AlgId;
    const u8 u1Seed = static_cast<u8>(u4CntId * 7 + u4KeySpec);
    if (Dev().u4AlgId == ALG_SM2) {
        blk.m_u4ModLen = BLK_PUBKEY_SM2_FIELD;
        Fill(blk.m_sm2.m_au1X, BLK_PUBKEY_SM2_FIELD, u1Seed);
        Fill(blk.m_sm2.m_au1Y, BLK_PUBKEY_SM2_FIELD, static_cast<u8>(u1Seed + 1));
    } else {
        blk.m_u4ModLen = Dev().u4ModBits / 8;
        blk.m_rsa.m_u4ExpLen = 3;
        blk.m_rsa.m_au1Exp[0] = 0x01, blk.m_rsa.m_au1Exp[2] = 0x01;
        Fill(blk.m_rsa.m_au1Mod, blk.m_u4ModLen, u1Seed);
        blk.m_rsa.m_au1Mod[0] |= 0x80;
    }
    return blk;
}

u32 Key(u32 u4CntId, u32 u4KeySpec)
{
    return u4CntId << 2 | u4KeySpec;
}

// ---------------------------------------------------------------- the entries

u32 SLOTAPI Lock(u32 u4SlotId)
{
    ++Dev().u4Locks[u4SlotId <= SLOT_ID_MAX ? u4SlotId : SLOT_ID_MAX + 1];
    return 0;
}

u32 SLOTAPI Unlock(u32 u4SlotId)
{
    u32 &u4Held = Dev().u4Locks[u4SlotId <= SLOT_ID_MAX ? u4SlotId : SLOT_ID_MAX + 1];
    FUZZ_CHECK(u4Held > 0);
    --u4Held;
    return 0;
}

u32 SLOTAPI GetTarnId(u32 u4SlotId, u8 *pu1TarnId, u32 *pu4Len)
{
    const u32 u4Room = *pu4Len;
    u8 au1Id[256];
    std::memcpy(au1Id, Dev().pszTarnId, 16);
    u32 u4Len = 16;
    const u8 u1Mode = Dev().script.Next();
    switch (u1Mode % 8) {
    case 1:
        u4Len = Dev().script.Next();
        for (u32 i = 0; i < u4Len; ++i) {
            au1Id[i] = Dev().script.Next();
        }
        break;
    case 2: // the fallback hash's prefix
        std::memcpy(au1Id, "BANKQX", 6);
        u4Len = 6 + Dev().script.Next() % 30;
        break;
    case 3:
        return kFailure | 0x10;
    case 4:
        u4Len = ReportedLength(Dev().script.Next(), 16, u4Room);
        break;
    default:
        break;
    }
    std::memcpy(pu1TarnId, au1Id, std::min<u32>(std::min<u32>(u4Len, u4Room), sizeof(au1Id)));
    *pu4Len = u4Len;
    return 0;
}

u32 SLOTAPI EnumContainers(u32 u4SlotId, u32 *pu4Ids, u32 *pu4Count)
{
    const u32 u4Room = *pu4Count;
    const u8 u1Mode = Dev().script.Next();
    if (u1Mode % 8 == 7) {
        return kFailure | 0x20;
    }
    u32 u4Count = 1 + (u1Mode >> 3) % 4;
    if (u1Mode % 8 == 1) {
        u4Count = ReportedLength(Dev().script.Next(), u4Count, u4Room);
    }
    for (u32 i = 0; i < std::min(u4Count, u4Room); ++i) {
        pu4Ids[i] = u1Mode % 8 == 2 ? Dev().script.Next32() : kFirstCntId + i;
        Dev().setEnumerated.insert(pu4Ids[i]);
    }
    *pu4Count = u4Count;
    return 0;
}

void Attr(BlkKeyAttr *pAttr)
{
    const u8 u1Exist = Dev().script.Next();
    pAttr->m_u4ExistFlag = u1Exist % 4 == 0 ? 7 : u1Exist % 4 == 1 ? 3 : u1Exist % 4 == 2 ? 0 : Dev().script.Next();
    const u8 u1Type = Dev().script.Next();
    pAttr->m_u4KeyType = Dev().u4AlgId - 1;
    pAttr->m_u4ModBits = Dev().u4ModBits;
    if (u1Type % 4 == 1) {
        pAttr->m_u4KeyType = 2 - Dev().u4AlgId;
        pAttr->m_u4ModBits = Dev().u4AlgId == ALG_SM2 ? 1024 : 256;
    } else if (u1Type % 4 == 2) {
        pAttr->m_u4ModBits = Dev().u4ModBits == 1024 ? 2048 : 1024;
    } else if (u1Type % 4 == 3) {
        pAttr->m_u4KeyType = Dev().script.Next32();
        pAttr->m_u4ModBits = Dev().script.Next32();
    }
}

u32 SLOTAPI GetContainerInfo(u32 u4CntId, BlkCntInfo *pInfo)
{
    const u8 u1Mode = Dev().script.Next();
    if (u1Mode % 8 == 7) {
        return kFailure | 0x30;
    }
    std::memset(pInfo, 0xA5, sizeof(*pInfo));
    pInfo->m_u1CntNumber = u1Mode % 8 == 1 ? Dev().script.Next() : static_cast<u8>(u4CntId - kFirstCntId + 1);
    Attr(&pInfo->m_blkAttrSign);
    Attr(&pInfo->m_blkAttrExch);
    return 0;
}

u32 SLOTAPI ExportPublicKey(u32 u4CntId, u32 u4KeySpec, BlkPubKey *pblk)
{
    const u8 u1Mode = Dev().script.Next();
    *pblk = RealKey(u4CntId, u4KeySpec);
    switch (u1Mode % 8) {
    case 1: {
        static const u32 s_au4Lens[] = {128, 256, 32, 0, 257, 0xFFFFFFFF, 64, 512};
        pblk->m_u4AlgId = Dev().script.Next() % 4;
        pblk->m_u4ModLen = s_au4Lens[Dev().script.Next() % 8];
        pblk->m_rsa.m_u4ExpLen = s_au4Lens[Dev().script.Next() % 8];
        break;
    }
    case 2:
        return kFailure | 0x40;
    case 3: // leading zeros in every field
        pblk->m_rsa.m_au1Mod[0] = 0, pblk->m_rsa.m_au1Exp[0] = 0;
        pblk->m_sm2.m_au1X[0] = 0, pblk->m_sm2.m_au1Y[0] = 0, pblk->m_sm2.m_au1Y[1] = 0;
        break;
    case 4:
        pblk->m_u4ModLen = Dev().script.Next32();
        pblk->m_rsa.m_u4ExpLen = Dev().script.Next32();
        break;
    default:
        break;
    }
    return 0;
}

u32 SLOTAPI ReadCert(u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4Len)
{
    const u32 u4Room = *pu4Len;
    const u8 u1Mode = Dev().script.Next();
    if (u1Mode % 8 == 7) {
        return kFailure | 0x50;
    }
    std::vector<u8> vCert;
    if (u1Mode % 8 == 1) {
        vCert.resize(static_cast<u32>(Dev().script.Next()) << 4 | Dev().script.Next() % 16);
        for (u8 &u1 : vCert) {
            u1 = Dev().script.Next();
        }
    } else {
        // A certificate of the container's key, its name the identifier's
        // (or another), its serial number of any length up to 32 bytes.
        const BlkPubKey blk = RealKey(u4CntId, u4KeySpec);
        u8 au1Key[1024];
        u32 u4KeyLen = 0;
        BlkPubKey2CertPubKey(&blk, au1Key, &u4KeyLen);
        const u8 u1Name = Dev().script.Next();
        const u32 u4NameLen = u1Name % 4 == 1 ? 15 : u1Name % 4 == 2 ? 17 : 16;
        u8 au1Name[17];
        std::memcpy(au1Name, Dev().pszTarnId, 16);
        au1Name[16] = 'E';
        if (u1Name % 4 == 3) {
            au1Name[5] = 0;
        }
        u8 au1Serial[32];
        const u32 u4SerialLen = Dev().script.Next() % 33;
        Fill(au1Serial, u4SerialLen, static_cast<u8>(u4CntId));
        vCert = EncodeStandInCert(au1Name, u4NameLen, au1Key, u4KeyLen, au1Serial, u4SerialLen);
    }
    const u32 u4Len = u1Mode % 8 == 2 ? ReportedLength(Dev().script.Next(), static_cast<u32>(vCert.size()), u4Room)
                                      : static_cast<u32>(vCert.size());
    const size_t uWrite = std::min<size_t>(vCert.size(), std::min(u4Len, u4Room));
    if (uWrite > 0) {
        std::memcpy(pu1Cert, vCert.data(), uWrite);
    }
    *pu4Len = u4Len;
    Dev().mapCert[Key(u4CntId, u4KeySpec)] = vCert;
    return 0;
}

u32 SLOTAPI GetDeviceInfo(u32 u4SlotId, BlkDevInfo *pInfo)
{
    const u8 u1Mode = Dev().script.Next();
    if (u1Mode % 8 == 7) {
        return kFailure | 0x60;
    }
    std::memset(pInfo, 0, sizeof(*pInfo));
    BlkHashSup *apSup[] = {&pInfo->m_blkHashSupRsa1024, &pInfo->m_blkHashSupRsa2048, &pInfo->m_blkHashSupSm2};
    for (BlkHashSup *pSup : apSup) {
        const u8 u1Bits = (u1Mode & 8) != 0 ? Dev().script.Next() : 0;
        u32 *apFlag[] = {&pSup->m_u4Md5, &pSup->m_u4Sha1, &pSup->m_u4Sha256,
                         &pSup->m_u4Sha384, &pSup->m_u4Sha512, &pSup->m_u4Sm3};
        for (u32 i = 0; i < 6; ++i) {
            *apFlag[i] = (u1Bits >> i) & 1;
        }
    }
    pInfo->m_u1KeyUsageSupport = u1Mode % 8 == 6 ? Dev().script.Next() : (u1Mode & 1);
    return 0;
}

u32 SLOTAPI GetTokenInfo(u32 u4SlotId, BlkTokenInfo *pInfo)
{
    const u8 u1Mode = Dev().script.Next();
    if (u1Mode % 8 == 7) {
        return kFailure | 0x70;
    }
    std::memset(pInfo, 0, sizeof(*pInfo));
    pInfo->m_u4Capability = ((u1Mode & 1) != 0 ? TOKEN_CAP_SM2_C1C3C2 : 0) |
                            ((u1Mode & 2) != 0 ? TOKEN_CAP_TEST_KEYPAIR : 0) |
                            ((u1Mode & 4) != 0 ? Dev().script.Next32() : 0);
    return 0;
}

u32 SLOTAPI TestKeyPair(u32 u4CntId, u32 u4KeySpec, u32 *pu4Ok)
{
    const u8 u1Mode = Dev().script.Next();
    if (u1Mode % 8 == 7) {
        return kFailure | 0x80;
    }
    *pu4Ok = u1Mode % 8 == 0 ? 1 : Dev().script.Next32();
    return 0;
}

u32 SLOTAPI CreateHash(u32 u4SlotId, u32 u4HashId, u32 *pu4Hash)
{
    // The self-test asks for a hash the device names, or the fallback's.
    FUZZ_CHECK(u4HashId >= HASH_MD5 && u4HashId <= HASH_SM3);
    if (Dev().script.Next() % 8 == 7) {
        return kFailure | 0x90;
    }
    *pu4Hash = Dev().u4NextHash++;
    Dev().setHashes.insert(*pu4Hash);
    return 0;
}

u32 SLOTAPI HashData(u32 u4Hash, const u8 *pu1Data, u32 u4Len, u32 u4Final)
{
    FUZZ_CHECK(Dev().setHashes.count(u4Hash) == 1);
    Touch(pu1Data, u4Len);
    return Dev().script.Next() % 8 == 7 ? kFailure | 0xA0 : 0;
}

u32 SLOTAPI DestroyHash(u32 u4Hash)
{
    FUZZ_CHECK(Dev().setHashes.erase(u4Hash) == 1);
    return 0;
}

u32 SLOTAPI VerifyPin(u32 u4SlotId, u32 u4PinType, const u8 *pu1Pin, u32 u4PinLen)
{
    FUZZ_CHECK(u4PinType == PIN_TYPE_USER);
    FUZZ_CHECK(u4PinLen == std::strlen(kPin) && std::memcmp(pu1Pin, kPin, u4PinLen) == 0);
    // A key that refused the PIN is not presented it again (slot ids
    // outside 1..16 have no record and are presented to as they come).
    FUZZ_CHECK(Dev().setRefused.count(u4SlotId) == 0);
    const u8 u1Mode = Dev().script.Next();
    if (u1Mode % 8 == 7) {
        if (u4SlotId >= SLOT_ID_MIN && u4SlotId <= SLOT_ID_MAX) {
            Dev().setRefused.insert(u4SlotId);
        }
        return kFailure | 0xB0 | (u1Mode >> 4);
    }
    return 0;
}

u32 SLOTAPI SignHash(u32 u4CntId, u32 u4KeySpec, u32 u4Hash, u8 *pu1Sig, u32 *pu4Len)
{
    FUZZ_CHECK(Dev().setHashes.count(u4Hash) == 1);
    const u32 u4Room = *pu4Len;
    const u8 u1Mode = Dev().script.Next();
    if (u1Mode % 8 == 7) {
        return kFailure | 0xC0;
    }
    const u32 u4True = Dev().u4AlgId == ALG_SM2 ? 64 : Dev().u4ModBits / 8;
    const u32 u4Len = ReportedLength(u1Mode >> 3, u4True, u4Room);
    Fill(pu1Sig, std::min(u4Len, u4Room), 0x53);
    *pu4Len = u4Len;
    return 0;
}

u32 SLOTAPI VerifySignature(u32 u4SlotId, const BlkPubKey *pblk, u32 u4Hash, const u8 *pu1Sig, u32 u4Len)
{
    FUZZ_CHECK(Dev().setHashes.count(u4Hash) == 1);
    Touch(pblk, sizeof(*pblk));
    Touch(pu1Sig, u4Len);
    return Dev().script.Next() % 8 == 7 ? kFailure | 0xD0 : 0;
}

u32 SLOTAPI AsymEncrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,
                        u32 *pu4OutLen)
{
    Touch(pu1In, u4InLen);
    const u32 u4Room = *pu4OutLen;
    const u8 u1Mode = Dev().script.Next();
    if (u1Mode % 8 == 7) {
        return kFailure | 0xE0;
    }
    Dev().vPlain.assign(pu1In, pu1In + u4InLen);
    const u32 u4True = Dev().u4AlgId == ALG_SM2 ? 96 + u4InLen : Dev().u4ModBits / 8;
    const u32 u4Len = ReportedLength(u1Mode >> 3, u4True, u4Room);
    Fill(pu1Out, std::min(u4Len, u4Room), 0x43);
    *pu4OutLen = u4Len;
    Dev().u4CipherLen = u4Len;
    return 0;
}

u32 SLOTAPI AsymDecrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,
                        u32 *pu4OutLen)
{
    Touch(pu1In, u4InLen);
    // The driver decrypts the ciphertext it was given, in one order or the other.
    FUZZ_CHECK(u4InLen == Dev().u4CipherLen);
    const u32 u4Room = *pu4OutLen;
    const u8 u1Mode = Dev().script.Next();
    if (u1Mode % 8 == 7) {
        return kFailure | 0xF0;
    }
    const u32 u4Plain = static_cast<u32>(Dev().vPlain.size());
    const u32 u4Len = ReportedLength(u1Mode >> 3, u4Plain, u4Room);
    const u32 u4Write = std::min(std::min(u4Len, u4Room), u4Plain);
    if (u4Write > 0) {
        std::memcpy(pu1Out, Dev().vPlain.data(), u4Write);
    }
    if ((u1Mode & 4) != 0 && u4Room > 0) {
        pu1Out[0] ^= 1;
    }
    *pu4OutLen = u4Len;
    return 0;
}

u32 SLOTAPI GetKeyAttribute(u32 u4SlotId, const u32 *pu4Select, const u32 *pu4Select2, u8 *pu1Out, u32 *pu4OutLen)
{
    Touch(pu4Select, 3 * sizeof(u32));
    Touch(pu4Select2, 2 * sizeof(u32));
    const u32 u4Room = *pu4OutLen;
    const u8 u1Mode = Dev().script.Next();
    if (u1Mode % 8 == 7) {
        return kFailure | 0x11;
    }
    u8 au1Attr[8] = {Dev().script.Next(), 0, 0, 0};
    const u32 u4Len = ReportedLength(u1Mode >> 3, 4, u4Room);
    std::memcpy(pu1Out, au1Attr, std::min<u32>(std::min(u4Len, u4Room), sizeof(au1Attr)));
    *pu4OutLen = u4Len;
    return 0;
}

u32 SLOTAPI SetKeyOperation(u32 u4SlotId, u32 u4Code, const char *pszTail)
{
    // The index, key type and usage characters.
    Touch(pszTail, 3);
    return 0;
}

// Retrieval and verification read the key; none of them may change it.
u32 SLOTAPI Forbidden()
{
    std::fprintf(stderr, "a slot entry that changes the key was called\n");
    std::abort();
}

SlotFunctionList HostileTable()
{
    SlotFunctionList list = MakeUnboundFunctionList();
    list.SlotLock = Lock;
    list.SlotUnlock = Unlock;
    list.SlotGetTarnId = GetTarnId;
    list.SlotEnumContainers = EnumContainers;
    list.SlotGetContainerInfo = GetContainerInfo;
    list.SlotExportPublicKey = ExportPublicKey;
    list.SlotReadCert = ReadCert;
    list.SlotGetDeviceInfo = GetDeviceInfo;
    list.SlotGetTokenInfo = GetTokenInfo;
    list.SlotTestKeyPair = TestKeyPair;
    list.SlotCreateHash = CreateHash;
    list.SlotHashData = HashData;
    list.SlotDestroyHash = DestroyHash;
    list.SlotVerifyPin = VerifyPin;
    list.SlotSignHash = SignHash;
    list.SlotVerifySignature = VerifySignature;
    list.SlotAsymEncrypt = AsymEncrypt;
    list.SlotAsymDecrypt = AsymDecrypt;
    list.SlotGetKeyAttribute = GetKeyAttribute;
    list.SlotSetKeyOperation = SetKeyOperation;
    list.SlotGenKeyPair = reinterpret_cast<PFN_SlotGenKeyPair>(Forbidden);
    list.SlotWriteCert = reinterpret_cast<PFN_SlotWriteCert>(Forbidden);
    list.SlotImportKeyPair = reinterpret_cast<PFN_SlotImportKeyPair>(Forbidden);
    list.SlotInitToken = reinterpret_cast<PFN_SlotInitToken>(Forbidden);
    list.SlotCreateContainer = reinterpret_cast<PFN_SlotCreateContainer>(Forbidden);
    list.SlotSetContainerFlag = reinterpret_cast<PFN_SlotSetContainerFlag>(Forbidden);
    return list;
}

// ---------------------------------------------------------------- the log

// Every message formatted as the process's logger would; none may carry the PIN.
class CheckingLogger : public ILogger {
public:
    void SetMode(const u32 *) override {}
    void Write(u32 u4Level, const char *pszSourceFile, u32 u4Line, const char *pszFormat, ...) override
    {
        char szText[4097];
        va_list args;
        va_start(args, pszFormat);
        std::vsnprintf(szText, sizeof(szText), pszFormat, args);
        va_end(args);
        FUZZ_CHECK(u4Level >= LOG_TRACE && u4Level <= LOG_ERROR);
        FUZZ_CHECK(std::strstr(szText, kPin) == nullptr);
    }
};

// ---------------------------------------------------------------- the routines

const char kIndexChars[] = "0123456789/";
const char kTypeChars[] = "01923A45BCFDGEH";

void CallGetCert(const char *pszKeyId, int iPort, bool bSingle)
{
    std::vector<u8> vSign(CERT_CAPACITY, 0xEE), vEnc(CERT_CAPACITY, 0xEE);
    int iSignLen = -7, iEncLen = -7;
    const int iOk = GetCert(pszKeyId, iPort, vSign.data(), &iSignLen, vEnc.data(), &iEncLen);
    FUZZ_CHECK(iOk == 0 || iOk == 1);
    if (iOk == 1) {
        FUZZ_CHECK(iSignLen >= 0 && static_cast<u32>(iSignLen) <= CERT_CAPACITY);
        FUZZ_CHECK(bSingle ? iEncLen == 0 : iEncLen >= 0 && static_cast<u32>(iEncLen) <= CERT_CAPACITY);
    }
}

void CallSerialNumber(const char *pszKeyId, int iPort)
{
    std::vector<u8> vSerial(SERIAL_NUMBER_CAPACITY, 0xEE);
    int iLen = -7;
    const int iOk = GetSignCertSerialNumber(pszKeyId, iPort, vSerial.data(), &iLen);
    FUZZ_CHECK(iOk == 0 || iOk == 1);
    if (iOk == 0) {
        // A serial number is copied only when it fits.
        FUZZ_CHECK(iLen == -7 && vSerial == std::vector<u8>(vSerial.size(), 0xEE));
        return;
    }
    FUZZ_CHECK(iLen >= 0 && static_cast<u32>(iLen) <= SERIAL_NUMBER_CAPACITY);
    StandInCert cert;
    bool bFound = false;
    for (const auto &entry : Dev().mapCert) {
        if ((entry.first & 3) == KEYSPEC_SIGNATURE && DecodeStandInCert(entry.second.data(),
                                                                        static_cast<u32>(entry.second.size()), &cert)) {
            bFound = bFound || (cert.u4SerialLen == static_cast<u32>(iLen) &&
                                std::memcmp(cert.pu1Serial, vSerial.data(), cert.u4SerialLen) == 0);
        }
    }
    FUZZ_CHECK(bFound);
}

void CallVerifyKey(const char *pszKeyId, int iPort)
{
    const u32 u4Ret = VerifyKey(pszKeyId, iPort);
    const u32 u4Known = VERIFY_CERT_NAME | VERIFY_CERT_PUBKEY | VERIFY_EXCH_CERT | VERIFY_EXCH_KEYPAIR |
                        VERIFY_SIGN_TEST | VERIFY_ENC_TEST | VERIFY_KEY_USAGE;
    FUZZ_CHECK(u4Ret == VERIFY_NOT_CARRIED_OUT || (u4Ret & ~u4Known) == 0);
}

void CallFindByCertKey(u32 u4SlotId)
{
    // A certificate's key bits of any length, or the form of the first container's key.
    std::vector<u8> vBits;
    const u8 u1Mode = Dev().script.Next();
    const u32 u4KeySpec = (u1Mode & 1) != 0 ? KEYSPEC_SIGNATURE : KEYSPEC_EXCHANGE;
    if ((u1Mode & 2) != 0) {
        vBits.resize(Dev().script.Next());
        for (u8 &u1 : vBits) {
            u1 = Dev().script.Next();
        }
    } else {
        const BlkPubKey blk = RealKey(kFirstCntId + (u1Mode >> 2) % 4, u4KeySpec);
        vBits.resize(1024);
        u32 u4Len = 0;
        BlkPubKey2CertPubKey(&blk, vBits.data(), &u4Len);
        vBits.resize(u4Len);
    }
    u32 u4CntId = 0xA5A5A5A5;
    BlkCntInfo info;
    const u32 u4Result = FindContainerByCertKey(u4SlotId, u4KeySpec, vBits.data(), static_cast<u32>(vBits.size()),
                                                &u4CntId, &info);
    if (u4Result == 0) {
        FUZZ_CHECK(Dev().setEnumerated.count(u4CntId) == 1);
    } else {
        FUZZ_CHECK(u4CntId == 0xA5A5A5A5);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    static CheckingLogger s_logger;
    static bool s_bReady = [] {
        InstallProcessLogger(&s_logger);
        g_SlotFunctionList = HostileTable();
        std::strcpy(g_szUserPin, kPin);
        return true;
    }();
    (void)s_bReady;
    if (uSize < 5) {
        return 0;
    }
    Device device;
    device.script.pu1 = pu1Data + 5;
    device.script.uLen = uSize - 5;
    g_pDevice = &device;
    // Each input starts with keys that refused nothing.
    ForgetAllPinRefusals();

    device.pszTarnId = kTarnIds[(pu1Data[3] >> 2) % 3];
    std::vector<char> vKeyId(device.pszTarnId, device.pszTarnId + 16);
    vKeyId.push_back(pu1Data[1] < 0xF0 ? kIndexChars[pu1Data[1] % 11] : static_cast<char>(pu1Data[1]));
    vKeyId.push_back(pu1Data[2] < 0xF0 ? kTypeChars[pu1Data[2] % 15] : static_cast<char>(pu1Data[2]));
    if (pu1Data[3] % 4 != 3) {
        vKeyId.push_back(pu1Data[3] % 4 == 2 ? static_cast<char>(pu1Data[3]) : static_cast<char>('0' + pu1Data[3] % 2));
    }
    vKeyId.push_back('\0');
    u8 au1TarnId[TARN_ID_LEN];
    u32 u4KeyType = 0, u4TarnIdLen = 0, u4SingleFlag = 1;
    u8 u1CntIndex = 0;
    ParseKeyId(vKeyId.data(), au1TarnId, &u4KeyType, &u4TarnIdLen, &u1CntIndex);
    KeyType2AsymAlg(u4KeyType, &device.u4AlgId, &device.u4ModBits, &u4SingleFlag);
    // Ports 0..15, and a few negative ones whose slot ids lie outside 1..16.
    const int iPort = pu1Data[4] < 0xF0 ? pu1Data[4] % 16 : static_cast<i32>(0xFFFFFF00u | pu1Data[4]);

    switch (pu1Data[0] % 4) {
    case 0:
        CallGetCert(vKeyId.data(), iPort, u4SingleFlag != 0);
        break;
    case 1:
        CallSerialNumber(vKeyId.data(), iPort);
        break;
    case 2:
        CallVerifyKey(vKeyId.data(), iPort);
        break;
    default:
        CallFindByCertKey(static_cast<u32>(iPort) + 1);
        break;
    }
    for (u32 u4Held : device.u4Locks) {
        FUZZ_CHECK(u4Held == 0);
    }
    FUZZ_CHECK(device.setHashes.empty());
    g_pDevice = nullptr;
    return 0;
}
