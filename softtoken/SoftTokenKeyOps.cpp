// Key pairs, hash objects, signatures, encryption and certificates.
#include <cstring>

#include "softtoken/SoftTokenDeviations.h"
#include "softtoken/SoftTokenModel.h"

namespace softtoken {
namespace {

constexpr u32 SM2_BITS = 256;
constexpr u32 SM2_COORD = 32;
constexpr u32 SM2_SIG_LEN = 64;
constexpr u32 SM2_CIPHER_OVERHEAD = 96;   // C1 (64) + C3 (32)
// The longest SM2 ciphertext the token takes or makes: the largest buffer
// the driver passes (512 bytes). Outside lengths are checked against it (or
// the modulus) before a byte of the input is read.
constexpr u32 SM2_CIPHER_MAX = 512;
// 512 - 96 = 416 bytes, the longest plaintext whose ciphertext still fits SM2_CIPHER_MAX.
constexpr u32 SM2_PLAIN_MAX = SM2_CIPHER_MAX - SM2_CIPHER_OVERHEAD;
// The least that PKCS#1 v1.5 encryption padding adds: two leading bytes, at least eight nonzero
// random bytes and a zero separator. A 1024-bit modulus of 128 bytes thus leaves 117 for data.
constexpr u32 RSA_PKCS1_OVERHEAD = 11;
constexpr u32 ASYM_MODE_PKCS1 = 1;
constexpr u32 SELECT_KEY_ATTRIBUTE = 1;
constexpr u32 KEY_ATTRIBUTE_LEN = 4;
// The three classes are row indexes into the configuration's au4HashSup, so their values must
// follow the order of its rows.
constexpr u32 HASH_CLASS_RSA1024 = 0;
constexpr u32 HASH_CLASS_RSA2048 = 1;
constexpr u32 HASH_CLASS_SM2 = 2;
// Passed to the SM2 generator when no forced zero coordinate is pending.
constexpr u32 NO_ZERO_COORD = 0xFFFFFFFF;

// Whatever is neither SM2 nor 1024 bits falls into the 2048 row; GenKeyPair admits no other RSA
// size.
u32 HashClass(const SoftKeyPair &pair)
{
    if (pair.m_u4AlgId == ALG_SM2)
        return HASH_CLASS_SM2;
    return pair.m_u4Bits == 1024 ? HASH_CLASS_RSA1024 : HASH_CLASS_RSA2048;
}

// The range check comes first because the identifier, less HASH_MD5, indexes the flags. If only
// flag 2 is set, HASH_MD5 + 2 is the one identifier accepted; if all flags are zero, every
// identifier in the range is.
bool HashSupported(const SoftKey &key, const SoftKeyPair &pair, u32 u4HashId)
{
    if (u4HashId < HASH_MD5 || u4HashId > HASH_SM3)
        return false;
    const u32 *pu4Flags = key.m_cfg.au4HashSup[HashClass(pair)];
    // A device that reports no hash at all for the class (older models) signs with any.
    bool bReportsNone = true;
    for (u32 i = 0; i <= HASH_SM3 - HASH_MD5; ++i)
        bReportsNone = bReportsNone && pu4Flags[i] == 0;
    return bReportsNone || pu4Flags[u4HashId - HASH_MD5] != 0;
}

// A broken private half signs wrongly: one bit of the signature is flipped.
void SpoilIfBroken(const SoftKeyPair &pair, Bytes *pSig)
{
    // The length stays the same, so the damage shows only on verification. In a 64-byte SM2
    // signature the changed byte is number 32, the first of its second half. The empty check keeps
    // the index valid when signing produced nothing.
    if (pair.m_bBroken && !pSig->empty())
        (*pSig)[pSig->size() / 2] ^= 0x01;
}

// Tells AsymDecrypt which order of the ciphertext parts to expect. It has no say in encryption,
// which asks EncryptC1C3C2.
bool NativeC1C3C2(const SoftKey &key)
{
    return (key.m_cfg.u4Capability & TOKEN_CAP_SM2_C1C3C2) != 0;
}

// The device's own encryption answers C1C2C3 whatever bit 24 says: a device
// that decrypts C1C3C2 does not emit it, which is why the driver reorders.
bool EncryptC1C3C2(const SoftKey &key)
{
    return key.m_u4Sm2EncryptOrder == SOFT_SM2_ENCRYPT_C1C3C2;
}

// Copies a result into a caller buffer whose capacity came in *pu4Len.
u32 CopyOut(const Bytes &data, u8 *pu1Out, u32 *pu4Len)
{
    return CopyOutBytes(data.data(), static_cast<u32>(data.size()), pu1Out, pu4Len);
}

} // namespace

u32 SoftToken::GenKeyPair(u32 u4CntId, u32 u4KeySpec, u32 u4AlgId, u32 u4Bits, u32 u4Usage)
{
    bool bRsa = u4AlgId == ALG_RSA && (u4Bits == 1024 || u4Bits == 2048);
    bool bSm2 = u4AlgId == ALG_SM2 && u4Bits == SM2_BITS;
    if ((!bRsa && !bSm2) || u4Usage > 0xFF)
        return SOFT_E_BAD_ARGUMENT;

    u32 u4ZeroCoord = NO_ZERO_COORD;
    {
        Lookup found(this);
        if (found.Pair(u4CntId, u4KeySpec) == nullptr)
            return found.m_u4Result;
        SoftKey *pKey = found.m_pKey;
        if (!pKey->m_bLoggedIn)
            return SOFT_E_NOT_LOGGED_IN;
        if (bSm2 && pKey->m_u4ForceZeroCount > 0) {
            --pKey->m_u4ForceZeroCount;
            u4ZeroCoord = pKey->m_u4ForceZeroCoord;
        }
    }

    // Generation runs outside the model lock: an RSA-2048 key takes seconds,
    // and other slots (and events) must not wait for it.
    std::unique_ptr<SoftKeyPair> pNew(new SoftKeyPair());
    bool bOk = bRsa ? pNew->m_rsa.Generate(u4Bits) : pNew->m_sm2.Generate(u4ZeroCoord);
    if (!bOk)
        return SOFT_E_CRYPTO;

    return ChangeAndStore([&](Lookup &found, SoftKey **ppKey) {
        SoftKeyPair *pPair = found.Pair(u4CntId, u4KeySpec);
        if (pPair == nullptr)
            return found.m_u4Result;
        SoftKey *pKey = found.m_pKey;
        if (!pKey->m_bLoggedIn)
            return SOFT_E_NOT_LOGGED_IN;
        pPair->Clear();
        pPair->m_bPresent = true;
        pPair->m_u4AlgId = u4AlgId;
        pPair->m_u4Bits = u4Bits;
        pPair->m_u1Usage = static_cast<u8>(u4Usage);
        if (bRsa)
            pPair->m_rsa.Swap(&pNew->m_rsa);
        else
            pPair->m_sm2.Swap(&pNew->m_sm2);
        *ppKey = pKey;
        return SOFT_OK;
    });
}

// Reads three words from pu4Select (a fixed selector, the container number, the key spec) and two
// from pu4Select2 (the selector and zero), so the caller must supply arrays of at least that
// length. No login is needed.
u32 SoftToken::GetKeyAttribute(u32 u4SlotId, const u32 *pu4Select, const u32 *pu4Select2, u8 *pu1Out, u32 *pu4OutLen)
{
    if (pu4Select == nullptr || pu4Select2 == nullptr || pu1Out == nullptr || pu4OutLen == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    if (pu4Select[0] != SELECT_KEY_ATTRIBUTE || pu4Select2[0] != SELECT_KEY_ATTRIBUTE || pu4Select2[1] != 0)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKey *pKey = found.Key(u4SlotId);
    if (pKey == nullptr)
        return found.m_u4Result;
    // This is a container's number within the key found by slot, not the u4CntId that the other
    // methods take.
    SoftContainer *pCnt = pKey->FindNumber(pu4Select[1]);
    if (pCnt == nullptr)
        return SOFT_E_NO_CONTAINER;
    SoftKeyPair *pPair = pCnt->Pair(pu4Select[2]);
    if (pPair == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    if (!pPair->m_bPresent)
        return SOFT_E_NO_KEYPAIR;
    // The capacity is saved before the needed length replaces it, so the caller learns the length
    // of 4 even when the buffer is too small. A null buffer was already refused above, so asking
    // for the length takes a small capacity instead.
    u32 u4Capacity = *pu4OutLen;
    *pu4OutLen = KEY_ATTRIBUTE_LEN;
    if (u4Capacity < KEY_ATTRIBUTE_LEN)
        return SOFT_E_BUFFER_TOO_SMALL;
    // The usage is the lowest byte of a little-endian 32-bit value: 0x03 gives 03 00 00 00.
    pu1Out[0] = pPair->m_u1Usage;
    pu1Out[1] = pu1Out[2] = pu1Out[3] = 0;
    return SOFT_OK;
}

// Uses only the public half, so no login is asked for. A null pu1Out asks for the length: 100
// bytes of input need 128 under RSA-1024 and 196 under SM2.
u32 SoftToken::AsymEncrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen)
{
    if (u4Mode != ASYM_MODE_PKCS1 || pu1In == nullptr || u4InLen == 0 || pu4OutLen == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKeyPair *pPair = found.Pair(u4CntId, u4KeySpec);
    if (pPair == nullptr)
        return found.m_u4Result;
    SoftKey *pKey = found.m_pKey;
    if (!pPair->m_bPresent)
        return SOFT_E_NO_KEYPAIR;
    u32 u4Need;
    if (pPair->m_u4AlgId == ALG_RSA) {
        u4Need = pPair->m_rsa.ModulusBytes();
        if (u4InLen > u4Need - RSA_PKCS1_OVERHEAD)
            return SOFT_E_BAD_ARGUMENT;
    } else {
        // Checked before the addition below, which therefore cannot overflow: 416 + 96 gives 512
        // at most.
        if (u4InLen > SM2_PLAIN_MAX)
            return SOFT_E_BAD_ARGUMENT;
        u4Need = u4InLen + SM2_CIPHER_OVERHEAD;
    }
    // The output length is known from the input length, so a short buffer is refused before any
    // encryption is done or the plaintext is copied.
    if (pu1Out == nullptr || *pu4OutLen < u4Need) {
        *pu4OutLen = u4Need;
        return SOFT_E_BUFFER_TOO_SMALL;
    }
    Bytes plain(pu1In, pu1In + u4InLen);
    Bytes cipher;
    bool bOk = pPair->m_u4AlgId == ALG_RSA
                   ? pPair->m_rsa.Encrypt(plain, &cipher)
                   : Sm2EncryptWith(pPair->m_sm2.X(), pPair->m_sm2.Y(), plain, EncryptC1C3C2(*pKey), &cipher);
    // Wiped ahead of the result check, so the copy of the plaintext is cleared on failure as well.
    Wipe(&plain);
    if (!bOk)
        return SOFT_E_CRYPTO;
    return CopyOut(cipher, pu1Out, pu4OutLen);
}

// Needs a login, as it uses the private half. Unlike in AsymEncrypt, the output length is known
// only after decrypting, so the buffer is judged by CopyOut at the end and a call with a short
// buffer still does the whole decryption.
u32 SoftToken::AsymDecrypt(u32 u4CntId, u32 u4KeySpec, u32 u4Mode, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen)
{
    if (u4Mode != ASYM_MODE_PKCS1 || pu1In == nullptr || u4InLen == 0 || pu4OutLen == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKeyPair *pPair = found.Pair(u4CntId, u4KeySpec);
    if (pPair == nullptr)
        return found.m_u4Result;
    SoftKey *pKey = found.m_pKey;
    if (!pKey->m_bLoggedIn)
        return SOFT_E_NOT_LOGGED_IN;
    if (!pPair->m_bPresent)
        return SOFT_E_NO_KEYPAIR;
    bool bRsa = pPair->m_u4AlgId == ALG_RSA;
    // An RSA ciphertext is exactly as long as the modulus. For SM2 only the upper limit is checked
    // here; one too short or malformed is left to Decrypt.
    if (bRsa ? u4InLen != pPair->m_rsa.ModulusBytes() : u4InLen > SM2_CIPHER_MAX)
        return SOFT_E_BAD_ARGUMENT;
    Bytes cipher(pu1In, pu1In + u4InLen);
    Bytes plain;
    bool bOk = bRsa ? pPair->m_rsa.Decrypt(cipher, &plain) : pPair->m_sm2.Decrypt(cipher, NativeC1C3C2(*pKey), &plain);
    // A broken pair reports a failure rather than returning altered plaintext, and what was
    // decrypted is wiped first.
    if (!bOk || pPair->m_bBroken) {
        Wipe(&plain);
        return SOFT_E_CRYPTO;
    }
    // The result is kept in a variable so that the plaintext can be wiped whether or not the copy
    // succeeded.
    const u32 u4Result = CopyOut(plain, pu1Out, pu4OutLen);
    Wipe(&plain);
    return u4Result;
}

u32 SoftToken::SignHash(u32 u4CntId, u32 u4KeySpec, u32 u4Hash, u8 *pu1Sig, u32 *pu4SigLen)
{
    if (pu4SigLen == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKeyPair *pPair = found.Pair(u4CntId, u4KeySpec);
    if (pPair == nullptr)
        return found.m_u4Result;
    SoftKey *pKey = found.m_pKey;
    const u32 u4SlotId = found.m_u4SlotId;
    if (!pKey->m_bLoggedIn)
        return SOFT_E_NOT_LOGGED_IN;
    if (!pPair->m_bPresent)
        return SOFT_E_NO_KEYPAIR;
    auto it = m_hashes.find(u4Hash);
    if (it == m_hashes.end() || it->second->m_u4SlotId != u4SlotId || !it->second->m_bFinished)
        return SOFT_E_BAD_HASH;
    const SoftHash &hash = *it->second;
    if (!HashSupported(*pKey, *pPair, hash.m_u4HashId))
        return SOFT_E_BAD_HASH;
    u32 u4Need = pPair->m_u4AlgId == ALG_RSA ? pPair->m_rsa.ModulusBytes() : SM2_SIG_LEN;
    if (pu1Sig == nullptr || *pu4SigLen < u4Need) {
        *pu4SigLen = u4Need;
        return SOFT_E_BUFFER_TOO_SMALL;
    }
    Bytes sig;
    bool bOk;
    if (pPair->m_u4AlgId == ALG_RSA) {
        bOk = pPair->m_rsa.Sign(hash.m_u4HashId, hash.m_digest, &sig);
    } else {
        if (hash.m_digest.size() > SM2_COORD)
            return SOFT_E_BAD_HASH;
        Bytes digest = hash.m_digest;
        if (DeviationOn(SOFT_DEV_SM2_OTHER_DIGEST) && !digest.empty())
            digest.back() ^= 0x01;
        bOk = pPair->m_sm2.Sign(digest, &sig);
    }
    if (!bOk)
        return SOFT_E_CRYPTO;
    SpoilIfBroken(*pPair, &sig);
    return CopyOut(sig, pu1Sig, pu4SigLen);
}

// The public key comes from the caller, so no container or login is involved; the slot only has to
// hold a key and own the hash object. Badly sized key fields are argument errors, while a
// signature that does not match gives SOFT_E_CRYPTO.
u32 SoftToken::VerifySignature(u32 u4SlotId, const BlkPubKey *pblkPubKey, u32 u4Hash, const u8 *pu1Sig, u32 u4SigLen)
{
    if (pblkPubKey == nullptr || pu1Sig == nullptr || u4SigLen == 0)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    if (found.Key(u4SlotId) == nullptr)
        return found.m_u4Result;
    auto it = m_hashes.find(u4Hash);
    if (it == m_hashes.end() || it->second->m_u4SlotId != u4SlotId || !it->second->m_bFinished)
        return SOFT_E_BAD_HASH;
    const SoftHash &hash = *it->second;
    bool bOk;
    if (pblkPubKey->m_u4AlgId == ALG_RSA) {
        u32 u4ModLen = pblkPubKey->m_u4ModLen;
        u32 u4ExpLen = pblkPubKey->m_rsa.m_u4ExpLen;
        // Both lengths come from the caller's structure and set how much is read from its fixed
        // arrays, so they are limited to the field size before the copies below.
        if (u4ModLen == 0 || u4ModLen > BLK_PUBKEY_FIELD || u4ExpLen == 0 || u4ExpLen > BLK_PUBKEY_FIELD)
            return SOFT_E_BAD_ARGUMENT;
        // A signature longer than the modulus never verifies; it is not read.
        if (u4SigLen > u4ModLen)
            return SOFT_E_CRYPTO;
        Bytes sig(pu1Sig, pu1Sig + u4SigLen);
        Bytes n(pblkPubKey->m_rsa.m_au1Mod, pblkPubKey->m_rsa.m_au1Mod + u4ModLen);
        Bytes e(pblkPubKey->m_rsa.m_au1Exp, pblkPubKey->m_rsa.m_au1Exp + u4ExpLen);
        bOk = RsaVerify(n, e, hash.m_u4HashId, hash.m_digest, sig);
    } else if (pblkPubKey->m_u4AlgId == ALG_SM2) {
        // For SM2 the modulus length field carries the length of one coordinate, 32 bytes, not of
        // the whole point.
        if (pblkPubKey->m_u4ModLen != SM2_COORD)
            return SOFT_E_BAD_ARGUMENT;
        if (u4SigLen != SM2_SIG_LEN)
            return SOFT_E_CRYPTO;
        Bytes sig(pu1Sig, pu1Sig + u4SigLen);
        Bytes x(pblkPubKey->m_sm2.m_au1X, pblkPubKey->m_sm2.m_au1X + SM2_COORD);
        Bytes y(pblkPubKey->m_sm2.m_au1Y, pblkPubKey->m_sm2.m_au1Y + SM2_COORD);
        bOk = Sm2Verify(x, y, hash.m_digest, sig);
    } else {
        return SOFT_E_BAD_ARGUMENT;
    }
    return bOk ? SOFT_OK : SOFT_E_CRYPTO;
}

// ---- hash objects ----

u32 SoftToken::CreateHash(u32 u4SlotId, u32 u4HashId, u32 *pu4Hash)
{
    if (pu4Hash == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    // A length of 0 marks an unknown hash identifier, refused before a handle is spent on it.
    u32 u4Len = DigestLength(u4HashId);
    if (u4Len == 0)
        return SOFT_E_BAD_HASH;
    Lookup found(this);
    if (found.Key(u4SlotId) == nullptr)
        return found.m_u4Result;
    std::unique_ptr<SoftHash> pHash(new SoftHash());
    pHash->m_u4SlotId = u4SlotId;
    pHash->m_u4HashId = u4HashId;
    pHash->m_u4Length = u4Len;
    // The caller gets only this number; the map owns the object, which stays after signing or
    // verifying until it is erased, as DestroyHash does.
    u32 u4Handle = m_u4NextHash++;
    m_hashes[u4Handle] = std::move(pHash);
    *pu4Hash = u4Handle;
    return SOFT_OK;
}

// Takes data in any number of pieces: "ab" with u4Final 0 and then "c" with 1 leaves the digest of
// "abc". The last call may pass null with length 0 just to finish. Once finished, an object takes
// no more data.
u32 SoftToken::HashData(u32 u4Hash, const u8 *pu1Data, u32 u4DataLen, u32 u4Final)
{
    if (pu1Data == nullptr && u4DataLen != 0)
        return SOFT_E_BAD_ARGUMENT;
    std::lock_guard<SrwMutex> lock(m_mutex);
    auto it = m_hashes.find(u4Hash);
    if (it == m_hashes.end())
        return SOFT_E_BAD_HASH;
    SoftHash &hash = *it->second;
    if (hash.m_bFinished)
        return SOFT_E_BAD_ARGUMENT;
    // The digest starts with the first call rather than in CreateHash, so that SetHashValue can
    // tell an untouched object from one already fed. It is stored only after Start succeeds, which
    // leaves the object fresh on failure.
    if (!hash.m_pRunning) {
        std::unique_ptr<SoftDigest> pDigest(new SoftDigest());
        if (!pDigest->Start(hash.m_u4HashId))
            return SOFT_E_CRYPTO;
        hash.m_pRunning = std::move(pDigest);
    }
    hash.m_pRunning->Update(pu1Data, u4DataLen);
    if (u4Final != 0) {
        if (!hash.m_pRunning->Finish(&hash.m_digest))
            return SOFT_E_CRYPTO;
        hash.m_pRunning.reset();
        hash.m_bFinished = true;
    }
    return SOFT_OK;
}

// The other way to finish a hash object, for a digest computed elsewhere. The caller's buffer must
// hold the full digest length, 32 bytes for SHA-256.
u32 SoftToken::SetHashValue(u32 u4Hash, const u8 *pu1Digest)
{
    if (pu1Digest == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    std::lock_guard<SrwMutex> lock(m_mutex);
    auto it = m_hashes.find(u4Hash);
    if (it == m_hashes.end())
        return SOFT_E_BAD_HASH;
    SoftHash &hash = *it->second;
    // A digest is set on a fresh object only: half-hashed data would be lost silently.
    if (hash.m_bFinished || hash.m_pRunning)
        return SOFT_E_BAD_ARGUMENT;
    // The interface passes no length: the digest length of the hash identifier is read.
    hash.m_digest.assign(pu1Digest, pu1Digest + hash.m_u4Length);
    hash.m_bFinished = true;
    return SOFT_OK;
}

// Erasing frees the object along with any running digest. A second call with the same handle finds
// nothing and gets SOFT_E_BAD_HASH.
u32 SoftToken::DestroyHash(u32 u4Hash)
{
    std::lock_guard<SrwMutex> lock(m_mutex);
    return m_hashes.erase(u4Hash) == 1 ? SOFT_OK : SOFT_E_BAD_HASH;
}

// ---- certificates ----

u32 SoftToken::WriteCert(u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen)
{
    if (pu1Cert == nullptr || u4CertLen == 0 || u4CertLen > CERT_CAPACITY)
        return SOFT_E_BAD_ARGUMENT;
    return ChangeAndStore([=](Lookup &found, SoftKey **ppKey) {
        SoftKeyPair *pPair = found.Pair(u4CntId, u4KeySpec);
        if (pPair == nullptr)
            return found.m_u4Result;
        if (!pPair->m_bPresent)
            return SOFT_E_NO_KEYPAIR;
        pPair->m_cert.assign(pu1Cert, pu1Cert + u4CertLen);
        *ppKey = found.m_pKey;
        return SOFT_OK;
    });
}

u32 SoftToken::ReadCert(u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen)
{
    if (pu4CertLen == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKeyPair *pPair = found.Pair(u4CntId, u4KeySpec);
    if (pPair == nullptr)
        return found.m_u4Result;
    // A certificate that PlaceCert stored beside a missing key pair is not readable here: the
    // answer is SOFT_E_NO_CERT all the same.
    if (!pPair->m_bPresent || pPair->m_cert.empty())
        return SOFT_E_NO_CERT;
    return CopyOut(pPair->m_cert, pu1Cert, pu4CertLen);
}

// ---- self-test ----

u32 SoftToken::TestKeyPair(u32 u4CntId, u32 u4KeySpec, u32 *pu4Ok)
{
    if (pu4Ok == nullptr)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKeyPair *pPair = found.Pair(u4CntId, u4KeySpec);
    if (pPair == nullptr)
        return found.m_u4Result;
    SoftKey *pKey = found.m_pKey;
    // Models without the capability refuse the test before the key pair is looked at, so an empty
    // container gives them SOFT_E_NOT_SUPPORTED, not SOFT_E_NO_KEYPAIR.
    if ((pKey->m_cfg.u4Capability & TOKEN_CAP_TEST_KEYPAIR) == 0)
        return SOFT_E_NOT_SUPPORTED;
    if (!pPair->m_bPresent)
        return SOFT_E_NO_KEYPAIR;
    // The device's own check: a signature over a random digest must verify
    // with the public half. It uses the private key without a login, as a
    // device's self-test does: key verification calls it before any PIN, and
    // the signature never leaves the token.
    Bytes digest(32), sig;
    RandomBytes(digest.data(), 32);
    bool bOk;
    if (pPair->m_u4AlgId == ALG_RSA) {
        bOk = pPair->m_rsa.Sign(HASH_SHA256, digest, &sig);
        // Spoiling the signature as SignHash does is what makes a pair marked by BreakKeyPair fail
        // here.
        SpoilIfBroken(*pPair, &sig);
        // Verification is skipped when signing failed, and either failure ends as false.
        bOk = bOk && RsaVerify(pPair->m_rsa.Modulus(), pPair->m_rsa.Exponent(), HASH_SHA256, digest, sig);
    } else {
        bOk = pPair->m_sm2.Sign(digest, &sig);
        SpoilIfBroken(*pPair, &sig);
        bOk = bOk && Sm2Verify(pPair->m_sm2.X(), pPair->m_sm2.Y(), digest, sig);
    }
    *pu4Ok = bOk ? 1 : 0;
    // A pair that does not match is a finding, not an error: the call succeeds and *pu4Ok holds 0,
    // so callers must look at both.
    return SOFT_OK;
}

} // namespace softtoken
