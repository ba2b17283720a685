/* Compiled once per language version (TARN_HEADER_VALUES_FN names the
 * function), with -pedantic -Werror: the header must compile cleanly in each,
 * alone or after <windows.h>. */
#ifdef TARN_HEADER_AFTER_WINDOWS
#include <windows.h>
#endif

#include "tarnvorel/TarnVorel.h"

#include "PublicHeaderValues.h"

/* Each PFN_ type must be the pointer type of its prototype: comparing
 * pointers of different types does not compile with -Werror. sizeof keeps
 * the function from being referenced. */
#define TARN_PFN_MATCHES(name) typedef char TarnPfnMatches_##name[sizeof(&name == (PFN_##name)0)];
TARN_PFN_MATCHES(Initialize)
TARN_PFN_MATCHES(Uninitialize)
TARN_PFN_MATCHES(GetDllInfo)
TARN_PFN_MATCHES(WaitKeyEvent)
TARN_PFN_MATCHES(Finish)
TARN_PFN_MATCHES(ClearKey)
TARN_PFN_MATCHES(GenerateKeyPairs)
TARN_PFN_MATCHES(DoWithRSAPrivateKey)
TARN_PFN_MATCHES(DoWithSM2PrivateKey4Sign)
TARN_PFN_MATCHES(ImportSignCert)
TARN_PFN_MATCHES(ImportEncryptCertAndPrivateKey)
TARN_PFN_MATCHES(VerifyKey)
TARN_PFN_MATCHES(GetSignCertSerialNumber)
TARN_PFN_MATCHES(GetCert)

/* Sizes are usable as array bounds, as the example and any client use them. */
typedef char TarnSizeIsABound[TARNVOREL_CERT_SIZE + TARNVOREL_KEYID_OUT_SIZE];

#define TARN_ROW(name) {#name, (unsigned long)(TARNVOREL_##name)}

static const TarnHeaderValue s_aValues[] = {
    TARN_ROW(MANUFACTURER_SIZE),
    TARN_ROW(PRODUCT_SIZE),
    TARN_ROW(VERSION_SIZE),
    TARN_ROW(KEYID_OUT_SIZE),
    TARN_ROW(RSA_PUBLIC_KEY_SIZE),
    TARN_ROW(SM2_PUBLIC_KEY_SIZE),
    TARN_ROW(PUBLIC_KEY_SIZE),
    TARN_ROW(RSA_OUTPUT_SIZE),
    TARN_ROW(SM2_SIGNATURE_SIZE),
    TARN_ROW(CERT_SIZE),
    TARN_ROW(SERIAL_NUMBER_SIZE),
    TARN_ROW(TARN_ID_LEN),
    TARN_ROW(KEYID_LEN),
    TARN_ROW(REMOVED_KEYID_BYTE),
    TARN_ROW(EVENT_FAILED),
    TARN_ROW(EVENT_INSERTED),
    TARN_ROW(EVENT_REMOVED),
    TARN_ROW(VERIFY_CERT_NAME),
    TARN_ROW(VERIFY_CERT_PUBKEY),
    TARN_ROW(VERIFY_EXCH_CERT),
    TARN_ROW(VERIFY_EXCH_KEYPAIR),
    TARN_ROW(VERIFY_SIGN_TEST),
    TARN_ROW(VERIFY_ENC_TEST),
    TARN_ROW(VERIFY_KEY_USAGE),
    TARN_ROW(VERIFY_NOT_CARRIED_OUT),
    TARN_ROW(OK),
    TARN_ROW(ERROR_KEYID),
    TARN_ROW(ERROR_TARNID),
    TARN_ROW(ERROR_PARAM),
    TARN_ROW(ERROR_KEYTYPE),
    TARN_ROW(ERROR_KEYLEN),
    TARN_ROW(ERROR_EXISTFLAG),
    TARN_ROW(ERROR_NO_CONTAINER),
    TARN_ROW(ERROR_CERT_CONTAINER),
    TARN_ROW(ERROR_SLOT_NOT_LOADED),
    TARN_ROW(ERROR_CONTAINER_LIMIT),
    TARN_ROW(ERROR_TOO_LONG),
    TARN_ROW(ERROR_KEY_MATERIAL),
    TARN_ROW(ERROR_SETUP),
    TARN_ROW(E_WAIT_FAILED),
    TARN_ROW(E_OUT_OF_MEMORY),
    TARN_ROW(E_MALFORMED),
    TARN_ROW(E_PAYLOAD_TOO_LARGE),
    TARN_ROW(E_BUFFER_TOO_SMALL),
    TARN_ROW(E_INVALID_ARG),
    TARN_ROW(E_OFFSET_OUTSIDE),
    TARN_ROW(E_PAST_END),
    TARN_ROW(E_NO_SESSION),
    TARN_ROW(E_RANDOM_FAILED)
};

const TarnHeaderValue *TARN_HEADER_VALUES_FN(size_t *puCount)
{
    *puCount = sizeof(s_aValues) / sizeof(s_aValues[0]);
    return s_aValues;
}
