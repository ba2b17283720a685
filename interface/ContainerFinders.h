// The container finders that read the slot library's answers: the key on a
// port, a container by its index, by its algorithm, or by the public key of
// a certificate, and the check of its signature key. Every count, length and
// id comes from the slot library and is bounded before use. Free of the
// platform's headers.
#pragma once

#include "slot/SlotRecords.h"
#include "tarn/Types.h"

// *pu4SlotId = iUsbPort + 1 first; true when the key in that slot returns
// exactly the given authority key identifier.
bool CheckTarnIdWithUsbPort(const u8 *pu1TarnId, u32 u4TarnIdLen, int iUsbPort, u32 *pu4SlotId);

// The container whose number is u1CntIndex + 1 (index 0xFF matches none).
// 0, TARN_ERROR_NO_CONTAINER, or the slot library's code.
u32 TarnCntIndex2SlotCntId(u32 u4SlotId, u8 u1CntIndex, u32 *pu4CntId, BlkCntInfo *pblkCntInfo);

// The first container, in enumeration order, whose signature or exchange key
// is of the algorithm. 0, TARN_ERROR_NO_CONTAINER, or the slot library's code.
u32 IndexAny2SlotCntId(u32 u4SlotId, u32 u4AsymAlgId, u32 *pu4CntId, BlkCntInfo *pblkCntInfo);

// What a caller requires of the signature key's presence bits
// (m_u4ExistFlag & 7) in CheckSignatureKeyAttr.
constexpr u32 SIGN_EXIST_NOT_EXAMINED = 0xFFFFFFFF;
constexpr u32 SIGN_EXIST_KEYPAIR_ONLY = 3;  // key pair, no certificate yet
constexpr u32 SIGN_EXIST_COMPLETE = 7;      // key pair and certificate

// The container's signature key is of the identifier's algorithm and length
// and, unless u4Exist is SIGN_EXIST_NOT_EXAMINED, has just the parts u4Exist
// names. 0, or TARN_ERROR_KEYTYPE, TARN_ERROR_KEYLEN, TARN_ERROR_EXISTFLAG
// with the mismatch logged.
u32 CheckSignatureKeyAttr(const BlkKeyAttr &blkSign, u32 u4AsymAlgId, u32 u4ModBits, u32 u4Exist);

// Whether the container's keySpec public key (SlotExportPublicKey), in
// certificate form, is u4CertKeyLen bytes equal to pu1CertKey: 0 and
// *pbSame, or the slot library's code (logged, *pbSame untouched).
u32 CompareKeyWithCertKey(u32 u4CntId, u32 u4KeySpec, const u8 *pu1CertKey, u32 u4CertKeyLen, bool *pbSame);

// The first container, in enumeration order, whose keySpec key pair is
// present and whose public key in certificate form is u4CertKeyLen bytes
// equal to pu1CertKey (the certificate's subject public key bits).
// 0, TARN_ERROR_CERT_CONTAINER, or the slot library's code.
u32 FindContainerByCertKey(u32 u4SlotId, u32 u4KeySpec, const u8 *pu1CertKey, u32 u4CertKeyLen, u32 *pu4CntId,
                           BlkCntInfo *pblkCntInfo);
