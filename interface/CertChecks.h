// Checks of a stored certificate against the key it belongs to: its subject
// against the authority key identifier, its public key against the key in
// the container; and its serial number. None logs; a certificate that does
// not decode fails them all. These are what the driver reads through the
// platform's certificate decoder (crypt32); what they do with the slot
// library's answers is in interface/ContainerFinders.h.
#pragma once

#include "tarn/Types.h"

// True when the certificate's subject (the platform's simple display name,
// its common name) has exactly u4TarnIdLen characters and equals the first
// u4TarnIdLen characters of pszTarnId byte for byte. Identifiers longer than TARN_ID_MAX_LEN never match.
bool CheckCertCnWithTarnId(u32 u4CertLen, const u8 *pu1Cert, const char *pszTarnId, u32 u4TarnIdLen);

// True when the certificate's subject public key bits equal, in length and
// bytes, the certificate form of the container's keySpec public key.
bool CheckCertPubKeyWithKeyPubKey(u32 u4CertLen, const u8 *pu1Cert, u32 u4CntId, u32 u4KeySpec);

// The certificate's serial number as the platform's decoder gives it, handed
// to CopySerialNumber (interface/CertRetrieval.h): 0, TARN_ERROR_SETUP for a
// certificate that does not decode, or TARN_ERROR_TOO_LONG.
u32 CertSerialNumber(u32 u4CertLen, const u8 *pu1Cert, u8 *pu1SerialNumber, int *piSerialNumberLen);
