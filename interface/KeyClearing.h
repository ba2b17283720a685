// Key clearing: the device authentication that opens SlotInitToken, and the
// build's device-authentication personalisation.
#pragma once

#include "tarn/Types.h"

constexpr u32 DEVAUTH_BLOCK_LEN = 16;      // derivation input, device key, response
constexpr u32 DEVAUTH_CHALLENGE_USED = 8;  // challenge bytes that enter the response

// Proves to the key in the slot that the caller holds the deployment's device
// key: derives the key's own device key from the root key and its device
// number, enciphers the key's challenge with it and presents the result as a
// PIN of type 3. 0 when the key accepted it; otherwise the slot library's code
// (device information and challenge failures are logged here, the response's
// refusal is not). The derived key and the response are wiped before it
// returns and never logged.
u32 DeviceExternalAuth(u32 u4SlotId);

// True while the build's root key is the test personalisation's.
bool IsTestDevAuthPersonalisation();

// Level 2 record at every Initialize of a build left on the test
// personalisation; it names no key value.
void LogTestDevAuthPersonalisation();
