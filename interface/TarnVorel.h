// The driver's exports: cdecl, undecorated names (TarnVorel.def). Most return
// 1 when their result code is 0 and 0 otherwise; the detailed code is in the
// leave message of the log.
#pragma once

// The clients' header declares the same functions: a definition or a
// declaration here that drifts from it does not build. Its PFN_ types are
// the only ones. It is for 32-bit Windows alone; the host's fuzz build, which
// compiles some of the exports, checks them against the declarations below.
#if defined(_WIN32)
#include "tarnvorel/TarnVorel.h"
#endif

#include "tarn/ResultCodes.h"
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

// Constant texts and their copied sizes (terminating NUL included).
constexpr u32 TARN_MANUFACTURER_SIZE = 43;
constexpr u32 TARN_PRODUCT_SIZE = 18;
constexpr u32 TARN_VERSION_SIZE = 128;
constexpr u32 TARN_KEYID_OUT_SIZE = 33;
#define TARN_PRODUCT_TEXT "OxStandardKey_V01"

#if defined(_WIN32)
// The clients' names for the same values.
static_assert(TARNVOREL_MANUFACTURER_SIZE == TARN_MANUFACTURER_SIZE, "manufacturer size");
static_assert(TARNVOREL_PRODUCT_SIZE == TARN_PRODUCT_SIZE, "product size");
static_assert(TARNVOREL_VERSION_SIZE == TARN_VERSION_SIZE, "version size");
static_assert(TARNVOREL_KEYID_OUT_SIZE == TARN_KEYID_OUT_SIZE, "key identifier size");
static_assert(sizeof(TARN_PRODUCT_TEXT) == TARNVOREL_PRODUCT_SIZE, "product text");

#define TARN_SAME_CODE(name) static_assert(TARNVOREL_##name == TARN_##name, "result code " #name)
TARN_SAME_CODE(OK);
TARN_SAME_CODE(ERROR_KEYID);
TARN_SAME_CODE(ERROR_TARNID);
TARN_SAME_CODE(ERROR_PARAM);
TARN_SAME_CODE(ERROR_KEYTYPE);
TARN_SAME_CODE(ERROR_KEYLEN);
TARN_SAME_CODE(ERROR_EXISTFLAG);
TARN_SAME_CODE(ERROR_NO_CONTAINER);
TARN_SAME_CODE(ERROR_CERT_CONTAINER);
TARN_SAME_CODE(ERROR_SETUP);
TARN_SAME_CODE(ERROR_SLOT_NOT_LOADED);
TARN_SAME_CODE(ERROR_CONTAINER_LIMIT);
TARN_SAME_CODE(ERROR_TOO_LONG);
TARN_SAME_CODE(E_WAIT_FAILED);
TARN_SAME_CODE(E_OUT_OF_MEMORY);
TARN_SAME_CODE(E_MALFORMED);
TARN_SAME_CODE(E_PAYLOAD_TOO_LARGE);
TARN_SAME_CODE(E_BUFFER_TOO_SMALL);
TARN_SAME_CODE(E_INVALID_ARG);
TARN_SAME_CODE(E_OFFSET_OUTSIDE);
TARN_SAME_CODE(E_PAST_END);
TARN_SAME_CODE(E_NO_SESSION);
TARN_SAME_CODE(E_RANDOM_FAILED);
#undef TARN_SAME_CODE
#endif
