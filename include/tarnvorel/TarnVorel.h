/*
 * TarnVorel.h - the client's view of TarnVorel.dll, the key driver.
 *
 * Plain C (C89 and later) and C++ (C++98 and later), for mingw-w64 and MSVC
 * on 32-bit Windows. It includes no other header. docs/IntegratorGuide.md
 * describes every export, its buffers and its result codes.
 *
 * Every export uses the cdecl calling convention and is exported under its
 * plain name, so a client either resolves it with GetProcAddress (the PFN_
 * types below) or links the import library the build writes beside the DLL.
 *
 * Every buffer size below is the room the caller must give: no capacity
 * travels with the calls that fill them.
 */
#ifndef TARNVOREL_TARNVOREL_H
#define TARNVOREL_TARNVOREL_H

#if !defined(_WIN32)
#error "TarnVorel.dll is a 32-bit Windows library"
#endif

#define TARNVOREL_CALL __cdecl

/* 32-bit unsigned on every Win32 compiler (ILP32), without <stdint.h>. */
typedef unsigned int TARNVOREL_U32;
typedef char TarnVorelU32IsFourBytes[sizeof(TARNVOREL_U32) == 4 ? 1 : -1];

/* ---- Buffer sizes (bytes, a terminating NUL included where there is one) ---- */

#define TARNVOREL_MANUFACTURER_SIZE 43 /* GetDllInfo, WaitKeyEvent: pszManufacturer */
#define TARNVOREL_PRODUCT_SIZE 18      /* GetDllInfo, WaitKeyEvent: pszProduct */
#define TARNVOREL_VERSION_SIZE 128     /* GetDllInfo: pszVersion */
#define TARNVOREL_KEYID_OUT_SIZE 33    /* WaitKeyEvent: pszKeyId */

/* GenerateKeyPairs: a DER public key (SEQUENCE of two INTEGERs), binary. */
#define TARNVOREL_RSA_PUBLIC_KEY_SIZE 270 /* up to a 2048-bit modulus with a three-byte exponent */
#define TARNVOREL_SM2_PUBLIC_KEY_SIZE 72
#define TARNVOREL_PUBLIC_KEY_SIZE TARNVOREL_RSA_PUBLIC_KEY_SIZE /* room for either */

#define TARNVOREL_RSA_OUTPUT_SIZE 256    /* DoWithRSAPrivateKey: pszOutput */
#define TARNVOREL_SM2_SIGNATURE_SIZE 72  /* DoWithSM2PrivateKey4Sign: pszOutput (DER) */
#define TARNVOREL_CERT_SIZE 4096         /* GetCert: each certificate (DER) */
#define TARNVOREL_SERIAL_NUMBER_SIZE 21  /* GetSignCertSerialNumber: pu1SerialNumber */

/* ---- Key identifiers ----
 * WaitKeyEvent reports the key's authority key identifier (16 characters).
 * The other exports take it followed by three selector characters: the
 * container index ('0' to '9', or '/' for any container where the export
 * allows it), the key type and the key usage ('0' or '1').
 */
#define TARNVOREL_TARN_ID_LEN 16
#define TARNVOREL_KEYID_LEN 19
/* A removal is reported with this byte 16 times as the identifier. */
#define TARNVOREL_REMOVED_KEYID_BYTE 0xFF

/* ---- Results ---- */

/* WaitKeyEvent */
#define TARNVOREL_EVENT_FAILED 0
#define TARNVOREL_EVENT_INSERTED 1
#define TARNVOREL_EVENT_REMOVED 2

/* VerifyKey: a mask of the checks that failed; 0 when the key is complete. */
#define TARNVOREL_VERIFY_CERT_NAME 0x00000001U    /* a certificate's subject is not the authority key identifier */
#define TARNVOREL_VERIFY_CERT_PUBKEY 0x00000002U  /* a certificate's public key is not its key's in the container */
#define TARNVOREL_VERIFY_EXCH_CERT 0x00000010U    /* the exchange key's certificate present or absent against the key type */
#define TARNVOREL_VERIFY_EXCH_KEYPAIR 0x00000100U /* the exchange key pair present or absent against the key type */
#define TARNVOREL_VERIFY_SIGN_TEST 0x00001000U    /* the signature key failed to sign and verify */
#define TARNVOREL_VERIFY_ENC_TEST 0x00010000U     /* the exchange key failed to encrypt and decrypt */
#define TARNVOREL_VERIFY_KEY_USAGE 0x00100000U    /* a key's usage on the device is not the expected one */
#define TARNVOREL_VERIFY_NOT_CARRIED_OUT 0xFFFFFFFFU /* the key could not be verified (code in the log) */

/*
 * Detailed result codes. The exports return 1 / 0; the code of a call stands
 * in its leave record in the driver's log ("Vorel <Export> leave u4Result =
 * %08X"). Codes outside these families come from the slot library or the
 * system, unchanged.
 */
#define TARNVOREL_OK 0x00000000U

/* The driver (0xE06Fxxxx) */
#define TARNVOREL_ERROR_KEYID 0xE06F0000U          /* the key identifier cannot be parsed */
#define TARNVOREL_ERROR_TARNID 0xE06F0001U         /* the key on the port does not carry the identifier */
#define TARNVOREL_ERROR_PARAM 0xE06F0002U          /* bad parameter, a null required pointer included */
#define TARNVOREL_ERROR_KEYTYPE 0xE06F0003U        /* container key type differs from the identifier's algorithm */
#define TARNVOREL_ERROR_KEYLEN 0xE06F0004U         /* container key length differs from the identifier's */
#define TARNVOREL_ERROR_EXISTFLAG 0xE06F0005U      /* container presence bits not as the call requires */
#define TARNVOREL_ERROR_NO_CONTAINER 0xE06F0006U   /* no container with the wanted index or algorithm */
#define TARNVOREL_ERROR_CERT_CONTAINER 0xE06F0008U /* no container matches the certificate, or not the indexed one */
#define TARNVOREL_ERROR_SLOT_NOT_LOADED 0xE06F0010U /* no slot library table yet (no successful Initialize) */
#define TARNVOREL_ERROR_CONTAINER_LIMIT 0xE06F0011U /* GenerateKeyPairs: the wanted container cannot be reached */
#define TARNVOREL_ERROR_TOO_LONG 0xE06F0012U       /* a length would overrun a documented buffer or work area */
#define TARNVOREL_ERROR_KEY_MATERIAL 0xE06F0013U   /* encryption key material without the envelope's form */
#define TARNVOREL_ERROR_SETUP 0xFFFFFFFFU          /* Initialize could not set up; a certificate does not decode */

/* The driver's toolkit and messaging (0xE060xxxx) */
#define TARNVOREL_E_WAIT_FAILED 0xE0600001U
#define TARNVOREL_E_OUT_OF_MEMORY 0xE0600002U
#define TARNVOREL_E_MALFORMED 0xE0600003U
#define TARNVOREL_E_PAYLOAD_TOO_LARGE 0xE0600004U
#define TARNVOREL_E_BUFFER_TOO_SMALL 0xE0600005U
#define TARNVOREL_E_INVALID_ARG 0xE0600007U
#define TARNVOREL_E_OFFSET_OUTSIDE 0xE0600009U
#define TARNVOREL_E_PAST_END 0xE060000AU
#define TARNVOREL_E_NO_SESSION 0xE060000CU
#define TARNVOREL_E_RANDOM_FAILED 0xE0600010U

/* ---- The exports ---- */

#ifdef __cplusplus
extern "C" {
#endif

int TARNVOREL_CALL Initialize(TARNVOREL_U32 dwMainThreadId);
int TARNVOREL_CALL Uninitialize(void);
int TARNVOREL_CALL GetDllInfo(char *pszManufacturer, char *pszProduct, char *pszVersion);
int TARNVOREL_CALL WaitKeyEvent(char *pszKeyId, long *plUsbPort, char *pszManufacturer, char *pszProduct);
int TARNVOREL_CALL Finish(const char *pszKeyId, int iUsbPort);
int TARNVOREL_CALL ClearKey(const char *pszKeyId, int iUsbPort);
int TARNVOREL_CALL GenerateKeyPairs(const char *pszKeyId, int iUsbPort, unsigned char *pszSignPublicKey,
                                    int *piSignPublicKeyLen, int iTempKeyPairBitLength,
                                    unsigned char *pszTempPublicKey, int *piTempPublicKeyLen);
int TARNVOREL_CALL DoWithRSAPrivateKey(const char *pszKeyId, int iUsbPort, const unsigned char *pszInput,
                                       int iInputLen, int iPrivateKeyFlag, unsigned char *pszOutput,
                                       int *piOutputLen);
int TARNVOREL_CALL DoWithSM2PrivateKey4Sign(const char *pszKeyId, int iUsbPort, const unsigned char *pszInput,
                                            int iInputLen, unsigned char *pszOutput, int *piOutputLen);
int TARNVOREL_CALL ImportSignCert(const char *pszKeyId, int iUsbPort, const char *pszCert, int iCertLen);
int TARNVOREL_CALL ImportEncryptCertAndPrivateKey(const char *pszKeyId, int iUsbPort, const char *pszCert,
                                                  int iCertLen, const unsigned char *pszPrivateKey,
                                                  int iPrivateKeyLen);
TARNVOREL_U32 TARNVOREL_CALL VerifyKey(const char *pszKeyId, int iUsbPort);
int TARNVOREL_CALL GetSignCertSerialNumber(const char *pszKeyId, int iUsbPort, unsigned char *pu1SerialNumber,
                                           int *piSerialNumberLen);
int TARNVOREL_CALL GetCert(const char *pszKeyId, int iUsbPort, unsigned char *pu1SignCert, int *piSignCertLen,
                           unsigned char *pu1EncCert, int *piEncCertLen);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The same as pointer types, for GetProcAddress. */
typedef int(TARNVOREL_CALL *PFN_Initialize)(TARNVOREL_U32);
typedef int(TARNVOREL_CALL *PFN_Uninitialize)(void);
typedef int(TARNVOREL_CALL *PFN_GetDllInfo)(char *, char *, char *);
typedef int(TARNVOREL_CALL *PFN_WaitKeyEvent)(char *, long *, char *, char *);
typedef int(TARNVOREL_CALL *PFN_Finish)(const char *, int);
typedef int(TARNVOREL_CALL *PFN_ClearKey)(const char *, int);
typedef int(TARNVOREL_CALL *PFN_GenerateKeyPairs)(const char *, int, unsigned char *, int *, int, unsigned char *,
                                                   int *);
typedef int(TARNVOREL_CALL *PFN_DoWithRSAPrivateKey)(const char *, int, const unsigned char *, int, int,
                                                      unsigned char *, int *);
typedef int(TARNVOREL_CALL *PFN_DoWithSM2PrivateKey4Sign)(const char *, int, const unsigned char *, int,
                                                           unsigned char *, int *);
typedef int(TARNVOREL_CALL *PFN_ImportSignCert)(const char *, int, const char *, int);
typedef int(TARNVOREL_CALL *PFN_ImportEncryptCertAndPrivateKey)(const char *, int, const char *, int,
                                                                 const unsigned char *, int);
typedef TARNVOREL_U32(TARNVOREL_CALL *PFN_VerifyKey)(const char *, int);
typedef int(TARNVOREL_CALL *PFN_GetSignCertSerialNumber)(const char *, int, unsigned char *, int *);
typedef int(TARNVOREL_CALL *PFN_GetCert)(const char *, int, unsigned char *, int *, unsigned char *, int *);

#endif /* TARNVOREL_TARNVOREL_H */
