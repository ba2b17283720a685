// Every kind of key the token writes to its store, made through its ABI:
// generated and imported pairs of each algorithm and size, certificates,
// placeholders and gaps in the container numbers, the longest and shortest
// identifiers, a locked PIN, a personalisation of its own. The store tests
// read each file back; the fuzz seed writer keeps their shapes.
#pragma once

#include <string>
#include <vector>

#include "SoftTokenControls.h"
#include "SoftTokenEnvelopes.h"
#include "slot/SlotFunctionList.h"

// Slots the kinds are made in, and what each holds.
struct StoreKind {
    u32 u4SlotId;
    const char *pszWhat;
};

inline const std::vector<StoreKind> &StoreKinds()
{
    static const std::vector<StoreKind> s_kinds = {
        {1, "generated RSA-1024 signature pair with its certificate, generated RSA-2048 exchange pair, a placeholder"},
        {2, "generated SM2 pairs with both certificates, C1C3C2 and self-test, usage support"},
        {3, "RSA-1024 imported under the signature key, RSA-2048 imported as the authority sends it"},
        {4, "SM2 exchange pair imported"},
        {5, "RSA-1024 imported with an 8-byte public exponent"},
        {6, "32-byte identifier, 255 containers allowed, empty containers with a gap, PIN locked, own personalisation"},
        {7, "1-byte identifier, no container, one try, a key class without hash flags"},
    };
    return s_kinds;
}

class StoreKindMaker {
public:
    StoreKindMaker(const SoftTokenControls &token, const SlotFunctionList &list) : m_token(token), m_list(list) {}

    // Makes every kind; false with *pstrWhy naming the step that failed.
    bool MakeAll(std::string *pstrWhy)
    {
        m_pstrWhy = pstrWhy;
        u32 u4Cnt = 0, u4Cnt2 = 0;
        // 1
        if (!Insert(1, nullptr) || !Login(1) || !Container(1, "rsa", &u4Cnt)
            || !Ok(m_list.SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_RSA, 1024, 5), "RSA-1024 generation")
            || !Ok(m_list.SlotGenKeyPair(u4Cnt, KEYSPEC_EXCHANGE, ALG_RSA, 2048, 4), "RSA-2048 generation")
            || !Cert(u4Cnt, KEYSPEC_SIGNATURE, 900) || !Container(1, "placeholder", &u4Cnt2)
            || !Ok(m_list.SlotSetContainerFlag(u4Cnt2, CONTAINER_FLAG_PLACEHOLDER), "placeholder flag"))
            return false;
        // 2
        SoftKeyConfig cfg2 = Config(2);
        cfg2.u4Capability = TOKEN_CAP_SM2_C1C3C2 | TOKEN_CAP_TEST_KEYPAIR;
        cfg2.u1KeyUsageSupport = 1;
        if (!Insert(2, &cfg2) || !Login(2) || !Container(2, "sm2", &u4Cnt)
            || !Ok(m_list.SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 5), "SM2 signature generation")
            || !Ok(m_list.SlotGenKeyPair(u4Cnt, KEYSPEC_EXCHANGE, ALG_SM2, 256, 4), "SM2 exchange generation")
            || !Cert(u4Cnt, KEYSPEC_SIGNATURE, 700) || !Cert(u4Cnt, KEYSPEC_EXCHANGE, CERT_CAPACITY))
            return false;
        // 3
        if (!Insert(3, nullptr) || !Login(3) || !Container(3, "host", &u4Cnt)
            || !ImportRsa(u4Cnt, 1024, ENVELOPE_FLAG_HOST_WRAPPED, MakeRsaPrivateKeyDer(1024))
            || !Container(3, "authority", &u4Cnt2)
            || !ImportRsa(u4Cnt2, 2048, ENVELOPE_FLAG_AUTHORITY, MakeRsaPrivateKeyDer(2048))
            || !Cert(u4Cnt2, KEYSPEC_EXCHANGE, 1200))
            return false;
        // 4
        if (!Insert(4, nullptr) || !Login(4) || !Container(4, "sm2import", &u4Cnt) || !ImportSm2(u4Cnt))
            return false;
        // 5
        const Bytes exponent8 = {0x80, 0, 0, 0, 0, 0, 0, 0x01};
        if (!Insert(5, nullptr) || !Login(5) || !Container(5, "bigexp", &u4Cnt)
            || !ImportRsa(u4Cnt, 1024, ENVELOPE_FLAG_HOST_WRAPPED, MakeRsaKeyWithExponent(1024, exponent8)))
            return false;
        // 6
        SoftKeyConfig cfg6 = Config(6);
        for (u32 i = 0; i < TARN_ID_MAX_LEN; ++i)
            cfg6.au1TarnId[i] = static_cast<u8>(0x21 + i * 3);
        cfg6.u4TarnIdLen = TARN_ID_MAX_LEN;
        cfg6.u4MaxContainers = 255;
        cfg6.u4MaxPinRetries = 2;
        for (u32 i = 0; i < 16; ++i)
            cfg6.au1DevAuthRootKey[i] = static_cast<u8>(0xC0 + i);
        u32 u4Gap = 0;
        if (!Insert(6, &cfg6) || !Container(6, "first", &u4Cnt) || !Container(6, "gap", &u4Gap)
            || !Container(6, "", &u4Cnt2) || !Ok(m_token.pfnDeleteContainer(u4Gap), "container deletion")
            || !WrongPin(6) || !WrongPin(6))
            return false;
        // 7
        SoftKeyConfig cfg7 = Config(7);
        cfg7.u4TarnIdLen = 1;
        cfg7.u4MaxPinRetries = 1;
        for (u32 &u4Flag : cfg7.au4HashSup[SOFT_HASHSUP_RSA2048])
            u4Flag = 0;
        return Insert(7, &cfg7);
    }

private:
    SoftKeyConfig Config(u32 u4SlotId) const
    {
        SoftKeyConfig cfg;
        char szId[17];
        snprintf(szId, sizeof(szId), "STOREKIND%07u", u4SlotId);
        m_token.pfnDefaultConfig(&cfg, u4SlotId, szId);
        return cfg;
    }
    bool Ok(u32 u4Result, const char *pszStep)
    {
        if (u4Result == SOFT_OK)
            return true;
        char sz[16];
        snprintf(sz, sizeof(sz), "%08lX", static_cast<unsigned long>(u4Result));
        *m_pstrWhy = std::string(pszStep) + " gave " + sz;
        return false;
    }
    bool Insert(u32 u4SlotId, const SoftKeyConfig *pCfg)
    {
        SoftKeyConfig cfg = pCfg != nullptr ? *pCfg : Config(u4SlotId);
        return Ok(m_token.pfnInsertKey(&cfg), "insertion");
    }
    bool Login(u32 u4SlotId)
    {
        return Ok(m_list.SlotVerifyPin(u4SlotId, PIN_TYPE_USER, reinterpret_cast<const u8 *>("12345678"), 8), "login");
    }
    bool WrongPin(u32 u4SlotId)
    {
        const u32 u4Result = m_list.SlotVerifyPin(u4SlotId, PIN_TYPE_USER, reinterpret_cast<const u8 *>("0"), 1);
        return Ok(u4Result == SOFT_E_PIN_INCORRECT ? SOFT_OK : u4Result, "wrong PIN");
    }
    bool Container(u32 u4SlotId, const char *pszName, u32 *pu4Cnt)
    {
        return Ok(m_list.SlotCreateContainer(u4SlotId, pszName, pu4Cnt), "container creation");
    }
    bool Cert(u32 u4Cnt, u32 u4KeySpec, u32 u4Len)
    {
        Bytes cert(u4Len);
        for (u32 i = 0; i < u4Len; ++i)
            cert[i] = static_cast<u8>(i * 13 + u4KeySpec);
        cert[0] = 0x30;
        return Ok(m_list.SlotWriteCert(u4Cnt, u4KeySpec, cert.data(), u4Len), "certificate write");
    }
    // The wrapping key is a fresh signature pair of the container.
    bool ImportRsa(u32 u4Cnt, u32 u4WrapBits, u32 u4Flag, const RsaFixtureKey &key)
    {
        BlkPubKey wrap;
        if (!Ok(m_list.SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_RSA, u4WrapBits, 5), "wrapping key generation")
            || !Ok(m_list.SlotExportPublicKey(u4Cnt, KEYSPEC_SIGNATURE, &wrap), "wrapping key export"))
            return false;
        Bytes session(24);
        gcry_randomize(session.data(), session.size(), GCRY_STRONG_RANDOM);
        const Bytes first = OracleRsaEncrypt(wrap, session);
        const Bytes second = Tdea3Encrypt(session, key.der);
        BlkKeyPairEnvelope env = {ENVELOPE_KIND_RSA, u4Flag, first.data(), static_cast<u32>(first.size()),
                                  second.data(), static_cast<u32>(second.size())};
        return Ok(m_list.SlotImportKeyPair(u4Cnt, KEYSPEC_SIGNATURE, &env, 0), "RSA import");
    }
    bool ImportSm2(u32 u4Cnt)
    {
        BlkPubKey wrap;
        if (!Ok(m_list.SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 5), "wrapping key generation")
            || !Ok(m_list.SlotExportPublicKey(u4Cnt, KEYSPEC_SIGNATURE, &wrap), "wrapping key export"))
            return false;
        Bytes scalar(32);
        scalar[31] = 0x2B;
        scalar[0] = 0x11;
        u32 u4Result = SOFT_E_CRYPTO;
        for (int i = 0; i < OracleSm2Tries && u4Result != SOFT_OK; ++i) {
            const Bytes cipher = OracleSm2Encrypt(wrap, scalar, false);
            BlkKeyPairEnvelope env = {ENVELOPE_KIND_SM2, ENVELOPE_FLAG_SM2, nullptr, 0, cipher.data(),
                                      static_cast<u32>(cipher.size())};
            u4Result = m_list.SlotImportKeyPair(u4Cnt, KEYSPEC_SIGNATURE, &env, 0);
        }
        return Ok(u4Result, "SM2 import");
    }

    const SoftTokenControls &m_token;
    const SlotFunctionList &m_list;
    std::string *m_pstrWhy = nullptr;
};
