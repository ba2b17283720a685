// The container finders every key operation starts with, after the key
// identifier has been split (interface/KeyIdParse.h).
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include "interface/KeyIdParse.h"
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

// The container whose keySpec key equals the certificate's subject public key.
// Takes the certificate context over and frees it before returning, on every
// path. 0, TARN_ERROR_CERT_CONTAINER, or the slot library's code.
u32 Cert2SlotCntId(u32 u4SlotId, u32 u4KeySpec, PCCERT_CONTEXT pCertContext, u32 *pu4CntId,
                   BlkCntInfo *pblkCntInfo);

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

// How far the enter messages look for an identifier's NUL.
constexpr size_t KEYID_LOG_SCAN = 65536;

// Looks for the NUL of a client's text within its first uMax bytes, reading
// none outside committed readable memory: a text passed without its
// terminator ends where its memory ends, not in a fault. True when the NUL
// was found; *puLen gets the characters before it, or those readable (at
// most uMax) when there is none.
bool FindTextEnd(const char *pszText, size_t uMax, size_t *puLen);

// The identifier as the enter messages show it: "(null)", the text itself,
// or "(unterminated)" when no NUL follows it in readable memory.
const char *KeyIdForLog(const char *pszKeyId);
