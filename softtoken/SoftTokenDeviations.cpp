// The deviations a test can set (SoftTokenControl.h, SOFT_DEV_*): each makes
// the token answer as a faulty slot library would, and nothing more, so that
// the check that must catch it sees exactly that fault.
#include "softtoken/SoftTokenDeviations.h"

#include <atomic>
#include <cstring>

#include "softtoken/SoftTokenControl.h"
#include "softtoken/SoftTokenModel.h"

namespace softtoken {
namespace {

std::atomic<u32> g_u4Deviations{0};

// How much SOFT_DEV_TARNID_OVERSTATED adds to the length it wrote.
constexpr u32 TARNID_OVERSTATEMENT = 4;
// The exponent SOFT_DEV_RSA_EXPONENT_3 reports.
constexpr u8 OTHER_EXPONENT = 3;

} // namespace

bool DeviationOn(u32 u4Deviation)
{
    return u4Deviation >= SOFT_DEV_FIRST && u4Deviation <= SOFT_DEV_LAST
           && (g_u4Deviations.load(std::memory_order_acquire) & (1u << u4Deviation)) != 0;
}

u32 DeviationSet(u32 u4Deviation, u32 u4On)
{
    if (u4Deviation < SOFT_DEV_FIRST || u4Deviation > SOFT_DEV_LAST)
        return SOFT_E_BAD_ARGUMENT;
    if (u4On != 0)
        g_u4Deviations.fetch_or(1u << u4Deviation, std::memory_order_acq_rel);
    else
        g_u4Deviations.fetch_and(~(1u << u4Deviation), std::memory_order_acq_rel);
    return SOFT_OK;
}

void DeviationsReset()
{
    g_u4Deviations.store(0, std::memory_order_release);
}

u32 DeviatedGetTarnId(u32 u4SlotId, u8 *pu1TarnId, u32 *pu4TarnIdLen)
{
    const u32 u4Room = pu4TarnIdLen != nullptr ? *pu4TarnIdLen : 0;
    const u32 u4Result = Token().GetTarnId(u4SlotId, pu1TarnId, pu4TarnIdLen);
    // Claims bytes it never wrote, but never more than the room: the fault
    // is the length, not an overrun.
    if (u4Result == SOFT_OK && DeviationOn(SOFT_DEV_TARNID_OVERSTATED)) {
        const u32 u4Claimed = *pu4TarnIdLen + TARNID_OVERSTATEMENT;
        *pu4TarnIdLen = u4Claimed <= u4Room ? u4Claimed : u4Room;
    }
    return u4Result;
}

u32 DeviatedReadCert(u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen)
{
    const u32 u4Room = pu4CertLen != nullptr ? *pu4CertLen : 0;
    const u32 u4Result = Token().ReadCert(u4CntId, u4KeySpec, pu1Cert, pu4CertLen);
    if (u4Result == SOFT_E_BUFFER_TOO_SMALL && DeviationOn(SOFT_DEV_CERT_NO_NEEDED_LEN))
        *pu4CertLen = u4Room;
    return u4Result;
}

u32 DeviatedCreateHash(u32 u4SlotId, u32 u4HashId, u32 *pu4Hash)
{
    if (u4HashId == HASH_SHA256 && DeviationOn(SOFT_DEV_SHA256_REFUSED))
        return SOFT_E_BAD_HASH;
    return Token().CreateHash(u4SlotId, u4HashId, pu4Hash);
}

u32 DeviatedLock(u32 u4SlotId)
{
    if (DeviationOn(SOFT_DEV_LOCK_NOT_EXCLUSIVE))
        return SOFT_OK;
    return Token().Lock(u4SlotId);
}

u32 DeviatedUnlock(u32 u4SlotId)
{
    if (DeviationOn(SOFT_DEV_LOCK_NOT_EXCLUSIVE))
        return SOFT_OK;
    return Token().Unlock(u4SlotId);
}

u32 DeviatedExportPublicKey(u32 u4CntId, u32 u4KeySpec, BlkPubKey *pblkPubKey)
{
    const u32 u4Result = Token().ExportPublicKey(u4CntId, u4KeySpec, pblkPubKey);
    if (u4Result == SOFT_OK && pblkPubKey->m_u4AlgId == ALG_RSA && DeviationOn(SOFT_DEV_RSA_EXPONENT_3)) {
        std::memset(pblkPubKey->m_rsa.m_au1Exp, 0, sizeof(pblkPubKey->m_rsa.m_au1Exp));
        pblkPubKey->m_rsa.m_au1Exp[0] = OTHER_EXPONENT;
        pblkPubKey->m_rsa.m_u4ExpLen = 1;
    }
    return u4Result;
}

void DeviateTable(void **ppEntries)
{
    if (DeviationOn(SOFT_DEV_NULL_ENTRY))
        ppEntries[SLOT_ENTRY_GETCHALLENGE] = nullptr;
}

} // namespace softtoken
