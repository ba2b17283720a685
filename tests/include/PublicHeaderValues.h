/* The clients' header's values as one compiler and language version sees
 * them, for the test that holds them against the driver's own. */
#ifndef TARN_TESTS_PUBLIC_HEADER_VALUES_H
#define TARN_TESTS_PUBLIC_HEADER_VALUES_H

#include <stddef.h>

typedef struct TarnHeaderValue {
    const char *pszName;   /* the macro's name without TARNVOREL_ */
    unsigned long ulValue;
} TarnHeaderValue;

#ifdef __cplusplus
extern "C" {
#endif

const TarnHeaderValue *PublicHeaderValuesC90(size_t *puCount);
const TarnHeaderValue *PublicHeaderValuesC99(size_t *puCount);
const TarnHeaderValue *PublicHeaderValuesCxx98(size_t *puCount);

#ifdef __cplusplus
}
#endif

#endif
