// The clients' header against the driver: every value it names equals the
// driver's own (at compile time here, and as each C and C++ version sees the
// header, at run time), and every PFN_ type is its export's pointer type.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "tarnvorel/TarnVorel.h"

#include "CaseNames.h"
#include "PublicHeaderValues.h"
#include "interface/CertRetrieval.h"
#include "interface/KeyGeneration.h"
#include "interface/KeyIdentifier.h"
#include "interface/PrivateKeyOps.h"
#include "interface/TarnVorel.h" // its declarations must agree with the header's, or this does not compile
#include "slot/SlotRecords.h"
#include "tarn/ResultCodes.h"
#if __has_include("interface/KeyVerification.h")
#include "interface/KeyVerification.h"
#define TARN_HAVE_VERIFY_BITS 1
#endif

namespace {

#ifdef TARN_HAVE_VERIFY_BITS
// Pastes the prefix on, so VERIFY_CERT_NAME compares TARNVOREL_VERIFY_CERT_NAME with the driver's
// VERIFY_CERT_NAME, and the bare name becomes the message.
#define TARN_SAME_BIT(name) static_assert(TARNVOREL_##name == name, #name)
TARN_SAME_BIT(VERIFY_CERT_NAME);
TARN_SAME_BIT(VERIFY_CERT_PUBKEY);
TARN_SAME_BIT(VERIFY_EXCH_CERT);
TARN_SAME_BIT(VERIFY_EXCH_KEYPAIR);
TARN_SAME_BIT(VERIFY_SIGN_TEST);
TARN_SAME_BIT(VERIFY_ENC_TEST);
TARN_SAME_BIT(VERIFY_KEY_USAGE);
TARN_SAME_BIT(VERIFY_NOT_CARRIED_OUT);
#undef TARN_SAME_BIT
#endif

static_assert(TARNVOREL_RSA_PUBLIC_KEY_SIZE == DER_PUBKEY_CAPACITY_RSA, "DER public key, RSA");
static_assert(TARNVOREL_SM2_PUBLIC_KEY_SIZE == DER_PUBKEY_CAPACITY_SM2, "DER public key, SM2");
// This is the size for a caller that does not know the key type in advance, so it must cover both.
// kExpected further pins it to the RSA capacity, which therefore may not fall below the SM2 one.
static_assert(TARNVOREL_PUBLIC_KEY_SIZE >= DER_PUBKEY_CAPACITY_RSA &&
                  TARNVOREL_PUBLIC_KEY_SIZE >= DER_PUBKEY_CAPACITY_SM2,
              "room for either public key");
static_assert(TARNVOREL_RSA_OUTPUT_SIZE == RSA_OUTPUT_CAPACITY, "RSA output");
static_assert(TARNVOREL_SM2_SIGNATURE_SIZE == SM2_OUTPUT_CAPACITY, "SM2 signature");
static_assert(TARNVOREL_CERT_SIZE == CERT_CAPACITY, "certificate");
static_assert(TARNVOREL_SERIAL_NUMBER_SIZE == SERIAL_NUMBER_CAPACITY, "serial number");
static_assert(TARNVOREL_TARN_ID_LEN == TARN_ID_LEN, "authority key identifier");
static_assert(TARNVOREL_KEYID_LEN == KEYID_MIN_LEN_USAGE, "key identifier with its selectors");
// A lower bound, unlike the equalities around it: the buffer needs the identifier's length and one
// byte more, and may be larger.
static_assert(TARNVOREL_KEYID_OUT_SIZE >= TARNVOREL_TARN_ID_LEN + 1, "the reported identifier fits");
static_assert(TARNVOREL_EVENT_INSERTED == KEY_EVENT_INSERTED, "insertion");
static_assert(TARNVOREL_EVENT_REMOVED == KEY_EVENT_REMOVED, "removal");

// The types must be identical, not just convertible, so a changed parameter, const or return type
// on either side stops the build. Taking the address in decltype also needs the name to have a
// single overload.
#define TARN_PFN_IS(name) static_assert(std::is_same<PFN_##name, decltype(&name)>::value, #name)
TARN_PFN_IS(Initialize);
TARN_PFN_IS(Uninitialize);
TARN_PFN_IS(GetDllInfo);
TARN_PFN_IS(WaitKeyEvent);
TARN_PFN_IS(Finish);
TARN_PFN_IS(ClearKey);
TARN_PFN_IS(GenerateKeyPairs);
TARN_PFN_IS(DoWithRSAPrivateKey);
TARN_PFN_IS(DoWithSM2PrivateKey4Sign);
TARN_PFN_IS(ImportSignCert);
TARN_PFN_IS(ImportEncryptCertAndPrivateKey);
TARN_PFN_IS(VerifyKey);
TARN_PFN_IS(GetSignCertSerialNumber);
TARN_PFN_IS(GetCert);
#undef TARN_PFN_IS

// Names stand without their TARNVOREL_ or TARN_ prefix, so one string serves both sides. unsigned
// long has 32 bits on Windows, enough for codes such as 0xE06F0013 and the mask 0xFFFFFFFF.
struct Expected {
    const char *pszName;
    unsigned long ulValue;
};

// The driver's values, in the order the C file lists the header's. VerifyKey's
// bits are the documented mask, and held to VerifyKey's own names below
// wherever the build has them.
const Expected kExpected[] = {
    {"MANUFACTURER_SIZE", TARN_MANUFACTURER_SIZE},
    {"PRODUCT_SIZE", TARN_PRODUCT_SIZE},
    {"VERSION_SIZE", TARN_VERSION_SIZE},
    {"KEYID_OUT_SIZE", TARN_KEYID_OUT_SIZE},
    {"RSA_PUBLIC_KEY_SIZE", DER_PUBKEY_CAPACITY_RSA},
    {"SM2_PUBLIC_KEY_SIZE", DER_PUBKEY_CAPACITY_SM2},
    {"PUBLIC_KEY_SIZE", DER_PUBKEY_CAPACITY_RSA},
    {"RSA_OUTPUT_SIZE", RSA_OUTPUT_CAPACITY},
    {"SM2_SIGNATURE_SIZE", SM2_OUTPUT_CAPACITY},
    {"CERT_SIZE", CERT_CAPACITY},
    {"SERIAL_NUMBER_SIZE", SERIAL_NUMBER_CAPACITY},
    {"TARN_ID_LEN", TARN_ID_LEN},
    {"KEYID_LEN", KEYID_MIN_LEN_USAGE},
    {"REMOVED_KEYID_BYTE", 0xFF},
    {"EVENT_FAILED", 0},
    {"EVENT_INSERTED", KEY_EVENT_INSERTED},
    {"EVENT_REMOVED", KEY_EVENT_REMOVED},
    {"VERIFY_CERT_NAME", 0x00000001},
    {"VERIFY_CERT_PUBKEY", 0x00000002},
    {"VERIFY_EXCH_CERT", 0x00000010},
    {"VERIFY_EXCH_KEYPAIR", 0x00000100},
    {"VERIFY_SIGN_TEST", 0x00001000},
    {"VERIFY_ENC_TEST", 0x00010000},
    {"VERIFY_KEY_USAGE", 0x00100000},
    {"VERIFY_NOT_CARRIED_OUT", 0xFFFFFFFF},
    {"OK", TARN_OK},
    {"ERROR_KEYID", TARN_ERROR_KEYID},
    {"ERROR_TARNID", TARN_ERROR_TARNID},
    {"ERROR_PARAM", TARN_ERROR_PARAM},
    {"ERROR_KEYTYPE", TARN_ERROR_KEYTYPE},
    {"ERROR_KEYLEN", TARN_ERROR_KEYLEN},
    {"ERROR_EXISTFLAG", TARN_ERROR_EXISTFLAG},
    {"ERROR_NO_CONTAINER", TARN_ERROR_NO_CONTAINER},
    {"ERROR_CERT_CONTAINER", TARN_ERROR_CERT_CONTAINER},
    {"ERROR_SLOT_NOT_LOADED", TARN_ERROR_SLOT_NOT_LOADED},
    {"ERROR_CONTAINER_LIMIT", TARN_ERROR_CONTAINER_LIMIT},
    {"ERROR_TOO_LONG", TARN_ERROR_TOO_LONG},
    {"ERROR_KEY_MATERIAL", 0xE06F0013}, // the import of encryption key material declares it
    {"ERROR_SETUP", TARN_ERROR_SETUP},
    {"E_WAIT_FAILED", TARN_E_WAIT_FAILED},
    {"E_OUT_OF_MEMORY", TARN_E_OUT_OF_MEMORY},
    {"E_MALFORMED", TARN_E_MALFORMED},
    {"E_PAYLOAD_TOO_LARGE", TARN_E_PAYLOAD_TOO_LARGE},
    {"E_BUFFER_TOO_SMALL", TARN_E_BUFFER_TOO_SMALL},
    {"E_INVALID_ARG", TARN_E_INVALID_ARG},
    {"E_OFFSET_OUTSIDE", TARN_E_OFFSET_OUTSIDE},
    {"E_PAST_END", TARN_E_PAST_END},
    {"E_NO_SESSION", TARN_E_NO_SESSION},
    {"E_RANDOM_FAILED", TARN_E_RANDOM_FAILED},
};

// pfnValues returns the table as one language version compiled it and stores the number of rows
// through its argument.
struct DialectCase {
    const TarnHeaderValue *(*pfnValues)(size_t *);
    const char *pszWhy;
};
TARN_PRINT_CASE_AS_WHY(DialectCase)

class PublicHeaderValues : public ::testing::TestWithParam<DialectCase> {};

TEST_P(PublicHeaderValues, EveryValueIsTheDriversOwn)
{
    size_t uCount = 0;
    const TarnHeaderValue *pValues = GetParam().pfnValues(&uCount);
    // Stops the test before the loop, which would otherwise index past the end of the shorter
    // list.
    ASSERT_EQ(std::size(kExpected), uCount) << "the header's list and the driver's differ in length";
    for (size_t i = 0; i < uCount; ++i) {
        // Rows are matched by position, so an entry added in the middle of one list only shifts
        // every later row. Checking the name as well makes such a shift visible even where
        // neighbouring values are equal.
        EXPECT_STREQ(kExpected[i].pszName, pValues[i].pszName) << "row " << i;
        EXPECT_EQ(kExpected[i].ulValue, pValues[i].ulValue) << "TARNVOREL_" << pValues[i].pszName;
    }
}

// Every code the driver's header declares, whatever its comment calls it.
const Expected kDriverCodes[] = {
#include "DriverResultCodes.inc"
};

// Starts from the codes the driver declares, not from kExpected. A new driver code missing from
// both the header and kExpected would leave the row-by-row test passing, but fails here.
TEST(PublicHeaderCodes, EveryCodeOfTheDriverHasItsTwinWithTheSameValue)
{
    size_t uCount = 0;
    // One table is enough here, since the test above holds all three versions to the same expected
    // rows.
    const TarnHeaderValue *pValues = PublicHeaderValuesC90(&uCount);
    for (const Expected &code : kDriverCodes) {
        const TarnHeaderValue *pTwin = nullptr;
        // Searches by name because the driver's codes need not come in the order of the header's
        // list; the loop ends at the first match.
        for (size_t i = 0; i < uCount && pTwin == nullptr; ++i) {
            // Comparing the two char pointers directly would compare addresses, not text.
            if (std::string(pValues[i].pszName) == code.pszName) {
                pTwin = &pValues[i];
            }
        }
        if (pTwin == nullptr) {
            ADD_FAILURE() << "TARN_" << code.pszName << " has no TARNVOREL_" << code.pszName
                          << " in include/tarnvorel/TarnVorel.h";
            // Goes on to the next code, so one run names every missing twin and the null pointer
            // is not used below.
            continue;
        }
        EXPECT_EQ(code.ulValue, pTwin->ulValue) << code.pszName;
    }
}

// The header has to give the same values on its own in C90 and after windows.h in C99 and C++98,
// where Windows' own macros and types are already in place. A further language version needs its
// own compiled list and a row here.
INSTANTIATE_TEST_SUITE_P(AsCompiled, PublicHeaderValues,
                         ::testing::Values(DialectCase{PublicHeaderValuesC90, "C90 alone"},
                                           DialectCase{PublicHeaderValuesC99, "C99 after windows h"},
                                           DialectCase{PublicHeaderValuesCxx98, "Cxx98 after windows h"}),
                         CaseNameFromWhy());

} // namespace
