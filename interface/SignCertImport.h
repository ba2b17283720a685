// Signing certificate import (the export ImportSignCert, TarnVorel.h) and the
// certificate text handling that every certificate import shares.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <array>

#include "slot/SlotRecords.h"
#include "tarn/Types.h"

// The slot library stores at most CERT_CAPACITY DER bytes; their Base64 form
// is at most this many characters.
constexpr u32 CERT_TEXT_CAPACITY = 5464;

// X.509 and PKCS #7 together, as the certificates are decoded everywhere.
constexpr DWORD CERT_ENCODING_TYPES = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
static_assert(CERT_ENCODING_TYPES == 0x00010001, "encoding types of the certificate decoder");

// Work areas of one import: the cleaned text with its NUL, the DER bytes with
// the 0x00 that Base64Decode appends.
typedef std::array<char, CERT_TEXT_CAPACITY + 1> CertTextArea;
typedef std::array<u8, CERT_CAPACITY + 1> CertDerArea;

// The client's text to DER: logs it as received (never past iCertLen
// characters, a NUL is not needed), cleans it, logs the cleaned text and
// decodes it. A text that would overrun either work area is refused before
// anything is copied into it (TARN_ERROR_TOO_LONG). The caller has checked
// that pszCert is not null and iCertLen is positive. 0 or the code.
u32 CertTextToDer(const char *pszCert, int iCertLen, CertTextArea *pCleaned, CertDerArea *pDer, u32 *pu4CertLen);
