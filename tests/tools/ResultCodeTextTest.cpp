// The result codes as tarnctl names them: the driver's from the integrator's
// list, the software token's by their SOFT_E_ names with the PIN's tries
// left, and any other code as passed through.
#include <gtest/gtest.h>

#include <string>

#include "CaseNames.h"
#include "Report.h"
#include "softtoken/SoftTokenControl.h"

namespace {

// One code with the tries passed along with it, and the whole text expected for them. bDeviceAuth
// comes last with a default, so only the case that needs it has to name it.
struct CodeCase {
    u32 u4Code;
    u32 u4Tries;
    const char *pszText;
    const char *pszWhy;
    bool bDeviceAuth = false;
};
TARN_PRINT_CASE_AS_WHY(CodeCase)

class ResultCodeTextTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ResultCodeTextTest, NamesTheCode)
{
    const CodeCase &c = GetParam();
    // The full text is compared, not a part of it, so a change of wording in CodeText has to be
    // made in the cases too.
    EXPECT_EQ(CodeText(c.u4Code, c.u4Tries, c.bDeviceAuth), c.pszText);
}

// For a wrong PIN the tries choose the ending: 3 gives "3 tries left", 1 the singular "1 try
// left", 0 says that the PIN is now locked, and PIN_TRIES_UNKNOWN adds nothing. With bDeviceAuth
// set the same code gets another text, and its 10 tries are not mentioned. A code that is not
// known ignores the tries as well: 0x80090016 with 3 reads like 0x5A0000EE without any.
INSTANTIATE_TEST_SUITE_P(
    Codes, ResultCodeTextTest,
    ::testing::Values(
        CodeCase{0xE06F0001, PIN_TRIES_UNKNOWN, "the key on the USB port does not carry the identifier", "driver code"},
        CodeCase{SOFT_E_PIN_INCORRECT, 3, "SOFT_E_PIN_INCORRECT: wrong PIN, 3 tries left", "wrong PIN with tries left"},
        CodeCase{SOFT_E_PIN_INCORRECT, 1, "SOFT_E_PIN_INCORRECT: wrong PIN, 1 try left", "the last try"},
        CodeCase{SOFT_E_PIN_INCORRECT, 0, "SOFT_E_PIN_INCORRECT: wrong PIN, the PIN is now locked",
                 "the try that locked it"},
        CodeCase{SOFT_E_PIN_INCORRECT, PIN_TRIES_UNKNOWN, "SOFT_E_PIN_INCORRECT: wrong PIN", "tries not known"},
        CodeCase{SOFT_E_PIN_LOCKED, 0, "SOFT_E_PIN_LOCKED: the PIN is locked (no tries left)", "locked"},
        CodeCase{SOFT_E_PIN_INCORRECT, 10, "SOFT_E_PIN_INCORRECT: the key refused the device-authentication response",
                 "a device response refused is not a wrong user PIN", true},
        CodeCase{SOFT_E_STORE_BUSY, PIN_TRIES_UNKNOWN, "SOFT_E_STORE_BUSY: another process keeps the store open",
                 "a store code"},
        CodeCase{SOFT_E_INJECTED, PIN_TRIES_UNKNOWN, "SOFT_E_INJECTED: an injected fault", "an injected fault"},
        CodeCase{SOFT_E_STORE_UNAVAILABLE, PIN_TRIES_UNKNOWN,
                 "SOFT_E_STORE_UNAVAILABLE: the slot's key file is there but cannot be read now (see the store's "
                 "report); the slot is kept for it",
                 "a stored key's file that cannot be read"},
        CodeCase{0x5A0000EE, PIN_TRIES_UNKNOWN, "a slot-library or system code, passed through unchanged",
                 "a code of the token's family it does not have"},
        CodeCase{0x80090016, 3, "a slot-library or system code, passed through unchanged",
                 "a system code, tries or not"}),
    CaseNameFromWhy());

} // namespace
