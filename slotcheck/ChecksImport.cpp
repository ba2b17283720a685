// The encryption key pair import with every envelope kind, built as the
// driver builds it from the test authority's key material, and the SM2
// ciphertext orders set against capability bit 24 and against what the
// driver's key verification and its import do with the device.
#include <cstring>

#include "authority/TestAuthority.h"
#include "interface/KeyEnvelope.h"
#include "slotcheck/CheckContext.h"
#include "toolkit/BigNum.h"
#include "toolkit/Der.h"
#include "toolkit/Padding.h"
#include "toolkit/Wipe.h"

namespace slotcheck {
namespace {

// In bytes: 128 * 8 = 1024 bits, both the modulus length required of the signature key and the
// length of the wrapped first block.
constexpr u32 kWrapBlock = 128;
// The length the driver puts in an SM2 envelope's first block, which
// carries no data: its certificate's length; a typical one here.
constexpr u32 kSm2FirstBlockLen = 1024;
// Big-endian 0x00010001, which is 65536 + 1 = 65537.
const u8 kWrapExponent[] = {0x00, 0x01, 0x00, 0x01};

// Gives a key a plain byte form that can be compared with == and handed to the test authority as
// the wrapping key. The length is what BlkPubKey2Der reports, and a length left at 0 yields an
// empty result.
Bytes DerOf(const BlkPubKey &blk)
{
    u8 au1Der[600];
    u32 u4Len = 0;
    BlkPubKey2Der(&blk, au1Der, &u4Len);
    return Bytes(au1Der, au1Der + u4Len);
}

// RSA-1024, as the driver's encryption import builds it on the host: the
// private key sealed by the driver's own routine (PKCS #5, three-key TDEA
// under a fresh session key), the session key in a type 2 block
// RSA-encrypted under the signature public key with the exponent 65537.
bool BuildHostWrapped(const Bytes &vPrivateKeyDer, const BlkPubKey &signPub, EnvelopeAreas *pAreas,
                      BlkKeyPairEnvelope *pEnv, std::string *pstrWhy)
{
    // Checked before any work, because the padding and the RSA step below both take the block as
    // 128 bytes long.
    if (signPub.m_u4ModLen != kWrapBlock) {
        *pstrWhy = Fmt("the signature key's modulus has %u bytes, the wrap needs 128", signPub.m_u4ModLen);
        return false;
    }
    u32 u4SecondLen = 0;
    // The sealing has to come before the wrapping: the session key that is wrapped below is read
    // from pAreas, where this call leaves it, and the length of the second block comes from here
    // too.
    const u32 u4Sealed =
        SealHostWrappedKey(vPrivateKeyDer.data(), static_cast<u32>(vPrivateKeyDer.size()), pAreas, &u4SecondLen);
    if (u4Sealed != 0) {
        *pstrWhy = "the driver's sealing refused the authority's key: " + Code(u4Sealed);
        return false;
    }
    // The padded block is written to the first area and then encrypted in place there. The ||
    // keeps the RSA step from running on a block whose padding failed.
    if (AddPadding(pAreas->sessionKey.Data(), SESSION_KEY_LEN, PAD_PKCS1_T2, kWrapBlock, pAreas->first.Data(),
                   nullptr) != 0
        || RSAPublicRaw(kWrapBlock, signPub.m_rsa.m_au1Mod, kWrapExponent, sizeof(kWrapExponent),
                        pAreas->first.Data(), pAreas->first.Data()) != 0) {
        *pstrWhy = "the host could not wrap the session key";
        return false;
    }
    pEnv->m_u4Kind = ENVELOPE_KIND_RSA;
    pEnv->m_u4Flag = ENVELOPE_FLAG_HOST_WRAPPED;
    // The envelope points into pAreas and copies nothing, so the areas must outlive it until
    // SlotImportKeyPair has returned. Both blocks are described here, the wrapped session key
    // first and the sealed private key second.
    pEnv->m_pu1First = pAreas->first.Data();
    pEnv->m_u4FirstLen = kWrapBlock;
    pEnv->m_pu1Second = pAreas->second.Data();
    pEnv->m_u4SecondLen = u4SecondLen;
    return true;
}

// RSA-2048 and SM2: the elements of the authority's material, found and
// copied by the driver's own builder.
bool BuildFromMaterial(const Bytes &vMaterial, u32 u4ModBits, EnvelopeAreas *pAreas, BlkKeyPairEnvelope *pEnv,
                       std::string *pstrWhy)
{
    // The bits choose the kind of material, 2048 for RSA and 256 for SM2. The first block length
    // is passed for both kinds, though it is meant for SM2.
    const u32 u4Result = BuildAuthorityEnvelope(u4ModBits, vMaterial.data(), static_cast<u32>(vMaterial.size()),
                                                kSm2FirstBlockLen, pAreas, pEnv);
    if (u4Result != 0) {
        *pstrWhy = "the driver's walk refused the authority's material: " + Code(u4Result);
        return false;
    }
    return true;
}

// After an import: the exchange key is the authority's, and decrypts what
// the host encrypts to it.
bool CheckImportedKey(CheckContext &ctx, const MadeContainer &made, const authority::EncryptionKeyPair &pair,
                      bool bC1C3C2, BlkPubKey *pPub, std::string *pstrDetail)
{
    // Works from the outside in: the container's record, the exported public key, its identity
    // with the authority's key, then a decryption. It stops at the first failure and appends the
    // reason to pstrDetail, which may already hold text.
    ContainerSnapshot cnt;
    std::string strWhy;
    if (!FindContainer(ctx, made.u4CntId, &cnt, &strWhy)) {
        *pstrDetail += strWhy + "; ";
        return false;
    }
    if ((cnt.info.m_blkAttrExch.m_u4ExistFlag & EXIST_KEYPAIR) == 0) {
        *pstrDetail += "the container shows no exchange key pair after the import; ";
        return false;
    }
    if (!ExportAndCheckPublicKey(ctx, made.u4CntId, KEYSPEC_EXCHANGE, cnt.info.m_blkAttrExch, pPub, &strWhy)) {
        *pstrDetail += "the imported key: " + strWhy + "; ";
        return false;
    }
    // Ties the key to this very import. An exchange key left in the container by an earlier import
    // would also be present and exportable, but its DER encoding would differ.
    if (DerOf(*pPub) != pair.vPublicKeyDer) {
        *pstrDetail += "the exchange key after the import is not the imported one; ";
        return false;
    }
    // The steps above look only at the public half. Decrypting a host ciphertext shows that the
    // private half in the device belongs to it.
    return HostToDevice(ctx, made.u4CntId, KEYSPEC_EXCHANGE, *pPub, bC1C3C2, "the imported key", pstrDetail, nullptr);
}

// On null the caller returns at once and leaves the outcome as it stands here. The signature key
// is required because it is the wrapping key while the container has no exchange key.
MadeContainer *MadeFor(CheckContext &ctx, CheckOutcome &out, u32 u4AlgId, u32 u4Bits, const char *pszClass)
{
    if (!NeedsKeyWork(ctx, out)) {
        return nullptr;
    }
    MadeContainer *pMade = ctx.Made(u4AlgId, u4Bits);
    if (pMade == nullptr || !pMade->bSign) {
        SetSkip(out, std::string("no ") + pszClass + " key pair was generated");
        return nullptr;
    }
    return pMade;
}

// The keySpec the driver passes: the exchange key where one exists.
u32 WrappingSpec(CheckContext &ctx, const MadeContainer &made)
{
    // A container that cannot be found falls back to the signature key as well, so a lookup
    // failure is not reported from here.
    ContainerSnapshot cnt;
    std::string strWhy;
    if (FindContainer(ctx, made.u4CntId, &cnt, &strWhy) && (cnt.info.m_blkAttrExch.m_u4ExistFlag & EXIST_KEYPAIR)) {
        return KEYSPEC_EXCHANGE;
    }
    return KEYSPEC_SIGNATURE;
}

// Both sizes end in the same import and the same check and differ in who builds the envelope. For
// 1024 bits the host seals and wraps the private key itself; for 2048 bits the authority makes key
// material for an exported wrapping key, and the driver's builder takes that apart.
void ImportRsa(CheckContext &ctx, CheckOutcome &out, u32 u4Bits)
{
    const char *pszClass = u4Bits == 1024 ? "RSA-1024" : "RSA-2048";
    MadeContainer *pMade = MadeFor(ctx, out, ALG_RSA, u4Bits, pszClass);
    if (pMade == nullptr) {
        return;
    }
    authority::EncryptionKeyPair pair;
    if (!authority::GenerateEncryptionKeyPair(u4Bits == 1024 ? authority::KeyClass::Rsa1024
                                                             : authority::KeyClass::Rsa2048,
                                              &pair)) {
        SetFail(out, "the test authority made no key pair");
        return;
    }
    EnvelopeAreas areas;
    BlkKeyPairEnvelope env;
    // BuildHostWrapped sets only the six fields it names, so whatever else the record holds goes
    // to the library as zero.
    std::memset(&env, 0, sizeof(env));
    std::string strWhy;
    // Stays the signature key for RSA-1024 even where an exchange key exists, since the session
    // key is encrypted under pMade->sign.
    u32 u4KeySpec = KEYSPEC_SIGNATURE;
    if (u4Bits == 1024) {
        if (!BuildHostWrapped(pair.vPrivateKey, pMade->sign, &areas, &env, &strWhy)) {
            SetFail(out, strWhy);
            return;
        }
    } else {
        u4KeySpec = WrappingSpec(ctx, *pMade);
        BlkPubKey wrap;
        std::memset(&wrap, 0, sizeof(wrap));
        const u32 u4Export = ctx.T().SlotExportPublicKey(pMade->u4CntId, u4KeySpec, &wrap);
        Bytes vMaterial;
        // A failed export keeps the authority from being asked. Both failures share one text: an
        // export answer of 00000000 in it means that the authority did not build the material.
        if (u4Export != 0 || !authority::BuildKeyMaterial(pair, DerOf(wrap), authority::Sm2Order::C1C3C2, &vMaterial)) {
            SetFail(out, "no key material for the wrapping key: SlotExportPublicKey answered " + Code(u4Export));
            return;
        }
        const bool bBuilt = BuildFromMaterial(vMaterial, 2048, &areas, &env, &strWhy);
        // Wiped before the result is looked at, so the failing path leaves no key material in this
        // buffer either. The import below works from areas.
        Wipe(&vMaterial);
        if (!bBuilt) {
            SetFail(out, strWhy);
            return;
        }
    }
    if (ctx.UsageDevice()) {
        // Names the coming operation and the key it concerns to the slot, so it has to precede the
        // import.
        ctx.T().SlotSetKeyOperation(ctx.u4SlotId, KEYOP_IMPORT, KeyIdTail(ALG_RSA, u4Bits));
    }
    const u32 u4Result = ctx.T().SlotImportKeyPair(pMade->u4CntId, u4KeySpec, &env, 0);
    const std::string strEnv = Fmt("kind %u, flag %u, blocks of %u and %u bytes, keySpec %u", env.m_u4Kind,
                                   env.m_u4Flag, env.m_u4FirstLen, env.m_u4SecondLen, u4KeySpec);
    if (u4Result != 0) {
        SetFail(out, "SlotImportKeyPair(" + strEnv + ") answered " + Code(u4Result));
        return;
    }
    std::string strDetail;
    BlkPubKey pub;
    if (!CheckImportedKey(ctx, *pMade, pair, false, &pub, &strDetail)) {
        SetFail(out, "imported (" + strEnv + "), but " + TrimDetail(strDetail));
        return;
    }
    // Recorded only once the imported key has been compared and has decrypted, so a set bExch
    // stands for an exchange key that works.
    pMade->exch = pub;
    pMade->bExch = true;
    SetPass(out, "imported (" + strEnv + "); the exchange key is the authority's and decrypts the host's ciphertext");
}

} // namespace

void CheckImportRsa1024(CheckContext &ctx, CheckOutcome &out)
{
    ImportRsa(ctx, out, 1024);
}

void CheckImportRsa2048(CheckContext &ctx, CheckOutcome &out)
{
    ImportRsa(ctx, out, 2048);
}

// Imports twice into the same container, once with each ciphertext order in the envelope, and
// records in ctx.sm2 which orders the library accepted. The verdict depends on the announced
// order; the other one is tried for the findings, and CheckSm2Order reads the same records later.
void CheckImportSm2(CheckContext &ctx, CheckOutcome &out)
{
    MadeContainer *pMade = MadeFor(ctx, out, ALG_SM2, 256, "SM2");
    if (pMade == nullptr) {
        return;
    }
    const bool bAnnounced = ctx.Cap(TOKEN_CAP_SM2_C1C3C2);
    std::string strDetail;
    bool bAnnouncedOk = false;
    // The announced order first, then the other.
    for (bool bC1C3C2 : {bAnnounced, !bAnnounced}) {
        const std::string strOrder = OrderName(bC1C3C2);
        // A new pair for each pass: were the first pair used again, CheckImportedKey could not
        // tell the second import from the key that the first one left behind.
        authority::EncryptionKeyPair pair;
        if (!authority::GenerateEncryptionKeyPair(authority::KeyClass::Sm2, &pair)) {
            SetFail(out, "the test authority made no key pair");
            return;
        }
        // Asked again in each pass, because a first import that succeeded gives the container an
        // exchange key. The first envelope may then be wrapped under the signature key and the
        // second under the exchange key just imported.
        const u32 u4KeySpec = WrappingSpec(ctx, *pMade);
        BlkPubKey wrap;
        std::memset(&wrap, 0, sizeof(wrap));
        const u32 u4Export = ctx.T().SlotExportPublicKey(pMade->u4CntId, u4KeySpec, &wrap);
        Bytes vMaterial;
        if (u4Export != 0
            || !authority::BuildKeyMaterial(pair, DerOf(wrap),
                                            bC1C3C2 ? authority::Sm2Order::C1C3C2 : authority::Sm2Order::C1C2C3,
                                            &vMaterial)) {
            SetFail(out, "no key material for the wrapping key: SlotExportPublicKey answered " + Code(u4Export));
            return;
        }
        EnvelopeAreas areas;
        BlkKeyPairEnvelope env;
        std::memset(&env, 0, sizeof(env));
        std::string strWhy;
        const bool bBuilt = BuildFromMaterial(vMaterial, 256, &areas, &env, &strWhy);
        Wipe(&vMaterial);
        if (!bBuilt) {
            SetFail(out, strWhy);
            return;
        }
        if (ctx.UsageDevice()) {
            ctx.T().SlotSetKeyOperation(ctx.u4SlotId, KEYOP_IMPORT, KeyIdTail(ALG_SM2, 256));
        }
        // The flag set from this answer says only that the library accepted the envelope in that
        // order. Whether the key then works is kept apart, in bKeyOk.
        const u32 u4Result = ctx.T().SlotImportKeyPair(pMade->u4CntId, u4KeySpec, &env, 0);
        (bC1C3C2 ? ctx.sm2.bImportC1C3C2 : ctx.sm2.bImportC1C2C3) = u4Result == 0;
        if (u4Result != 0) {
            strDetail += strOrder + (bC1C3C2 == bAnnounced ? " (announced)" : "") + ": SlotImportKeyPair answered "
                         + Code(u4Result) + "; ";
            // The other order is still tried after a refusal. If this was the announced one,
            // bAnnouncedOk keeps its false and the check fails at the end.
            continue;
        }
        BlkPubKey pub;
        std::string strKey;
        // Passes bAnnounced and not the loop's order, since the two concern different ciphertexts.
        // With bit 24 clear, the second pass imports a C1C3C2 envelope but still tests decryption
        // with a C1C2C3 ciphertext.
        const bool bKeyOk = CheckImportedKey(ctx, *pMade, pair, bAnnounced, &pub, &strKey);
        if (bKeyOk) {
            // The device holds a key whose scalar the host knows: the
            // encryption order can be read from its ciphertexts.
            pMade->exch = pub;
            pMade->bExch = true;
            // The scalar of an earlier key is wiped before it is replaced. The scalar, container
            // id and public key belong together and describe the latest key that passed;
            // CheckSm2Order compares the latter two before it relies on the scalar.
            Wipe(&ctx.sm2.vImportedScalar);
            ctx.sm2.vImportedScalar = pair.vPrivateKey;
            ctx.sm2.u4ImportedCntId = pMade->u4CntId;
            ctx.sm2.importedPub = pub;
            strDetail += strOrder + (bC1C3C2 == bAnnounced ? " (announced)" : "") + ": imported, decrypts; ";
        } else {
            strDetail += strOrder + ": imported, but " + strKey;
        }
        if (bC1C3C2 == bAnnounced) {
            bAnnouncedOk = bKeyOk;
        }
    }
    // Set even when both orders were refused, since that is a finding too. The early returns above
    // leave it clear, and CheckSm2Order then reports the import as not checked.
    ctx.sm2.bImportKnown = true;
    const std::string strSeen = Fmt("bit 24 %s announces %s; ", bAnnounced ? "set" : "clear", OrderName(bAnnounced));
    if (!ctx.sm2.bImportC1C2C3 && !ctx.sm2.bImportC1C3C2) {
        SetFail(out, strSeen + TrimDetail(strDetail) + "; the driver's three attempts all fail");
        return;
    }
    if (!bAnnouncedOk) {
        SetFail(out, strSeen + TrimDetail(strDetail));
        return;
    }
    SetPass(out, strSeen + TrimDetail(strDetail));
}

// Measures three things on the SM2 exchange key: which orders decryption takes, which order
// encryption emits, and whether the driver's encryption test would pass. It sets them, together
// with the import results of CheckImportSm2, against bit 24, and fails on a mismatch with the
// announcement as well as on a driver step that would not work.
void CheckSm2Order(CheckContext &ctx, CheckOutcome &out)
{
    if (!NeedsKeyWork(ctx, out)) {
        return;
    }
    MadeContainer *pMade = ctx.Made(ALG_SM2, 256);
    if (pMade == nullptr || !pMade->bExch) {
        SetSkip(out, "no SM2 exchange key pair");
        return;
    }
    const bool bBit24 = ctx.Cap(TOKEN_CAP_SM2_C1C3C2);
    const u32 u4CntId = pMade->u4CntId;
    const BlkPubKey pub = pMade->exch;
    const Bytes vPlain = EncTestPlain(SM2_COORD);

    // Decryption: host ciphertexts in both orders.
    for (bool bC1C3C2 : {false, true}) {
        // The text is dropped because a refused order is a finding here and not a failure by
        // itself. Either, both or neither of the two flags may end up set.
        std::string strIgnored;
        const bool bOk = HostToDevice(ctx, u4CntId, KEYSPEC_EXCHANGE, pub, bC1C3C2, "", &strIgnored, nullptr);
        (bC1C3C2 ? ctx.sm2.bDecryptC1C3C2 : ctx.sm2.bDecryptC1C2C3) = bOk;
    }
    ctx.sm2.bDecryptKnown = true;

    // Encryption: the device's ciphertext, read with the scalar the host
    // knows of the key it imported, or else by the device's own decryption.
    Bytes vCipher;
    const u32 u4Enc = DeviceEncrypt(ctx, u4CntId, KEYSPEC_EXCHANGE, vPlain, &vCipher);
    if (u4Enc != 0) {
        SetFail(out, "SlotAsymEncrypt answered " + Code(u4Enc) + "; VerifyKey will report 0x10000 on this key");
        return;
    }
    bool bEmitsC1C2C3 = false;
    bool bEmitsC1C3C2 = false;
    // The scalar may be used only if it belongs to the key now in this container. A scalar of
    // another key would decrypt neither order and make the device's output look unreadable.
    const bool bKnownScalar = ctx.sm2.u4ImportedCntId == u4CntId && !ctx.sm2.vImportedScalar.empty()
                              && DerOf(ctx.sm2.importedPub) == DerOf(pub);
    if (bKnownScalar) {
        Bytes vBack;
        // Tries both readings of the same ciphertext. Success needs the original plaintext back
        // and not just a decryption that reports no error.
        bEmitsC1C2C3 = Sm2DecryptWith(ctx.sm2.vImportedScalar, vCipher, false, &vBack) && vBack == vPlain;
        bEmitsC1C3C2 = Sm2DecryptWith(ctx.sm2.vImportedScalar, vCipher, true, &vBack) && vBack == vPlain;
        Wipe(&vBack);
    } else if (vCipher.size() > SM2_CIPHER_MIN && ctx.sm2.bDecryptC1C2C3 != ctx.sm2.bDecryptC1C3C2) {
        // Without the scalar the device is its own reader, which works only where it takes exactly
        // one order; if it took both, a success would not tell which one it had emitted. Say it
        // takes only C1C3C2 but emits C1C2C3: the ciphertext as it is fails, the reordered one
        // decrypts, and bEmitsC1C2C3 is set.
        Bytes vBack;
        const bool bAsIs = DeviceDecrypt(ctx, u4CntId, KEYSPEC_EXCHANGE, vCipher, &vBack) == 0 && vBack == vPlain;
        (ctx.sm2.bDecryptC1C3C2 ? bEmitsC1C3C2 : bEmitsC1C2C3) = bAsIs;
        Bytes vOther(vCipher.size());
        // The flag names the target order, true for C1C3C2, so this puts the ciphertext into the
        // one order that the device decrypts.
        ReorderSm2Cipher(vCipher.data(), static_cast<u32>(vCipher.size()), ctx.sm2.bDecryptC1C3C2, vOther.data());
        const bool bReordered = DeviceDecrypt(ctx, u4CntId, KEYSPEC_EXCHANGE, vOther, &vBack) == 0 && vBack == vPlain;
        (ctx.sm2.bDecryptC1C3C2 ? bEmitsC1C2C3 : bEmitsC1C3C2) = bReordered;
    }

    // The key verification's encryption test, run as the driver runs it:
    // the device's ciphertext, put from C1C2C3 into C1C3C2 where bit 24 is
    // set, then the device's decryption.
    Bytes vTest;
    bool bVerifyKeyPasses = false;
    // Uses a ciphertext of its own. A failed encryption or one shorter than SM2_CIPHER_MIN leaves
    // the result false and is not reordered.
    if (DeviceEncrypt(ctx, u4CntId, KEYSPEC_EXCHANGE, vPlain, &vTest) == 0 && vTest.size() >= SM2_CIPHER_MIN) {
        Bytes vGiven = vTest;
        if (bBit24) {
            ReorderSm2Cipher(vTest.data(), static_cast<u32>(vTest.size()), true, vGiven.data());
        }
        Bytes vBack;
        bVerifyKeyPasses = DeviceDecrypt(ctx, u4CntId, KEYSPEC_EXCHANGE, vGiven, &vBack) == 0 && vBack == vPlain;
    }

    // Orders(false, true) gives C1C3C2; both true and both false have texts of their own.
    auto Orders = [](bool bC1C2C3, bool bC1C3C2) -> std::string {
        if (bC1C2C3 && bC1C3C2) {
            return "both orders";
        }
        if (bC1C2C3 || bC1C3C2) {
            return bC1C2C3 ? "C1C2C3" : "C1C3C2";
        }
        return "neither order";
    };
    // Two clear flags are not worded as neither order, because they can also mean that the order
    // could not be determined, as when the device decrypts both orders and no scalar is known.
    const std::string strEmits = bEmitsC1C2C3 || bEmitsC1C3C2 ? Orders(bEmitsC1C2C3, bEmitsC1C3C2)
                                                              : std::string("an order not found");
    std::string strFinding =
        "encryption emits " + strEmits + ", decryption takes " + Orders(ctx.sm2.bDecryptC1C2C3, ctx.sm2.bDecryptC1C3C2)
        + ", the import takes "
        + (ctx.sm2.bImportKnown ? Orders(ctx.sm2.bImportC1C2C3, ctx.sm2.bImportC1C3C2) : std::string("(not checked)"))
        + Fmt("; bit 24 %s announces %s decryption and import, the driver expects C1C2C3 from encryption",
              bBit24 ? "set" : "clear", OrderName(bBit24));
    // Where the device differs from what the bit announces, and whether the
    // driver copes.
    std::string strMismatch;
    // Tests only the flag of the announced order. A device that takes the other order as well is
    // no mismatch.
    if (!(bBit24 ? ctx.sm2.bDecryptC1C3C2 : ctx.sm2.bDecryptC1C2C3)) {
        strMismatch += "; decryption does not take the announced order";
    }
    if (ctx.sm2.bImportKnown && !(bBit24 ? ctx.sm2.bImportC1C3C2 : ctx.sm2.bImportC1C2C3)) {
        strMismatch += "; the import does not take the announced order";
    }
    // Does not depend on bit 24: the driver expects C1C2C3 from encryption whether the bit is set
    // or clear.
    if (!bEmitsC1C2C3) {
        strMismatch += "; encryption does not emit C1C2C3";
    }
    // An import that was not tried counts as working, so this check can pass without
    // CheckImportSm2 having run.
    const bool bImportWorks = !ctx.sm2.bImportKnown || ctx.sm2.bImportC1C2C3 || ctx.sm2.bImportC1C3C2;
    std::string strConsequence;
    strConsequence += bVerifyKeyPasses ? "; VerifyKey's encryption test passes"
                                       : "; VerifyKey will report 0x10000 on this key (its encryption test decrypts "
                                         "the device's ciphertext "
                                         + std::string(bBit24 ? "put into C1C3C2" : "as emitted") + ")";
    if (!bImportWorks) {
        strConsequence += "; ImportEncryptCertAndPrivateKey fails on this key in all three of its attempts";
    } else if (ctx.sm2.bImportKnown && !(ctx.sm2.bImportC1C2C3 && ctx.sm2.bImportC1C3C2)) {
        // Reached when exactly one of the two orders was imported; with both accepted there is
        // nothing to add.
        strConsequence += Fmt("; ImportEncryptCertAndPrivateKey takes %s material at its first attempt, the "
                              "other order only after its retries",
                              ctx.sm2.bImportC1C3C2 ? "C1C3C2" : "C1C2C3");
    }
    if (!bVerifyKeyPasses || !bImportWorks || !strMismatch.empty()) {
        SetFail(out, strFinding + strMismatch + strConsequence);
        return;
    }
    SetPass(out, strFinding + strConsequence);
}

} // namespace slotcheck
