// What the result codes in a timeline mean: the driver's own (its interface
// and its toolkit), and the software token's, which a real key's slot
// library does not share: any other code is the slot library's or the
// system's, passed through by the driver as it came.
#include "collector/Timeline.h"

#include "softtoken/SoftTokenControl.h"
#include "tarn/ResultCodes.h"

namespace {

// Turns a 32-bit result code into the phrase the timeline's page and terminal view print for it. A
// constant table pairs codes with texts, and TimelineCodeMeaning walks it from the top until a
// code matches. A code without a row gets one general sentence instead, so a lookup has no failure
// to handle. Nothing here changes at run time, so lookups need no set-up and no order of calls.
struct CodeMeaning {
    u32 u4Code;
    // Points at a string literal, so the table owns no memory and can be built at compile time.
    const char *pszMeaning;
};

// The # operator takes the argument's spelling, not its value, so the identifier itself appears in
// the text. The row for SOFT_E_NO_KEY reads "the software token's SOFT_E_NO_KEY: no key in the
// slot". The text must be a literal, because the pieces are joined as adjacent literals.
#define TIMELINE_SOFT_CODE(name, text) {name, "the software token's " #name ": " text}

// The order of rows matters only if two names share a value: the upper row then wins. Each code
// must be a compile-time constant, as the table is constexpr.
constexpr CodeMeaning kCodes[] = {
    {TARN_OK, "success"},
    {TARN_ERROR_KEYID, "key identifier cannot be parsed"},
    {TARN_ERROR_TARNID, "the key on the USB port does not carry the identifier"},
    {TARN_ERROR_PARAM, "bad parameter (TARN_ERROR_PARAM)"},
    {TARN_ERROR_KEYTYPE, "container key type differs from the identifier's algorithm"},
    {TARN_ERROR_KEYLEN, "container key length differs from the identifier's"},
    {TARN_ERROR_EXISTFLAG, "container presence bits not as required"},
    {TARN_ERROR_NO_CONTAINER, "no container with the wanted index or algorithm"},
    {TARN_ERROR_CERT_CONTAINER, "no container matches the certificate, or not the indexed one"},
    {TARN_ERROR_SLOT_NOT_LOADED, "no slot library table yet (no successful Initialize), or the entry is empty"},
    {TARN_ERROR_CONTAINER_LIMIT, "GenerateKeyPairs: the wanted container cannot be reached"},
    {TARN_ERROR_TOO_LONG, "a length would overrun a fixed work area or a documented buffer"},
    {TARN_ERROR_KEY_MATERIAL, "encryption key material without the envelope's form"},
    {TARN_ERROR_SETUP, "set-up failure of Initialize, or certificate not decodable"},
    {TARN_E_WAIT_FAILED, "wait failed or timed out"},
    {TARN_E_OUT_OF_MEMORY, "out of memory"},
    {TARN_E_MALFORMED, "malformed data"},
    {TARN_E_PAYLOAD_TOO_LARGE, "payload too large"},
    {TARN_E_BUFFER_TOO_SMALL, "output buffer too small"},
    {TARN_E_INVALID_ARG, "invalid argument"},
    {TARN_E_OFFSET_OUTSIDE, "offset outside a shared-memory area"},
    {TARN_E_PAST_END, "data past its end"},
    {TARN_E_NO_SESSION, "session not in the table"},
    {TARN_E_RANDOM_FAILED, "the platform's random source failed"},
    TIMELINE_SOFT_CODE(SOFT_E_NOT_SUPPORTED, "an entry the driver never calls"),
    TIMELINE_SOFT_CODE(SOFT_E_BAD_ARGUMENT, "a null pointer, or a bad keySpec, algorithm or length"),
    TIMELINE_SOFT_CODE(SOFT_E_NO_SLOT, "slot id outside 1 to 16"),
    TIMELINE_SOFT_CODE(SOFT_E_NO_KEY, "no key in the slot"),
    TIMELINE_SOFT_CODE(SOFT_E_BUFFER_TOO_SMALL, "the buffer is too small (the needed length was returned)"),
    TIMELINE_SOFT_CODE(SOFT_E_PIN_INCORRECT, "wrong PIN"),
    TIMELINE_SOFT_CODE(SOFT_E_PIN_LOCKED, "the PIN is locked (no tries left)"),
    TIMELINE_SOFT_CODE(SOFT_E_NOT_LOGGED_IN, "the user PIN was not verified since the key's insertion"),
    TIMELINE_SOFT_CODE(SOFT_E_NO_CONTAINER, "unknown container"),
    TIMELINE_SOFT_CODE(SOFT_E_CONTAINER_FULL, "the key's container limit is reached"),
    TIMELINE_SOFT_CODE(SOFT_E_NO_KEYPAIR, "the container has no such key pair"),
    TIMELINE_SOFT_CODE(SOFT_E_NO_CERT, "no certificate stored for the key"),
    TIMELINE_SOFT_CODE(SOFT_E_BAD_HASH, "unknown hash object or identifier"),
    TIMELINE_SOFT_CODE(SOFT_E_CRYPTO, "decryption, padding or signature check failed"),
    TIMELINE_SOFT_CODE(SOFT_E_NOT_INITIALIZED, "SlotInitialize was not called"),
    TIMELINE_SOFT_CODE(SOFT_E_AUTH_REQUIRED, "SlotInitToken without device authentication"),
    TIMELINE_SOFT_CODE(SOFT_E_NO_CHALLENGE, "a device response without a fresh challenge"),
    TIMELINE_SOFT_CODE(SOFT_E_SLOT_OCCUPIED, "the slot holds a key already"),
    TIMELINE_SOFT_CODE(SOFT_E_NO_DEVICE_ANSWER, "SlotGetDeviceInfo does not answer (an injected fault)"),
    TIMELINE_SOFT_CODE(SOFT_E_INTERNAL, "out of memory, an event not queued, or another internal failure"),
    TIMELINE_SOFT_CODE(SOFT_E_EVENT_TIMEOUT, "the callback kept the event thread too long"),
    TIMELINE_SOFT_CODE(SOFT_E_HOLD_TIMEOUT, "no call reached the held entry in time"),
    TIMELINE_SOFT_CODE(SOFT_E_STORE_WRITE, "the change could not be written to the token's store"),
    TIMELINE_SOFT_CODE(SOFT_E_STORE_OPEN, "the token's store could not be opened"),
    TIMELINE_SOFT_CODE(SOFT_E_STORE_BUSY, "another process keeps the token's store open"),
    TIMELINE_SOFT_CODE(SOFT_E_INJECTED, "an injected fault"),
    TIMELINE_SOFT_CODE(SOFT_E_TEST_ONLY, "a test-only control, and the token was not started for tests"),
    TIMELINE_SOFT_CODE(SOFT_E_STORE_UNAVAILABLE, "the slot's key file is there but could not be read now"),
    TIMELINE_SOFT_CODE(SOFT_E_STORE_EXPOSED, "the token's store folder may be written by others than the user"),
};

#undef TIMELINE_SOFT_CODE

} // namespace

// Returns a copy the caller owns, and never an empty one. The page asks for each result it meets,
// successes included; the terminal view asks only for failed calls with a result other than zero.
std::string TimelineCodeMeaning(u32 u4Code)
{
    for (const CodeMeaning &c : kCodes) {
        if (c.u4Code == u4Code) {
            return c.pszMeaning;
        }
    }
    // This is the answer for whatever the table lacks. A code newly added to the driver or the
    // software token needs a row above, or the timeline will ascribe it to the slot library or the
    // system.
    return "a slot-library or system code, passed through";
}
