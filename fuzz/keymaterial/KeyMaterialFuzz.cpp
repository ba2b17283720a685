// The encryption import's envelope built from any key material by the
// import's own builders: for RSA-2048 and SM2 the walk over the authority's
// elements and the copies into the envelope's blocks (BuildAuthorityEnvelope),
// for SM2 both reorderings of the retries (ReorderEnvelopeCipher), for
// RSA-1024 the host's padding and enciphering of the material
// (SealHostWrappedKey). Byte 0: bit 0 RSA-2048, else bit 1 RSA-1024, else
// SM2; the rest is the material. The work areas are one heap block, as the
// import's are one object; each area is checked byte for byte past what was
// written into it.
#include <cstring>
#include <vector>

#include <memory>

#include "interface/KeyEnvelope.h"
#include "interface/KeyMaterialWalk.h"
#include "support/FuzzCheck.h"
#include "tarn/ResultCodes.h"
#include "toolkit/Padding.h"
#include "toolkit/SymCipher.h"

namespace {

bool Inside(const DerContent &content, const u8 *pu1In, u32 u4Len)
{
    return content.pu1Data >= pu1In && content.pu1Data <= pu1In + u4Len &&
           content.u4Len <= static_cast<u32>(pu1In + u4Len - content.pu1Data);
}

// The walk read again from its description, in 64-bit arithmetic, as the
// oracle the routine's answer is compared with: code and both contents.
struct RefElement {
    u64 u8Header = 0;
    u64 u8Size = 0;
};

u32 RefMeasure(const u8 *pu1Elem, u64 u8Avail, RefElement *pElem)
{
    if (u8Avail < 2 || pu1Elem[1] == 0x80) {
        return TARN_ERROR_KEY_MATERIAL;
    }
    u64 u8Content = pu1Elem[1];
    pElem->u8Header = 2;
    if ((pu1Elem[1] & 0x80) != 0) {
        const u32 n = pu1Elem[1] & 0x7Fu;
        if (n > 3 || u8Avail < 2 + n) {
            return TARN_ERROR_KEY_MATERIAL;
        }
        u8Content = 0;
        for (u32 i = 0; i < n; ++i) {
            u8Content = u8Content << 8 | pu1Elem[2 + i];
        }
        pElem->u8Header = 2 + n;
    }
    pElem->u8Size = pElem->u8Header + u8Content;
    return pElem->u8Size <= u8Avail ? 0 : TARN_ERROR_KEY_MATERIAL;
}

u32 RefContent(const u8 *pu1Elem, u64 u8Avail, u64 u8Max, RefElement *pElem, DerContent *pContent)
{
    const u32 u4Result = RefMeasure(pu1Elem, u8Avail, pElem);
    if (u4Result != 0) {
        return u4Result;
    }
    if (pElem->u8Size - pElem->u8Header > u8Max) {
        return TARN_ERROR_TOO_LONG;
    }
    pContent->pu1Data = pu1Elem + pElem->u8Header;
    pContent->u4Len = static_cast<u32>(pElem->u8Size - pElem->u8Header);
    return 0;
}

u32 RefLocate(const u8 *pu1In, u32 u4Len, u32 u4ModBits, DerContent *pFirst, DerContent *pSecond)
{
    RefElement elem;
    if (u4ModBits != 2048) {
        const u32 u4Result = RefContent(pu1In, u4Len, SECOND_BLOCK_MAX, &elem, pSecond);
        if (u4Result != 0) {
            return u4Result;
        }
        return pSecond->u4Len < SM2_CIPHER_MIN ? TARN_ERROR_KEY_MATERIAL : 0;
    }
    u32 u4Result = RefMeasure(pu1In, u4Len, &elem);
    if (u4Result != 0) {
        return u4Result;
    }
    const u8 *pu1Pos = pu1In + elem.u8Header;
    u64 u8Remaining = elem.u8Size - elem.u8Header;
    for (int i = 0; i < 3; ++i) {
        u4Result = RefMeasure(pu1Pos, u8Remaining, &elem);
        if (u4Result != 0) {
            return u4Result;
        }
        pu1Pos += elem.u8Size;
        u8Remaining -= elem.u8Size;
    }
    u4Result = RefContent(pu1Pos, u8Remaining, FIRST_BLOCK_MAX, &elem, pFirst);
    if (u4Result != 0) {
        return u4Result;
    }
    pu1Pos += elem.u8Size;
    u8Remaining -= elem.u8Size;
    return RefContent(pu1Pos, u8Remaining, SECOND_BLOCK_MAX, &elem, pSecond);
}

bool AllZero(const u8 *pu1, u32 u4Len)
{
    static const u8 s_au1Zeros[CERT_CAPACITY] = {};
    static_assert(CERT_CAPACITY >= PADDED_KEY_CAPACITY && CERT_CAPACITY >= SECOND_BLOCK_MAX, "the largest area");
    return u4Len == 0 || std::memcmp(pu1, s_au1Zeros, u4Len) == 0;
}

// An area holds exactly u4Len bytes of pu1Expected from its start and is
// untouched (zero, as made) after them.
template <size_t N>
bool AreaHolds(WipedArea<N> &area, const u8 *pu1Expected, u32 u4Len)
{
    return u4Len <= N && (u4Len == 0 || std::memcmp(area.Data(), pu1Expected, u4Len) == 0) &&
           AllZero(area.Data() + u4Len, static_cast<u32>(N - u4Len));
}

bool EnvelopeUntouched(const BlkKeyPairEnvelope &env)
{
    BlkKeyPairEnvelope marked;
    std::memset(&marked, 0xA5, sizeof(marked));
    return std::memcmp(&env, &marked, sizeof(env)) == 0;
}

// Both orders of the retries, each put in the reordered area as the
// envelope's second block, and read back to the ciphertext as built.
void CheckSm2Orders(EnvelopeAreas *pAreas, BlkKeyPairEnvelope *pEnv)
{
    const u8 *pu1Original = pEnv->m_pu1Second;
    const u32 u4Len = pEnv->m_u4SecondLen;
    std::vector<u8> vBack(u4Len);
    ReorderEnvelopeCipher(pu1Original, u4Len, true, pAreas, pEnv);
    FUZZ_CHECK(pEnv->m_pu1Second == pAreas->reordered.Data() && pEnv->m_u4SecondLen == u4Len);
    const u8 *pu1C1C3C2 = pAreas->reordered.Data();
    FUZZ_CHECK(std::memcmp(pu1C1C3C2, pu1Original, SM2_C1_LEN) == 0);
    FUZZ_CHECK(std::memcmp(pu1C1C3C2 + SM2_C1_LEN, pu1Original + u4Len - SM2_C3_LEN, SM2_C3_LEN) == 0);
    ReorderSm2Cipher(pu1C1C3C2, u4Len, false, vBack.data());
    FUZZ_CHECK(std::memcmp(vBack.data(), pu1Original, u4Len) == 0);
    FUZZ_CHECK(AllZero(pAreas->reordered.Data() + u4Len, SECOND_BLOCK_MAX - u4Len));

    ReorderEnvelopeCipher(pu1Original, u4Len, false, pAreas, pEnv);
    FUZZ_CHECK(pEnv->m_pu1Second == pAreas->reordered.Data());
    ReorderSm2Cipher(pAreas->reordered.Data(), u4Len, true, vBack.data());
    FUZZ_CHECK(std::memcmp(vBack.data(), pu1Original, u4Len) == 0);
}

void CheckAuthorityEnvelope(const u8 *pu1In, u32 u4Len, u32 u4ModBits)
{
    // Any length a certificate may have; SM2 envelopes carry it as the first block's.
    const u32 u4CertLen = (u4Len * 37u) % (CERT_CAPACITY + 1);
    std::unique_ptr<EnvelopeAreas> pAreas(new EnvelopeAreas());
    BlkKeyPairEnvelope env;
    std::memset(&env, 0xA5, sizeof(env));
    const u32 u4Result = BuildAuthorityEnvelope(u4ModBits, pu1In, u4Len, u4CertLen, pAreas.get(), &env);
    FUZZ_CHECK(u4Result == 0 || u4Result == TARN_ERROR_KEY_MATERIAL || u4Result == TARN_ERROR_TOO_LONG);
    DerContent refFirst, refSecond;
    FUZZ_CHECK(RefLocate(pu1In, u4Len, u4ModBits, &refFirst, &refSecond) == u4Result);
    if (u4Result != 0) {
        FUZZ_CHECK(EnvelopeUntouched(env));
        FUZZ_CHECK(AreaHolds(pAreas->first, nullptr, 0) && AreaHolds(pAreas->second, nullptr, 0));
        return;
    }
    FUZZ_CHECK(Inside(refSecond, pu1In, u4Len) && refSecond.u4Len <= SECOND_BLOCK_MAX);
    FUZZ_CHECK(env.m_pu1Second == pAreas->second.Data() && env.m_u4SecondLen == refSecond.u4Len);
    FUZZ_CHECK(AreaHolds(pAreas->second, refSecond.pu1Data, refSecond.u4Len));
    FUZZ_CHECK(env.m_pu1First == pAreas->first.Data());
    if (u4ModBits == 2048) {
        FUZZ_CHECK(Inside(refFirst, pu1In, u4Len) && refFirst.u4Len <= FIRST_BLOCK_MAX);
        // The fourth element lies before the fifth, without overlap.
        FUZZ_CHECK(refFirst.pu1Data + refFirst.u4Len < refSecond.pu1Data);
        FUZZ_CHECK(env.m_u4Kind == ENVELOPE_KIND_RSA && env.m_u4Flag == ENVELOPE_FLAG_AUTHORITY);
        FUZZ_CHECK(env.m_u4FirstLen == refFirst.u4Len && AreaHolds(pAreas->first, refFirst.pu1Data, refFirst.u4Len));
    } else {
        FUZZ_CHECK(env.m_u4Kind == ENVELOPE_KIND_SM2 && env.m_u4Flag == ENVELOPE_FLAG_SM2);
        // A device that reads the certificate's length of the first block finds zeros.
        FUZZ_CHECK(env.m_u4FirstLen == u4CertLen && AreaHolds(pAreas->first, nullptr, 0));
        FUZZ_CHECK(refSecond.u4Len >= SM2_CIPHER_MIN);
        // The content follows the outer element's tag and length octets.
        const u32 u4Header = (pu1In[1] & 0x80) != 0 ? 2 + (pu1In[1] & 0x7Fu) : 2;
        FUZZ_CHECK(refSecond.pu1Data == pu1In + u4Header);
        CheckSm2Orders(pAreas.get(), &env);
    }
}

// RSA-1024: the enciphered material deciphers, under the session key left in
// its area, to the padded material, and that unpads to the material.
void CheckHostWrappedKey(const u8 *pu1In, u32 u4Len)
{
    std::unique_ptr<EnvelopeAreas> pAreas(new EnvelopeAreas());
    u32 u4SecondLen = 0xA5A5A5A5;
    const u32 u4Result = SealHostWrappedKey(pu1In, u4Len, pAreas.get(), &u4SecondLen);
    if (u4Len > RSA1024_MATERIAL_MAX) {
        FUZZ_CHECK(u4Result == TARN_ERROR_TOO_LONG && u4SecondLen == 0xA5A5A5A5);
        FUZZ_CHECK(AreaHolds(pAreas->sessionKey, nullptr, 0) && AreaHolds(pAreas->paddedKey, nullptr, 0) &&
                   AreaHolds(pAreas->second, nullptr, 0));
        return;
    }
    FUZZ_CHECK(u4Result == 0);
    const u32 u4Padded = (u4Len / 8 + 1) * 8;
    FUZZ_CHECK(u4SecondLen == u4Padded && u4Padded <= PADDED_KEY_CAPACITY);
    FUZZ_CHECK(AllZero(pAreas->paddedKey.Data() + u4Padded, PADDED_KEY_CAPACITY - u4Padded));
    FUZZ_CHECK(AllZero(pAreas->second.Data() + u4Padded, SECOND_BLOCK_MAX - u4Padded));
    FUZZ_CHECK(AreaHolds(pAreas->first, nullptr, 0) && AreaHolds(pAreas->reordered, nullptr, 0));
    std::vector<u8> vPlain(u4Padded);
    u32 u4PlainLen = 0;
    FUZZ_CHECK(SymCrypt(SYM_ALG_TDEA3, pAreas->sessionKey.Data(), nullptr, SYM_MODE_ECB, SYM_DECRYPT,
                        pAreas->second.Data(), u4Padded, vPlain.data(), &u4PlainLen) == 0);
    FUZZ_CHECK(u4PlainLen == u4Padded && std::memcmp(vPlain.data(), pAreas->paddedKey.Data(), u4Padded) == 0);
    std::vector<u8> vKey(u4Padded);
    u32 u4KeyLen = 0;
    FUZZ_CHECK(RemovePadding(vPlain.data(), u4Padded, PAD_PKCS5, 8, vKey.data(), &u4KeyLen) == 0);
    FUZZ_CHECK(u4KeyLen == u4Len && (u4Len == 0 || std::memcmp(vKey.data(), pu1In, u4Len) == 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    if (uSize < 1) {
        return 0;
    }
    const u8 *pu1In = pu1Data + 1;
    const u32 u4Len = static_cast<u32>(uSize - 1);
    if ((pu1Data[0] & 1) == 0 && (pu1Data[0] & 2) != 0) {
        CheckHostWrappedKey(pu1In, u4Len);
        return 0;
    }
    CheckAuthorityEnvelope(pu1In, u4Len, (pu1Data[0] & 1) != 0 ? 2048 : 256);
    return 0;
}
