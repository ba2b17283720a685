// The PIN as the store keeps it: a salted slow hash, never the PIN itself.
#pragma once

#include "softtoken/SoftTokenStoreFormat.h"

namespace softtoken {

// Iterations of a new verifier: about 0.1 s on a current desktop, recorded
// in the file so that a later build may raise it without losing old keys.
constexpr u32 PIN_ITERATIONS_NEW = 200000;

// A fresh random salt and the hash of the PIN under it.
bool MakePinVerifier(const u8 *pu1Pin, u32 u4PinLen, u32 u4Iterations, PinVerifier *pVerifier);
// Whether the PIN hashes to the verifier (compared in constant time).
bool PinMatches(const PinVerifier &verifier, const u8 *pu1Pin, u32 u4PinLen);

} // namespace softtoken
