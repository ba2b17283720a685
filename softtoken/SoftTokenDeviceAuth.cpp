// Device authentication, token initialisation and key pair import.
#include "softtoken/SoftTokenModel.h"

namespace softtoken {

u32 SoftToken::GetChallenge(u32, u8 *, u32 *) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::InitToken(u32, const BlkTokenInfo *) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::ImportKeyPair(u32, u32, const BlkKeyPairEnvelope *, u32) { return SOFT_E_NOT_SUPPORTED; }
bool SoftToken::ExpectedDeviceResponse(const SoftKey *, u8 *) { return false; }

} // namespace softtoken
