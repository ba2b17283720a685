// Key pairs, hashes, signatures, encryption and certificates.
#include "softtoken/SoftTokenModel.h"

namespace softtoken {

u32 SoftToken::GenKeyPair(u32, u32, u32, u32, u32) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::WriteCert(u32, u32, const u8 *, u32) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::ReadCert(u32, u32, u8 *, u32 *) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::ExportPublicKey(u32, u32, BlkPubKey *) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::GetKeyAttribute(u32, const u32 *, const u32 *, u8 *, u32 *) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::AsymEncrypt(u32, u32, u32, const u8 *, u32, u8 *, u32 *) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::AsymDecrypt(u32, u32, u32, const u8 *, u32, u8 *, u32 *) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::SignHash(u32, u32, u32, u8 *, u32 *) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::VerifySignature(u32, const BlkPubKey *, u32, const u8 *, u32) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::CreateHash(u32, u32, u32 *) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::HashData(u32, const u8 *, u32, u32) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::SetHashValue(u32, const u8 *) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::DestroyHash(u32) { return SOFT_E_NOT_SUPPORTED; }
u32 SoftToken::TestKeyPair(u32, u32, u32 *) { return SOFT_E_NOT_SUPPORTED; }

} // namespace softtoken
