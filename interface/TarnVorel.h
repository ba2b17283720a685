// The driver's exports: cdecl, undecorated names (TarnVorel.def). Most return
// 1 when their result code is 0 and 0 otherwise; the detailed code is in the
// leave message of the log.
#pragma once

#include "tarn/Types.h"

extern "C" {

int TARNAPI Initialize(u32 dwMainThreadId);
int TARNAPI Uninitialize();
// pszManufacturer >= 43 bytes, pszProduct >= 18 bytes, pszVersion >= 128 bytes.
int TARNAPI GetDllInfo(char *pszManufacturer, char *pszProduct, char *pszVersion);
// pszKeyId >= 33 bytes, pszManufacturer >= 43, pszProduct >= 18. 1 inserted, 2 removed, 0 failure.
int TARNAPI WaitKeyEvent(char *pszKeyId, long *plUsbPort, char *pszManufacturer, char *pszProduct);
int TARNAPI Finish(const char *pszKeyId, int iUsbPort);

int TARNAPI ClearKey(const char *pszKeyId, int iUsbPort);
int TARNAPI GenerateKeyPairs(const char *pszKeyId, int iUsbPort, u8 *pszSignPublicKey, int *piSignPublicKeyLen,
                             int iTempKeyPairBitLength, u8 *pszTempPublicKey, int *piTempPublicKeyLen);
int TARNAPI DoWithRSAPrivateKey(const char *pszKeyId, int iUsbPort, const u8 *pszInput, int iInputLen,
                                int iPrivateKeyFlag, u8 *pszOutput, int *piOutputLen);
int TARNAPI DoWithSM2PrivateKey4Sign(const char *pszKeyId, int iUsbPort, const u8 *pszInput, int iInputLen,
                                     u8 *pszOutput, int *piOutputLen);
int TARNAPI ImportSignCert(const char *pszKeyId, int iUsbPort, const char *pszCert, int iCertLen);
int TARNAPI ImportEncryptCertAndPrivateKey(const char *pszKeyId, int iUsbPort, const char *pszCert, int iCertLen,
                                           const u8 *pszPrivateKey, int iPrivateKeyLen);
u32 TARNAPI VerifyKey(const char *pszKeyId, int iUsbPort);
int TARNAPI GetSignCertSerialNumber(const char *pszKeyId, int iUsbPort, u8 *pu1SerialNumber, int *piSerialNumberLen);
int TARNAPI GetCert(const char *pszKeyId, int iUsbPort, u8 *pu1SignCert, int *piSignCertLen, u8 *pu1EncCert,
                    int *piEncCertLen);

} // extern "C"

// Function pointer types for clients that load the DLL (tools and tests).
typedef int (TARNAPI *PFN_Initialize)(u32);
typedef int (TARNAPI *PFN_Uninitialize)();
typedef int (TARNAPI *PFN_GetDllInfo)(char *, char *, char *);
typedef int (TARNAPI *PFN_WaitKeyEvent)(char *, long *, char *, char *);
typedef int (TARNAPI *PFN_Finish)(const char *, int);
typedef int (TARNAPI *PFN_ClearKey)(const char *, int);
typedef int (TARNAPI *PFN_GenerateKeyPairs)(const char *, int, u8 *, int *, int, u8 *, int *);
typedef int (TARNAPI *PFN_DoWithRSAPrivateKey)(const char *, int, const u8 *, int, int, u8 *, int *);
typedef int (TARNAPI *PFN_DoWithSM2PrivateKey4Sign)(const char *, int, const u8 *, int, u8 *, int *);
typedef int (TARNAPI *PFN_ImportSignCert)(const char *, int, const char *, int);
typedef int (TARNAPI *PFN_ImportEncryptCertAndPrivateKey)(const char *, int, const char *, int, const u8 *, int);
typedef u32 (TARNAPI *PFN_VerifyKey)(const char *, int);
typedef int (TARNAPI *PFN_GetSignCertSerialNumber)(const char *, int, u8 *, int *);
typedef int (TARNAPI *PFN_GetCert)(const char *, int, u8 *, int *, u8 *, int *);

// Constant texts and their copied sizes (terminating NUL included).
constexpr u32 TARN_MANUFACTURER_SIZE = 43;
constexpr u32 TARN_PRODUCT_SIZE = 18;
constexpr u32 TARN_VERSION_SIZE = 128;
constexpr u32 TARN_KEYID_OUT_SIZE = 33;
#define TARN_PRODUCT_TEXT "OxStandardKey_V01"
