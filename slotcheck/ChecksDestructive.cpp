// The destructive level's key work: containers, key generation for each
// class, signatures and round trips with the new keys, certificates written
// and read back, key usage and the device's own key-pair test.
#include <cstring>

#include "authority/TestAuthority.h"
#include "interface/KeyVerification.h"
#include "slotcheck/CheckContext.h"
#include "toolkit/Der.h"

namespace slotcheck {
namespace {

// Usage values GenerateKeyPairs passes on a device with key usage: 5 for a
// key identifier whose usage character is '0' (signature and temporary key).
constexpr u32 kGenUsage = 5;
constexpr u8 kImportedUsage = VERIFY_USAGE_EXCHANGE;

} // namespace

const char *KeyIdTail(u32 u4AlgId, u32 u4Bits)
{
    // Container index 0, the double-certificate key type of the class, usage character '0'.
    if (u4AlgId == ALG_SM2) {
        return "0E0";
    }
    return u4Bits == 1024 ? "0C0" : "0D0";
}

bool NeedsKeyWork(CheckContext &ctx, CheckOutcome &out)
{
    if (!ctx.bDestructiveAllowed) {
        SetSkip(out, "not allowed on this key");
        return false;
    }
    if (ctx.pin != PinState::Accepted) {
        SetSkip(out, ctx.pin == PinState::Refused ? "the key refused the PIN" : "no PIN");
        return false;
    }
    return true;
}

bool FindContainer(CheckContext &ctx, u32 u4CntId, ContainerSnapshot *pOut, std::string *pstrWhy)
{
    std::vector<ContainerSnapshot> vList;
    if (!ReadContainers(ctx, &vList, pstrWhy)) {
        return false;
    }
    for (const ContainerSnapshot &cnt : vList) {
        if (cnt.u4CntId == u4CntId) {
            *pOut = cnt;
            return true;
        }
    }
    *pstrWhy = Fmt("the new container 0x%08X is not among the %u listed", u4CntId, static_cast<u32>(vList.size()));
    return false;
}

namespace {

void GenerateClass(CheckContext &ctx, CheckOutcome &out, const char *pszClass, u32 u4AlgId, u32 u4Bits)
{
    if (!NeedsKeyWork(ctx, out)) {
        return;
    }
    MadeContainer made;
    made.strClass = pszClass;
    made.u4AlgId = u4AlgId;
    made.u4Bits = u4Bits;
    const std::string strName = std::string("TarnSlotCheck ") + pszClass;
    u32 u4Result = ctx.T().SlotCreateContainer(ctx.u4SlotId, strName.c_str(), &made.u4CntId);
    if (u4Result != 0) {
        SetFail(out, "SlotCreateContainer answered " + Code(u4Result));
        return;
    }
    const u32 u4Usage = ctx.UsageDevice() ? kGenUsage : 0;
    if (ctx.UsageDevice()) {
        // As GenerateKeyPairs announces it on such a device; its answer is not examined there either.
        ctx.T().SlotSetKeyOperation(ctx.u4SlotId, KEYOP_GENERATE, KeyIdTail(u4AlgId, u4Bits));
    }
    std::string strDetail;
    bool bOk = true;
    for (u32 u4KeySpec : {KEYSPEC_SIGNATURE, KEYSPEC_EXCHANGE}) {
        const char *pszSpec = u4KeySpec == KEYSPEC_SIGNATURE ? "signature" : "exchange";
        u4Result = ctx.T().SlotGenKeyPair(made.u4CntId, u4KeySpec, u4AlgId, u4Bits, u4Usage);
        if (u4Result != 0) {
            strDetail += Fmt("%s key pair: SlotGenKeyPair(%u, %u bits, usage %u) answered %s; ", pszSpec, u4AlgId,
                             u4Bits, u4Usage, Code(u4Result).c_str());
            bOk = false;
            continue;
        }
        ContainerSnapshot cnt;
        std::string strWhy;
        if (!FindContainer(ctx, made.u4CntId, &cnt, &strWhy)) {
            strDetail += strWhy + "; ";
            bOk = false;
            break;
        }
        const BlkKeyAttr &attr = u4KeySpec == KEYSPEC_SIGNATURE ? cnt.info.m_blkAttrSign : cnt.info.m_blkAttrExch;
        if ((attr.m_u4ExistFlag & 7) != 3 || attr.m_u4KeyType != u4AlgId - 1 || attr.m_u4ModBits != u4Bits) {
            strDetail += Fmt("%s key pair: the container reports flags %u, type %u, %u bits; expected 3, %u, %u; ",
                             pszSpec, attr.m_u4ExistFlag & 7, attr.m_u4KeyType, attr.m_u4ModBits, u4AlgId - 1,
                             u4Bits);
            bOk = false;
            continue;
        }
        BlkPubKey &blk = u4KeySpec == KEYSPEC_SIGNATURE ? made.sign : made.exch;
        if (!ExportAndCheckPublicKey(ctx, made.u4CntId, u4KeySpec, attr, &blk, &strWhy)) {
            strDetail += std::string(pszSpec) + " key pair: " + strWhy + "; ";
            bOk = false;
            continue;
        }
        (u4KeySpec == KEYSPEC_SIGNATURE ? made.bSign : made.bExch) = true;
        std::string strZero;
        if (u4AlgId == ALG_SM2 && (blk.m_sm2.m_au1X[0] == 0 || blk.m_sm2.m_au1Y[0] == 0)) {
            strZero = Fmt(" (%s begins with a zero byte; on the curve as 32 bytes)",
                          blk.m_sm2.m_au1X[0] == 0 ? "X" : "Y");
        }
        strDetail += std::string(pszSpec) + " key pair generated and exported" + strZero + "; ";
    }
    ctx.vMade.push_back(made);
    SetPassOrFail(out, bOk, strDetail);
}

} // namespace

const char *OrderName(bool bC1C3C2)
{
    return bC1C3C2 ? "C1C3C2" : "C1C2C3";
}

// Plaintext of the key verification's encryption test: modulus length less
// 11 bytes of '1'.
Bytes EncTestPlain(u32 u4ModLen)
{
    return Bytes(u4ModLen > 11 ? u4ModLen - 11 : 1, '1');
}

u32 DeviceDecrypt(CheckContext &ctx, u32 u4CntId, u32 u4KeySpec, const Bytes &vCipher, Bytes *pvPlain)
{
    Bytes vOut(512);
    u32 u4Len = static_cast<u32>(vOut.size());
    const u32 u4Result = ctx.T().SlotAsymDecrypt(u4CntId, u4KeySpec, 1, vCipher.data(),
                                                 static_cast<u32>(vCipher.size()), vOut.data(), &u4Len);
    if (u4Result == 0 && u4Len <= vOut.size()) {
        vOut.resize(u4Len);
        *pvPlain = vOut;
    }
    return u4Result;
}

u32 DeviceEncrypt(CheckContext &ctx, u32 u4CntId, u32 u4KeySpec, const Bytes &vPlain, Bytes *pvCipher)
{
    Bytes vOut(512);
    u32 u4Len = static_cast<u32>(vOut.size());
    const u32 u4Result = ctx.T().SlotAsymEncrypt(u4CntId, u4KeySpec, 1, vPlain.data(), static_cast<u32>(vPlain.size()),
                                                 vOut.data(), &u4Len);
    if (u4Result == 0 && u4Len <= vOut.size()) {
        vOut.resize(u4Len);
        *pvCipher = vOut;
    }
    return u4Result;
}

// Host encryption to the key, then the device's decryption: true when the
// plaintext comes back. Appends the finding.
bool HostToDevice(CheckContext &ctx, u32 u4CntId, u32 u4KeySpec, const BlkPubKey &pub, bool bC1C3C2,
                  const std::string &strWhat, std::string *pstrDetail, u32 *pu4Result)
{
    const Bytes vPlain = EncTestPlain(pub.m_u4ModLen);
    Bytes vCipher;
    const bool bEncrypted = pub.m_u4AlgId == ALG_SM2 ? Sm2EncryptTo(pub, vPlain, bC1C3C2, &vCipher)
                                                     : RsaEncryptTo(pub, vPlain, &vCipher);
    if (!bEncrypted) {
        *pstrDetail += strWhat + ": the host could not encrypt to the key; ";
        return false;
    }
    Bytes vBack;
    const u32 u4Result = DeviceDecrypt(ctx, u4CntId, u4KeySpec, vCipher, &vBack);
    if (pu4Result != nullptr) {
        *pu4Result = u4Result;
    }
    if (u4Result != 0) {
        *pstrDetail += strWhat + ": SlotAsymDecrypt answered " + Code(u4Result) + "; ";
        return false;
    }
    if (vBack != vPlain) {
        *pstrDetail += strWhat + Fmt(": SlotAsymDecrypt gave %u other bytes than the %u encrypted; ",
                                     static_cast<u32>(vBack.size()), static_cast<u32>(vPlain.size()));
        return false;
    }
    return true;
}

void CheckGenContainer(CheckContext &ctx, CheckOutcome &out)
{
    if (!NeedsKeyWork(ctx, out)) {
        return;
    }
    std::vector<ContainerSnapshot> vBefore;
    std::string strWhy;
    if (!ReadContainers(ctx, &vBefore, &strWhy)) {
        SetFail(out, strWhy);
        return;
    }
    u32 u4Lowest = 1;
    for (bool bTaken = true; bTaken; ++u4Lowest) {
        bTaken = false;
        for (const ContainerSnapshot &cnt : vBefore) {
            bTaken = bTaken || cnt.info.m_u1CntNumber == u4Lowest;
        }
        if (!bTaken) {
            break;
        }
    }
    u32 u4CntId = 0;
    u32 u4Result = ctx.T().SlotCreateContainer(ctx.u4SlotId, "TarnSlotCheck placeholder", &u4CntId);
    if (u4Result != 0) {
        SetFail(out, "SlotCreateContainer answered " + Code(u4Result));
        return;
    }
    ContainerSnapshot cnt;
    if (!FindContainer(ctx, u4CntId, &cnt, &strWhy)) {
        SetFail(out, strWhy);
        return;
    }
    if (cnt.info.m_u1CntNumber != u4Lowest) {
        SetFail(out, Fmt("the new container has number %u; the lowest free number was %u", cnt.info.m_u1CntNumber,
                         u4Lowest));
        return;
    }
    u4Result = ctx.T().SlotSetContainerFlag(u4CntId, CONTAINER_FLAG_PLACEHOLDER);
    if (u4Result != 0) {
        SetFail(out, "SlotSetContainerFlag(0x33) answered " + Code(u4Result));
        return;
    }
    SetPass(out, Fmt("container id 0x%08X made with number %u (the lowest free); flag 0x33 set", u4CntId, u4Lowest));
}

void CheckGenRsa1024(CheckContext &ctx, CheckOutcome &out)
{
    GenerateClass(ctx, out, "RSA-1024", ALG_RSA, 1024);
}

void CheckGenRsa2048(CheckContext &ctx, CheckOutcome &out)
{
    GenerateClass(ctx, out, "RSA-2048", ALG_RSA, 2048);
}

void CheckGenSm2(CheckContext &ctx, CheckOutcome &out)
{
    GenerateClass(ctx, out, "SM2", ALG_SM2, 256);
}

void CheckGenSignVerify(CheckContext &ctx, CheckOutcome &out)
{
    if (!NeedsKeyWork(ctx, out)) {
        return;
    }
    std::string strDetail;
    bool bOk = true;
    u32 u4Keys = 0;
    for (const MadeContainer &made : ctx.vMade) {
        if (!made.bSign) {
            continue;
        }
        ++u4Keys;
        bOk = SignAndVerifyAll(ctx, made.u4CntId, made.sign, made.strClass, &strDetail) && bOk;
    }
    if (u4Keys == 0) {
        SetSkip(out, "no key pair was generated");
        return;
    }
    SetPassOrFail(out, bOk, strDetail);
}

void CheckGenEncDec(CheckContext &ctx, CheckOutcome &out)
{
    if (!NeedsKeyWork(ctx, out)) {
        return;
    }
    std::string strDetail;
    bool bOk = true;
    u32 u4Keys = 0;
    const bool bAnnounced = ctx.Cap(TOKEN_CAP_SM2_C1C3C2);
    for (const MadeContainer &made : ctx.vMade) {
        if (!made.bExch) {
            continue;
        }
        ++u4Keys;
        if (made.u4AlgId == ALG_SM2) {
            const std::string strWhat = made.strClass + " exchange key, host ciphertext in " + OrderName(bAnnounced);
            if (HostToDevice(ctx, made.u4CntId, KEYSPEC_EXCHANGE, made.exch, bAnnounced, strWhat, &strDetail,
                             nullptr)) {
                strDetail += strWhat + ": decrypted; ";
            } else {
                bOk = false;
            }
            continue;
        }
        // RSA: the host's ciphertext to both keys (DoWithRSAPrivateKey
        // decrypts with the signature key where no exchange key exists), and
        // the device's own, as the key verification makes it.
        bool bHere = HostToDevice(ctx, made.u4CntId, KEYSPEC_EXCHANGE, made.exch, false,
                                  made.strClass + " exchange key, host ciphertext", &strDetail, nullptr);
        bHere = (made.bSign && HostToDevice(ctx, made.u4CntId, KEYSPEC_SIGNATURE, made.sign, false,
                                            made.strClass + " signature key, host ciphertext", &strDetail, nullptr))
                && bHere;
        const Bytes vPlain = EncTestPlain(made.exch.m_u4ModLen);
        Bytes vCipher;
        Bytes vBack;
        u32 u4Result = DeviceEncrypt(ctx, made.u4CntId, KEYSPEC_EXCHANGE, vPlain, &vCipher);
        if (u4Result == 0) {
            u4Result = DeviceDecrypt(ctx, made.u4CntId, KEYSPEC_EXCHANGE, vCipher, &vBack);
        }
        if (u4Result != 0 || vBack != vPlain) {
            strDetail += made.strClass + " exchange key: the device's encryption and decryption of "
                         + std::to_string(vPlain.size()) + " bytes " +
                         (u4Result != 0 ? "answered " + Code(u4Result) : std::string("gave other bytes")) + "; ";
            bHere = false;
        }
        if (bHere) {
            strDetail += made.strClass + ": host and device ciphertexts decrypted by both keys; ";
        }
        bOk = bOk && bHere;
    }
    if (u4Keys == 0) {
        SetSkip(out, "no exchange key pair was generated");
        return;
    }
    SetPassOrFail(out, bOk, strDetail);
}

void CheckCertsWrite(CheckContext &ctx, CheckOutcome &out)
{
    if (!NeedsKeyWork(ctx, out)) {
        return;
    }
    MadeContainer *pMade = ctx.Made(ALG_RSA, 1024);
    if (pMade == nullptr || !pMade->bSign) {
        SetSkip(out, "no RSA-1024 key pair was generated");
        return;
    }
    if (!ctx.pAuthority) {
        ctx.pAuthority = authority::TestAuthority::Create(authority::KeyClass::Sm2);
    }
    if (!ctx.pAuthority) {
        SetFail(out, "the test authority could not be made");
        return;
    }
    std::string strDetail;
    bool bOk = true;
    const std::string strTarnId(reinterpret_cast<const char *>(ctx.au1TarnId), ctx.u4TarnIdLen);
    // The signing certificate at its natural size, the encryption
    // certificate at the driver's largest, 4096 bytes.
    const struct {
        u32 u4KeySpec;
        size_t uSize;
        authority::CertUsage usage;
        const char *pszWhat;
    } kCerts[] = {
        {KEYSPEC_SIGNATURE, 0, authority::CertUsage::Signing, "signature"},
        {KEYSPEC_EXCHANGE, CERT_CAPACITY, authority::CertUsage::Encryption, "exchange"},
    };
    for (const auto &c : kCerts) {
        BlkPubKey blk;
        std::memset(&blk, 0, sizeof(blk));
        u32 u4Result = ctx.T().SlotExportPublicKey(pMade->u4CntId, c.u4KeySpec, &blk);
        u8 au1Der[600];
        u32 u4DerLen = 0;
        if (u4Result == 0) {
            BlkPubKey2Der(&blk, au1Der, &u4DerLen);
        }
        if (u4Result != 0 || u4DerLen == 0) {
            strDetail += std::string(c.pszWhat) + " key: SlotExportPublicKey answered " + Code(u4Result) + "; ";
            bOk = false;
            continue;
        }
        authority::CertRequest request = authority::DefaultRequest(
            authority::KeyClass::Rsa1024, authority::Bytes(au1Der, au1Der + u4DerLen), strTarnId, c.usage);
        request.vSerial = {0x51, 0x07, 0xC4, 0xEC, static_cast<u8>(c.u4KeySpec)};
        request.uExactSize = c.uSize;
        authority::Bytes vCert;
        if (!ctx.pAuthority->Issue(request, &vCert)) {
            strDetail += std::string(c.pszWhat) + " key: the test authority issued no certificate; ";
            bOk = false;
            continue;
        }
        u4Result = ctx.T().SlotWriteCert(pMade->u4CntId, c.u4KeySpec, vCert.data(), static_cast<u32>(vCert.size()));
        if (u4Result != 0) {
            strDetail += Fmt("%s key: SlotWriteCert(%u bytes) answered %s; ", c.pszWhat,
                             static_cast<u32>(vCert.size()), Code(u4Result).c_str());
            bOk = false;
            continue;
        }
        Bytes vBack(CERT_CAPACITY);
        u32 u4Len = CERT_CAPACITY;
        u4Result = ctx.T().SlotReadCert(pMade->u4CntId, c.u4KeySpec, vBack.data(), &u4Len);
        if (u4Result != 0 || u4Len != vCert.size() || std::memcmp(vBack.data(), vCert.data(), vCert.size()) != 0) {
            strDetail += Fmt("%s key: %u bytes written, SlotReadCert answered %s with %u bytes%s; ", c.pszWhat,
                             static_cast<u32>(vCert.size()), Code(u4Result).c_str(), u4Len,
                             u4Result == 0 && u4Len == vCert.size() ? " that differ" : "");
            bOk = false;
            continue;
        }
        ContainerSnapshot cnt;
        std::string strWhy;
        if (!FindContainer(ctx, pMade->u4CntId, &cnt, &strWhy)) {
            strDetail += strWhy + "; ";
            bOk = false;
            continue;
        }
        const BlkKeyAttr &attr = c.u4KeySpec == KEYSPEC_SIGNATURE ? cnt.info.m_blkAttrSign : cnt.info.m_blkAttrExch;
        if ((attr.m_u4ExistFlag & 7) != 7) {
            strDetail += Fmt("%s key: flags %u after the certificate was written, expected 7; ", c.pszWhat,
                             attr.m_u4ExistFlag & 7);
            bOk = false;
            continue;
        }
        std::string strWhat = Fmt("%s certificate of %u bytes", c.pszWhat, static_cast<u32>(vCert.size()));
        bOk = CheckOneCert(ctx, pMade->u4CntId, c.u4KeySpec, strWhat, &strDetail) && bOk;
        bOk = CheckSmallRoom(ctx, pMade->u4CntId, c.u4KeySpec, strWhat, &strDetail) && bOk;
    }
    if (bOk) {
        SetPass(out, "written, read back the same, flags 7: " + TrimDetail(strDetail));
    } else {
        SetFail(out, TrimDetail(strDetail));
    }
}

void CheckKeyOperation(CheckContext &ctx, CheckOutcome &out)
{
    if (!NeedsKeyWork(ctx, out)) {
        return;
    }
    if (!ctx.UsageDevice()) {
        SetSkip(out, "the device has no key usage (BlkDevInfo byte 206 is not 1): the driver never calls it");
        return;
    }
    std::string strBad;
    // The key identifier's tail the driver passes: index, type and usage characters.
    for (u32 u4Code : {KEYOP_GENERATE, KEYOP_IMPORT, KEYOP_VERIFY}) {
        const u32 u4Result = ctx.T().SlotSetKeyOperation(ctx.u4SlotId, u4Code, "0C0");
        if (u4Result != 0) {
            strBad += Fmt(" SlotSetKeyOperation(%u) answered %s;", u4Code, Code(u4Result).c_str());
        }
    }
    std::string strSeen;
    const MadeContainer *pMade = ctx.Made(ALG_RSA, 1024);
    if (pMade != nullptr && pMade->bSign) {
        ContainerSnapshot cnt;
        std::string strWhy;
        if (!FindContainer(ctx, pMade->u4CntId, &cnt, &strWhy)) {
            strBad += " " + strWhy + ";";
        } else {
            const struct {
                u32 u4KeySpec;
                u8 u1Expected;
                const char *pszWhat;
            } kUsages[] = {
                {KEYSPEC_SIGNATURE, static_cast<u8>(kGenUsage), "generated signature key"},
                {KEYSPEC_EXCHANGE, kImportedUsage, "imported exchange key"},
            };
            for (const auto &u : kUsages) {
                if (u.u4KeySpec == KEYSPEC_EXCHANGE && (cnt.info.m_blkAttrExch.m_u4ExistFlag & EXIST_KEYPAIR) == 0) {
                    continue;
                }
                u32 u4Ok = 0;
                const u32 u4Result = CheckKeyUsage(u.u4KeySpec, ctx.u4SlotId, cnt.info.m_u1CntNumber, u.u1Expected, &u4Ok);
                if (u4Result != 0) {
                    strBad += Fmt(" SlotGetKeyAttribute for the %s answered %s;", u.pszWhat, Code(u4Result).c_str());
                } else if (u4Ok != 1) {
                    strBad += Fmt(" the %s does not carry usage %u;", u.pszWhat, u.u1Expected);
                } else {
                    strSeen += Fmt("; the %s carries usage %u", u.pszWhat, u.u1Expected);
                }
            }
        }
    }
    if (!strBad.empty()) {
        SetFail(out, TrimDetail(strBad.substr(1)));
        return;
    }
    SetPass(out, "SlotSetKeyOperation 5, 9 and 10 answered 00000000" + strSeen);
}

void CheckKeyPairSelfTest(CheckContext &ctx, CheckOutcome &out)
{
    if (!NeedsKeyWork(ctx, out)) {
        return;
    }
    if (!ctx.Cap(TOKEN_CAP_TEST_KEYPAIR)) {
        SetSkip(out, "capability bit 25 is clear: the driver signs and verifies itself");
        return;
    }
    std::string strDetail;
    bool bOk = true;
    u32 u4Keys = 0;
    for (const MadeContainer &made : ctx.vMade) {
        if (!made.bSign) {
            continue;
        }
        ++u4Keys;
        u32 u4Ok = 0xFFFFFFFF;
        const u32 u4Result = ctx.T().SlotTestKeyPair(made.u4CntId, KEYSPEC_SIGNATURE, &u4Ok);
        if (u4Result != 0 || u4Ok != 1) {
            strDetail += made.strClass + Fmt(": SlotTestKeyPair answered %s with ok %u; ", Code(u4Result).c_str(), u4Ok);
            bOk = false;
        } else {
            strDetail += made.strClass + ": ok 1; ";
        }
    }
    if (u4Keys == 0) {
        SetSkip(out, "no key pair was generated");
        return;
    }
    SetPassOrFail(out, bOk, strDetail);
}

} // namespace slotcheck
