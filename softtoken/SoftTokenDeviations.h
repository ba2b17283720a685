// Faults of other makers' slot libraries, played by the token on request so
// that tarnslotcheck's checks can be shown to catch each of them
// (SoftTokenSetDeviation, test-only). Token-wide: one setting for every key.
#pragma once

#include "slot/SlotFunctionList.h"
#include "tarn/Types.h"

namespace softtoken {

bool DeviationOn(u32 u4Deviation);
// SOFT_OK, or SOFT_E_BAD_ARGUMENT for a number no deviation has.
u32 DeviationSet(u32 u4Deviation, u32 u4On);
void DeviationsReset();

// The entries whose deviation sits around the model's work (the others are
// inside it: SoftTokenModel's challenge, response, initialisation, removal
// and SM2 signing consult DeviationOn themselves).
u32 DeviatedGetTarnId(u32 u4SlotId, u8 *pu1TarnId, u32 *pu4TarnIdLen);
u32 DeviatedReadCert(u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen);
u32 DeviatedCreateHash(u32 u4SlotId, u32 u4HashId, u32 *pu4Hash);
u32 DeviatedLock(u32 u4SlotId);
u32 DeviatedUnlock(u32 u4SlotId);
u32 DeviatedExportPublicKey(u32 u4CntId, u32 u4KeySpec, BlkPubKey *pblkPubKey);
// The table as SlotGetFunctionList hands it out, with an entry taken out
// when the deviation asks for it.
void DeviateTable(void **ppEntries);

} // namespace softtoken
