// Keys in states no enrolment makes, for tests of the driver's key
// verification: a certificate stored without regard to the key pair, a key
// usage other than the one generated, a private half that no longer matches
// its public half.
#include "softtoken/SoftTokenModel.h"

namespace softtoken {

u32 SoftToken::PlaceCert(u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen)
{
    if (pu1Cert == nullptr || u4CertLen == 0 || u4CertLen > CERT_CAPACITY)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKeyPair *pPair = found.Pair(u4CntId, u4KeySpec);
    if (pPair == nullptr)
        return found.m_u4Result;
    // Unlike SlotWriteCert, also where the key pair is missing: the presence
    // bits then show a certificate without its key.
    pPair->m_cert.assign(pu1Cert, pu1Cert + u4CertLen);
    return SOFT_OK;
}

u32 SoftToken::SetKeyUsage(u32 u4CntId, u32 u4KeySpec, u32 u4Usage)
{
    if (u4Usage > 0xFF)
        return SOFT_E_BAD_ARGUMENT;
    Lookup found(this);
    SoftKeyPair *pPair = found.Pair(u4CntId, u4KeySpec);
    if (pPair == nullptr)
        return found.m_u4Result;
    if (!pPair->m_bPresent)
        return SOFT_E_NO_KEYPAIR;
    pPair->m_u1Usage = static_cast<u8>(u4Usage);
    return SOFT_OK;
}

u32 SoftToken::BreakKeyPair(u32 u4CntId, u32 u4KeySpec)
{
    Lookup found(this);
    SoftKeyPair *pPair = found.Pair(u4CntId, u4KeySpec);
    if (pPair == nullptr)
        return found.m_u4Result;
    if (!pPair->m_bPresent)
        return SOFT_E_NO_KEYPAIR;
    pPair->m_bBroken = true;
    return SOFT_OK;
}

} // namespace softtoken
